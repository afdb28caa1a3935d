// A write into this node's ballot file (service 18, type 4) is a quorum
// node's own sector: it is taken for the sender alone, never for the node
// its body names.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/PaxosDisk.h"
#include "cfgmgr/cluster/PaxosSector.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/RpcContext.h"
#include "tests/support/ScratchDir.h"

namespace {

class BallotWrite : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(makeDirs(root / "var/vlex/gen"), E_OK);
    setSysRoot(root.path());
    cc.initLocks();
    cc.clusterIndex = 0;
    for (int i = 1; i <= 3; i++) {
      NodeInfo* ni = cc.addNode(NodeAddr(uint32_t(i)), IpAddr(htonl(0x0A000000u + uint32_t(i))),
                                nullptr);
      ni->nodeNumber = i;
      ni->local = ni->quorum = 1;
    }
    cc.myAddr = NodeAddr(1u);
    myClusterCfg = &cc;
    ASSERT_EQ(PaxosDiskFile::pxFileInit(), E_OK);
  }
  void TearDown() override {
    myClusterCfg = nullptr;
    setSysRoot("");
  }
  // Node `sender` asks to write a sector of node `named` with ballot seq.
  Errno write(uint32_t sender, int32_t named, uint32_t seq) {
    char body[4 + PAXOS_SECTOR_SIZE] = {};
    wr32(body, uint32_t(named));
    PaxosSector s = freshPaxosSector(named);
    s.committed.mbal.seq = seq;
    encodePaxosSector(s, body + 4);
    RpcContext ctx;
    ctx.ccP = &cc;
    ctx.hdr.sender_addr = sender;
    ctx.hdr.msg_len = sizeof body;
    // The reply goes to this process's own pending table, which has none.
    ctx.incarnation.addr = myNodeAddr.get();
    return PaxosDiskFile::pxWriteHandler(&ctx, body);
  }
  // The committed ballot the file holds for node nn.
  uint32_t committedSeq(int32_t nn) {
    char data[PAXOS_DATA_SIZE];
    EXPECT_EQ(PaxosDiskFile::pxFileReadAllSectors(data), E_OK);
    for (int i = 0; i < PAXOS_VOTERS; i++) {
      const PaxosSector s = decodePaxosSector(data + i * PAXOS_SECTOR_SIZE);
      if (s.nn == nn) return s.committed.mbal.seq;
    }
    return 0;
  }
  ScratchDir root{"ballotwrite"};
  ClusterConfiguration cc;
};

TEST_F(BallotWrite, ASectorIsWrittenOnlyForItsSender) {
  EXPECT_EQ(write(2, 2, 40), E_OK);
  EXPECT_EQ(committedSeq(2), 40u);
  // Node 2 writing node 3's sector, and a node of no number.
  EXPECT_EQ(write(2, 3, 50), E_INVAL);
  EXPECT_EQ(write(7, 3, 50), E_INVAL);
  EXPECT_EQ(committedSeq(3), 0u);
  EXPECT_EQ(committedSeq(2), 40u);
}

}  // namespace
