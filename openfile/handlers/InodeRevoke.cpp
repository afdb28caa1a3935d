// The inode token's revoke callback: a give-up writes the file out, drops
// its cached blocks, inode and indirect blocks and gives the metanode role
// and the file's other tokens up with the inode token; a downgrade writes
// what the weaker token no longer covers.
//
// Cached blocks carry no token of their own and directory blocks no
// byte-range token: the inode token is what covers them, so a node that
// lets another node write the file drops its clean copies, and reads them
// again under its next token.

#include "openfile/handlers/InodeRevoke.h"

#include <cstdint>

#include "bufcache/BufferDesc.h"
#include "fs/FileIds.h"
#include "inode/filedata/SysFile.h"
#include "lockmgr/ObjTypes.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"
#include "tm/TokenClient.h"

namespace {

// The kernel side's node of the file dropped as the token goes.
constexpr unsigned VfsDropForRevoke = 0x4000000;
// The module's cached attributes of the file are no longer covered.
constexpr int InvalidateAttributes = 2;
// Release kinds: every token of the file; inode and metanode to nl and the
// byte ranges with them, the DMAPI token kept; the metanode token kept in
// ro.
constexpr int ReleaseAll = 1, ReleaseKeepDmapi = 5, ReleaseKeepMnodeRO = 2;
// The DMAPI lock taken in xw at once, with no token asked for.
constexpr int DmapiTryFlags = LKF_NOWAIT | LKF_NO_TOKEN | LKF_NO_UPGRADE;

// The file's clean cached blocks dropped, its dirty ones written first
// (a block in use is left).
void dropCachedBlocks(OpenFile* f) { BufferDesc::StealFileBuffers(f, 0); }

// The file written and dropped from this node's cache; the inode token goes
// and, with it, the metanode role (to the requester) and the tokens the
// release kind names. Without the file's mutex.
Errno giveUp(OpenFile* f, LkObj* lk, NodeAddr requester, int* relinquishFlags) {
  StripeGroup* sg = f->sgP;
  {
    ThMutexHolder h(&f->objMutex);
    if (f->dsMode != dsNotDS) return E_DATA_SHIPPING;
    // SAN clients map the file's blocks; no lease state is kept here.
    if (f->pyxState == PyxInActiveMap) return E_PYXOLON_LOCK;
    (void)f->invalidateVFSReference(VfsDropForRevoke);
  }
  // mnodeLk in lx from here on, the file flushed.
  if (Errno rc = f->PrepareForMnodeRelinquish(0)) return rc;
  Errno rc = E_OK;
  if (f->cached) {
    // Changes this node cannot write (it is not the metanode and has not
    // sent them) stay with the token for now.
    if (f->isInodeValid() && f->metadata.inodeDirtyCount.load() != 0 && !sg->isPanicked())
      rc = E_REVOKE_KEPT;
    if (rc == E_OK && sg->lfP != nullptr) rc = f->metadata.forceDoneRecords(0);
    if (rc == E_OK) {
      dropCachedBlocks(f);
      {
        // Read again at the next use.
        ThMutexHolder h(&f->objMutex);
        lk->status = lkInvalid;
        f->setInodeValid(false);
      }
      f->metadata.discardIndirects(0, INT64_MAX, 0);
      f->metadata.clearFileAllocators();
    }
  }
  if (rc != E_OK) {
    f->mnodeLk.unlock_vorle(f, lmLX);
    return rc;
  }
  f->objMutex.acquire();
  f->metadata.invalidateInodeHeader();
  int kind = ReleaseKeepMnodeRO;
  bool dmLocked = false;
  if (f->openInstCount < 1 && !f->vfsReference) {
    f->mnodeLk.mnDowngrade(requester, lmNL);
    kind = ReleaseAll;
    if (sg->dmapiEnabled) {
      // A local user of the DMAPI token keeps it.
      LockModeEnum got = lmNL;
      dmLocked = !(f->dmapiLk.lock_state & lsAcqPend) &&
                 f->dmapiLk.lock_vorle_m(f, lmXW, &got, DmapiTryFlags, 0) == E_OK;
      if (!dmLocked) kind = ReleaseKeepDmapi;
    }
  } else {
    f->mnodeLk.mnDowngrade(requester, lmRO);
  }
  rc = ctReleaseTokens(lk, f, kind, 0);
  if (relinquishFlags != nullptr) *relinquishFlags = kind;
  if (dmLocked) f->dmapiLk.unlock_vorle_m(f, lmXW);
  f->objMutex.release();
  f->mnodeLk.unlock_vorle(f, lmLX);
  return rc;
}

// The flush flags of a downgrade to mode: the conditions under which the
// weaker token leaves something unwritten.
int downgradeFlushFlags(OpenFile* f, LockModeEnum mode) {
  const FileMetadata& m = f->metadata;
  if (m.fragmentChanged) return FF_DATA | FF_INODE;
  const bool mtime = m.mtimeDirty != 0 && !TokenPermits[mode][lmWO];
  const bool grown = !TokenPermits[mode][m.inode.isDirectory() ? lmWA : lmWF] &&
                     m.synchedFileSize < f->getFileSize();
  if (mtime && grown) return FF_IF_EITHER;
  if (mtime) return FF_IF_MTIME;
  if (grown) return FF_IF_GROWN;
  return FF_ALWAYS;
}

// The token lowered from held to mode for a node that wants wanted:
// written what mode no longer covers, the module told of attributes it no
// longer covers. Without the file's mutex.
Errno lower(OpenFile* f, LkObj* lk, LockModeEnum wanted, LockModeEnum held, LockModeEnum mode) {
  Errno rc = E_OK;
  if (lk->get_obj_status() == lkValid) {
    // The flags read what a flush in progress (a writer's close) changes:
    // under the flush flag, with the flush they choose.
    rc = f->AcquireFlushFlag(0, 0);
    if (rc == E_OK) {
      rc = flushWholeFile(f, downgradeFlushFlags(f, mode) | FF_FLAG_HELD);
      f->ReleaseFlushFlag(0);
    }
    // A mode outside the token modes (a peer's share mode) lets no one write.
    if (wanted < TokenModeCount && TokenPermits[wanted][lmWO]) dropCachedBlocks(f);
  }
  StripeGroup* sg = f->sgP;
  const LockModeEnum attr = sg->keepsApproxMtime() ? lmRF : lmRS;
  if (TokenPermits[held][attr] && !TokenPermits[mode][attr]) {
    FileUID uid;
    uid.snapId = int32_t(f->key.w[3]);
    uid.inodeNum = f->getInodeNum();
    uid.gen = f->metadata.inode.generation;
    (void)kxInvalidateOSNode(sg, &uid, InvalidateAttributes);
  }
  return rc;
}

}  // namespace

Errno InodeLkObj::token_revoke(CacheObj* obj, LkObj* lk, LockModeEnum wanted, NodeAddr* requester,
                               int, void*, unsigned, LockModeEnum* newMode, int* relinquishFlags) {
  auto* f = static_cast<OpenFile*>(obj);
  const LockModeEnum mode = newMode != nullptr && *newMode < TokenModeCount ? *newMode : lmNL;
  const LockModeEnum held = lk->effToken < TokenModeCount ? LockModeEnum(lk->effToken) : lmNL;
  const NodeAddr from = requester != nullptr ? *requester : NodeAddr(NODE_UNKNOWN);
  f->objMutex.release();
  const Errno rc = mode == lmNL ? giveUp(f, lk, from, relinquishFlags) : lower(f, lk, wanted, held, mode);
  f->objMutex.acquire();
  return rc;
}

void registerInodeRevoke() { registerCallbacks(otInode, nullptr, InodeLkObj::token_revoke); }
