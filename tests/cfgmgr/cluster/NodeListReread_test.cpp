// Reading the node list again while the daemon runs: a good list is merged
// into the records, a bad one leaves them as they were and is reported.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "tasking/config/ConfigKeys.h"

namespace {

std::string listText;
Errno listResult = E_OK;

Errno fakeList(int, char** out) {
  *out = listResult == E_OK ? strdup(listText.c_str()) : nullptr;
  return listResult;
}

class NodeListReread : public testing::Test {
 protected:
  void SetUp() override {
    cfgValues.clusterId = 9;
    ClusterConfiguration::nodeListCommandP = fakeList;
    cc.initLocks();
    cc.clusterIndex = 0;
    cc.clusterId = 9;
    llc_my_addr = IpAddr(inet_addr("10.0.0.1"));
    listText = "1 10.0.0.1 a quorum\n2 10.0.0.2 b quorum\n3 10.0.0.3 c\n";
    listResult = E_OK;
    cc.domainKnown = true;  // names carry no domain here
    NodeListText lines;
    ASSERT_EQ(parseNodeList(listText.c_str(), "", 1191, 9, &lines), E_OK);
    for (int i = lines.count - 1; i >= 0; i--) ASSERT_EQ(cc.mergeNodeInfoM(lines.lines[i]), E_OK);
    cc.updateCountsM();
    cc.listRead = true;
    cc.myNodeInfoP = node("10.0.0.1");
  }
  void TearDown() override { ClusterConfiguration::nodeListCommandP = saved; }

  NodeInfo* node(const char* ip) {
    NodeAddr a = cc.findIpAddr(IpAddr(inet_addr(ip)));
    return a == NODE_NONE ? nullptr : cc.addr2NodeInfo(a);
  }

  Errno (*saved)(int, char**) = ClusterConfiguration::nodeListCommandP;
  ClusterConfiguration cc;
};

TEST_F(NodeListReread, BadListsKeepTheOldRecords) {
  struct Case {
    const char* what;
    const char* text;
    Errno result;       // of the list command
    bool cJoined;       // node c still in the group
    Errno want;
    const char* message;
  };
  const Case cases[] = {
      {"duplicate address", "1 10.0.0.1 a quorum\n2 10.0.0.2 b quorum,manager\n4 10.0.0.2 d\n",
       E_OK, false, E_INVAL, "Duplicate address 10.0.0.2 b in node list\n"},
      {"failed command", "", 5, false, 5, nullptr},
      {"empty list", "", E_OK, false, ENOEXEC, "Could not run command"},
      {"deleted node still up", "1 10.0.0.1 a quorum\n2 10.0.0.2 b quorum,manager\n", E_OK, true,
       E_INVAL, "Deleted node 10.0.0.3 (c) is still up.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    listText = c.text;
    listResult = c.result;
    node("10.0.0.3")->gpnStatus = c.cJoined ? NodeInfo::gpsJoined : NodeInfo::gpsNone;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cc.refresh_clustfile(0), c.want);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.message != nullptr) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // Nothing changed: b is no manager, c still a local node, d unknown.
    EXPECT_EQ(node("10.0.0.2")->manager, 0);
    EXPECT_EQ(node("10.0.0.3")->local, 1);
    EXPECT_EQ(node("10.0.0.4"), nullptr);
    EXPECT_EQ(cc.nNodes, 3);
  }
}

TEST_F(NodeListReread, AGoodListIsMerged) {
  listText = "1 10.0.0.1 a quorum\n2 10.0.0.2 bee quorum,manager\n4 10.0.0.4 d quorum\n";
  const NodeAddr bBefore = node("10.0.0.2")->naddr;
  ASSERT_EQ(cc.refresh_clustfile(0), E_OK);
  NodeInfo* b = node("10.0.0.2");
  EXPECT_EQ(b->manager, 1);
  EXPECT_STREQ(b->name, "b");  // a changed name alone is not applied
  EXPECT_EQ(b->naddr, bBefore);
  NodeInfo* c = node("10.0.0.3");
  EXPECT_EQ(c->local, 0);  // deleted: the record stays, cleared
  EXPECT_EQ(c->nodeNumber, -1);
  NodeInfo* d = node("10.0.0.4");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->naddr.isProvisional());
  EXPECT_EQ(cc.nQuorumNodes, 3);
}

}  // namespace
