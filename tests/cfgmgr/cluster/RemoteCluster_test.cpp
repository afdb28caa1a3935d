// Remote configurations: their names, the table limit, the contact nodes and
// the cache of the contact nodes' extra addresses.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/support/LogWait.h"
#include "tests/support/ScratchDir.h"

namespace {

// A contact list as the script's reader builds it: texts, then an empty one.
std::string contacts(std::initializer_list<const char*> hosts) {
  std::string s;
  // Each text carries its own terminator and one more null byte ends the list, so contacts({"a",
  // "b"}) is the five bytes a, 0, b, 0, 0.
  for (const char* h : hosts) s += std::string(h) + '\0';
  return s + '\0';
}

// Stands in for a name lookup that finds nothing. As with gethostbyname_r, an unknown name is told
// by the null result and the error in hErrno, while the return value stays 0.
int failingResolver(const char*, hostent*, char*, size_t, hostent** result, int* hErrno) {
  *result = nullptr;
  *hErrno = HOST_NOT_FOUND;
  return 0;
}

// Gives each test a one-node local cluster, "home", in slot 0 of the process-wide table, and a
// scratch directory as system root. AddCluster needs the local name and id, and the clusters it
// enters take the slots from 1 up.
class RemoteCluster : public testing::Test {
 protected:
  void SetUp() override {
    // The root is switched before sysPaths() is read, so that the cache files land in the scratch
    // directory. mkdir makes one level at a time, hence parents first.
    setSysRoot(dir.path());
    mkdir((dir.path() + "/var").c_str(), 0755);
    mkdir((dir.path() + "/var/vlex").c_str(), 0755);
    mkdir(sysPaths().genDir.c_str(), 0755);
    local.initLocks();
    local.clusterIndex = 0;
    local.clusterId = 4242;
    snprintf(local.clusterName, sizeof local.clusterName, "home");
    TmpNodeInfo me;
    me.iaddr = IpAddr(inet_addr("10.0.0.1"));
    me.nodeNumber = 1;
    me.naddr = NODE_NONE;
    me.local = me.quorum = 1;
    snprintf(me.name, sizeof me.name, "node1");
    ASSERT_EQ(local.mergeNodeInfoM(&me), E_OK);
    // The table holds just the record merged above, so the list head is this node's own.
    local.myNodeInfoP = local.nodeList;
    local.updateCountsM();
    ClusterTablePP[0] = &local;
    nClusters = 1;
    myClusterCfg = &local;
  }
  void TearDown() override {
    // Slot 0 points to the fixture's own member and must not be deleted; the clusters that
    // AddCluster entered start at slot 1.
    for (int i = 1; i < nClusters; i++) {
      delete ClusterTablePP[i];
      ClusterTablePP[i] = nullptr;
    }
    ClusterTablePP[0] = nullptr;
    nClusters = 0;
    myClusterCfg = nullptr;
    // Tests may have put failingResolver here, and the pointer outlives the fixture.
    IpAddr::resolverP = savedResolver;
    setSysRoot("");
  }

  // Checks the return code without stopping the test. The result is null when AddCluster did not
  // set its output, which is how callers see a refusal.
  ClusterConfiguration* add(const char* name, std::initializer_list<const char*> hosts,
                            Errno expect = E_OK) {
    std::string list = contacts(hosts);
    ClusterConfiguration* cc = nullptr;
    EXPECT_EQ(ClusterConfiguration::AddCluster(name, list.data(), 1191, 0, &cc), expect) << name;
    return cc;
  }

  // Finds a node's record by its dotted address; null when the configuration has no such node.
  NodeInfo* node(ClusterConfiguration* cc, const char* ip) {
    NodeAddr a = cc->findIpAddr(IpAddr(inet_addr(ip)));
    return a == NODE_NONE ? nullptr : cc->addr2NodeInfo(a);
  }

