// Requests that another node forwarded: from a node of another cluster only
// the remote ACL commands and the manager listing run; every other code
// ends with 1 before its handler is reached.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "cfgmgr/cmdconn/CmdHandler.h"
#include "cfgmgr/cmdconn/CmdLinks.h"
#include "cfgmgr/cmdconn/CmdTable.h"
#include "tasking/ipc/MsgQueue.h"
#include "tests/cfgmgr/cmdconn/CmdPeer.h"

namespace {

constexpr uint32_t Pid = 777;

class Origin : public CmdClusterLink {
 public:
  bool local = false;
  bool fromLocalClusterNode(const RpcContext*) override { return local; }
};

std::set<int> ran;
Errno recordRun(CmdCall& call) {
  ran.insert(call.code);
  return E_OK;
}

// Runs code as forwarded from a node of the origin's cluster; the result.
Errno runForwarded(int code) {
  CmdPeer peer;
  InitMessage req{};
  req.hdr.cmdCode = static_cast<uint8_t>(code);
  req.clientPid = Pid;
  std::thread program([&peer] {
    peer.read(CmdStreamHeaderSize);  // the argument request
    const Bytes args = cat({text0("prog"), text0("dump"), Bytes{0, 0}});
    Bytes h(CmdDataHeaderSize);
    encodeDataHeader(CmdDataHeader{0, 2, uint32_t(args.size()), Pid}, h.data());
    peer.write(cat({h, args}));
    // Nothing more to say: the daemon's end need not wait for answers.
    shutdown(peer.programFd, SHUT_WR);
    while (!peer.read(1).empty()) {
    }
  });
  alignas(16) char node[64] = {};
  const int fd = peer.daemonFd;
  peer.daemonFd = -1;
  const Errno rc = RunClientCmd(&req, fd, nullptr, reinterpret_cast<RpcContext*>(node));
  program.join();
  return rc;
}

TEST(CmdRemoteOrigin, OnlyAclAndManagerListingComeFromAnotherCluster) {
  Origin origin;
  setCmdClusterLink(&origin);
  const int codes[] = {14, 1, 24, 26, 30, 46, 47, 48};
  for (int code : codes) ASSERT_TRUE(registerCmdHandler(code, recordRun)) << code;
  for (bool local : {false, true}) {
    origin.local = local;
    ran.clear();
    for (int code : codes) {
      SCOPED_TRACE(std::to_string(code) + (local ? " from this cluster" : " from another"));
      const bool fromAnywhere = code == 46 || code == 47 || code == 30;
      EXPECT_EQ(runForwarded(code), local || fromAnywhere ? E_OK : E_PERM);
      EXPECT_EQ(ran.count(code), local || fromAnywhere ? 1u : 0u);
    }
  }
  for (int code : codes) registerCmdHandler(code, nullptr);
  setCmdClusterLink(nullptr);
}

}  // namespace
