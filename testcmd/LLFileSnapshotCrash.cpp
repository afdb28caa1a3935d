// "llfile sgname inode crash snapcopy|snapmove": a snapshot inode block's
// copy or move on the file system's manager, cut by a crash after every
// disk write (CrashCuts), the snapshots' inode files then read as they lie
// on disk.
//
//   snapcopy  the live block of inode 600 copied into the newest snapshot,
//             which is then made durable: each copy of the newest
//             snapshot's inode names no block there or the new one, and a
//             block it names is the copy, whole, on every replica
//   snapmove  the newest snapshot's block of inode 300 moved to the older
//             one, the newer made durable first, then the older: the block is named by the newer, by
//             the older, or by both (a move cut before its end), never by
//             neither
//
// One line "crash WHAT: writes W cuts C torn T before B between M after A
// faults F", then a line per fault (the first few). A run leaves the
// change whole on disk.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "stripe/SGDescriptor.h"
#include "stripe/StripeGroup.h"
#include "testcmd/CrashCuts.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr int CopiedInode = 600;
constexpr int MovedInode = 300;

class SnapHarness {
 public:
  SnapHarness(StripeGroup* sg, bool move) : sg_(sg), move_(move), cuts_(sg) {}

  void run() {
    const char* name = move_ ? "snapmove" : "snapcopy";
    newer_ = getPrevSnapshotId(sg_, SNAPID_ROOT, nullptr);
    older_ = newer_ > 0 ? getPrevSnapshotId(sg_, newer_, nullptr) : -1;
    Errno rc = E_OK;
    LLOpenFile* live = getSnapshotFileP(sg_, SNAPID_ROOT, 0, &rc);
    LLOpenFile* n = newer_ > 0 ? getSnapshotFileP(sg_, newer_, 1, &rc) : nullptr;
    LLOpenFile* o = older_ > 0 ? getSnapshotFileP(sg_, older_, 1, &rc) : nullptr;
    if (live == nullptr || n == nullptr || (move_ && o == nullptr)) {
      dprintf("crash %s: err %d\n", name, rc != E_OK ? rc : Errno(E_SNAP_INODE_FILE));
      return;
    }
    const int inode = move_ ? MovedInode : CopiedInode;
    block_ = inode / n->recordsPerBlock;
    bytes_ = n->dataBytesPerFileBlock;
    sectors_ = n->sectorsPerFileBlock;
    // Before: the newer snapshot names the block when it is moved, no
    // snapshot when it is copied.
    if ((rc = n->getBlockAddr(block_, &moved_, GbaMayWait)) != (move_ ? E_OK : E_NO_BLOCK_ADDR)) {
      dprintf("crash %s: the newest snapshot's block %lld: err %d\n", name,
              static_cast<long long>(block_), rc);
      return;
    }
    cuts_.start();
    const int from = cuts_.mark();
    if (move_) {
      // The newer file made durable first: the older one's pointer must
      // be on disk already.
      rc = n->moveInodeBlock(inode, o);
      if (rc == E_OK) rc = n->sync();
      if (rc == E_OK) rc = o->sync();
    } else {
      rc = live->copyInodeBlock(inode);
      if (rc == E_OK) rc = n->sync();
      if (rc == E_OK) rc = n->getBlockAddr(block_, &moved_, GbaMayWait);
    }
    const int to = cuts_.mark();
    cuts_.stop();
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(bytes_, BufLLData));
    if (rc == E_OK && buf == nullptr) rc = E_NOMEM;
    if (rc == E_OK && !move_) {
      // What the copy wrote, as its first replica holds it.
      if ((rc = sg_->readDA(moved_.addrs[0], sectors_, buf.get(), 0)) == E_OK)
        copy_.assign(buf->getDataP(), size_t(bytes_));
    }
    if (rc != E_OK) {
      dprintf("crash %s: err %d\n", name, rc);
      return;
    }
    places_.clear();
    for (int id : {newer_, older_}) addInodePlaces(id);
    for (int r = 0; r < moved_.nReplicas && r < MAX_REPLICAS; r++)
      places_.push_back(cuts_.placeOf(moved_.addrs[r], sectors_));
    cuts_.collect(from, to, [this](const CrashWrite& w) {
      for (const CrashPlace& p : places_)
        if (p.holds(w)) return true;
      return false;
    });
    cuts_.cutAll([](const CrashWrite&) { return true; },
                 [this, &buf](int k, bool torn) { cut(k, torn, buf.get()); });
    cuts_.restore(cuts_.count(), false);
    dprintf("crash %s: writes %d cuts %d torn %d before %d between %d after %d faults %d\n", name,
            cuts_.count(), cuts_.count() + 1, cuts_.torn(), nBefore_, nBetween_, nAfter_,
            cuts_.faults());
    cuts_.printFaults();
  }

 private:
  // The sectors of a snapshot's inode (inode 0 of its inode file, at the
  // start of the file's block 0).
  void addInodePlaces(int id) {
    const RepDiskAddr da = inodeAddrOf(id);
    for (int r = 0; r < da.nReplicas && r < MAX_REPLICAS; r++)
      places_.push_back(cuts_.placeOf(da.addrs[r], sg_->sgDesc.sectorsPerInode));
  }

  RepDiskAddr inodeAddrOf(int id) {
    SGSnapStatus status;
    RepDiskAddr da;
    const char* name = nullptr;
    if (id <= 0 || sg_->getSnapItemViaId(id, &status, &da, &name) != E_OK) return RepDiskAddr();
    return da;
  }

  // Each replica of snapshot id's inode as it lies on disk: its pointer of
  // the block (one per replica). false with the fault kept when one cannot
  // be read.
  bool pointers(int k, bool torn, int id, std::vector<RepDiskAddr>* out) {
    const RepDiskAddr da = inodeAddrOf(id);
    const int inodeSize = sg_->sgDesc.inodeSize;
    std::vector<char> image(static_cast<size_t>(inodeSize));
    for (int r = 0; r < da.nReplicas && r < MAX_REPLICAS; r++) {
      const CrashPlace p = cuts_.placeOf(da.addrs[r], sg_->sgDesc.sectorsPerInode);
      if (!cuts_.get(p.slot, p.first, image.data(), size_t(inodeSize))) {
        cuts_.fault(k, torn, "snapshot " + std::to_string(id) + " inode replica unreadable");
        return false;
      }
      const auto* h = reinterpret_cast<const InodeHeaderRec*>(image.data());
      DiskAddrContainer c;
      c.initInode(image.data(), inodeSize, sg_->sgDesc.diskAddrSize);
      RepDiskAddr a;
      a.getFromArray(c, int(block_), h->maxDataReplicas);
      out->push_back(a);
    }
    return true;
  }

  // Every replica of a holds the copy.
  bool holdsCopy(const RepDiskAddr& a, Buffer* buf) const {
    for (int r = 0; r < a.nReplicas && r < MAX_REPLICAS; r++) {
      memset(buf->getDataP(), 0, size_t(bytes_));
      if (sg_->readDA(a.addrs[r], sectors_, buf, 0) != E_OK) return false;
      if (memcmp(buf->getDataP(), copy_.data(), copy_.size()) != 0) return false;
    }
    return true;
  }

  void cut(int k, bool torn, Buffer* buf) {
    cuts_.restore(k, torn);
    std::vector<RepDiskAddr> newer, older;
    if (!pointers(k, torn, newer_, &newer)) return;
    if (move_ && !pointers(k, torn, older_, &older)) return;
    int state = -1;  // 0 before, 1 between, 2 after
    for (size_t i = 0; i < newer.size(); i++) {
      const RepDiskAddr& n = newer[i];
      if (!move_) {
        if (!n.isNULL() && !(n == moved_)) return cuts_.fault(k, torn, "a pointer to another block");
        if (!n.isNULL() && !holdsCopy(n, buf))
          return cuts_.fault(k, torn, "a pointer to a copy not written whole");
        state = n.isNULL() ? 0 : 2;
        continue;
      }
      for (const RepDiskAddr& o : older) {
        const bool inNewer = n == moved_, inOlder = o == moved_;
        if ((!inNewer && !n.isNULL()) || (!inOlder && !o.isNULL()))
          return cuts_.fault(k, torn, "a pointer to another block");
        if (!inNewer && !inOlder) return cuts_.fault(k, torn, "the block named by no snapshot");
        state = inNewer && inOlder ? 1 : inNewer ? 0 : 2;
      }
    }
    if (state == 0) nBefore_++;
    if (state == 1) nBetween_++;
    if (state == 2) nAfter_++;
  }

  StripeGroup* sg_;
  bool move_;
  CrashCuts cuts_;
  int newer_ = -1, older_ = -1;
  int64_t block_ = 0;
  int bytes_ = 0, sectors_ = 0;
  RepDiskAddr moved_;
  std::string copy_;
  std::vector<CrashPlace> places_;
  int nBefore_ = 0, nBetween_ = 0, nAfter_ = 0;
};

}  // namespace

bool runLLSnapshotCrash(StripeGroup* sg, const char* what) {
  if (strcmp(what, "snapcopy") != 0 && strcmp(what, "snapmove") != 0) return false;
  SnapHarness(sg, what[4] == 'm').run();
  return true;
}
