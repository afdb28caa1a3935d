// Which keys a cluster configuration trusts: a remote cluster's known-cluster
// file decides whether its connections authenticate, and re-reading the
// authorised keys on the configuration manager expels the nodes of a
// cluster whose key was removed.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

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

// The clusters a group knows: a cluster none of whose nodes is a member
// any more is forgotten with its key when a leave commits, every other
// cluster when the group is lost; this cluster's own record always stays.
TEST_F(ClusterAuth, ClustersThatLeftTheGroupAreTrustedNoMore) {
  ClusterConfiguration local;
  local.initLocks();
  local.clusterId = 9;
  ClusterConfiguration* savedLocal = myClusterCfg;
  myClusterCfg = &local;
  ClusterConfiguration cc;
  cc.initLocks();
  cc.clusterIndex = 1;
  cc.clusterId = 40;  // the remote group's own cluster
  NodeListText lines;
  ASSERT_EQ(parseNodeList("1 10.0.0.1 a quorum\n2 10.0.0.2 b\n3 10.0.0.3 c\n", "", 1191, 40, &lines),
            E_OK);
  lines.lines[1]->clusterId = 9;
  lines.lines[2]->clusterId = 77;
  for (int i = lines.count - 1; i >= 0; i--) ASSERT_EQ(cc.mergeNodeInfoM(lines.lines[i]), E_OK);
  for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) ni->gpnStatus = NodeInfo::gpsJoined;
  const std::string key = home.der("remote");
  for (uint64_t id : {9u, 40u, 77u, 88u})
    ASSERT_EQ(cc.clusterInfoList.add("c", id, 1191, int(key.size()), key.data()), E_OK);

  auto ids = [&] {
    std::string out;
    for (ClusterInfo* ci = cc.clusterInfoList.getHead(); ci != nullptr; ci = ci->next)
      out = std::to_string(ci->clusterId) + (out.empty() ? "" : " ") + out;
    return out;
  };
  // 88 has no node; 77's node leaves.
  for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next)
    if (ni->clusterId == 77) ni->gpnStatus = NodeInfo::gpsNone;
  {
    ThMutexHolder c(&cc.ccMutex);
    cc.dropUnusedClusterInfoM();
  }
  EXPECT_EQ(ids(), "9 40");
  {
    ThMutexHolder c(&cc.ccMutex);
    cc.keepOnlyClusterInfoM(local.clusterId);
  }
  EXPECT_EQ(ids(), "9");
  myClusterCfg = savedLocal;
}

// zvauth re-reads a remote cluster's known-cluster file and makes its TLS
// context anew while connections take sessions from it: a session is made
// whole from the context it was handed, never from a freed one.
TEST_F(ClusterAuth, SessionsTakenWhileTheKeysAreReReadUseALiveContext) {
  std::ofstream(home.ssl + "/known_cluster.far") << readFile(home.ssl + "/remote.pub");
  ClusterConfiguration cc;
  cc.initLocks();
  cc.clusterIndex = 1;
  snprintf(cc.clusterName, sizeof cc.clusterName, "far");
  ASSERT_EQ(cc.readKnownCluster(), E_OK);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::atomic<bool> done{false};
  std::thread rereader([&] {
    for (int i = 0; i < 200; i++) EXPECT_EQ(cc.readKnownCluster(), E_OK);
    done = true;
  });
  int sessions = 0;
  while (!done || sessions == 0) {
    secureConn_t* sc = nullptr;
    if (cc.openTlsSession(sv[0], &sc) == E_OK) {
      ASSERT_NE(sc, nullptr);
      secImp->close(&sc, true);
      sessions++;
    }
  }
  rereader.join();
  EXPECT_GT(sessions, 0);
  close(sv[0]);
  close(sv[1]);
}

// Keys another user could have planted are not trusted: a linked or
// group-writable key file loads nothing.
TEST_F(ClusterAuth, KeyFilesThatOthersCouldChangeAreNotRead) {
  const std::string file = home.ssl + "/authorized_keys", real = home.ssl + "/elsewhere.pub";
  std::ofstream(real) << readFile(home.ssl + "/remote.pub");
  const std::string key = home.der("remote");
  ClusterConfiguration cc;
  cc.initLocks();
  cc.clusterIndex = 0;
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "group-writable");
    unlink(file.c_str());
    if (link) {
      ASSERT_EQ(symlink(real.c_str(), file.c_str()), 0);
    } else {
      std::ofstream(file) << readFile(real);
      ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    }
    EXPECT_EQ(cc.reReadAuthorizedKeys(), E_PERM);
    EXPECT_FALSE(cc.authorizedKeys.contains(int(key.size()), key.data()));
  }
  unlink(file.c_str());
}

}  // namespace
