// The revoke of a whole-object token on the holding node, through
// TokenRevokeHandler on a domain of its own: a test class and a file class
// with token use, a revoke callback and a relinquish of the test's that
// record what they are given, and the answers the requester would get.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lockmgr/LkObj.h"
#include "lockmgr/RevokeQueue.h"
#include "lockmgr/RevokeTabCalls.h"
#include "lockmgr/SharedHashTab.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/SharedSegment.h"
#include "tasking/threads/Thread.h"
#include "tests/lockmgr/LockWorld.h"
#include "tests/support/DumpCapture.h"
#include "tests/tm/TmWorld.h"
#include "tm/RevokeReq.h"
#include "tm/RevokeTab.h"
#include "tm/TokenClass.h"
#include "tm/TokenClient.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

using namespace tmtest;

// Objects of the test's class carry one whole-object lock. The fixture registers the offset of lk
// with initObjTab, which ties the lock object to otTest; FObj does the same for otInode.
struct TObj : CacheObj {
  TObj() : CacheObj(ocTest), lk(this, otTest) {}
  LkObj lk;
};
struct FObj : CacheObj {
  FObj() : CacheObj(ocFile), inode(this, otInode) {}
  LkObj inode;
};

// One answered relinquish: the mode the token went down to and the flags the revoke path passed.
struct Relinquish {
  LockModeEnum mode;
  int flags;
};

// What the revoke path did, guarded by m.
struct Seen {
  // Workers write these fields from their own threads while the test thread reads them, so the
  // fixture's accessors return copies made under the lock.
  std::mutex m;
  std::condition_variable cv;
  std::map<uint32_t, Errno> answers;  // by the revoke's message id
  std::vector<Relinquish> relinquishes;
  std::vector<LockModeEnum> callbackModes;  // the mode each callback was offered
  bool gateClosed = false;                  // callbacks wait while set
  // Callbacks between entry and leaving the gate. With the gate closed this count stands still,
  // which lets a test wait for an exact number of busy workers.
  int inCallback = 0;
  // Read after the gate wait, so a callback held at the gate returns the value in force when it is
  // let through.
  Errno callbackResult = E_OK;
  int kind = 0;
};
// Set up afresh for each test. Workers dereference it without a null check, so it may be deleted
// only when no revoke worker is left.
Seen* seen = nullptr;

// Builds the object in shared memory by placement new and returns null when the allocation fails.
// Memory obtained this way must go back through freeObj, not through delete.
template <class T>
CacheObj* makeObj(SharedHashTab*) {
  void* p = sharedAlloc(sizeof(T), mdLong, muGeneral);
  return p != nullptr ? new (p) T() : nullptr;
}
// Undoes makeObj in two steps: the destructor of the full type T, then sharedFree with the same
// muGeneral that the allocation named.
template <class T>
void freeObj(SharedHashTab*, CacheObj* o) {
  static_cast<T*>(o)->~T();
  sharedFree(o, muGeneral);
}
Errno fetchNothing(SharedHashTab*, CacheObj*, uint16_t, LockModeEnum, int, void*, int) { return E_OK; }
// The empty initializer leaves the operations not set here null; a table of these classes gets by
// with fetch, create and delete.
SharedHashClassOps classOps(CacheObj* (*make)(SharedHashTab*), void (*free)(SharedHashTab*, CacheObj*)) {
  SharedHashClassOps ops{};
  ops.fetch = fetchNothing;
  ops.new_entry = make;
  ops.delete_entry = free;
  return ops;
}
const SharedHashClassOps testOps = classOps(makeObj<TObj>, freeObj<TObj>);
const SharedHashClassOps fileOps = classOps(makeObj<FObj>, freeObj<FObj>);

// The relinquish: the token goes to the mode and the requester is answered.
Errno relinquish(ClientToken* ct, CacheObj* obj, LockModeEnum mode, LockModeEnum* got, int flags,
                 void* rr) {
  ct->ctMode = static_cast<uint8_t>(mode);
  if (got != nullptr) *got = mode;
  // Returning before the record is made keeps seen->relinquishes a count of revokes alone, which
  // the tests compare with their case number.
  if (rr == nullptr) return E_OK;  // a release of the object's tokens
  {
    std::lock_guard<std::mutex> g(seen->m);
    seen->relinquishes.push_back({mode, flags});
  }
  // The object mutex is held on entry and on return but not across the reply. The requester's
  // answer can therefore be seen before the worker has the object again, and a test that checks
  // the lock object after an answer has to take objMutex first.
  obj->objMutex.release();
  replyRevokeReq(static_cast<RevokeReq*>(rr), E_OK);
  obj->objMutex.acquire();
  return E_OK;
}
Errno releaseTokens(ClientToken*, CacheObj* o, int, unsigned) {
  for (int i = 0; i < o->lkObjCount(); i++) o->lkObjAt(i)->ctMode = lmNL;
  return E_OK;
}

