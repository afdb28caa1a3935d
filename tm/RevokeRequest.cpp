// A revoke on the holding node: its acceptance from the message handler and
// its handling on a revoke worker, which parks it on the lock object while
// local holders or this node's own acquire stand in the way, then lets the
// type's callback flush, reduces the token through the relinquish (which
// answers the requester) or answers the callback's error.

#include <cstring>

#include "classes/basic/AllocFaults.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/MsgTable.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tm/RevokeReq.h"
#include "tm/RevokeTab.h"
#include "tm/TokenClass.h"

namespace {

// A mode a token may be asked for: nl .. xw, or a share mode.
bool wantedModeOk(int32_t mode) {
  return (mode >= lmNL && mode < TokenModeCount) || (mode >= ShareModeBit && mode < 2 * ShareModeBit);
}

// Callback errors that go back to the requester as they stand.
bool answeredAsIs(Errno rc) {
  return rc == E_DATA_SHIPPING || rc == E_ACCES || rc == E_REVOKE_KEPT || rc == E_PYXOLON_LOCK ||
         rc == E_SHARE_CONFLICT;
}

// Why a revoke cannot be queued, or null: what a peer sent decides only
// which object and mode, never which kind of lock object is touched.
const char* refusal(const RevokeMsg* msg) {
  const int type = msg->tokenId.tokType;
  if (RevokeTab::ofType(type) == nullptr) return "revoke for a token type without a revoke table";
  if (ObjTypeIsBRTab[type]) return "whole-object revoke for a byte-range token type";
  if (!wantedModeOk(msg->reqMode)) return "revoke for no token mode";
  if (msg->revSeqNum == 0) return "revoke without a sequence number";
  const DowngradeTable* down = RevokeDowngradeMode[type];
  if (down != nullptr && !isShareMode(msg->reqMode)) {
    bool possible = false;  // some held mode has a downgrade for the wanted one
    for (int held = 0; held < TokenModeCount; held++)
      possible |= (*down)[held][msg->reqMode] != DowngradeNever;
    if (!possible) return "revoke for a mode this token type is never wanted in";
  }
  return nullptr;
}

}  // namespace

Errno TokenRevokeHandler(RevokeMsg* msg) {
  StripeGroup* sg = msg->tc->sg;
  if (const char* why = refusal(msg)) {
    const Errno rc = zvcRefuse(&msg->rr->ctx, why, E_INVAL);
    replyRevokeReq(msg->rr, rc);
    return rc;
  }
  const uint16_t type = msg->tokenId.tokType;
  RevokeTab* tab = RevokeTab::ofType(type);
  ObjKey key;
  memcpy(key.w, msg->tokenId.key, sizeof key.w);

  CacheObj* obj = nullptr;
  Errno rc = tab->table->lookupAndHold(&obj, key, sg, LO_CREAT | LO_FOR_REVOKE);
  if (rc == E_OK) {
    LkObj* lk = obj->lkObjP(type);
    if (lk->lock_flags & lfRevokePending) {
      rc = E_REVOKE_PENDING;
    } else {
      lk->lock_flags |= lfRevokePending;
      obj->objMutex.release();
      auto* r = static_cast<RevokeRequest*>(sharedAlloc(sizeof(RevokeRequest), mdShort, muGeneral));
      if (r != nullptr) {
        r->state = rrNew;
        r->queue = tab;
        r->tc = msg->tc;
        r->rr = msg->rr;
        r->tokenId = msg->tokenId;
        r->key = key;
        r->type = type;
        r->obj = obj;
        r->reqMode = msg->reqMode;
        r->reqFlags = msg->reqFlags;
        r->reqAddr = msg->reqAddr;
        r->revSeqNum = msg->revSeqNum;
        r->waitCount = 0;
        r->reserveOwned = 0;
        r->next = nullptr;
        obj->sgP->BeginUse();
        allocHandOver(r);
        tab->disposeRevokeRequest(r, rrNew);
        tab->startRevokeWorker();
        return E_OK;
      }
      obj->objMutex.acquire();
      lk->lock_flags &= ~lfRevokePending;
      rc = E_NOMEM;
    }
  }
  if (rc == E_NOMEM) {
    // Short of memory for the object or the request: the requester revokes
    // again, and this node keeps the file system.
    rc = E_AGAIN;
  } else if (rc != E_REVOKE_PENDING) {
    sg->SGPanic(__FILE__, __LINE__, rc, 0, 0);
    rc = E_PANIC;
  }
  if (obj != nullptr) obj->cacheObjReleM();
  replyRevokeReq(msg->rr, rc);
  return rc;
}

