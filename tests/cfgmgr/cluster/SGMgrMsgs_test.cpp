// Service-1 requests served by the manager table and the remote-command
// handlers: a short or malformed body is refused with an error (which the
// RPC layer sends back as the error reply) before any field is used.

#include <gtest/gtest.h>


#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/RemoteCmd.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "classes/zvcomm/RpcContext.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/support/ErrorLogOn.h"

namespace {

std::vector<char> bytes(std::initializer_list<std::string> parts) {
  std::vector<char> b;
  for (const std::string& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
std::string words(int n) { return std::string(size_t(4 * n), '\0'); }
std::string z(const std::string& s) { return s + std::string(1, '\0'); }

TEST(SGMgrMsgs, MalformedBodiesGetAnErrorNeverAnAssertion) {
  static ClusterConfiguration cc;
  struct Case {
    uint8_t type;
    std::vector<char> body;
    const char* what;
  } cases[] = {
      {ccMsgQuerySGMgr, {}, "empty"},
      {ccMsgQuerySGMgr, bytes({words(1)}), "flag without name"},
      {ccMsgQuerySGMgr, bytes({words(1), "fs1"}), "unterminated name"},
      {ccMsgQuerySGMgr, bytes({words(1), z("")}), "empty name"},
      {ccMsgQuerySGMgr, bytes({words(1), z(std::string(300, 'n'))}), "name too long"},
      {ccMsgResignSGMgr, bytes({words(2)}), "resign without name"},
      {ccMsgResignSGMgr, bytes({words(1), z("f")}), "resign short"},
      {ccMsgNoMgr, bytes({words(3)}), "no-manager without name"},
      {ccMsgNoMgr, bytes({words(2), z("f")}), "no-manager short"},
      {ccMsgSGMgrRecovered, bytes({"fs1"}), "recovered unterminated"},
      {ccMsgUpdateSgId, bytes({words(2)}), "id without name"},
      {ccMsgUpdateSgId, bytes({words(1), z("f")}), "id short"},
      {ccMsgNewHomeForSg, bytes({std::string(39, '\0')}), "statistics short"},
      {ccMsgNewHomeLocate, {}, "locate without kind"},
      {ccMsgUpdateSgStats, bytes({std::string(4 + 40 + 31, '\0')}), "update short"},
  };
  for (Case& c : cases) {
    RpcContext ctx;
    ctx.ccP = &cc;
    ctx.hdr.msg_type = c.type;
    ctx.hdr.msg_len = uint32_t(c.body.size());
    EXPECT_EQ(cc.handleCCMsg(&ctx, c.body.empty() ? nullptr : c.body.data()), E_INVAL) << c.what;
    EXPECT_FALSE(ctx.replied) << c.what;
  }
}

TEST(RemoteCmd, MalformedBodiesGetAnErrorNeverAnAssertion) {
  static ClusterConfiguration cc;
  struct Case {
    uint8_t type;
    std::vector<char> body;
    const char* what;
    Errno rc = E_INVAL;
  } cases[] = {
      {ccMsgQERemote, bytes({words(1)}), "flags without command"},
      {ccMsgQERemote, bytes({words(1), "/bin/x"}), "unterminated command"},
      {ccMsgQERemote, bytes({words(1), z(std::string(519, 'x'))}), "command too long", E_2BIG},
      {ccMsgQERemote, bytes({words(1), z("   ")}), "blanks, no program"},
      {ccMsgSetPyxolonExport, bytes({"abc"}), "value short"},
      {ccMsgSetwait4RQLD, {}, "no value"},
      {ccMsgSetmaxFeatureLevelAllowed, bytes({"ab"}), "value short"},
      {ccMsgExpelPrintMsg, {}, "no requester"},
  };
  for (Case& c : cases) {
    RpcContext ctx;
    ctx.ccP = &cc;
    ctx.hdr.msg_type = c.type;
    ctx.hdr.msg_len = uint32_t(c.body.size());
    EXPECT_EQ(cc.handleCCMsg(&ctx, c.body.empty() ? nullptr : c.body.data()), c.rc) << c.what;
  }
  // The remote assertion stops this node only for a whole record.
  struct AssertCase {
    std::vector<char> body;
    const char* what;
  } asserts[] = {
      {bytes({words(4)}), "no texts"},
      {bytes({words(4), "file.cpp"}), "unterminated file"},
      {bytes({words(4), z("file.cpp")}), "no expression"},
      {bytes({words(4), z("file.cpp"), "expr"}), "unterminated expression"},
  };
  for (AssertCase& c : asserts) {
    RpcContext ctx;
    ctx.ccP = &cc;
    ctx.hdr.msg_len = uint32_t(c.body.size());
    EXPECT_EQ(ClusterConfiguration::CCHandleAssert(&ctx, c.body.data()), E_INVAL) << c.what;
  }
  RpcContext ctx;
  ctx.ccP = &cc;
  std::vector<char> shortCmd(16, '\0');
  ctx.hdr.msg_len = 16;
  EXPECT_EQ(CCHandleCmd(&ctx, shortCmd.data()), E_INVAL);
}

// A node table of nodes 0 (this one), 1 and 2, all joined; node 1 leads and
// is the configuration manager.
class ManagerRoles : public testing::Test {
 protected:
  void SetUp() override {
    for (ClusterConfiguration* c : {&local, &remote}) {
      c->initLocks();
      for (int i = 0; i < 3; i++) {
        NodeInfo* ni = c->addNode(NodeAddr(uint32_t(i)), IpAddr(uint32_t(i + 1)), nullptr);
        ni->local = 1;
        ni->nodeNumber = i + 1;
        ni->gpnStatus = NodeInfo::gpsJoined;
      }
      c->myAddr = NodeAddr(0u);
      c->cfgMgr = NodeAddr(1u);
      c->groupLeader = NodeAddr(1u);
    }
    local.clusterIndex = 0;
    remote.clusterIndex = 1;
    myClusterCfg = &local;
  }
  void TearDown() override { myClusterCfg = nullptr; }
  Errno send(ClusterConfiguration& cc, uint8_t type, uint32_t from, std::vector<char> body) {
    RpcContext ctx;
    ctx.ccP = &cc;
    ctx.hdr.msg_type = type;
    ctx.hdr.sender_addr = from;
    ctx.hdr.msg_len = uint32_t(body.size());
    ctx.nodeChar.clusterIndex = cc.clusterIndex;
    // Replies go to this process's own pending table, which has none.
    ctx.incarnation.addr = myNodeAddr.get();
    replied = false;
    const Errno rc = cc.handleCCMsg(&ctx, body.empty() ? nullptr : body.data());
    replied = ctx.replied;
    return rc;
  }
  ClusterConfiguration local, remote;
  bool replied = false;
};

// The manager table is the local cluster's: a manager's report on a remote
// cluster's configuration is refused, and a remote node's query is served
// by the local table (which this node does not hold: 668).
TEST_F(ManagerRoles, ManagerTableMessagesOnARemoteConfigurationNeverAssert) {
  struct Case {
    uint8_t type;
    std::vector<char> body;
    Errno want;
  } cases[] = {
      {ccMsgQuerySGMgr, bytes({words(1), z("fs1")}), E_NOT_LEADER},
      {ccMsgResignSGMgr, bytes({words(2), z("fs1")}), E_INVAL},
      {ccMsgSGMgrRecovered, bytes({z("fs1")}), E_INVAL},
      {ccMsgUpdateSgId, bytes({words(2), z("fs1")}), E_INVAL},
      {ccMsgNewHomeForSg, bytes({std::string(sizeof(SgNewHomeStats), '\0')}), E_INVAL},
      {ccMsgUpdateSgStats,
       bytes({words(1), std::string(sizeof(SgNewHomeStats) + sizeof(newHomeStats), '\0')}),
       E_INVAL},
  };
  for (Case& c : cases) EXPECT_EQ(send(remote, c.type, 2, c.body), c.want) << int(c.type);
}

TEST_F(ManagerRoles, TheFileSystemListIsCopiedUnderTheTableLock) {
  local.cfgMgr = local.myAddr.get();
  {
    ThMutexHolder h(&local.mgrMutex);
    for (const char* name : {"fs1", "fs2", "fs3"})
      ASSERT_NE(local.findSGInfo(name, nullptr, 1), nullptr);
  }
  // The count as another thread may have read it before the entries came.
  local.nSGInfo = 0;
  EXPECT_EQ(send(local, ccMsgGetAllSGNames, 2, {}), E_OK);
  EXPECT_TRUE(replied);
  EXPECT_EQ(local.get_all_sg_names(), (std::vector<std::string>{"fs1", "fs2", "fs3"}));
  ThMutexHolder h(&local.mgrMutex);
  while (SGInfo* s = local.sgInfoList) {
    local.delSGInfo(s);
    delete s;
  }
}

// The takeover query makes its sender this node's configuration manager:
// it is taken only from a member of the group. The no-manager notice speaks
// for the manager: it is taken only from the manager.
TEST_F(ManagerRoles, RoleMessagesAreTakenOnlyFromTheNodeInTheRole) {
  local.addr2NodeInfo(2)->gpnStatus = NodeInfo::gpsNone;
  EXPECT_EQ(send(local, ccMsgTakeoverQuery, 2, {}), E_NOT_LEADER);
  EXPECT_EQ(send(local, ccMsgTakeoverQuery, 9, {}), E_NOT_LEADER);
  EXPECT_EQ(local.cfgMgr.get(), NodeAddr(1u));
  EXPECT_EQ(send(local, ccMsgNoMgr, 2, bytes({words(3), z("fs1")})), E_NOT_LEADER);
  EXPECT_FALSE(replied);
  EXPECT_EQ(send(local, ccMsgNoMgr, 1, bytes({words(3), z("fs1")})), E_OK);
  EXPECT_EQ(send(local, ccMsgTakeoverQuery, 1, {}), E_OK);
  EXPECT_TRUE(replied);
}

// Messages 17 and 18 set values of the whole daemon: taken from the local
// cluster's configuration manager, never from another member or from a
// node of another cluster.
TEST_F(ManagerRoles, ProcessWideSettingsAreTakenOnlyFromTheConfigurationManager) {
  const int32_t level = cfgValues.maxFeatureLevelAllowed, wait = cfgValues.wait4RQLD;
  const std::vector<char> value = bytes({std::string("\x39\x30\0\0", 4)});  // 12345
  struct Case {
    const char* what;
    ClusterConfiguration* cc;
    uint32_t from;
  } cases[] = {{"a member", &local, 2}, {"the manager of another cluster", &remote, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(send(*c.cc, ccMsgSetmaxFeatureLevelAllowed, c.from, value), E_NOT_LEADER) << c.what;
    EXPECT_EQ(send(*c.cc, ccMsgSetwait4RQLD, c.from, value), E_NOT_LEADER) << c.what;
    EXPECT_EQ(cfgValues.maxFeatureLevelAllowed, level) << c.what;
    EXPECT_EQ(cfgValues.wait4RQLD, wait) << c.what;
  }
  EXPECT_EQ(send(local, ccMsgSetmaxFeatureLevelAllowed, 1, value), E_OK);
  EXPECT_EQ(send(local, ccMsgSetwait4RQLD, 1, value), E_OK);
  EXPECT_EQ(cfgValues.maxFeatureLevelAllowed, 12345);
  EXPECT_EQ(cfgValues.wait4RQLD, 12345);
  cfgValues.maxFeatureLevelAllowed = level;
  cfgValues.wait4RQLD = wait;
}

// A well-formed remote assertion stops this node only when a member of its
// own group sends it; from anyone else it is refused and this node goes on.
TEST_F(ManagerRoles, ARemoteAssertionFromOutsideTheGroupIsRefused) {
  const std::vector<char> body = bytes({words(4), z("file.cpp"), z("x != 0")});
  struct Case {
    const char* what;
    ClusterConfiguration* cc;
    uint32_t from;
  } cases[] = {
      {"a node of another cluster", &remote, 2},
      {"a node this one does not know", &local, 9},
      {"a listed node not in the group", &local, 2},
  };
  local.addr2NodeInfo(2)->gpnStatus = NodeInfo::gpsNone;
  for (Case& c : cases) {
    std::vector<char> b = body;
    RpcContext ctx;
    ctx.ccP = c.cc;
    ctx.hdr.sender_addr = c.from;
    ctx.hdr.msg_len = uint32_t(b.size());
    EXPECT_EQ(ClusterConfiguration::CCHandleAssert(&ctx, b.data()), E_NOT_LEADER) << c.what;
  }
}

// The expel notice names the node whose expel request the leader takes:
// only the leader (the configuration manager) names another node; a
// member speaks only for itself. The Pyxolon export setting is taken from
// the configuration manager alone, on the local cluster.
TEST_F(ManagerRoles, NoticesAndSettingsAreTakenOnlyFromTheNodesThatMayGiveThem) {
  struct Case {
    const char* what;
    ClusterConfiguration* cc;
    uint8_t type;
    uint32_t from;
    std::vector<char> body;
    Errno want;
  } cases[] = {
      {"a member names another", &local, ccMsgExpelPrintMsg, 2, bytes({words(1)}), E_NOT_LEADER},
      {"a member names itself", &local, ccMsgExpelPrintMsg, 2, bytes({std::string("\2\0\0\0", 4)}),
       E_OK},
      {"the leader names a member", &local, ccMsgExpelPrintMsg, 1, bytes({std::string("\2\0\0\0", 4)}),
       E_OK},
      {"a member's setting", &local, ccMsgSetPyxolonExport, 2, bytes({words(1)}), E_NOT_LEADER},
      {"another cluster's manager", &remote, ccMsgSetPyxolonExport, 1, bytes({words(1)}),
       E_NOT_LEADER},
  };
  for (Case& c : cases) EXPECT_EQ(send(*c.cc, c.type, c.from, c.body), c.want) << c.what;
  EXPECT_EQ(local.ccPyxolonExport, 0u);
  EXPECT_EQ(send(local, ccMsgSetPyxolonExport, 1, bytes({std::string("\7\0\0\0", 4)})), E_OK);
  EXPECT_EQ(local.ccPyxolonExport, 1u) << "a flag";
}

// A remote command runs only for an up member of this node's own cluster;
// every other sender is refused with a log line.
TEST_F(ManagerRoles, ARemoteCommandFromOutsideTheGroupIsRefused) {
  ErrorLogOn log;
  const std::vector<char> body = bytes({words(1), z("/bin/true")});
  local.addr2NodeInfo(2)->gpnStatus = NodeInfo::gpsNone;
  local.addr2NodeInfo(1)->status = NodeUp;
  struct Case {
    const char* what;
    ClusterConfiguration* cc;
    uint32_t from;
  } cases[] = {
      {"a node of another cluster", &remote, 0x01000001u},
      {"a node this one does not know", &local, 9},
      {"a listed node not in the group", &local, 2},
  };
  for (Case& c : cases) EXPECT_EQ(send(*c.cc, ccMsgQERemote, c.from, body), E_PERM) << c.what;
  local.addr2NodeInfo(1)->status = NodeDown;
  EXPECT_EQ(send(local, ccMsgQERemote, 1, body), E_PERM) << "a member that is down";
  EXPECT_EQ(log.count({"refused ", " from ",
                       ": remote command from a node that is not an up member of this cluster"}),
            4);
}

}  // namespace