// Stands for the flush a real class would do. It gives up objMutex while it waits at the gate, so
// the test can reach the object meanwhile, and takes it back only after seen->m is dropped, so the
// two are never held together here.
Errno revokeCallback(CacheObj* obj, LkObj*, LockModeEnum, NodeAddr*, int, void*, unsigned,
                     LockModeEnum* n, int* kind) {
  obj->objMutex.release();
  Errno rc;
  {
    std::unique_lock<std::mutex> g(seen->m);
    // Records the mode as offered on entry; *n is left unchanged, so the callback accepts what the
    // revoke path chose to keep.
    seen->callbackModes.push_back(*n);
    seen->inCallback++;
    seen->cv.notify_all();
    seen->cv.wait(g, [] { return !seen->gateClosed; });
    seen->inCallback--;
    rc = seen->callbackResult;
    if (kind != nullptr) *kind = seen->kind;
  }
  obj->objMutex.acquire();
  return rc;
}

// The late answer as the requester would get it: its result word.
void recordAnswer(RpcContext* ctx, const char* data, int len) {
  // Stays -1 if the reply is shorter than the four-byte result word. Such an answer still ends
  // waitForAnswer but fails a comparison with the expected code.
  int32_t word = -1;
  if (len >= 4) memcpy(&word, data, sizeof word);
  std::lock_guard<std::mutex> g(seen->m);
  seen->answers[ctx->hdr.msg_id] = word;
}

