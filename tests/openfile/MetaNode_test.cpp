// The metanode role through the metanode token: a node alone is the active
// metanode; a ww grant makes this node take the role over (or stay taking
// it over when asked not to); an ro grant names another node, whose
// exchanges answer 235 unless the metanode service answers; the forced
// flags go only from a node that is not the metanode.

#include <gtest/gtest.h>

#include <cstring>

#include <thread>

#include "fs/InodeFormat.h"
#include "fs/inodcksm.h"
#include "inode/filedata/SysFile.h"
#include "lockmgr/AcqFlags.h"
#include "lockmgr/ObjTypes.h"
#include "openfile/OpenFile.h"
#include "openfile/handlers/MnodeRevoke.h"
#include "stripe/StripeGroup.h"
#include "tests/openfile/FileWorld.h"
#include "tm/TokenClient.h"

namespace {

// What the token stub grants a metanode acquire, and the flags it saw.
LockModeEnum grantMode = lmWW;
NodeAddr grantNode(NODE_NONE);
int lastAcqFlags = 0;

Errno grantAcquire(ClientToken* ct, CacheObj* obj, LockModeEnum mode, LockModeEnum* got, int flags,
                   void*) {
  lastAcqFlags = flags;
  const LockModeEnum g = (flags & CTM_A_METANODE_ACQUIRE) ? grantMode : mode;
  ct->ctMode = static_cast<uint8_t>(g);
  if (got != nullptr) *got = g;
  if ((flags & CTM_A_METANODE_ACQUIRE) && ctMetanodeGranted != nullptr)
    ctMetanodeGranted(obj, g, grantNode);
  return E_OK;
}

// A metanode on node 2 as the service would carry it.
int asked = 0;
Errno answerGetInode(OpenFile*, NodeAddr mn, MnodeInodeReply* r) {
  asked++;
  if (mn != NodeAddr(2u)) return E_NOT_METANODE;
  memset(r->image, 0xA5, sizeof r->image);
  r->synchedFileSize = 5000;
  r->flushVersion = 9;
  r->synchedFileModifiedSnapId = 4;
  r->assignedInodeFlags = 0xFF;
  return E_OK;
}
Errno answerForce(OpenFile*, NodeAddr, uint32_t mask, unsigned on) {
  asked++;
  return mask == InodeFlagIllReplicated && on ? E_OK : E_INVAL;
}

class MetanodeRole : public fileworld::FileWorld {
 protected:
  void SetUp() override {
    FileWorld::SetUp();
    tokenClientCalls.ctAcquire = grantAcquire;
    grantMode = lmWW;
    grantNode = NodeAddr(NODE_NONE);
    savedCalls = metanodeCalls;
    asked = 0;
    static uint32_t next = 40;
    ASSERT_EQ(openFileHold(sg, next++, &f), E_OK);
    f->mnodeLk.CleanMnodeToken();
    f->objMutex.release();
  }
  void TearDown() override {
    metanodeCalls = savedCalls;
    takeOverMergedHook = nullptr;
    f->objMutex.acquire();
    f->cacheObjReleM();
    FileWorld::TearDown();
  }
  int status() const { return f->mnodeLk.getMetanodeStatus(); }