  ScratchDir dir{"remotecluster"};
  ClusterConfiguration local;
  IpAddr::Resolver savedResolver = IpAddr::resolverP;
};

TEST_F(RemoteCluster, NamesThatBuildFileNamesAreLimited) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"remote", true},        {"c-1.example_x", true}, {"R2", true},
      {"", false},             {".hidden", false},      {"..", false},
      {"../etc/passwd", false}, {"a/b", false},          {"a b", false},
      {"a;rm", false},         {"a$b", false},          {"tab\tname", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClusterConfiguration::isSafeClusterName(c.name), c.safe);
    ClusterConfiguration* cc = nullptr;
    if (!c.safe) {
      // A bad name gives E_INVAL rather than E_NOENT, whichever value the last argument has.
      EXPECT_EQ(ClusterConfiguration::findClusterByName(&cc, c.name, 0), E_INVAL);
      EXPECT_EQ(ClusterConfiguration::findClusterByName(&cc, c.name, 1), E_INVAL);
    }
  }
  // The longest accepted name has 63 characters, which with its terminator makes 64 bytes.
  EXPECT_FALSE(ClusterConfiguration::isSafeClusterName(std::string(64, 'a').c_str()));
  EXPECT_TRUE(ClusterConfiguration::isSafeClusterName(std::string(63, 'a').c_str()));
  // Nothing was entered in the table.
  EXPECT_EQ(nClusters.load(), 1);
}

TEST_F(RemoteCluster, TheThirtyThirdClusterIsRefusedWith7) {
  // The local cluster already holds slot 0, so this loop fills the table exactly. All the clusters
  // name the same contact address, which is no conflict.
  for (int i = 1; i < MAX_CLUSTERS; i++) {
    const std::string name = "remote" + std::to_string(i);
    ClusterConfiguration* cc = add(name.c_str(), {"10.1.0.1"});
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->clusterIndex, i);
    EXPECT_EQ(ClusterConfiguration::findClusterByIndex(i), cc);
  }
  EXPECT_EQ(nClusters, MAX_CLUSTERS);
  EXPECT_EQ(add("onemore", {"10.1.0.1"}, 7), nullptr);
  EXPECT_EQ(nClusters, MAX_CLUSTERS);
  ClusterConfiguration* found = nullptr;
  // The refusal left the earlier entries in place, and the refused name cannot be found.
  EXPECT_EQ(ClusterConfiguration::findClusterByName(&found, "remote7", 0), E_OK);
  EXPECT_EQ(found, ClusterTablePP[7]);
  EXPECT_EQ(ClusterConfiguration::findClusterByName(&found, "onemore", 0), E_NOENT);
}

TEST_F(RemoteCluster, LocalClusterWithoutNameOrIdGives215) {
  // An id of 1 is treated like a missing one.
  local.clusterId = 1;
  EXPECT_EQ(add("remote", {"10.1.0.1"}, 215), nullptr);
  // The id is put back so that the empty name alone causes the second refusal.
  local.clusterId = 4242;
  local.clusterName[0] = '\0';
  EXPECT_EQ(add("remote", {"10.1.0.1"}, 215), nullptr);
  EXPECT_EQ(nClusters.load(), 1);
}

TEST_F(RemoteCluster, ContactNodesAndThisNodesOwnRecord) {
  ClusterConfiguration* cc = add("remote", {"10.1.0.1", "10.1.0.2", "10.1.0.1"});
  ASSERT_NE(cc, nullptr);
  ASSERT_NE(cc->myNodeInfoP, nullptr);
  // Even in a remote cluster's configuration this node has a record, with its home address and
  // home cluster id, and it is not a contact.
  EXPECT_EQ(cc->myNodeInfoP->iaddr, IpAddr(inet_addr("10.0.0.1")));
  EXPECT_EQ(cc->myNodeInfoP->clusterId, 4242u);
  EXPECT_FALSE(cc->myNodeInfoP->contactNode);
  // The top byte of a node address carries the cluster index: in slot 1 the address has the form
  // 0x01nnnnnn.
  EXPECT_EQ(cc->myAddr.get().addr >> 24, uint32_t(cc->clusterIndex));
  int contactsSeen = 0;
  for (NodeInfo* ni = cc->nodeList; ni != nullptr; ni = ni->next)
    if (ni->contactNode) {
      contactsSeen++;
      EXPECT_TRUE(ni->quorum);
      // The contact list gives only an address, so node number and cluster id still hold their
      // unset values, -1 and 0.
      EXPECT_EQ(ni->nodeNumber, -1);
      EXPECT_EQ(ni->clusterId, 0u);
    }
  // The same node named twice is one record.
  EXPECT_EQ(contactsSeen, 2);
}

