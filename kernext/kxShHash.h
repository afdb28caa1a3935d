#pragma once
// The module's requests on the daemon's shared hash tables: what the kernel
// side cannot do alone for a cached object it finds or holds. None may be
// called with the object's mutex held.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/CacheObj.h"

class KernelOperation;
class StripeGroup;

namespace kext {

// The daemon obtains the node's token of tokType for obj, makes the object
// valid and hands the lock in mode to the calling thread: on 0 the caller
// holds it as if lock_vfs_m had granted it (one hold of the object with
// it). data: len bytes of the type's fetch data, at most 80 (else 22).
// noReply: the request carries a hold of the object of its own, which the
// daemon drops when it is done; 11 at once, nothing handed over.
Errno kShHashFetch(KernelOperation* op, CacheObj* obj, uint16_t tokType, int16_t mode, int flags,
                   const void* data, int len, unsigned noReply);
// The same for a token alone (the daemon serves the oplock type only).
Errno kShHashAcquireToken(CacheObj* obj, uint16_t tokType, int16_t mode, int flags,
                          unsigned noReply);
// The daemon finds or makes the object of key in objClass's table and holds
// it once for the caller; null through out on failure.
Errno kShHashLookup(StripeGroup* sg, uint16_t objClass, const ObjKey& key, CacheObj** out);
// The object's last hold of this side to the daemon, which keeps the object
// on a list, compacts or frees it. Not answered.
Errno kShHashRelease(CacheObj* obj);

// Joins the module's set-up: the kernel build's last release and the
// lookups that need a new entry go here.
void kxShHashLink();

}  // namespace kext
