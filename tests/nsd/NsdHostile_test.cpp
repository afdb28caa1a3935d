// Service 16 against a hostile peer: every message type with short, long,
// out-of-range and random data gets an error and never a crash, a hang or a
// buffer of the size the peer asks for.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "nsd/NsdDiskConfig.h"
#include "nsd/NsdServer.h"
#include "tests/support/ChildTable.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/SyncFixture.h"

namespace {

ClusterConfiguration* localCC = nullptr;

class NsdHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    synctest::syncTestSetUp();
    childTableInitOnce();
    // No administration script: a re-read that a GetInfo makes finds nothing.
    setSysRoot(dir.path());
    local.clusterIndex = 0;
    other.clusterIndex = 1;
    localCC = &local;
    saved = directoryHooks.byIndex;
    directoryHooks.byIndex = [](int i) -> NodeDirectory* { return i == 0 ? localCC : nullptr; };
    NsdDiskConfig::classInit();
    ASSERT_EQ(nsdServerInit(), E_OK);
  }
  void TearDown() override {
    NsdDiskConfig::classTerm();
    directoryHooks.byIndex = saved;
    setSysRoot("");
  }

  Errno send(uint8_t type, std::vector<char> data, bool swap = false, NodeDirectory* cc = nullptr) {
    RpcContext ctx;
    ctx.hdr.service = NSD_SERVICE;
    ctx.hdr.version = NSD_VERSION;
    ctx.hdr.msg_type = type;
    ctx.hdr.sender_addr = 7;
    ctx.hdr.msg_len = uint32_t(data.size());
    ctx.nodeChar.swap = swap;
    ctx.ccP = cc != nullptr ? cc : &local;
    // As the service's table dispatches it; a type without a row is the
    // registry's refusal.
    Errno rc = E_OK;
    const Errno looked = services.handleMsg(&ctx, data.empty() ? nullptr : data.data(), rc);
    if (looked != E_OK) return looked;
    EXPECT_NE(rc, E_LATER2) << "nothing is queued for a server that is not running";
    return rc;
  }

  ScratchDir dir{"nsdhostile"};
  ClusterConfiguration local, other;
  NodeDirectory* (*saved)(int) = nullptr;
};

std::vector<char> request(int64_t sector, int32_t nBytes) {
  uint8_t rec[NSD_REQ_LEN];
  encodeNsdRequest({NsdId::fromWords(1, 2), sector, nBytes}, rec);
  return std::vector<char>(rec, rec + sizeof rec);
}

TEST_F(NsdHostile, MalformedRequestsGetErrors) {
  struct Case {
    const char* what;
    uint8_t type;
    std::vector<char> data;
    Errno want;
  };
  const Case cases[] = {
      {"empty read", nsdMsgRead, {}, E_INVAL},
      {"short read", nsdMsgRead, std::vector<char>(19, 0), E_INVAL},
      {"short write", nsdMsgWrite, std::vector<char>(12, 0), E_INVAL},
      {"a read of 1 GiB", nsdMsgRead, request(0, 1 << 30), E_MSGSIZE},
      {"a negative byte count", nsdMsgWrite, request(0, -512), E_MSGSIZE},
      {"a negative sector", nsdMsgRead, request(-1, 512), E_INVAL},
      {"a read of a disk not served here", nsdMsgRead, request(0, 512), E_NODEV},
      {"short GetInfo", nsdMsgGetInfo, std::vector<char>(7, 0), E_INVAL},
      {"GetInfo of an unknown disk", nsdMsgGetInfo, std::vector<char>(8, 1), E_NODEV},
      {"short IOVerify", nsdMsgIOVerify, std::vector<char>(4, 0), E_INVAL},
      {"IOVerify of an unknown disk", nsdMsgIOVerify, request(0, 512), E_INVAL},
      {"short StartServer", nsdMsgStartServer, std::vector<char>(11, 0), E_INVAL},
      {"StartServer of an unknown disk", nsdMsgStartServer, std::vector<char>(12, 0), E_INVAL},
      {"StopServer of an unknown disk", nsdMsgStopServer, std::vector<char>(8, 0), E_INVAL},
      {"short QueryServer", nsdMsgQueryServer, std::vector<char>(3, 0), E_INVAL},
      {"short Fence", nsdMsgFence, std::vector<char>(6, 0), E_INVAL},
      {"a Fence that lists more NSDs than it holds", nsdMsgFence, {9, 0, 0, 0, 0, 0, 0, 0},
       E_INVAL},
      // Fencing admits nodes: a node that is not an up member may not ask.
      {"a Fence from a node that is not up", nsdMsgFence, std::vector<char>(8, 0), E_PERM},
      {"a type the service does not have", 33, std::vector<char>(20, 0), E_OPNOTSUPP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send(c.type, c.data), c.want);
  }
  // Read, Write, GetInfo and Fence from a node of another cluster.
  for (uint8_t t : {nsdMsgRead, nsdMsgWrite, nsdMsgGetInfo, nsdMsgFence})
    EXPECT_EQ(send(t, request(0, 512), false, &other), E_NSD_REMOTE);
}

TEST_F(NsdHostile, RandomBytesOfEveryType) {
  std::mt19937 rng(16);
  for (int i = 0; i < 3000; i++) {
    const uint8_t type = uint8_t(rng() % NSD_NTYPES);
    // Queries and control messages are answered (QueryServer of an unknown
    // disk says -1): those need a transport, so they are left out here.
    if (type == nsdMsgQueryServer || type == nsdMsgUnfenceServer || type == nsdMsgFence) continue;
    std::vector<char> data(rng() % 48);
    for (char& b : data) b = char(rng());
    const Errno rc = send(type, data, i & 1);
    EXPECT_NE(rc, E_OK) << int(type);
  }
}

}  // namespace
