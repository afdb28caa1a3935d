// The start-up sequence of the real daemon against a real vlexkernel: every
// step's failure leaves with its own code, after the cleanup once the
// segment exists, and leaves the kernel clean for the next start.

#include <gtest/gtest.h>

#include "vlexd/VlexdNode.h"

namespace {


struct StepCase {
  const char* step;      // ORVO_TEST_FAIL_STEP
  int code;
  const char* reason;    // "Reason for shutdown: " line, or null: no cleanup
  const char* message;   // another line the failure prints, or null
  const char* cfg;       // configuration text, or null for the one-node default
  bool leavesSegment;    // the exit skips the cleanup: the next start cleans up
};

const StepCase stepCases[] = {
    {"cxiInitDaemon", 5, nullptr, "Error initializing daemon: performing shutdown", nullptr, false},
    {"parse_cfg 1", 102, nullptr, nullptr, nullptr, false},
    {"parse_cfg 2", 102, "Error reading or parsing vlex.cfg", nullptr, nullptr, false},
    {"Mailbox::initializePhase1", 115, "Could not initialize mailbox message system",
     "Error initializing internal communications.", nullptr, false},
    {"DiskSched::classInit", 115, "Could not initialize mailbox message system",
     "Error initializing internal communications.", nullptr, false},
    {"Mailbox::initializePhase2", 115, "Could not initialize mailbox message system", nullptr,
     nullptr, false},
    {"kxOplockInit", 5, "Error initializing oplocks", nullptr, nullptr, false},
    {"Mailbox::startThreads", 117, "Could not start worker threads", nullptr, nullptr, false},
    {"kxMmapControl", 127, "Could not start pager kprocs", nullptr, nullptr, false},
    {"zvcInitialize", 118, "\n", "Could not initialize inter-node communication", nullptr, false},
    {"PaxosDiskFile::pxFileInit", 118, "\n", "Could not initialize inter-node communication",
     nullptr, false},
    {"SecurityImp", 135, "Could not create security implementation", nullptr, nullptr, false},
    {"ClusterConfiguration::init", 120, "Could not initialize cluster config", nullptr, nullptr, false},
    {"TMInit", 126, "Could not initialize token manager", nullptr, nullptr, false},
    {"BRL::Initialize", 124, "Could not initialize byte range locks", nullptr, nullptr, false},
    {"RecLockInitialize", 125, "Could not initialize fcntl", nullptr, nullptr, false},
    {"SharedHashTab::Initialize", 119, "Could not initialize shared hash tables", nullptr,
     nullptr, false},
    {"Pinger", 120, "Could not initialize pinger", nullptr, nullptr, false},
    {"StripeGroupCfg::init", 121, "Could not initialize stripe group config", nullptr, nullptr, false},
    {"StripeGroupDesc::init", 121, "Could not initialize stripe group config", nullptr, nullptr, false},
    {"dmInitDmapi", 129, "Could not initialize DMAPI", nullptr, nullptr, false},
    {"BRLock::brClassInit", 131, "Could not initialize byte-range locks", nullptr, nullptr, false},
    {"ClusterConfiguration::diskLeaseInit", 122, "Could not get disk lease thread", nullptr,
     nullptr, false},
    {"nsdInit", 132, "Could not initialize network shared disks", nullptr, nullptr, false},
    {"pyxInitPyxolon", 133, "Could not initialize PYXOLON", nullptr, nullptr, false},
    {"llc_complete_init", 118, "Could not complete llcomm initialization", nullptr,
     "clusterType lc\n", false},
    {"FindNodeNumber", 118, "Could not assign my node number", nullptr, nullptr, false},
    {"Mailbox::startMsgQueueThread", 12, "Could not start the message queue thread", nullptr,
     nullptr, false},
    {"changeMgr", 122, "Could not initialize config manager", nullptr, nullptr, false},
};

TEST(VlexdStartup, EveryStepFailsWithItsOwnCodeAndCleansUp) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  bool previousLeft = false;
  node.defineLoopbackNodeList();
  for (const StepCase& c : stepCases) {
    SCOPED_TRACE(c.step);
    std::string cfg = c.cfg ? c.cfg : "clusterType single\n";
    // A node of a cluster listens on a port of its own.
    if (cfg.find("clusterType lc") != std::string::npos)
      cfg += "zvcTcpPort " + std::to_string(VlexdNode::freePort()) + "\n";
    VlexdNode::writeFile(node.etc("vlex.cfg"), cfg, 0644);
    pid_t pid = node.startDaemon({}, {{"ORVO_TEST_FAIL_STEP", c.step}});
    EXPECT_EQ(node.waitDaemon(ProcessStartMs), c.code) << node.log();
    const std::string log = node.log();
    // The previous failure left nothing behind for this start to clean.
    EXPECT_EQ(log.find("Reset old shared segment") != std::string::npos, previousLeft) << log;
    previousLeft = c.leavesSegment;
    EXPECT_EQ(log.find("vlexd ready"), std::string::npos) << log;
    if (c.reason != nullptr) {
      EXPECT_NE(log.find("vlexd is shutting down.\n"), std::string::npos) << log;
      EXPECT_NE(log.find(std::string("Reason for shutdown: ") + c.reason + "\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log.find("Reason for shutdown"), std::string::npos) << log;
    }
    if (c.message != nullptr) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    (void)pid;
  }
  // And the kernel still serves a daemon that starts in full.
  VlexdNode::writeFile(node.etc("vlex.cfg"), "clusterType single\n", 0644);
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  EXPECT_EQ(node.log().find("Reset old shared segment"), std::string::npos);
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

// A start-up step that fails with one of the system's own codes explains it
// with the code's own text, not the host's text of another error.
TEST(VlexdStartup, CommunicationFailureIsExplainedByTheCodesOwnText) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  node.startDaemon({}, {{"ORVO_TEST_FAIL_STEP", "zvcInitialize"}, {"ORVO_TEST_FAIL_CODE", "693"}});
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 118) << node.log();
  const std::string log = node.log();
  const size_t lead = log.find("Could not initialize inter-node communication\n");
  ASSERT_NE(lead, std::string::npos) << log;
  EXPECT_NE(log.find("Message failed because the destination node refused the connection.\n", lead),
            std::string::npos)
      << log;
}

// "pindaemon" clears the header's pin word; without it the word stays -1.
TEST(VlexdStartup, PinnedDaemonClearsThePinWord) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned);
    VlexdNode::writeFile(node.etc("vlex.cfg"),
                         std::string("clusterType single\n") + (pinned ? "pindaemon yes\n" : ""),
                         0644);
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
    pid_t reader = node.startHelper([] {
      return VlexdNode::attachSegment() ? SharedSegmentBase->pinState + 10 : 1;
    });
    EXPECT_EQ(exitCodeWithin(reader, ProcessStartMs), pinned ? 10 : 9);
    node.signal(SIGTERM);
    EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  }
}

