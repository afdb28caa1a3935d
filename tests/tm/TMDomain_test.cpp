// The file-system layer's calls on its token domain: creation by cluster
// kind, disabling, and deletion with its retried emptying and the cleanup
// request to the server. The domain's own operations are played here by a
// recording domain.

#include "tm/TMDomain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"
#include "tm/TokenClass.h"

namespace {

struct Played {
  std::vector<std::string> calls;
  // Raised by tcLock and lowered by tcUnlock, so it is 0 whenever the class lock is free.
  int lockDepth = 0;
  TokenClass* domain = nullptr;  // what AddNewDomain answers
  // A negative count is not counted down, so the domain stays busy for good.
  int emptyBusyPasses = 0;       // empties answering 11 before one succeeds
  Errno sendResult = E_OK;
  Errno replyErr = E_OK;
  int16_t sentNode = -1;
  uint32_t sentFlags = 0;
  int pauses = 0;
};
// The played functions and the captureless clock hooks cannot reach the fixture, so they record
// through this pointer, which is set only while a test runs.
Played* played = nullptr;
HiResTime fakeNow(1000, 0);

}  // namespace

void TokenClass::tcLock() {
  played->lockDepth++;
  played->calls.push_back("lock");
}
void TokenClass::tcUnlock() {
  played->lockDepth--;
  played->calls.push_back("unlock");
}
// Both the quiesce and the empty arrive here, told apart by TrashQuiesce. The suffix makes an
// exact call list fail if either comes before the state is tcDisabled.
Errno TokenClass::Trash_Domain(int flags) {
  played->calls.push_back(std::string(flags & TrashQuiesce ? "quiesce" : "empty") +
                          (tcRecoveryState == tcDisabled ? "" : " (not disabled)"));
  EXPECT_EQ(played->lockDepth, 0) << "called without the class lock";
  if (flags & TrashQuiesce) return E_OK;
  if (played->emptyBusyPasses != 0) {
    if (played->emptyBusyPasses > 0) played->emptyBusyPasses--;
    return E_AGAIN;
  }
  return E_OK;
}
int16_t TokenClass::getnodeid() { return 7; }
TokenClass* AddNewDomain(StripeGroup*, NodeAddr server) {
  played->calls.push_back("add " + std::to_string(uint32_t(server)));
  return played->domain;
}
Errno tmSendCleanup(TokenClass*, int16_t node, uint32_t flags, Errno* replyErr) {
  played->calls.push_back("cleanup");
  played->sentNode = node;
  // The reply error is stored even when sendResult is a failure, so a test can tell which of the
  // two the caller returns.
  played->sentFlags = flags;
  *replyErr = played->replyErr;
  return played->sendResult;
}

namespace {

class TMDomainTest : public testing::Test {
 protected:
  void SetUp() override {
    played = &p;
    savedType = cfgValues.clusterType;
    savedSleeper = Thread::delaySleeper;
    savedClock = Thread::delayClock;
    // Sleeping only moves fakeNow forward, and the clock hook below reads the same value, so a
    // delay sees its time pass without a real wait.
    Thread::delaySleeper = [](const HiResTime& d) {
      played->pauses++;
      fakeNow = fakeNow + d;
    };
    Thread::delayClock = [](HiResTime* now) {
      *now = fakeNow;
      return 0;
    };
    tc.tcRecoveryState = tcActive;
    // An arbitrary nonzero pattern that the deletion test expects to find again in the cleanup
    // request's flags.
    tc.tcFlags = 0x5;
  }
  void TearDown() override {
    cfgValues.clusterType = savedType;
    Thread::delaySleeper = savedSleeper;
    Thread::delayClock = savedClock;
    played = nullptr;
  }
  Played p;
  // Storage for the recording domain: only the fields the calls read and
  // the played members above are used, so the record is never constructed.
  alignas(TokenClass) char tcSpace[sizeof(TokenClass)] = {};
  TokenClass& tc = *reinterpret_cast<TokenClass*>(tcSpace);
  int32_t savedType;
  void (*savedSleeper)(const HiResTime&);
  int (*savedClock)(HiResTime*);
};

StripeGroup* const fs = reinterpret_cast<StripeGroup*>(0x1000);

TEST_F(TMDomainTest, CreationNeedsACluster) {
  // Starts non-null, so the null expected below proves that creation without a cluster clears the
  // result.
  TokenClass* out = &tc;
  cfgValues.clusterType = CLUSTER_SINGLE;
  EXPECT_EQ(CreateTMDomain(3, fs, &out), E_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(p.calls.empty());

  cfgValues.clusterType = CLUSTER_KQ;
  p.domain = &tc;
  EXPECT_EQ(CreateTMDomain(3, fs, &out), E_OK);
  EXPECT_EQ(out, &tc);
  p.domain = nullptr;
  out = nullptr;
  EXPECT_EQ(CreateTMDomain(4, fs, &out), E_NOMEM);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"add 3", "add 4"}));
}

