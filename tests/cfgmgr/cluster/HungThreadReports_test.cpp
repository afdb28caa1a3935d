// Hung-thread reports as service 1 serves them: a node's report of its own
// thread is kept, converted from the sender's byte order; a short one, or
// one that names another node, is refused and changes nothing.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCService.h"
#include "classes/basic/ByteOrder.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "tests/cfgmgr/cluster/LocalNodes.h"

namespace {

class HungThreadReports : public testing::Test {
 protected:
  void SetUp() override {
    addLocalNodes(cc, 2, names, false);
    ASSERT_EQ(cc.init_cc_comm(), E_OK);
    ctx.ccP = &cc;
    ctx.hdr.service = CC_SERVICE;
    ctx.hdr.version = 1;
    ctx.hdr.msg_type = ccMsgUpdateHTInfo;
    ctx.hdr.sender_addr = 1;
    ctx.nodeChar.clusterIndex = 0;
    // Replies go to this process's own pending table, which has none.
    ctx.incarnation.addr = myNodeAddr.get();
  }
  // The record as a node of the given byte order sends it.
  std::vector<char> record(uint32_t node, bool swap) {
    std::vector<char> m(40, 0);
    const uint32_t words[] = {node, 0, 77, 65, 1000, 5, 3};
    const int at[] = {0, 4, 8, 12, 16, 20, 24};
    for (int k = 0; k < 7; k++) wr32(m.data() + at[k], sw32(words[k], swap));
    const uint64_t w = sw64(0x0102030405060708ull, swap);
    memcpy(m.data() + 32, &w, 8);
    return m;
  }
  // The lookup's result; the handler's goes to *err.
  Errno send(std::vector<char>& m, bool swap, Errno* err) {
    ctx.nodeChar.swap = swap ? 1 : 0;
    ctx.hdr.msg_len = uint32_t(m.size());
    return services.handleMsg(&ctx, m.data(), *err);
  }
  const char* names[2] = {"alpha", "beta"};
  ClusterConfiguration cc;
  RpcContext ctx;
};

TEST_F(HungThreadReports, ANodesOwnReportIsKeptInEitherByteOrder) {
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "other byte order" : "same byte order");
    std::vector<char> m = record(1, swap);
    Errno err = -1;
    ASSERT_EQ(send(m, swap, &err), E_OK) << "type 13 has a handler";
    EXPECT_EQ(err, E_OK);
    ASSERT_EQ(cc.hungThreads.size(), 1u) << "one entry per node";
    const HungThreadInfo& h = cc.hungThreads[0];
    EXPECT_EQ(h.node, NodeAddr(1u));
    EXPECT_EQ(h.thread, 77u);
    EXPECT_EQ(h.threadName, 65u);
    EXPECT_EQ(h.since.seconds, 1000u);
    EXPECT_EQ(h.since.nanoseconds, 5u);
    EXPECT_EQ(h.hangType, 3u);
    EXPECT_EQ(h.word32, 0x0102030405060708ull);
  }
}

TEST_F(HungThreadReports, BadReportsAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    uint32_t node;
    size_t len;
  } cases[] = {
      {"a report for another node", 0, 40},
      {"a report for no known node", 9, 40},
      {"one byte short", 1, 39},
      {"empty", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> m = record(c.node, false);
    m.resize(c.len);
    Errno err = E_OK;
    ASSERT_EQ(send(m, false, &err), E_OK);
    EXPECT_EQ(err, E_INVAL);
    EXPECT_TRUE(cc.hungThreads.empty());
  }
}

}  // namespace
