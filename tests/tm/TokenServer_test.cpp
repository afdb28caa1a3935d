// The token server's tables: the hash fold, which ids share a token, the
// client-node list growing and shrinking by its table, a traversal that
// survives the removal of the token it returned last, reference counting
// down to the destruction of a super token with ranges, and the sub-token
// states with stAwaitStable's answers.

#include <gtest/gtest.h>

#include <atomic>
#include <array>
#include <set>
#include <thread>

#include "lockmgr/BRSubpools.h"
#include "lockmgr/BRTree.h"
#include "tests/support/Eventually.h"
#include "tm/TmSubpools.h"
#include "tm/TmWorld.h"

namespace {

using namespace tmtest;

// With 32768 buckets the mask is 0x7fff and a fold is (h >> 15) ^ (h & 0x7fff), repeated until no
// bit lies above the mask. TokenHashTable(0) shows that 32768 is the floor, whatever count is
// expected.
TEST(TokenHashFunc, WordsWithinTheMaskLandUnfoldedLargerOnesFold) {
  TmProcess::get();
  TokenHashTable table(0);
  ASSERT_EQ(table.count, 32768u);
  ASSERT_EQ(table.shift, 15u);
  // The words are copied in host byte order with the type bytes at 8 and 9. Major 1 and minor 7
  // therefore read as 0x0701 on a little-endian machine.
  auto key = [](uint32_t w0, uint32_t w1, uint8_t maj, uint8_t min) {
    std::array<uint8_t, TokenKeyBytes> k{};
    memcpy(k.data(), &w0, 4);
    memcpy(k.data() + 4, &w1, 4);
    k[8] = maj;
    k[9] = min;
    return k;
  };
  struct Case {
    uint32_t w0, w1;
    uint8_t maj, min;
    uint32_t bucket;
  } cases[] = {
      {0x1234, 0, 0, 0, 0x1234},                 // within the mask
      {0x1000, 0x0234, 0, 0, 0x1234},            // the words are xored
      {0, 0, 1, 7, 0x0701},                      // the type bytes as a 16-bit value
      {0x8000, 0, 0, 0, 0x1},                    // one bit above: 1 ^ 0
      {0x12345678, 0, 0, 0, (0x2468 ^ 0x5678)},  // 0x12345678 >> 15 = 0x2468 (after one fold)
  };
  for (const Case& c : cases) {
    // The rows' buckets already fit the mask, the last being 0x2468 ^ 0x5678 = 0x7210, so the loop
    // leaves them alone. It only matters for a row whose bucket is written down before its last
    // fold.
    uint32_t want = c.bucket;
    while (want & ~table.mask) want = (want >> table.shift) ^ (want & table.mask);
    const auto k = key(c.w0, c.w1, c.maj, c.min);
    EXPECT_EQ(table.TokenHashFunc(k.data()), want) << std::hex << c.w0;
    EXPECT_LE(table.TokenHashFunc(k.data()), table.mask);
  }
  // Doubling from 32768 passes 65536, still below 100000, and stops at 131072 = 2^17, hence the
  // shift of 17.
  TokenHashTable big(100000);
  EXPECT_EQ(big.count, 131072u) << "doubles while below the expected count";
  EXPECT_EQ(big.shift, 17u);
}

class TokenTables : public DomainTest {};

// Types 2, 3, 7, 9 and 12 all map to the pair 1, 7 and so meet in one super token per file. Type 8
// has a super token of its own, and 10 and 11 are plain tokens with major type 0.
TEST_F(TokenTables, TypesNameTheirTokens) {
  struct Case {
    uint8_t type, maj, min;
  } cases[] = {{2, 1, 7}, {3, 1, 7}, {7, 1, 7}, {8, 1, 8}, {9, 1, 7}, {10, 0, 10}, {11, 0, 11},
               {12, 1, 7}};
  for (const Case& c : cases) {
    TokenID_t id = tokenId(sg, 1, 2, c.type);
    EXPECT_EQ(id.majType, c.maj) << int(c.type);
    EXPECT_EQ(id.minType, c.min) << int(c.type);
  }
  Token* inode = make(5, 2);
  Token* fcntl = make(5, 8);
  Token* alloc = make(5, 10);
  ASSERT_NE(inode, nullptr);
  EXPECT_TRUE(inode->isSuper());
  EXPECT_FALSE(alloc->isSuper());
  TokenID_t brId = tokenId(sg, 5, 0, 7);
  TokenID_t mnodeId = tokenId(sg, 5, 0, 3);
  TokenID_t inodeAllocId = tokenId(sg, 5, 0, 11);
  {
    TokenClassLock l(tc);
    // tcFindToken returns the token with a reference added, which br->tRelease gives back below
    // while the class lock is still held. thtLocate adds none, so its results are not released.
    Token* br = tc->tcFindToken(&brId);
    EXPECT_EQ(br, inode) << "BR shares the file's super token";
    EXPECT_EQ(getSubToken(inode, &brId), &static_cast<SuperToken*>(inode)->br);
    EXPECT_EQ(getSubToken(inode, &mnodeId), &static_cast<SuperToken*>(inode)->mnode);
    EXPECT_EQ(tc->hashTable->thtLocate(&mnodeId), inode);
    EXPECT_EQ(tc->hashTable->thtLocate(&inodeAllocId), nullptr) << "type 11 is a plain token of its own";
    br->tRelease(tc);
  }
  EXPECT_NE(inode, fcntl) << "fcntl tokens have a super token of their own";
  EXPECT_EQ(tc->nTokens, 3u);
  for (Token* t : {inode, fcntl, alloc}) release(t);
  EXPECT_EQ(tc->nTokens, 0u);
}

// Growing at nine nodes but shrinking only below four leaves a gap, so a list whose size moves
// around one of the limits is not rebuilt at each change.
TEST_F(TokenTables, ClientListsGrowAtTheNinthNodeAndShrinkBelowFour) {
  Token* t = make(9, 10);
  ClientNodeList& l = t->clients;
  std::vector<ClientNode*> nodes;
  for (int16_t n = 0; n < 8; n++) {
    nodes.push_back(new ClientNode(n));
    l.clInsert(nodes.back());
  }
  EXPECT_EQ(l.order, 0) << "eight nodes on the inline bucket";
  nodes.push_back(new ClientNode(8));
  l.clInsert(nodes.back());
  EXPECT_EQ(l.order, 2) << "the ninth node makes four buckets";
  for (ClientNode* n : nodes) EXPECT_EQ(l.clLocate(n->nodeId), n);
  EXPECT_EQ(l.clLocate(99), nullptr);

  for (int i = 8; i >= 4; i--) {
    // Removal leaves the buckets as they are, and only clResize shrinks them. Insertion needs no
    // such second call, as the ninth node above showed.
    l.clRemoveNoReorg(nodes[size_t(i)]);
    l.clResize();
  }
  EXPECT_EQ(l.size, 4);
  EXPECT_EQ(l.order, 2) << "four nodes stay at order 2";
  l.clRemoveNoReorg(nodes[3]);
  l.clResize();
  EXPECT_EQ(l.order, 0) << "three nodes go back to the inline bucket";
  for (int16_t n = 0; n < 3; n++) EXPECT_NE(l.clLocate(n), nullptr);

  // Many nodes: orders up the table and back.
  for (int16_t n = 100; n < 400; n++) l.clInsert(new ClientNode(n));
  EXPECT_EQ(l.order, 7) << "303 nodes: grown at 256";
  // The count is the three nodes left plus the 300 added. clInsert takes no token reference and
  // this test never called tHold for its nodes, so the 303 are not released and one release is
  // enough at the end.
  EXPECT_EQ(l.clEmptyList(), 303);
  EXPECT_EQ(l.order, 0);
  EXPECT_EQ(l.size, 0);
  release(t);
}

TEST_F(TokenTables, ATraversalSurvivesTheRemovalOfItsLastToken) {
  // Three tokens in one bucket: the same key words, three plain types.
  Token* a = make(0x40, 10);
  Token* b = make(0x40, 11);
  Token* c = make(0x41, 10);
  // The class lock is held over the whole walk and over the releases inside it, which call
  // tRelease directly for that reason.
  TokenClassLock l(tc);
  TokenHashTable* h = tc->hashTable;
  std::set<Token*> seen;
  Token* first = h->FirstTrash(0);
  ASSERT_NE(first, nullptr);
  seen.insert(first);
  // The token returned last goes away; the walk goes on from its successor.
  first->tRelease(tc);
  while (Token* t = h->NextTrash()) seen.insert(t);
  h->LastTrash();
  EXPECT_EQ(seen.size(), 3u);
  // The first token's only reference went during the walk. Its pointer is still compared here but
  // must not be followed.
  for (Token* t : {a, b, c})
    if (t != first) t->tRelease(tc);
  EXPECT_EQ(tc->nTokens, 0u);
}

TEST_F(TokenTables, ObjectTraversalsAreRefusedWhileAnotherThreadOwnsOne) {
  Token* a = make(0x50, 10);
  TokenHashTable* h = tc->hashTable;
  tc->tcLock();
  // Owned by this thread: another is refused, until it is given up.
  bool found = false;
  // The bucket of the token is not worked out here. Each one is tried until FirstObjTid returns
  // the token, and that traversal is then left open on purpose.
  for (uint32_t i = 0; i < h->count && !found; i++) found = h->FirstObjTid(int(i)) == a;
  ASSERT_TRUE(found);
  // A value that is neither null nor a token shows that the null checked below really came from
  // FirstObj.
  Token* other = reinterpret_cast<Token*>(1);
  // This thread holds the class lock while it joins, so the refusal has to come at once. A
  // FirstObj that waited for the lock or for the traversal would hang the test.
  std::thread([&] { other = h->FirstObj(0); }).join();
  EXPECT_EQ(other, nullptr);
  h->LastObjTid();
  tc->tcUnlock();
  release(a);
}

TEST_F(TokenTables, TheLastReleaseDestroysASuperTokenWithItsRanges) {
  // The subpools serve the whole process, so their use is compared with the figures from before
  // the test and not with zero.
  const int nodesBefore = int(brSubpools.serverNode->inUse);
  const int treesBefore = int(brSubpools.serverTree->inUse);
  const int supersBefore = tmSubpools.superToken->inUse;
  Token* t = make(0x60, 7);
  auto* s = static_cast<SuperToken*>(t);
  ASSERT_NE(s->br.tree, nullptr);
  // The token lock covers the changes to the range tree and the client list. It is dropped before
  // the releases, since the last one destroys the token together with its mutex.
  t->tLock();
  ASSERT_EQ(s->br.tree->btInsertRange(0, 99, 1, 2, &tc->ServerRanges), E_OK);
  ASSERT_EQ(s->br.tree->btInsertRange(200, 299, 2, 3, &tc->ServerRanges), E_OK);
  t->clients.clInsert(new ClientNode(2));
  t->tHold();  // the client node's reference
  t->tUnlock();
  EXPECT_GT(int(brSubpools.serverNode->inUse), nodesBefore);
  release(t);
  EXPECT_EQ(tc->nTokens, 1u) << "the client node keeps it";
  release(t);
  EXPECT_EQ(tc->nTokens, 0u);
  EXPECT_EQ(int(brSubpools.serverNode->inUse), nodesBefore) << "the tree's nodes went with it";
  EXPECT_EQ(int(brSubpools.serverTree->inUse), treesBefore);
  EXPECT_EQ(tmSubpools.superToken->inUse, supersBefore);
}

TEST_F(TokenTables, CopysetStateHoldsOneReference) {
  Token* t = make(0x70, 10);
  t->tLock();
  stChangeState(&t->base, tc, t, ST_COPYSET, 2);
  EXPECT_EQ(t->tRefCount.load(), 2);
  stChangeState(&t->base, tc, t, ST_COPYSET, 2);
  EXPECT_EQ(t->tRefCount.load(), 2) << "COPYSET again takes no second reference";
  EXPECT_EQ(t->base.stTransNode, 2);
  // The node passed with ST_STABLE is not kept: stTransNode goes to -1 even though 2 is given.
  // Leaving COPYSET gives back the one reference, so the count runs 1, 2, 2, 1.
  stChangeState(&t->base, tc, t, ST_STABLE, 2);
  EXPECT_EQ(t->tRefCount.load(), 1);
  EXPECT_EQ(t->base.stTransNode, -1);
  t->tUnlock();
  release(t);
}

// stAwaitStable on a sub-token in transition for node 2.
class AwaitStable : public TokenTables {
 protected:
  void SetUp() override {
    TokenTables::SetUp();
    t = make(0x80, 10);
    t->tLock();
    auto* cn = new ClientNode(3);
    // Node 3's last accepted sequence number is 10, so 10 and 9 are stale in the tests below and
    // 11 is the first to get past that check.
    cn->seqNum[0] = 10;
    t->clients.clInsert(cn);
    t->tHold();
    stChangeState(&t->base, tc, t, ST_ACQUIRING, 2);
    t->tUnlock();
  }
  void TearDown() override {
    t->tLock();
    // Ending the transition comes first, as it takes requests still queued for this token off the
    // wait queue along with their references. Then one reference goes back for each client node
    // removed, and last the one from make.
    stChangeState(&t->base, tc, t, ST_STABLE, -1);
    const int removed = t->clients.clEmptyList();
    t->tUnlock();
    for (int i = 0; i < removed; i++) release(t);
    release(t);
    TokenTables::TearDown();
  }
  // stAwaitStable is called with the token lock held. For this node, 1, it waits on the condvar
  // and gives the lock up meanwhile, which is how the tests can take it to end the wait.
  Errno await(int16_t node, int64_t seq) {
    Request r{};
    r.node = node;
    r.seqNum = seq;
    ZvcMsgHeader h{};
    h.sender_addr = uint32_t(node);
    h.msg_len = sizeof r;
    NodeChar nc;
    t->tLock();
    const Errno rc = stAwaitStable(&t->base, t, &h, &nc, nullptr, node, &r,
                                   reinterpret_cast<const char*>(&r), tc, 0);
    t->tUnlock();
    return rc;
  }
  // Until a thread of this node waits on the token's condvar.
  void waitForLocalWaiter() {
    // The flag is read under tMutex, so once it is seen the waiter has already let go of the mutex
    // to wait. A change made after that cannot be missed.
    waitUntil([&] {
      ThMutexHolder h(&t->tMutex);
      return (t->base.stFlags & STF_LOCAL_WAIT) != 0;
    });
  }
  // Sixty-four queues are shared by all tokens of the domain, picked by the low six bits of the
  // two key words xored: 0x80 and 0x41 give 0xC1, queue 1. A queue may thus hold requests for
  // several tokens.
  tmMsgQueue_t& queue() { return tc->waitQueues[(t->keyWord(0) ^ t->keyWord(1)) & 63]; }
  Token* t = nullptr;
};

TEST_F(AwaitStable, AnswersByNodeAndSequence) {
  EXPECT_EQ(await(2, 1), E_OK) << "the node of the transition goes on";
  EXPECT_EQ(await(3, 10), E_STALE_SEQ) << "not newer than the last accepted";
  EXPECT_EQ(await(3, 9), E_STALE_SEQ);
  const int32_t refs = t->tRefCount.load();
  EXPECT_EQ(await(3, 11), MSG_QUEUED) << "another node's request waits in the queue";
  EXPECT_EQ(t->tRefCount.load(), refs + 1) << "the queued request holds the token";
  EXPECT_TRUE(t->base.stFlags & STF_QUEUED);
  ASSERT_FALSE(queue().empty());
  EXPECT_EQ(queue().head->token, t);

  // The transition ends: the request moves to the global wait queue and
  // gives its reference back.
  t->tLock();
  stChangeState(&t->base, tc, t, ST_STABLE, -1);
  t->tUnlock();
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(t->tRefCount.load(), refs);
  tmMsgQElement_t* e;
  {
    // GlobalWaitQueue is guarded by GlobalClassTableMutex and not by the token or class lock.
    // Whoever dequeues an element has to destroy it.
    ThMutexHolder h(&GlobalClassTableMutex);
    e = GlobalWaitQueue.tmDequeue();
  }
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->header.sender_addr, 3u);
  tmMsgQElement_t::destroy(e);
  EXPECT_EQ(await(3, 12), E_OK) << "a stable sub-token lets everyone on";
}

