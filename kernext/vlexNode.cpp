// The module's node cache: the hash table of nodes, their fill and release
// with the layer, and the mmap lock bits.

#include "kernext/vlexNode.h"

#include <atomic>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"
#include "kernext/KernelOperation.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxGetattr.h"
#include "kernext/kxIoctl.h"
#include "kernext/kxStat.h"
#include "kernext/kxVinfo.h"
#include "kernext/vfsLock.h"
#include "kernext/vlexModule.h"
#include "kernext/vlexMount.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "tasking/sync/LockRanks.h"

using namespace kext;

namespace {

// Each mutex and event serves many buckets: with 63 locks, buckets 0, 63 and 126 share one. A
// broadcast can therefore wake a lookup that waits for a node of another bucket, and the waiter
// has to check again.
constexpr int HASH_LOCKS = 63;
constexpr int MIN_BUCKETS = 1023;

struct HashLockEntry {
  cxiBlockingMutex_t mutex;
  cxiWaitEvent_t event;  // lookups that met a busy node of one of its buckets
};

HashLockEntry orvoNodeHashLock[HASH_LOCKS];
// The table: HashTabSize buckets and one more, never used. It is made once
// by call 87, while no node exists, and goes at unload.
std::atomic<NodeLink*> orvoNodeHashP{nullptr};
// Zero until the table exists. bucketOf() divides by it, so its callers test the table pointer
// first.
int HashTabSize = 0;
// Lock 0 guards the making of the table as well as its share of the buckets.
cxiBlockingMutex_t* tableLock() { return &orvoNodeHashLock[0].mutex; }

// Atomic because they are counted under different bucket locks, or under none.
struct Stats {
  std::atomic<uint64_t> lookups, examined, obtained, keptCached, releaseMissed, invalidated, destroyed;
} stats;

const KxNodeLayer* nodeLayer = nullptr;
std::atomic<void (*)(cxiNode_t*)> releaseQueue{nullptr};


// The link lies inside the node, so stepping back by its offset gives the node. A bucket head lies
// in no node and must not be passed here.
orvoNode_t* nodeOfLink(NodeLink* l) {
  return reinterpret_cast<orvoNode_t*>(reinterpret_cast<char*>(l) - offsetof(orvoNode_t, hashLink));
}

// File system 2 and inode 5 give the key 131077, which in a table of 1023 buckets is bucket 133,
// under lock 7. The snapshot is not part of the key: all snapshots of an inode share a bucket, and
// lookups have to compare snapId themselves.
int bucketOf(int fsNumber, uint32_t inodeNum) {
  const uint32_t key = ((static_cast<uint32_t>(fsNumber) << 16) | inodeNum) & 0x7FFFFFFFu;
  return static_cast<int>(key % static_cast<uint32_t>(HashTabSize));
}
HashLockEntry& lockOf(int bucket) { return orvoNodeHashLock[bucket % HASH_LOCKS]; }

void linkSelf(NodeLink* l) { l->next = l->prev = l; }
// The link ends up pointing to itself, so unlinking it a second time changes no list. The bucket's
// lock must be held.
void unlink(NodeLink* l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  linkSelf(l);
}
void insertHead(NodeLink* head, NodeLink* l) {
  l->next = head->next;
  l->prev = head;
  head->next->prev = l;
  head->next = l;
}

// A step the layer does not provide counts as done, with result 0.
int layerStep(int (*step)(cxiNode_t*), orvoNode_t* n) { return step ? step(&n->layer) : 0; }

void putOS(void* osNode) {
  if (nodeLayer && nodeLayer->putOSNode) nodeLayer->putOSNode(osNode);
}

// A reference for a walk (cxiRefOSNode): positive when given.
int refForWalk(orvoNode_t* n) {
  // Gives 0 when there is no inode or no layer to ask, and the walk then passes the node over. A
  // reference that was given goes back through putOS().
  return n->layer.osNode && nodeLayer && nodeLayer->refOsNode
             ? nodeLayer->refOsNode(nullptr, &n->layer, n->layer.osNode, 1, 0)
             : 0;
}

// Every bucket under its lock; a take() that gave the lock up (true)
// has the bucket walked again from its start, and after() ends each one.
template <typename Take, typename After>
void eachBucket(NodeLink* table, Take take, After after) {
  // take() runs with the bucket's lock held. Once it has let go of the lock, the node and its
  // neighbours may be gone, so l cannot be followed further and the bucket starts over. take()
  // must then not pick the same node again, or the loop would not end.
  for (int b = 0; b < HashTabSize; b++) {
    HashLockEntry& e = lockOf(b);
    cxiBlockingMutexAcquire(&e.mutex);
    for (bool again = true; again;) {
      again = false;
      for (NodeLink* l = table[b].next; l != &table[b]; l = l->next)
        if (take(nodeOfLink(l), b, e)) {
          cxiBlockingMutexAcquire(&e.mutex);
          again = true;
          break;
        }
    }
    after(&table[b]);
    cxiBlockingMutexRelease(&e.mutex);
  }
}

// One walk of the table: every node select() takes, once, invalidated by
// act() with no bucket lock held. Bit 4 marks a node done for the pass of
// its bucket; walks run one at a time, so that two never share it.
cxiBlockingMutex_t walkLock;

template <typename Select, typename Act>
void walkTable(Select select, Act act) {
  NodeLink* table = orvoNodeHashP.load();
  if (table == nullptr) return;
  stats.lookups++;
  cxiBlockingMutexAcquire(&walkLock);
  eachBucket(
      table,
      [&](orvoNode_t* n, int, HashLockEntry& e) {
        // The reference is asked for last, so that a node passed over for another reason holds
        // none to give back.
        if (cxiTestBit(&n->bits, NODE_BIT_WALKED) || !select(n) || refForWalk(n) <= 0) return false;
        // Set while the bucket is still locked: the walk restarts after act() and would otherwise
        // take this node again.
        cxiSetBit(&n->bits, NODE_BIT_WALKED);
        // Kept in a local so that putOS() returns the reference on the very inode it was taken on,
        // whatever act() does to the node.
        void* os = n->layer.osNode;
        cxiBlockingMutexRelease(&e.mutex);
        act(n, os);
        putOS(os);
        return true;
      },
      [](NodeLink* head) {
        // Clears the mark on whatever the bucket holds now, so that the next walk finds the nodes
        // unmarked.
        for (NodeLink* l = head->next; l != head; l = l->next) cxiClearBit(&nodeOfLink(l)->bits, NODE_BIT_WALKED);
      });
  cxiBlockingMutexRelease(&walkLock);
}

// Goes through the signed type so that a negative argument stays negative; -1 then ends up as the
// minimum size.
int directInit(uint64_t arg) { return kxInitializeNodeHashTab(static_cast<int>(static_cast<int64_t>(arg))); }

Errno nodeCacheInit() {
  // The locks must be ready before call 87 is set, since its handler takes lock 0.
  orvoNode_t::classInit();
  kxSetDirect(87, "kxInitializeNodeHashTab", directInit, KX_SU, KX_REFUSE_EPERM, KX_NUM_ARG);
  return kxVinfoSetUp();
}

void nodeCacheTerm() {
  orvoNode_t::classHashTerm();
  kxCleanupAllVinfo();
}

}  // namespace

