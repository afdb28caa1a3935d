// "llfile sgname inode crash grow|shrink|empty|write": a scratch system file cut
// by a crash after every disk write of one change, and read back.
//
// The change's writes are cut (CrashCuts): after each, a new object opens
// the file from its stored inode. The file must open and
// read as before the change or as after it: its size one of the two, every
// block it names there on every replica, each replica holding the block's
// contents whole. System files log no tree changes, so the order of the
// writes alone keeps them whole (LLOpenFile::sync).
//
//   grow    33 blocks, then 2 appended across the level increase, synced
//   shrink  35 blocks (level 2), then 33 removed, synced
//   empty   35 blocks, then all removed (the indirect block freed), synced
//   write   2 blocks, then block 1 rewritten in place (writeBlock), cut
//           only: each replica holds the old block or the new one, and they
//           may differ (a torn rewrite would leave its replica torn)
//   reuse   35 blocks, then 2 removed and one new one appended, synced, over
//           a map that gives a freed block out again at once, as a map
//           whose frees are applied does: a block the stored inode still
//           names is never written for another, so the file reads as
//           before, as after, or with fewer of its old blocks
//
// One line "crash WHAT: writes W cuts C torn T before B after A differ D
// faults F", then a line per fault (the first few).

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "fs/llalloc.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/CrashCuts.h"
#include "testcmd/LLFileTest.h"

namespace {

struct Scenario {
  const char* name;
  int before;    // blocks before the change
  int after;     // blocks after it
  bool rewrite;  // block 1 rewritten in place
  int removed = 0;  // with after: blocks removed before the last is appended
};

constexpr Scenario Scenarios[] = {
    {"grow", 33, 35, false},
    {"shrink", 35, 2, false},
    {"empty", 35, 0, false},
    {"write", 2, 2, true},
    {"reuse", 35, 34, false, 2},
};

// The scratch allocator, with each freed block handed out again by the
// next allocation of its size on its disk.
class ReusingMap final : public LLForwardingMap {
 public:
  explicit ReusingMap(LLAllocMap* under) : LLForwardingMap(under) {}
  Errno allocReplica(const fsDiskAddr& da, int diskIndex, int nSubblocks, unsigned isData,
                     DiskAddr96* out, long long* hint) override {
    if (reuse(diskIndex, nSubblocks, out)) return E_OK;
    return LLForwardingMap::allocReplica(da, diskIndex, nSubblocks, isData, out, hint);
  }
  Errno allocRestricted(int diskIndex, int nSubblocks, unsigned isData, DiskAddr96* out,
                        long long* hint) override {
    if (reuse(diskIndex, nSubblocks, out)) return E_OK;
    return LLForwardingMap::allocRestricted(diskIndex, nSubblocks, isData, out, hint);
  }
  Errno dealloc(const fsDiskAddr& da, long long, int) override {
    for (int r = 0; r < da.nReplicas && r < MAX_REPLICAS; r++)
      freed_.push_back({int(da.addrs[r].getDiskNum()) - 1, int(da.nSubblocks), da.addrs[r]});
    return E_OK;
  }

 private:
  struct Freed {
    int disk, subblocks;
    DiskAddr96 at;
  };
  bool reuse(int disk, int subblocks, DiskAddr96* out) {
    for (size_t i = freed_.size(); i-- > 0;)
      if (freed_[i].disk == disk && freed_[i].subblocks == subblocks) {
        *out = freed_[i].at;
        freed_.erase(freed_.begin() + long(i));
        return true;
      }
    return false;
  }
  std::vector<Freed> freed_;
};

uint8_t oldFill(int64_t b) { return uint8_t(b + 1); }
uint8_t newFill(int64_t b) { return uint8_t(0x80 | (b + 1)); }

class Harness {
 public:
  Harness(StripeGroup* sg, LLOpenFile* inodeFile, int ino, const Scenario& sc)
      : sg_(sg), inodeFile_(inodeFile), ino_(ino), sc_(sc), cuts_(sg) {}

