/*
 * Checks a 32-bit node address: its cluster and node fields, its printed form and its parsing from
 * text. The fixture lists a TestDirectory as the local one, and addNode enters nodes in its list
 * and in one of its two tables. tostring is given no directory and depends on that listing, while
 * parse and addr2NodeInfo work on the directory they are given.
 */
#include "classes/basic/NodeAddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/TestDirectory.h"

namespace {

TEST(NodeAddr, FieldsAndSpecialValues) {
  // The top 8 bits are the cluster and the low 24 a signed node number: 0xFF800000 splits into 255
  // and 0x800000, which is -8388608. Negative numbers are special, and 0x10003 is provisional.
  struct Case {
    uint32_t addr;
    int cluster, node;
    bool special, provisional;
  } cases[] = {
      {0x00000005, 0, 5, false, false},
      {0x03000005, 3, 5, false, false},
      {0x00010003, 0, 0x10003, false, true},
      {0x007FFFFF, 0, 0x7FFFFF, false, true},
      {0xFF7FFFFF, 255, 0x7FFFFF, false, true},
      {0xFF800000, 255, -8388608, true, false},
      {NODE_NONE, 255, -1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    NodeAddr a(c.addr);
    EXPECT_EQ(a.clusterIndex(), c.cluster);
    EXPECT_EQ(a.nodeNumber(), c.node);
    EXPECT_EQ(a.isSpecial(), c.special);
    EXPECT_EQ(a.isProvisional(), c.provisional);
  }
  EXPECT_EQ(NodeAddr(), NODE_NONE);
}

class NodeAddrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cc = std::make_unique<TestDirectory>();
    cc->clusterIndex = 0;
    cc->listAsLocal();
  }
  // Runs before cc is destroyed, so the listing does not outlast the directory.
  void TearDown() override { TestDirectory::unlist(); }
  // The entries come from infos, so a test can add up to eight nodes. The caller picks the table,
  // which has to suit the address.
  NodeInfo* addNode(NodeAddr a, const char* ip, std::atomic<NodeInfo*>* table) {
    NodeInfo& ni = infos[nInfos++];
    ni.naddr = a;
    ni.iaddr = inet_addr(ip);
    ni.next = cc->nodeList;
    cc->nodeList = &ni;
    // Only the low 16 bits pick the slot: 3 and 0x10003 both use slot 3, each in its own table.
    table[a & 0xFFFF] = &ni;
    return &ni;
  }
  std::string text(NodeAddr a) {
    char buf[NODEADDR_STRLEN];
    return a.tostring(buf);
  }

  std::unique_ptr<TestDirectory> cc;
  NodeInfo infos[8];
  int nInfos = 0;
};

TEST_F(NodeAddrTest, PrintsTheNodesAddressWhenKnown) {
  addNode(5, "10.0.0.5", cc->nodesPP);
  addNode(0x10003, "10.0.0.33", cc->newNodesPP);
  // The all-ones address stands for a node whose address is not known, so it prints in the
  // bracketed form.
  addNode(7, "255.255.255.255", cc->nodesPP);
  struct Case {
    uint32_t addr;
    const char* want;
  } cases[] = {
      {5, "10.0.0.5"},
      {6, "<0:6>"},
      {0x10003, "10.0.0.33"},
      {7, "<0:7>"},           // a node without an address yet
      {0x03000005, "<3:5>"},  // a cluster this node does not know
      {NODE_NONE, "<255:-1>"},
      {0xFF800000, "<255:-8388608>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text(c.addr), c.want);
  }
  // With no directory listed, even a known node prints as its numbers. TearDown then calls unlist
  // a second time.
  TestDirectory::unlist();
  EXPECT_EQ(text(5), "<0:5>");
}

TEST_F(NodeAddrTest, LookupPicksTheTableByTheProvisionalBit) {
  NodeInfo* committed = addNode(3, "10.0.0.3", cc->nodesPP);
  NodeInfo* provisional = addNode(0x10003, "10.0.0.4", cc->newNodesPP);
  EXPECT_EQ(cc->addr2NodeInfo(3), committed);
  EXPECT_EQ(cc->addr2NodeInfo(0x10003), provisional);
  // The cluster byte is the caller's business.
  EXPECT_EQ(cc->addr2NodeInfo(0x05000003), committed);
  EXPECT_EQ(cc->addr2NodeInfo(0x05010003), provisional);
  // An empty slot gives null, and so do the special values below, which name no node.
  EXPECT_EQ(cc->addr2NodeInfo(4), nullptr);
  EXPECT_EQ(cc->addr2NodeInfo(4096), nullptr);
  EXPECT_EQ(cc->addr2NodeInfo(0x10000 | 4096), nullptr);
  EXPECT_EQ(cc->addr2NodeInfo(0xFF800000), nullptr);
  EXPECT_EQ(cc->addr2NodeInfo(NODE_NONE), nullptr);
}

TEST_F(NodeAddrTest, ParseFindsTheNodeByAddress) {
  addNode(5, "10.0.0.5", cc->nodesPP);
  NodeAddr a;
  EXPECT_EQ(a.parse(cc.get(), "10.0.0.5"), 0);
  EXPECT_EQ(a, 5u);

  // With a null directory a bad address still gives E_INVAL and a good one E_CANCELED, so the text
  // is judged before the directory is needed.
  struct Case {
    TestDirectory* cc;
    const char* text;
    Errno err;
  } cases[] = {
      {cc.get(), "10.0.0.6", E_NOENT},
      {nullptr, "10.0.0.5", E_CANCELED},
      {nullptr, "10.0.0.300", E_INVAL},
      {cc.get(), "", E_INVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NodeAddr b(77);
    EXPECT_EQ(b.parse(c.cc, c.text), c.err);
    // A failed parse keeps the old value.
    EXPECT_EQ(b, 77u);
  }
}

}  // namespace