void kext::emptyLookupDetails(LookupDetails* d) {
  d->parent.inodeNum = 0xFFFFFFFFu;
  d->parent.gen = 0xFFFFFFFFu;
  d->parent.snapId = 0;
  d->block = -1;
  d->prefetchIndex = -1;
  d->pad0 = 0;
  d->pad1 = 0;
}

// The pointer alone is kept, so the layer's table must outlive its use here. Null is allowed for:
// the callers test the pointer, and the single steps, before a call.
void kext::kxSetNodeLayer(const KxNodeLayer* layer) { nodeLayer = layer; }
const kext::KxNodeLayer* kext::kxNodeLayer() { return nodeLayer; }
void kext::kxSetReleaseQueue(void (*enqueue)(cxiNode_t*)) { releaseQueue.store(enqueue); }

// The caller must hold a reference on osNode, since the layer's steps run without a bucket lock.
// The flags choose the steps; E_BUSY tells that a directory cache step did not succeed.
Errno orvoNode_t::invalidateOSNode(orvoNode_t* n, void* osNode, int flags) {
  // A snaplink node keeps its permissions valid whatever the caller asked.
  if (n->fid.snapId == SNAPID_SNAPLINK) flags &= ~INVAL_PERM;
  // The two flags are at the same time the bits of the validity word. They are cleared atomically,
  // as no lock is held here, and before the layer's own steps run.
  if (flags & (INVAL_PERM | INVAL_ATTR))
    __atomic_fetch_and(&n->layer.validity, ~static_cast<uint32_t>(flags & (INVAL_PERM | INVAL_ATTR)),
                       __ATOMIC_ACQ_REL);
  if ((flags & INVAL_PERM) && nodeLayer) layerStep(nodeLayer->invalidatePerm, n);
  if ((flags & INVAL_ATTR) && nodeLayer) layerStep(nodeLayer->invalidateAttr, n);
  auto destroy = [&] {
    stats.invalidated++;
    if (nodeLayer && nodeLayer->destroyOSNode) nodeLayer->destroyOSNode(osNode);
  };
  if (flags & INVAL_DESTROY) {
    cxiSetBit(&n->bits, NODE_BIT_DESTROYED);
    destroy();
  }
  int rc = 0;
  if (nodeLayer) {
    if (flags & INVAL_DCACHE) rc = layerStep(nodeLayer->invalidateDCacheEntry, n);
    if (flags & INVAL_NEG_DCACHE) rc = layerStep(nodeLayer->invalidateNegDCacheEntry, n);
    if (flags & INVAL_PRUNE) rc = layerStep(nodeLayer->pruneDCacheEntry, n);
  }
  // With none of the three cache steps asked for, rc is still 0 and the destroy goes ahead.
  if ((flags & INVAL_DESTROY_IF_OK) && rc == 0) destroy();
  // The queue is loaded once, so that the pointer tested is the one called even if
  // kxSetReleaseQueue() changes it in between.
  if (cxiTestBit(&n->bits, NODE_BIT_TO_RELEASE))
    if (auto enqueue = releaseQueue.load()) enqueue(&n->layer);
  return rc != 0 ? E_BUSY : E_OK;
}

