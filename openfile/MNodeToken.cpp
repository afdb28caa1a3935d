// The metanode token's fields and the status derived from them.

#include "openfile/MNodeToken.h"

#include "classes/basic/LogAssert.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

// Works out whether this node serves as a file's metanode from three pieces of state: the
// effective token, the lock status and the recorded metanode address. Grants, downgrades,
// compaction and expansion change those pieces, and getMetanodeStatus derives the answer afresh at
// each call, so no separately stored role has to be kept in step. Another node's address is
// recorded with a count for that node, which trustedMnodeAddr later compares. The OpenFile
// functions at the end test the role and hold it during metanode work.
const char* mnodeStatusName(int status) {
  switch (status) {
    case NOT_MN:
      return "not mnode";
    case BECOMING_MN:
      return "becoming mnode";
    case ACTIVE_MN:
      return "active mnode";
    default:
      return "Unknown  mnodestatus";
  }
}

MNodeToken::MNodeToken(CacheObj* obj, uint16_t type)
    : LkObj(obj, type), mnodeAddr(NODE_UNKNOWN), mnodeFailPanicCount(-1), sawOtherMnode(0),
      addrFromGrant(0), takeovers(0), surrenders(0) {}

StripeGroup* MNodeToken::sg() const {
  return const_cast<MNodeToken*>(this)->cacheObjP(otMnode)->sgP;
}

NodeAddr MNodeToken::self() const {
  const StripeGroup* s = sg();
  return s != nullptr ? s->myAddr : NodeAddr(NODE_UNKNOWN);
}

uint32_t MNodeToken::countOf(NodeAddr a) const {
  const StripeGroup* s = sg();
  return s != nullptr ? s->getNodeFailurePlusSGPanicCount(a) : 0;
}

void MNodeToken::CleanMnodeToken() {
  mnodeAddr = NODE_UNKNOWN;
  mnodeFailPanicCount = -1;
  sawOtherMnode = addrFromGrant = 0;
  takeovers = surrenders = 0;
  status = lkInvalid;
}

// Without a token that permits ww the address is not even looked at. With one, this node is still
// only becoming the metanode until the status is valid and the recorded address is its own.
int MNodeToken::getMetanodeStatus() const {
  if (!TokenPermits[effToken][lmWW]) return NOT_MN;
  if (status != lkValid || mnodeAddr != self()) return BECOMING_MN;
  return ACTIVE_MN;
}

namespace {

bool strongerThanWf(int mode) {
  return mode == lmWW || mode == lmWA || mode == lmRS || mode == lmXW;
}

bool realAddr(NodeAddr a) { return a != NODE_UNKNOWN && a != NODE_LOOPBACK; }

}  // namespace

void MNodeToken::k_set_mnode_mode_addr(unsigned setSelf) {
  if (effToken == lmRO && realAddr(mnodeAddr))
    mnodeFailPanicCount = static_cast<int32_t>(countOf(mnodeAddr));
  if (setSelf && strongerThanWf(effToken)) {
    // This node's own address carries -1 instead of a count, because trustedMnodeAddr refuses it
    // before it compares counts.
    mnodeAddr = self();
    mnodeFailPanicCount = -1;
  }
  if (strongerThanWf(effToken) || (effToken == lmRO && realAddr(mnodeAddr))) status = lkValid;
}

void MNodeToken::updateMnodeAddrMutexHeld(NodeAddr addr) {
  if (addr == self() || addr == NODE_LOOPBACK) {
    mnodeFailPanicCount = -1;
    mnodeAddr = addr;
    return;
  }
  if (realAddr(mnodeAddr) && mnodeAddr != self() && addr == mnodeAddr &&
      static_cast<int32_t>(countOf(mnodeAddr)) == mnodeFailPanicCount)
    return;
  // The count is taken together with the address: if it was 3 here and is 4 when trustedMnodeAddr
  // compares, the address is refused.
  mnodeFailPanicCount = addr == NODE_UNKNOWN ? -1 : static_cast<int32_t>(countOf(addr));
  mnodeAddr = addr;
}

void MNodeToken::set_mnode_mode_addr(int granted, NodeAddr addr) {
  if (granted != lmRO) return;
  // A stronger held mode is left alone, and the address named by the grant is then ignored. When
  // it is recorded, addrFromGrant spares tryToBecomeMnode its query to the token server.
  if (ctMode == lmNL || ctMode == lmRO) ctMode = lmRO;
  if (ctMode == lmRO && addr != NODE_UNKNOWN) {
    updateMnodeAddrMutexHeld(addr);
    addrFromGrant = 1;
  }
  if (ctMode >= lmWW || (ctMode == lmRO && realAddr(mnodeAddr))) status = lkValid;
}