  void run() {
    Errno mapErr = E_OK;
    const StripeGroupDesc& d = sg_->sgDesc;
    LLAllocMap map(d.nDiskDataItems, DiskAllocInfo::ChunkSize, d.subblockSize / d.sectorSize,
                   &mapErr);
    if (mapErr != E_OK) {
      dprintf("crash %s: err %d\n", sc_.name, mapErr);
      return;
    }
    llScratchExtents(sg_, &map);
    ReusingMap reusing(&map);
    BaseAllocMap* use = sc_.removed > 0 ? static_cast<BaseAllocMap*>(&reusing) : &map;
    Errno rc = E_OK;
    {
      std::unique_ptr<LLOpenFile> f(new LLOpenFile(sg_, inodeFile_, &rc));
      if (f == nullptr) rc = E_NOMEM;
      if (rc == E_OK) rc = build(f.get(), use);
      cuts_.start();
      const int from = cuts_.mark();
      if (rc == E_OK) rc = change(f.get());
      const int to = cuts_.mark();
      cuts_.stop();
      if (rc == E_OK) {
        recordAt_ = f->cachedRec.recDA;
        recordSectors_ = f->cachedRec.nSectors;
        cuts_.collect(from, to, [this](const CrashWrite& w) { return ours(w); });
      }
    }
    if (rc != E_OK) {
      dprintf("crash %s: err %d\n", sc_.name, rc);
      return;
    }
    // An in-place rewrite brackets nothing: torn, its replica is torn.
    cuts_.cutAll([this](const CrashWrite&) { return !sc_.rewrite; }, [this](int k, bool torn) { cut(k, torn); });
    // The disks as the whole change left them.
    cuts_.restore(cuts_.count(), false);
    dprintf("crash %s: writes %d cuts %d torn %d before %d after %d differ %d faults %d\n", sc_.name,
            cuts_.count(), cuts_.count() + 1, cuts_.torn(), nBefore_, nAfter_, nDiffer_, cuts_.faults());
    cuts_.printFaults();
  }

 private:
  std::unique_ptr<Buffer> block(LLOpenFile* f, uint8_t fill) const {
    std::unique_ptr<Buffer> b(Buffer::newBuffer(f->dataBytesPerFileBlock, BufLLData));
    if (b != nullptr) memset(b->getDataP(), fill, size_t(f->dataBytesPerFileBlock));
    return b;
  }

  Errno append(LLOpenFile* f, int n, bool fresh = false) const {
    for (int i = 0; i < n; i++) {
      const int64_t b = f->fileSize() / f->dataBytesPerFileBlock;
      std::unique_ptr<Buffer> buf = block(f, fresh ? newFill(b) : oldFill(b));
      if (buf == nullptr) return E_NOMEM;
      if (Errno rc = f->append(buf.get(), nullptr)) return rc;
    }
    return E_OK;
  }

  // The file before the change, on disk.
  Errno build(LLOpenFile* f, BaseAllocMap* map) const {
    const int r = sg_->sgDesc.defaultMetadataReplicas;
    if (Errno rc = f->create(ino_, SNAPID_ROOT, map, 1, r, r, INDIRECTION_DIRECT, -1)) return rc;
    // Records are blocks, as an opened file's.
    f->recordSize = LLOpenFile::effBlockSize(sg_->sgDesc.subblockSize, 1);
    f->recordSectors = f->recordSize / sg_->sgDesc.sectorSize;
    f->recordsPerBlock = 1;
    if (Errno rc = append(f, sc_.before)) return rc;
    return f->sync();
  }

  Errno change(LLOpenFile* f) const {
    if (sc_.rewrite) {
      std::unique_ptr<Buffer> buf = block(f, newFill(1));
      return buf != nullptr ? f->writeBlock(1, buf.get()) : Errno(E_NOMEM);
    }
    if (sc_.removed > 0) {
      for (int i = 0; i < sc_.removed; i++)
        if (Errno rc = f->trunc()) return rc;
      if (Errno rc = append(f, sc_.after - sc_.before + sc_.removed, true)) return rc;
    } else if (sc_.after > sc_.before) {
      if (Errno rc = append(f, sc_.after - sc_.before)) return rc;
    } else {
      for (int i = sc_.after; i < sc_.before; i++)
        if (Errno rc = f->trunc()) return rc;
    }
    return f->sync();
  }

  // The scratch file's own writes: its blocks in the scratch extents and its
  // inode's sectors; whatever else the daemon wrote meanwhile is not the
  // change's.
  bool ours(const CrashWrite& w) const {
    int64_t first = 0, last = 0;
    if (llScratchSubblocks(sg_, w.slot, &first, &last) && w.off >= first * sg_->sgDesc.subblockSize)
      return true;
    const int ss = sg_->sgDesc.sectorSize;
    for (int k = 0; k < recordAt_.nReplicas && k < MAX_REPLICAS; k++) {
      const int64_t at = int64_t(recordAt_.addrs[k].getSector()) * ss;
      if (SGDescriptor::diskIndexOf(recordAt_.addrs[k]) == w.slot && w.off < at + recordSectors_ * ss &&
          at < w.off + int64_t(w.bytes.size()))
        return true;
    }
    return false;
  }

