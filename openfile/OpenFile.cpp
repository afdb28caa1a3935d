// Open files: the file class's cached objects, their byte-range token
// fetch and give-up, and a file's object held by its key.

#include "openfile/OpenFile.h"

#include <new>

#include "classes/basic/LogAssert.h"
#include "lockmgr/SharedHashTab.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "tm/RangeTokenClient.h"
#include "tm/RevokeReq.h"
#include "tm/TokenClass.h"

FileInodeCalls fileInodeCalls = {};

Errno OpenFile::acquireBRT(ByteRange required, ByteRange desired, int mode, int flags) {
  ThMutexHolder h(&objMutex);
  char got = 0;
  ByteRange granted = required;
  return crtAcquire(&brToken, this, mode, &got, flags, required, desired, &granted, nullptr, 0,
                    nullptr);
}

Errno OpenFile::relinquishBRT(ByteRange, int mode, RevokeReq* rr, ByteRange lockRange) {
  // What the requester's mode leaves this node: ro beside ro, else nothing.
  const int target = mode == brRO ? brRO : brNL;
  ThMutexHolder h(&objMutex);
  if (target == brNL) brl.nXLocksOrRelinquishes++;
  return crtAcquire(&brToken, this, target, nullptr, CTM_A_RELINQUISH | (rr->flags & CTM_A_DONT_MULTICAST),
                    lockRange, lockRange, nullptr, nullptr, 0, rr);
}

Errno openFileHold(StripeGroup* sg, uint32_t inode, OpenFile** out) {
  const ObjKey key{{sg->id.words[0], sg->id.words[1], inode, 0}};
  return openFileHoldKey(sg, key, LO_CREAT, out);
}

void KernelNamedFile::take(const void* p) {
  drop();
  auto* obj = static_cast<const CacheObj*>(p);
  SharedHashTab* files = SharedHashTab::ofClass(ocFile);
  if (!inSharedPool(obj, sizeof(OpenFile)) || files == nullptr) return;
  f = static_cast<OpenFile*>(files->holdNamedObject(obj));
}

void KernelNamedFile::drop() {
  if (f == nullptr) return;
  f->objMutex.acquire();
  f->cacheObjReleM();
  f = nullptr;
}

namespace {

// The instance at p when it is one its cached file handed to an opener;
// with take, taken from the opener. Null for any other address.
OpenInstance* openerInstance(const void* p, bool take) {
  auto* oi = static_cast<OpenInstance*>(const_cast<void*>(p));
  if (!inSharedPool(oi, sizeof(OpenInstance))) return nullptr;
  const KernelNamedFile named(__atomic_load_n(&oi->ofP, __ATOMIC_RELAXED));
  OpenFile* f = named.get();
  if (f == nullptr) return nullptr;
  // Found on the list, the instance keeps its file open, out of the steals'
  // reach, after the request's hold goes.
  ThMutexHolder h(&f->objMutex);
  for (OpenInstance* i = f->firstoiP; i != nullptr; i = i->nextoiP) {
    if (i != oi) continue;
    if (i->owner != 1 || i->ofP != f) return nullptr;
    if (take) i->owner = 0;
    return i;
  }
  return nullptr;
}

}  // namespace

OpenInstance* kernelNamedInstance(const void* p) { return openerInstance(p, true); }

OpenInstance* kernelHeldInstance(const void* p) { return openerInstance(p, false); }

Errno openFileHoldKey(StripeGroup* sg, const ObjKey& key, int flags, OpenFile** out) {
  *out = nullptr;
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  if (t == nullptr) return E_NOMEM;
  CacheObj* o = nullptr;
  if (Errno rc = t->lookupAndHold(&o, key, sg, flags)) return rc;
  auto* f = static_cast<OpenFile*>(o);
  // The file's blocks and indirect blocks are keyed by its snapshot and file
  // system as well: versions of one inode in the live file system and in
  // snapshots are other files.
  // A cached file is held by several threads at once, which read these
  // fields as they use it: each is written only when it still differs.
  const auto keep = [](auto& field, auto value) {
    if (field != value) field = value;
  };
  keep(f->metadata.indBlockHashKey1, fileBlockKey1(key.w[3], uint32_t(sg->localId)));
  keep(f->inodeLk.status, lkValid);
  TokenClass* tc = f->get_stcP();
  keep(f->brl.useTokens, tc != nullptr);
  if (tc != nullptr) keep(f->brl.localNode, tc->getnodeid());
  keep(f->brl.wholeFile, globalFS->wholeFileTokens);
  keep(f->brl.granule, globalFS->granule);
  *out = f;
  return E_OK;
}