void MNodeToken::mnDowngrade(NodeAddr addr, LockModeEnum mode) {
  LOGASSERT(mode == lmNL || mode == lmRO);
  LOGASSERT(lock_state != 0);
  LOGASSERT(!(lock_state & lsAcqPend));
  // This node is losing the role, so its own address must not stay recorded as the metanode's.
  if (addr == self()) addr = NODE_UNKNOWN;
  // Read before the token is lowered below; afterwards the status would be NOT_MN and the
  // surrender would go uncounted.
  if (getMetanodeStatus() == NOT_MN) {
    if (status != lkValid && effToken == lmNL) return;
  } else {
    surrenders++;
  }
  updateMnodeAddrMutexHeld(addr);
  // Lowered only: a token this node never held is not claimed.
  if (effToken > mode) effToken = uint8_t(mode);
  if (ctMode > mode) ctMode = uint8_t(mode);
}

void MNodeToken::compactToken(CacheObj* obj, LkTokenState* ts, NodeAddr* addr) {
  // Mode and address are dropped before the base class is handed ts. Where tokens do not pass
  // between nodes both are kept.
  if (TokenPermits[ctMode][lmWW] && tokensBetweenNodes()) {
    ctMode = lmNL;
    mnodeAddr = NODE_UNKNOWN;
  }
  LkObj::compactToken(obj, ts);
  *addr = mnodeAddr;
}

void MNodeToken::expandToken(CacheObj* obj, const LkTokenState* ts, NodeAddr addr) {
  LkObj::expandToken(obj, ts);
  mnodeAddr = addr;
  mnodeFailPanicCount =
      addr == self() || !realAddr(addr) ? -1 : static_cast<int32_t>(countOf(addr));
  effToken = ts->ctMode;
}

int OpenFile::mnodeStatusIs(int mask) const {
  const int s = tokensBetweenNodes() ? mnodeLk.getMetanodeStatus() : ACTIVE_MN;
  // For example, BECOMING_MN | ACTIVE_MN is 6: status 2 gives 1, status 1 gives 0.
  return (s & mask) != 0 ? 1 : 0;
}

int OpenFile::mnodeStatusIsLocked(int mask) {
  ThMutexHolder h(&objMutex);
  return mnodeStatusIs(mask);
}

bool OpenFile::holdsFileAlone() {
  ThMutexHolder h(&objMutex);
  // The range check comes first because effToken indexes the table. The unlocked status test is
  // used since the mutex is already held.
  return mnodeLk.effToken < TokenModeCount && TokenPermits[mnodeLk.effToken][lmXW] && mnodeStatusIs(ACTIVE_MN);
}

namespace {

// The role's hold, never waiting for another holder.
constexpr int RoleHoldFlags = LKF_NOWAIT | MnodeRoleHoldFlags;
// Local holders any of which keeps a revoke of the role waiting.
constexpr uint64_t RoleKeepingHolders = lsWwLock | lsWaLock | lsXwLock | lsLxLock;

}  // namespace

void (*mnodeRoleCheckedHook)(OpenFile* f) = nullptr;

bool OpenFile::holdMnodeRole(LockModeEnum* held) {
  *held = lmNL;
  // Where tokens do not pass between nodes no other node takes the role.
  if (!tokensBetweenNodes()) return true;
  ThMutexHolder h(&objMutex);
  // Each turn tries the lock once without waiting; another turn follows only after a revoke in
  // progress was waited out successfully.
  for (;;) {
    if ((mnodeLk.lock_state & RoleKeepingHolders) != 0 && mnodeLk.writer == lkWriterSelf()) return true;
    LockModeEnum got = lmNL;
    if (mnodeLk.lock_vorle_m(this, MnodeRoleHoldMode, &got, RoleHoldFlags, 0) == E_OK) {
      *held = got;
      return true;
    }
    if (!(mnodeLk.lock_flags & lfRevokeProcessing) || mnodeLk.waitForTokenRevoke() != E_OK) return false;
  }
}

void OpenFile::releaseMnodeRole(LockModeEnum held) {
  // With nl holdMnodeRole took no lock, so there is none to release.
  if (held != lmNL) mnodeLk.unlock_vorle(this, held);
}
