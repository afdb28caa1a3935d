// "snapdata sgname inode crash move|copy S B": block B of the next newer
// version of the file moved (moveDataToSnapshot) or copied
// (copyDataToSnapshot) into version S, whose pointer of B says DITTO, cut
// by a crash after every disk write of it (CrashCuts), the file system's
// log replayed after each cut and both versions' inodes then read as they
// lie on disk.
//
// The change runs with the file system's log, and is written as a sync
// writes it: the log forced, then the newer version's inode, then version
// S's (the copy's data block is written by its buffer's flush first).
//   move  the newer version's block is version S's: the block is named by
//         exactly one of the two files, the newer's (S says DITTO) before
//         the change, S's (the newer's pointer NULL) after it
//   copy  S's pointer says DITTO, or names the new block, which then
//         holds the newer version's bytes whole on every replica and
//         shares no replica with the newer version's block; the newer
//         version's pointer stays
// Every inode replica names the same block; once after, a cut stays after,
// and the change is whole once every write landed. A pointer naming a
// block other than these is a fault, and so is a free the change asks for
// of a block that either version names after it.
//
// One line "crash WHAT S B: writes W cuts C torn T before B after A
// faults F", then a line per fault (the first few). A run leaves
// the change whole on disk.

#include "testcmd/SnapDataCrash.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "bufmgr/Buffer.h"
#include "disk/Buffer.h"
#include "fs/InodeFormat.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/CrashCuts.h"
#include "testcmd/InodeWriteTest.h"
#include "testcmd/SnapDataTest.h"

namespace {

constexpr int LogGroup = 0;

// The blocks freed while a change runs, as the file layer frees them (one
// change at a time: the console runs this harness under its own hook).
std::vector<fsDiskAddr>* freedDuringChange = nullptr;
Errno (*realDealloc)(const fsDiskAddr&, OpenFile*, long long, int) = nullptr;
Errno recordDealloc(const fsDiskAddr& a, OpenFile* f, long long lsn, int flags) {
  if (freedDuringChange != nullptr) freedDuringChange->push_back(a);
  return realDealloc(a, f, lsn, flags);
}
constexpr int OpenForTest = 2;

// The replicas of one version's inode record.
struct InodePlaces {
  std::vector<CrashPlace> replicas;
};

class Harness {
 public:
  Harness(StripeGroup* sg, uint32_t ino, int snap, int64_t block, bool move)
      : sg_(sg), ino_(ino), snap_(snap), block_(block), move_(move), cuts_(sg) {}

  void run() {
    const Errno rc = prepare();
    if (rc != E_OK) {
      dprintf("crash %s %d %lld: err %d\n", name(), snap_, static_cast<long long>(block_), rc);
      return;
    }
    cuts_.cutAll([](const CrashWrite&) { return true; }, [this](int k, bool torn) { cut(k, torn); });
    cuts_.restore(cuts_.count(), false);
    dprintf("crash %s %d %lld: writes %d cuts %d torn %d before %d after %d faults %d\n", name(), snap_,
            static_cast<long long>(block_), cuts_.count(), cuts_.count() + 1, cuts_.torn(), nBefore_, nAfter_,
            cuts_.faults());
    cuts_.printFaults();
  }

 private:
  const char* name() const { return move_ ? "move" : "copy"; }
  int width() const { return sg_->sgDesc.diskAddrSize; }

  Errno open(int snap, LockModeEnum mode, FSOperation* op, OpenFile** f) {
    if (Errno rc = op->createLockedFile(sg_, FileUID{snap, ino_, 0xFFFFFFFF}, OpenForTest, mode, f, nullptr, 0))
      return rc;
    return (*f)->metadata.getInode(0xFFFFFFFF, FileMetadata::GI_NO_STATS, nullptr);
  }

