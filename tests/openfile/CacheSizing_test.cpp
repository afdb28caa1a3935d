// The sizes the global object gives the caches, from the page pool, the
// configured counts and the shared pool: the defaults, a configured
// descriptor count, a page pool past 32 bits, a pool too small for the
// caches (one factor for all four) and one that cannot hold the
// descriptors.

#include <gtest/gtest.h>

#include <cstdint>

#include "openfile/GlobalFS.h"

namespace {

constexpr int64_t MiB = 1024 * 1024;

// The default configuration with a page pool of P bytes and a shared pool
// of T bytes whose blocks cost 16 bytes each and are at least 32.
CacheSizingInput input(int64_t P, int64_t T) {
  CacheSizingInput in{};
  in.pagePool = P;
  in.maxBufferDescs = -1;
  in.maxFilesToCache = 1000;
  in.maxStatCache = -1;
  in.maxDiskAddrBuffs = -1;
  in.flushedDataTarget = 32;
  in.poolTotal = T;
  in.poolOverhead = 16;
  in.poolMinBlock = 32;
  in.mdTemp = 0;
  for (int i = 0; i < 6; i++) in.openFileBytes[i] = OpenFileCostBytes[i];
  in.bufferDescBytes[0] = BufferDescCostBytes[0];
  in.bufferDescBytes[1] = BufferDescCostBytes[1];
  in.compactBytes = CompactCostBytes;
  return in;
}

// Per object with these costs: a file 2544 bytes, a descriptor 488, an
// entry 240; the allocation segments take 1440000 bytes and a tenth of the
// pool is kept for the rest.
constexpr int32_t PerFile = 2544, PerDesc = 488, PerStat = 240;

TEST(CacheSizing, TheFormulasByCase) {
  struct Case {
    const char* name;
    CacheSizingInput in;
    int32_t B0, B, F, S, D;
    bool scaled, memShort;
  };
  CacheSizingInput descs1000 = input(64 * MiB, 256 * MiB);
  descs1000.maxBufferDescs = 1000;
  CacheSizingInput descs100 = input(64 * MiB, 256 * MiB);
  descs100.maxBufferDescs = 100;
  CacheSizingInput bigPool = input(4096 * MiB, 256 * MiB);
  CacheSizingInput bigPoolDescs = input(4096 * MiB, 256 * MiB);
  bigPoolDescs.maxBufferDescs = 300000;
  // 10000 files need 38190848 bytes; the pool leaves half of that.
  CacheSizingInput half = input(64 * MiB, 22817138);
  half.maxFilesToCache = 10000;
  const Case cases[] = {
      {"defaults, 64 MiB page pool", input(64 * MiB, 256 * MiB), 4096, 4096, 1000, 4000, 800, false, false},
      {"maxBufferDescs below P / 4096 wins", descs1000, 1000, 1000, 1000, 4000, 800, false, false},
      {"... but never below 512", descs100, 512, 512, 1000, 4000, 800, false, false},
      {"a 4 GiB page pool", bigPool, 262144, 262144, 1000, 4000, 800, false, false},
      {"a 4 GiB page pool, maxBufferDescs 300000", bigPoolDescs, 300000, 300000, 1000, 4000, 800, false,
       false},
      {"a pool for half the caches scales all four", half, 4096, 2048, 5000, 20000, 4000, true, false},
      {"a pool that cannot hold the descriptors", input(64 * MiB, 4933334), 4096, -1, -1, -1, -1, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CacheSizes s = sizeCaches(c.in);
    EXPECT_EQ(s.perFile, PerFile);
    EXPECT_EQ(s.perBufferDesc, PerDesc);
    EXPECT_EQ(s.perStat, PerStat);
    EXPECT_EQ(s.openFileMemSize, PerFile - 512);
    EXPECT_EQ(s.bufferDescLimitDesired, c.B0);
    EXPECT_EQ(s.memShort, c.memShort);
    if (c.memShort) {
      EXPECT_LT(s.bufferDescLimit, 0);
      continue;
    }
    EXPECT_EQ(s.bufferDescLimit, c.B);
    EXPECT_EQ(s.fileCacheLimitDesired, c.in.maxFilesToCache);
    EXPECT_EQ(s.fileCacheLimit, c.F);
    EXPECT_EQ(s.statCacheLimit, c.S);
    EXPECT_EQ(s.diskAddrBuffLimit, c.D);
    EXPECT_EQ(s.scale < 1.0, c.scaled) << s.scale;
    // What the file cache gets is what is left after the other three.
    EXPECT_EQ(s.fileCacheMemLimit, s.remaining - int64_t(c.S) * PerStat - int64_t(c.B) * PerDesc -
                                       int64_t(c.D) * DiskAddrBuffCostBytes);
  }
}

// Before the caches, the pool's allocation segments and a tenth of it; the
// descriptors give way, in whole descriptors, so that the files keep
// about 4 MiB.
TEST(CacheSizing, TheDescriptorsGiveWayForTheFiles) {
  const CacheSizes roomy = sizeCaches(input(64 * MiB, 256 * MiB));
  EXPECT_EQ(roomy.allocSegmentMem, 1440000);
  EXPECT_EQ(roomy.otherMem, 256 * MiB / 10);
  EXPECT_EQ(roomy.remaining, 256 * MiB - 1440000 - 256 * MiB / 10);
  EXPECT_EQ(roomy.fileCacheMemLimit, 237077863);
  // R = 5000001: 4096 descriptors would leave 3001153 bytes, so 2444 go.
  const CacheSizes tight = sizeCaches(input(64 * MiB, 7155556));
  EXPECT_EQ(tight.remaining, 5000001);
  EXPECT_EQ(tight.bufferDescLimit, 4096 - 2444);
  EXPECT_EQ(tight.bufferDescLimitDesired, 4096);
  EXPECT_EQ(tight.scale, 1.0);
}

}  // namespace