Errno orvoNode_t::invalidateOSNodeByUID(StripeGroup* sg, const FileUID& fid, int flags) {
  void* os = nullptr;
  orvoNode_t* n = nullptr;
  // Whatever the lookup's failure, a busy inode included, the caller gets E_NOENT. On success the
  // lookup leaves a reference, which putOS() below returns.
  if (findButDontCreate(sg, fid, &os, &n, (flags & INVAL_REF_FLAG) ? 1 : 0) != E_OK) return E_NOENT;
  const Errno rc = invalidateOSNode(n, os, flags);
  putOS(os);
  return rc;
}

Errno orvoNode_t::updateOSNode(OpenFile* of, int) {
  // The daemon names the file by its address: one the module cannot
  // follow, or whose file system it cannot reach, has no node here. For a
  // caller across the socket both are followed under a hold, so that their
  // memory stays meanwhile.
  const auto addrOf = [](const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); };
  const auto update = [&] {
    // The order matters: the address is checked before of->sgP is read through it, and the file
    // system is checked before the lookup uses it.
    if (of == nullptr || !kxCallerAddrHolds(addrOf(of), sizeof(OpenFile), alignof(OpenFile)) ||
        kxSGOfCaller(addrOf(of->sgP)) == nullptr)
      return E_OK;
    FileUID fid;
    fid.snapId = static_cast<int32_t>(of->key.w[3]);
    fid.inodeNum = of->getInodeNum();
    fid.gen = of->metadata.inode.generation;
    void* os = nullptr;
    orvoNode_t* n = nullptr;
    if (findButDontCreate(of->sgP, fid, &os, &n, 0) != E_OK) return E_OK;
    // The operating system reads the new attributes at its next use.
    __atomic_fetch_and(&n->layer.validity, ~static_cast<uint32_t>(INVAL_ATTR), __ATOMIC_ACQ_REL);
    if (nodeLayer) layerStep(nodeLayer->invalidateAttr, n);
    putOS(os);
    return E_OK;
  };
  if (kxCallerAcrossSocket())
    withDaemonSegHeld(update);
  else
    update();
  return E_OK;
}

