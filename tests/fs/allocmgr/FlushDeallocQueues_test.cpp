// The flush of every node's dealloc queues of a file system, sent by this
// node to itself through the RPC layer: the message as a node receives it,
// and what each answer does to the sender.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "fs/allocmgr/AllocService.h"
#include "tests/stripe/SGWorld.h"

namespace {

using sgtest::SGWorld;

// What the recording handler saw, and the error it answers with (0: a reply).
struct Seen {
  int messages = 0;
  uint8_t type = 0;
  std::vector<char> body;
  Errno answer = E_OK;
} seen;

Errno recordFlush(RpcContext* ctx, char* data) {
  seen.messages++;
  seen.type = ctx->hdr.msg_type;
  seen.body.assign(data, data + ctx->hdr.msg_len);
  if (seen.answer != E_OK) return seen.answer;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

Errno unexpected(RpcContext*, char*) {
  seen.messages += 1000;
  return E_INVAL;
}

constexpr ZvcMsgTable<ALLOC_NTYPES> recordingTable = [] {
  ZvcMsgTable<ALLOC_NTYPES> t{};
  for (uint32_t i = 0; i < ALLOC_NTYPES; i++) t[i] = {unexpected, "unexpected", 0};
  t[allocMsgTypeFlushDealloc] = {recordFlush, "recorded", 0};
  return t;
}();

class FlushDeallocQueuesTest : public SGWorld {
 protected:
  void SetUp() override {
    SGWorld::SetUp();
    myNodeAddr = NodeAddr(cc_->myAddr);
    Errno made = E_OK;
    if (thePendMsgTab == nullptr) thePendMsgTab = new PendMsgTab(made);
    ASSERT_EQ(made, E_OK);
    ASSERT_EQ(zvcRegisterService(AllocService, 1, recordingTable), E_OK);
    seen = Seen{};
  }
};

TEST_F(FlushDeallocQueuesTest, EveryNodeIsSentFlagsTwelveHexAndOnlyAnUnknownAnswerPanics) {
  // Answers that leave nothing queued unflushed pass: done, or no block
  // allocation map there (125). Any other leaves frees unapplied.
  const struct Row {
    const char* fs;
    Errno answer;
    Errno result;
    bool panicked;
  } rows[] = {
      {"fs1", E_OK, E_OK, false},
      {"fs2", E_CANCELED, E_OK, false},
      {"fs3", E_INVAL, E_PANIC, true},
      {"fs4", E_IO, E_PANIC, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fs);
    StripeGroup* sg = makeFS(r.fs, 1);
    ASSERT_NE(sg, nullptr);
    seen = Seen{};
    seen.answer = r.answer;
    sgtest::ConsoleCapture console;
    EXPECT_EQ(sg->flushDeallocQueues(), r.result);
    EXPECT_EQ(sg->isPanicked(), r.panicked);
    // The panic names the send's result (one slot neither answered nor
    // failed) and the node's answer.
    const std::string said = "File System c1:" + std::string(r.fs) +
                             " unmounted by the system with return code 65536 reason code " +
                             std::to_string(int(r.answer));
    if (r.panicked)
      EXPECT_NE(console.text().find(said), std::string::npos) << console.text();
    else
      EXPECT_EQ(console.text().find("unmounted by the system"), std::string::npos) << console.text();
    // Not the manager: its list of mount nodes is not known here, so this
    // node alone is sent the flush.
    ASSERT_EQ(seen.messages, 1);
    EXPECT_EQ(seen.type, allocMsgTypeFlushDealloc);
    // uid, then one record: header {type 18, length 24, time 0}, flags 0x12
    // and a zero word.
    ASSERT_EQ(seen.body.size(), 8u + 24u);
    EXPECT_EQ(memcmp(seen.body.data(), sg->sgDesc.uid.words, 8), 0);
    const char* rec = seen.body.data() + 8;
    EXPECT_EQ(rd32(rec), 18u);
    EXPECT_EQ(rd32(rec + 4), 24u);
    EXPECT_EQ(rd64(rec + 8), 0u);
    EXPECT_EQ(rd32(rec + 16), 0x12u);
    EXPECT_EQ(rd32(rec + 20), 0u);
  }
}

}  // namespace
