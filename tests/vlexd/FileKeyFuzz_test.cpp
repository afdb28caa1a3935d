// The file key's decoder fuzzed from the console of a running daemon: it
// takes exactly the keys a peer of either byte order could send and gives
// each back as its sender made it.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vlexd/VlexdNode.h"

namespace {

TEST(VlexdFileKeyFuzz, TheDecoderTakesExactlyTheKeysAPeerCouldSend) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  ProgramOptions o;
  o.ipcOf = node.daemon();
  const ProgramRun r = runProgram(std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm",
                                  {"test", "filekey fuzz 7 20000"}, node.root(), o);
  ASSERT_EQ(r.status, 0) << r.out << node.log();
  EXPECT_NE(r.out.find("filekey fuzz seed 7 rounds 20000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("filekey fuzz sound\n"), std::string::npos) << r.out;
  long long taken = -1, refused = -1;
  const size_t at = r.out.find("  taken ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(sscanf(r.out.c_str() + at, "  taken %lld refused %lld", &taken, &refused), 2);
  EXPECT_GT(taken, 0);
  EXPECT_GT(refused, 0);
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

}  // namespace
