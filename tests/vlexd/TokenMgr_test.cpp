// The token manager on a running node of a cluster: started by the
// start-up row "TMInit", its dumps ("tokenmgr", "domains", "tmstats") and
// the "tokenmgr" command of the console; on a one-node system it does not
// start and its dumps say so.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cfgmgr/cmds/CmdRun.h"
#include "vlexd/VlexdNode.h"

namespace {

constexpr int ReadyMs = 60000;

class TokenMgrNode : public testing::Test {
 protected:
  void start(const std::string& cfg) {
    ASSERT_TRUE(node.startKernel());
    node.defineLoopbackNodeList();
    VlexdNode::writeFile(node.etc("vlex.cfg"), cfg, 0644);
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready", ReadyMs)) << node.log();
  }
  ProgramRun adm(const std::string& line) { return node.vlexadm(line); }
  VlexdNode node;
};

TEST_F(TokenMgrNode, AClusterNodeRunsTheTokenManagerWithItsDumpsAndCommand) {
  start("clusterType lc\nclusterName c1\nclusterId 77\nzvcTcpPort " +
        std::to_string(VlexdNode::freePort()) + "\n");
  const ProgramRun d = adm("dump tokenmgr");
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out.rfind("Token Manager: without locks\n  global wait queue:\n", 0), 0u) << d.out;
  EXPECT_NE(d.out.find("\n  Pointer array allocator:\n    maxOrder 11 expandInProgress 0"),
            std::string::npos)
      << d.out;
  const ProgramRun one = adm("dump tokenmgr 0A000001:00000001");
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out.find("Domain:"), std::string::npos) << "no file system has a domain yet";

  const ProgramRun domains = adm("dump domains");
  EXPECT_EQ(domains.status, 0);
  EXPECT_EQ(domains.out, "\n===== dump domains =====\n");
  const ProgramRun stats = adm("dump tmstats");
  EXPECT_EQ(stats.status, 0);
  // Exactly "tmstats": the line alone, no tokens served yet.
  EXPECT_TRUE(std::regex_match(stats.out, std::regex(" *[0-9]+\\.[0-9]{3} +0 +0 +0 +0\\.0000\n")))
      << stats.out;

  struct Case {
    const char* line;
    const char* out;
  } cases[] = {
      {"tokenmgr migrate", "vlexadm tokenmgr migrate not implemented.\n"},
      {"tokenmgr nonsense", "Unknown tokenmgr option nonsense\n"},
      {"tokenmgr", "A tokenmgr option is required\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = adm(c.line);
    EXPECT_EQ(r.status, 0) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
  const ProgramRun all = adm("dump all");
  EXPECT_NE(all.out.find("\n===== dump tokenmgr =====\nToken Manager: without locks\n"),
            std::string::npos);
  EXPECT_NE(all.out.find("\n===== dump tmstats =====\n"), std::string::npos);
  EXPECT_EQ(all.out.find("===== dump domains"), std::string::npos) << "only when named";
}

TEST_F(TokenMgrNode, AOneNodeSystemHasNoTokenManager) {
  start("clusterType single\n");
  const ProgramRun d = adm("dump tokenmgr");
  EXPECT_EQ(d.out, "The token manager does not run on this node.\n");
  EXPECT_EQ(d.status, 0);
}

}  // namespace