LockModeEnum RevokeRequest::shareModeKept(const LkObj* lk) const {
  const int held = lk->effToken;
  const int access = shareAccess(held) & ~shareDeny(reqMode);
  const int deny = shareDeny(held) & ~shareAccess(reqMode);
  if (!isShareMode(held) || (access | deny) == 0) return lmNL;
  return static_cast<LockModeEnum>(ShareModeBit | access << 3 | deny);
}

void RevokeRequest::replyM(Errno rc) {
  obj->objMutex.release();
  replyRevokeReq(rr, rc);
  obj->objMutex.acquire();
}

// What one pass of a revoke over its lock object changed, to be undone or
// kept when the pass ends.
struct RevokeRequest::Pass {
  bool compactable = false;
  bool conflictPark = false;  // parked behind conflicting local holders
  bool didRelinquish = false;
  uint64_t pendingSet = 0;    // revoke-pending bits this pass set
  bool processingSet = false;
  LockModeEnum mode = lmNL;   // the mode the token goes down to
  int kind = 0;
};

LockModeEnum RevokeRequest::downgradeModeM(const LkObj* lk, bool compactable, bool* callNow) const {
  *callNow = false;
  if (obj->holdCount <= 1 && !compactable) return lmNL;
  if (isShareMode(reqMode)) {
    *callNow = true;
    return shareModeKept(lk);
  }
  // A type without a downgrade table gives the token up whole.
  const DowngradeTable* down = RevokeDowngradeMode[type];
  if (down == nullptr) return lmNL;
  const uint32_t d = lk->effToken < TokenModeCount ? (*down)[lk->effToken][reqMode] : DowngradeNever;
  if (d == DowngradeNever)
    logAssertFailed(2, __FILE__, __LINE__, lk->effToken, reqMode, 0, nullptr,
                    "newMode != (LockMode)-1");
  return static_cast<LockModeEnum>(d);
}

Errno RevokeRequest::revokeM(RevokeTab* tab, LkObj* lk, Pass& p) {
  bool callNow = false;
  p.mode = downgradeModeM(lk, p.compactable, &callNow);
  TokenRevokeFn revoke = ObjTypeCallbackTab[type].revoke;
  if (callNow) {
    return revoke != nullptr ? revoke(obj, lk, static_cast<LockModeEnum>(reqMode), &reqAddr,
                                      static_cast<int>(reqFlags), this, 0, &p.mode, &p.kind)
                             : E_OK;
  }
  if (lk->lock_state & RevokeConflictMask[p.mode]) {
    // From the 16th wait on, later local lockers that honour reservations
    // stay away so that the holders can drain.
    if (++waitCount > StarvationWaits && lk->lock_reserve == 0) {
      lk->lock_reserve = RevokePendingMask[p.mode];
      reserveOwned = 1;
    }
    p.conflictPark = true;
    return E_WOULDBLOCK;
  }
  p.pendingSet = RevokePendingMask[p.mode] & ~lk->lock_state;
  lk->lock_state |= p.pendingSet;
  if (reserveOwned) {
    lk->lock_reserve = 0;
    reserveOwned = 0;
  }
  if ((lk->lock_flags & (lfRevokePending | lfRevokeProcessing)) != lfRevokePending)
    logAssertFailed(2, __FILE__, __LINE__, lk->lock_flags, 0, 0, nullptr,
                    "(loP->lock_flags & (lfRevokePending | lfRevokeProcessing)) == lfRevokePending");
  lk->lock_flags |= lfRevokeProcessing;
  p.processingSet = true;
  if ((obj->cached || p.compactable) && revoke != nullptr) {
    tab->startRevokeWorker();  // the callback may block
    return revoke(obj, lk, static_cast<LockModeEnum>(reqMode), &reqAddr,
                  static_cast<int>(reqFlags), this, 0, &p.mode, &p.kind);
  }
  return E_OK;
}