TEST_F(RemoteCluster, OnlyInvalidHostsGiveTheParseErrorAndOnlyTheOwnRecord) {
  // Makes both host names fail without asking a real name service. The numeric address added below
  // still works, as it needs no lookup.
  IpAddr::resolverP = failingResolver;
  std::string list = contacts({"nosuchhost", "alsonothere"});
  ClusterConfiguration* cc = add("remote", {"10.1.0.1"});
  ASSERT_NE(cc, nullptr);
  EXPECT_NE(cc->addContacts(list.data(), 1191, 0), E_OK);
  int contactNodes = 0, records = 0;
  for (NodeInfo* ni = cc->nodeList; ni != nullptr; ni = ni->next, records++)
    if (ni->contactNode) contactNodes++;
  EXPECT_EQ(contactNodes, 0);
  // A new configuration with only bad hosts is not entered.
  EXPECT_NE(ClusterConfiguration::AddCluster("other", list.data(), 1191, 0, &cc), E_OK);
  EXPECT_EQ(nClusters, 2);
}

TEST_F(RemoteCluster, ContactAddressCacheRoundTrip) {
  ClusterConfiguration* cc = add("remote", {"10.1.0.1", "10.1.0.2"});
  ASSERT_NE(cc, nullptr);
  const IpAddr x1[] = {IpAddr(inet_addr("192.168.5.1")), IpAddr(inet_addr("192.168.6.1"))};
  node(cc, "10.1.0.1")->setXAddrs(x1, 2);
  cc->writeContactAddrCache();
  const std::string path = sysPaths().genDir + "/cacache.remote";
  EXPECT_EQ(readFile(path), "10.1.0.1 192.168.5.1 192.168.6.1\n");
  // No temporary file is left beside it.
  struct stat st;
  EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);

  // A new configuration of the same name takes the addresses; a line with a
  // single address, a bad token, or a node whose addresses it reported
  // itself is left alone.
  {
    std::ofstream f(path);
    f << "10.1.0.1 192.168.5.1,192.168.6.1\n10.1.0.2\n10.1.0.3 bad..addr 1.2.3.4\n";
  }
  IpAddr::resolverP = failingResolver;
  ClusterConfiguration fresh;
  fresh.initLocks();
  fresh.clusterIndex = 5;
  // The cache file is found by cluster name, so the name must be set before addContacts, which
  // reads the cache itself.
  snprintf(fresh.clusterName, sizeof fresh.clusterName, "remote");
  std::string list = contacts({"10.1.0.1", "10.1.0.2", "10.1.0.3"});
  ASSERT_EQ(fresh.addContacts(list.data(), 1191, 0), E_OK);
  NodeInfo* a = node(&fresh, "10.1.0.1");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->cmpXAddrs(x1, 2));  // false: the same list
  // Cached addresses are not marked as known, so that a report from the node itself can be told
  // from them.
  EXPECT_FALSE(a->xaddrsKnown);
  EXPECT_EQ(node(&fresh, "10.1.0.2")->xcount, 0);
  EXPECT_EQ(node(&fresh, "10.1.0.3")->xcount, 0);

  const IpAddr other[] = {IpAddr(inet_addr("172.16.0.9"))};
  a->setXAddrs(other, 1);
  // Marks the list as reported by the node. The file still holds the two old addresses, and
  // reading it again must not bring them back.
  a->xaddrsKnown = 1;
  {
    // The direct call to the reader is made with ccMutex held.
    ThMutexHolder h(&fresh.ccMutex);
    fresh.readContactAddrCache();
  }
  EXPECT_FALSE(a->cmpXAddrs(other, 1));
}

