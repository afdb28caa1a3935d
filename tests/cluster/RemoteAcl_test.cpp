// The ACL commands (codes 46 and 47) on a real daemon: the request of the
// command program reaches the site's ACL programs byte for byte, and what
// they print comes back to the program byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"
#include "tests/support/LogWait.h"

namespace {

// Each test lays its request files in node 0's tree, runs cmdsend there with a command code, and
// judges by the result line it prints and by the file in which it stored the answer. The copies of
// their input that the ACL programs leave under var/vlex/gen show what reached them, or that
// nothing did. What those programs print is set through aclget.out and aclput.out, so a test has
// to write these before it calls send().
constexpr int CodeGetAcl = 46;
constexpr int CodePutAcl = 47;

// The length is given, so zero bytes are kept, and the order is the host's own: word(16) is 10 00
// 00 00 on a little-endian machine.
std::string word(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// An ACL of n entries: its length word, then entry words, then the
// request header with its words and the 8 bytes passed unchanged.
std::string acl(uint32_t entries) {
  // The length counts its own word too: acl(3) begins with 4 + 4 * 3 = 16 and is 16 bytes long.
  std::string a = word(4 + 4 * entries);
  for (uint32_t i = 0; i < entries; i++) a += word(0x01020300u + i);
  return a;
}
std::string header() {
  // The eight bytes are appended as a C string, so none of them may be zero. The whole header is 4
  // + 8 + 4 + 12 = 28 bytes.
  std::string h = word(1) + "\x01\x02\x03\x04\x05\x06\x07\x08" + word(0x11223344u);
  return h + word(5) + word(0xFFFFFFFFu) + word(0);
}

class RemoteAclTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = ClusterFixture::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(fx.start(1), E_OK);
    ASSERT_TRUE(oc.define(0, oc.nodeList(1)));
    ASSERT_EQ(oc.start(0), E_OK) << oc.log(0);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when there is no node 0 whose log could be read.
    if (fx.nodeCount() > 0) {
      EXPECT_EQ(oc.log(0).find("Sanitizer"), std::string::npos) << oc.log(0);
      EXPECT_EQ(oc.log(0).find("runtime error"), std::string::npos) << oc.log(0);
    }
    // Comes after the log checks, so that a report found there keeps the files too.
    if (HasFailure()) fx.keepFiles(true);
  }

  std::string path(const std::string& rel) const { return fx.nodeRoot(0) + "/" + rel; }
  // cmdsend in the node; its output.
  std::string send(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(ORVO_BUILD_DIR) + "/tests/cluster/cmdsend"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // The exit status is dropped; the tests look for the result line in the output instead.
    fx.runInNode(0, argv, &out, 60000);
    return out;
  }

  ClusterFixture fx;
  // Built from fx, so it has to be declared after it: members are constructed in this order and
  // destroyed in reverse.
  OrvoCluster oc{fx};
};

TEST_F(RemoteAclTest, GetRelaysRequestAndAnswerByteForByte) {
  const std::string request = acl(3) + header();
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/tmp/get.req", request));
  const std::string answer = "#owner:root\nuser::rwx\ngroup::r-x\nother::---\n";
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/etc/aclget.out", answer));
  const std::string out = send({std::to_string(CodeGetAcl), "", "--get", path("var/vlex/tmp/get.req"),
                                path("var/vlex/tmp/get.out")});
  EXPECT_NE(out.find("result 0"), std::string::npos) << out << oc.log(0);
  EXPECT_EQ(readFile(path("var/vlex/gen/qegetacl.in")), request);
  EXPECT_EQ(readFile(path("var/vlex/tmp/get.out")), answer);
}

TEST_F(RemoteAclTest, GetProgramFailureComesBackWithItsMessageAndStatus) {
  // No aclget.out is written here, which is what makes the program fail.
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/tmp/get.req", acl(1) + header()));
  const std::string out = send({std::to_string(CodeGetAcl), "", "--get", path("var/vlex/tmp/get.req"),
                                path("var/vlex/tmp/get.out")});
  EXPECT_NE(out.find("result 2"), std::string::npos) << out;
  EXPECT_EQ(readFile(path("var/vlex/tmp/get.out")), "qegetacl: no ACL for this request\n");
}