// A node's requests wait up to a bound: the next is answered 11 (ask
// again), while another node's requests still wait.
TEST_F(AwaitStable, OneNodesQueuedRequestsAreBounded) {
  std::vector<std::pair<uint32_t, Errno>> answered;
  // tmReplyCodeP is a plain function pointer, so the lambda cannot capture and reaches the local
  // vector through this static pointer.
  static std::vector<std::pair<uint32_t, Errno>>* seenP;
  seenP = &answered;
  auto* const savedReply = tmReplyCodeP;
  tmReplyCodeP = [](const tmMsgQElement_t* e, Errno code) {
    seenP->emplace_back(e->header.sender_addr, code);
  };
  // Numbers go on from the last accepted 10. A repeated or lower one would be answered E_STALE_SEQ
  // and never reach the bound.
  int64_t seq = 10;
  for (int i = 0; i < TmQueuedPerNode; i++) ASSERT_EQ(await(3, ++seq), MSG_QUEUED) << i;
  EXPECT_EQ(await(3, ++seq), E_AGAIN);
  // Node 4 has no client node on this token, so there is no earlier number that could make its 1
  // stale.
  EXPECT_EQ(await(4, 1), MSG_QUEUED) << "another node's request";
  // Once its requests are answered, the node's requests wait again.
  queue().tmCleanup(tc, NodeAddr(3u));
  EXPECT_EQ(answered.size(), size_t(TmQueuedPerNode));
  EXPECT_EQ(await(3, ++seq), MSG_QUEUED);
  // Both nodes' requests are cleared while the test's reply function is in place. Any left over
  // would move to GlobalWaitQueue when TearDown makes the sub-token stable.
  queue().tmCleanup(tc, NodeAddr(3u));
  queue().tmCleanup(tc, NodeAddr(4u));
  tmReplyCodeP = savedReply;
}

