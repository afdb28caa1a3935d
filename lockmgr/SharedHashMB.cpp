// The daemon's handlers of the kernel side's requests on the shared hash
// tables. An object the record names is taken only when it lies in the
// shared pool and is a regular object of its class's table; a class only
// when this process has its table; a token type only of the object's
// class. Anything else is 22.

#include "lockmgr/SharedHashMB.h"

#include "classes/basic/LogAssert.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "classes/basic/Console.h"
#include "pagemgr/StoragePool.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"

Errno (*shHashAcquireOplockM)(CacheObj* obj, LockModeEnum mode, int acqFlags) = nullptr;

namespace {

template <typename Parms>
Parms* parmsOf(Mailbox* mb) {
  return reinterpret_cast<Parms*>(mb->parms());
}

template <typename Parms>
constexpr int recordSize() {
  return static_cast<int>(sizeof(Mailbox) + sizeof(Parms));
}

void refuse(const char* what, const void* p) {
  consprintf(stderr, "kernel request names %s 0x%lX: refused\n", what, reinterpret_cast<unsigned long>(p));
}

// The object of a record, held for the request while it lives, or null.
// The class shares its byte with the LRU list, which changes under the
// table's mutex: each table is asked, under its mutex, whether it holds p,
// and the one that does holds it for the request there.
class RequestHold {
 public:
  explicit RequestHold(CacheObj* p) {
    if (p == nullptr || !inSharedPool(p, sizeof(CacheObj))) return;
    for (int c = 0; c < objClassMax && o == nullptr; c++)
      if (SharedHashTab* t = SharedHashTab::ofClass(c)) o = t->holdNamedObject(p);
  }
  ~RequestHold() {
    if (o == nullptr) return;
    o->objMutex.acquire();
    o->cacheObjReleM();
  }
  RequestHold(const RequestHold&) = delete;
  RequestHold& operator=(const RequestHold&) = delete;
  CacheObj* get() const { return o; }

 private:
  CacheObj* o = nullptr;
};

// A token type of the object's class whose lock object lies in the pool.
bool typeOf(CacheObj* o, int type) {
  if (type <= 0 || type >= objTypeMax || ObjTypeClassTab[type] != o->objClass()) return false;
  const size_t size = ObjTypeIsBRTab[type] ? sizeof(BrObj) : sizeof(LkObj);
  return inSharedPool(o->lkObjP(static_cast<uint16_t>(type)), size);
}

// A lock mode, or a share mode for the share-mode type.
bool modeOf(int type, int mode) {
  return (mode >= lmNL && mode < LockModeCount) || (type == otSMBOpen && mode >= 64 && mode <= 127);
}

// The kernel's hold given back, the object's mutex held (and let go); the
// request's hold is the only one left when the kernel has none.
void dropHoldM(CacheObj* o) {
  if (o->holdCount <= 1) {
    o->objMutex.release();
    refuse("an object it does not hold", o);
    return;
  }
  o->cacheObjReleM();
}

void dropHold(CacheObj* o) {
  o->objMutex.acquire();
  dropHoldM(o);
}

void HandleMBHashLookup(Mailbox* mb) {
  auto* p = parmsOf<MBHashLookupParms>(mb);
  p->objP = nullptr;
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  SharedHashTab* t = p->objClass < objClassMax ? SharedHashTab::ofClass(p->objClass) : nullptr;
  if (t == nullptr || cacheFsCalls.fsOfKey == nullptr || !cacheFsCalls.fsOfKey(p->sgP, p->objClass, p->key)) {
    refuse(t == nullptr ? "a class without a table" : "a file system", p->sgP);
    p->result = E_INVAL;
    return;
  }
  CacheObj* o = nullptr;
  p->result = t->lookupAndHold(&o, p->key, p->sgP, LO_CREAT);
  if (p->result != E_OK) return;
  if (o == nullptr) logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "cP != NULL");
  p->objP = o;
  o->objMutex.release();
}

void HandleMBHashRelease(Mailbox* mb) {
  auto* p = parmsOf<MBHashReleaseParms>(mb);
  const RequestHold held(p->objP);
  CacheObj* o = held.get();
  if (o == nullptr) {
    refuse("an object", p->objP);
    return;
  }
  dropHold(o);
}