Errno orvoNode_t::invalidateAllOSNode(int fsNumber, int flags) {
  // One busy node does not end the walk; the rest are still invalidated and E_BUSY is reported at
  // the end.
  Errno rc = E_OK;
  walkTable([fsNumber](orvoNode_t* n) { return fsNumber == -1 || n->fsNumber == fsNumber; },
            [&rc, flags](orvoNode_t* n, void* os) {
              if (invalidateOSNode(n, os, flags) == E_BUSY) rc = E_BUSY;
            });
  return rc;
}

Errno orvoNode_t::invalidateVolatileOSNodes(int fsNumber, int flags) {
  auto isVolatile = [](orvoNode_t* n) { return (n->layer.attrFlags & CXI_ATTR_VOLATILE_DIR) != 0; };
  walkTable(
      [=](orvoNode_t* n) {
        // Takes directories of this file system: the volatile ones, all of them with VOLATILE_ALL,
        // and inode 3 with VOLATILE_ROOTS.
        return n->fsNumber == fsNumber && cxiNodeTypeOf(&n->layer) == CXI_NODE_DIR &&
               (isVolatile(n) || (flags & VOLATILE_ALL) || ((flags & VOLATILE_ROOTS) && n->fid.inodeNum == 3));
      },
      [=](orvoNode_t* n, void* os) {
        // A directory that is not volatile keeps its positive entries and loses the negative ones
        // and its attributes. A volatile one loses its entries too, and on a snaplink both kinds.
        const int how = !isVolatile(n)                  ? INVAL_NEG_DCACHE | INVAL_ATTR
                        : n->fid.snapId == SNAPID_SNAPLINK ? INVAL_DCACHE | INVAL_NEG_DCACHE | INVAL_ATTR
                                                           : INVAL_DCACHE | INVAL_ATTR;
        invalidateOSNode(n, os, how);
      });
  return E_OK;
}

// Must run before any other use of the cache, as it makes the locks. It leaves the table alone,
// which kxInitializeNodeHashTab() makes later.
void orvoNode_t::classInit() {
  stats.lookups = stats.examined = stats.obtained = stats.keptCached = 0;
  stats.releaseMissed = stats.invalidated = stats.destroyed = 0;
  cxiBlockingMutexInit(&walkLock, KX_CLASS_NODE_HASH);
  for (HashLockEntry& e : orvoNodeHashLock) {
    cxiBlockingMutexInitRanked(&e.mutex, KX_CLASS_NODE_HASH, RankKxNodeHash, "orvoNodeHashLock");
    cxiWaitEventInit(&e.event);
  }
}

void orvoNode_t::classHashInit(NodeLink* t, int size) {
  // An empty bucket is a head that points to itself, which is how the walks know the end. The
  // spare bucket at index size is not set up.
  for (int b = 0; b < size; b++) linkSelf(&t[b]);
}

void orvoNode_t::classHashTerm() {
  // The pointer is taken out before the memory goes, so later loads find no table. Nodes are
  // neither unlinked nor freed here, and a walk still under way would read freed memory, so none
  // may be running.
  cxiBigFree(orvoNodeHashP.exchange(nullptr));
  HashTabSize = 0;
}

// Makes the table once; a later call gets E_OK and leaves the first size in place, whatever size
// it asks for.
Errno kext::kxInitializeNodeHashTab(int size) {
  if (!cxiIsSuperUser()) return E_PERM;
  cxiBlockingMutexAcquire(tableLock());
  if (orvoNodeHashP.load() != nullptr) {
    cxiBlockingMutexRelease(tableLock());
    return E_OK;
  }
  int n = size > MIN_BUCKETS - 1 ? size : MIN_BUCKETS;
  // Sized by the bucket itself, with the one spare bucket.
  void* mem = nullptr;
  // Each failure shrinks the request to about three quarters, down to one last try at the minimum:
  // 5000, 3750, 2812, 2109, 1581, then 1023.
  for (;;) {
    // Widened before the addition, so that the largest int does not overflow on the spare bucket.
    mem = cxiBigMalloc((static_cast<size_t>(n) + 1) * sizeof(NodeLink));
    if (mem != nullptr) break;
    if (n / 2 <= MIN_BUCKETS) {
      n = MIN_BUCKETS;
      mem = cxiBigMalloc((static_cast<size_t>(n) + 1) * sizeof(NodeLink));
      break;
    }
    n = (n >> 2) + (n >> 1);
  }
  if (mem == nullptr) {
    cxiBlockingMutexRelease(tableLock());
    return E_NOMEM;
  }
  // Readers load the table without the lock: its buckets are made first.
  orvoNode_t::classHashInit(static_cast<NodeLink*>(mem), n);
  // Set before the pointer is stored: a reader that sees the table divides by this size at once.
  HashTabSize = n;
  orvoNodeHashP.store(static_cast<NodeLink*>(mem));
  cxiBlockingMutexRelease(tableLock());
  return E_OK;
}

