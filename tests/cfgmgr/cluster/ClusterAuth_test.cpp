// Which keys a cluster configuration trusts: a remote cluster's known-cluster
// file decides whether its connections authenticate, and re-reading the
// authorised keys on the configuration manager expels the nodes of a
// cluster whose key was removed.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/SecurityImp.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/support/LogWait.h"
#include "tests/support/ScratchDir.h"
#include "tests/classes/zvcomm/TlsTestHome.h"

namespace {

class ClusterAuth : public testing::Test {
 protected:
  static void SetUpTestSuite() { home.setUp("orvo-auth", {"remote"}); }
  static void TearDownTestSuite() { home.tearDown(); }

  static TlsTestHome home;
};
TlsTestHome ClusterAuth::home;

TEST_F(ClusterAuth, ARemoteClusterAuthenticatesOnlyWithAKnownClusterFileOfASafeName) {
  std::ofstream(home.ssl + "/known_cluster.far.away") << readFile(home.ssl + "/remote.pub");
  // Names that would reach other files than the cluster's own.
  std::ofstream(home.ssl + "/known_cluster..hidden") << readFile(home.ssl + "/remote.pub");
  ASSERT_EQ(makeDirs(home.ssl + "/known_cluster.sub"), E_OK);
  std::ofstream(home.ssl + "/known_cluster.sub/x") << readFile(home.ssl + "/remote.pub");
  struct Row {
    const char* name;
    const char* ciphers;
  } rows[] = {{"far.away", "ALL:eNULL:!aNULL"},
              {"nofile", "EMPTY"},
              {".hidden", "EMPTY"},
              {"sub/x", "EMPTY"}};
  const std::string key = home.der("remote");
  for (const Row& r : rows) {
    ClusterConfiguration cc;
    cc.initLocks();
    cc.clusterIndex = 1;
    snprintf(cc.clusterName, sizeof cc.clusterName, "%s", r.name);
    EXPECT_EQ(cc.readKnownCluster(), E_OK) << r.name;
    EXPECT_STREQ(cc.cipherList, r.ciphers) << r.name;
    const bool auth = strcmp(r.ciphers, "EMPTY") != 0;
    EXPECT_EQ(cc.authIsRequired(), auth) << r.name;
    EXPECT_EQ(cc.secCtx != nullptr, auth) << r.name;
    EXPECT_EQ(cc.authorizedKeys.contains(int(key.size()), key.data()), auth) << r.name;
  }
}

TEST_F(ClusterAuth, RemovingAClustersKeyExpelsItsNodesOnTheManagerOnly) {
  std::ofstream(home.ssl + "/authorized_keys") << readFile(home.ssl + "/id_rsa.pub");
  const std::string mine = home.der("id_rsa"), theirs = home.der("remote");
  for (bool manager : {true, false}) {
    ClusterConfiguration cc;
    cc.initLocks();
    cc.clusterIndex = 0;
    cc.clusterId = 9;
    llc_my_addr = IpAddr(inet_addr("10.0.0.1"));
    NodeListText lines;
    ASSERT_EQ(parseNodeList("1 10.0.0.1 a quorum\n2 10.0.0.2 b quorum\n3 10.0.0.3 c\n", "", 1191,
                            9, &lines),
              E_OK);
    lines.lines[2]->clusterId = 77;  // a member of the other cluster
    for (int i = lines.count - 1; i >= 0; i--) ASSERT_EQ(cc.mergeNodeInfoM(lines.lines[i]), E_OK);
    cc.updateCountsM();
    for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) {
      ni->status = NodeUp;
      ni->gpnStatus = NodeInfo::gpsJoined;
    }
    // The manager leads the group; its driver is taken as running, so the
    // leave it would start stays pending.
    cc.iAmGroupLeader = manager;
    cc.gpdThread1Running = true;
    cc.myNodeInfoP = cc.addr2NodeInfo(cc.findIpAddr(llc_my_addr));
    cc.myAddr = cc.myNodeInfoP->naddr.get();
    cc.cfgMgr = manager ? cc.myAddr.get()
                        : cc.addr2NodeInfo(cc.findIpAddr(IpAddr(inet_addr("10.0.0.2"))))->naddr.get();
    ASSERT_EQ(cc.clusterInfoList.add("orvotest", 9, 1191, int(mine.size()), mine.data()), E_OK);
    ASSERT_EQ(cc.clusterInfoList.add("other", 77, 1191, int(theirs.size()), theirs.data()), E_OK);

    EXPECT_EQ(cc.reReadAuthorizedKeys(), E_OK);
    EXPECT_TRUE(cc.authorizedKeys.contains(int(mine.size()), mine.data()));
    EXPECT_FALSE(cc.authorizedKeys.contains(int(theirs.size()), theirs.data()));
    for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) {
      const bool expelled = manager && ni->clusterId == 77;
      EXPECT_EQ(ni->status == NodeFailed, expelled) << ni->name << " manager " << manager;
      EXPECT_EQ((ni->gpnTrans & NodeInfo::LeaveWait) != 0, expelled) << ni->name;
    }
  }
}

}  // namespace