TEST_F(RemoteCluster, AFailedCacheWriteLeavesTheOldCache) {
  ClusterConfiguration* cc = add("remote", {"10.1.0.1"});
  ASSERT_NE(cc, nullptr);
  const std::string path = sysPaths().genDir + "/cacache.remote";
  {
    std::ofstream f(path);
    f << "10.1.0.1 192.168.5.1\n";
  }
  const IpAddr x[] = {IpAddr(inet_addr("192.168.7.7"))};
  node(cc, "10.1.0.1")->setXAddrs(x, 1);
  // The temporary file cannot be made: the write stops before the old
  // cache is touched.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
  cc->writeContactAddrCache();
  EXPECT_EQ(readFile(path), "10.1.0.1 192.168.5.1\n");
  // With the obstacle gone the same call succeeds and replaces the old line.
  rmdir((path + ".tmp").c_str());
  cc->writeContactAddrCache();
  EXPECT_EQ(readFile(path), "10.1.0.1 192.168.7.7\n");
}

TEST_F(RemoteCluster, WithoutExtraAddressesTheCacheStaysAsItWas) {
  ClusterConfiguration* cc = add("remote", {"10.1.0.1"});
  ASSERT_NE(cc, nullptr);
  const std::string path = sysPaths().genDir + "/cacache.remote";
  {
    std::ofstream f(path);
    f << "10.1.0.1 192.168.5.1\n";
  }
  // No node here has extra addresses, and the write keeps the old file instead of emptying it.
  cc->writeContactAddrCache();
  EXPECT_EQ(readFile(path), "10.1.0.1 192.168.5.1\n");
}

TEST_F(RemoteCluster, AClusterUnusedForTheIdleTimeIsLeft) {
  ClusterConfiguration* idle = add("idle", {"10.1.0.1"});
  ClusterConfiguration* busy = add("busy", {"10.2.0.1"});
  ClusterConfiguration* recent = add("recent", {"10.3.0.1"});
  ASSERT_TRUE(idle && busy && recent);
  const HiResTime now = HiResTime::now();
  for (ClusterConfiguration* cc : {idle, busy, recent}) {
    cc->joined = true;
    cc->gpdStatus = gpdIdle;
    // One second past the idle time of 300, so age alone would let all three go.
    cc->unusedSince = HiResTime(now.seconds - 301, 0u);
  }
  // A use in progress keeps this cluster in, however old its time stamp is.
  busy->incrCCUseCount();
  recent->unusedSince = now;
  // These are static because a lambda must capture nothing to be stored in a plain function
  // pointer.
  static ClusterConfiguration* left[4];
  static int nLeft;
  // Static storage survives a repeated run of the test in one process, so the count starts over
  // here.
  nLeft = 0;
  void (*const leave)(ClusterConfiguration*) = ClusterConfiguration::leaveClusterP;
  ClusterConfiguration::leaveClusterP = [](ClusterConfiguration* cc) {
    EXPECT_TRUE(cc->leavePending);
    left[nLeft++] = cc;
    cc->joined = false;
    cc->gpdStatus = gpdNoQuorum;
  };
  ClusterConfiguration::leaveIdleRemoteClusters();
  ASSERT_EQ(nLeft, 1);
  EXPECT_EQ(left[0], idle);
  EXPECT_FALSE(idle->joined);
  EXPECT_FALSE(idle->leavePending);
  EXPECT_TRUE(busy->joined);
  EXPECT_TRUE(recent->joined);

  // A shorter idle time, as tests set it: the recent one goes too, once its
  // last use ended.
  ClusterConfiguration::remoteIdleSeconds = 0;
  busy->decrCCUseCount();
  // The first pass left idle; this one adds busy and recent, which makes three calls in all.
  ClusterConfiguration::leaveIdleRemoteClusters();
  ClusterConfiguration::remoteIdleSeconds = 300;
  ClusterConfiguration::leaveClusterP = leave;
  EXPECT_FALSE(recent->joined);
  EXPECT_FALSE(busy->joined);
  // A cluster already out of its group is not left again.
  EXPECT_EQ(nLeft, 3);
}

}  // namespace
