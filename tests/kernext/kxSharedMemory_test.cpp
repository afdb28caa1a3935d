/*
 * Allocates, attaches, detaches and frees shared regions and follows the module's table of them.
 * The last two arguments of kxAllocSharedMemory choose the kind: 1, 1 takes record 0 for the
 * segment, 0, 1 takes a further record, and 1, 0 makes a region that the table does not hold.
 * kxMappingCount is one more than the highest record in use, not the number of regions;
 * cxiSharedRegionCount counts unrecorded regions as well.
 */
#include <cstring>

#include "kernext/InProcessModule.h"
#include "kernext/kxDaemonCalls.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiKernel.h"

using kext::kxMappingCount;
using kext::kxMapping;
using kext::MAX_MEMORY_MAPPINGS;

namespace {

using SharedMemory = InProcessModule;

// With 0 kB and index -1 this is the empty descriptor a command passes to attach; the call fills
// in address, size and index.
cxiMemoryMapping_t region(uint32_t kb, int16_t index = -1) { return {nullptr, kb, index, 0}; }

TEST_F(SharedMemory, SegmentLandsInRecordZeroAndCommandsFindIt) {
  cxiMemoryMapping_t none = region(0);
  EXPECT_EQ(kxAttachSharedMemory(&none, 1), E_NOENT);  // before any segment

  cxiMemoryMapping_t seg = region(256);
  ASSERT_EQ(kxAllocSharedMemory(&seg, 1, 1), 0);
  EXPECT_EQ(seg.vindex, 0);
  EXPECT_TRUE(kAddrMap.sharedWindow.contains(reinterpret_cast<uint64_t>(seg.vaddr), 256 * 1024));
  EXPECT_EQ(kxMappingCount, 1);
  memset(seg.vaddr, 0x5A, 256 * 1024);

  cxiMemoryMapping_t found = region(0);
  ASSERT_EQ(kxAttachSharedMemory(&found, 1), 0);
  EXPECT_EQ(found.vaddr, seg.vaddr);
  EXPECT_EQ(found.kBytes, 256u);
  EXPECT_EQ(found.vindex, 0);
  EXPECT_EQ(kxAttachSharedMemory(&none, 0), E_NOENT);  // no substitution without shared
  EXPECT_EQ(kxDetachSharedMemory(&found, 1), 0);
  // The byte written before the attach is still there, so the detach did not take the segment
  // away.
  EXPECT_EQ(static_cast<unsigned char>(seg.vaddr[1000]), 0x5A);
}

TEST_F(SharedMemory, PoolExtensionsAreNotRecorded) {
  cxiMemoryMapping_t ext = region(64, 3);
  ASSERT_EQ(kxAllocSharedMemory(&ext, 1, 0), 0);
  EXPECT_EQ(ext.vindex, 3);  // the daemon's own index, kept
  EXPECT_EQ(kxMappingCount, 0);
  for (const cxiMemoryMapping_t& m : kxMapping) EXPECT_EQ(m.kBytes, 0u);
  // An index in range refers to that record, and record 3 is empty. With -1 and a size that is not
  // zero the free is for an unrecorded region.
  ext.vindex = -1;
  EXPECT_EQ(kxFreeSharedMemory(&ext, 1), 0);
  EXPECT_EQ(cxiSharedRegionCount(), 0);
}

TEST_F(SharedMemory, FreeingARecordTwice) {
  cxiMemoryMapping_t seg = region(128);
  ASSERT_EQ(kxAllocSharedMemory(&seg, 1, 1), 0);
  // Copied before the free, because a successful free sets the size in seg to 0. The copy still
  // names record 0 and gets 114, while the emptied seg describes nothing and gets E_NOENT.
  cxiMemoryMapping_t stale = seg;
  ASSERT_EQ(kxFreeSharedMemory(&seg, 1), 0);
  EXPECT_EQ(seg.kBytes, 0u);
  EXPECT_EQ(kxMappingCount, 0);
  EXPECT_EQ(kxFreeSharedMemory(&stale, 1), 114);  // EALREADY: the record is free
  EXPECT_EQ(kxFreeSharedMemory(&seg, 1), E_NOENT);
}

TEST_F(SharedMemory, FreeAllFreesRecordedAndUnrecordedRegions) {
  cxiMemoryMapping_t seg = region(64), one = region(64), two = region(64), ext = region(64);
  ASSERT_EQ(kxAllocSharedMemory(&seg, 1, 1), 0);
  ASSERT_EQ(kxAllocSharedMemory(&one, 0, 1), 0);
  ASSERT_EQ(kxAllocSharedMemory(&two, 0, 1), 0);
  ASSERT_EQ(kxAllocSharedMemory(&ext, 1, 0), 0);
  EXPECT_EQ(one.vindex, 1);
  EXPECT_EQ(two.vindex, 2);
  EXPECT_EQ(kxMappingCount, 3);
  ASSERT_EQ(kxFreeSharedMemory(&one, 0), 0);
  EXPECT_EQ(kxMappingCount, 3);  // record 2 is still the highest in use
  // Four regions less one: seg, two and ext, the last of which only this count knows.
  EXPECT_EQ(cxiSharedRegionCount(), 3);
  EXPECT_EQ(kxFreeAllSharedMemory(), 0);
  EXPECT_EQ(kxMappingCount, 0);
  EXPECT_EQ(kxMapping[0].kBytes, 0u);
  EXPECT_EQ(kxMapping[2].vindex, -1);
  EXPECT_EQ(cxiSharedRegionCount(), 0);
}

TEST_F(SharedMemory, CallersMistakesAreAnsweredNotAsserted) {
  cxiMemoryMapping_t seg = region(64);
  ASSERT_EQ(kxAllocSharedMemory(&seg, 1, 1), 0);
  cxiMemoryMapping_t again = region(64);
  EXPECT_EQ(kxAllocSharedMemory(&again, 1, 1), E_EXIST);  // record 0 is taken
  cxiMemoryMapping_t bad = seg;
  bad.vindex = 9;
  EXPECT_EQ(kxFreeSharedMemory(&bad, 1), E_INVAL);
  EXPECT_EQ(kxAttachSharedMemory(&bad, 1), E_INVAL);
  bad.vindex = 4;  // in range, but free
  EXPECT_EQ(kxDetachSharedMemory(&bad, 1), E_INVAL);
  EXPECT_EQ(kxAllocSharedMemory(reinterpret_cast<cxiMemoryMapping_t*>(0x10), 1, 1), E_FAULT);
  uint32_t* badXmem = reinterpret_cast<uint32_t*>(0x10);
  EXPECT_EQ(kxXmemXfer(nullptr, 0, nullptr, badXmem, 1), E_FAULT);
  // Record 0 belongs to seg, so the loop starts at 1 and fills the rest of the table.
  for (int i = 1; i < MAX_MEMORY_MAPPINGS; i++) {
    cxiMemoryMapping_t r = region(4);
    ASSERT_EQ(kxAllocSharedMemory(&r, 0, 1), 0);
  }
  cxiMemoryMapping_t ninth = region(4);
  EXPECT_EQ(kxAllocSharedMemory(&ninth, 0, 1), E_NOSPC);
  kxFreeAllSharedMemory();
}

}  // namespace