void HandleMBHashFetch(Mailbox* mb) {
  auto* p = parmsOf<MBHashFetchParms>(mb);
  const bool async = mb->msgType == MB_SHHASH_FETCH_ASYNC;
  const RequestHold held(p->objP);
  CacheObj* o = held.get();
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    if (async && o != nullptr) dropHold(o);
    return;
  }
  if (o == nullptr || !typeOf(o, p->tokType) || !modeOf(p->tokType, p->lockMode)) {
    refuse(o == nullptr ? "an object" : "a token type or mode", p->objP);
    p->result = E_INVAL;
    if (async && o != nullptr) dropHold(o);
    return;
  }
  const SharedHashClassOps* ops = SharedHashTab::classOps(o->objClass());
  const auto mode = static_cast<LockModeEnum>(p->lockMode);
  p->result = ops != nullptr && ops->fetch != nullptr
                  ? ops->fetch(o->table(), o, p->tokType, mode, p->flags, p->data, p->fetchArg)
                  : E_NOSYS;
  LkObj* lk = o->lkObjP(p->tokType);
  if (async) {
    // Nobody takes the lock the fetch took for the kernel: it goes with its
    // hold, and the request's own hold after it.
    if (p->result == E_OK && mode != lmNL && mode < LockModeCount) lk->unlock_vorle(o, mode);
    dropHold(o);
    return;
  }
  if (p->result != E_OK || mode == lmNL) return;
  o->objMutex.acquire();
  // The class's fetch leaves the lock object valid when it grants.
  if (lk->get_obj_status() != lkValid)
    p->result = E_OBJ_INVALID;
  else if (mode < LockModeCount)
    lk->xfer_lock_to_vfs(mode, p->owner);
  o->objMutex.release();
}

void HandleMBHashAcquireToken(Mailbox* mb) {
  auto* p = parmsOf<MBHashFetchParms>(mb);
  const bool async = mb->msgType == MB_SHHASH_ACQ_TOKEN_ASYNC;
  const RequestHold held(p->objP);
  CacheObj* o = held.get();
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    // The sender holds the object for every request without a reply.
    if (async && o != nullptr) dropHold(o);
    return;
  }
  if (o == nullptr || !modeOf(lmNL, p->lockMode)) {
    refuse("an object or mode", p->objP);
    p->result = E_INVAL;
    if (async && o != nullptr) dropHold(o);
    return;
  }
  if (p->tokType != otSMBOpLk || !typeOf(o, p->tokType) || shHashAcquireOplockM == nullptr) {
    p->result = E_NOSYS;
    if (async) dropHold(o);
    return;
  }
  o->objMutex.acquire();
  p->result = shHashAcquireOplockM(o, static_cast<LockModeEnum>(p->lockMode), p->flags);
  if (async)
    dropHoldM(o);
  else
    o->objMutex.release();
}

// One row per type.
struct ShHashMBType {
  int32_t type;
  void (*handler)(Mailbox*);
  int size;
  ThreadName name;
  MailboxMsgDisposition disposition;
};
constexpr ShHashMBType shHashMBTypes[] = {
    {MB_SHHASH_LOOKUP, HandleMBHashLookup, recordSize<MBHashLookupParms>(), ThNameShHashLookup,
     sendReply},
    {MB_SHHASH_RELEASE, HandleMBHashRelease, recordSize<MBHashReleaseParms>(),
     ThNameShHashRelease, freeMailbox},
    {MB_SHHASH_FETCH, HandleMBHashFetch, recordSize<MBHashFetchParms>(), ThNameShHashFetch,
     sendReply},
    {MB_SHHASH_FETCH_ASYNC, HandleMBHashFetch, recordSize<MBHashFetchParms>(), ThNameShHashFetch,
     freeMailbox},
    {MB_SHHASH_ACQ_TOKEN, HandleMBHashAcquireToken, recordSize<MBHashFetchParms>(),
     ThNameShHashAcqToken, sendReply},
    {MB_SHHASH_ACQ_TOKEN_ASYNC, HandleMBHashAcquireToken, recordSize<MBHashFetchParms>(),
     ThNameShHashAcqToken, freeMailbox},
};

}  // namespace

void SharedHashTab::registerMBHandlers() {
  for (const ShHashMBType& r : shHashMBTypes)
    Mailbox::registerHandler(r.type, MBKernelWorker, r.handler, r.size, r.name, r.disposition);
}

