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
  } cases[] = {
      {ccMsgQERemote, bytes({words(1)}), "flags without command"},
      {ccMsgQERemote, bytes({words(1), "/bin/x"}), "unterminated command"},
      {ccMsgQERemote, bytes({words(1), z(std::string(519, 'x'))}), "command too long"},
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
    EXPECT_EQ(cc.handleCCMsg(&ctx, c.body.empty() ? nullptr : c.body.data()), E_INVAL) << c.what;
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

}  // namespace
