/*
 * Checks how a register of message tables, kept by service, version and type, numbers, names,
 * flags and dispatches messages. The parts depend on different keys: names follow the newest
 * version, flags belong to service and type across versions, and a handler is found only under the
 * exact version. Reserved type codes are answered apart from the tables, even for services that
 * were never registered. Each test builds its own register, so class numbers start afresh and the
 * tests don't depend on each other's order.
 */
#include "classes/zvcomm/ServiceRegister.h"

#include <gtest/gtest.h>

#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcMsgHeader.h"

namespace {
// The version stays zero although the tests register versions from 1 up, so the class is found
// without regard to it.
uint32_t classOf(const ServiceRegister& r, uint16_t service, uint8_t type) {
  ZvcMsgHeader h{};
  h.service = service;
  h.msg_type = type;
  return r.classify(&h);
}

TEST(ServiceRegisterTest, ClassesCountUpFromThreeInTheOrderTypesAreRegistered) {
  ServiceRegister r;
  ZvcMsgDesc three[3] = {{nullptr, "a", 0}, {nullptr, "b", 0}, {nullptr, "c", 0}};
  ZvcMsgDesc two[2] = {{nullptr, "x", 0}, {nullptr, "y", 0}};
  ZvcMsgDesc full[36] = {};
  // Services are registered out of numeric order to show that only the order of the calls counts:
  // 7 takes classes 3 to 5, 2 takes 6 and 7, and 18 takes 8 to 43 (8 + 35).
  ASSERT_EQ(r.registerService(7, 1, 3, three), E_OK);
  ASSERT_EQ(r.registerService(2, 1, 2, two), E_OK);
  ASSERT_EQ(r.registerService(18, 1, 36, full), E_OK);
  EXPECT_EQ(classOf(r, 7, 0), 3u);
  EXPECT_EQ(classOf(r, 7, 2), 5u);
  EXPECT_EQ(classOf(r, 2, 0), 6u);
  EXPECT_EQ(classOf(r, 2, 1), 7u);
  EXPECT_EQ(classOf(r, 18, 0), 8u);
  EXPECT_EQ(classOf(r, 18, 35), 43u);
  // Types not registered, and types past the table, have none.
  EXPECT_EQ(classOf(r, 7, 3), 0u);
  // Class 0 means "none", and 19, one past the highest service number, is answered with it rather
  // than with an assertion.
  EXPECT_EQ(classOf(r, 4, 0), 0u);
  EXPECT_EQ(classOf(r, 7, 200), 0u);
  EXPECT_EQ(classOf(r, 19, 0), 0u);
  // Reserved types share two classes in every service.
  for (uint16_t s : {0, 7, 18}) {
    // Classes 1 and 2 are taken by the reserved types, which is why registered types start at
    // three. Service 0 has no table here and gets them as well.
    EXPECT_EQ(classOf(r, s, MSGT_GETDATA), 1u);
    for (uint8_t t : {MSGT_CONNECT, MSGT_HANDLER_ERROR, MSGT_INTERNAL_ERROR, MSGT_REPLY})
      EXPECT_EQ(classOf(r, s, t), 2u) << s << "/" << int(t);
  }
}

TEST(ServiceRegisterTest, NamesComeFromTheNewestRegistrationAndReservedTypesHaveTheirOwn) {
  ServiceRegister r;
  ZvcMsgDesc v1[2] = {{nullptr, "first", 0}, {nullptr, "second", 0}};
  ZvcMsgDesc v2[1] = {{nullptr, "FIRST", 0}};
  ASSERT_EQ(r.registerService(5, 1, 2, v1), E_OK);
  EXPECT_STREQ(r.msgName(5, 1), "second");
  // The newer table has one type only. Type 1 then becomes unknown, with no fallback to "second"
  // of version 1.
  ASSERT_EQ(r.registerService(5, 2, 1, v2), E_OK);
  struct Row {
    uint16_t service;
    uint8_t type;
    const char* name;
  } rows[] = {
      {5, 0, "FIRST"},           {5, 1, "unknown message"},   {5, 200, "unknown message"},
      {3, 0, "unknown service"}, {19, 0, "unknown service"},  {5, 251, "connect"},
      {3, 252, "getData"},       {5, 253, "handlerError"},    {5, 254, "internalError"},
      {19, 255, "reply"},        {5, 249, "unknown message"}, {5, 250, "unknown message"},
  };
  for (const Row& w : rows)
    EXPECT_STREQ(r.msgName(w.service, w.type), w.name) << w.service << "/" << int(w.type);
}

TEST(ServiceRegisterTest, FlagsBelongToTheTypeAndReservedTypesHaveFixedOnes) {
  ServiceRegister r;
  ZvcMsgDesc table[3] = {{nullptr, "a", 6}, {nullptr, "b", 0}, {nullptr, "c", 1}};
  ASSERT_EQ(r.registerService(16, 1, 3, table), E_OK);
  // Another version may repeat them.
  ZvcMsgDesc same[3] = {{nullptr, "A", 6}, {nullptr, "B", 0}, {nullptr, "C", 1}};
  // Repeating equal flags is accepted; a conflicting value is an assertion, as a later test shows.
  ASSERT_EQ(r.registerService(16, 2, 3, same), E_OK);
  struct Row {
    uint16_t service;
    uint8_t type;
    uint32_t flags;
  } rows[] = {
      {16, 0, 6},   {16, 1, 0},   {16, 2, 1},   {16, 3, 0},   {4, 0, 0},    {19, 0, 0},
      {16, 251, 4}, {4, 251, 4},  {16, 252, 0}, {16, 253, 5}, {16, 254, 5}, {19, 255, 5},
      {16, 200, 0},
  };
  for (const Row& w : rows)
    EXPECT_EQ(r.handlerFlags(w.service, w.type), w.flags) << w.service << "/" << int(w.type);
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
  // The first table took classes 3 and 4, and replacing it used up none. Version 2 then takes 5
  // and 6, so type 1 moves from 4 to 6.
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
  // The statement runs in a child process, so the abort doesn't end the test run. The text is a
  // pattern matched against the child's error output, hence the escaped brackets below.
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

// The result tells whether the handler was given data: 7 for null, 8 otherwise.
Errno seenHandler(RpcContext* ctx, char* data) {
  ctx->replied = true;
  return data == nullptr ? 7 : 8;
}

// Two results are kept apart: the return value says whether a handler was found, and err carries
// what that handler returned. An unknown service or version gives 93, a type without a handler 95.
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
      {7, 1, 0, 0, E_OK, 7},    {7, 1, 0, 4, E_OK, 8},   {7, 2, 0, 0, E_PROTONOSUPPORT, -1},
      {7, 1, 5, 0, E_OPNOTSUPP, -1}, {7, 1, 30, 0, E_OPNOTSUPP, -1},
      {8, 1, 0, 0, E_PROTONOSUPPORT, -1}, {19, 1, 0, 0, E_PROTONOSUPPORT, -1},
      {7, 1, 255, 0, E_OPNOTSUPP, -1}, {7, 1, 252, 0, E_OPNOTSUPP, -1},
  };
  char data[4] = {};
  for (const Row& w : rows) {
    RpcContext ctx;
    ctx.hdr.service = w.service;
    ctx.hdr.version = w.version;
    ctx.hdr.msg_type = w.type;
    ctx.hdr.msg_len = w.len;
    // Reset for each row, so a remaining -1 proves that no handler ran.
    Errno err = -1;
    EXPECT_EQ(r.handleMsg(&ctx, data, err), w.rc) << w.service << "/" << int(w.type);
    EXPECT_EQ(err, w.err);
  }
  // The same reserved type gave 95 in the last row above; once this pointer is set, it is
  // dispatched without any table for the service.
  r.getDataHandlerP = seenHandler;
  RpcContext ctx;
  ctx.hdr.msg_type = MSGT_GETDATA;
  Errno err = -1;
  EXPECT_EQ(r.handleMsg(&ctx, data, err), E_OK);
  EXPECT_EQ(err, 8);
}

}  // namespace