TEST(VlexdStartup, NotRootExits100BeforeTouchingTheKernel) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  node.startDaemon({}, {}, 65534);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 100);
  EXPECT_NE(node.log().find("vlexd must run as root.\n"), std::string::npos) << node.log();
  EXPECT_EQ(node.log().find("initializing"), std::string::npos);
}

TEST(VlexdStartup, PrimaryMissingFromTheNodeListExits122) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  node.defineLoopbackNodeList();
  VlexdNode::writeFile(node.etc("vlex.cfg"),
                       "clusterType lc\nclusterName t\nclusterId 5\nzvcPrimary 10.1.2.3\nzvcTcpPort " +
                           std::to_string(VlexdNode::freePort()) + "\n",
                       0644);
  node.startDaemon();
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 122) << node.log();
  const std::string log = node.log();
  EXPECT_NE(log.find("Configuration manager node 10.1.2.3 not found in the node list\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Reason for shutdown: Could not initialize config manager\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("vlexd ready"), std::string::npos) << log;
}

TEST(VlexdStartup, UnreadableConfigurationExits102) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  node.defineLoopbackNodeList();
  node.startDaemon({"-f", "missing.cfg"});
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 102) << node.log();
  EXPECT_EQ(node.log().find("Reason for shutdown"), std::string::npos);
  // "-ns" reads no file at all, so the same missing name is no failure. The
  // daemon listens on the default port then, in a network of its own.
  node.useOwnNetwork();
  node.startDaemon({"-f", "missing.cfg", "-ns"});
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0);
}