  OpenFile* f = nullptr;
  MetanodeCalls savedCalls{};
};

TEST_F(MetanodeRole, ANodeAloneIsTheActiveMetanodeAndAsksNoOne) {
  cfgValues.clusterType = CLUSTER_SINGLE;
  metanodeCalls = {answerGetInode, answerForce};
  EXPECT_EQ(f->mnodeLk.tryToBecomeMnode(lmWW, 0), E_OK);
  EXPECT_EQ(f->mnodeStatusIs(ACTIVE_MN), 1);
  EXPECT_EQ(f->mnodeLk.takeovers, 0);
  EXPECT_EQ(f->mnodeLk.sawOtherMnode, 0);
  EXPECT_EQ(f->metadata.mnForceInodeFlags(InodeFlagIllReplicated, 1), E_NOT_METANODE);
  EXPECT_EQ(asked, 0);
}

TEST_F(MetanodeRole, AWwGrantTakesTheRoleOverUnlessToldNotTo) {
  EXPECT_EQ(f->mnodeLk.tryToBecomeMnode(lmWW, 8), E_OK);
  EXPECT_EQ(status(), BECOMING_MN);
  EXPECT_EQ(f->mnodeLk.takeovers, 0);
  EXPECT_EQ(f->mnodeLk.tryToBecomeMnode(lmWW, 0), E_OK);
  EXPECT_EQ(status(), ACTIVE_MN);
  EXPECT_EQ(f->mnodeLk.mnodeAddr, sg->myAddr);
  EXPECT_EQ(f->mnodeLk.takeovers, 1);
  EXPECT_EQ(f->metadata.mnodeChangeCount, 1u);
  // Every local lock of the attempt went.
  EXPECT_EQ(f->mnodeLk.lock_state, 0u);
  // Staying metanode is no second take-over.
  EXPECT_EQ(f->mnodeLk.tryToBecomeMnode(lmWW, 0), E_OK);
  EXPECT_EQ(f->mnodeLk.takeovers, 1);
}

TEST_F(MetanodeRole, AnRoGrantNamesTheMetanodeAndTheNextAttemptRevokes) {
  grantMode = lmRO;
  grantNode = NodeAddr(2u);
  EXPECT_EQ(f->mnodeLk.tryToBecomeMnode(lmWW, 0), E_OK);
  EXPECT_EQ(status(), NOT_MN);
  EXPECT_EQ(f->mnodeLk.mnodeAddr, NodeAddr(2u));
  EXPECT_EQ(f->mnodeLk.sawOtherMnode, 1);
  EXPECT_EQ(lastAcqFlags & CTM_A_METANODE_DO_REVOKE, 0);
  // The attempt's local lock and its acquire went (an ro grant once left
  // the attempt waiting for its own acquire).
  EXPECT_EQ(f->mnodeLk.lock_state, 0u);
  EXPECT_EQ(f->mnodeLk.tryToBecomeMnode(lmWW, 0), E_OK);
  EXPECT_NE(lastAcqFlags & CTM_A_METANODE_DO_REVOKE, 0);
  // Panicked: nothing is asked.
  Errno first = E_OK;
  lastAcqFlags = 0;
  sg->markPanicked(E_NOMEM, &first);
  EXPECT_EQ(f->mnodeLk.tryToBecomeMnode(lmWW, 0), E_PANIC);
  EXPECT_EQ(lastAcqFlags, 0);
}

// The role given up with the inode token: the active metanode names the
// node taking the token (none for itself), counts the surrender and keeps
// the token in the mode asked at most; a node that was never metanode only
// learns the address, and one that holds nothing changes nothing.
TEST_F(MetanodeRole, TheDowngradeHandsTheRoleToTheRequesterAndNeverRaisesTheToken) {
  auto downgrade = [&](NodeAddr to, LockModeEnum mode) {
    ThMutexHolder h(&f->objMutex);
    LockModeEnum held = lmNL;
    ASSERT_EQ(f->mnodeLk.lock_vorle_m(f, lmLX, &held, 0, 0), E_OK);
    f->mnodeLk.mnDowngrade(to, mode);
    f->mnodeLk.unlock_vorle_m(f, held);
  };
  ASSERT_EQ(f->mnodeLk.tryToBecomeMnode(lmWW, 0), E_OK);
  ASSERT_EQ(status(), ACTIVE_MN);
  downgrade(NodeAddr(2u), lmRO);
  EXPECT_EQ(status(), NOT_MN);
  EXPECT_EQ(f->mnodeLk.effToken, lmRO);
  EXPECT_EQ(f->mnodeLk.ctMode, lmRO);
  EXPECT_EQ(f->mnodeLk.mnodeAddr, NodeAddr(2u));
  EXPECT_EQ(f->mnodeLk.surrenders, 1);
  // Not metanode any more: the address recorded, the token lowered, no
  // second surrender; this node's own address is no metanode's.
  downgrade(sg->myAddr, lmNL);
  EXPECT_EQ(f->mnodeLk.effToken, lmNL);
  EXPECT_EQ(f->mnodeLk.ctMode, lmNL);
  EXPECT_EQ(f->mnodeLk.mnodeAddr, NodeAddr(NODE_UNKNOWN));
  EXPECT_EQ(f->mnodeLk.surrenders, 1);
  // Nothing held and nothing valid: nothing changes, and ro is never claimed.
  f->mnodeLk.status = lkInvalid;
  downgrade(NodeAddr(3u), lmRO);
  EXPECT_EQ(f->mnodeLk.ctMode, lmNL);
  EXPECT_EQ(f->mnodeLk.mnodeAddr, NodeAddr(NODE_UNKNOWN));
}

TEST_F(MetanodeRole, TheExchangesGoOnlyToAnotherTrustedMetanode) {
  uint8_t image[MnodeInodeImageBytes] = {};
  auto* img = reinterpret_cast<Inode*>(image);
  struct Row {
    const char* what;
    uint32_t addr;
    bool service;
    Errno get, force;
    int asked;
  } rows[] = {
      {"metanode unknown", NODE_UNKNOWN, true, E_NOT_METANODE, E_NOT_METANODE, 0},
      {"this node taking over", NODE_LOOPBACK, true, E_NOT_METANODE, E_NOT_METANODE, 0},
      {"node 3 no longer the metanode", 3, true, E_NOT_METANODE, E_INVAL, 2},
      {"node 2 without a metanode service", 2, false, E_NOT_METANODE, E_NOT_METANODE, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    metanodeCalls = r.service ? MetanodeCalls{answerGetInode, answerForce} : MetanodeCalls{};
    asked = 0;
    f->objMutex.acquire();
    f->mnodeLk.CleanMnodeToken();
    f->mnodeLk.effToken = lmRO;
    f->mnodeLk.updateMnodeAddrMutexHeld(NodeAddr(r.addr));
    f->mnodeLk.sawOtherMnode = 1;
    f->objMutex.release();
    EXPECT_EQ(f->metadata.mnGetInode(img), r.get);
    EXPECT_EQ(f->metadata.mnForceInodeFlags(InodeFlagExposed, 1), r.force);
    EXPECT_EQ(asked, r.asked);
    EXPECT_EQ(f->mnodeLk.sawOtherMnode, r.force == E_NOT_METANODE ? 1 : 0);
  }
  // The metanode answers the flags; once this node is metanode it refuses.
  metanodeCalls = {answerGetInode, answerForce};
  EXPECT_EQ(f->metadata.mnForceInodeFlags(InodeFlagIllReplicated, 1), E_OK);
  f->objMutex.acquire();
  f->mnodeLk.effToken = lmWW;
  f->objMutex.release();
  EXPECT_EQ(f->metadata.mnForceInodeFlags(InodeFlagIllReplicated, 1), E_NOT_METANODE);
}

TEST_F(MetanodeRole, TheMetanodesAnswerFillsTheImageAndTheSynchedState) {
  metanodeCalls = {answerGetInode, answerForce};
  f->objMutex.acquire();
  f->mnodeLk.effToken = lmRO;
  f->mnodeLk.updateMnodeAddrMutexHeld(NodeAddr(2u));
  f->objMutex.release();
  uint8_t image[MnodeInodeImageBytes + 8] = {};
  // Without the file system's inode file the record address cannot be set.
  EXPECT_EQ(f->metadata.mnGetInode(reinterpret_cast<Inode*>(image)), E_NOENT);
  EXPECT_EQ(image[0], 0xA5);
  EXPECT_EQ(image[MnodeInodeImageBytes - 1], 0xA5);
  EXPECT_EQ(image[MnodeInodeImageBytes], 0);
  EXPECT_EQ(f->metadata.synchedFileSize, 5000);
  EXPECT_EQ(f->metadata.synchedFileModifiedSnapId, 4);
  EXPECT_EQ(f->metadata.flushVersion, 9u);
  EXPECT_EQ(f->metadata.assignedInodeFlags, uint32_t(InodeHeaderRec::InodeFlagsMask));
}

// Another node's exclusive request for the metanode token (its try to
// destroy the file): the role goes to it, while a node that still has the
// file open keeps ro, and with the file being destroyed takes the destroy
// over at its own last close; a node with nothing open lets the token go.
TEST_F(MetanodeRole, AnExclusiveRevokeLeavesAReaderRoAndHandsItTheDestroy) {
  registerMnodeRevoke();
  const TokenRevokeFn revoke = ObjTypeCallbackTab[otMnode].revoke;
  ASSERT_NE(revoke, nullptr);
  struct Case {
    LockModeEnum held;
    int opens;
    bool cached;
    bool destroying;
    LockModeEnum kept;
    bool destroyHere;
    int surrenders;
  };
  const Case cases[] = {
      {lmWW, 1, true, false, lmRO, false, 1}, {lmXW, 1, true, true, lmRO, true, 1},
      {lmRO, 1, true, true, lmRO, true, 0},   {lmRO, 0, true, false, lmRO, false, 0},
      {lmWW, 0, true, true, lmNL, false, 1},  {lmRO, 0, true, true, lmNL, false, 0},
      {lmNL, 1, true, true, lmNL, true, 0},   {lmNL, 0, true, false, lmNL, false, 0},
      {lmRO, 1, false, true, lmNL, false, 0},
  };
  const uint8_t wasCached = f->cached;
  for (const Case& c : cases) {
    ThMutexHolder h(&f->objMutex);
    f->cached = c.cached ? 1 : 0;
    f->mnodeLk.effToken = static_cast<uint8_t>(c.held);
    f->mnodeLk.mnodeAddr = sg->myAddr;
    f->mnodeLk.surrenders = 0;
    f->openInstCount = c.opens;
    f->vfsReference = 0;
    f->destroyOnLastClose = 0;
    NodeAddr requester(2u);
    LockModeEnum mode = lmNL;
    const int flags = CTM_A_METANODE_ACQUIRE | (c.destroying ? CTM_A_BEING_DESTROYED : 0);
    EXPECT_EQ(revoke(f, &f->mnodeLk, lmXW, &requester, flags, nullptr, 0, &mode, nullptr), E_OK);
    const std::string what = "held " + std::to_string(c.held) + " opens " + std::to_string(c.opens) +
                             (c.cached ? "" : " uncached") + (c.destroying ? " destroying" : "");
    EXPECT_EQ(mode, c.kept) << what;
    EXPECT_EQ(f->destroyOnLastClose != 0, c.destroyHere) << what;
    EXPECT_EQ(f->mnodeLk.surrenders, c.surrenders) << what;
    EXPECT_EQ(f->mnodeLk.mnodeAddr, NodeAddr(2u)) << what;
    f->mnodeLk.effToken = lmNL;
    f->openInstCount = 0;
    f->destroyOnLastClose = 0;
  }
  ThMutexHolder h(&f->objMutex);
  f->cached = wasCached;
}

// The try of a file being destroyed says so to the other holders.
TEST_F(MetanodeRole, TheTryOfAFileBeingDestroyedTellsTheHolders) {
  EXPECT_EQ(f->mnodeLk.tryToBecomeMnode(lmWW, 8), E_OK);
  EXPECT_EQ(lastAcqFlags & CTM_A_BEING_DESTROYED, 0);
  {
    ThMutexHolder h(&f->objMutex);
    f->mnodeLk.effToken = lmNL;
    f->destroyOnLastClose = 1;
  }
  EXPECT_EQ(f->mnodeLk.tryToBecomeMnode(lmXW, 8), E_OK);
  EXPECT_NE(lastAcqFlags & CTM_A_BEING_DESTROYED, 0);
  ThMutexHolder h(&f->objMutex);
  f->destroyOnLastClose = 0;
}

// Another node's request for the role, run while this node's take-over is
// held where the disk's inode is merged, as the revoke worker runs it: the
// callback under the file's mutex, then the token lowered to the mode kept.
struct RevokeMeanwhile {
  LockModeEnum wanted;
  int takeOvers;
};
RevokeMeanwhile meanwhile{};

void revokeDuringTakeOver(OpenFile* f) {
  if (meanwhile.takeOvers++ > 0) return;
  const TokenRevokeFn revoke = ObjTypeCallbackTab[otMnode].revoke;
  ThMutexHolder h(&f->objMutex);
  NodeAddr requester(2u);
  LockModeEnum mode = lmRO;
  EXPECT_EQ(revoke(f, &f->mnodeLk, meanwhile.wanted, &requester, CTM_A_METANODE_ACQUIRE | CTM_A_METANODE_DO_REVOKE,
                   nullptr, 0, &mode, nullptr),
            E_OK);
  f->mnodeLk.effToken = f->mnodeLk.ctMode = static_cast<uint8_t>(mode);
}

// The take-over holds its token locally in ro only, so the revoke goes
// through; the take-over must not record this node over the requester,
// or the next use finds the role still its own and writes its stale
// inode without merging what the requester wrote.
TEST_F(MetanodeRole, ARevokeDuringTheTakeOverLeavesTheRoleWithTheRequester) {
  registerMnodeRevoke();
  takeOverMergedHook = revokeDuringTakeOver;
  const struct {
    const char* what;
    LockModeEnum wanted;
  } cases[] = {
      {"a request for the role", lmWW},
      {"an exclusive request", lmXW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ThMutexHolder h(&f->objMutex);
      f->mnodeLk.CleanMnodeToken();
      f->mnodeLk.effToken = f->mnodeLk.ctMode = lmNL;
    }
    meanwhile = {c.wanted, 0};
    const uint32_t changes = f->metadata.mnodeChangeCount;
    EXPECT_EQ(f->mnodeLk.tryToBecomeMnode(lmWW, 0), E_OK);
    EXPECT_EQ(meanwhile.takeOvers, 1);
    EXPECT_EQ(status(), NOT_MN);
    EXPECT_EQ(f->mnodeLk.mnodeAddr, NodeAddr(2u));
    EXPECT_EQ(f->mnodeLk.takeovers, 0);
    EXPECT_EQ(f->mnodeLk.sawOtherMnode, 1);
    EXPECT_EQ(f->mnodeLk.lock_state, 0u);
    // The next use asks for the role back and takes it over afresh: the
    // take-over runs again through its merge with the disk's inode.
    EXPECT_EQ(f->mnodeLk.tryToBecomeMnode(lmWW, 0), E_OK);
    EXPECT_NE(lastAcqFlags & CTM_A_METANODE_DO_REVOKE, 0);
    EXPECT_EQ(meanwhile.takeOvers, 2);
    EXPECT_EQ(status(), ACTIVE_MN);
    EXPECT_EQ(f->mnodeLk.mnodeAddr, sg->myAddr);
    EXPECT_EQ(f->mnodeLk.takeovers, 1);
    EXPECT_EQ(f->metadata.mnodeChangeCount, changes + 2);
  }
}

// The inode step of a flush on the active metanode against another node's
// request for the role, run as the revoke worker runs it: parked while a
// local holder that the lowered token would not permit stays, else the
// callback under the file's mutex and the token lowered to the mode kept.
struct RoleRequest {
  bool parked = false;
  bool served = false;
};
RoleRequest request{};
int roleChecks = 0;

void serveRoleRequestM(OpenFile* f) {
  LockModeEnum mode = lmRO;
  if (f->mnodeLk.lock_state & RevokeConflictMask[mode]) {
    request.parked = true;
    return;
  }
  NodeAddr requester(2u);
  const TokenRevokeFn revoke = ObjTypeCallbackTab[otMnode].revoke;
  EXPECT_EQ(revoke(f, &f->mnodeLk, lmWW, &requester, CTM_A_METANODE_ACQUIRE | CTM_A_METANODE_DO_REVOKE, nullptr, 0,
                   &mode, nullptr),
            E_OK);
  f->mnodeLk.effToken = f->mnodeLk.ctMode = static_cast<uint8_t>(mode);
  request = {false, true};
}

void requestTheRoleMeanwhile(OpenFile* f) {
  roleChecks++;
  ThMutexHolder h(&f->objMutex);
  serveRoleRequestM(f);
}

// The inode's changes as the metanode on node 2 takes them.
struct Puts {
  int count = 0;
  NodeAddr to{NODE_UNKNOWN};
};
Puts puts{};
Errno takePut(OpenFile*, NodeAddr mn, const uint8_t*, MnodeMergeReply* reply) {
  puts.count++;
  puts.to = mn;
  *reply = MnodeMergeReply{0, 0, 0};
  return E_OK;
}

class MetanodeInodeStep : public MetanodeRole {
 protected:
  void SetUp() override {
    MetanodeRole::SetUp();
    registerMnodeRevoke();
    savedPut = metanodePutInode;
    metanodePutInode = takePut;
    request = {};
    puts = {};
    roleChecks = 0;
    ThMutexHolder h(&f->objMutex);
    f->inodeLk.status = lkValid;
    f->mnodeLk.effToken = f->mnodeLk.ctMode = lmWW;
    f->mnodeLk.status = lkValid;
    f->mnodeLk.updateMnodeAddrMutexHeld(sg->myAddr);
    f->setInodeValid(true);
    f->metadata.inodeDirtyCount.store(1);
  }
  void TearDown() override {
    mnodeRoleCheckedHook = nullptr;
    metanodePutInode = savedPut;
    {
      ThMutexHolder h(&f->objMutex);
      f->metadata.inodeDirtyCount.store(0);
      f->setInodeValid(false);
    }
    MetanodeRole::TearDown();
  }
  Errno flush() { return flushWholeFile(f, FF_DATA | FF_INODE); }
  // After a write that found the role this node's once: the request made
  // then waited behind it, and is served now; the role has gone.
  void requestWaitedThenServe() {
    EXPECT_EQ(roleChecks, 1);
    EXPECT_TRUE(request.parked);
    EXPECT_FALSE(request.served);
    EXPECT_EQ(f->mnodeLk.lock_state, 0u);
    ThMutexHolder h(&f->objMutex);
    serveRoleRequestM(f);
    EXPECT_EQ(f->mnodeLk.getMetanodeStatus(), NOT_MN);
  }

  Errno (*savedPut)(OpenFile*, NodeAddr, const uint8_t*, MnodeMergeReply*) = nullptr;
};

// The role is this node's from the step's check to the end of the inode's
// write: the request waits behind it, and once served, the next flush puts
// the changes to the new metanode. (The world has no inode file, so the
// write itself fails; what counts is that it ran as the metanode.)
TEST_F(MetanodeInodeStep, ARequestForTheRoleDuringTheWriteWaitsAndTheNextFlushPutsTheInodeToTheNewMetanode) {
  mnodeRoleCheckedHook = requestTheRoleMeanwhile;
  EXPECT_EQ(flush(), E_SNAP_INODE_FILE);
  requestWaitedThenServe();
  ASSERT_TRUE(request.served);
  EXPECT_EQ(puts.count, 0);
  EXPECT_EQ(flush(), E_OK);
  EXPECT_EQ(roleChecks, 1);
  EXPECT_EQ(puts.count, 1);
  EXPECT_EQ(puts.to, NodeAddr(2u));
  EXPECT_EQ(f->metadata.inodeDirtyCount.load(), 0u);
}

// Who else holds the metanode lock decides the step: a lock of this
// thread's keeps the role already (the relinquish's lx), another thread's
// leaves the inode dirty for that holder or a later flush, and a revoke
// under way is waited out, after which the changes go to the new metanode.
TEST_F(MetanodeInodeStep, AnotherHolderOfTheMetanodeLockDecidesWhetherAndWhereTheInodeGoes) {
  mnodeRoleCheckedHook = requestTheRoleMeanwhile;
  struct Row {
    const char* what;
    uint64_t state;
    bool own;
    Errno rc;
    int checks;
    bool parked;
  } rows[] = {
      {"this thread holds it in lx", lsLxLock, true, E_SNAP_INODE_FILE, 1, true},
      {"another thread holds it in ww", lsWwLock, false, E_OK, 0, false},
      {"another thread holds it in lx", lsLxLock, false, E_OK, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    request = {};
    roleChecks = 0;
    {
      ThMutexHolder h(&f->objMutex);
      f->mnodeLk.lock_state = r.state;
      f->mnodeLk.writer = r.own ? lkWriterSelf() : lkWriterSelf() + 1;
    }
    EXPECT_EQ(flush(), r.rc);
    EXPECT_EQ(roleChecks, r.checks);
    EXPECT_EQ(request.parked, r.parked);
    EXPECT_EQ(f->mnodeLk.lock_state, r.state);
    EXPECT_EQ(f->metadata.inodeDirtyCount.load(), 1u);
    EXPECT_EQ(status(), ACTIVE_MN);
    ThMutexHolder h(&f->objMutex);
    f->mnodeLk.lock_state = 0;
    f->mnodeLk.writer = -1;
  }
  EXPECT_EQ(puts.count, 0);

  // A revoke being carried out: its pending bits keep the hold off until
  // it is done; the role has gone then, and the changes follow it.
  {
    ThMutexHolder h(&f->objMutex);
    f->mnodeLk.lock_flags |= lfRevokePending | lfRevokeProcessing;
    f->mnodeLk.lock_state = RevokePendingMask[lmRO];
  }
  Errno rc = E_INVAL;
  std::thread flusher([&] { rc = flush(); });
  for (;;) {
    {
      ThMutexHolder h(&f->objMutex);
      if (f->mnodeLk.lockCond.waitCount != 0) break;
    }
    std::this_thread::yield();
  }
  {
    ThMutexHolder h(&f->objMutex);
    f->mnodeLk.lock_state = 0;
    serveRoleRequestM(f);
    f->mnodeLk.lock_flags &= ~(lfRevokePending | lfRevokeProcessing);
    f->mnodeLk.lockCond.broadcast(E_OK);
  }
  flusher.join();
  EXPECT_EQ(rc, E_OK);
  EXPECT_EQ(roleChecks, 0);
  EXPECT_EQ(status(), NOT_MN);
  EXPECT_EQ(puts.count, 1);
  EXPECT_EQ(puts.to, NodeAddr(2u));
  EXPECT_EQ(f->metadata.inodeDirtyCount.load(), 0u);
}

// The metanode's other writes against another node's request for the role
// that comes once the role is found this node's: the request waits behind
// the write, which runs as the metanode (a write after the role went
// would stop the daemon on the inode's role check, or overwrite the new
// metanode's). Once served, the same write goes to the new metanode as
// any other node's, or, for the indirect blocks, is not this node's to do.
int forcesAsked = 0;
Errno takeForce(OpenFile*, NodeAddr mn, uint32_t, unsigned on) {
  forcesAsked++;
  return mn == NodeAddr(2u) && on ? E_OK : E_INVAL;
}

TEST_F(MetanodeInodeStep, EachMetanodeWriteKeepsTheRoleFromItsCheckAndOnceItWentSendsToTheNewMetanode) {
  mnodeRoleCheckedHook = requestTheRoleMeanwhile;
  metanodeCalls.forceInodeFlags = takeForce;
  struct Row {
    const char* what;
    Errno (*write)(OpenFile* f);
    Errno asMetanode;
    int puts, forces;
  } rows[] = {
      {"the indirect blocks' flush", [](OpenFile* f) { return f->metadata.flushIndirects(FF_DATA | FF_INODE); },
       E_OK, 0, 0},
      {"the log wrap's inode write", [](OpenFile* f) { return f->metadata.writeInodeForLogWrap(nullptr); },
       E_SNAP_INODE_FILE, 1, 0},
      {"a force of inode flags",
       [](OpenFile* f) { return f->metadata.forceInodeFlags(InodeMaskIllReplicated, 0, 1); }, E_SNAP_INODE_FILE, 0,
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    request = {};
    puts = {};
    roleChecks = 0;
    forcesAsked = 0;
    {
      ThMutexHolder h(&f->objMutex);
      f->mnodeLk.effToken = f->mnodeLk.ctMode = lmWW;
      f->mnodeLk.updateMnodeAddrMutexHeld(sg->myAddr);
      f->metadata.inodeDirtyCount.store(1);
      f->metadata.inode.setStatus(InodeUserFile);
    }
    ASSERT_EQ(status(), ACTIVE_MN);
    EXPECT_EQ(r.write(f), r.asMetanode);
    requestWaitedThenServe();
    ASSERT_TRUE(request.served);
    EXPECT_EQ(r.write(f), E_OK);
    EXPECT_EQ(roleChecks, 1);
    EXPECT_EQ(puts.count, r.puts);
    EXPECT_EQ(forcesAsked, r.forces);
    if (r.puts != 0) {
      EXPECT_EQ(puts.to, NodeAddr(2u));
    }
  }
  ThMutexHolder h(&f->objMutex);
  f->metadata.inode.setStatus(InodeDeleted);
}

}  // namespace
