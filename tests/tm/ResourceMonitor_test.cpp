// The resource monitor's passes under a clock of the test's: the ring of
// ten intervals, the request rates, the daemon's processor share, and a
// domain's token space at 128 bytes a range and 164 a token.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stripe/StripeGroupCfg.h"
#include "tests/tm/TmWorld.h"
#include "tm/NewHomeStats.h"
#include "tm/ResourceMonitor.h"

namespace {

class ResourceMonitorPass : public tmtest::DomainTest {};

TEST_F(ResourceMonitorPass, TheRingOfTenGivesTheRatesAndTheProcessorShare) {
  ResourceMonitor m;
  uint64_t ticks = 0;
  // Passes 2 seconds apart: 40 requests and 50 of 100 ticks a second each.
  for (int pass = 1; pass <= 10; pass++) {
    tc->totalRequests += 40;
    ticks += 50;
    m.pass(2, ticks, 100);
    EXPECT_EQ(m.sampleIndex(), pass);
    EXPECT_EQ(m.ringFull(), pass == 10) << pass;
    EXPECT_EQ(tc->lastIntervalRequests, uint32_t(40 * pass / 20)) << pass;
  }
  EXPECT_EQ(totalTmRequests, 20u);
  EXPECT_EQ(totalTmTime, 25u) << "50 ticks in 2 seconds of 100 ticks each";
  EXPECT_EQ(m.candidate(), tc);
  // The ring goes round: the eleventh pass writes slot 1 again; a quiet
  // interval lowers the rate by its slot's share.
  m.pass(2, ticks, 100);
  EXPECT_EQ(m.sampleIndex(), 1);
  EXPECT_TRUE(m.ringFull());
  EXPECT_EQ(tc->lastIntervalRequests, 18u);
  EXPECT_EQ(totalTmTime, 22u);
}

TEST_F(ResourceMonitorPass, ADomainsTokenSpace) {
  tc->ServerRanges = 3;
  tc->nTokens = 2;
  EXPECT_EQ(domainTokenSpace(tc), 3u * 128 + 2u * 164);
  tc->ServerRanges = 0;
  tc->nTokens = 0;
}

}  // namespace

namespace {

// What the passes send and ask, recorded in place of the cluster's calls.
struct Recorded {
  char what;  // 'f' a file system's figures alone, 'b' with the node's, 'n' a new home asked
  SgNewHomeStats sg;
  newHomeStats node;
};
std::vector<Recorded> reports;
bool preferredNode = false, newPreferred = false, autoBalance = false;
int resets = 0;

const MonitorReports recorder = {
    [](SgNewHomeStats* sg) {
      reports.push_back({'f', *sg, {}});
      return 0;
    },
    [](SgNewHomeStats* sg, newHomeStats* node) {
      reports.push_back({'b', *sg, *node});
      return 0;
    },
    [](SgNewHomeStats* sg) {
      reports.push_back({'n', *sg, {}});
      return 0;
    },
    [] { return preferredNode; },
    [] { return newPreferred; },
    [] { resets++; },
    [] { return autoBalance; },
};

DiskUID idOf(const SgNewHomeStats& s) {
  DiskUID id;
  memcpy(id.words, s.sgId, sizeof id.words);
  return id;
}

// The domain of the fixture and a second one, both served here; with
// inUse, their file systems in use as their opens leave them.
class ResourceMonitorReports : public tmtest::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    reports.clear();
    preferredNode = newPreferred = autoBalance = false;
    resets = 0;
    sg2 = tmtest::makeFS("fsr2", 0x77);
    tc2 = AddNewDomain(sg2, NodeAddr(1u));
    ASSERT_NE(tc2, nullptr);
    sg2->sgMgrData.tokenDomainP = tc2;
  }
  void TearDown() override {
    {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      for (StripeGroup* s : inTable_)
        for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++)
          if (StripeGroupCfg::stripeGroupP[i] == s)
            StripeGroupCfg::stripeGroupP[i] =
                StripeGroupCfg::stripeGroupP[--StripeGroupCfg::nStripeGroups];
    }
    tc2->tcLock();
    __atomic_store_n(&tc2->tcRecoveryState, tcDisabled, __ATOMIC_RELEASE);
    tc2->tcUnlock();
    DomainTest::TearDown();
  }
  void inUse(StripeGroup* s) {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    s->incrUseCount();
    StripeGroupCfg::stripeGroupP[StripeGroupCfg::nStripeGroups++] = s;
    inTable_.push_back(s);
  }
  StripeGroup* sg2 = nullptr;
  TokenClass* tc2 = nullptr;

 private:
  std::vector<StripeGroup*> inTable_;
};