TEST(VlexdStartup, ModuleOfAnotherBuildIsRefusedWithItsCode) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  node.startDaemon({}, {{"ORVO_TEST_BUILD_TIME", "00:00:00 0000000000000000"}});
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 22);
  EXPECT_NE(node.log().find("Error: daemon and kernel extension do not match.\n"),
            std::string::npos)
      << node.log();
  EXPECT_EQ(node.log().find("initializing"), std::string::npos);
}

TEST(VlexdStartup, LiveOlderDaemonExits101AndKeepsRunning) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  pid_t first = node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  node.forgetDaemon();
  pid_t second = node.startDaemon();
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 101);
  EXPECT_NE(node.log().find("Old server with pid " + std::to_string(first) + " still running.\n"),
            std::string::npos)
      << node.log();
  (void)second;
  // The first daemon's segment was left alone: it still stops in order.
  kill(first, SIGTERM);
  EXPECT_EQ(exitCodeWithin(first, ProcessStartMs), 0);
}

TEST(VlexdStartup, ReadyRunsTheSiteScriptsAndWakesTheMountHelper) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  const std::string readyOut = node.root() + "/orvoready.out";
  VlexdNode::writeFile(node.etc("orvoready"),
                       "#!/bin/ksh\nprintf '%s %s %s\\n' \"$1\" \"$2\" \"$QEMODE\" > " + readyOut +
                           "\n",
                       0755);
  VlexdNode::writeFile(node.bin("qecommon"),
                       readFile(ORVO_SOURCE_DIR "/platform/scripts/qecommon"), 0755);
  // The mount helper: a program of that name, waiting for its signal.
  const std::string helper = node.root() + "/vlexmount";
  VlexdNode::writeFile(helper, readFile("/bin/sleep"), 0755);
  pid_t helperPid = fork();
  if (helperPid == 0) {
    execl(helper.c_str(), "vlexmount", "60", nullptr);
    _exit(127);
  }
  VlexdNode::writeFile(node.root() + "/tmp/vlexmnthelp.pid", std::to_string(helperPid) + "\n",
                       0644);

  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  const std::string log = node.log();
  EXPECT_NE(log.find("vlexd initializing. {Version: "), std::string::npos) << log;
  EXPECT_LT(log.find("initializing"), log.find("vlexd ready"));
  // "wait4rqld" as 0 or 1, the cluster type's name, and the mode TryServerReady set.
  const std::string ready = readFile(readyOut);
  EXPECT_TRUE(ready == "0 SINGLE single\n" || ready == "1 SINGLE single\n") << ready;
  EXPECT_EQ(exitCodeWithin(helperPid, ProcessStartMs), 128 + SIGUSR1);
  // The script runs beside the daemon's ready line; its line may come after.
  EXPECT_TRUE(waitForLogText(node.gen("qecommon.log"), "qecommon: vlexup", ProcessStartMs))
      << readFile(node.gen("qecommon.log"));
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

// A one-node cluster whose join commits before the start-up reaches its
// last row (held there until then) still becomes ready, once: the join
// leaves its record for that row.
TEST(VlexdStartup, AJoinBeforeTheLastRowReadiesTheNodeWhenTheRowComes) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  node.defineLoopbackNodeList();
  VlexdNode::writeFile(node.etc("vlex.cfg"),
                       "clusterType lc\nclusterName early\nclusterId 194\nzvcTcpPort " +
                           std::to_string(VlexdNode::freePort()) + "\n",
                       0644);
  node.startDaemon({}, {{"ORVO_TEST_HOLD_STEP", "TryServerReady"}});
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  const std::string log = node.log();
  EXPECT_EQ(log.find("vlexd ready\n"), log.rfind("vlexd ready\n")) << log;
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

}  // namespace
