// The revoke callback of a file's metanode token (token type 3): a node
// whose token no longer permits ww once the revoke is done has given the
// role up, and records the node that takes it, so that a later grant of ww
// finds the role to be taken over (with its merge of the disk's inode)
// rather than still its own.

#include "openfile/handlers/MnodeRevoke.h"

#include "lockmgr/ObjTypes.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

Errno mnodeTokenRevoke(CacheObj* obj, LkObj* lk, LockModeEnum, NodeAddr* requester, int, void*, unsigned,
                       LockModeEnum* newMode, int*) {
  auto* f = static_cast<OpenFile*>(obj);
  MNodeToken& m = f->mnodeLk;
  if (lk != &m || newMode == nullptr || *newMode >= TokenModeCount || m.effToken >= TokenModeCount)
    return E_OK;
  if (!TokenPermits[m.effToken][lmWW] || TokenPermits[*newMode][lmWW]) return E_OK;
  const NodeAddr self = f->sgP != nullptr ? f->sgP->myAddr : NodeAddr(NODE_UNKNOWN);
  const NodeAddr to = requester != nullptr && *requester != self ? *requester : NodeAddr(NODE_UNKNOWN);
  m.surrenders++;
  m.updateMnodeAddrMutexHeld(to);
  return E_OK;
}

}  // namespace

void registerMnodeRevoke() { registerCallbacks(otMnode, nullptr, mnodeTokenRevoke); }