// Waits for a state, however long the loaded machine takes.
template <class F>
void waitFor(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs TokenRevokeHandler against real revoke tables and hash tables, with the token client's
// calls and the reply replaced. The usual course of a test is hold, setToken, perhaps addHolder,
// then revoke, waitParked, dropHolder and waitForAnswer. The globals changed in SetUp are put back
// in TearDown.
class RevokeTabTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    sg->incrUseCount();
    seen = new Seen;
    // A zeroed header takes the place of the shared segment's for the length of the test; the old
    // base is restored before this one is deleted.
    header_ = new Shared{};
    savedBase_ = SharedSegmentBase;
    SharedSegmentBase = header_;
    savedClusterType_ = cfgValues.clusterType;
    cfgValues.clusterType = CLUSTER_KQ;
    // Starts from empty type tables and registers two types. The refusal test relies on otMnode
    // not being among them.
    resetObjTypeTables();
    SetLockTables(1);
    SetRevokeDowngradeTable(1);
    initObjTab(ocTest, otTest, offsetof(TObj, lk), 0);
    initObjTab(ocFile, otInode, offsetof(FObj, inode), 0);
    registerCallbacks(otTest, nullptr, revokeCallback);
    registerCallbacks(otInode, nullptr, revokeCallback);
    SharedHashTab::setClassOps(ocTest, &testOps);
    SharedHashTab::setClassOps(ocFile, &fileOps);
    savedCalls_ = tokenClientCalls;
    // Only the relinquish and the release of an object's tokens are provided; the other three
    // entries are null, so a test must not lead the code into them.
    tokenClientCalls = TokenClientCalls{relinquish, releaseTokens, nullptr, nullptr, nullptr};
    savedTransport_ = tokenClientTransport;
    tokenClientTransport.reply = recordAnswer;
    ASSERT_EQ(RevokeTab::Initialize(), E_OK);
    testTab_ = new SharedHashTab(ocTest, 1, 101, 4, 0);
    fileTab_ = new SharedHashTab(ocFile, 1, 101, 4, 0);
    testRevokes = RevokeTab::ofType(otTest);
    inodeRevokes = RevokeTab::ofType(otInode);
    ASSERT_NE(testRevokes, nullptr);
    ASSERT_NE(inodeRevokes, nullptr);
  }

  void TearDown() override {
    {
      // The gate has to open before the wait below: a worker still held in the callback would
      // never leave, and the wait has no time limit.
      std::lock_guard<std::mutex> g(seen->m);
      seen->gateClosed = false;
      seen->cv.notify_all();
    }
    // Workers use seen, the objects, the hash tables and the shared header, so none of these may
    // go until the total over all tables is zero.
    waitFor([] { return counter(&RevokeTab::nRevokeWorkersTotal) == 0; });
    for (CacheObj* o : held_) {
      o->objMutex.acquire();
      // Drops the token use mark and then the test's own hold. The mutex is taken here and not
      // released here, as cacheObjReleM is entered with it held.
      o->cached = 0;
      o->cacheObjReleM();
    }
    // The tables go while the class operations are still registered, since their objects were made
    // by makeObj and need freeObj.
    for (SharedHashTab* t : {testTab_, fileTab_}) deleteTableAndObjects(t);
    tokenClientCalls = savedCalls_;
    tokenClientTransport = savedTransport_;
    SharedHashTab::setClassOps(ocTest, nullptr);
    SharedHashTab::setClassOps(ocFile, nullptr);
    resetObjTypeTables();
    cfgValues.clusterType = savedClusterType_;
    SharedSegmentBase = savedBase_;
    delete header_;
    delete seen;
    seen = nullptr;
    DomainTest::TearDown();
  }

  // Reads a counter common to all tables; the overload below reads one table's own. Both take the
  // revoke mutex because workers change the counts.
  static int counter(int32_t* field) {
    ThMutexHolder h(RevokeTab::revokeMutexP);
    return *field;
  }
  static int counter(int32_t RevokeTab::*field, RevokeTab* tab) {
    ThMutexHolder h(RevokeTab::revokeMutexP);
    return tab->*field;
  }

  // An object of the type, held by the test until the end.
  CacheObj* hold(uint16_t type, uint32_t w2) {
    // Any type other than otTest lands in the file table, so callers pass otTest or otInode.
    SharedHashTab* t = type == otTest ? testTab_ : fileTab_;
    CacheObj* o = nullptr;
    // The lookup comes back with the object held and its mutex locked. Only the mutex is given up
    // here; the hold stays until TearDown, so the object outlives its revoke.
    EXPECT_EQ(t->lookupAndHold(&o, key(w2), sg, LO_CREAT), E_OK);
    held_.push_back(o);
    o->objMutex.release();
    return o;
  }
  ObjKey key(uint32_t w2) const {
    // Built with otTest for both tables. Inode objects are created under this key and must be
    // found by revokes that name otInode, so the copied words cannot depend on the type.
    TokenID_t id = tokenId(sg, w2, 0, otTest);
    ObjKey k;
    memcpy(k.w, id.key, sizeof k.w);
    return k;
  }

  // A revoke of the type's token of object w2 from node 2.
  Errno revoke(uint16_t type, uint32_t w2, int32_t mode, int64_t seq, uint32_t msgId) {
    // On the heap because the handler can return while the revoke is parked; the relinquish
    // answers later through this same pointer. The message m, in contrast, lives only for the
    // call.
    auto* rr = new RevokeReq{};
    rr->ctx.hdr.msg_id = msgId;
    rr->sg = sg;
    rr->mode = static_cast<uint8_t>(mode);
    sg->BeginUse();
    rr->Insert(tc);
    RevokeMsg m{rr, tc, tokenId(sg, w2, 0, static_cast<uint8_t>(type)), NodeAddr(2u), mode, 0,
                0x100, seq};
    return TokenRevokeHandler(&m);
  }

  void waitForAnswer(uint32_t msgId) {
    // Tests for the presence of an answer, not its value, so a refusal ends the wait as well as a
    // success.
    waitFor([&] {
      std::lock_guard<std::mutex> g(seen->m);
      return seen->answers.count(msgId) != 0;
    });
  }
  Errno answer(uint32_t msgId) {
    std::lock_guard<std::mutex> g(seen->m);
    auto it = seen->answers.find(msgId);
    // Here -1 means that nothing has been answered yet.
    return it != seen->answers.end() ? it->second : -1;
  }
  std::vector<Relinquish> relinquishes() {
    std::lock_guard<std::mutex> g(seen->m);
    return seen->relinquishes;
  }
  std::vector<LockModeEnum> callbackModes() {
    std::lock_guard<std::mutex> g(seen->m);
    return seen->callbackModes;
  }
  void closeGate() {
    std::lock_guard<std::mutex> g(seen->m);
    seen->gateClosed = true;
  }
  void openGate() {
    std::lock_guard<std::mutex> g(seen->m);
    seen->gateClosed = false;
    seen->cv.notify_all();
  }
  // Parked on its lock object until a local holder goes.
  void waitParked(RevokeTab* tab, LkObj* lk, CacheObj* o, int waits) {
    // The table's count must be exactly 1, so this serves one parked request per table. The
    // request's own waitCount is then checked under the object mutex. It counts waits for lock
    // holders: 0 for a park behind an acquire or a fake revoke, 1 for the first park behind a
    // holder.
    waitFor([&] {
      if (counter(&RevokeTab::waiting, tab) != 1) return false;
      ThMutexHolder h(&o->objMutex);
      return lk->revokeP != nullptr &&
             static_cast<RevokeRequest*>(lk->revokeP)->waitCount == waits;
    });
  }
  // Imitates a local lock by adding the mode's step to lock_state. dropHolder must be given the
  // same mode, as it subtracts the same step.
  static void addHolder(CacheObj* o, LkObj* lk, LockModeEnum mode) {
    ThMutexHolder h(&o->objMutex);
    lk->lock_state += ls_update_table[mode];
  }
  static void dropHolder(CacheObj* o, LkObj* lk, LockModeEnum mode) {
    o->objMutex.acquire();
    lk->lock_state -= ls_update_table[mode];
    // The wake-up is what hands a parked revoke back, and it is made under objMutex after the
    // state has changed, so the retry sees the holder gone.
    lk->LockWakeup();
    o->objMutex.release();
  }
  static void setToken(CacheObj* o, LkObj* lk, LockModeEnum mode) {
    ThMutexHolder h(&o->objMutex);
    // Both the token's mode and the effective mode are set, as if the token had been granted. The
    // cached mark makes the revoke go through the callback; without it the callback is skipped.
    lk->ctMode = lk->effToken = static_cast<uint8_t>(mode);
    o->cached = 1;
  }

  RevokeTab* testRevokes = nullptr;
  RevokeTab* inodeRevokes = nullptr;
  SharedHashTab* testTab_ = nullptr;
  SharedHashTab* fileTab_ = nullptr;
  std::vector<CacheObj*> held_;
  Shared* header_ = nullptr;
  Shared* savedBase_ = nullptr;
  TokenClientCalls savedCalls_{};
  TokenClientTransport savedTransport_{};
  int savedClusterType_ = 0;
};

