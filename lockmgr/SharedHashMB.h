#pragma once
// The kernel side's requests on the shared hash tables: what only the
// daemon can do for an object the kernel side finds or holds (make it,
// fetch its contents with its token, obtain an oplock token, drop a hold
// that may end in token traffic). The parameter records follow the
// mailbox header; they pass only between our own processes, so an address
// is a native pointer, and every one is checked before it is followed.
//
// Record of type 20 (MBHashLookupParms): the file system, the object class,
// the key; out: the result and the object, held once.
// Record of type 35 (MBHashReleaseParms): the object, whose hold is dropped.
// Record of types 18, 106, 21, 120 (MBHashFetchParms): the object (held),
// the token type, the lock mode to obtain and hand over (0 none), the fetch
// or acquire flags, the kernel owner, the fetch argument, 80 bytes of the
// class's fetch data; out: the result.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LockModes.h"

class StripeGroup;

// The mailbox types, all of class MBKernelWorker.
enum : int32_t {
  MB_SHHASH_FETCH = 18,
  MB_SHHASH_LOOKUP = 20,
  MB_SHHASH_ACQ_TOKEN = 21,
  MB_SHHASH_RELEASE = 35,
  MB_SHHASH_FETCH_ASYNC = 106,
  MB_SHHASH_ACQ_TOKEN_ASYNC = 120,
};

struct MBHashLookupParms {
  StripeGroup* sgP;
  uint16_t objClass;
  uint16_t pad;
  ObjKey key;
  Errno result;
  CacheObj* objP;
};

struct MBHashReleaseParms {
  CacheObj* objP;
};

constexpr int HashFetchDataBytes = 80;
struct MBHashFetchParms {
  CacheObj* objP;
  uint16_t tokType;
  int16_t lockMode;
  int32_t flags;  // the fetch flags; the acquire flags of types 21 and 120
  int32_t owner;
  int32_t fetchArg;
  char data[HashFetchDataBytes];
  Errno result;
};

// The daemon's oplock acquire on a held object (the file layer's; the
// object's mutex held). Without it an oplock request gets 38.
extern Errno (*shHashAcquireOplockM)(CacheObj* obj, LockModeEnum mode, int acqFlags);


// ---- x86_64 layout: the kernel side fills these words in place.
static_assert(offsetof(MBHashLookupParms, objClass) == 8);
static_assert(offsetof(MBHashLookupParms, key) == 12);
static_assert(offsetof(MBHashLookupParms, result) == 28);
static_assert(offsetof(MBHashLookupParms, objP) == 32);
static_assert(sizeof(MBHashLookupParms) == 40);
static_assert(sizeof(MBHashReleaseParms) == 8);
static_assert(offsetof(MBHashFetchParms, tokType) == 8);
static_assert(offsetof(MBHashFetchParms, lockMode) == 10);
static_assert(offsetof(MBHashFetchParms, flags) == 12);
static_assert(offsetof(MBHashFetchParms, owner) == 16);
static_assert(offsetof(MBHashFetchParms, fetchArg) == 20);
static_assert(offsetof(MBHashFetchParms, data) == 24);
static_assert(offsetof(MBHashFetchParms, result) == 104);
static_assert(sizeof(MBHashFetchParms) == 112);
