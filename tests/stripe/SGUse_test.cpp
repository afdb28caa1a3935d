// The file-system table and the use of its objects: lookups and their
// limits, the last use's cleanup (kept objects stay, others go), the EndUse
// deferral of a kernel request, waits for kernel users and for a panicked
// object, exceptions raised twice, and what a panic prints and raises.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cfgmgr/cluster/SGMService.h"
#include "kernext/KernelMailbox.h"
#include "kernext/KernelOperation.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/SGMgrData.h"
#include "stripe/SGWorld.h"

namespace {

using sgtest::ConsoleCapture;
using sgtest::SGWorld;

constexpr MailboxMsgType EndUseRequest = 100;

// The file system a kernel request ends a use of.
std::atomic<StripeGroup*> requestTarget{nullptr};

void endUseHandler(Mailbox*) { requestTarget.load()->EndUse(); }

struct RequestParms {
  Mailbox hdr;
  int32_t word;
};

// One kernel request of type EndUseRequest, from a kernel thread.
Errno kernelRequest() {
  KernelOperation op;
  Errno rc = op.kBegin(nullptr, 0, PudDeclNone, 0);
  if (rc) return rc;
  op.waitMBUsageRight();
  KernelMailbox* mb = nullptr;
  if ((rc = KernelMailbox::getFree(&op, MBKernelWorker, 1, &mb, EndUseRequest))) return rc;
  rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) mb->kFree();
  return rc;
}

class SGTable : public SGWorld {
 protected:
  void registerHandlers() override {
    Mailbox::registerHandler(EndUseRequest, MBKernelWorker, endUseHandler, sizeof(RequestParms),
                             ThNameUnknown, sendReply);
  }
  static Errno use(const char* name, StripeGroup** sg, int flags = 0) {
    return StripeGroupCfg::useStripeGroup(sg, name, nullptr, 0, flags, -1);
  }
  static void keep(StripeGroup* sg) {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->keepObject = true;
  }
  // "kept", kept, and "gone", not, each with one use.
  static void keptAndGone(StripeGroup** kept, StripeGroup** gone) {
    ASSERT_EQ(use("kept", kept, UseSGCreate), E_OK);
    ASSERT_EQ(use("gone", gone, UseSGCreate), E_OK);
    keep(*kept);
  }
  static bool exceptionIdle(StripeGroup* sg, SGException k) {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    return !sg->exceptionPendingM(SGException(k));
  }
};

