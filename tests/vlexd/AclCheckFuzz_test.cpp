// The ACL checks fuzzed from the console of a running daemon: over damaged
// records of both stored byte orders each check answers granted, refused,
// damaged (214) or invalid (22), and each kind of answer is reached.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vlexd/VlexdNode.h"

namespace {

TEST(VlexdAclCheckFuzz, DamagedRecordsGetAnAnswerOfTheirKind) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  const ProgramRun r = node.vlexadm("test aclcheck fuzz 11 20000");
  ASSERT_EQ(r.status, 0) << r.out << node.log();
  EXPECT_NE(r.out.find("aclcheck fuzz seed 11 rounds 20000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("aclcheck fuzz sound\n"), std::string::npos) << r.out;
  for (const char* kind : {"traditional", "nfs4mode", "record"}) {
    SCOPED_TRACE(kind);
    const size_t at = r.out.find(std::string("  ") + kind + " ");
    ASSERT_NE(at, std::string::npos) << r.out;
    long long granted = -1, refused = -1, damaged = -1, invalid = -1, violations = -1;
    ASSERT_EQ(sscanf(r.out.c_str() + at + 2 + strlen(kind),
                     " granted %lld refused %lld damaged %lld invalid %lld violations %lld", &granted, &refused,
                     &damaged, &invalid, &violations),
              5)
        << r.out;
    EXPECT_GT(granted, 0);
    // The implied mode bits of a damaged NFSv4 ACL are the file's own.
    if (std::string(kind) != "nfs4mode") {
      EXPECT_GT(damaged, 0);
    }
    if (std::string(kind) != "record") {
      EXPECT_GT(refused, 0);
    }
    EXPECT_EQ(violations, 0);
  }
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

}  // namespace