// The acquire is the token's own (its lock object's acquire pending) or a
// multi-acquire of another token of the object that prefetches this one.
TEST_F(RevokeTabTest, ARevokeDuringThisNodesOwnAcquireOfItsSequenceParksUntilTheAcquireEnds) {
  struct Case {
    int64_t acquireSeq;
    bool prefetch;
    bool parks;
  };
  // The revoke below carries sequence 7. An acquire with 7 makes it park, whether the acquire is
  // direct or a prefetch; one with 8 lets it go straight through.
  const Case cases[] = {{7, false, true}, {8, false, false}, {7, true, true}, {8, true, false}};
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.acquireSeq << (c.prefetch ? " prefetch" : ""));
    n++;
    CacheObj* o = hold(otTest, n);
    LkObj* lk = o->lkObjP(otTest);
    setToken(o, lk, lmXW);
    {
      ThMutexHolder h(&o->objMutex);
      if (c.prefetch)
        lk->ctFlags |= CTF_MULTIACQUIRE;
      else
        lk->lock_state |= lsAcqPend;
      lk->ctSeqNum = c.acquireSeq;
    }
    ASSERT_EQ(revoke(otTest, n, lmXW, 7, n), E_OK);
    if (c.parks) {
      // Ends on an early answer too, so a revoke that wrongly fails to park shows up in the
      // assertion below instead of hanging the test.
      waitFor([&] { return counter(&RevokeTab::waiting, testRevokes) == 1 || answer(n) != -1; });
      ASSERT_EQ(answer(n), -1) << "answered while the acquire runs";
      waitParked(testRevokes, lk, o, 0);
      // The records add up over the cases: n - 1 means that this case has added nothing yet.
      EXPECT_EQ(relinquishes().size(), n - 1);
      EXPECT_EQ(callbackModes().size(), n - 1);
      o->objMutex.acquire();
      lk->lock_state &= ~lsAcqPend;
      lk->ctFlags &= ~CTF_MULTIACQUIRE;
      lk->LockWakeup();
      o->objMutex.release();
    }
    waitForAnswer(n);
    EXPECT_EQ(answer(n), E_OK);
    ASSERT_EQ(relinquishes().size(), n);
    EXPECT_EQ(relinquishes().back().mode, lmNL);  // xw wanted: nothing is kept
    EXPECT_EQ(relinquishes().back().flags, CTM_A_RELINQUISH);
    // The answer goes out from the relinquish; the worker clears the
    // revoke's marks once it has the object again.
    waitFor([&] {
      ThMutexHolder h(&o->objMutex);
      return (lk->lock_flags & (lfRevokePending | lfRevokeProcessing)) == 0;
    });
  }
}

