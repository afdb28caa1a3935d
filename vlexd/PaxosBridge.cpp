#include "vlexd/PaxosBridge.h"

#include <cstring>

#include "cfgmgr/cluster/PaxosDisk.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"

namespace {

// A tiebreaker disk is a disk without a file system; it is read and written
// outside any lease, so that a node without one can still be elected.
class DiskTiebreakers final : public TiebreakerDisks {
 public:
  void* create(const char* name, Errno* err) override {
    *err = E_OK;
    Disk* d = new Disk(name, "file", 512, nullptr, -1, 1, err, FT_QLD);
    if (d == nullptr) *err = E_NOMEM;
    if (*err != E_OK) {
      delete d;
      return nullptr;
    }
    return d;
  }
  void destroy(void* disk) override {
    Disk* d = static_cast<Disk*>(disk);
    if (d->isOnline()) d->devClose(0, E_OK);
    delete d;
  }
  Errno open(void* disk) override {
    Disk* d = static_cast<Disk*>(disk);
    if (d->isOnline()) return E_OK;
    Buffer* b = Buffer::newBuffer(PAXOS_SECTOR_SIZE, BufDiskDesc);
    if (b == nullptr) return E_NOMEM;
    const Errno rc = d->devOpen(nullptr, DevOpenLocalOnly | DevOpenQuiet, b);
    delete b;
    return rc;
  }
  void close(void* disk) override { static_cast<Disk*>(disk)->devClose(0, E_OK); }
  bool isOpen(void* disk) override { return static_cast<Disk*>(disk)->isOnline(); }
  int paxosSectors(void* disk) override { return static_cast<Disk*>(disk)->nPaxosSectors; }
  Errno readAll(void* disk, char* data) override {
    return transfer(static_cast<Disk*>(disk), DiskRead, 0, PAXOS_VOTERS, data);
  }
  Errno writeSector(void* disk, int index, const char* sector) override {
    return transfer(static_cast<Disk*>(disk), DiskWrite, index, 1, const_cast<char*>(sector));
  }

 private:
  static Errno transfer(Disk* d, DiskOperation op, int index, int n, char* data) {
    Buffer* b = Buffer::newBuffer(n * PAXOS_SECTOR_SIZE, BufDiskDesc);
    if (b == nullptr) return E_NOMEM;
    if (op == DiskWrite) memcpy(b->getDataP(), data, size_t(n) * PAXOS_SECTOR_SIZE);
    const Errno rc = d->doIO(op, d->firstPaxosSector + index, n, b, nullptr, nullptr, 0,
                             QueueHighPriority, 0, 1);
    if (rc == E_OK && op == DiskRead) memcpy(data, b->getDataP(), size_t(n) * PAXOS_SECTOR_SIZE);
    delete b;
    return rc;
  }
};

DiskTiebreakers tiebreakers;

}  // namespace

Errno paxosFileInitStep() {
  setTiebreakerDisks(&tiebreakers);
  return PaxosDiskFile::pxFileInit();
}