Errno RevokeRequest::relinquishM(LkObj* lk, Pass& p) {
  lk->effToken = static_cast<uint8_t>(p.mode);
  LockModeEnum got = p.mode;
  const Errno err = tokenClientCalls.ctAcquire != nullptr
                        ? tokenClientCalls.ctAcquire(lk, obj, p.mode, &got,
                                                     p.kind << 24 | CTM_A_RELINQUISH, rr)
                        : E_NOSYS;
  p.didRelinquish = err == E_OK;
  if (got != p.mode && err == E_OK)
    logAssertFailed(2, __FILE__, __LINE__, got, p.mode, 0, nullptr, "gotMode == newMode || err != E_OK");
  return err;
}

int RevokeRequest::settleM(RevokeTab* tab, LkObj* lk, Errno err, const Pass& p) {
  int finished = 1;
  if (err == E_OK) {
    if (!p.didRelinquish) logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "didRelinquish");
  } else if (err == E_WOULDBLOCK) {
    if (lk->revokeP != nullptr)
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "loP->revokeP == NULL");
    lk->revokeP = this;
    // Parked: the worker that takes it up again goes on counting.
    allocHandOver(this);
    tab->disposeRevokeRequest(this, rrLockWait);
    finished = 0;
  } else if (answeredAsIs(err)) {
    replyM(err);
  } else {
    obj->sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    if (!p.didRelinquish) replyM(E_PANIC);
  }
  if (finished) {
    state = rrDone;
    lk->lock_flags &= ~lfRevokePending;
  }
  if (reserveOwned && !p.conflictPark) {
    lk->lock_reserve = 0;
    reserveOwned = 0;
  }
  if (p.processingSet) lk->lock_flags &= ~lfRevokeProcessing;
  lk->lock_state &= ~p.pendingSet;
  lk->lockCond.broadcast(E_OK);
  return finished;
}

int RevokeRequest::handle(RevokeTab* tab) {
  LkObj* lk = obj->lkObjP(type);
  obj->objMutex.acquire();
  Pass p;
  p.compactable = (obj->cacheObjFlags.load(std::memory_order_relaxed) & CO_COMPACTABLE) != 0;
  Errno err;
  if (((lk->lock_state & lsAcqPend) || (lk->ctFlags & CTF_MULTIACQUIRE)) &&
      lk->ctSeqNum == revSeqNum) {
    // This node's own acquire of that sequence still runs, for this token or
    // as a multi-acquire's prefetch of it: its grant is not applied yet.
    err = E_WOULDBLOCK;
  } else if (lk->lock_flags & lfFakeRevoke) {
    err = E_WOULDBLOCK;
  } else {
    err = revokeM(tab, lk, p);
    if (err == E_OK) err = relinquishM(lk, p);
  }
  const int finished = settleM(tab, lk, err, p);
  obj->objMutex.release();
  return finished;
}

void RevokeRequest::dump(const char* prefix) const {
  char keyText[ObjKeyTextSize], addr[NODEADDR_STRLEN];
  dprintf("%s    key %s, state %s, reqMode %d\n", prefix, objKeyToString(key, keyText, sizeof keyText),
          revokeRequestStateName(state), reqMode);
  dprintf("%s      reqFlags 0x%08X, sequence_number %lld, reqAddr %s\n", prefix, reqFlags,
          static_cast<long long>(revSeqNum), reqAddr.tostring(addr));
}
