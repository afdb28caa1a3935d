// The keyed form of message tables: rows land at their type whatever order
// they are written in, names come from the enumerators, unlisted types of a
// table with gaps carry its name and no handler. The rows a table must not
// have are refused by the compiler (MsgTableCompile.cpp, driven by ctest).

#include "classes/zvcomm/MsgTable.h"

#include <gtest/gtest.h>

#include <cstring>

#include "classes/zvcomm/RpcContext.h"
#include "tasking/threads/Thread.h"
#include "tests/support/ErrorLogOn.h"

namespace {

enum DemoType : uint8_t { demoFirst = 0, demoSecond = 1, demoFourth = 3, DEMO_NTYPES = 5 };

Errno first(RpcContext*, char*) { return 11; }
Errno second(RpcContext*, char*) { return 12; }

constexpr ZvcMsgTable<3> whole = zvcMsgTable<3>({
    ZVC_MSG(demoSecond, second, ZVC_FLAG_DIRECT),
    ZVC_MSG(2, nullptr, 0),
    ZVC_MSG(demoFirst, first, ZVC_FLAG_FAILED_OK | ZVC_FLAG_BEFORE_JOIN),
});
constexpr ZvcMsgTable<DEMO_NTYPES> gaps = zvcMsgTable<DEMO_NTYPES>(
    {ZVC_MSG(demoFourth, second, 0), ZVC_MSG(demoFirst, first, 0)}, "demoMsg");

TEST(MsgTable, RowsLandAtTheirTypeWithTheEnumeratorsName) {
  EXPECT_EQ(whole[0].handler, first);
  EXPECT_EQ(whole[1].handler, second);
  EXPECT_STREQ(whole[0].name, "demoFirst");
  EXPECT_STREQ(whole[1].name, "demoSecond");
  EXPECT_EQ(whole[0].flags, ZVC_FLAG_FAILED_OK | ZVC_FLAG_BEFORE_JOIN);
  EXPECT_EQ(whole[1].flags, ZVC_FLAG_DIRECT);
  EXPECT_EQ(whole[2].handler, nullptr);
  for (size_t t : {size_t(1), size_t(2), size_t(4)}) {
    EXPECT_EQ(gaps[t].handler, nullptr) << t;
    EXPECT_STREQ(gaps[t].name, "demoMsg") << t;
  }
  EXPECT_STREQ(gaps[3].name, "demoFourth");
}

TEST(MsgTable, ARegisteredTableDispatchesByType) {
  ASSERT_EQ(zvcRegisterService(9, 1, gaps), E_OK);
  EXPECT_STREQ(zvcMsgName(9, demoFourth), "demoFourth");
  EXPECT_STREQ(zvcMsgName(9, 2), "demoMsg");
  RpcContext ctx;
  ctx.hdr.service = 9;
  ctx.hdr.version = 1;
  Errno result = 0;
  ctx.hdr.msg_type = demoFourth;
  EXPECT_EQ(services.handleMsg(&ctx, nullptr, result), E_OK);
  EXPECT_EQ(result, 12);
  ctx.hdr.msg_type = 1;
  EXPECT_EQ(services.handleMsg(&ctx, nullptr, result), E_OPNOTSUPP);
  // A thread that serves a message is named after it in dumps.
  char buf[ThreadNameBufSize];
  EXPECT_STREQ(ThreadName2String(ThNameFirstMsgHandler + (9 | demoFourth << 8), buf),
               "Msg handler demoFourth");
  EXPECT_STREQ(ThreadName2String(ThNameFirstMsgHandler + (30 | demoFourth << 8), buf),
               "Msg handler unknown service");
}

// A request of service 9 (the table with gaps, registered) from a node.
RpcContext requestOf(uint8_t type, uint32_t sender) {
  EXPECT_EQ(zvcRegisterService(9, 1, gaps), E_OK);
  RpcContext ctx;
  ctx.hdr.service = 9;
  ctx.hdr.msg_type = type;
  ctx.hdr.sender_addr = sender;
  return ctx;
}

TEST(MsgTable, ARefusalIsTheHandlersResultAndIsLoggedWithTheMessageAndWhatWasWrong) {
  ErrorLogOn log;
  RpcContext ctx = requestOf(demoFirst, 3);
  EXPECT_EQ(zvcRefuse(&ctx, "short body"), E_INVAL);
  EXPECT_EQ(zvcRefuse(&ctx, "another cluster", 215), 215);
  EXPECT_EQ(zvcRefuseReply(NodeAddr(3u), 9, demoFourth, "short reply", 7), E_INVAL);
  EXPECT_FALSE(ctx.replied);
  EXPECT_EQ(log.count({"refused demoFirst (service 9) from ", ": short body"}), 1);
  EXPECT_EQ(log.count({"refused demoFirst (service 9) from ", ": another cluster"}), 1);
  EXPECT_EQ(log.count({"refused the reply to demoFourth (service 9) from ", ": short reply"}), 1);
}

// A peer that sends the same bad message again and again writes one entry
// of it: the others of the minute are counted for the summary after it.
// Another sender, another cause or another place of refusal is an entry of
// its own.
TEST(MsgTable, RefusalsOfOneCauseAreLoggedOnceAMinute) {
  ErrorLogOn log;
  RpcContext ctx = requestOf(demoFourth, 5);
  for (int i = 0; i < 100000; i++) EXPECT_EQ(zvcRefuse(&ctx, "flooded"), E_INVAL);
  EXPECT_EQ(log.count({"refused demoFourth (service 9) from ", ": flooded"}), 1);
  ctx.hdr.sender_addr = 6;
  for (int i = 0; i < 3; i++) zvcRefuse(&ctx, "flooded");
  EXPECT_EQ(log.count({"refused demoFourth (service 9) from ", ": flooded"}), 2);
  for (int i = 0; i < 3; i++) zvcRefuse(&ctx, "another cause");
  EXPECT_EQ(log.count({"refused demoFourth (service 9) from ", ": another cause"}), 1);
  zvcRefuse(&ctx, "flooded");  // the same cause refused at another place
  EXPECT_EQ(log.count({"refused demoFourth (service 9) from ", ": flooded"}), 3);
  // The summaries wait for the minute's end.
  zvcRefusalSummaries();
  EXPECT_EQ(log.count({" more demoFourth (service 9) from "}), 0);
}

}  // namespace