int kext::kxNodeHashTabSize() { return orvoNodeHashP.load() ? HashTabSize : 0; }

OrvoNodeStats kext::orvoNodeStats() {
  // The values are given by position and must keep the order of the fields in OrvoNodeStats. Each
  // is loaded by itself, so together they are no snapshot of one moment.
  return {stats.lookups.load(),  stats.examined.load(),      stats.obtained.load(), stats.keptCached.load(),
          stats.releaseMissed.load(), stats.invalidated.load(), stats.destroyed.load()};
}

// On E_OK the caller owns a reference on the inode and must put it. E_BUSY means the layer
// answered -1; no table, no match, no inode or any other refusal gives E_NOENT. The generation is
// not compared.
Errno orvoNode_t::findButDontCreate(StripeGroup* sg, const FileUID& fid, void** osNodeOut,
                                    orvoNode_t** nodeOut, unsigned int refFlags) {
  *osNodeOut = nullptr;
  *nodeOut = nullptr;
  stats.lookups++;
  NodeLink* table = orvoNodeHashP.load();
  if (table == nullptr) return E_NOENT;
  const int fsNumber = kxFsNumberOf(sg);
  const int b = bucketOf(fsNumber, fid.inodeNum);
  HashLockEntry& e = lockOf(b);
  Errno rc = E_NOENT;
  orvoNode_t* found = nullptr;
  cxiBlockingMutexAcquire(&e.mutex);
restart:
  for (NodeLink* l = table[b].next; l != &table[b]; l = l->next) {
    stats.examined++;
    orvoNode_t* n = nodeOfLink(l);
    if (n->fsNumber != fsNumber || n->fid.inodeNum != fid.inodeNum || n->fid.snapId != fid.snapId) continue;
    // Lock order is bucket first, then node, as in remove().
    cxiBlockingMutexAcquire(&n->mutex);
    if (__atomic_load_n(&n->layer.busy, __ATOMIC_ACQUIRE)) {
      cxiBlockingMutexRelease(&n->mutex);
      // The node's mutex is given up first, or remove() could not get it to finish and wake us.
      // The wait sleeps on the bucket's mutex, and the list may have changed by then, so the
      // search starts from the head.
      cxiWaitEventWait(&e.event, &e.mutex, 0);
      goto restart;
    }
    if (n->layer.osNode && nodeLayer && nodeLayer->refOsNode) {
      // Taken with the bucket still locked, so that remove() cannot unlink the node between the
      // match and the reference.
      const int got = nodeLayer->refOsNode(nullptr, &n->layer, n->layer.osNode, 1, refFlags);
      if (got > 0) {
        rc = E_OK;
        found = n;
      } else if (got == -1) {
        rc = E_BUSY;
      }
    }
    cxiBlockingMutexRelease(&n->mutex);
    break;
  }
  cxiBlockingMutexRelease(&e.mutex);
  // The node is read after the locks are gone; the reference just taken is what keeps it.
  if (rc == E_OK) {
    *nodeOut = found;
    *osNodeOut = found->layer.osNode;
  }
  return rc;
}

