// The token manager's figures for the configuration manager in one
// process, with the resource monitor not running: a file system not in use
// has none, and the node's record holds the free token memory and zeros.

#include <gtest/gtest.h>

#include <cstring>

#include "tests/tm/TmWorld.h"
#include "tm/NewHomeStats.h"

namespace {

class NewHomeStats : public tmtest::DomainTest {};

TEST_F(NewHomeStats, AFileSystemNotInUseHasNoRecord) {
  SgNewHomeStats r;
  memset(&r, 0x5A, sizeof r);
  const SgNewHomeStats before = r;
  EXPECT_EQ(setSGStats(&r, sg->id), E_NOENT);
  EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << "the record is left unfilled";
}

TEST_F(NewHomeStats, WithoutTheMonitorTheQueryHasTheFreeMemoryAndZeros) {
  newHomeStats s;
  memset(&s, 0x5A, sizeof s);
  handleNewHomeQuery(&s);
  const StoragePool* p = storagePool(TokenPoolId);
  EXPECT_EQ(s.freeSpace, uint64_t(p->allocator->absoluteMaxBytes - p->bytesInUse));
  EXPECT_EQ(s.pctFree, uint32_t(percentFreeSpace()));
  EXPECT_GT(s.pctFree, 0u);
  EXPECT_LE(s.pctFree, 100u);
  EXPECT_EQ(s.cpuUsage, 0u);
  EXPECT_EQ(s.tmRequests, 0u);
  EXPECT_EQ(s.grade, 0);
  EXPECT_EQ(s.tmSpace, 0u);
}

}  // namespace
