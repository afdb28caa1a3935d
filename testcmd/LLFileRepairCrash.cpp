// "llfile sgname inode crash repair": a scratch system file of 40 blocks
// (two levels) moved off the disk that holds the first replica of its
// indirect block by its repair (fix exposed blocks), cut by a crash after
// every disk write (CrashCuts), the file then read as it lies on disk.
//
// On every cut, for each replica of the file's inode: its indirect block is
// the old one or the new one, and so is every block that block names; a
// new block named is the block's contents, whole, on every replica. While
// the repair runs, every replica it frees is named by no copy of the inode
// or of its indirect block on disk (the node that named it was written
// first).
//
// One line "crash repair: writes W cuts C torn T before B between M after
// A frees F faults X", then a line per fault (the first few).

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "fs/DiskAddrFormat.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/InodeFormat.h"
#include "fs/llalloc.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "inode/ReplicaRepair.h"
#include "stripe/SGDescriptor.h"
#include "stripe/StripeGroup.h"
#include "testcmd/CrashCuts.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr int Blocks = 40;

uint8_t fill(int64_t b) { return uint8_t(b + 1); }

bool names(const RepDiskAddr& a, const DiskAddr96& r) {
  for (int k = 0; k < a.nReplicas && k < MAX_REPLICAS; k++)
    if (SameReplica(a.addrs[k], r)) return true;
  return false;
}

class RepairHarness {
 public:
  RepairHarness(StripeGroup* sg, LLOpenFile* inodeFile, int ino)
      : sg_(sg), inodeFile_(inodeFile), ino_(ino), cuts_(sg) {}

  void run() {
    const StripeGroupDesc& d = sg_->sgDesc;
    Errno rc = E_OK;
    LLAllocMap map(d.nDiskDataItems, DiskAllocInfo::ChunkSize, d.subblockSize / d.sectorSize, &rc);
    if (rc != E_OK) return done(rc);
    llScratchExtents(sg_, &map);
    LLRecordingMap rec(&map);
    std::unique_ptr<LLOpenFile> f(new LLOpenFile(sg_, inodeFile_, &rc));
    if (f == nullptr) rc = E_NOMEM;
    if (rc == E_OK) rc = build(f.get(), &rec);
    if (rc != E_OK) return done(rc);
    LLRepairConsole settings(sg_);
    if ((rc = snapshot(f.get(), &oldData_, &oldInd_)) != E_OK) return done(rc);
    // The disk of the indirect block's first replica holds no metadata any
    // more: the block moves, and every data block with a replica there.
    const std::string off = std::to_string(SGDescriptor::diskIndexOf(oldInd_.addrs[0]));
    const char* p = off.c_str();
    int32_t recordLen = f->recordSize;
    LLOpenFile::LLRepairHelpers helpers;
    helpers.nRecords = Blocks;
    helpers.validate = llUniformRecord;
    helpers.arg = &recordLen;
    settings.run(f.get(), "nometa", &p, helpers);
    {
      ThMutexHolder h(&f->appendTruncMutex);
      f->hdr()->blockCodeFlags |= InodeFlagExposed;
    }
    rec.onFree = [this](const fsDiskAddr& a) { checkFree(a); };
    cuts_.start();
    const int from = cuts_.mark();
    unsigned flagsOk = 1, broken = 0;
    rc = f->repairFile(RPR_MIGRATE, helpers, &flagsOk, &broken, 0, 1, nullptr, -1);
    const int to = cuts_.mark();
    cuts_.stop();
    rec.onFree = nullptr;
    if (rc == E_OK) rc = snapshot(f.get(), &newData_, &newInd_);
    if (rc != E_OK) return done(rc);
    int moved = 0;
    for (int b = 0; b < Blocks; b++) moved += newData_[size_t(b)] == oldData_[size_t(b)] ? 0 : 1;
    if (moved == 0 || newInd_ == oldInd_) return done(E_INVAL);
    cuts_.collect(from, to, [this](const CrashWrite& w) { return ours(w); });
    buf_.reset(Buffer::newBuffer(f->dataBytesPerFileBlock, BufLLData));
    if (buf_ == nullptr) return done(E_NOMEM);
    cuts_.cutAll([](const CrashWrite&) { return true; }, [this](int k, bool torn) { cut(k, torn); });
    cuts_.restore(cuts_.count(), false);
    dprintf("crash repair: writes %d cuts %d torn %d before %d between %d after %d frees %d faults %d\n",
            cuts_.count(), cuts_.count() + 1, cuts_.torn(), nBefore_, nBetween_, nAfter_, nFrees_,
            cuts_.faults());
    cuts_.printFaults();
  }