TEST_F(RevokeTabTest, AnObjectNobodyUsesGivesItsTokenUpToNlWhateverTheTableSays) {
  CacheObj* o = hold(otInode, 1);
  LkObj* lk = o->lkObjP(otInode);
  // For a cached xw inode an ro revoke keeps wa, as the next test shows. Here the object loses its
  // last user while the request is parked, and the token must go to nl.
  setToken(o, lk, lmXW);
  {
    ThMutexHolder h(&o->objMutex);
    lk->lock_flags |= lfFakeRevoke;  // keeps the request parked meanwhile
  }
  ASSERT_EQ(revoke(otInode, 1, lmRO, 3, 1), E_OK);
  waitParked(inodeRevokes, lk, o, 0);
  o->objMutex.acquire();
  // The test's hold goes; the request's stays.
  o->holdCount--;
  // The hold was already given up by hand, so TearDown must not release it a second time.
  held_.clear();
  o->cached = 0;
  lk->lock_flags &= ~lfFakeRevoke;
  lk->LockWakeup();
  // Neither o nor lk is used after this: with the request's hold the last one, the object may be
  // gone once the revoke is done.
  o->objMutex.release();
  waitForAnswer(1);
  ASSERT_EQ(relinquishes().size(), 1u);
  EXPECT_EQ(relinquishes()[0].mode, lmNL);
  EXPECT_TRUE(callbackModes().empty());  // nothing cached to flush
}

TEST_F(RevokeTabTest, RoWantedAgainstAHeldXwInodeKeepsWaAndWaitsOnlyForWaIncompatibleHolders) {
  struct Case {
    LockModeEnum holder;
    bool waits;
  };
  // The mode kept is wa, so ro and wa holders may stay while rs and xw must go first.
  const Case cases[] = {{lmRO, false}, {lmWA, false}, {lmRS, true}, {lmXW, true}};
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(lmName(c.holder));
    n++;
    CacheObj* o = hold(otInode, n);
    LkObj* lk = o->lkObjP(otInode);
    setToken(o, lk, lmXW);
    addHolder(o, lk, c.holder);
    ASSERT_EQ(revoke(otInode, n, lmRO, 3, n), E_OK);
    if (c.waits) {
      waitParked(inodeRevokes, lk, o, 1);
      EXPECT_EQ(relinquishes().size(), n - 1);
    }
    dropHolder(o, lk, c.holder);
    waitForAnswer(n);
    ASSERT_EQ(relinquishes().size(), n);
    EXPECT_EQ(relinquishes().back().mode, lmWA);
    ASSERT_EQ(callbackModes().size(), n);
    EXPECT_EQ(callbackModes().back(), lmWA);
    ThMutexHolder h(&o->objMutex);
    EXPECT_EQ(lk->effToken, lmWA);
    EXPECT_EQ(lk->lock_state & lsPendingBits, 0u);
  }
}

