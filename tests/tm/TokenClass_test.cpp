// Token domains: finding and re-initialising a file system's domain, the
// class table's 512 slots, the prefetch-level tables and their derived
// rows, the recursive class lock and tcAwaitRecovery, quiescing and
// emptying a domain, the queues of deferred requests, and the dumps.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lockmgr/LockModes.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/support/DumpCapture.h"
#include "tests/support/Eventually.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "tm/TMDomain.h"
#include "tm/TmWorld.h"

namespace {

using namespace tmtest;

class Domains : public DomainTest {};

TEST_F(Domains, AnActiveDomainIsFoundAndADisabledOneReinitialisedInPlace) {
  EXPECT_EQ(AddNewDomain(sg, NodeAddr(2u)), tc) << "the active domain, server unchanged";
  EXPECT_EQ(tc->server, 1);
  // A successful lookup is paired with Domain2TClassRelease, and the pair is closed before the
  // domain is disabled below.
  TokenClass* found = Domain2TClass(sg->id);
  ASSERT_EQ(found, tc);
  Domain2TClassRelease(found);

  DisableTMDomain(tc);
  EXPECT_EQ(tc->tcRecoveryState, tcDisabled);
  TcClassSlot* slot = tc->slot;
  // The call that left server at 1 for an active domain takes the new node once the domain is
  // disabled. The slot was saved beforehand so that a move to another slot would show.
  EXPECT_EQ(AddNewDomain(sg, NodeAddr(3u)), tc) << "the same record, in the same slot";
  EXPECT_EQ(tc->slot, slot);
  EXPECT_EQ(tc->server, 3);
  EXPECT_EQ(tc->tcRecoveryState, tcActive);

  EXPECT_EQ(AddNewDomain(sg, NodeAddr(9u)), nullptr) << "no such node";
  EXPECT_EQ(AddNewDomain(sg, NodeAddr(0xFF800001u)), nullptr) << "a special address";
}

TEST_F(Domains, WithEverySlotTakenANewDomainIsDisabledAndCreationFails) {
  // Every slot not yet used is taken by this test's domain, as 512 file
  // systems would take them.
  const int used = TokenClassTableUsed;
  // Filling just the empty slots leaves other domains' entries alone, so the cleanup can recognise
  // its own entries by the pointer tc.
  for (int i = 0; i < TmClassTableSlots; i++)
    if (TokenClassTable[i].tc == nullptr) TokenClassTable[i].tc = tc;
  // The used count is raised together with the pointers so that both describe a full table; the
  // old count is kept in used and put back at the end.
  TokenClassTableUsed = TmClassTableSlots;
  StripeGroup* other = makeFS("fs512", 0x512);
  const int32_t savedType = cfgValues.clusterType;
  cfgValues.clusterType = CLUSTER_LC;
  TokenClass* out = nullptr;
  EXPECT_EQ(CreateTMDomain(NodeAddr(1u), other, &out), E_NOMEM);
  EXPECT_EQ(Domain2TClass(other->id), nullptr) << "not registered";
  cfgValues.clusterType = savedType;
  // The domain's own slot also holds tc and must survive, or the fixture's domain would drop out
  // of the table.
  for (int i = 0; i < TmClassTableSlots; i++)
    if (TokenClassTable[i].tc == tc && &TokenClassTable[i] != tc->slot) TokenClassTable[i].tc = nullptr;
  TokenClassTableUsed = used;
}

TEST_F(Domains, PrefetchLevelsChooseTheTables) {
  // Levels 0, 5 and -1 lie outside 1 to 4 and give the same table as level 2. Levels 3 and 4 share
  // the aggressive one.
  struct Case {
    int level;
    const opt_list* request;
  } cases[] = {{0, &multi_req}, {5, &multi_req}, {-1, &multi_req}, {1, &multi_req_none},
               {2, &multi_req}, {3, &multi_req_agr}, {4, &multi_req_agr}};
  for (const Case& c : cases) {
    // Both tables are reset for each case, so that a level cannot pass on a pointer left by the
    // level before it.
    tc->prefetchTable = &multi_req;
    tc->releaseTable = &multi_rel;
    sg->sgDesc.tokenPrefetchLevel = c.level;
    tc->setTokenPrefetchLevel();
    EXPECT_EQ(tc->prefetchTable, c.request) << c.level;
    EXPECT_EQ(tc->releaseTable, &multi_rel) << c.level;
  }
  for (int e = 0; e < OptEntries; e++)
    for (int i = 0; i < 6; i++)
      EXPECT_EQ(multi_req_none.entry[e][i].preferred, lmNL) << "level 1 asks for nothing";
}

TEST_F(Domains, DerivedRowsDropByteRangeAndDmapi) {
  // Row numbers are a base row plus flags: 17 is 1 + 16 (NO_BR), and 49 is 1 + 16 + 32 (NO_BR and
  // NO_DM). Column 5 is the byte-range token and column 2 the one that NO_DM drops.
  const auto& r = multi_req.entry;
  EXPECT_EQ(r[1][0].preferred, lmRF);  // READ Inode rf/ro
  EXPECT_EQ(r[1][0].fallback, lmRO);
  EXPECT_EQ(r[1][5].preferred, 1) << "READ BR ro";
  for (int i = 0; i < 6; i++) {
    // A derived row keeps the token type of a dropped column; its two modes alone become nl.
    EXPECT_EQ(r[17][i].type, r[1][i].type);
    if (i == 5) {
      EXPECT_EQ(r[17][i].preferred, lmNL);
      EXPECT_EQ(r[17][i].fallback, lmNL);
    } else {
      EXPECT_EQ(r[17][i].preferred, r[1][i].preferred) << i;
      EXPECT_EQ(r[17][i].fallback, r[1][i].fallback) << i;
    }
    const bool dropped = i == 5 || i == 2;
    // The cast gives both arms of the conditional the type uint8_t, so the comparison is between
    // the stored modes.
    EXPECT_EQ(r[49][i].preferred, dropped ? uint8_t(lmNL) : r[1][i].preferred) << i;
    EXPECT_EQ(r[49][i].fallback, dropped ? uint8_t(lmNL) : r[1][i].fallback) << i;
  }
  char name[32];
  optEntryName(17, name, sizeof name);
  EXPECT_STREQ(name, "READ NO_BR");
  optEntryName(49, name, sizeof name);
  EXPECT_STREQ(name, "READ NO_BR NO_DM");
  // Row 16 is the flag 16 on base row 0, and it prints as unused with its number instead of as a
  // NO_BR name.
  optEntryName(16, name, sizeof name);
  EXPECT_STREQ(name, "UNUSED16");
  EXPECT_EQ(multi_req_agr.entry[9][4].preferred, lmWF) << "aggressive SETATTR oplock wf/ro";
  EXPECT_EQ(multi_req_agr.entry[10][4].preferred, lmNL);
  EXPECT_EQ(multi_rel.kind[2][1].mode, lmRO);
  EXPECT_EQ(multi_rel.kind[2][2].mode, ReleaseKeep);
}

TEST_F(Domains, TheClassLockNestsAndAwaitingADisabledDomainReturnsAtOnce) {
  tc->tcLock();
  tc->tcLock();
  // tcLockNest counts the acquires beyond the first: 0 after one tcLock, 1 after two. The lock is
  // free for another thread only after as many unlocks.
  EXPECT_EQ(tc->tcLockNest, 1);
  std::atomic<bool> got{false};
  std::thread other([&] {
    tc->tcLock();
    got = true;
    tc->tcUnlock();
  });
  tc->tcUnlock();
  EXPECT_FALSE(got.load()) << "still held once";
  tc->tcRecoveryState = tcDisabled;
  EXPECT_EQ(tc->tcAwaitRecovery(), E_OK);
  // tcAwaitRecovery came back with the lock still held at the same depth, so the unlock that
  // follows is the one that lets the other thread in.
  EXPECT_EQ(tc->tcLockNest, 0);
  tc->tcUnlock();
  other.join();
  EXPECT_TRUE(got.load());
}

TEST_F(Domains, QuiesceDisablesWakesWaitersAndReleasesQueuedRequests) {
  TokenID_t id = tokenId(sg, 0x90, 0, 10);
  Token* t;
  {
    // The class lock is dropped before tLock is called. Tell handlers take a token's mutex first
    // and the class lock second, so holding them the other way round could deadlock.
    TokenClassLock l(tc);
    t = tc->tcGetToken(&id);
  }
  t->tLock();
  // The token has to be in a transition, since a stable one would give the two stAwaitStable calls
  // below nothing to wait for.
  stChangeState(&t->base, tc, t, ST_ACQUIRING, 2);
  // A request of node 3 waits in the queue, one of this node on the condvar.
  Request r{};
  r.node = 3;
  r.seqNum = 1;
  ZvcMsgHeader h{};
  h.sender_addr = 3;
  h.msg_len = sizeof r;
  NodeChar nc;
  EXPECT_EQ(stAwaitStable(&t->base, t, &h, &nc, nullptr, 3, &r, reinterpret_cast<const char*>(&r),
                          tc, 0),
            MSG_QUEUED);
  t->tUnlock();
  // The starting value -100 is no result the test expects, so E_IO can only come from the waiter's
  // call.
  std::atomic<Errno> local{-100};
  std::thread waiter([&] {
    Request mine{};
    mine.node = 1;
    t->tLock();
    // The node argument 1 makes this a local wait, although h still names node 3 as sender. The
    // call sleeps with tMutex released, which is what lets the poll below take it.
    local = stAwaitStable(&t->base, t, &h, &nc, nullptr, 1, &mine,
                          reinterpret_cast<const char*>(&mine), tc, 0);
    t->tUnlock();
  });
  // The quiesce must not start before the waiter sleeps, or its wake-up would not be exercised.
  // The flag is read under tMutex, which the waiter holds until it goes to sleep.
  waitUntil([&] {
    ThMutexHolder hold(&t->tMutex);
    return (t->base.stFlags & STF_LOCAL_WAIT) != 0;
  });

  EXPECT_EQ(tc->Trash_Domain(TrashQuiesce), E_OK);
  waiter.join();
  EXPECT_EQ(tc->tcRecoveryState, tcDisabled);
  EXPECT_EQ(local.load(), E_IO) << "woken, to a disabled domain";
  EXPECT_EQ(t->base.state(), ST_STABLE);
  EXPECT_FALSE(t->base.stFlags & STF_QUEUED);
  EXPECT_EQ(tc->revokeList, nullptr) << "no revoke request to answer";
  tmMsgQElement_t* e;
  {
    ThMutexHolder hold(&GlobalClassTableMutex);
    // GlobalWaitQueue is guarded by GlobalClassTableMutex, not by the class lock. The element
    // taken off it belongs to the taker, who destroys it.
    e = GlobalWaitQueue.tmDequeue();
  }
  ASSERT_NE(e, nullptr) << "the queued request is ready to run again";
  EXPECT_EQ(e->token, nullptr);
  tmMsgQElement_t::destroy(e);
  EXPECT_EQ(t->tRefCount.load(), 1) << "its reference went back";

  // Emptying removes the token with its client nodes.
  t->tLock();
  t->clients.clInsert(new ClientNode(2));
  // This hold stands for the client node: the count goes from 1 to 2, and back to 1 when the
  // creator's reference is released. The token therefore stays in the domain, and nTokens is still
  // 1.
  t->tHold();
  t->tUnlock();
  {
    TokenClassLock l(tc);
    t->tRelease(tc);  // the creator's
  }
  EXPECT_EQ(tc->nTokens, 1u);
  EXPECT_EQ(tc->Trash_Domain(TrashEmpty), E_OK);
  EXPECT_EQ(tc->nTokens, 0u);
  {
    TokenClassLock l(tc);
    // After the emptying t may no longer be used, so the check looks the token up by its id.
    EXPECT_EQ(tc->tcFindToken(&id), nullptr);
  }
}

TEST_F(Domains, EmptyingWhileTheSlotIsHeldIsRetried) {
  tc->slot->lock.acquireShared();
  // This thread holds the slot itself, so a call that waited for it would never return. After the
  // refusal the same call can simply be repeated.
  EXPECT_EQ(tc->Trash_Domain(TrashEmpty), E_AGAIN);
  tc->slot->lock.releaseShared();
  EXPECT_EQ(tc->Trash_Domain(TrashEmpty), E_OK);
}

// ---- Queues ------------------------------------------------------------------

tmMsgQElement_t* element(uint32_t from, Token* token = nullptr) {
  Request r{};
  ZvcMsgHeader h{};
  h.sender_addr = from;
  h.msg_len = sizeof r;
  NodeChar nc;
  tmMsgQueue_t q;
  EXPECT_EQ(EnqueueMsg(&h, &nc, nullptr, reinterpret_cast<const char*>(&r), &q, token, nullptr),
            E_OK);
  return q.tmDequeue();
}

std::vector<uint32_t> senders(const tmMsgQueue_t& q) {
  std::vector<uint32_t> v;
  for (const tmMsgQElement_t* e = q.head; e != nullptr; e = e->next) v.push_back(e->header.sender_addr);
  return v;
}

// recordAnswer is given just the element and the code, so its results are collected here, outside
// the test. A test that uses the list clears it first.
std::vector<std::pair<uint32_t, Errno>> answered;
void recordAnswer(const tmMsgQElement_t* e, Errno code) {
  answered.emplace_back(e->header.sender_addr, code);
}

TEST_F(Domains, CleanupOfAQueueKeepsItsOrderAndTail) {
  auto saved = tmReplyCodeP;
  tmReplyCodeP = recordAnswer;
  answered.clear();
  Token* t = make(0xA0, 10);
  tmMsgQueue_t q;
  // Node 2 stands at the head, in the middle and at the tail, so the removal has to relink in all
  // three places. Its three elements raise the token's count from 1 to 4.
  for (uint32_t from : {2u, 3u, 2u, 4u, 2u}) {
    if (from == 2) t->tHold();
    q.tmAppendOne(element(from, from == 2 ? t : nullptr));
  }
  q.tmCleanup(tc, NodeAddr(9u));
  EXPECT_EQ(senders(q), (std::vector<uint32_t>{2, 3, 2, 4, 2})) << "no element of node 9";
  EXPECT_TRUE(answered.empty());

  q.tmCleanup(tc, NodeAddr(2u));
  EXPECT_EQ(senders(q), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(q.tail->header.sender_addr, 4u) << "the tail moved off a removed last element";
  EXPECT_EQ(answered.size(), 3u);
  for (auto& [from, code] : answered) EXPECT_EQ(code, E_IO) << from;
  EXPECT_EQ(t->tRefCount.load(), 1) << "each element's hold went back";
  // Appending goes through the tail. With a stale one, element 5 would hang behind a removed
  // element, and the walk from the head would miss it.
  q.tmAppendOne(element(5));
  EXPECT_EQ(senders(q), (std::vector<uint32_t>{3, 4, 5}));

  EXPECT_EQ(q.tmDequeueFirstMatch(t, nullptr), nullptr) << "no match: the queue unchanged";
  EXPECT_EQ(senders(q), (std::vector<uint32_t>{3, 4, 5}));
  while (tmMsgQElement_t* e = q.tmDequeue()) tmMsgQElement_t::destroy(e);
  // An emptied queue must forget its tail as well, or the next append would link to a destroyed
  // element.
  EXPECT_EQ(q.tail, nullptr);
  tmReplyCodeP = saved;
  release(t);
}

TEST_F(Domains, FirstMatchKeepsTheTailRight) {
  // There are no tokens behind these two addresses. They serve as values to compare, and nothing
  // in this test may dereference them.
  Token* a = reinterpret_cast<Token*>(0x10);
  Token* b = reinterpret_cast<Token*>(0x20);
  tmMsgQueue_t q;
  q.tmAppendOne(element(2, a));
  q.tmAppendOne(element(3, b));
  tmMsgQElement_t* e = q.tmDequeueFirstMatch(b, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->header.sender_addr, 3u);
  tmMsgQElement_t::destroy(e);
  // Taking the last of two elements leaves one, which has to be both head and tail.
  EXPECT_EQ(q.tail, q.head);
  q.tmAppendOne(element(4));
  EXPECT_EQ(senders(q), (std::vector<uint32_t>{2, 4}));
  while (tmMsgQElement_t* x = q.tmDequeue()) tmMsgQElement_t::destroy(x);
}

// ---- Dumps -------------------------------------------------------------------

TEST_F(Domains, TheDumpsPrintTheDomainLines) {
  Token* t = make(0xB0, 2);
  const std::string all = captureDump([] { tmDump(false, nullptr); });
  EXPECT_NE(all.find("Token Manager: without locks\n"), std::string::npos);
  EXPECT_NE(all.find("Pointer array allocator:"), std::string::npos);
  char id[32];
  sg->id.asString(id, sizeof id);
  const std::string line = std::string("\n  Domain: ") + sg->fullNameP + " id: " + id +
                           ", server: <1> tcPctMaxFilesToCache 100 tcRecoveryState 1";
  EXPECT_NE(all.find(line), std::string::npos) << all.substr(0, 2000);
  EXPECT_NE(all.find("tcLockNest 0 tcRecoveryState 1 tcFlags 0x0\n"), std::string::npos);

  const std::string one =
      captureDump([&] { tmDump(true, (std::string("tokenmgr ") + id).c_str()); });
  EXPECT_NE(one.find("Token Manager: with locks\n"), std::string::npos);
  EXPECT_NE(one.find(line), std::string::npos);
  // The expected line itself begins with the domain heading, so the search starts one character
  // past it; a further hit would be a second domain.
  EXPECT_EQ(one.find("\n  Domain: ", one.find(line) + 1), std::string::npos) << "only that domain";

  const std::string stats = captureDump([] { tmDumpStats(true); });
  EXPECT_NE(stats.find("     time   nTokens   nRanges nRequests    req/sec\n"), std::string::npos);
  release(t);
}

// A tell handler holds a token's mutex and then takes the class lock: the
// locked dump waits for that mutex with the class lock let go, the token
// kept by a hold of its own that goes back afterwards.
TEST_F(Domains, TheLockedDumpWaitsForATokensMutexWithoutTheClassLock) {
  Token* t = make(0xB1, 2);
  const int32_t holds = t->tRefCount.load();
  t->tLock();
  std::string out;
  std::thread dump([&] { out = captureDump([] { tmDump(true, nullptr); }); });
  // The extra reference is the visible sign that the dump has reached this token and is waiting
  // for its mutex.
  const bool held = eventually([&] { return t->tRefCount.load() == holds + 1; });
  EXPECT_TRUE(held) << "the dump holds the token while it waits";
  // The class lock is tried only once the dump is known to be waiting; the attempt then blocks
  // this test if the dump still has it.
  if (held) {
    TokenClassLock l(tc);  // never granted while the dump keeps the class lock
  }
  // The mutex must be released before the join, because the dump cannot finish without it.
  t->tUnlock();
  dump.join();
  EXPECT_NE(out.find(" key 000000B1:00000000 "), std::string::npos) << out.substr(0, 3000);
  EXPECT_EQ(t->tRefCount.load(), holds) << "the dump's hold went back";
  release(t);
}

TEST(TokenMgrCommand, OptionsAndTheirTexts) {
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"migrate", "vlexadm tokenmgr migrate not implemented.\n"},
      {"  bogus", "Unknown tokenmgr option bogus\n"},
      {"", "A tokenmgr option is required\n"},
      {"   ", "A tokenmgr option is required\n"},
      {nullptr, "A tokenmgr option is required\n"},
  };
  // Leading blanks are skipped, so text of blanks alone counts as no option, like empty text and
  // null. The failure message replaces a null text, which must not be streamed.
  for (const Case& c : cases)
    EXPECT_EQ(captureDump([&] { DoTokenMgrCmd(c.text); }), c.out) << (c.text ? c.text : "null");
}

}  // namespace

namespace {

TEST(TokenService, TMInitRegistersServiceThirteenWithItsSixTypes) {
  // Getting the process object comes first, because the names and versions read below have to be
  // registered by then.
  tmtest::TmProcess::get();
  // The names stand in the order of the type numbers and are indexed by them, so a new message
  // type needs its name added at its own position.
  const char* names[] = {"tmMsgTellServer",  "tmMsgRevoke",          "tmMsgQueryServer",
                         "tmMsgCleanup",     "tmMsgMultiTellServer", "tmMsgChangeCacheSize"};
  for (uint8_t t = 0; t < TM_NTYPES; t++) {
    EXPECT_STREQ(zvcMsgName(TM_SERVICE, t), names[t]);
    EXPECT_EQ(zvcGetMsgHandlerFlags(TM_SERVICE, t), 0u) << "no message from a failed incarnation";
  }
  // The combined number has the service in the upper half and the version in the lower: 13 is 0xD,
  // and with version 1 that gives 0xD0001.
  EXPECT_EQ(zvcServiceVersion(TM_SERVICE, TM_VERSION), 0xD0001u);
}

}  // namespace
