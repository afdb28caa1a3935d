// Service 8 on a file system of the table in the test process: its
// registration, and the node's handler reached through the RPC layer by
// messages this node sends itself, on a client that records what it was
// asked and answers as it is told.

#include "fs/allocmgr/AllocService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "inode/FileSystem.h"
#include "tests/fs/allocmgr/FakeAllocClient.h"
#include "tests/fs/allocmgr/ServiceToSelf.h"
#include "tests/stripe/SGWorld.h"

namespace {

using sgtest::SGWorld;
using allocsvctest::FakeClient;

// What findClient hands out. SetUp points it at the fixture's client and TearDown clears it; a
// test sets it null to play a file system that has a map but no client. It lives outside the
// fixture because the finder is a plain function that is given only the stripe group.
FakeClient* theClient = nullptr;
// The finder's holds not yet released: the map may go only at 0.
int clientHolds = 0;
// A file system without its block allocation map has no client.
AllocClientOps* findClient(StripeGroup* sg) {
  // A null here takes no hold, so a refused lookup must not be followed by a release.
  AllocClientOps* c = sg->fsP != nullptr && sg->fsP->allocMapP != nullptr ? theClient : nullptr;
  if (c != nullptr) clientHolds++;
  return c;
}
void releaseClient(AllocClientOps*) { clientHolds--; }

using allocsvctest::record;

// The offsets count from the start of the record, its header included. The word at 40 only says
// that a reference is present, and byte 45 holds its number of copies: 3 writes 1 and 3, and 0
// leaves both zero for an allocation without a reference.
std::vector<char> allocBlock(int32_t disk, int32_t amount, uint8_t refCopies) {
  std::vector<char> r = record(allocMsgTypeAllocBlock, std::vector<uint32_t>(16, 0));
  wr32(r.data() + 28, uint32_t(disk));
  wr32(r.data() + 32, uint32_t(amount));
  wr32(r.data() + 40, refCopies != 0);
  r[45] = char(refCopies);
  return r;
}
// n is the count the record claims and elems the number of three-word elements it really carries,
// so the two can be made to disagree: dealloc(1, 3, 2) claims three, carries two and is expected
// to be refused with 22.
std::vector<char> dealloc(uint32_t region, int32_t n, int elems) {
  std::vector<uint32_t> w = {region, uint32_t(n)};
  for (int i = 0; i < elems; i++) w.insert(w.end(), {1, uint32_t(i + 1), 0});
  return record(allocMsgTypeDeallocBlock, w);
}

class AllocServiceTest : public SGWorld {
 protected:
  void SetUp() override {
    SGWorld::SetUp();
    sg_ = makeFS("fs1", 2);
    sg_->fsP = FileSystem::newFileSystem(sg_);
    ASSERT_NE(sg_->fsP, nullptr);
    sg_->fsP->allocMapP = fakeMap();
    myNodeAddr = NodeAddr(cc_->myAddr);
    ASSERT_EQ(init_alm_comm(), E_OK);
    // Messages to this node itself go through the RPC layer's table.
    Errno made = E_OK;
    // The table outlives the test, as TearDown leaves it in place. When it already exists, made
    // keeps its E_OK and the assertion below still holds.
    if (thePendMsgTab == nullptr) thePendMsgTab = new PendMsgTab(made);
    ASSERT_EQ(made, E_OK);
    theClient = &client_;
    clientHolds = 0;
    setAllocClientFinder(findClient, releaseClient);
  }
  void TearDown() override {
    // Checked before the finder is withdrawn, so every test also proves that each hold taken was
    // given back.
    EXPECT_EQ(clientHolds, 0);
    setAllocClientFinder(nullptr);
    theClient = nullptr;
    // The planted map is really the address of an int, so it comes off before the file system is
    // deleted.
    sg_->fsP->allocMapP = nullptr;
    delete sg_->fsP;
    sg_->fsP = nullptr;
    SGWorld::TearDown();
  }
  std::vector<char> body(std::vector<std::vector<char>> recs) { return allocsvctest::body(sg_, recs); }
  // type is that of the whole message and is independent of the type inside each record; tests mix
  // the two on purpose.
  Errno send(uint8_t type, std::vector<char> b, std::vector<char>* reply) {
    return allocsvctest::send(cc_, type, b, reply);
  }