 private:
  void done(Errno rc) { dprintf("crash repair: err %d\n", rc); }

  Errno build(LLOpenFile* f, LLRecordingMap* map) {
    const int r = sg_->sgDesc.defaultMetadataReplicas;
    if (Errno rc = f->create(ino_, SNAPID_ROOT, map, 1, r, r, INDIRECTION_DIRECT, -1)) return rc;
    f->recordSize = LLOpenFile::effBlockSize(sg_->sgDesc.subblockSize, 1);
    f->recordSectors = f->recordSize / sg_->sgDesc.sectorSize;
    f->recordsPerBlock = 1;
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(f->dataBytesPerFileBlock, BufLLData));
    if (buf == nullptr) return E_NOMEM;
    for (int b = 0; b < Blocks; b++) {
      memset(buf->getDataP(), fill(b), size_t(f->dataBytesPerFileBlock));
      if (Errno rc = f->append(buf.get(), nullptr)) return rc;
    }
    if (Errno rc = f->sync()) return rc;
    if (f->level() != INDIRECTION_DIRECT + 1) return E_INVAL;
    recordAt_ = f->cachedRec.recDA;
    recordSectors_ = f->cachedRec.nSectors;
    bytes_ = f->dataBytesPerFileBlock;
    sectors_ = f->sectorsPerFileBlock;
    width_ = f->addrWidth();
    indSlots_ = f->slotsPerIndBlock();
    dataReplicas_ = f->dataReplicas;
    metaReplicas_ = f->metaReplicas;
    return E_OK;
  }

  // The file's block addresses and its indirect block's, as the tree holds
  // them.
  static Errno snapshot(LLOpenFile* f, std::vector<RepDiskAddr>* data, RepDiskAddr* ind) {
    data->assign(Blocks, RepDiskAddr());
    for (int b = 0; b < Blocks; b++)
      if (Errno rc = f->getBlockAddr(b, &(*data)[size_t(b)], GbaMayWait)) return rc;
    indBlockDesc* d = nullptr;
    if (Errno rc = f->accessNextIndBlock(INDLEV_LEAF, 0, 1, &d)) return rc;
    if (d == nullptr) return E_NO_BLOCK_ADDR;
    *ind = d->assignedIndDA;
    f->releaseDesc(d);
    return E_OK;
  }

  bool ours(const CrashWrite& w) const {
    int64_t first = 0, last = 0;
    if (llScratchSubblocks(sg_, w.slot, &first, &last) && w.off >= first * sg_->sgDesc.subblockSize)
      return true;
    for (int k = 0; k < recordAt_.nReplicas && k < MAX_REPLICAS; k++) {
      const CrashPlace p = cuts_.placeOf(recordAt_.addrs[k], recordSectors_);
      if (p.holds(w)) return true;
    }
    return false;
  }

  bool read(const DiskAddr96& a, int sectors, char* out) const {
    const CrashPlace p = cuts_.placeOf(a, sectors);
    return cuts_.get(p.slot, p.first, out, size_t(p.end - p.first));
  }

  // The root pointer of every replica of the inode on disk.
  bool roots(std::vector<RepDiskAddr>* out, std::string* why) const {
    const int inodeSize = sg_->sgDesc.inodeSize;
    std::vector<char> image(size_t(recordSectors_) * size_t(sg_->sgDesc.sectorSize));
    for (int r = 0; r < recordAt_.nReplicas && r < MAX_REPLICAS; r++) {
      if (!read(recordAt_.addrs[r], recordSectors_, image.data())) {
        *why = "inode replica unreadable";
        return false;
      }
      DiskAddrContainer c;
      c.initInode(image.data(), inodeSize, sg_->sgDesc.diskAddrSize);
      RepDiskAddr a;
      a.getFromArray(c, 0, metaReplicas_);
      out->push_back(a);
    }
    return true;
  }

  // The data pointers of every replica of indirect block a on disk; false
  // and why when one is not the file's block 0 of level 1.
  bool leaves(const RepDiskAddr& a, std::vector<std::vector<RepDiskAddr>>* out, std::string* why) const {
    const int indSectors = sg_->sgDesc.indirectBlockSize / sg_->sgDesc.sectorSize;
    std::vector<char> image(size_t(sg_->sgDesc.indirectBlockSize));
    for (int r = 0; r < a.nReplicas && r < MAX_REPLICAS; r++) {
      if (!read(a.addrs[r], indSectors, image.data())) {
        *why = "indirect block unreadable";
        return false;
      }
      const auto* h = reinterpret_cast<const IndirectBlockRec*>(image.data());
      if (h->ibMagic.get() != IndBlockMagic || h->ibBlockNum.get() != 0 ||
          int64_t(h->ibInodeNum.get()) != ino_ || h->ibLevel != 0) {
        *why = "an indirect block replica not written whole";
        return false;
      }
      DiskAddrContainer c;
      c.init(image.data() + IndirectBlockHeaderLen, width_, indSlots_);
      std::vector<RepDiskAddr> ptrs(Blocks);
      for (int b = 0; b < Blocks; b++) ptrs[size_t(b)].getFromArray(c, b, dataReplicas_);
      out->push_back(ptrs);
    }
    return true;
  }

  bool holdsBlock(const RepDiskAddr& a, int64_t b) const {
    for (int r = 0; r < a.nReplicas && r < MAX_REPLICAS; r++) {
      if (!read(a.addrs[r], sectors_, buf_->getDataP())) return false;
      for (int i = 0; i < bytes_; i++)
        if (uint8_t(buf_->getDataP()[i]) != fill(b)) return false;
    }
    return true;
  }

  void cut(int k, bool torn) {
    cuts_.restore(k, torn);
    std::string why;
    std::vector<RepDiskAddr> rootPtrs;
    if (!roots(&rootPtrs, &why)) return cuts_.fault(k, torn, why);
    int olds = 0, news = 0;
    for (const RepDiskAddr& root : rootPtrs) {
      if (!(root == oldInd_) && !(root == newInd_))
        return cuts_.fault(k, torn, "the inode names another indirect block");
      if (root == newInd_) news++;
      else olds++;
      std::vector<std::vector<RepDiskAddr>> ptrs;
      if (!leaves(root, &ptrs, &why)) return cuts_.fault(k, torn, why);
      for (const std::vector<RepDiskAddr>& leaf : ptrs)
        for (int b = 0; b < Blocks; b++) {
          const RepDiskAddr& a = leaf[size_t(b)];
          const bool isOld = a == oldData_[size_t(b)], isNew = a == newData_[size_t(b)];
          if (!isOld && !isNew)
            return cuts_.fault(k, torn, "block " + std::to_string(b) + ": a pointer to another block");
          if (isNew && !isOld) news++;
          if (isOld && !isNew) olds++;
          if (!holdsBlock(a, b))
            return cuts_.fault(k, torn, "block " + std::to_string(b) + ": a pointer to a copy not written whole");
        }
    }
    if (news == 0) nBefore_++;
    else if (olds == 0) nAfter_++;
    else nBetween_++;
  }

  // A replica being freed: no copy of the tree on disk may name it.
  void checkFree(const fsDiskAddr& a) {
    nFrees_++;
    std::string why;
    std::vector<RepDiskAddr> rootPtrs;
    if (!roots(&rootPtrs, &why)) return cuts_.fault(-1, false, "free: " + why);
    for (int r = 0; r < a.nReplicas && r < MAX_REPLICAS; r++)
      for (const RepDiskAddr& root : rootPtrs) {
        if (names(root, a.addrs[r]))
          return cuts_.fault(-1, false, "an indirect block freed while the inode names it");
        std::vector<std::vector<RepDiskAddr>> ptrs;
        if (!leaves(root, &ptrs, &why)) return cuts_.fault(-1, false, "free: " + why);
        for (const std::vector<RepDiskAddr>& leaf : ptrs)
          for (int b = 0; b < Blocks; b++)
            if (names(leaf[size_t(b)], a.addrs[r]))
              return cuts_.fault(-1, false,
                                 "block " + std::to_string(b) + " freed while its node names it");
      }
  }

  StripeGroup* sg_;
  LLOpenFile* inodeFile_;
  int ino_;
  CrashCuts cuts_;
  RepDiskAddr recordAt_;
  int recordSectors_ = 0;
  int bytes_ = 0, sectors_ = 0, width_ = 0, indSlots_ = 0;
  int dataReplicas_ = 1, metaReplicas_ = 1;
  std::vector<RepDiskAddr> oldData_, newData_;
  RepDiskAddr oldInd_, newInd_;
  std::unique_ptr<Buffer> buf_;
  int nBefore_ = 0, nBetween_ = 0, nAfter_ = 0, nFrees_ = 0;
};

}  // namespace

bool runLLRepairCrash(StripeGroup* sg, LLOpenFile* inodeFile, int ino, const char* what) {
  if (strcmp(what, "repair") != 0) return false;
  RepairHarness(sg, inodeFile, ino).run();
  return true;
}