// The module's hand-back only puts a parked request back on its queue and
// signals it: the worker that stays while requests are pending takes each.
TEST_F(RevokeTabTest, ParkedRevokesHandedBackWithoutAWorkerStartAreTakenByTheWaitingWorker) {
  struct Case {
    LockModeEnum holder;
    int32_t wanted;
    LockModeEnum kept;
  };
  // In the last case xw is wanted, so nothing can be kept and even an ro holder stands in the way;
  // in the other two wa remains.
  const Case cases[] = {{lmXW, lmRO, lmWA}, {lmRS, lmRO, lmWA}, {lmRO, lmXW, lmNL}};
  const RevokeTabCalls saved = revokeTabCalls;
  revokeTabCalls.unpark = RevokeQueue::handBackParked;
  std::vector<CacheObj*> objs;
  uint32_t n = 0;
  for (const Case& c : cases) {
    n++;
    CacheObj* o = hold(otInode, n);
    objs.push_back(o);
    LkObj* lk = o->lkObjP(otInode);
    setToken(o, lk, lmXW);
    addHolder(o, lk, c.holder);
    ASSERT_EQ(revoke(otInode, n, c.wanted, 3, n), E_OK);
    // The parked requests add up to 1, 2 and 3 here, so waitParked, which expects exactly one,
    // cannot be used.
    waitFor([&] { return counter(&RevokeTab::waiting, inodeRevokes) == static_cast<int>(n); });
  }
  // Every request parked; one worker of the table is left, waiting.
  EXPECT_EQ(counter(&RevokeTab::workers, inodeRevokes), 1);
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(lmName(c.holder));
    n++;
    CacheObj* o = objs[n - 1];
    LkObj* lk = o->lkObjP(otInode);
    // Wakes this object's request alone; the later ones stay parked behind their own holders until
    // their turn in the loop.
    dropHolder(o, lk, c.holder);
    waitForAnswer(n);
    EXPECT_EQ(answer(n), E_OK);
    ThMutexHolder h(&o->objMutex);
    EXPECT_EQ(lk->revokeP, nullptr);
    EXPECT_EQ(lk->effToken, c.kept);
  }
  EXPECT_EQ(counter(&RevokeTab::pending, inodeRevokes), 0);
  revokeTabCalls = saved;
}

TEST_F(RevokeTabTest, SixteenWaitsReserveThePendingBitsUntilTheRevokeIsDone) {
  CacheObj* o = hold(otInode, 1);
  LkObj* lk = o->lkObjP(otInode);
  setToken(o, lk, lmXW);
  addHolder(o, lk, lmRS);
  ASSERT_EQ(revoke(otInode, 1, lmRO, 3, 1), E_OK);
  // Each wake-up with the rs holder still there makes the request try again and park with its
  // count one higher. Waits 1 to 15 leave the reservation empty; the sixteenth sets it.
  for (int waits = 1; waits < 16; waits++) {
    waitParked(inodeRevokes, lk, o, waits);
    o->objMutex.acquire();
    EXPECT_EQ(lk->lock_reserve, 0u) << waits;
    lk->LockWakeup();  // a wake-up that leaves the holder in place
    o->objMutex.release();
  }
  waitParked(inodeRevokes, lk, o, 16);
  o->objMutex.acquire();
  // The mask is chosen by the mode to be kept, wa, not by the ro that was asked for.
  EXPECT_EQ(lk->lock_reserve, RevokePendingMask[lmWA]);
  // A locker that honours reservations now waits.
  EXPECT_EQ(lk->modify_lock_vorle(o, lmNL, lmXW, LKF_NOWAIT | LKF_RESERVE), E_WOULDBLOCK);
  o->objMutex.release();

  dropHolder(o, lk, lmRS);
  waitForAnswer(1);
  ThMutexHolder h(&o->objMutex);
  EXPECT_EQ(lk->lock_reserve, 0u);
  EXPECT_EQ(relinquishes().back().mode, lmWA);
}

