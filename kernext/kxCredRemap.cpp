// Credential and id remapping of the operations' callers and attributes.

#include "kernext/kxCredRemap.h"

#include <cstring>

#include "classes/basic/ExtCred.h"
#include "classes/basic/SegmentBase.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "tasking/segment/Shared.h"

namespace kext {

namespace {

// Id kinds of the uid-domain id cache.
constexpr uint32_t ID_KIND_USER = 2;
constexpr uint32_t ID_KIND_GROUP = 3;

KxSGRemap remapOf(StripeGroup* sg) {
  KxSGRemap r{};
  const KxSGView* view = kxSGView();
  if (sg && view && view->remapOf) view->remapOf(sg, &r);
  return r;
}

// Another uid domain: the owner's exists, has a name, and the name is not
// the local one's.
bool otherDomain(const KxSGRemap& r) {
  if (r.domainName == nullptr || r.domainName[0] == '\0') return false;
  return r.localDomainName == nullptr || strcmp(r.domainName, r.localDomainName) != 0;
}

bool credRemapApplies(const KxSGRemap& r) { return enableUIDremap.load() != 0 && otherDomain(r); }

StripeGroup* sgOf(KernelOperation* op) { return op ? op->sgP : nullptr; }

// The cache's answer, found and fresh: 0; anything else asks the daemon.
Errno cachedCred(StripeGroup* sg, uint32_t uid, ext_cred_t* out) {
  const KxSGView* view = kxSGView();
  return sg && view && view->findCachedCred ? view->findCachedCred(sg, uid, out) : E_NOENT;
}

Errno cachedID(StripeGroup* sg, uint32_t id, uint32_t kind, uint32_t* mapped) {
  const KxSGView* view = kxSGView();
  return sg && view && view->findCachedID ? view->findCachedID(sg, id, kind, mapped) : E_NOENT;
}

}  // namespace

int checkRootSquash(StripeGroup* sg, ext_cred_t* cred) {
  const KxSGRemap r = remapOf(sg);
  if (r.clusterIndex == 0 || !r.rootSquash || cred->uid != 0) return 0;
  cred->uid = r.squashUid;
  cred->gid = r.squashGid;
  cred->ngroups = 0;
  return 1;
}

Errno checkCredRemap(KernelOperation* op, ext_cred_t* cred) {
  StripeGroup* sg = sgOf(op);
  // A squashed credential is the owner's own user already.
  if (checkRootSquash(sg, cred)) return E_OK;
  if (credRemapApplies(remapOf(sg))) return remapCredIDs(op, cred);
  return E_OK;
}

Errno remapCredIDs(KernelOperation* op, ext_cred_t* cred) {
  StripeGroup* sg = sgOf(op);
  if (remapOf(sg).panicked) return E_PANIC;
  ext_cred_t cached;
  // The caller's memory holds its own groups only: a cached credential with
  // more is the daemon's to fit.
  if (cachedCred(sg, cred->uid, &cached) == E_OK && cached.ngroups <= cred->ngroups &&
      cached.ngroups <= EXT_CRED_MAX_GROUPS) {
    memcpy(cred, &cached, extCredLength(cached.ngroups));
    return E_OK;
  }
  return kQVSRemapCredentials(op, cred);
}

Errno remapAttrIDs(KernelOperation* op, cxiVattr_t* attr) {
  StripeGroup* sg = sgOf(op);
  if (remapOf(sg).panicked) return E_PANIC;
  uint32_t uid = attr->uid, gid = attr->gid;
  const bool haveUid = cachedID(sg, attr->uid, ID_KIND_USER, &uid) == E_OK;
  const bool haveGid = cachedID(sg, attr->gid, ID_KIND_GROUP, &gid) == E_OK;
  attr->uid = uid;
  attr->gid = gid;
  if (haveUid && haveGid) return E_OK;
  return kQVSRemapStatIDs(op, haveUid ? 0 : 1, &attr->uid, haveGid ? 0 : 1, &attr->gid);
}

int kxIsUidRemapNeeded(StripeGroup* sg) {
  const KxSGRemap r = remapOf(sg);
  if (r.rootSquash && r.clusterIndex != 0) return 1;
  return credRemapApplies(r) ? 1 : 0;
}

int kxIsStatRemapNeeded(StripeGroup* sg) {
  const Shared* s = SharedSegmentBase.load();
  if (s == nullptr || __atomic_load_n(&s->enableStatUIDremap, __ATOMIC_RELAXED) == 0) return 0;
  return otherDomain(remapOf(sg)) ? 1 : 0;
}

}  // namespace kext