  static fsDiskAddr raw(OpenFile* f, int64_t b) {
    unsigned resolve = 0;
    fsDiskAddr a;
    if (f->metadata.retrieveDataBlockDiskAddr(b, &resolve, &a, nullptr, 0) != E_OK) a.broken = 1;
    return a;
  }

  // The sectors of version snap's inode record, each replica.
  Errno placesOf(int snap, InodePlaces* out) {
    Errno rc = E_OK;
    LLOpenFile* file = getSnapshotFileP(sg_, snap, 1, &rc);
    if (file == nullptr) return rc != E_OK ? rc : Errno(E_SNAP_INODE_FILE);
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(sg_->sgDesc.inodeSize, BufInode));
    if (buf == nullptr) return E_NOMEM;
    LLCachedRecAddr rec;
    if ((rc = file->readInodeRecord(int32_t(ino_), buf.get(), 0, 0, &rec)) != E_OK) return rc;
    for (int r = 0; r < rec.recDA.nReplicas && r < MAX_REPLICAS; r++)
      out->replicas.push_back(cuts_.placeOf(rec.recDA.addrs[r], rec.nSectors));
    return out->replicas.empty() ? Errno(E_METADATA) : Errno(E_OK);
  }

  Errno forceLog() {
    LogFile* lf = sg_->lfP;
    if (lf == nullptr) return E_NODEV;
    const int64_t last = lf->getLastLsn();
    ThMutexHolder h(&lf->mutex);
    return lf->forceHaveLock(last);
  }

  // The log forced, the newer version's inode written, then version S's.
  Errno sync(OpenFile* s, OpenFile* n) {
    if (Errno rc = forceLog()) return rc;
    if (Errno rc = writeInodeWithPointers(n)) return rc;
    return writeInodeWithPointers(s);
  }

  static Errno flush(OpenFile* f, int64_t b) {
    FSOperation op;
    if (Errno rc = op.acquireBuffer(b, lmXW, f, ACQ_FILE_BLOCK)) return rc;
    if (Errno rc = f->AcquireFlushFlag(0, 0)) return rc;
    const Errno rc = op.activeBuf->flushBuffer(FB_FILE_FLUSH);
    f->ReleaseFlushFlag(0);
    return rc;
  }