Errno orvoNode_t::findOrCreateLinux(KernelOperation*, orvoVfsData_t* vfs, const FileUID& fid, OpenFile* of,
                                    cxiVattr_t* attrs, void** osNodeOut, orvoNode_t** nodeOut) {
  *osNodeOut = nullptr;
  *nodeOut = nullptr;
  // Without an open file the node can be made for a snaplink alone.
  LOGASSERT(of != nullptr || fid.snapId == SNAPID_SNAPLINK);
  LOGASSERT(attrs != nullptr);
  if (nodeLayer == nullptr || nodeLayer->newOSNode == nullptr) return E_NOSYS;
  // The record travels through the layer to orvoInodeFindActor() and readOSNode(). The latter sets
  // attrsTaken, which starts at 0 and so tells afterwards whether the inode was newly filled.
  cxiIGetArg_t rec{makeExternalInodeNum(fid.inodeNum, fid.snapId), fid.inodeNum, fid.snapId, 0, attrs};
  cxiNode_t* got = nullptr;
  void* os = nullptr;
  if (Errno rc = nodeLayer->newOSNode(vfs->osVfs, vfs, &got, &os, rec.extInodeNum, sizeof(orvoNode_t), &rec)) return rc;
  stats.obtained++;
  // The cast relies on layer being the first member of orvoNode_t.
  auto* n = reinterpret_cast<orvoNode_t*>(got);
  // An inode the layer had already was not filled from these attributes.
  if (!rec.attrsTaken) {
    // The match on an inode ignores the generation, so one found again may carry an old value. It
    // is stored big-endian, as in readOSNode().
    __atomic_store_n(&n->fid.gen, toBE32(attrs->generation), __ATOMIC_RELEASE);
    if (nodeLayer->setOSNode) nodeLayer->setOSNode(vfs->osVfs, &n->layer, attrs);
    if (nodeLayer->setOSNodeType) nodeLayer->setOSNodeType(&n->layer, attrs->mode, 0);
  }
  // Sets the mark that clearKernelReference() takes off once the inode is gone.
  if (of != nullptr && of->objMutex.kAcquire() == E_OK) {
    LOGASSERT(!(of->cacheObjFlags & CO_IS_COMPACTED));
    of->vfsReference = 1;
    of->objMutex.release();
  }
  *osNodeOut = os;
  *nodeOut = n;
  return E_OK;
}

Errno orvoNode_t::findOrCreateWithAttrs(KernelOperation* op, orvoVfsData_t* vfs, const FileUID& fid,
                                        void** osNodeOut, orvoNode_t** nodeOut, LookupDetails*,
                                        cxiVattr_t* attrsOut) {
  *osNodeOut = nullptr;
  *nodeOut = nullptr;
  FileUID f = fid;
  WhatLocked wl;
  OpenFile* of = nullptr;
  cxiVattr_t attrs{};
  Errno rc = lockGetattr(op, vfs, f, 0, &wl, &of, &attrs);
  // Copied out on failure too, so the caller must go by the return code before using them.
  if (attrsOut) *attrsOut = attrs;
  if (rc != E_OK) return rc;
  // The file stays locked until the node is made, so that the attributes still hold when they are
  // put into it.
  rc = findOrCreateLinux(op, vfs, f, of, &attrs, osNodeOut, nodeOut);
  unlockFile(of, wl);
  return rc;
}

void orvoNode_t::unCache(KernelOperation* op, orvoVfsData_t* vfs) {
  NodeLink* table = orvoNodeHashP.load();
  if (table == nullptr || nodeLayer == nullptr || nodeLayer->canUncacheOSNode == nullptr) return;
  eachBucket(
      table,
      [&](orvoNode_t* n, int b, HashLockEntry&) {
        void* os = nullptr;
        // The inode comes back through os; a yes from the layer without one is passed over.
        if (n->fsNumber != vfs->fsNumber || !nodeLayer->canUncacheOSNode(vfs->osVfs, &n->layer, &os) || !os)
          return false;
        n->remove(op, vfs, os, b, 0, 1);  // gives the bucket's lock up
        return true;
      },
      [](NodeLink*) {});
}

