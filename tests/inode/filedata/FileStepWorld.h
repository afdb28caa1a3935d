#pragma once
// The cached-block fixture for the per-file steps (repair,
// defragmentation): the file's inode lock held by the step's operation,
// the inode's problem flags, and a file of level 2 with its leaf on disk.

#include "tests/bufcache/BufRepairWorld.h"

namespace {

class FileStep : public BufRepair {
 protected:
  // The file's inode lock held in xw by the step's operation.
  void lockFile() {
    ThMutexHolder h(&f_->objMutex);
    ASSERT_EQ(f_->inodeLk.modify_lock_vorle(f_, lmNL, lmXW, 0), E_OK);
    f_->holdCount++;
    op_.fsOfP = f_;
    op_.fileLockMode = lmXW;
  }
  void unlockFile() {
    if (op_.fsOfP == nullptr) return;
    ThMutexHolder h(&f_->objMutex);
    f_->inodeLk.unlock_vorle_m(f_, op_.fileLockMode);
    op_.fsOfP = nullptr;
    op_.fileLockMode = lmNL;
  }
  // The problem flags of mask set in all three copies.
  void haveFlags(uint32_t mask) {
    FileMetadata& m = md();
    m.inode.blockCodeFlags |= uint8_t(FileMetadata::maskToFlags(mask));
    m.assignedInodeFlags |= mask;
    m.committedInodeFlags |= mask;
  }
  uint32_t cachedFlags() { return FileMetadata::flagsToMask(md().inode.blockCodeFlags); }
  // f_ made a file of level 2 whose leaf 0 (holding the pointers given)
  // lies on disk 1, and with twoReplicas on disk 2 too, valid in the cache;
  // metadata replicas wanted: wanted (room for two).
  RepDiskAddr levelTwoFile(int wanted, const std::vector<std::pair<int, RepDiskAddr>>& entries = {},
                           bool twoReplicas = false) {
    dropFile();
    f_ = makeFile(2, 0, 1, Ino, InodeSector);
    FileMetadata& m = f_->metadata;
    f_->inodeLk.status = lkValid;
    setGeometry(m);
    m.inode.maxMetadataReplicas = 2;
    m.inode.currentMetadataReplicas = uint8_t(wanted);
    const IndGeometry g = IndGeometry::of(2, A(), B(), 1, 2);
    m.indPtrsPerInode = g.indPtrsPerInode;
    m.indPtrsPerIndirectBlock = g.indPtrsPerIndirectBlock;
    m.lastDataBlock = 0;
    m.inode.fileSize = 100;
    RepDiskAddr leaf = storeBlock(BwLayoutFirst, 1, 0, entries);
    if (twoReplicas) {
      const RepDiskAddr second = at(2, BwLayoutFirst);
      write(second, read(leaf, IndSectors));
      leaf.append(second.addrs[0]);
    }
    setPointer(m.pseudoIbdP, 0, leaf, 2);
    indBlockDesc* d = nullptr;
    EXPECT_EQ(m.accessIndirectBlock(0, FileMetadata::AIB_VALID, &d), E_OK);
    if (d != nullptr) m.releaseIndirectBlock(d);
    return leaf;
  }
  RepDiskAddr leafPointer() { return pointer(md().pseudoIbdP, 0, 2); }
  bool freedBehindLog(const RepDiskAddr& a) {
    for (size_t i = 0; i < freed().size(); i++)
      if (static_cast<const RepDiskAddr&>(freed()[i]).compAddr(a) && fake->freedLsn[i] == -1) return true;
    return false;
  }

  // The leaf still names replica 0 of leaf and, second, the replica
  // allocated for it, in its parent and in its descriptor; the missed
  // metadata update is recorded in the cache and forced on disk.
  void expectKeptWithMissedUpdate(const RepDiskAddr& leaf) {
    EXPECT_EQ(cachedFlags() & InodeMaskMetaUpdateMiss, uint32_t(InodeMaskMetaUpdateMiss));
    EXPECT_EQ(forcedFlags->mask & InodeMaskMetaUpdateMiss, uint32_t(InodeMaskMetaUpdateMiss));
    ASSERT_EQ(allocated().size(), 1u);
    const RepDiskAddr now = leafPointer();
    ASSERT_EQ(now.nReplicas, 2);
    EXPECT_TRUE(now.addrs[0] == leaf.addrs[0]);
    EXPECT_TRUE(now.addrs[1] == allocated()[0].addrs[0]);
    EXPECT_TRUE(static_cast<RepDiskAddr&>(cached(1, 0)->assignedIndDA).compAddr(now));
  }

  FSOperation op_;
};

}  // namespace