  Errno prepare() {
    LogFile* lf = sg_->lfP;
    logAddr_ = inodeTestLogAddr(sg_);
    if (lf == nullptr || logAddr_.nReplicas == 0) return E_NODEV;
    newer_ = getNextSnapshotId(sg_, snap_, nullptr);
    if (snap_ <= 0 || newer_ < 0) return E_INVAL;
    FSOperation sop, nop;
    OpenFile *s = nullptr, *n = nullptr;
    if (Errno rc = open(snap_, lmXW, &sop, &s)) return rc;
    // A copy reads the newer version, whose lookups through the snapshot's
    // DITTO pointer lock it in ro; a move changes its pointer.
    if (Errno rc = open(newer_, move_ ? lmXW : lmRO, &nop, &n)) return rc;
    block0_ = raw(n, block_);
    if (!block0_.isOK() || !raw(s, block_).isDITTO()) return E_INVAL;
    if (!move_) {
      if (Errno rc = snapBlockBytes(n, block_, &copy_)) return rc;
      if (copy_.empty()) return E_INVAL;
    }
    // The disks hold both versions as the caches do: the change is all
    // that the cuts take back.
    if (Errno rc = sync(s, n)) return rc;
    if (Errno rc = placesOf(newer_, &newerInode_)) return rc;
    if (Errno rc = placesOf(snap_, &snapInode_)) return rc;
    places_ = newerInode_.replicas;
    places_.insert(places_.end(), snapInode_.replicas.begin(), snapInode_.replicas.end());
    if (!cuts_.holdLog(*lf, &places_)) return E_IO;
    // Frees are seen as they are asked for; the allocator is the system's.
    realDealloc = fileAllocCalls.deallocBlock;
    if (realDealloc != nullptr) {
      freedDuringChange = &freed_;
      fileAllocCalls.deallocBlock = recordDealloc;
    }
    cuts_.start();
    const int from = cuts_.mark();
    Errno rc = E_OK;
    if (move_) {
      // The newer version's cached block names the moved space: it goes,
      // under nop's lock of the file.
      BufferDesc::StealFileBuffers(n, 4);
      int64_t lsn = 0;
      rc = s->metadata.moveDataToSnapshot(n, block_, block0_, &lsn);
    } else {
      rc = s->metadata.copyDataToSnapshot(n, block_, block0_);
      if (rc == E_OK) rc = flush(s, block_);
    }
    if (rc == E_OK) rc = sync(s, n);
    const int to = cuts_.mark();
    cuts_.stop();
    if (realDealloc != nullptr) fileAllocCalls.deallocBlock = realDealloc;
    freedDuringChange = nullptr;
    if (rc != E_OK) return rc;
    copied_ = raw(s, block_);
    const fsDiskAddr left = raw(n, block_);
    if (move_ ? !(copied_ == block0_) || !left.isNULL() : !copied_.isOK() || !(left == block0_)) {
      dprintf("crash %s %d %lld: the change left %s %s\n", name(), snap_, static_cast<long long>(block_),
              move_ ? "S's block" : "the newer block", move_ ? "elsewhere" : "changed");
      return E_METADATA;
    }
    // Neither the block the newer version had nor the copy may be freed:
    // a pointer names each of them after the change.
    for (const fsDiskAddr& a : freed_)
      if (shareReplica(a, block0_) || (!move_ && shareReplica(a, copied_))) {
        dprintf("crash %s %d %lld: the change freed a block a pointer names\n", name(), snap_,
                static_cast<long long>(block_));
        return E_METADATA;
      }
    const int sectors = int(sg_->sgDesc.fullBlockSize / sg_->sgDesc.sectorSize);
    if (!move_)
      for (int r = 0; r < copied_.nReplicas && r < MAX_REPLICAS; r++)
        places_.push_back(cuts_.placeOf(copied_.addrs[r], sectors));
    cuts_.collect(from, to, [this](const CrashWrite& w) {
      for (const CrashPlace& p : places_)
        if (p.holds(w)) return true;
      return false;
    });
    return cuts_.count() == 0 ? Errno(E_IO) : Errno(E_OK);
  }

  // Block b's pointer in every replica of an inode as the disk holds it;
  // false with the fault kept when one is unreadable, damaged or the
  // replicas differ.
  bool pointerOf(int k, bool torn, const InodePlaces& at, const char* whose, RepDiskAddr* out) {
    const int size = sg_->sgDesc.inodeSize;
    std::string first;
    for (size_t r = 0; r < at.replicas.size(); r++) {
      std::string image(size_t(size), '\0');
      const CrashPlace& p = at.replicas[r];
      if (!cuts_.get(p.slot, p.first, image.data(), image.size())) {
        cuts_.fault(k, torn, std::string(whose) + " inode unreadable");
        return false;
      }
      if (r == 0) first = image;
      else if (image != first) {
        cuts_.fault(k, torn, std::string(whose) + " inode replicas differ");
        return false;
      }
    }
    const auto* h = reinterpret_cast<const InodeHeaderRec*>(first.data());
    if (Inode::validateInode(h, size) != E_OK) {
      cuts_.fault(k, torn, std::string(whose) + " inode damaged");
      return false;
    }
    const int replicas = std::max(1, int(h->maxDataReplicas));
    if (block_ >= Inode::pointerEntries(size, width()) / replicas) {
      cuts_.fault(k, torn, std::string(whose) + " inode holds no pointer of the block");
      return false;
    }
    out->getFromArray(Inode::getVar(first.data(), width()), int(block_), h->maxDataReplicas, width());
    return true;
  }