TEST_F(RevokeTabTest, ASecondRevokeIsAnswered302WithoutTouchingTheLockObject) {
  CacheObj* o = hold(otInode, 1);
  LkObj* lk = o->lkObjP(otInode);
  setToken(o, lk, lmXW);
  addHolder(o, lk, lmRS);
  ASSERT_EQ(revoke(otInode, 1, lmRO, 3, 1), E_OK);
  waitParked(inodeRevokes, lk, o, 1);
  // A snapshot taken while the first request is parked, for comparison after the second has been
  // refused.
  uint64_t state, reserve;
  uint16_t flags;
  {
    ThMutexHolder h(&o->objMutex);
    state = lk->lock_state;
    reserve = lk->lock_reserve;
    flags = lk->lock_flags;
  }
  // The newer sequence number, 4 after 3, makes no difference: one revoke at a time is parked on a
  // lock object. The code is both returned and sent, and the first request goes on undisturbed.
  EXPECT_EQ(revoke(otInode, 1, lmRO, 4, 2), E_REVOKE_PENDING);
  EXPECT_EQ(answer(2), E_REVOKE_PENDING);
  {
    ThMutexHolder h(&o->objMutex);
    EXPECT_EQ(lk->lock_state, state);
    EXPECT_EQ(lk->lock_reserve, reserve);
    EXPECT_EQ(lk->lock_flags, flags);
    EXPECT_EQ(o->holdCount, 2);  // the test's and the first request's
  }
  EXPECT_EQ(counter(&RevokeTab::pending, inodeRevokes), 1);
  dropHolder(o, lk, lmRS);
  waitForAnswer(1);
  EXPECT_EQ(answer(1), E_OK);
}

TEST_F(RevokeTabTest, RevokesThatNoTokenCanAnswerAreRefusedWithoutQueueing) {
  struct Case {
    const char* what;
    uint16_t type;
    int32_t mode;
    int64_t seq;
  };
  // No object is created for these cases, so the refusal must come from the request's own values
  // and not from a lookup.
  const Case cases[] = {
      {"a type without a table", otMnode, lmRO, 3},
      {"a mode past xw", otInode, 9, 3},
      {"a negative mode", otInode, -1, 3},
      {"no sequence number", otInode, lmRO, 0},
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    id++;
    EXPECT_EQ(revoke(c.type, 1, c.mode, c.seq, id), E_INVAL);
    EXPECT_EQ(answer(id), E_INVAL);
  }
  EXPECT_EQ(counter(&RevokeTab::pending, inodeRevokes), 0);
  EXPECT_EQ(sg->isPanicked(), false);
}

TEST_F(RevokeTabTest, CallbackErrorsGoBackAsTheyAreOrPanicTheFileSystem) {
  struct Case {
    Errno callback;
    Errno answered;
    bool panics;
  };
  // The first five codes reach the requester unchanged. E_IO stands for any other failure here: it
  // panics the file system and is answered as E_PANIC. That case has to be last, because the panic
  // mark stays and the earlier ones expect a reason of 0.
  const Case cases[] = {{E_DATA_SHIPPING, E_DATA_SHIPPING, false},
                        {E_ACCES, E_ACCES, false},
                        {E_PYXOLON_LOCK, E_PYXOLON_LOCK, false},
                        {E_REVOKE_KEPT, E_REVOKE_KEPT, false},
                        {E_SHARE_CONFLICT, E_SHARE_CONFLICT, false},
                        {E_IO, E_PANIC, true}};
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callback);
    n++;
    {
      std::lock_guard<std::mutex> g(seen->m);
      seen->callbackResult = c.callback;
    }
    // Already panicked, the panic only notes its reason: the file system's
    // unmount stays out of this test.
    if (c.panics) sg->markPanicked(E_OK);
    CacheObj* o = hold(otTest, n);
    LkObj* lk = o->lkObjP(otTest);
    setToken(o, lk, lmXW);
    ASSERT_EQ(revoke(otTest, n, lmXW, 3, n), E_OK);
    if (c.panics) {
      // Held back while the domain lives; its teardown answers it.
      waitFor([&] { return counter(&RevokeTab::pending, testRevokes) == 0; });
      EXPECT_EQ(answer(n), -1);
      // Stands in for the domain's teardown and sends the answer that the panic kept back.
      answerHeldBackRevokes(tc);
    }
    waitForAnswer(n);
    EXPECT_EQ(answer(n), c.answered);
    EXPECT_TRUE(relinquishes().empty());
    EXPECT_EQ(sg->firstPanicReason(), c.panics ? E_IO : 0);
    ThMutexHolder h(&o->objMutex);
    EXPECT_EQ(lk->lock_flags & (lfRevokePending | lfRevokeProcessing), 0);
    EXPECT_EQ(lk->effToken, lmXW);  // the token stays where it was
  }
}

