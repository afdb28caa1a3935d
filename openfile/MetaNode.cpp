// The metanode role as the inode read uses it: becoming (or learning) the
// metanode through the metanode token, the take-over, and the client's
// exchanges with a metanode on another node (the inode, forced flags),
// which the metanode service carries.

#include <cstring>
#include <memory>
#include <new>

#include "classes/basic/LogAssert.h"
#include "fs/inodcksm.h"
#include "lockmgr/AcqFlags.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FileSystem.h"
#include "openfile/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tm/TmMsgs.h"
#include "tm/TokenClass.h"
#include "tm/TokenClient.h"
#include "tm/TokenQuery.h"

MetanodeCalls metanodeCalls = {nullptr, nullptr};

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
        rc = f->metadata.MetaNodeBegin(flags & TakeoverFlags);
        if (rc == E_OK) {
          f->objMutex.acquire();
          mutexHeld = true;
          takeovers++;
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

Errno FileMetadata::MetaNodeBegin(int) {
  OpenFile* f = ofP;
  f->objMutex.acquire();
  f->mnodeLk.updateMnodeAddrMutexHeld(NODE_LOOPBACK);
  mnodeChangeCount++;
  const bool merge = f->isInodeValid();
  f->objMutex.release();
  // The disk's inode with this node's changes merged: what the metanode
  // writes from now on.
  if (merge) {
    if (Errno rc = mergeInode()) return rc;
  }
  StripeGroup* sg = stripeGroup();
  f->objMutex.acquire();
  f->mnodeLk.updateMnodeAddrMutexHeld(sg != nullptr ? sg->myAddr : NodeAddr(NODE_UNKNOWN));
  f->objMutex.release();
  return E_OK;
}

LLCachedRecAddr* FileMetadata::inodeRecFor(LLOpenFile* ifile) {
  LLCachedRecAddr* rec = &ofP->inodeRec;
  // The entry may still name the record of the file this object was.
  if (rec->llfP != nullptr && (rec->llfP != ifile || rec->recordNum != int32_t(inodeNumber())))
    rec->detach();
  inodeDAm = rec;
  return rec;
}

Errno FileMetadata::setInodeRecAddr(LLOpenFile* ifile, uint32_t cookie) {
  LLCachedRecAddr* rec = inodeRecFor(ifile);
  return ifile->setCachedRecAddr(int32_t(inodeNumber()), ifile->recordSize, cookie, rec);
}

Errno FileMetadata::mnGetInode(Inode* image) {
  OpenFile* f = ofP;
  if (panicked()) return E_PANIC;
  f->objMutex.acquire();
  const NodeAddr mn = f->mnodeLk.trustedMnodeAddr();
  const uint32_t changes = mnodeChangeCount;
  f->objMutex.release();
  auto reply = std::make_unique<MnodeInodeReply>();
  Errno rc = E_NOT_METANODE;
  if (mn != NODE_UNKNOWN && metanodeCalls.getInode != nullptr)
    rc = metanodeCalls.getInode(f, mn, reply.get());
  if (rc == E_OK) {
    memcpy(image, reply->image, MnodeInodeImageBytes);
    {
      AVPHolder avp;
      synchedFileSize = reply->synchedFileSize;
    }
    synchedFileModifiedSnapId = reply->synchedFileModifiedSnapId;
    assignedInodeFlags = reply->assignedInodeFlags & InodeHeaderRec::InodeFlagsMask;
    f->objMutex.acquire();
    if (mnodeChangeCount == changes) flushVersion = reply->flushVersion;
    f->objMutex.release();
    Errno err = E_OK;
    LLOpenFile* ifile = getSnapshotFileP(f->sgP, snapId(), 0, &err);
    if (ifile == nullptr) {
      rc = E_NOENT;
    } else {
      rc = setInodeRecAddr(ifile, 0);
    }
  }
  f->objMutex.acquire();
  if (rc != E_NOT_METANODE) f->mnodeLk.sawOtherMnode = 0;
  f->objMutex.release();
  return rc;
}

Errno FileMetadata::mnForceInodeFlags(uint32_t mask, unsigned on) {
  OpenFile* f = ofP;
  if (panicked()) return E_PANIC;
  f->objMutex.acquire();
  const int st = statusOf(f);
  const NodeAddr mn = f->mnodeLk.trustedMnodeAddr();
  f->objMutex.release();
  if (st != NOT_MN) return E_NOT_METANODE;
  Errno rc = E_NOT_METANODE;
  if (mn != NODE_UNKNOWN && metanodeCalls.forceInodeFlags != nullptr)
    rc = metanodeCalls.forceInodeFlags(f, mn, mask & InodeHeaderRec::InodeFlagsMask, on);
  f->objMutex.acquire();
  if (rc != E_NOT_METANODE) f->mnodeLk.sawOtherMnode = 0;
  f->objMutex.release();
  return rc;
}
