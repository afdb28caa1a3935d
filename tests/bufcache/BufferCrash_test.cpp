// A flush of a two-replica block cut by a crash after each of its disk
// writes: the change's writes (data, log, inode) are recorded as they land;
// every cut lays the disks back as they were before the change, then the
// first k writes and, torn, the first half of the sectors of write k + 1;
// the log is replayed as after the crash and the disks are checked:
//   - the inode's pointer names the old block or the new one, nothing else;
//   - the replicas of the block it names are equal, each sector old or new
//     (a block rewritten in place), all new when the pointer names new
//     space or a preallocated block no longer flagged;
//   - no space the pointer names was freed by then: a free of unnamed
//     space (LSN 0) counts from its call, a free behind the log (LSN -1)
//     once every write landed, and at its call the cached pointer no
//     longer names it;
//   - where a replica missed the data, the inode's data-update-missed flag
//     is on the disk or was forced through the metanode by then.
// The changes: a block in place, a hole given new space, a fragment grown
// into a full block, a preallocated block's first write, and a block in
// place with the disk of its second replica down (down at the replay too).

#include <functional>

#include "BufFlushWorld.h"
#include "fs/inodcksm.h"

namespace {

struct CrashFree {
  fsDiskAddr addr;
  long long lsn;
  int mark;  // writes recorded before it
};
struct CrashLog {
  std::vector<CrashFree> frees;
  int forcedAt = -1;  // writes recorded before the metanode forced the flag
  std::vector<std::string> orderFaults;
  OpenFile* file = nullptr;
};
CrashLog* crashLog = nullptr;

bool recording = false;
int marked() { return recording ? cxiDiskRecorderWrites() : 0; }

Errno crashDealloc(const fsDiskAddr& a, OpenFile* f, long long lsn, int flags) {
  if (lsn != 0 && f != nullptr) {
    // Freed behind the log: the pointer change is in the log before it.
    for (int64_t b = 0; b <= BwLast; b++) {
      fsDiskAddr p;
      if (f->metadata.retrieveDataBlockDiskAddr(b, nullptr, &p, nullptr, 0) == E_OK && p.isALLOC() && p.compAddr(a))
        crashLog->orderFaults.push_back("block " + std::to_string(b) + " freed while its pointer names it");
    }
  }
  crashLog->frees.push_back({a, lsn, marked()});
  return fakeDealloc(a, f, lsn, flags);
}

Errno crashForce(OpenFile* f, NodeAddr n, uint32_t mask, unsigned on) {
  if (crashLog->forcedAt < 0) crashLog->forcedAt = marked();
  return fakeForceFlags(f, n, mask, on);
}

struct Write {
  int slot;
  int64_t off;
  std::string bytes, before;
};

class BufferCrash : public BufFlushWorld {
 protected:
  void SetUp() override {
    BufFlushWorld::SetUp();
    if (HasFatalFailure()) return;
    crashLog = new CrashLog;
    // Replay takes blocks of up to a full block of the file system: the
    // files' blocks here.
    sg_->sgDesc.fullBlockSize = BwBlock;
    sg_->sgDesc.sectorsPerFullBlock = BwBlockSectors;
    fileAllocCalls.deallocBlock = crashDealloc;
    metanodeCalls.forceInodeFlags = crashForce;
    unwatch();
  }
  void TearDown() override {
    cxiDiskRecorderStop();
    recording = false;
    delete crashLog;
    crashLog = nullptr;
    BufFlushWorld::TearDown();
  }

  // What one change is and what the check needs of it.
  struct Change {
    const char* name;
    int64_t block;
    std::function<BufferDesc*()> run;  // makes the block dirty and flushes it
    int downDisk = 0;                  // down from the flush on (1-based)
  };

  bool xfer(int slot, CxiXfer op, char* data, int64_t len, int64_t off) {
    Disk* d = sg_->disk(slot);
    return cxiDiskXfer(d->fd, d->devId, op, data, len, off) == len;
  }

  // Block b's pointer in the inode on disk, and its flags byte.
  RepDiskAddr storedPointer(int64_t b, uint8_t* flags, bool* checks) {
    std::string img(InodeBytes, '\0');
    xfer(0, CxiXfer::Read, img.data(), InodeBytes, InodeSector * BwSector);
    *checks = Inode::validateInode(img.data(), InodeBytes) == E_OK;
    *flags = uint8_t(reinterpret_cast<const InodeHeaderRec*>(img.data())->flags());
    RepDiskAddr p;
    p.getFromArray(Inode::getVar(img.data(), WIDEDASIZE), int(b), 2, WIDEDASIZE);
    return p;
  }