TEST_F(AwaitStable, ThisNodeWaitsForTheTransitionToEnd) {
  std::atomic<Errno> rc{-100};
  std::thread waiter([&] { rc = await(1, 1); });
  waitForLocalWaiter();
  t->tLock();
  // The test sends no broadcast of its own here: stChangeState has to wake the local waiter.
  stChangeState(&t->base, tc, t, ST_STABLE, -1);
  t->tUnlock();
  waiter.join();
  EXPECT_EQ(rc.load(), E_OK);
}

TEST_F(AwaitStable, RecoveryOrDisablingDuringTheWaitEndIt) {
  for (int32_t state : {tcRecovering, tcDisabled}) {
    std::atomic<Errno> rc{-100};
    std::thread waiter([&] { rc = await(1, 1); });
    waitForLocalWaiter();
    t->tLock();
    tc->tcRecoveryState = state;
    // The sub-token stays in ST_ACQUIRING, so the waiter can only leave because of the recovery
    // state. The flag is cleared by hand, since one still set would let waitForLocalWaiter return
    // too early in the next round.
    t->base.stFlags &= ~STF_LOCAL_WAIT;
    t->tCondvar.broadcast(E_OK);
    t->tUnlock();
    waiter.join();
    EXPECT_EQ(rc.load(), state == tcRecovering ? E_RESTART : E_IO);
    tc->tcRecoveryState = tcActive;
  }
  tc->tcRecoveryState = tcDisabled;
  // Sequence 20 is new and the transition is still on, so in an active domain this request would
  // be queued.
  EXPECT_EQ(await(3, 20), E_IO) << "a disabled domain serves nothing";
  tc->tcRecoveryState = tcActive;
}

}  // namespace
