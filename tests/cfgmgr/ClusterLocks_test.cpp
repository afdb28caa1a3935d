// The cluster layer's lock order as debug builds check it: its mutexes
// taken in rank order pass, one taken against the order stops the process
// with both mutexes named, the same mutex of two configurations may be
// held together, and only a mutex's holder releases it.

#include <gtest/gtest.h>

#include <thread>

#include "cfgmgr/ClusterConfiguration.h"

namespace {

class ClusterLocks : public testing::Test {
 protected:
  void SetUp() override {
    if (!lockOrderChecked) GTEST_SKIP() << "the order is checked in debug builds only";
    for (ClusterConfiguration* cc : {&a, &b}) cc->initLocks();
    ClusterConfiguration::initWatchLocks();
  }
  ClusterConfiguration a, b;
};

TEST_F(ClusterLocks, TakenInRankOrderTheyPass) {
  ThMutexHolder t(&ClusterConfiguration::SGTableMutex);
  ThMutexHolder g(&a.gpdMutex);
  ThMutexHolder c(&a.ccMutex);
  ThMutexHolder m(&a.mgrMutex);
  ThMutexHolder s(&a.secMutex);
  ThMutexHolder w(&ClusterConfiguration::bchMutex);
  ThMutexHolder k(&a.keyListMutex);
  // The same mutex of another configuration: their owner orders them.
  ThMutexHolder c2(&b.keyListMutex);
}

TEST_F(ClusterLocks, OneTakenAgainstTheOrderStopsTheProcess) {
  struct Case {
    const char* what;
    void (*take)(ClusterConfiguration& cc);
    const char* report;
  } cases[] = {
      {"the group's mutex inside the node table's",
       [](ClusterConfiguration& cc) {
         ThMutexHolder c(&cc.ccMutex);
         ThMutexHolder g(&cc.gpdMutex);
       },
       "\"ClusterConfigurationGPDMutex\" .rank 720. taken while holding \"Cluster configuration "
       "client\" .rank 760."},
      {"the node table's inside the manager table's",
       [](ClusterConfiguration& cc) {
         ThMutexHolder m(&cc.mgrMutex);
         cc.ccMutex.acquire();
       },
       "\"Cluster configuration client\" .rank 760. taken while holding \"SG management mgr "
       "data\""},
      {"the node table's inside the security mutex, which the receiver takes",
       [](ClusterConfiguration& cc) {
         ThMutexHolder s(&cc.secMutex);
         ThMutexHolder c(&cc.ccMutex);
       },
       "\"Cluster configuration client\" .rank 760. taken while holding \"Security "
       "configuration mutex\" .rank 782."},
      {"one inside the key list, which is last",
       [](ClusterConfiguration& cc) {
         ThMutexHolder k(&cc.keyListMutex);
         ThMutexHolder s(&cc.secMutex);
       },
       "lock order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.take(a), c.report);
  }
}

TEST_F(ClusterLocks, ATryIsNotCheckedButItsMutexCountsAsHeld) {
  {
    ThMutexHolder c(&a.ccMutex);
    ASSERT_NE(a.gpdMutex.tryAcquire(), 0);  // against the order, but it never waits
    a.gpdMutex.release();
  }
  ASSERT_NE(a.ccMutex.tryAcquire(), 0);
  EXPECT_DEATH(ThMutexHolder g(&a.gpdMutex),
               "taken while holding \"Cluster configuration client\"");
  a.ccMutex.release();
  ThMutexHolder g(&a.gpdMutex);
}

TEST_F(ClusterLocks, OnlyItsHolderReleasesAMutex) {
  struct Case {
    const char* what;
    void (*run)(ClusterConfiguration& cc);
  } cases[] = {
      {"never taken", [](ClusterConfiguration& cc) { cc.gpdMutex.release(); }},
      {"released twice",
       [](ClusterConfiguration& cc) {
         cc.gpdMutex.acquire();
         cc.gpdMutex.release();
         cc.gpdMutex.release();
       }},
      {"held by another thread",
       [](ClusterConfiguration& cc) {
         std::thread([&cc] { cc.ccMutex.acquire(); }).join();
         cc.ccMutex.release();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.run(a), "released by a thread that does not hold it");
  }
  // Given up out of order, each by its holder.
  a.gpdMutex.acquire();
  a.ccMutex.acquire();
  a.gpdMutex.release();
  a.ccMutex.release();
}

}  // namespace