// Each domain's record goes to the configuration manager when the pass
// reaches the next domain; the last one goes with the node's figures.
TEST_F(ResourceMonitorReports, EachDomainsRecordIsSentAndTheLastGoesWithTheNodes) {
  inUse(sg);
  inUse(sg2);
  tc->nTokens = 2;
  ResourceMonitor m(recorder);
  m.pass(1, 0, 100);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].what, 'f');
  EXPECT_EQ(reports[1].what, 'b');
  const DiskUID first = idOf(reports[0].sg), last = idOf(reports[1].sg);
  EXPECT_NE(first, last);
  EXPECT_TRUE((first == sg->id && last == sg2->id) || (first == sg2->id && last == sg->id));
  const SgNewHomeStats& mine = first == sg->id ? reports[0].sg : reports[1].sg;
  EXPECT_EQ(mine.tmSpace, 2u * 164);
  newHomeStats node;
  handleNewHomeQuery(&node);
  EXPECT_EQ(reports[1].node.pctFree, node.pctFree);
  EXPECT_GT(reports[1].node.freeSpace, 0u);
  // Nothing waits for the next pass.
  reports.clear();
  m.pass(1, 0, 100);
  EXPECT_EQ(reports.size(), 2u);
  tc->nTokens = 0;
}

// Without a record (no file system in use) only the preferred
// administration node reports, with an empty file-system record.
TEST_F(ResourceMonitorReports, WithoutARecordOnlyThePreferredNodeReports) {
  ResourceMonitor m(recorder);
  m.pass(1, 0, 100);
  EXPECT_TRUE(reports.empty());
  preferredNode = true;
  m.pass(1, 0, 100);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].what, 'b');
  EXPECT_EQ(reports[0].sg.tmSpace, 0u);
  EXPECT_GT(reports[0].node.freeSpace, 0u);
}

// With automatic load balancing: the candidate (the domain with the lowest
// share) is offered a new home when its share is under 11 once the ring is
// full, or when a new preferred node is known and this node is not one;
// otherwise the new-preferred mark is reset.
TEST_F(ResourceMonitorReports, TheCandidateIsOfferedANewHomeByItsShareAndThePreferredNodes) {
  inUse(sg);
  // The fixture's domain gets the lower share: the candidate.
  tc2->tcPctMaxFilesToCache = 100;
  struct Case {
    bool autoOn, preferred, newPref;
    int32_t share;
    int passes;
    int finds, resets;
  } cases[] = {
      {false, false, true, 5, 10, 0, 0},  // switched off: nothing
      {true, true, true, 50, 1, 0, 1},   // a share of 11 or more: the mark reset
      {true, false, false, 50, 1, 0, 1},
      {true, false, true, 50, 1, 1, 0},  // a new preferred node elsewhere: moved
      {true, true, false, 10, 9, 0, 9},   // under 11 but the ring not yet full
      {true, true, false, 10, 10, 1, 9},  // the tenth pass fills the ring
  };
  for (const Case& c : cases) {
    reports.clear();
    resets = 0;
    autoBalance = c.autoOn;
    preferredNode = c.preferred;
    newPreferred = c.newPref;
    tc->tcPctMaxFilesToCache = c.share;
    ResourceMonitor m(recorder);
    for (int i = 0; i < c.passes; i++) m.pass(1, 0, 100);
    int finds = 0;
    for (const Recorded& r : reports)
      if (r.what == 'n') {
        finds++;
        EXPECT_EQ(idOf(r.sg), sg->id) << "the candidate's record";
      }
    EXPECT_EQ(finds, c.finds) << c.share << " " << c.passes;
    EXPECT_EQ(resets, c.resets) << c.share << " " << c.passes;
    if (c.finds > 0) {
      EXPECT_FALSE(m.ringFull()) << "the ring counts as not full again";
    }
  }
  tc->tcPctMaxFilesToCache = 100;
}

}  // namespace
