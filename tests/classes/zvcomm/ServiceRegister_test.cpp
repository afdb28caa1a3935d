#include "classes/zvcomm/ServiceRegister.h"

#include <gtest/gtest.h>

#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcServiceNames.h"

namespace {

// Every service's table as its owner would register it; handlers only where
// a test calls one.
struct Tables {
  ZvcMsgDesc rows[19][36];
  Tables() {
    for (int s = 0; s < 19; s++)
      for (int t = 0; t < kServiceNames[s].nTypes; t++)
        rows[s][t] = {nullptr, kServiceNames[s].names[t], kServiceNames[s].flags[t]};
  }
  void registerAll(ServiceRegister& r) {
    for (uint16_t s = 0; s < 19; s++)
      ASSERT_EQ(r.registerService(s, 1, uint8_t(kServiceNames[s].nTypes), rows[s]), E_OK);
  }
};

TEST(ServiceRegisterTest, AllNineteenServicesRegisterTheirTablesWithClassesInOrder) {
  ServiceRegister r;
  Tables t;
  t.registerAll(r);
  uint32_t expectClass = 3;
  int total = 0;
  for (uint16_t s = 0; s < 19; s++)
    for (uint8_t ty = 0; ty < kServiceNames[s].nTypes; ty++) {
      ZvcMsgHeader h{};
      h.service = s;
      h.msg_type = ty;
      EXPECT_EQ(r.classify(&h), expectClass++) << s << "/" << int(ty);
      EXPECT_STREQ(r.msgName(s, ty), kServiceNames[s].names[ty]);
      EXPECT_EQ(r.handlerFlags(s, ty), kServiceNames[s].flags[ty]);
      total++;
    }
  EXPECT_EQ(total, 232);
}

TEST(ServiceRegisterTest, NamesClassesAndFlagsOfReservedAndUnknownTypes) {
  ServiceRegister r;
  Tables t;
  t.registerAll(r);
  struct Row {
    uint16_t service;
    uint8_t type;
    const char* name;
    uint32_t cls;
    uint32_t flags;
  } rows[] = {
      {3, 200, "unknown message", 0, 0},   {0, 252, "getData", 1, 0},
      {18, 0, "GroupLeaderStartMsg", 230, 6}, {5, 251, "connect", 2, 4},
      {7, 255, "reply", 2, 5},             {7, 253, "handlerError", 2, 5},
      {7, 254, "internalError", 2, 5},     {7, 249, "unknown message", 2, 0},
      {3, 4, "unknown message", 0, 0},     {19, 0, "unknown service", 0, 0},
      {16, 1, "nsdMsgWrite", 0, 1},
  };
  for (const Row& w : rows) {
    ZvcMsgHeader h{};
    h.service = w.service;
    h.msg_type = w.type;
    EXPECT_STREQ(r.msgName(w.service, w.type), w.name) << w.service << "/" << int(w.type);
    if (w.cls != 0 || w.type >= 36 || w.service >= 19) {
      EXPECT_EQ(r.classify(&h), w.cls);
    }
    EXPECT_EQ(r.handlerFlags(w.service, w.type), w.flags) << w.service << "/" << int(w.type);
  }
  ServiceRegister empty;
  EXPECT_STREQ(empty.msgName(4, 0), "unknown service");
  EXPECT_EQ(empty.handlerFlags(4, 0), 0u);
  EXPECT_EQ(empty.handlerFlags(4, 255), 5u);
}

TEST(ServiceRegisterTest, RegisteringTheSameVersionAgainReplacesTheTableAndKeepsClasses) {
  ServiceRegister r;
  ZvcMsgDesc first[2] = {{nullptr, "a", 0}, {nullptr, "b", 2}};
  ZvcMsgDesc second[2] = {{nullptr, "A", 0}, {nullptr, "B", 2}};
  ASSERT_EQ(r.registerService(4, 1, 2, first), E_OK);
  ASSERT_EQ(r.registerService(4, 1, 2, second), E_OK);
  ZvcMsgHeader h{};
  h.service = 4;
  h.msg_type = 1;
  EXPECT_EQ(r.classify(&h), 4u);
  EXPECT_STREQ(r.msgName(4, 1), "B");
  // A new version of the service gets new classes; flags stay per type.
  ASSERT_EQ(r.registerService(4, 2, 2, second), E_OK);
  EXPECT_EQ(r.classify(&h), 6u);
  EXPECT_EQ(r.handlerFlags(4, 1), 2u);
}

TEST(ServiceRegisterTest, BrokenRegistrationsAreAssertions) {
  ZvcMsgDesc one[1] = {{nullptr, "a", 1}};
  ZvcMsgDesc other[1] = {{nullptr, "a", 2}};
  EXPECT_DEATH(
      {
        ServiceRegister r;
        r.registerService(19, 1, 1, one);
      },
      "service_no < MAX_SERVICES");
  EXPECT_DEATH(
      {
        ServiceRegister r;
        r.registerService(2, 1, 1, one);
        r.registerService(2, 2, 1, other);
      },
      "handlerFlagsP\\[i\\] == 0");
}

Errno seenHandler(RpcContext* ctx, char* data) {
  ctx->replied = true;
  return data == nullptr ? 7 : 8;
}

TEST(ServiceRegisterTest, HandlerLookupAnswers93And95AndPassesTheHandlersResult) {
  ServiceRegister r;
  ZvcMsgDesc table[6] = {{seenHandler, "h0", 0}, {nullptr, "h1", 0}, {nullptr, "h2", 0},
                         {nullptr, "h3", 0},     {nullptr, "h4", 0}, {nullptr, "none", 0}};
  ASSERT_EQ(r.registerService(7, 1, 6, table), E_OK);
  struct Row {
    uint16_t service, version;
    uint8_t type;
    uint32_t len;
    Errno rc, err;
  } rows[] = {
      {7, 1, 0, 0, E_OK, 7},    {7, 1, 0, 4, E_OK, 8},   {7, 2, 0, 0, ZE_NOSERVICE, -1},
      {7, 1, 5, 0, ZE_NOHANDLER, -1}, {7, 1, 30, 0, ZE_NOHANDLER, -1},
      {8, 1, 0, 0, ZE_NOSERVICE, -1}, {19, 1, 0, 0, ZE_NOSERVICE, -1},
      {7, 1, 255, 0, ZE_NOHANDLER, -1}, {7, 1, 252, 0, ZE_NOHANDLER, -1},
  };
  char data[4] = {};
  for (const Row& w : rows) {
    RpcContext ctx;
    ctx.hdr.service = w.service;
    ctx.hdr.version = w.version;
    ctx.hdr.msg_type = w.type;
    ctx.hdr.msg_len = w.len;
    Errno err = -1;
    EXPECT_EQ(r.handleMsg(&ctx, data, err), w.rc) << w.service << "/" << int(w.type);
    EXPECT_EQ(err, w.err);
  }
  r.getDataHandlerP = seenHandler;
  RpcContext ctx;
  ctx.hdr.msg_type = MSGT_GETDATA;
  Errno err = -1;
  EXPECT_EQ(r.handleMsg(&ctx, data, err), E_OK);
  EXPECT_EQ(err, 8);
}

}  // namespace
