// The inode prefetch on a running daemon: the console's "test inodepref"
// sets and shows the depth, and a local panic of fs1 stops the file
// system's prefetches (none active) on its way to the unmount.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/vlexd/Fs1Node.h"

namespace {

class InodePrefetchCmd : public Fs1Node {};

TEST_F(InodePrefetchCmd, TestInodeprefSetsAndShowsTheDepth) {
  struct Case {
    const char* line;
    const char* shows;
  };
  const Case cases[] = {
      {"test inodepref 4", "InodePrefetchDepth = 4\n"},
      {"test inodepref", "InodePrefetchDepth = 4\n"},      // no number: shown only
      {"test inodepref -1", "InodePrefetchDepth = 4\n"},   // a negative one is not taken
      {"test inodepref 100", "InodePrefetchDepth = 64\n"},  // at most 64
      {"test inodepref 0", "InodePrefetchDepth = 0\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = adm(c.line);
    EXPECT_EQ(r.status, 0) << c.line << r.out << r.err;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << c.line << ": " << r.out;
  }
}

TEST_F(InodePrefetchCmd, ALocalPanicStopsTheFileSystemsPrefetches) {
  ASSERT_NE(adm("test inodepref 4").out.find("InodePrefetchDepth = 4\n"), std::string::npos);
  StripeGroup* sg = nullptr;
  uint32_t id[2];
  ASSERT_TRUE(openFs1(&sg, id)) << node.log();
  const ProgramRun r = adm("test panic fs1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(node.waitForLog("unmounted by the system", ReadyMs)) << node.log();
  // The local-panic handler, which stops the prefetches first, is over
  // once fs1 opens again.
  while (adm("test openfs fs1").out.find("openfs fs1: err 0") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
  EXPECT_NE(adm("test inodepref").out.find("InodePrefetchDepth = 4\n"), std::string::npos);
}

}  // namespace
