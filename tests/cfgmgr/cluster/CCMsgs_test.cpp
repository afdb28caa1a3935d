// Records of the cluster-configuration service: what a peer sends is checked
// before use, and a bad record is refused, never trusted.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/GroupProtocol.h"
#include "cfgmgr/cluster/Pinger.h"
#include "classes/zvcomm/ZvcRpc.h"

namespace {

TEST(CCMsgs, NodeRecordRoundTripAndByteOrder) {
  NodeInfo ni;
  ni.iaddr = IpAddr(0x0300000Au);
  ni.nodeNumber = 9;
  ni.clusterId = 0x0102030405060708ull;
  snprintf(ni.name, sizeof ni.name, "node9");
  IpAddr x[2] = {IpAddr(0x0400000Au), IpAddr(0x0500000Au)};
  ni.setXAddrs(x, 2);
  char buf[128];
  const int len = encodeNodeRec(buf, &ni, 3, JNIF_LOCAL | JNIF_QUORUM);
  EXPECT_EQ(len, nodeRecSize(2, "node9"));
  // 32 bytes of fixed part, 8 for two extra addresses of 4 bytes, and 8 for the name: "node9" with
  // its terminator takes 6 and is padded to a multiple of 4.
  EXPECT_EQ(len, 32 + 8 + 8);
  NodeRec r;
  int got;
  ASSERT_EQ(decodeNodeRec(buf, len, false, &r, &got), E_OK);
  EXPECT_EQ(got, len);
  EXPECT_EQ(r.f.addr, 3u);
  EXPECT_EQ(r.f.nodeNumber, 9);
  EXPECT_STREQ(r.name, "node9");
  EXPECT_EQ(r.xaddrs[1].addr, 0x0500000Au);
  // The same record from a node of the other byte order.
  JNIFixed f;
  // The fixed part is copied out, swapped and copied back, since a char buffer need not be aligned
  // for a JNIFixed. The name and the extra addresses stay as they were.
  memcpy(&f, buf, sizeof f);
  cnvJNIFixed(&f);
  memcpy(buf, &f, sizeof f);
  // The true argument says that the sender has the other byte order, so the decoder must undo the
  // swap above to get 9 again.
  ASSERT_EQ(decodeNodeRec(buf, len, true, &r, &got), E_OK);
  EXPECT_EQ(r.f.nodeNumber, 9);
  EXPECT_EQ(r.f.iaddr, 0x0300000Au);  // addresses are never converted
}

TEST(CCMsgs, MalformedRecordsAreRefused) {
  NodeInfo ni;
  snprintf(ni.name, sizeof ni.name, "n");
  char good[64];
  // The valid record that each case spoils: no extra addresses and the name "n", so 32 + 4 = 36
  // bytes, with the name at byte 32 and its terminator at 33.
  const int len = encodeNodeRec(good, &ni, 1, JNIF_LOCAL);
  struct Case {
    const char* what;
    int offset;  // byte to change, -1 none
    uint8_t value;
    int room;    // bytes offered
  };
  const Case cases[] = {
      {"shorter than the fixed part", -1, 0, 20},
      {"length beyond the buffer", 4, 200, len},
      {"too many extra addresses", 6, 9, len},
      {"length not a multiple of 4", 4, uint8_t(len - 1), len},
      {"name without its terminator", 33, 'x', len},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buf[64];
    memcpy(buf, good, sizeof buf);
    if (c.offset >= 0) buf[c.offset] = char(c.value);
    // Overwriting byte 33 alone would not do, as a padding byte after it could still end the name.
    // Everything from byte 32 to the record's end becomes 'x'.
    if (c.offset == 33) memset(buf + 32, 'x', size_t(len - 32));
    NodeRec r;
    int got;
    EXPECT_EQ(decodeNodeRec(buf, c.room, false, &r, &got), E_INVAL);
  }
  // Random bytes never get past the checks into a bad read.
  std::mt19937 rng(7);
  // The fixed seed gives the same 20000 buffers on each run, and i & 1 alternates between the two
  // byte orders.
  for (int i = 0; i < 20000; i++) {
    char buf[96];
    for (char& b : buf) b = char(rng());
    NodeRec r;
    ClusterRec cr;
    int got;
    const int room = int(rng() % sizeof buf);
    // Random bytes may happen to form a valid record, so acceptance is no failure. What must hold
    // is that an accepted record claims no more than the room offered, which is at most 95 bytes
    // here.
    if (decodeNodeRec(buf, room, i & 1, &r, &got) == E_OK) {
      EXPECT_LE(got, room);
    }
    if (decodeClusterRec(buf, room, i & 1, &cr, &got) == E_OK) {
      EXPECT_LE(got, room);
    }
  }
}

TEST(CCMsgs, GroupChangeLayoutAndClusterIndexRewrite) {
  // The values go in by position, so the check on seq also relies on its being the third member,
  // the one that receives 5.
  GroupChange gc{{1, 2}, {3, 4}, 5, 6, 7, 8, 9};
  cnvGroupChange(&gc);
  EXPECT_EQ(gc.seq, __builtin_bswap32(5u));
  // The cluster index goes into the top byte: address 7 with index 2 becomes 0x02000007. NODE_NONE
  // and 0xFF800000 must come back unchanged.
  EXPECT_EQ(setciAddr(0x00000007u, 2), 0x02000007u);
  EXPECT_EQ(setciAddr(NODE_NONE, 2), NODE_NONE);
  EXPECT_EQ(setciAddr(0xFF800000u, 2), 0xFF800000u);
}

TEST(CCMsgs, MembershipUpdateRefusesBadCountsAndUnknownNodes) {
  ClusterConfiguration cc;
  cc.addNode(1, IpAddr(1), nullptr);
  NodeAddr list[2] = {1, 77};
  // The negative row adds up to 1, a plausible total, so checking the sum alone would let it
  // through. The list has just two entries, so the oversized count has to be refused before the
  // list is walked that far.
  const struct {
    const char* what;
    int nSame, nChange;
  } cases[] = {{"no nodes", 0, 0}, {"negative", -1, 2}, {"beyond the table", 1, MAX_NODES},
               {"an unknown node", 1, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    GroupChange gc{};
    gc.nSame = c.nSame;
    gc.nChange = c.nChange;
    EXPECT_EQ(cc.gpnStatusUpdateM(NodeInfo::gpsJoining, &gc, list), E_INVAL);
  }
  // The same cc has just refused four updates and must still accept a good one. With nSame 0 and
  // nChange 1, the first list entry, node 1, is the one that changes.
  GroupChange ok{};
  ok.nChange = 1;
  EXPECT_EQ(cc.gpnStatusUpdateM(NodeInfo::gpsJoining, &ok, list), E_OK);
  EXPECT_EQ(cc.addr2NodeInfo(1)->gpnStatus, NodeInfo::gpsJoining);
}

TEST(CCMsgs, DestListPutsSelfFirst) {
  NodeAddr list[3] = {4, 2, 9};
  // The result is a new array that the caller must release with delete[]. Here self is 2, so {4,
  // 2, 9} becomes {2, 4, 9}.
  NodeAddr* d = makeDestList(3, list, 2);
  EXPECT_EQ(d[0], 2u);
  EXPECT_EQ(d[1], 4u);
  EXPECT_EQ(d[2], 9u);
  delete[] d;
}

TEST(CCMsgs, AMemberRefusingTheBallotEndsTheLeadersGroup) {
  ZvcReply ok, failed, refused, other;
  ok.status = zvc_success;
  failed.status = zvc_node_failed;
  failed.error = 233;
  refused.status = zvc_handler_error;
  refused.error = E_NOT_LEADER;
  other.status = zvc_recv_failed;
  other.error = 110;
  // The last two rows pass the same result but want different answers, so the replies have to
  // decide. A handler error carrying E_NOT_LEADER ends the group, while a failed node or a failed
  // receive gives E_OK.
  const struct {
    const char* what;
    int result;
    std::vector<ZvcReply> replies;
    Errno want;
  } cases[] = {
      {"all answered", 0, {ok, ok}, E_OK},
      {"only failed nodes", 1, {ok, failed}, E_OK},
      {"a member refused the ballot", 0x10000, {ok, refused}, E_NOT_LEADER},
      {"another failure", 0x10000, {other, ok}, E_OK},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckGroupChangeReplies(c.result, int(c.replies.size()), c.replies.data()), c.want);
  }
}

TEST(Pinger, ChecksumAndEchoRequest) {
  uint8_t pkt[PING_PACKET_SIZE];
  Pinger::encodeEcho(pkt, 0x1234, 7);
  // Type 8 with code 0 is an ICMP echo request.
  EXPECT_EQ(pkt[0], 8);
  EXPECT_EQ(pkt[1], 0);
  // A packet with its checksum in place sums to zero.
  EXPECT_EQ(Pinger::in_cksum(reinterpret_cast<uint16_t*>(pkt), PING_PACKET_SIZE), 0);
  const uint8_t odd[3] = {0x01, 0x02, 0x03};
  EXPECT_EQ(Pinger::in_cksum(reinterpret_cast<const uint16_t*>(odd), 3),
            uint16_t(~(0x0201 + 0x0300)));
}

}  // namespace