TEST_F(RemoteAclTest, PutRelaysTextAndReturnsTheNewAcl) {
  const std::string text = std::string(3000, 'x') + "\nuser::rw-\n";
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/tmp/put.hdr", header()));
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/tmp/put.txt", text));
  // The word after the success line gives the size of the ACL that follows and is not passed on.
  // With word(16) + acl(3) the 16 bytes of acl(3) come through, and their own first word says 16
  // as well. In the disagreeing case 12 bytes follow while their first word says 16, so just the
  // success line is expected back.
  struct Case {
    const char* what;
    std::string reply;     // what qeputacl prints
    std::string expected;  // what the program receives
    int result;  // -1: not 0 (the daemon ends the dialogue where the program expects a block)
  } cases[] = {
      {"success with an ACL", "success.\n" + word(16) + acl(3), "success.\n" + acl(3), 0},
      {"success with length 0", "success.\n" + word(0), "success.\n", 0},
      {"length word disagrees", "success.\n" + word(12) + word(16) + word(1) + word(2), "success.\n", -1},
      // Too short to hold its own length word.
      {"length 1", "success.\n" + word(1) + "A", "success.\n", -1},
      {"length 3", "success.\n" + word(3) + "ABC", "success.\n", -1},
      {"error lines", "Invalid entry: foo\nline two\n", "Invalid entry: foo\nline two\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/etc/aclput.out", c.reply));
    // The replaced program stays in the node for the rest of the test, so the case with result 1
    // has to remain the last one.
    if (c.result == 1) {
      // The program fails after its lines.
      ASSERT_TRUE(oc.writeNodeFile(0, "usr/lvq/vlex/bin/qeputacl",
                                   "#!/bin/sh\ncat >\"$ORVO_ROOT/var/vlex/gen/qeputacl.in\"\n"
                                   "cat \"$ORVO_ROOT/var/vlex/etc/aclput.out\"\nexit 1\n",
                                   0755));
    }
    const std::string out =
        send({std::to_string(CodePutAcl), "", "--put", path("var/vlex/tmp/put.hdr"),
              path("var/vlex/tmp/put.txt"), path("var/vlex/tmp/put.out")});
    if (c.result >= 0) {
      // The newline belongs to the match: without it "result 1" would also be found in "result
      // 110".
      EXPECT_NE(out.find("result " + std::to_string(c.result) + "\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("result 0\n"), std::string::npos) << out;
    }
    // Header and text arrive joined, with nothing between them: 28 + 3011 = 3039 bytes.
    EXPECT_EQ(readFile(path("var/vlex/gen/qeputacl.in")), header() + text);
    EXPECT_EQ(readFile(path("var/vlex/tmp/put.out")), c.expected);
  }
}

TEST_F(RemoteAclTest, PutProgramPrintingNothingGivesTheRemoteError) {
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/tmp/put.hdr", header()));
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/tmp/put.txt", "user::rw-\n"));
  const std::string out = send({std::to_string(CodePutAcl), "", "--put", path("var/vlex/tmp/put.hdr"),
                                path("var/vlex/tmp/put.txt"), path("var/vlex/tmp/put.out")});
  EXPECT_EQ(out.find("result 0\n"), std::string::npos) << out;
  EXPECT_EQ(readFile(path("var/vlex/tmp/put.out")), "Error running zvputacl on the remote node\n");
}

TEST_F(RemoteAclTest, PutHeaderOfAnotherLengthIsRefusedBeforeTheProgramRuns) {
  // Cuts the header to 20 of its 28 bytes.
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/tmp/put.hdr", header().substr(0, 20)));
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/tmp/put.txt", ""));
  const std::string out = send({std::to_string(CodePutAcl), "", "--put", path("var/vlex/tmp/put.hdr"),
                                path("var/vlex/tmp/put.txt"), path("var/vlex/tmp/put.out")});
  EXPECT_EQ(out.find("result 0\n"), std::string::npos) << out;
  // A run would have left its input here, so an empty read shows that the program was not started.
  EXPECT_EQ(readFile(path("var/vlex/gen/qeputacl.in")), "");
}

}  // namespace