TEST_F(SGTable, TheNameFormsOfAClusterFindOneObject) {
  StripeGroup* made = nullptr;
  ASSERT_EQ(use("c1:fs1", &made, UseSGCreate), E_OK);
  struct Case {
    const char* name;
    Errno result;
  };
  const Case cases[] = {
      {"//c1/fs1", E_OK}, {"/dev/fs1", E_OK}, {"fs1", E_OK}, {"c1:/dev/fs1", E_OK},
      {"//c1/", 22},      {"//c1", 22},       {"///fs1", 22}, {"c1:", 22},
      {"fs2", 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StripeGroup* sg = nullptr;
    EXPECT_EQ(use(c.name, &sg), c.result);
    if (c.result == E_OK) {
      EXPECT_EQ(sg, made);
      sg->EndUse();
    } else {
      EXPECT_EQ(sg, nullptr);
    }
  }
  EXPECT_EQ(useCountOf(made), 1);
  EXPECT_STREQ(made->getFullName(), "c1:fs1");
  // Once a mount names the local device, messages and records use it.
  ASSERT_EQ(made->setLocalName("/dev/fs1dev"), E_OK);
  EXPECT_STREQ(made->getFullName(), "fs1dev");
  EXPECT_STREQ(made->volumeName(), "fs1dev");
  made->EndUse();
  // Not kept: its last use took it out of the table.
  EXPECT_FALSE(inTable(made));
}

TEST_F(SGTable, ANewObjectHoldsNothingYet) {
  StripeGroup* sg = makeFS("fs1", 2);
  ASSERT_NE(sg, nullptr);
  EXPECT_EQ(useCountOf(sg), 1);
  EXPECT_FALSE(sg->isMountableRW());
  EXPECT_EQ(sg->getNUndeletedDisks(), 2);
  rec(sg, 1).status = DiskNotInUse;
  EXPECT_EQ(sg->getNUndeletedDisks(), 1);
  EXPECT_EQ(sg->getEstimatedMaxDiskThroughput(), cfgValues.maxMBpS * 1e6);
  // Nodes the cluster does not hold, or past the panic table, count 0.
  {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->countPanicOfM(1);
    sg->countPanicOfM(1);
  }
  EXPECT_EQ(sg->getNodeFailurePlusSGPanicCount(NodeAddr(1u)), 2u);
  EXPECT_EQ(sg->getNodeFailurePlusSGPanicCount(NodeAddr(5000u)), 0u);
  EXPECT_EQ(sg->getNodeFailurePlusSGPanicCount(NodeAddr(3u)), 0u);
  // No disk up: the estimates stay.
  rec(sg, 0).availability = AvailUnavailable;
  double read = 0, write = 0;
  sg->updateFullBlockIOTimeEstimates(&read, &write);
  EXPECT_EQ(read, 0.05);
  EXPECT_EQ(write, 0.05);
  sg->EndUse();
}

TEST_F(SGTable, ThirtyTwoFileSystemsFillTheTable) {
  StripeGroup* held[MAX_STRIPE_GROUPS];
  for (int i = 0; i < MAX_STRIPE_GROUPS; i++)
    ASSERT_EQ(use(("fs" + std::to_string(i)).c_str(), &held[i], UseSGCreate), E_OK);
  StripeGroup* sg = nullptr;
  EXPECT_EQ(use("fs32", &sg, UseSGCreate), 7);
  EXPECT_EQ(sg, nullptr);
  EXPECT_EQ(use("fs7", &sg, UseSGCreate), E_OK);
  EXPECT_EQ(sg, held[7]);
  sg->EndUse();
  for (StripeGroup* h : held) h->EndUse();
}

TEST_F(SGTable, ALocalClusterNotJoinedGivesNoObject) {
  cfgValues.clusterType = CLUSTER_LC;
  cc_->joined = false;
  StripeGroup* sg = nullptr;
  EXPECT_EQ(use("fs1", &sg, UseSGCreate), 125);
  EXPECT_EQ(use("fs1", &sg), 19);
  cc_->joined = true;
  EXPECT_EQ(use("fs1", &sg), 19);
  cfgValues.clusterType = CLUSTER_SINGLE;
}

TEST_F(SGTable, AKeptObjectStaysClosedAndAnotherLeavesTheTable) {
  StripeGroup* kept = nullptr;
  StripeGroup* gone = nullptr;
  ASSERT_NO_FATAL_FAILURE(keptAndGone(&kept, &gone));
  kept->setOpen(true);
  kept->setFormatted(true);
  kept->EndUse();
  gone->EndUse();
  EXPECT_TRUE(inTable(kept));
  EXPECT_FALSE(inTable(gone));
  EXPECT_FALSE(kept->isOpen());
  EXPECT_FALSE(kept->isFormatted());
  EXPECT_FALSE(kept->cleanupRunning());
}

// A dump holds every object without a use: letting a kept object go starts
// no cleanup, and an object whose last use ends meanwhile leaves the table
// when the dump lets it go, unless a use was taken again.
TEST_F(SGTable, ADumpsHoldIsNoUseAndDefersTheRemovalOfAnObjectToItsEnd) {
  StripeGroup* kept = nullptr;
  StripeGroup* gone = nullptr;
  ASSERT_NO_FATAL_FAILURE(keptAndGone(&kept, &gone));
  kept->EndUse();
  // Opened without a use, as the manager's role opens it.
  kept->setOpen(true);
  StripeGroup* held[MAX_STRIPE_GROUPS];
  int n = StripeGroupCfg::pinSGTable(held);
  ASSERT_EQ(n, 2);
  gone->EndUse();
  EXPECT_TRUE(inTable(gone));
  EXPECT_FALSE(gone->cleanupRunning());
  StripeGroupCfg::unpinSGTable(held, n);
  EXPECT_FALSE(inTable(gone));
  EXPECT_TRUE(inTable(kept));
  EXPECT_TRUE(kept->isOpen());
  kept->setOpen(false);

  ASSERT_EQ(use("again", &gone, UseSGCreate), E_OK);
  n = StripeGroupCfg::pinSGTable(held);
  gone->EndUse();
  StripeGroup* same = nullptr;
  ASSERT_EQ(use("again", &same, 0), E_OK);
  EXPECT_EQ(same, gone);
  StripeGroupCfg::unpinSGTable(held, n);
  EXPECT_TRUE(inTable(same));
  same->EndUse();
  EXPECT_FALSE(inTable(same));
}

// A rejoin that gives this node another address while a file system is in
// use: a further use is refused with an error and a console line, the kept
// object leaves the table at its last use and the next use makes it anew.
TEST_F(SGTable, AUseAfterThisNodesAddressChangedIsRefusedAndTheObjectMadeAnew) {
  StripeGroup* held = nullptr;
  ASSERT_EQ(use("fs1", &held, UseSGCreate), E_OK);
  keep(held);
  cc_->addNode(NodeAddr(2u), IpAddr(inet_addr("127.0.0.2")), "node1b");
  cc_->myAddr = NodeAddr(2u);
  StripeGroup* again = nullptr;
  {
    ConsoleCapture console;
    EXPECT_EQ(use("fs1", &again, UseSGCreate), E_STALE);
    EXPECT_EQ(again, nullptr);
    EXPECT_NE(console.text().find("address changed"), std::string::npos) << console.text();
  }
  held->EndUse();
  EXPECT_FALSE(inTable(held));
  ASSERT_EQ(use("fs1", &again, UseSGCreate), E_OK);
  EXPECT_EQ(again->myAddr, NodeAddr(2u));
  EXPECT_FALSE(again->addrStale);
  again->EndUse();
}

TEST_F(SGTable, AWaitForAPanickedObjectEndsWithItsCleanup) {
  StripeGroup* sg = nullptr;
  ASSERT_EQ(use("fs1", &sg, UseSGCreate), E_OK);
  sg->markPanicked(E_OK);
  std::atomic<StripeGroup*> got{nullptr};
  std::thread waiter([&] {
    StripeGroup* s = nullptr;
    EXPECT_EQ(use("fs1", &s, UseSGCreate | UseSGWaitPanicked), E_OK);
    got = s;
  });
  ASSERT_TRUE(eventually([] {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    return StripeGroupCfg::SGTableCond.waitCount == 1;
  }));
  EXPECT_EQ(got.load(), nullptr);
  sg->EndUse();
  waiter.join();
  ASSERT_NE(got.load(), nullptr);
  EXPECT_FALSE(got.load()->isPanicked());
  got.load()->EndUse();
}

TEST_F(SGTable, AKernelRequestsLastUseIsEndedByTheEndUseThread) {
  StripeGroup* sg = nullptr;
  ASSERT_EQ(use("fs1", &sg, UseSGCreate), E_OK);
  {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->setVfsUsersM(1);
  }
  requestTarget = sg;
  Errno rc = -1;
  {
    mbtest::KernelThread k([&] { rc = kernelRequest(); });
  }
  // Answered with the use still counted: the EndUse thread has it, and
  // waits there for the kernel's users.
  EXPECT_EQ(rc, E_OK);
  ASSERT_TRUE(eventually([&] {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    return sg->cleanupRunning();
  }));
  EXPECT_TRUE(inTable(sg));
  {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->setVfsUsersM(0);
  }
  EXPECT_TRUE(eventually([&] { return !inTable(sg); }));
}

TEST_F(SGTable, AUseTakenWhileTheLastUserWaitsForKernelUsersKeepsTheObject) {
  StripeGroup* sg = nullptr;
  ASSERT_EQ(use("fs1", &sg, UseSGCreate), E_OK);
  {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->setVfsUsersM(1);
  }
  std::thread last([&] { sg->EndUse(); });
  ASSERT_TRUE(eventually([&] {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    return sg->cleanupRunning();
  }));
  // The waiting cleanup holds a use itself meanwhile.
  sg->BeginUse();
  last.join();
  EXPECT_TRUE(inTable(sg));
  EXPECT_EQ(useCountOf(sg), 1);
  EXPECT_FALSE(sg->cleanupRunning());
  {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->setVfsUsersM(0);
  }
  sg->EndUse();
  EXPECT_FALSE(inTable(sg));
}

TEST_F(SGTable, AnExceptionRaisedTwiceRunsOnceOnOneUse) {
  StripeGroup* sg = nullptr;
  ASSERT_EQ(use("fs1", &sg, UseSGCreate), E_OK);
  sg->BeginUse();
  sg->BeginUse();
  {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->raiseException(sgExceptionEndUse);
    sg->raiseException(sgExceptionEndUse);
    EXPECT_EQ(sg->useCountNow(), 4);
  }
  // Its handler ends one use, the exception's own goes after it.
  ASSERT_TRUE(eventually([&] { return exceptionIdle(sg, sgExceptionEndUse); }));
  EXPECT_EQ(useCountOf(sg), 2);
  sg->EndUse();
  sg->EndUse();
}

TEST_F(SGTable, MalformedManagerRequestsGetAnErrorNeverAnAssertion) {
  auto bytes = [](std::initializer_list<std::string> parts) {
    std::string b;
    for (const std::string& p : parts) b += p;
    return b;
  };
  const std::string word(4, '\0'), z(1, '\0');
  struct Case {
    uint8_t type;
    std::string body;
    const char* what;
  } cases[] = {
      {sgmMsgManage, "", "empty"},
      {sgmMsgManage, word, "flags alone"},
      {sgmMsgManage, bytes({word, "fs1", word}), "unterminated name"},
      {sgmMsgManage, bytes({word, z, word, word}), "empty name"},
      {sgmMsgManage, bytes({word, "fs1", z}), "no sequence"},
      {sgmMsgManage, bytes({word, std::string(300, 'n'), z, word}), "name too long"},
      {sgmMsgQuiesce, "", "quiesce empty"},
      {sgmMsgQuiesce, "fs1", "quiesce unterminated"},
      {sgmMsgQuiesce, z, "quiesce empty name"},
      {sgmMsgSGMount, "", "mount empty"},
      {sgmMsgSGMount, word, "mount flags alone"},
      {sgmMsgSGMount, word + "fs1", "mount unterminated name"},
      {sgmMsgSGMount, word + z, "mount empty name"},
      {sgmMsgSGMount, bytes({word, std::string(300, 'n'), z}), "mount name too long"},
  };
  // As the service's table dispatches them; a type without a row is the
  // registry's refusal.
  ASSERT_EQ(registerSGMgrService(), E_OK);
  auto send = [&](uint8_t type, std::string& body, NodeAddr from) {
    RpcContext ctx;
    ctx.ccP = cc_;
    ctx.hdr.service = SGM_SERVICE;
    ctx.hdr.version = 1;
    ctx.hdr.msg_type = type;
    ctx.hdr.msg_len = uint32_t(body.size());
    ctx.hdr.sender_addr = from;
    Errno rc = E_OK;
    const Errno looked = services.handleMsg(&ctx, body.empty() ? nullptr : body.data(), rc);
    EXPECT_FALSE(ctx.replied);
    return looked != E_OK ? looked : rc;
  };
  for (Case& c : cases) EXPECT_EQ(send(c.type, c.body, NodeAddr(1u)), E_INVAL) << c.what;
  std::string request(word);
  EXPECT_EQ(send(40, request, NodeAddr(1u)), E_OPNOTSUPP) << "no such request";
  // A well-formed appointment from a node that is not the configuration
  // manager is refused before the name is looked at.
  std::string manage = bytes({word, "fs1", z, word});
  EXPECT_EQ(send(sgmMsgManage, manage, NodeAddr(2u)), 231);
  EXPECT_EQ(send(sgmMsgQuiesce, manage, NodeAddr(2u)), 231);
  // A mount from a node that is not an up member is refused before its body
  // is read; one for a file system this node does not know makes none.
  std::string mount = bytes({word, "fs1", z});
  EXPECT_EQ(send(sgmMsgSGMount, mount, NodeAddr(2u)), E_PERM);
  EXPECT_EQ(send(sgmMsgSGMount, mount, NodeAddr(1u)), E_NODEV);
  EXPECT_EQ(StripeGroupCfg::nStripeGroups, 0) << "nothing was made of them";
}

struct PanicCase {
  Errno rc;
  bool printed;
  bool raised;
};

TEST_F(SGTable, APanicPrintsAndRaisesAsItsCodeSays) {
  const PanicCase cases[] = {{777, true, true}, {666, false, true}, {667, true, false}};
  for (const PanicCase& c : cases) {
    SCOPED_TRACE(c.rc);
    StripeGroup* sg = makeFS("fs" + std::to_string(c.rc), 1);
    ASSERT_NE(sg, nullptr);
    disktest::ErrorLogLines log;
    {
      ConsoleCapture console;
      // The local-panic handler waits for descMutex: what SGPanic raised
      // stays visible.
      sg->descMutex.acquire();
      sg->SGPanic("tests/SGUse", 42, c.rc, 5, PanicMsgNone);
      {
        ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
        const bool local = sg->exceptionPendingM(sgExceptionLocalPanic);
        EXPECT_EQ(local, c.raised);
      }
      // A second panic changes nothing.
      sg->SGPanic("tests/SGUse", 43, 888, 6, PanicMsgNone);
      sg->descMutex.release();
      const std::string text = console.text();
      const std::string line = "File System c1:fs" + std::to_string(c.rc) +
                               " unmounted by the system with return code " +
                               std::to_string(c.rc) + " reason code 5\n";
      EXPECT_EQ(text.find(line) != std::string::npos, c.printed) << text;
      EXPECT_EQ(text.find("return code 888"), std::string::npos) << text;
    }
    EXPECT_EQ(log.count("Unrecoverable file system operation error.  Status code " +
                        std::to_string(c.rc)),
              c.printed ? 1 : 0);
    EXPECT_TRUE(sg->isPanicked());
    EXPECT_EQ(sg->firstPanicReason(), 5);
    // The local panic closes the disks.
    if (c.raised) {
      EXPECT_TRUE(eventually([&] { return !isOnline(sg->disk(0)); }));
    }
    ASSERT_TRUE(eventually([&] { return exceptionIdle(sg, sgExceptionLocalPanic); }));
    ASSERT_TRUE(eventually([&] { return exceptionIdle(sg, sgExceptionForcedUnmount); }));
    EXPECT_EQ(isOnline(sg->disk(0)), !c.raised);
    sg->EndUse();
  }
}

// What the lock layer asks of the file system of a released object: in
// normal use while used and not panicked; and a traversal that cannot
// expand an object of it panics it with the expansion's error.
TEST_F(SGTable, TheLockLayerSeesAFileSystemsUseAndPanicsIt) {
  StripeGroupCfg::installLockLayerCalls();
  StripeGroup* sg = makeFS("fs9", 1);
  ASSERT_NE(sg, nullptr);
  EXPECT_TRUE(cacheFsCalls.inNormalUse(sg));
  EXPECT_FALSE(cacheFsCalls.approxMtime(sg)) << "not mounted here";
  {
    ConsoleCapture console;
    cacheFsCalls.panic(sg, E_NOMEM);
    EXPECT_NE(console.text().find("File System c1:fs9 unmounted by the system with return code 12"),
              std::string::npos)
        << console.text();
  }
  EXPECT_TRUE(sg->isPanicked());
  EXPECT_EQ(sg->firstPanicReason(), E_NOMEM);
  EXPECT_FALSE(cacheFsCalls.inNormalUse(sg));
  ASSERT_TRUE(eventually([&] { return exceptionIdle(sg, sgExceptionLocalPanic); }));
  ASSERT_TRUE(eventually([&] { return exceptionIdle(sg, sgExceptionForcedUnmount); }));
  sg->EndUse();
}

}  // namespace