  void crashEach(const Change& c) {
    SCOPED_TRACE(c.name);
    storeInode();
    const fsDiskAddr oldAddr = blockAddr(f_, c.block);
    const int oldBytes = oldAddr.isALLOC() ? oldAddr.nSubblocks * BwSubblock : 0;
    const bool oldPrealloc = BufferDesc::isPrealloc(oldAddr);
    const std::string oldData = oldAddr.isALLOC() ? stored(f_, c.block, oldBytes, oldPrealloc) : std::string();
    ASSERT_EQ(force(sg_->lfP, sg_->lfP->getLastLsn()), E_OK);
    // The disks before the change.
    std::string image[BwDisks];
    for (int i = 0; i < BwDisks; i++) {
      image[i].assign(size_t(DiskSectors * BwSector), '\0');
      ASSERT_TRUE(xfer(i, CxiXfer::Read, image[i].data(), int64_t(image[i].size()), 0));
    }
    crashLog->file = f_;
    cxiDiskRecorderStartAll();
    recording = true;
    const int first = cxiDiskRecorderWrites();
    if (c.downDisk != 0) {
      remoteMetanode(f_);
      diskDown(c.downDisk);
    }
    BufferDesc* d = c.run();
    ASSERT_NE(d, nullptr);
    const fsDiskAddr newAddr = d->synched;
    const int newBytes = newAddr.nSubblocks * BwSubblock;
    // As a sync ends: the log forced.
    ASSERT_EQ(force(sg_->lfP, sg_->lfP->getLastLsn()), E_OK);
    const int last = cxiDiskRecorderWrites();
    std::vector<Write> writes;
    for (int i = first; i < last; i++) {
      uint64_t dev = 0;
      Write w;
      ASSERT_TRUE(cxiDiskRecordedWrite(i, &dev, &w.off, &w.bytes));
      ASSERT_TRUE(cxiDiskRecordedBefore(i, &w.before));
      w.slot = -1;
      for (int s = 0; s < BwDisks; s++)
        if (sg_->disk(s)->devId == dev) w.slot = s;
      ASSERT_GE(w.slot, 0);
      writes.push_back(std::move(w));
    }
    cxiDiskRecorderStop();
    recording = false;
    EXPECT_TRUE(crashLog->orderFaults.empty()) << crashLog->orderFaults[0];
    discard(d);
    localMetanode();
    dropFile();
    closeLog(sg_);

    int cuts = 0, faults = 0, afterCuts = 0;
    std::string firstFault;
    const auto fault = [&](int k, bool torn, const std::string& what) {
      if (faults++ == 0) firstFault = "cut " + std::to_string(k) + (torn ? " torn: " : ": ") + what;
    };
    const int n = int(writes.size());
    const auto cut = [&](int k, bool torn) {
      cuts++;
      for (int i = 0; i < BwDisks; i++)
        if (!xfer(i, CxiXfer::Write, image[i].data(), int64_t(image[i].size()), 0)) return fault(k, torn, "restore");
      for (int i = 0; i < k; i++)
        xfer(writes[size_t(i)].slot, CxiXfer::Write, writes[size_t(i)].bytes.data(),
             int64_t(writes[size_t(i)].bytes.size()), writes[size_t(i)].off);
      if (torn) {
        Write& w = writes[size_t(k)];
        xfer(w.slot, CxiXfer::Write, w.bytes.data(), int64_t(w.bytes.size() / BwSector / 2 * BwSector), w.off);
      }
      // The replay, as after the crash; the down disk stays down.
      {
        InodeRecoveryList list;
        LogRecovery rec(sg_, &list);
        unsigned needed = 0;
        Errno rc = rec.open(4, rda_, &needed);
        if (rc == E_OK && needed) rc = rec.recover(4);
        if (rc != E_OK) return fault(k, torn, "replay err " + std::to_string(rc));
        rec.log()->markAvailable(LogFile::lfRecovering);
        // The inodes whose blocks' rewrites missed a replica, flagged.
        if (Errno prc = list.processInodes(sg_)) return fault(k, torn, "inode flags err " + std::to_string(prc));
      }
      uint8_t flags = 0;
      bool checks = false;
      const RepDiskAddr p = storedPointer(c.block, &flags, &checks);
      if (!checks) return fault(k, torn, "inode checksum");
      const bool namesOld = oldAddr.isALLOC() ? p.isALLOC() && p.compAddr(oldAddr) : p.isNULL();
      const bool namesNew = p.isALLOC() && p.compAddr(newAddr);
      if (!namesOld && !namesNew) return fault(k, torn, "pointer names neither block");
      const bool inPlace = oldAddr.isALLOC() && oldAddr.compAddr(newAddr);
      const bool stillPrealloc = BufferDesc::isPrealloc(p);
      const RepDiskAddr& named = namesNew ? static_cast<const RepDiskAddr&>(newAddr) : oldAddr;
      const int len = namesNew ? newBytes : oldBytes;
      if (named.isALLOC()) {
        std::string rep[2];
        for (int r = 0; r < named.nReplicas; r++) rep[r] = onDisk(named, r, 0, len);
        const std::string want = newBytesOf(c.block, len);
        bool missed = false;
        if (named.nReplicas == 2 && rep[0] != rep[1]) {
          if (c.downDisk == 0) return fault(k, torn, "replicas differ");
          missed = true;
        }
        for (int r = 0; r < named.nReplicas; r++) {
          if (c.downDisk == r + 1) continue;
          for (int s = 0; s < len / BwSector; s++) {
            const std::string got = rep[r].substr(size_t(s * BwSector), BwSector);
            const std::string nw = want.substr(size_t(s * BwSector), BwSector);
            const bool isNew = got == nw;
            const bool isOld = !oldData.empty() && size_t(s * BwSector) < oldData.size() &&
                               got == oldData.substr(size_t(s * BwSector), BwSector);
            if (stillPrealloc) continue;  // reads give zeros
            if (!isNew && !(isOld && namesOld && (inPlace || !namesNew)))
              return fault(k, torn, "sector " + std::to_string(s) + " of replica " + std::to_string(r));
            if (namesNew && !inPlace && !isNew) return fault(k, torn, "new space not written");
          }
        }
        if (missed && !(flags & InodeFlagDataUpdateMiss) && !(crashLog->forcedAt >= 0 && crashLog->forcedAt <= first + k))
          return fault(k, torn, "a missed replica without the flag");
      }
      // After the change: the pointer names the new block whose data is all
      // new (in place: the data is).
      if ((namesNew && !(oldAddr.isALLOC() && oldAddr.compAddr(newAddr))) ||
          (named.isALLOC() && onDisk(named, c.downDisk == 1 ? 1 : 0, 0, len) == newBytesOf(c.block, len) &&
           !stillPrealloc))
        afterCuts++;
      for (const CrashFree& f : crashLog->frees) {
        const bool effective = f.lsn == 0 ? f.mark - first <= k : k == n;
        if (effective && p.isALLOC() && p.compAddr(f.addr)) return fault(k, torn, "named space freed");
      }
    };
    for (int k = 0; k <= n; k++) {
      cut(k, false);
      if (k < n && writes[size_t(k)].bytes.size() > size_t(BwSector)) cut(k, true);
    }
    EXPECT_GT(n, 2);
    // The cuts meet the block before the change and after it.
    EXPECT_GT(afterCuts, 0);
    EXPECT_LT(afterCuts, cuts);
    EXPECT_EQ(faults, 0) << c.name << ": " << firstFault << " (" << cuts << " cuts of " << n << " writes)";
  }

