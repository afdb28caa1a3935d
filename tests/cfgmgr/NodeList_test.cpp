// The node list as the administration script prints it: designations,
// domain suffix, duplicate addresses and the merge into node records.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "cfgmgr/ClusterConfiguration.h"

namespace {

// One input and the whole result it must give. A line that the parser skips is simply absent from
// want, so want.size() also fixes the expected count.
struct ListCase {
  const char* what;
  const char* text;
  const char* domain;  // given, or null to compute
  const char* wantDomain;
  // per line: name, quorum, contact, manager, new
  std::vector<std::tuple<std::string, int, int, int, int>> want;
};

TEST(NodeList, LinesDesignationsAndDomain) {
  // Designations depend on the other lines: with no quorum line at all even the client becomes
  // quorum, but once one line says quorum, an undesignated one such as c.d is a client. With a
  // null domain the common suffix is computed and cut: a.x.y and b.z.y share .y, leaving a.x and
  // b.z.
  const ListCase cases[] = {
      {"no quorum designated: all quorum, none contact",
       "1 10.0.0.1 a.x.y\n2 10.0.0.2 b.z.y client\n", nullptr, ".y",
       {{"a.x", 1, 0, 0, 0}, {"b.z", 1, 0, 0, 0}}},
      {"last word wins; unknown words ignored",
       "1 10.0.0.1 a quorum,nonquorum,frob\n2 10.0.0.2 b QUORUM,manager\n", nullptr, "",
       {{"a", 0, 0, 0, 0}, {"b", 1, 1, 1, 0}}},
      {"five fields skipped, six kept as a client",
       "1 10.0.0.1\n2 10.0.0.2 b.d quorum\n3 10.0.0.3 c.d\n", nullptr, ".d",
       {{"b", 1, 1, 0, 0}, {"c", 0, 0, 0, 0}}},
      {"given domain cut only where it ends a longer name",
       "1 10.0.0.1 a.ex.com quorum,new\n2 10.0.0.2 .ex.com quorum\n", ".ex.com", ".ex.com",
       {{"a", 1, 1, 0, 1}, {".ex.com", 1, 1, 0, 0}}},
      {"no common dotted suffix", "1 10.0.0.1 a.one\n2 10.0.0.2 b.two\n", nullptr, "",
       {{"a.one", 1, 0, 0, 0}, {"b.two", 1, 0, 0, 0}}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    NodeListText out;
    ASSERT_EQ(parseNodeList(c.text, c.domain, 1191, 77, &out), E_OK);
    EXPECT_STREQ(out.domain, c.wantDomain);
    // Fatal on a mismatch, because the loop below indexes want by out.count.
    ASSERT_EQ(out.count, int(c.want.size()));
    for (int i = 0; i < out.count; i++) {
      const TmpNodeInfo* t = out.lines[i];
      auto [name, q, contact, mgr, nw] = c.want[size_t(i)];
      EXPECT_EQ(t->name, name);
      EXPECT_EQ(t->quorum, q) << name;
      EXPECT_EQ(t->contactNode, contact) << name;
      EXPECT_EQ(t->manager, mgr) << name;
      EXPECT_EQ(t->newNode, nw) << name;
      EXPECT_EQ(t->local, 1);
      EXPECT_EQ(t->clusterId, 77u);
      EXPECT_EQ(t->index, i + 1);
    }
  }
}

TEST(NodeList, AddressBytesInOrderAndBadOnesSkipped) {
  NodeListText out;
  // 300 does not fit in an address byte, so the second line is dropped while the call still
  // returns E_OK.
  ASSERT_EQ(parseNodeList("7 10.91.0.3 n\n8 10.300.0.1 bad\n", nullptr, 1191, 1, &out), E_OK);
  ASSERT_EQ(out.count, 1);
  EXPECT_EQ(out.lines[0]->iaddr.addr, inet_addr("10.91.0.3"));
  EXPECT_EQ(out.lines[0]->nodeNumber, 7);
}

TEST(NodeList, MoreThanTheNodeLimitIs247) {
  std::string text;
  for (int i = 0; i <= MAX_NODES; i++)
    text += std::to_string(i) + " 10." + std::to_string(i / 65536) + "." +
            std::to_string((i / 256) % 256) + "." + std::to_string(i % 256) + " n\n";
  NodeListText out;
  EXPECT_EQ(parseNodeList(text.c_str(), nullptr, 1191, 1, &out), 247);
}

// The merge into records: new lines become provisional nodes; counts follow.
TEST(NodeList, MergeGivesProvisionalAddressesAndCounts) {
  ClusterConfiguration cc;
  cc.clusterIndex = 0;
  NodeListText out;
  ASSERT_EQ(parseNodeList("1 10.0.0.1 a quorum\n2 10.0.0.2 b new,quorum\n3 10.0.0.3 c\n", nullptr,
                          1191, 5, &out),
            E_OK);
  for (int i = out.count - 1; i >= 0; i--) ASSERT_EQ(cc.mergeNodeInfoM(out.lines[i]), E_OK);
  cc.updateCountsM();
  EXPECT_EQ(cc.nNodes, 3);
  EXPECT_EQ(cc.nLocalNodes, 3);
  EXPECT_EQ(cc.nNewNodes, 1);
  EXPECT_EQ(cc.nQuorumNodes, 1);  // the new quorum node does not count
  // The input gives no node address, so the record is looked up by its IP address. It is NodeDown,
  // yet hasFailed must stay false.
  const NodeAddr a = cc.findIpAddr(inet_addr("10.0.0.1"));
  EXPECT_TRUE(a.isProvisional());
  EXPECT_EQ(cc.addr2NodeInfo(a)->status, NodeDown);
  EXPECT_FALSE(cc.hasFailed(a, 0));  // provisional addresses never count as failed
}

}  // namespace
