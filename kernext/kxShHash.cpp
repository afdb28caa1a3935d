// The module's requests on the daemon's shared hash tables. A request
// without a reply carries a hold of the object with it, so that the object
// stays while the daemon works on it; the daemon drops that hold.

#include "kernext/kxShHash.h"

#include <cstring>

#include "kernext/KernelMailbox.h"
#include "kernext/KernelRequest.h"
#include "lockmgr/SharedHashMB.h"
#include "lockmgr/SharedHashTab.h"
#include "platform/cxi/cxiKernel.h"

namespace kext {

namespace {

// The hold that travels with a request without a reply.
Errno holdForDaemon(CacheObj* obj) {
  if (Errno rc = obj->objMutex.kAcquire()) return rc;
  obj->cacheObjHoldM();
  obj->objMutex.release();
  return E_OK;
}

void dropHold(CacheObj* obj) {
  if (obj->objMutex.kAcquire() == E_OK) obj->cacheObjReleM();
}

Errno fetchLike(KernelOperation* op, MailboxMsgType type, CacheObj* obj, uint16_t tokType,
                int16_t mode, int flags, const void* data, int len, bool noReply) {
  if (len < 0 || len > HashFetchDataBytes) return E_INVAL;
  KernelRequest r(op, type, sizeof(MBHashFetchParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBHashFetchParms>();
  p->objP = obj;
  p->tokType = tokType;
  p->lockMode = mode;
  p->flags = flags;
  p->owner = static_cast<int32_t>(cxiGetThreadId());
  p->fetchArg = len;
  if (len > 0) memcpy(p->data, data, static_cast<size_t>(len));
  p->result = E_OK;
  if (!noReply) return r.sendAndWait(&p->result);
  if (Errno rc = holdForDaemon(obj)) return r.fail(rc, StepLocal);
  if (Errno rc = r.sendNoReply()) {
    dropHold(obj);
    return rc;
  }
  return E_AGAIN;
}

void releaseLastHold(CacheObj* obj) { kShHashRelease(obj); }

}  // namespace

Errno kShHashFetch(KernelOperation* op, CacheObj* obj, uint16_t tokType, int16_t mode, int flags,
                   const void* data, int len, unsigned noReply) {
  return fetchLike(op, noReply ? MB_SHHASH_FETCH_ASYNC : MB_SHHASH_FETCH, obj, tokType, mode, flags,
                   data, len, noReply != 0);
}

Errno kShHashAcquireToken(CacheObj* obj, uint16_t tokType, int16_t mode, int flags,
                          unsigned noReply) {
  return fetchLike(nullptr, noReply ? MB_SHHASH_ACQ_TOKEN_ASYNC : MB_SHHASH_ACQ_TOKEN, obj, tokType,
                   mode, flags, nullptr, 0, noReply != 0);
}

Errno kShHashLookup(StripeGroup* sg, uint16_t objClass, const ObjKey& key, CacheObj** out) {
  *out = nullptr;
  KernelRequest r(nullptr, MB_SHHASH_LOOKUP, sizeof(MBHashLookupParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBHashLookupParms>();
  p->sgP = sg;
  p->objClass = objClass;
  p->key = key;
  p->result = E_OK;
  if (Errno rc = r.sendAndWait(&p->result)) return rc;
  // The daemon's answer is followed only inside its memory.
  if (p->objP == nullptr || !kxFollowsDaemonAddress(p->objP, sizeof(CacheObj)))
    return r.fail(E_INVAL, StepDaemon);
  *out = p->objP;
  return E_OK;
}

Errno kShHashRelease(CacheObj* obj) {
  KernelRequest r(nullptr, MB_SHHASH_RELEASE, sizeof(MBHashReleaseParms));
  if (!r.ok()) return r.rc();
  r.parms<MBHashReleaseParms>()->objP = obj;
  return r.sendNoReply();
}

void kxShHashLink() {
  kShHashReleaseHook = releaseLastHold;
  kShHashLookupHook = kShHashLookup;
}

}  // namespace kext