  static std::string newBytesOf(int64_t b, int len) { return newBytes(b, 0, len); }

  // The block cached, made dirty over its whole block and flushed as a
  // file's flush does it.
  BufferDesc* flushWhole(int64_t b, bool newSpace) {
    BufferDesc* d = acquire(f_, b);
    if (d == nullptr) return nullptr;
    if (newSpace && d->getNewDataBlock(0) != E_OK) return nullptr;
    dirty(d, 0, BwBlock);
    flagHere(f_);
    const Errno rc = d->flushBuffer(FB_FILE_FLUSH);
    flagFree(f_);
    EXPECT_EQ(rc, E_OK);
    EXPECT_FALSE(d->isDirty() || d->addrDirty || d->synchedStale);
    return d;
  }
};

TEST_F(BufferCrash, InPlace) {
  crashEach({"in place", BwFull, [&] { return flushWhole(BwFull, false); }});
}

TEST_F(BufferCrash, NewSpaceForAHole) {
  crashEach({"a hole", BwHole, [&] { return flushWhole(BwHole, true); }});
}

TEST_F(BufferCrash, AFragmentGrownIntoNewSpace) {
  crashEach({"a fragment grown", BwLast, [&] {
               md().inode.fileSize = BwLast * BwBlock + BwBlock;
               return flushWhole(BwLast, true);
             }});
  // The old fragment was freed behind the log.
  bool freedOld = false;
  for (const CrashFree& f : crashLog->frees) freedOld = freedOld || (f.lsn == -1 && f.addr.compAddr(slotAddr(3, 2)));
  EXPECT_TRUE(freedOld);
}

TEST_F(BufferCrash, APreallocatedBlocksFirstWrite) {
  crashEach({"preallocated", BwPrealloc, [&] { return flushWhole(BwPrealloc, false); }});
  EXPECT_TRUE(crashLog->frees.empty());
}

TEST_F(BufferCrash, InPlaceWithASecondReplicaDown) {
  crashEach({"second replica down", BwFull3, [&] { return flushWhole(BwFull3, false); }, 2});
  EXPECT_GE(crashLog->forcedAt, 0);
}

}  // namespace