TEST_F(RevokeTabTest, WorkersStartOnDemandUpToTwentyOrThePoolAndLeaveWhenInSurplus) {
  struct Case {
    int pool;        // revoke worker threads the pool allows
    uint32_t revokes;
    int workers;     // that take a revoke at once; the rest wait on the ready list
  };
  // With 25 revokes and the limit of 20, 20 sit in callbacks and 5 are ready; with a pool of 2 and
  // 6 revokes, 2 are busy and 4 are ready.
  const Case cases[] = {{RevokePoolThreads, 25, MaxRevokeWorkers}, {2, 6, 2}};
  uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool);
    // The workers of the last case have left their pool.
    waitFor([] {
      ThMutexHolder h(&TH.threadStateMutex);
      return TH.currentPoolSizeP[ThPoolRevokeWorkers] == 0;
    });
    Thread::changeThreadPoolSize(ThPoolRevokeWorkers, c.pool);
    EXPECT_EQ(counter(&RevokeTab::workers, testRevokes), 0);
    // Holding the workers inside their callbacks keeps the counts steady while they are compared.
    closeGate();
    const uint32_t first = id + 1;
    for (uint32_t i = 0; i < c.revokes; i++) {
      id++;
      CacheObj* o = hold(otTest, id);
      setToken(o, o->lkObjP(otTest), lmXW);
      ASSERT_EQ(revoke(otTest, id, lmXW, 3, id), E_OK);
    }
    waitFor([&] {
      std::lock_guard<std::mutex> g(seen->m);
      return seen->inCallback == c.workers;
    });
    EXPECT_EQ(counter(&RevokeTab::workers, testRevokes), c.workers);
    EXPECT_EQ(counter(&RevokeTab::nRevokeWorkersTotal), c.workers);
    EXPECT_EQ(counter(&RevokeTab::processing, testRevokes), c.workers);
    EXPECT_EQ(counter(&RevokeTab::ready, testRevokes), static_cast<int>(c.revokes) - c.workers);
    // The high mark is not reset between cases, so the second, with 2 workers, may still see the
    // 20 of the first; hence bounds and not an exact value.
    EXPECT_GE(__atomic_load_n(&revokeWorkerHighTotal, __ATOMIC_RELAXED), c.workers);
    EXPECT_LE(__atomic_load_n(&revokeWorkerHighTotal, __ATOMIC_RELAXED), MaxRevokeWorkers);
    openGate();
    for (uint32_t i = first; i <= id; i++) waitForAnswer(i);
    waitFor([&] { return counter(&RevokeTab::workers, testRevokes) == 0; });
    EXPECT_EQ(counter(&RevokeTab::pending, testRevokes), 0);
    EXPECT_EQ(counter(&RevokeTab::nRevokeWorkersTotal), 0);
  }
}

TEST_F(RevokeTabTest, TheDumpsShowTheTableAndAParkedRequest) {
  CacheObj* o = hold(otInode, 0x11);
  LkObj* lk = o->lkObjP(otInode);
  setToken(o, lk, lmXW);
  addHolder(o, lk, lmRS);
  ASSERT_EQ(revoke(otInode, 0x11, lmRO, 5, 1), E_OK);
  waitParked(inodeRevokes, lk, o, 1);
  char addr[NODEADDR_STRLEN];
  // The parked request counts as pending and waiting but not as processing, and its one worker is
  // still there to take it back.
  const std::string table = captureDump([&] { inodeRevokes->dump(); });
  EXPECT_EQ(table,
            "\n  Revoke table for object type 2 'Inode':\n"
            "    revoke requests: pending 1 (ready 0, processing 0, waiting 1)\n"
            "    revoke workers: 1 of 1 active (max 20)\n");
  char keyText[ObjKeyTextSize];
  objKeyToString(key(0x11), keyText, sizeof keyText);
  const std::string parked = captureDump([&] {
    // The lock object's revokeP is guarded by the object mutex, so the parked request cannot be
    // taken away while it is printed.
    ThMutexHolder h(&o->objMutex);
    revokeTabCalls.dumpParked("  ", lk->revokeP);
  });
  EXPECT_EQ(parked, std::string("      key ") + keyText + ", state LockWait, reqMode 1\n" +
                        "        reqFlags 0x00000100, sequence_number 5, reqAddr " +
                        NodeAddr(2u).tostring(addr) + "\n");
  dropHolder(o, lk, lmRS);
  waitForAnswer(1);
}

}  // namespace

#pragma GCC diagnostic pop