  StripeGroup* sg_ = nullptr;
  // Serves only as a non-null pointer; nothing may read through it as a map.
  SGAllocMap* fakeMap() { return reinterpret_cast<SGAllocMap*>(&fakeMap_); }

  int fakeMap_ = 0;
  FakeClient client_;
};

// It has to send a reply itself, since the sender's E_OK is the sign that the message came here.
Errno managerSaw(RpcContext* ctx, char*) {
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

TEST_F(AllocServiceTest, TheTableNamesNineteenTypesAndRoutesThem) {
  for (uint32_t t = 0; t < ALLOC_NTYPES; t++) {
    EXPECT_STREQ(services.msgName(AllocService, uint8_t(t)), allocMsgName(t)) << t;
    EXPECT_EQ(services.handlerFlags(AllocService, uint8_t(t)), 0u) << t;
  }
  // The comparison is letter for letter, so this spelling is part of what is expected.
  EXPECT_STREQ(services.msgName(AllocService, 18), "allocMsgTyepFlushDealloc");
  // The manager's types reach the manager's handler, 125 without one.
  for (uint8_t t : {3, 4, 5, 6, 7, 8, 9, 10, 16, 17}) {
    EXPECT_EQ(send(t, body({record(t, {0, 0})}), nullptr), E_CANCELED) << int(t);
    setAllocManagerHandler(managerSaw);
    EXPECT_EQ(send(t, body({record(t, {0, 0})}), nullptr), E_OK) << int(t);
    // Withdrawn in each round so that the next type starts without a handler again.
    setAllocManagerHandler(nullptr);
  }
  // The client's reach this one.
  for (uint8_t t : {11, 12, 13, 14, 15, 18}) {
    std::vector<char> reply;
    // Record type 99 is unknown, so the handler answers it with a 24-byte error reply. The message
    // as a whole still gives E_OK, because a record's error travels in its own reply.
    EXPECT_EQ(send(t, body({record(99, {0, 0})}), &reply), E_OK) << int(t);
    EXPECT_EQ(reply.size(), 24u) << int(t);
  }
}

TEST_F(AllocServiceTest, ABatchIsAnsweredRecordByRecordInOrder) {
  struct Case {
    const char* what;
    std::vector<std::vector<char>> recs;
    std::vector<std::pair<uint32_t, Errno>> replies;  // length, error
    std::string calls;
  };
  // Only the stated length is wrong in these two. With no usable length the next record can't be
  // found, so the batch ends after the error reply.
  std::vector<char> zeroLen = record(allocMsgTypeFlushDealloc, {0, 0}, 0);
  std::vector<char> pastEnd = record(allocMsgTypeFlushDealloc, {0, 0}, 64);
  // Empty calls mean the client was never asked. For the masked flush, 0x2013 goes in and the
  // client sees 19, which is 0x13, so the 0x2000 bit is dropped. A dealloc count of 0 is valid and
  // does reach the client.
  const Case cases[] = {
      {"alloc then dealloc", {allocBlock(1, 8, 0), dealloc(7, 2, 2)}, {{32, 0}, {24, 0}},
       "flag2 alloc8 release flag2 dealloc7:2/2 release "},
      {"open and close cursor", {record(16, {0, 0}), record(17, {0, 0})}, {{24, 22}, {24, 22}}, ""},
      {"revoke", {record(13, {4})}, {{20, 0}}, "flag2 revoke4 release "},
      {"reduce", {record(12, std::vector<uint32_t>(14, 1))}, {{40, 0}}, "flag0 reduce release "},
      {"begin recovery", {record(11, [] { std::vector<uint32_t> w(18, 0); w[0] = 1; w[4] = 200; return w; }())},
       {{40, 0}}, "flag2 phase1 phase2 mstatus200 release "},
      {"flush flags masked", {record(18, {0x2013, 0})}, {{24, 0}}, "flush19 "},
      {"disk outside", {allocBlock(2, 8, 0), allocBlock(-2, 8, 0)}, {{32, 22}, {32, 22}}, ""},
      {"amount outside", {allocBlock(-1, 0, 0), allocBlock(0, 33, 0)}, {{32, 22}, {32, 22}}, ""},
      {"reference of three copies", {allocBlock(0, 4, 3), allocBlock(0, 4, 2)}, {{32, 22}, {32, 0}},
       "flag2 alloc4 release "},
      {"dealloc counts", {dealloc(1, -1, 0), dealloc(1, 577, 0), dealloc(1, 3, 2), dealloc(1, 0, 0)},
       {{24, 22}, {24, 22}, {24, 22}, {24, 0}}, "flag2 dealloc1:0 release "},
      {"short record then more", {record(15, {1}), record(18, {0, 0})}, {{24, 22}, {24, 0}}, "flush0 "},
      {"length below a header stops", {zeroLen, record(18, {0, 0})}, {{24, 22}}, ""},
      {"length past the message stops", {record(18, {0, 0}), pastEnd}, {{24, 0}, {24, 22}}, "flush0 "},
      {"unknown type", {record(99, {0, 0})}, {{24, 22}}, ""},
  };
  for (const Case& c : cases) {
    client_.calls.clear();
    std::vector<char> reply;
    // Every batch goes out under the alloc type, so each record must be picked by its own type.
    ASSERT_EQ(send(allocMsgTypeAllocBlock, body(c.recs), &reply), E_OK) << c.what;
    size_t off = 0;
    for (size_t i = 0; i < c.replies.size(); i++) {
      ASSERT_LE(off + 20, reply.size()) << c.what << " reply " << i;
      EXPECT_EQ(rd32(reply.data() + off), rd32(c.recs[i].data())) << c.what << " reply " << i;
      EXPECT_EQ(rd32(reply.data() + off + 4), c.replies[i].first) << c.what << " reply " << i;
      EXPECT_EQ(Errno(int32_t(rd32(reply.data() + off + 16))), c.replies[i].second)
          << c.what << " reply " << i;
      // Replies differ in size, so the walk steps by each one's stated length: alloc then dealloc
      // goes from 0 to 32 to 56. The check after the loop then catches a reply too many.
      off += rd32(reply.data() + off + 4);
    }
    EXPECT_EQ(off, reply.size()) << c.what;
    EXPECT_EQ(client_.calls, c.calls) << c.what;
  }
}

TEST_F(AllocServiceTest, AllocReplyCarriesTheAddressAndAFailedFlushPanicsButAnswersZero) {
  std::vector<char> reply;
  ASSERT_EQ(send(14, body({allocBlock(0, 8, 0)}), &reply), E_OK);
  ASSERT_EQ(reply.size(), 32u);
  EXPECT_EQ(rd64(reply.data() + 8), 80u);
  // Byte 20 is the first after the error word and 31 the last of the reply, so a shifted or cut
  // address would show.
  EXPECT_EQ(uint8_t(reply[20]), 0xA0);
  EXPECT_EQ(uint8_t(reply[31]), 0xAB);

  client_.flushErr = E_IO;
  ASSERT_EQ(send(18, body({record(18, {0x10, 0}, -1, 0)}), &reply), E_OK);
  ASSERT_EQ(reply.size(), 24u);
  // The flush error is absent from the reply; the panic checked below is its only trace here.
  EXPECT_EQ(rd32(reply.data() + 16), 0u);
  EXPECT_EQ(rd64(reply.data() + 8), 0u);
  EXPECT_TRUE(sg_->isPanicked());
  // Panicked: the message gets no records.
  EXPECT_EQ(send(14, body({allocBlock(0, 8, 0)}), &reply), E_PANIC);
  EXPECT_EQ(client_.messages, (std::vector<Errno>{E_OK, E_OK, E_PANIC}));
}

TEST_F(AllocServiceTest, WhoMaySendAndWhatIsNotReady) {
  struct Case {
    const char* what;
    uint8_t type;
    std::vector<char> b;
    // 1 stands for this node and any other value for a foreign one.
    uint32_t mgr;
    bool noMap, noClient;
    Errno result;
  };
  DiskUID other;
  other.words[0] = 0x12345678;
  other.words[1] = 9;
  // Long enough to hold a uid, so the lookup is what fails; the four-byte body below can't hold
  // one and gives E_INVAL instead.
  std::vector<char> unknown(8 + 24, '\0');
  memcpy(unknown.data(), other.words, 8);
  const Case cases[] = {
      {"reduce from a node neither manager", 12, body({record(12, std::vector<uint32_t>(14, 1))}), 7, false, false, E_NOT_A_MEMBER},
      {"begin recovery from a node neither manager", 11, body({record(11, std::vector<uint32_t>(18, 0))}), 7, false, false, E_NOT_A_MEMBER},
      {"unknown file system", 14, unknown, 1, false, false, E_CANCELED},
      {"no uid", 14, std::vector<char>(4, '\0'), 1, false, false, E_INVAL},
      {"no block map", 15, body({dealloc(1, 0, 0)}), 1, true, false, E_CANCELED},
      {"no client", 15, body({dealloc(1, 0, 0)}), 1, false, true, E_CANCELED},
  };
  client_.messages.clear();
  for (const Case& c : cases) {
    client_.mgr = c.mgr;
    sg_->mgrAddr = c.mgr == 1 ? cc_->myAddr : NodeAddr(c.mgr);
    // Set afresh in each round, so one case's missing map or client doesn't carry into the next.
    sg_->fsP->allocMapP = c.noMap ? nullptr : fakeMap();
    theClient = c.noClient ? nullptr : &client_;
    client_.calls.clear();
    EXPECT_EQ(send(c.type, c.b, nullptr), c.result) << c.what;
    EXPECT_EQ(client_.calls, "") << c.what;
    EXPECT_EQ(clientHolds, 0) << c.what;
  }
  // Counted where the file system has a client.
  EXPECT_EQ(client_.messages, (std::vector<Errno>{E_NOT_A_MEMBER, E_NOT_A_MEMBER}));
  sg_->fsP->allocMapP = fakeMap();
  theClient = &client_;
  // A manager's order inside a node's message is refused all the same.
  client_.mgr = 7;
  // Both the client's manager and the file system's must be another node, or this sender would
  // still be entitled to give the order.
  sg_->mgrAddr = NodeAddr(7u);
  std::vector<char> reply;
  ASSERT_EQ(send(14, body({record(13, {4}), allocBlock(0, 1, 0)}), &reply), E_OK);
  // 20 bytes for the refused revoke and 32 for the allocation: a refusal doesn't stop the batch.
  ASSERT_EQ(reply.size(), 20u + 32u);
  EXPECT_EQ(rd32(reply.data() + 16), uint32_t(E_NOT_A_MEMBER));
  EXPECT_EQ(client_.calls, "flag2 alloc1 release ");
}

TEST_F(AllocServiceTest, NoReplyBufferPanicsTheFileSystem) {
  auto saved = allocReplyBufferGet;
  allocReplyBufferGet = [](size_t) -> char* { return nullptr; };
  EXPECT_EQ(send(14, body({allocBlock(0, 8, 0)}), nullptr), E_PANIC);
  // The hook is global, so it is put back before the remaining checks and later tests.
  allocReplyBufferGet = saved;
  EXPECT_TRUE(sg_->isPanicked());
  // The panic comes before any record is worked on.
  EXPECT_EQ(client_.calls, "");
}

TEST_F(AllocServiceTest, RepliesStopAtTheReplyBuffer) {
  // 2000 revokes of 16 bytes would need 40000 bytes of replies.
  std::vector<std::vector<char>> recs(2000, record(13, {}, 16));
  std::vector<char> reply;
  ASSERT_EQ(send(13, body(recs), &reply), E_OK);
  EXPECT_LE(reply.size(), size_t(AllocReplyBufBytes));
  // A revoke cut down to its header gets the 24-byte error reply, not the usual 20. No remainder
  // means the replies end on a whole one.
  EXPECT_EQ(reply.size() % 24, 0u);
}

}  // namespace
