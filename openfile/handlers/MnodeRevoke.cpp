// The revoke callback of a file's metanode token (token type 3): a node
// whose token no longer permits ww once the revoke is done has given the
// role up, and records the node that takes it, so that a later grant of ww
// finds the role to be taken over (with its merge of the disk's inode)
// rather than still its own.
//
// An exclusive request is a node's try to destroy the file. A node that
// still reads the file keeps ro, so the requester is granted no more than
// ww and leaves the file alone; when the request says the file is being
// destroyed, such a node takes the destroy over at its own last close, and
// a node with nothing open lets the token go whole.

#include "openfile/handlers/MnodeRevoke.h"

#include "lockmgr/AcqFlags.h"
#include "lockmgr/ObjTypes.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

// The kernel side's node of a file being destroyed dropped.
constexpr unsigned VfsDropForDestroy = 0x4080000;

// The mode an exclusive request leaves: the role goes, a reader keeps ro.
// The file's mutex held.
LockModeEnum keptForExclusive(OpenFile* f, NodeAddr to, int reqFlags) {
  MNodeToken& m = f->mnodeLk;
  LockModeEnum kept = m.effToken == lmNL ? lmNL : lmRO;
  if (TokenPermits[m.effToken][lmWW]) m.surrenders++;
  m.updateMnodeAddrMutexHeld(to);
  if (!(reqFlags & CTM_A_BEING_DESTROYED)) return kept;
  // A busy node (the file open there) keeps the kernel side's reference.
  if (f->cached && f->vfsReference) (void)f->invalidateVFSReference(VfsDropForDestroy);
  if (!f->cached || (f->openInstCount < 1 && !f->vfsReference)) return lmNL;
  f->destroyOnLastClose = 1;
  return kept;
}

Errno mnodeTokenRevoke(CacheObj* obj, LkObj* lk, LockModeEnum wanted, NodeAddr* requester, int reqFlags,
                       void*, unsigned, LockModeEnum* newMode, int*) {
  auto* f = static_cast<OpenFile*>(obj);
  MNodeToken& m = f->mnodeLk;
  if (lk != &m || newMode == nullptr || *newMode >= TokenModeCount || m.effToken >= TokenModeCount)
    return E_OK;
  const NodeAddr self = f->sgP != nullptr ? f->sgP->myAddr : NodeAddr(NODE_UNKNOWN);
  const NodeAddr to = requester != nullptr && *requester != self ? *requester : NodeAddr(NODE_UNKNOWN);
  if (wanted == lmXW) {
    *newMode = keptForExclusive(f, to, reqFlags);
    return E_OK;
  }
  if (!TokenPermits[m.effToken][lmWW] || TokenPermits[*newMode][lmWW]) return E_OK;
  m.surrenders++;
  m.updateMnodeAddrMutexHeld(to);
  return E_OK;
}

}  // namespace

void registerMnodeRevoke() { registerCallbacks(otMnode, nullptr, mnodeTokenRevoke); }