Errno orvoNode_t::readOSNode(orvoVfsData_t* vfs, orvoNode_t* node, unsigned int inodeNum, void* record) {
  auto* arg = static_cast<cxiIGetArg_t*>(record);
  NodeLink* table = orvoNodeHashP.load();
  // The node is filled from the attributes the record carries.
  if (arg == nullptr || arg->vattrP == nullptr) return E_NOSYS;
  if (table == nullptr) return E_NOMEM;
  arg->attrsTaken = 1;
  const cxiVattr_t* attr = arg->vattrP;
  if (nodeLayer && nodeLayer->setOSNode) nodeLayer->setOSNode(vfs ? vfs->osVfs : nullptr, &node->layer, attr);
  node->fsNumber = vfs ? vfs->fsNumber : 0;
  // The record's inode number wins; the argument serves when the record has 0.
  node->fid.inodeNum = arg->inodeNum ? arg->inodeNum : inodeNum;
  node->fid.snapId = arg->snapId;
  node->fid.gen = toBE32(attr->generation);
  node->openCount = 0;
  node->bits = 0;
  node->dirHashLevel = 0;
  node->mmapBits = 0;
  cxiBlockingMutexInitRanked(&node->mutex, KX_CLASS_NODE, RankKxNode, "orvoNode");
  cxiWaitEventInit(&node->event);
  emptyLookupDetails(&node->lookup);
  linkSelf(&node->releaseLink);
  if (nodeLayer && nodeLayer->setOSNodeType) nodeLayer->setOSNodeType(&node->layer, attr->mode, 0);
  const int b = bucketOf(node->fsNumber, node->fid.inodeNum);
  HashLockEntry& e = lockOf(b);
  cxiBlockingMutexAcquire(&e.mutex);
  linkSelf(&node->hashLink);
  // Linked last: from here on lookups can find the node, so its identity, mutex, event and layer
  // attributes must be complete.
  insertHead(&table[b], &node->hashLink);
  cxiBlockingMutexRelease(&e.mutex);
  return E_OK;
}

Errno orvoNode_t::rele(KernelOperation* op, orvoVfsData_t* vfs, void* osNode, unsigned int updateOpenFile) {
  NodeLink* table = orvoNodeHashP.load();
  if (table == nullptr) {
    stats.releaseMissed++;
    return E_OK;
  }
  const int b = bucketOf(fsNumber, fid.inodeNum);
  HashLockEntry& e = lockOf(b);
  cxiBlockingMutexAcquire(&e.mutex);
  // Searches for this very link by address, not for an equal file, so that a node no longer in the
  // table is counted as missed and not removed.
  for (NodeLink* l = table[b].next; l != &table[b]; l = l->next)
    if (l == &hashLink) {
      // Returns with the bucket's lock already released, which is why no release follows.
      remove(op, vfs, osNode, b, 1, updateOpenFile);
      return E_OK;
    }
  stats.releaseMissed++;
  cxiBlockingMutexRelease(&e.mutex);
  return E_OK;
}

// The operating system no longer knows the file: its cached object, when
// the daemon has it expanded, loses the mark that the daemon must tell the
// module before it lets the file go. The layer makes no new inode of the
// file until the release is over, so a new lookup sets the mark only after
// this. A release on the daemon's behalf leaves the mark: the daemon may
// hold the object while it calls the module.
namespace {
// Does its work as far as it can and reports nothing: without a daemon segment, a file system or a
// cached object there is no mark to clear. The file's identity comes by value because the node may
// be gone by now.
void clearKernelReference(KernelOperation* op, orvoVfsData_t* vfs, FileUID fid) {
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  if (op == nullptr || vfs == nullptr || t == nullptr || op->holdDaemonSeg(vfs, 0) != E_OK) return;
  // The mount may lose its file system meanwhile (an unmount's detach).
  StripeGroup* sg = vfs->fileSystem();
  CacheObj* o = nullptr;
  if (sg == nullptr || t->lookupAndHold(&o, kxFileKey(vfs, fid), sg, LO_NO_DAEMON) != E_OK) return;
  auto* of = static_cast<OpenFile*>(o);
  of->vfsReference = 0;
  of->cacheObjReleM();
}
}  // namespace