TEST_F(TMDomainTest, DisablingQuiescesOnce) {
  DisableTMDomain(nullptr);
  EXPECT_TRUE(p.calls.empty());
  DisableTMDomain(&tc);
  EXPECT_EQ(tc.tcRecoveryState, tcDisabled);
  // The state is already tcDisabled: the lock is taken to look at it, but no second quiesce
  // follows.
  DisableTMDomain(&tc);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"lock", "unlock", "quiesce", "lock", "unlock"}));
}

TEST_F(TMDomainTest, DeletionRetriesEmptyingAndAsksTheServerToCleanUp) {
  // Two busy answers and then a success make three empties, with a pause after each busy one: 2
  // pauses.
  p.emptyBusyPasses = 2;
  p.replyErr = E_NOENT;
  EXPECT_EQ(DeleteTMDomain(&tc), E_NOENT) << "the server's answer";
  EXPECT_EQ(p.calls, (std::vector<std::string>{"lock", "unlock", "quiesce", "empty", "quiesce",
                                               "empty", "quiesce", "empty", "cleanup"}));
  EXPECT_EQ(p.pauses, 2);
  EXPECT_EQ(p.sentNode, 7);
  EXPECT_EQ(p.sentFlags, 0x5u);
}

TEST_F(TMDomainTest, DeletionGivesUpAfterItsPassesAndWhenTheSendFails) {
  struct Case {
    // With -1 the result is E_AGAIN after DeleteDomainEmptyPasses empties, and the send error
    // plays no part.
    int busy;
    Errno send, reply, result;
    int empties;
  } cases[] = {
      {-1, E_NODE_FAILED, E_OK, E_AGAIN, DeleteDomainEmptyPasses},  // never emptied, not sent
      {0, E_NODE_FAILED, E_OK, E_OK, 1},
      {0, E_NOMEM, E_OK, E_NOMEM, 1},  // the request could not be built
      {0, E_OK, E_RESTART, E_RESTART, 1},
  };
  for (const Case& c : cases) {
    p = Played{};
    // The previous deletion left the domain disabled, so each case must make it active again to
    // start alike.
    tc.tcRecoveryState = tcActive;
    p.emptyBusyPasses = c.busy;
    p.sendResult = c.send;
    p.replyErr = c.reply;
    EXPECT_EQ(DeleteTMDomain(&tc), c.result) << c.busy << " " << c.send;
    int empties = 0;
    // Only the bare word counts; an empty played before disabling carries the suffix and would be
    // missed here.
    for (const std::string& s : p.calls) empties += s == "empty";
    EXPECT_EQ(empties, c.empties);
    // Pauses fall between passes only, so even the case that gives up has none after its last
    // empty.
    EXPECT_EQ(p.pauses, c.empties - 1);
  }
}

}  // namespace
