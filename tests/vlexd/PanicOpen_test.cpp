// An open of fs1 that comes while a panic of fs1 is still being cleaned up
// on this node: the console holds the panic's local handler ("test panic
// fs1 hold"), so that the cleanup cannot end before the open has come. The
// open waits, as a mount does, until the panic's unmount has ended, and
// then opens fs1 afresh.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/vlexd/Fs1Node.h"

namespace {

using namespace std::chrono_literals;

class PanicOpen : public Fs1Node {
 protected:
  bool says(const std::string& line, const std::string& answer) {
    return adm(line).out.find(answer) != std::string::npos;
  }
};

TEST_F(PanicOpen, AnOpenDuringAPanicsCleanupWaitsForItAndOpensAfresh) {
  StripeGroup* sg = nullptr;
  uint32_t id[2];
  ASSERT_TRUE(openFs1(&sg, id)) << node.log();
  // Nothing held yet: nothing to let go. One hold at a time.
  EXPECT_TRUE(says("test panic fs1 release", "panic fs1: release 0\n"));
  ASSERT_TRUE(says("test panic fs1 hold", "panic fs1: hold 1\n"));
  EXPECT_TRUE(says("test panic fs1 hold", "panic fs1: hold 0\n"));
  EXPECT_TRUE(says("test panic fs1 held", "panic fs1: held 0\n"));

  ASSERT_EQ(adm("test panic fs1").status, 0);
  ASSERT_TRUE(node.waitForLog("unmounted by the system with return code 777", ReadyMs)) << node.log();
  ASSERT_TRUE(eventually([&] { return says("test panic fs1 held", "panic fs1: held 1\n"); }, 60000ms))
      << node.log();

  std::string out;
  std::atomic<bool> answered{false};
  std::thread opener([&] {
    out = adm("test openfs fs1").out;
    answered = true;
  });
  // The open has answered, or it waits for the cleanup the hold keeps from
  // ending.
  const bool settled = eventually([&] {
    return answered.load() ||
           adm("dump waiters").out.find("waiting for SG cleanup") != std::string::npos;
  }, 60000ms);
  EXPECT_TRUE(says("test panic fs1 release", "panic fs1: release 1\n"));
  opener.join();
  ASSERT_TRUE(settled) << adm("dump waiters").out;
  EXPECT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << node.log();
  EXPECT_EQ(out.find(" closed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  disk 3 "), std::string::npos) << out;
  // The hold is over, and nothing else panicked.
  EXPECT_TRUE(says("test panic fs1 held", "panic fs1: held 0\n"));
  const std::string log = node.log();
  EXPECT_EQ(log.find("unmounted by the system"), log.rfind("unmounted by the system")) << log;
  EXPECT_EQ(log.find("*** Assert"), std::string::npos) << log;
}

}  // namespace
