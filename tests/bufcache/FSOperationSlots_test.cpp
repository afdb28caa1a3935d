// An operation's buffer slots over the data file's cached blocks: a block
// held twice reuses its slot and lock, six distinct blocks fill the slots
// and a seventh is refused without touching them, a kept mode leaves the
// block locked but no longer the operation's, one block's byte-range lock
// per operation unless the whole file is locked, and the data-management
// lock modes by access class and operation lock mode.

#include <gtest/gtest.h>

#include "tests/bufcache/BufWorld.h"

namespace {

class FSOpSlots : public BufWorld {
 protected:
  // The blocks the test cached leave with the file.
  void TearDown() override {
    for (BufferDesc* d : seen_) d->cleanBuffer(0);
    BufWorld::TearDown();
  }
  // op's active block, remembered for the end.
  BufferDesc* active(const FSOperation& op) {
    if (op.activeBuf != nullptr) seen_.insert(op.activeBuf);
    return op.activeBuf;
  }
  std::set<BufferDesc*> seen_;
  int usedSlots(const FSOperation& op) const {
    int n = 0;
    for (int i = 0; i < op.nSlotsUsed; i++) n += op.fsb[i].block != -1;
    return n;
  }
};

TEST_F(FSOpSlots, ABlockHeldTwiceReusesItsSlotAndLock) {
  FSOperation op;
  ASSERT_EQ(op.acquireBuffer(BwFull, lmRO, f_, ACQ_FILE_BLOCK), E_OK);
  BufferDesc* d = active(op);
  const int slot = op.activeSlot;
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(op.acquireBuffer(BwFull3, lmRO, f_, ACQ_FILE_BLOCK), E_OK);
  active(op);
  EXPECT_NE(op.activeSlot, slot);
  ASSERT_EQ(op.acquireBuffer(BwFull, lmRO, f_, ACQ_FILE_BLOCK), E_OK);
  EXPECT_EQ(op.activeSlot, slot);
  EXPECT_EQ(op.activeBuf, d);
  EXPECT_EQ(op.activeMode, lmRO);
  EXPECT_EQ(op.nBuffers, 2);
  EXPECT_EQ(usedSlots(op), 2);
  op.relAllBuffers(0);
  EXPECT_EQ(usedSlots(op), 0);
  EXPECT_EQ(op.nBuffers, 0);
}

TEST_F(FSOpSlots, ASeventhDistinctBlockIsRefusedAndTheSixStay) {
  FSOperation op;
  BufferDesc* held[FSOperation::MaxBuffers] = {};
  for (int b = 0; b < FSOperation::MaxBuffers; b++) {
    ASSERT_EQ(op.acquireBuffer(b, lmRO, f_, ACQ_CREATE), E_OK) << b;
    held[b] = active(op);
  }
  EXPECT_EQ(op.nBuffers, FSOperation::MaxBuffers);
  EXPECT_EQ(op.acquireBuffer(FSOperation::MaxBuffers, lmRO, f_, ACQ_CREATE), E_2BIG);
  EXPECT_EQ(op.nBuffers, FSOperation::MaxBuffers);
  for (int b = 0; b < FSOperation::MaxBuffers; b++) {
    EXPECT_EQ(op.fsb[b].block, b);
    EXPECT_EQ(op.fsb[b].bdP, held[b]);
  }
  // One of the six held again is still served.
  EXPECT_EQ(op.acquireBuffer(3, lmRO, f_, ACQ_CREATE), E_OK);
  EXPECT_EQ(op.activeBuf, held[3]);
  op.relAllBuffers(0);
}

// A slot given back is taken again before one never used; the six in use
// after that still end at the seventh, and every one is released.
TEST_F(FSOpSlots, AReleasedSlotServesTheNextBlockBeforeAnUnusedOne) {
  FSOperation op;
  for (int b = 0; b < 3; b++) {
    ASSERT_EQ(op.acquireBuffer(b, lmRO, f_, ACQ_CREATE), E_OK) << b;
    active(op);
  }
  op.releaseBuffer(1, 0, lmNL);
  EXPECT_EQ(op.nBuffers, 2);
  ASSERT_EQ(op.acquireBuffer(10, lmRO, f_, ACQ_CREATE), E_OK);
  active(op);
  EXPECT_EQ(op.activeSlot, 1);
  EXPECT_EQ(op.nSlotsUsed, 3);
  for (int b = 11; b < 14; b++) {
    ASSERT_EQ(op.acquireBuffer(b, lmRO, f_, ACQ_CREATE), E_OK) << b;
    active(op);
  }
  EXPECT_EQ(op.nBuffers, FSOperation::MaxBuffers);
  EXPECT_EQ(op.acquireBuffer(14, lmRO, f_, ACQ_CREATE), E_2BIG);
  BufferDesc* last = op.fsb[FSOperation::MaxBuffers - 1].bdP;
  ASSERT_NE(last, nullptr);
  op.relAllBuffers(0);
  EXPECT_EQ(op.nBuffers, 0);
  EXPECT_EQ(usedSlots(op), 0);
  EXPECT_EQ(op.activeSlot, -1);
  // The last slot's block was unlocked with the others: an exclusive lock
  // of it is granted at once.
  FSOperation other;
  EXPECT_EQ(other.acquireBuffer(13, lmXW, f_, ACQ_CREATE | LKF_NOWAIT), E_OK);
  EXPECT_EQ(other.activeBuf, last);
}

TEST_F(FSOpSlots, WithoutCreationAnUncachedBlockIs2) {
  FSOperation op;
  EXPECT_EQ(op.acquireBuffer(BwFull3, lmRO, f_, 0), E_NOENT);
  EXPECT_EQ(op.nBuffers, 0);
  EXPECT_EQ(usedSlots(op), 0);
  ASSERT_EQ(op.acquireBuffer(BwFull3, lmRO, f_, ACQ_FILE_BLOCK), E_OK);
  active(op);
  op.releaseBuffer(BwFull3, 0, lmNL);
  FSOperation again;
  EXPECT_EQ(again.acquireBuffer(BwFull3, lmRO, f_, 0), E_OK);
  again.relAllBuffers(0);
}

TEST_F(FSOpSlots, AKeptModeLeavesTheBlockLockedButNotTheOperations) {
  FSOperation op;
  ASSERT_EQ(op.acquireBuffer(BwFull, lmXW, f_, ACQ_FILE_BLOCK), E_OK);
  BufferDesc* d = active(op);
  EXPECT_EQ(op.releaseBuffer(lmXW, 0), E_OK);
  EXPECT_EQ(usedSlots(op), 0);
  EXPECT_NE(d->lk.lock_state, 0u);  // the caller's now
  // Another operation waits for it no longer once the caller lets go.
  d->unlockBlock(lmXW);
  FSOperation other;
  EXPECT_EQ(other.acquireBuffer(BwFull, lmXW, f_, ACQ_FILE_BLOCK | LKF_NOWAIT), E_OK);
  other.relAllBuffers(0);
}

TEST_F(FSOpSlots, OneBlocksByteRangeLockPerOperationUnlessTheWholeFileIsLocked) {
  FSOperation op;
  ASSERT_EQ(op.acquireBuffer(BwFull, lmRO, f_, ACQ_FILE_BLOCK | ACQ_BR_RO), E_OK);
  active(op);
  EXPECT_EQ(op.nRangesLocked, 1);
  EXPECT_EQ(op.fsb[op.activeSlot].brMode, brRO);
  // The same block again keeps its range.
  ASSERT_EQ(op.acquireBuffer(BwFull, lmRO, f_, ACQ_FILE_BLOCK | ACQ_BR_RO), E_OK);
  EXPECT_EQ(op.nRangesLocked, 1);
  EXPECT_EQ(op.acquireBuffer(BwFull3, lmRO, f_, ACQ_FILE_BLOCK | ACQ_BR_RO), E_BR_LOCK_HELD);
  EXPECT_EQ(op.nBuffers, 1);
  op.relAllBuffers(0);
  EXPECT_EQ(op.nRangesLocked, 0);

  // Under a whole-file lock every block may ask for its range.
  ASSERT_EQ(op.lockRange(brXW), E_OK);
  for (int64_t b : {BwFull, BwFull3}) {
    ASSERT_EQ(op.acquireBuffer(b, lmRO, f_, ACQ_FILE_BLOCK | ACQ_BR_WO), E_OK) << b;
    active(op);
  }
  EXPECT_EQ(op.nBuffers, 2);
  op.relAllLocks();
  EXPECT_EQ(op.brLock, brNL);
}

TEST(DmLockModes, ByAccessClassAndOperationLockMode) {
  struct Row {
    int accessClass;
    LockModeEnum modes[3];  // operation lock modes 0, 1, 2
    bool refused;
  } rows[] = {
      {0, {lmNL, lmRO, lmRF}, false},  // the daemon's own threads: class 3's row
      {1, {lmNL, lmRO, lmRF}, false}, {2, {lmNL, lmNL, lmNL}, false}, {3, {lmNL, lmRO, lmRF}, false},
      {4, {lmNL, lmNL, lmNL}, false}, {5, {lmNL, lmNL, lmNL}, false}, {6, {lmNL, lmRO, lmRF}, false},
      {7, {lmNL, lmNL, lmNL}, true},  {8, {lmNL, lmWF, lmXW}, false},
  };
  for (const Row& r : rows) {
    for (int op = 0; op < 3; op++) {
      LockModeEnum m = lmXW;
      const Errno rc = reqDmLockMode(r.accessClass, op, &m);
      EXPECT_EQ(rc, r.refused ? E_INVAL : E_OK) << r.accessClass << " " << op;
      EXPECT_EQ(m, r.modes[op]) << r.accessClass << " " << op;
    }
  }
  LockModeEnum m = lmXW;
  EXPECT_EQ(reqDmLockMode(9, 1, &m), E_INVAL);
  EXPECT_EQ(reqDmLockMode(1, 3, &m), E_INVAL);
  // An internal thread takes class 3 for the time of its work.
  setDmAccessClass(0);
  {
    InternalAccess internal;
    EXPECT_EQ(dmAccessClass(), DmClassInternal);
  }
  EXPECT_EQ(dmAccessClass(), 0);
}

}  // namespace