  // Every replica of a holds the newer version's bytes.
  bool holdsCopy(const RepDiskAddr& a) const {
    const int bytes = int(sg_->sgDesc.fullBlockSize);
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(bytes, BufData));
    if (buf == nullptr) return false;
    for (int r = 0; r < a.nReplicas && r < MAX_REPLICAS; r++) {
      memset(buf->getDataP(), 0, size_t(bytes));
      if (sg_->readDA(a.addrs[r], bytes / sg_->sgDesc.sectorSize, buf.get(), 0) != E_OK) return false;
      if (memcmp(buf->getDataP(), copy_.data(), copy_.size()) != 0) return false;
    }
    return true;
  }

  static bool shareReplica(const RepDiskAddr& a, const RepDiskAddr& b) {
    for (int i = 0; i < a.nReplicas && i < MAX_REPLICAS; i++)
      for (int j = 0; j < b.nReplicas && j < MAX_REPLICAS; j++)
        if (a.addrs[i] == b.addrs[j]) return true;
    return false;
  }

  void cut(int k, bool torn) {
    if (!cuts_.replayCut(k, torn, LogGroup, logAddr_)) return;
    RepDiskAddr n, s;
    if (!pointerOf(k, torn, newerInode_, "the newer version's", &n)) return;
    if (!pointerOf(k, torn, snapInode_, "the snapshot version's", &s)) return;
    const bool ditto = s.isDITTO();
    bool after = false;
    if (move_) {
      const bool inNewer = n == block0_, inSnap = s == block0_;
      if ((!inNewer && !n.isNULL()) || (!inSnap && !ditto)) return cuts_.fault(k, torn, "a pointer to another block");
      if (inNewer && inSnap) return cuts_.fault(k, torn, "the block named by both files");
      if (!inNewer && !inSnap) return cuts_.fault(k, torn, "the block named by neither file");
      after = inSnap;
    } else {
      if (!(n == block0_)) return cuts_.fault(k, torn, "the newer version's pointer changed");
      if (!ditto && !(s == copied_)) return cuts_.fault(k, torn, "a pointer to another block");
      if (!ditto && shareReplica(s, n)) return cuts_.fault(k, torn, "the copy shares the newer version's block");
      if (!ditto && !holdsCopy(s)) return cuts_.fault(k, torn, "a pointer to a copy not written whole");
      after = !ditto;
    }
    if (!after && sawAfter_) return cuts_.fault(k, torn, "before the change after a cut that had it whole");
    if (!after && k == cuts_.count()) return cuts_.fault(k, torn, "without the change after all its writes");
    sawAfter_ = sawAfter_ || after;
    if (after) nAfter_++;
    else nBefore_++;
  }

  StripeGroup* sg_;
  uint32_t ino_;
  int snap_;
  int64_t block_;
  bool move_;
  CrashCuts cuts_;
  int newer_ = -1;
  RepDiskAddr logAddr_;
  fsDiskAddr block0_, copied_;
  std::string copy_;
  InodePlaces newerInode_, snapInode_;
  std::vector<CrashPlace> places_;
  std::vector<fsDiskAddr> freed_;
  bool sawAfter_ = false;
  int nBefore_ = 0, nAfter_ = 0;
};

}  // namespace

Errno writeInodeWithPointers(OpenFile* f) {
  FileMetadata& m = f->metadata;
  if (indBlockDesc* p = m.pseudoIbdP; p != nullptr && m.inode.indirectionLevel() == INDLEV_LEAF) {
    if (p->indDirty.fetch_and(~1u) & 1) {
      m.dirtyIndBufs.fetch_sub(1);
      if (m.inodeDirtyCount.load() == 0) m.setInodeDirtyAndVerify(0);
    }
  }
  return m.writeInode(nullptr, 0);
}

bool runSnapDataCrash(StripeGroup* sg, uint32_t ino, int snap, int64_t block, const char* what) {
  if (strcmp(what, "move") != 0 && strcmp(what, "copy") != 0) return false;
  Harness(sg, ino, snap, block, what[0] == 'm').run();
  return true;
}
