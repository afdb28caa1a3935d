// The metanode role as the inode read uses it: becoming (or learning) the
// metanode through the metanode token, with the take-over that the inode
// layer runs (fileInodeCalls.takeOver, MetanodeInode.cpp).

#include <memory>
#include <new>

#include "classes/basic/LogAssert.h"
#include "lockmgr/AcqFlags.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tm/TmMsgs.h"
#include "tm/TokenClass.h"
#include "tm/TokenClient.h"
#include "tm/TokenQuery.h"

namespace {

// Token-use kinds of the statistics.
constexpr int UseAsMetanode = 5;
constexpr int UseAsClient = 1;
// The local lock a take-over attempt holds: ro, without revalidation.
constexpr int AttemptLockFlags = LKF_NO_UPGRADE | LKF_HOLD_RO;
// The take-over flags passed on.
constexpr int TakeoverFlags = 0x10 | 0x40;
constexpr int TokenTypeMnode = 3;

bool realAddr(NodeAddr a) { return a != NODE_UNKNOWN && a != NODE_LOOPBACK; }

int statusOf(const OpenFile* f) {
  return tokensBetweenNodes() ? f->mnodeLk.getMetanodeStatus() : ACTIVE_MN;
}

// The first holder of the file's metanode token in ww or xw, asked of the
// token server; NODE_UNKNOWN when none.
Errno queryMNodeAddr(OpenFile* f, NodeAddr* out) {
  *out = NODE_UNKNOWN;
  TokenClass* tc = f->get_stcP();
  if (tc == nullptr) return E_OK;
  std::unique_ptr<HolderSet> set(new (std::nothrow) HolderSet);
  if (set == nullptr) return E_NOMEM;
  TokenID_t id{};
  for (int i = 0; i < 4; i++) id.key[i] = f->key.w[i];
  id.tokType = TokenTypeMnode;
  const Errno rc = QueryHolders(tc, &id, set.get());
  if (rc != E_OK) return rc;
  for (int i = 0; i < set->count && i < HolderSet::MaxHolders; i++)
    if (set->holders[i].mode == lmWW || set->holders[i].mode == lmXW) {
      *out = set->holders[i].node;
      break;
    }
  return E_OK;
}

}  // namespace

NodeAddr MNodeToken::trustedMnodeAddr() const {
  if (!realAddr(mnodeAddr) || mnodeAddr == self()) return NODE_UNKNOWN;
  if (static_cast<int32_t>(countOf(mnodeAddr)) != mnodeFailPanicCount) return NODE_UNKNOWN;
  return mnodeAddr;
}

NodeAddr MNodeToken::learnMnodeAddr() {
  auto* f = static_cast<OpenFile*>(cacheObjP(otMnode));
  NodeAddr who = NODE_UNKNOWN;
  if (queryMNodeAddr(f, &who) != E_OK) who = NODE_UNKNOWN;
  ThMutexHolder h(&f->objMutex);
  if (statusOf(f) == NOT_MN && who != self() && who != NODE_UNKNOWN) updateMnodeAddrMutexHeld(who);
  return trustedMnodeAddr();
}

Errno MNodeToken::tryToBecomeMnode(LockModeEnum mode, int flags) {
  auto* f = static_cast<OpenFile*>(cacheObjP(otMnode));
  StripeGroup* s = sg();
  if (s != nullptr && s->isPanicked()) return E_PANIC;
  // Where tokens do not pass between nodes every file's metanode is this
  // node, with no token to take.
  if (!tokensBetweenNodes()) return E_OK;
  f->objMutex.acquire();
  addrFromGrant = 0;
  int acq = CTM_A_METANODE_ACQUIRE;
  // The other holders hear that the file is being destroyed: one that still
  // has it open destroys it at its own last close.
  if (f->destroyOnLastClose) acq |= CTM_A_BEING_DESTROYED;
  if (sawOtherMnode) acq |= CTM_A_METANODE_DO_REVOKE;
  LockModeEnum held = lmNL;
  Errno rc = lock_vorle_m(f, mode, &held, AttemptLockFlags, acq);
  bool locked = rc == E_OK;
  bool mutexHeld = true;
  bool tookFlush = false;
  TokenClass* tc = f->get_stcP();
  if (rc == E_OK) {
    const int st = statusOf(f);
    if (st != NOT_MN) {
      status = lkValid;
      if (tc != nullptr) ctIncUseStats(this, tc, UseAsMetanode);
      // The take-over runs under the flush flag: no flush of the file and
      // no other take-over meanwhile.
      if (st == BECOMING_MN && !(flags & 8)) rc = f->AcquireFlushFlagUnlessOwned(1, &tookFlush);
      if (rc == E_OK && st == BECOMING_MN && !(flags & 8) && statusOf(f) == BECOMING_MN) {
        f->objMutex.release();
        mutexHeld = false;
        rc = fileInodeCalls.takeOver(f, flags & TakeoverFlags);
        if (rc == E_OK) {
          f->objMutex.acquire();
          mutexHeld = true;
          takeovers++;
        } else if (rc == E_NOT_METANODE) {
          // A revoke gave the role away meanwhile: this node learned who
          // has it.
          rc = E_OK;
        }
      }
    } else {
      if (tc != nullptr) ctIncUseStats(this, tc, UseAsClient);
      if (!addrFromGrant) {
        f->objMutex.release();
        mutexHeld = false;
        NodeAddr who = NODE_UNKNOWN;
        rc = queryMNodeAddr(f, &who);
        f->objMutex.acquire();
        mutexHeld = true;
        if (rc == E_OK && who != self() && who != NODE_UNKNOWN && ctMode < lmWW)
          updateMnodeAddrMutexHeld(who);
      }
      if (rc == E_OK) status = lkValid;
    }
  }
  if (!mutexHeld) f->objMutex.acquire();
  if (tookFlush) f->ReleaseFlushFlag(1);
  if (statusOf(f) == NOT_MN) sawOtherMnode = 1;
  f->objMutex.release();
  if (locked) unlock_vorle(f, held);
  return rc;
}