// Entered with the lock of bucket held, which must be the node's own bucket; every path gives it
// up. The layer decides the outcome: refuse, stay cached, be freed but keep the node, or go
// altogether.
void orvoNode_t::remove(KernelOperation* op, orvoVfsData_t* vfs, void* osNode, int bucket,
                        unsigned int mayStayCached, unsigned int updateOpenFile) {
  HashLockEntry& e = lockOf(bucket);
  void* osVfs = vfs ? vfs->osVfs : nullptr;
  cxiBlockingMutexAcquire(&mutex);
  const bool busy = __atomic_load_n(&layer.busy, __ATOMIC_ACQUIRE) != 0;
  // A busy node may not stay cached; lookups are waiting for its end.
  int stay = busy ? 0 : static_cast<int>(mayStayCached);
  int keepNode = 0;
  // The layer may change both stay and keepNode. A non-zero answer leaves the node in the table as
  // it was.
  if (nodeLayer && nodeLayer->inactiveOSNode &&
      nodeLayer->inactiveOSNode(osVfs, &layer, osNode, &stay, &keepNode) != 0) {
    stats.releaseMissed++;
    cxiBlockingMutexRelease(&mutex);
    // Wakes the lookups that sleep in findButDontCreate(), on this way out as well, or they would
    // wait for a release that is over.
    if (busy) cxiWaitEventBroadcast(&e.event);
    cxiBlockingMutexRelease(&e.mutex);
    return;
  }
  if (vfs && vfs->rootNode == this) vfs->rootNode = nullptr;
  if (stay) {
    stats.keptCached++;
    layer.layerState = 0;
    cxiBlockingMutexRelease(&mutex);
    cxiBlockingMutexRelease(&e.mutex);
    return;
  }
  // Unlinked before the bucket's lock goes, so that a woken lookup does not find the node again.
  if (!keepNode) unlink(&hashLink);
  if (busy) cxiWaitEventBroadcast(&e.event);
  cxiBlockingMutexRelease(&e.mutex);
  // Copied now, because the node's identity is needed after the layer has freed the inode.
  const FileUID file = fileId();
  // The node's mutex is still held and used afterwards, so this step must not free the node's own
  // memory.
  if (nodeLayer && nodeLayer->freeOSNode) nodeLayer->freeOSNode(osVfs, &layer, osNode);
  cxiBlockingMutexRelease(&mutex);
  // Runs with the bucket and node locks released, as it may take the daemon's segment and look up
  // the cached object.
  if (updateOpenFile && !kxCallerIsDaemon()) clearKernelReference(op, vfs, file);
  if (keepNode) return;
  cxiBlockingMutexTerm(&mutex);
  stats.destroyed++;
}

// Waits until no bit of waitMask is set, then sets setMask under the same hold of the lock. With
// bits 1, waitMask 1 and setMask 2 it sleeps until the 1 is cleared and leaves 2. Returns 0 when
// set, 1 when cancelled.
int orvoNode_t::mmapLock(int waitMask, int setMask, const unsigned int* cancel) {
  auto cancelled = [cancel] { return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0; };
  cxiBlockingMutexAcquire(&MmapLockWord);
  while ((mmapBits & waitMask) != 0 && !cancelled()) cxiWaitEventWait(&event, &MmapLockWord, 0);
  int rc = 1;
  // Tested again, since the wait also ends on a cancel, and a cancelled caller must not leave bits
  // behind.
  if (!cancelled()) {
    mmapBits = static_cast<uint8_t>(mmapBits | setMask);
    rc = 0;
  }
  cxiBlockingMutexRelease(&MmapLockWord);
  return rc;
}

void orvoNode_t::mmapUnlock(int mask) {
  cxiBlockingMutexAcquire(&MmapLockWord);
  mmapBits = static_cast<uint8_t>(mmapBits & ~mask);
  // Every waiter is woken, even if other bits remain, because each waits for its own mask and
  // tests it again.
  cxiWaitEventBroadcast(&event);
  cxiBlockingMutexRelease(&MmapLockWord);
}

// Tells the layer whether an inode is the one asked for. The generation is left out, so a file
// with a new generation finds the old inode, and findOrCreateLinux() brings it up to date.
int kext::orvoInodeFindActor(cxiNode_t* node, unsigned int, void* record) {
  auto* n = reinterpret_cast<orvoNode_t*>(node);
  auto* arg = static_cast<cxiIGetArg_t*>(record);
  return n->fid.inodeNum == arg->inodeNum && n->fid.snapId == arg->snapId ? 1 : 0;
}

// For inode 9 in snapshot 7 both values are 7; for inode 3 in snapshot 7 they are 7 and 0.
int kext::orvoGetSnapIdPair(cxiNode_t* node, unsigned int* snapId, unsigned int* dirSnapId) {
  auto* n = reinterpret_cast<orvoNode_t*>(node);
  *snapId = static_cast<unsigned int>(n->fid.snapId);
  *dirSnapId = n->fid.inodeNum == 3 ? 0 : static_cast<unsigned int>(n->fid.snapId);
  return 0;
}

void kext::kxNodeCacheLink() { kxSetFacility(KXF_NODECACHE, nodeCacheInit, nodeCacheTerm); }