namespace {

// A probe reply carries the responder's extra addresses and the leader's,
// so that a prober whose address check failed learns the pair to use; a
// reply that announces more than it holds is refused.
TEST(CCMsgs, ProbeReplyCarriesTheExtraAddresses) {
  ProbeReply in;
  in.result = Errno(11);
  in.flags = 3;
  in.primary = IpAddr(0x0100000Au);
  in.nX = 2;
  in.xaddrs[0] = IpAddr(0x0101A8C0u);
  in.xaddrs[1] = IpAddr(0x0201A8C0u);
  in.leader = IpAddr(0x0200000Au);
  in.nL = 1;
  in.leaderX[0] = IpAddr(0x0301A8C0u);
  // Room for two full address lists, the responder's and the leader's, at 4 bytes an address.
  char buf[PROBE_REPLY_FIXED + 8 * MAX_XADDRS];
  const int len = encodeProbeReply(in, buf);
  // Two extra addresses and one of the leader's, 3 * 4 = 12 bytes. The primary and leader
  // addresses are part of the fixed size.
  EXPECT_EQ(len, PROBE_REPLY_FIXED + 12);
  ZvcReply r;
  r.replyP = buf;
  r.replyLen = len;
  ProbeReply out;
  ASSERT_TRUE(decodeProbeReply(r, &out));
  EXPECT_EQ(out.result, Errno(11));
  EXPECT_EQ(out.flags, 3);
  EXPECT_EQ(out.primary, in.primary);
  ASSERT_EQ(out.nX, 2);
  EXPECT_EQ(out.xaddrs[1], in.xaddrs[1]);
  EXPECT_EQ(out.leader, in.leader);
  ASSERT_EQ(out.nL, 1);
  EXPECT_EQ(out.leaderX[0], in.leaderX[0]);
  // One byte short cuts into the last address, although the counts still announce all three; the
  // other length does not even hold the fixed part.
  for (int cut : {len - 1, PROBE_REPLY_FIXED - 1}) {
    r.replyLen = cut;
    EXPECT_FALSE(decodeProbeReply(r, &out)) << cut;
  }
  buf[6] = char(MAX_XADDRS + 1);
  // The loop above left replyLen below the fixed size, which would be refused whatever the count
  // says. Offering the whole buffer lets the changed byte 6 be examined.
  r.replyLen = int(sizeof buf);
  EXPECT_FALSE(decodeProbeReply(r, &out));
  r.replyP = nullptr;  // the test's own buffer
}

}  // namespace
