// Signals and the orderly close of the real daemon against a real
// vlexkernel.

#include <gtest/gtest.h>

#include "vlexd/VlexdNode.h"

namespace {

constexpr int StartMs = 60000;

class VlexdShutdown : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.startKernel()); }
  void startReady(const std::map<std::string, std::string>& env = {}) {
    node.startDaemon({}, env);
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", StartMs)) << node.log();
  }
  VlexdNode node;
};

TEST_F(VlexdShutdown, StopSignalsCloseInOrderAndRunTheDownScript) {
  const std::string marker = node.root() + "/down.out";
  VlexdNode::writeFile(node.etc("vlexdown.scr"), "#!/bin/ksh\necho down >> " + marker + "\n",
                       0755);
  for (int sig : {SIGTERM, SIGINT, SIGUSR2}) {
    SCOPED_TRACE(sig);
    unlink(marker.c_str());
    startReady();
    // Traced and otherwise ignored: they come before the stop signal, so a
    // daemon they ended would not exit 0.
    kill(node.daemon(), SIGHUP);
    kill(node.daemon(), SIGPIPE);
    kill(node.daemon(), sig);
    EXPECT_EQ(node.waitDaemon(StartMs), 0) << node.log();
    const std::string log = node.log();
    EXPECT_NE(log.find("vlexd is shutting down.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Reason for shutdown: Normal shutdown\n"), std::string::npos) << log;
    EXPECT_TRUE(waitForFile(marker, 10000));
  }
  // Every close left the module able to unload.
  EXPECT_EQ(node.kernel.signalAndWait(SIGTERM, 10000), 0) << node.kernel.log();
}

TEST_F(VlexdShutdown, SecondStopSignalDuringTheCloseExits108) {
  startReady({{"ORVO_TEST_CLOSE_DELAY", "5"}});
  kill(node.daemon(), SIGTERM);
  // The second signal comes while the close runs.
  ASSERT_TRUE(node.waitForLog("close waits 5 seconds\n", StartMs)) << node.log();
  kill(node.daemon(), SIGTERM);
  EXPECT_EQ(node.waitDaemon(StartMs), 108) << node.log();
  EXPECT_NE(node.log().find("Reason for shutdown: Shutdown signal handler entered again\n"),
            std::string::npos)
      << node.log();
  // The next daemon starts on the same kernel.
  startReady();
  kill(node.daemon(), SIGTERM);
  EXPECT_EQ(node.waitDaemon(StartMs), 0) << node.log();
}

TEST_F(VlexdShutdown, ShutdownMessageThatCannotBeQueuedExits123) {
  startReady({{"ORVO_TEST_FAIL_STEP", "SendMessage"}});
  kill(node.daemon(), SIGTERM);
  EXPECT_EQ(node.waitDaemon(StartMs), 123) << node.log();
  EXPECT_NE(node.log().find("Reason for shutdown: Error in shutdown\n"), std::string::npos)
      << node.log();
}

TEST_F(VlexdShutdown, SegvOnAWorkerPrintsOneTracebackAndExits109) {
  startReady();
  // A thread known to run its body; it waits inside the C library, where
  // the walk has no frame pointer to start from.
  pid_t tid = VlexdNode::firstWorkerThread(node.daemon());
  ASSERT_GT(tid, 0);
  ASSERT_EQ(VlexdNode::tgkill(node.daemon(), tid, SIGSEGV), 0);
  EXPECT_EQ(node.waitDaemon(StartMs), 109) << node.log();
  const std::string log = node.log();
  EXPECT_EQ(countOf(log, "Traceback:"), 1) << log;
  EXPECT_EQ(countOf(log, "Signal 11 at location 0x"), 1) << log;
  // The initial thread hears of it through SIGABRT.
  EXPECT_EQ(countOf(log, "Signal 6 at location 0x"), 1) << log;
#ifndef __SANITIZE_THREAD__
  // The thread sanitizer delivers the signal from its own frames, which the
  // frame walk cannot follow back into the daemon's.
  EXPECT_NE(log.find("Thread::callBody"), std::string::npos) << log;
#endif
  EXPECT_NE(log.find("Reason for shutdown: Signal handler entered\n"), std::string::npos) << log;
}

TEST_F(VlexdShutdown, QuitTakesTheFatalExitWithoutATraceback) {
  startReady();
  kill(node.daemon(), SIGQUIT);
  EXPECT_EQ(node.waitDaemon(StartMs), 109) << node.log();
  EXPECT_EQ(node.log().find("Traceback:"), std::string::npos) << node.log();
  EXPECT_NE(node.log().find("Reason for shutdown: Signal handler entered\n"), std::string::npos);
}

TEST_F(VlexdShutdown, AfterSigkillTheKernelServesAndANewDaemonStartsCleanly) {
  startReady();
  kill(node.daemon(), SIGKILL);
  EXPECT_EQ(node.waitDaemon(StartMs), 128 + SIGKILL);
  ASSERT_TRUE(node.kernel.running());
  startReady();
  const std::string log = node.log();
  // The dead daemon's segment is cleaned up by its successor.
  EXPECT_NE(log.find("Reason for shutdown: Reset old shared segment\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("still running"), std::string::npos) << log;
  kill(node.daemon(), SIGTERM);
  EXPECT_EQ(node.waitDaemon(StartMs), 0) << node.log();
  EXPECT_EQ(node.kernel.signalAndWait(SIGTERM, 10000), 0) << node.kernel.log();
}

}  // namespace