  // 0 old, 1 new, -1 neither.
  static int whole(const char* p, int len, int64_t b) {
    int kind = -1;
    for (const int k : {0, 1}) {
      const char want = char(k == 0 ? oldFill(b) : newFill(b));
      int i = 0;
      while (i < len && p[i] == want) i++;
      if (i == len) kind = k;
    }
    return kind;
  }

  void fault(int k, bool torn, const std::string& what) { cuts_.fault(k, torn, what); }

  void cut(int k, bool torn) {
    cuts_.restore(k, torn);
    Errno rc = E_OK;
    std::unique_ptr<LLOpenFile> g(new LLOpenFile(sg_, inodeFile_, &rc));
    if (g == nullptr) rc = E_NOMEM;
    if (rc == E_OK) rc = g->open(ino_, SNAPID_ROOT, -1, nullptr);
    if (rc != E_OK) {
      fault(k, torn, "open: err " + std::to_string(rc));
      return;
    }
    const int bytes = g->dataBytesPerFileBlock;
    const int64_t n = g->fileSize() / bytes;
    const bool before = n == sc_.before, after = n == sc_.after;
    // The steps of a reuse: fewer old blocks, down to those it keeps.
    const bool between = sc_.removed > 0 && n < sc_.before && n >= sc_.before - sc_.removed;
    if (!before && !after && !between) {
      fault(k, torn, "size of " + std::to_string(n) + " blocks");
      return;
    }
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(bytes, BufLLData));
    if (buf == nullptr) return;
    bool differ = false;
    int read1 = 0;  // what a read of block 1 returned
    for (int64_t b = 0; b < n; b++) {
      const std::string at = "block " + std::to_string(b);
      RepDiskAddr da;
      if ((rc = g->getBlockAddr(b, &da, GbaMayWait)) != E_OK) {
        fault(k, torn, at + ": err " + std::to_string(rc));
        return;
      }
      // The appended block of a reuse, in a state of its size.
      const bool mayBeNew =
          (sc_.rewrite && b == 1) || (sc_.removed > 0 && after && b >= sc_.before - sc_.removed);
      int first = -2;
      for (int r = 0; r < da.nReplicas && r < MAX_REPLICAS; r++) {
        memset(buf->getDataP(), 0, size_t(bytes));
        if ((rc = sg_->readDA(da.addrs[r], g->sectorsPerFileBlock, buf.get(), 0)) != E_OK) {
          fault(k, torn, at + " replica " + std::to_string(r) + ": err " + std::to_string(rc));
          return;
        }
        const int kind = whole(buf->getDataP(), bytes, b);
        if (kind < 0 || (kind == 1 && !mayBeNew)) {
          fault(k, torn, at + " replica " + std::to_string(r) + " not as written");
          return;
        }
        if (first != -2 && kind != first) differ = true;
        first = kind;
      }
      memset(buf->getDataP(), 0, size_t(bytes));
      rc = g->readBlock(b, buf.get(), LLReadLock, nullptr, nullptr);
      const int kind = rc == E_OK ? whole(buf->getDataP(), bytes, b) : -1;
      if (kind < 0 || (kind == 1 && !mayBeNew)) {
        fault(k, torn, at + " read: err " + std::to_string(rc));
        return;
      }
      if (b == 1) read1 = kind;
    }
    if (differ) nDiffer_++;
    // A rewrite keeps the size: the state is its block's.
    if (sc_.rewrite ? read1 == 1 : after && !before)
      nAfter_++;
    else
      nBefore_++;
  }

  StripeGroup* sg_;
  LLOpenFile* inodeFile_;
  int ino_;
  const Scenario& sc_;
  CrashCuts cuts_;
  RepDiskAddr recordAt_;
  int recordSectors_ = 0;
  int nBefore_ = 0, nAfter_ = 0, nDiffer_ = 0;
};

}  // namespace

bool runLLFileCrash(StripeGroup* sg, LLOpenFile* inodeFile, int ino, const char* what) {
  for (const Scenario& sc : Scenarios) {
    if (strcmp(sc.name, what) != 0) continue;
    Harness(sg, inodeFile, ino, sc).run();
    return true;
  }
  return false;
}
