// The file-cache shares a domain's manager computes for its nodes: growth
// and shrinking by a step, the limits at 100 and 10, the nodes that steal
// more than their share; and the manager's role.

#include <gtest/gtest.h>

#include <vector>

#include "tests/tm/TmWorld.h"
#include "tm/TokenClass.h"
#include "tm/CacheSizeChange.h"

namespace {

struct Row {
  const char* what;
  int delta;
  std::vector<int32_t> pct, steal;
  int result;
  std::vector<int32_t> newPct;  // with result 0
  int32_t limit;                // with result -1
};

TEST(CacheSizeChange, TheNewSharesOfTheNodes) {
  const Row rows[] = {
      {"grow, every node at 100", 5, {100, 100, 100}, {0, 0, 0}, -1, {}, 100},
      {"shrink, every node at 10", -5, {10, 10, 10}, {0, 0, 0}, -1, {}, 10},
      {"shrink, every node at 10 or below", -5, {10, 5, 10}, {0, 0, 0}, -1, {}, 10},
      {"grow, no steals", 5, {50, 80, 95}, {0, 0, 0}, 0, {55, 85, 100}, 0},
      {"shrink, no steals", -5, {50, 80, 95}, {0, 0, 0}, 0, {45, 75, 90}, 0},
      {"grow, fewer than 100 steals in all", 5, {50, 60}, {60, 39}, 0, {55, 65}, 0},
      {"shrink, fewer than 100 steals in all", -5, {50, 60}, {60, 39}, 0, {45, 55}, 0},
      // 200 steals, avg 2, sum 150: node 0 ratio 90 (share 135 > 50) gains
      // 2·5, node 1 ratio 10 (share 15, not above 100) stays, node 2
      // without steals counts as ratio 1 (share 1 > 0) and gains 2·5.
      {"grow, a node over its share", 5, {50, 100, 0}, {180, 20, 0}, 0, {60, 100, 10}, 0},
      // excess 150 - 15 = 135: node 0 (share 121 > 50) keeps its share,
      // node 1 (share 13) loses 2·5, node 2 (share 1 > 0) keeps its share.
      {"shrink, a node over its share", -5, {50, 100, 0}, {180, 20, 0}, 0, {50, 90, 0}, 0},
      // Steals summed past 32 bits: avg 42949672, nodes 0 and 1 ratio 50
      // (share 75 > 50) gain 2·5, node 2 ratio 1 stays.
      {"grow, steals past 32 bits in all", 5, {50, 50, 50}, {0x7FFFFFFF, 0x7FFFFFFF, 0}, 0,
       {60, 60, 50}, 0},
      {"shrink, steals past 32 bits in all", -5, {50, 50, 50}, {0x7FFFFFFF, 0x7FFFFFFF, 0}, 0,
       {50, 50, 40}, 0},
  };
  for (const Row& r : rows) {
    std::vector<int32_t> out(r.pct.size(), -99);
    int32_t limit = 0;
    EXPECT_EQ(computeCacheShares(int(r.pct.size()), r.pct.data(), r.steal.data(), r.delta,
                                 out.data(), &limit),
              r.result)
        << r.what;
    if (r.result == 0)
      EXPECT_EQ(out, r.newPct) << r.what;
    else
      EXPECT_EQ(limit, r.limit) << r.what;
  }
}

// A node's answer is noted as its own handler bounds it: a share of 10 to
// 100, no steal count below 0; the request count starts again.
TEST(CacheSizeChange, ANodesAnswerIsNotedWithinTheBoundsItsHandlerKeeps) {
  struct Reply {
    uint32_t steal, pct;
    int32_t noted[2];  // StealCount, cliMaxFilesToCache
  } rows[] = {
      {0x7FFFFFFFu, 0x7FFFFFFFu, {0x7FFFFFFF, 100}},
      {0xFFFFFFFBu, 50, {0, 50}},
      {0x80000000u, 0x80000000u, {0, 10}},
      {3, 5, {3, 10}},
      {7, 0xFFFFFFFFu, {7, 10}},
      {120, 95, {120, 95}},
  };
  for (const Reply& r : rows) {
    TcNodeStats s{9, -1, -1};
    noteCacheReply(&s, actEntry{{0, r.steal, r.pct}});
    EXPECT_EQ(s.ReqCount, 0);
    EXPECT_EQ(s.StealCount, r.noted[0]) << r.steal;
    EXPECT_EQ(s.cliMaxFilesToCache, r.noted[1]) << r.pct;
  }
  // Noted answers of nodes that claim every steal: the shares stay in range.
  std::vector<int32_t> pct(3), steal(3), out(3);
  for (int i = 0; i < 3; i++) {
    TcNodeStats s{};
    noteCacheReply(&s, actEntry{{0, 0x7FFFFFFFu, i == 2 ? 0xFFFFFFFFu : 0x7FFFFFFFu}});
    pct[i] = s.cliMaxFilesToCache;
    steal[i] = s.StealCount;
  }
  int32_t limit = 0;
  ASSERT_EQ(computeCacheShares(3, pct.data(), steal.data(), -5, out.data(), &limit), 0);
  for (int32_t p : out) {
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 100);
  }
}

class CacheSizeDomain : public tmtest::DomainTest {};

// Off the file system's manager nothing is computed or sent.
TEST_F(CacheSizeDomain, OffTheManagerTheChangeIs231) {
  EXPECT_EQ(sendChangeCacheSizeOn(sg, tc, 5), E_NOT_LEADER);
  EXPECT_EQ(tc->tcPctMaxFilesToCache, 100);
}

}  // namespace
