// The open of a file system for allocation, and the calls through which the
// inode allocation map reaches each segment's bookkeeping.
//
// Lock order: the open's mutex before every ranked mutex but the system
// files' open and an ACL store's (tasking/sync/LockRanks.h): an open or a
// close builds or tears down both maps inside it.

#include "fs/AllocOpen.h"

#include <functional>
#include <new>

#include "fs/FileAllocPools.h"
#include "fs/QuotaAlloc.h"
#include "fs/SGAllocMap.h"
#include "fs/allocmgr/AllocMgrServer.h"
#include "fs/allocmgr/AllocSumFile.h"
#include "fs/allocmgr/IAllocMgr.h"
#include "fs/allocmgr/OpenAllocMaps.h"
#include "ialloc/InodeAllocSegment.h"
#include "ialloc/SGInodeMap.h"
#include "lockmgr/LockModes.h"
#include "inode/FileMetadata.h"
#include "inode/FileSystem.h"
#include "openfile/OpenFile.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroup.h"
#include "stripe/fsobj/SGOpenFS.h"
#include "tasking/sync/LockRanks.h"

namespace {

constexpr int OpenMsgSet = 8;
// The block map's sync at a close: every region written and the manager told.
constexpr int CloseSyncFlags = 0x12;

// Opens and closes for allocation one at a time, and the manager's threads'
// use of the maps between them (fs/allocmgr/OpenAllocMaps.h).
using AllocOpenMutex = RankedMutex<RankAllocOpen>;
AllocOpenMutex& openMutex() {
  static AllocOpenMutex m{MutexNameUnknown};
  return m;
}

// A segment's bookkeeping and what it sees of the segment.
struct SegBook final : IAllocSegmentView {
  explicit SegBook(InodeAllocSegment* s) : seg(s) {}
  uint32_t iallocRegionNo() const override { return uint32_t(seg->region); }
  uint32_t iallocSegmentNo() const override { return uint32_t(seg->segment); }
  // Called with the segment locked.
  Errno getNumberOfFreeInodes(int* n) override { return seg->getNumberOfFreeInodes(n, 1, 0); }
  bool holdsAllocToken() const override {
    const int t = int(seg->lk.effToken);
    return t >= 0 && t < TokenModeCount && TokenPermits[t][lmXW];
  }
  InodeAllocSegment* seg;
  IAllocMgr mgr;
};

SegBook* bookOf(InodeAllocSegment* seg) { return static_cast<SegBook*>(seg->iallocMgr); }

AllocMgrServer* serverOfSeg(InodeAllocSegment* seg) {
  StripeGroup* sg = seg->imP != nullptr ? seg->imP->sgP : nullptr;
  return sg != nullptr ? allocMgrServerOf(sg) : nullptr;
}

Errno initClient(InodeAllocSegment* seg) {
  if (seg->iallocMgr != nullptr) return E_OK;
  StripeGroup* sg = seg->imP != nullptr ? seg->imP->sgP : nullptr;
  if (sg == nullptr || sg->fsP == nullptr) return E_OK;
  auto* b = new (std::nothrow) SegBook(seg);
  if (b == nullptr) return E_NOMEM;
  b->mgr.init(b, &sg->fsP->allocMgrServerP);
  seg->iallocMgr = b;
  return E_OK;
}

void deleteClient(InodeAllocSegment* seg) {
  if (AllocMgrServer* s = serverOfSeg(seg))
    s->rm_from_interesting_list(uint32_t(seg->segment), uint32_t(seg->region), 0);
  delete bookOf(seg);
  seg->iallocMgr = nullptr;
}

void updateClient(InodeAllocSegment* seg, int allocated) {
  if (SegBook* b = bookOf(seg)) b->mgr.updateClient(uint32_t(allocated));
}

void updateClientDelta(InodeAllocSegment* seg, int nFreed) {
  if (SegBook* b = bookOf(seg)) b->mgr.updateClientDelta(nFreed);
}

Errno initIAllocClient(InodeAllocSegment* seg) {
  SegBook* b = bookOf(seg);
  return b != nullptr ? b->mgr.initIAllocClient() : E_OK;
}

void tokenLost(InodeAllocSegment* seg) {
  if (AllocMgrServer* s = serverOfSeg(seg))
    s->rm_from_interesting_list(uint32_t(seg->segment), uint32_t(seg->region), 0);
}

void countTaken(InodeAllocSegment* seg, int nFree) {
  SegBook* b = bookOf(seg);
  if (b == nullptr) return;
  ThMutexHolder h(&b->mgr.mutex);
  b->mgr.freeInodes = nFree;
  b->mgr.time = HiResTime::now();
}

// The map as the server reads it.
class MapView final : public InodeMapView {
 public:
  explicit MapView(SGInodeMap* m) : im(m) {}
  int32_t iRegions() const override { return im->nRegions; }
  int32_t iSegmentsPerRegion() const override { return im->nSegmentsPerIRegion; }
  Errno countFreeInodes(int region, int segment, int* n) override {
    InodeAllocSegment* s = im->segmentAt(region, segment);
    return s != nullptr ? s->getNumberOfFreeInodes(n, 0, 0) : Errno(E_INVAL);
  }
  IAllocMgr* segmentMgr(int region, int segment) override {
    InodeAllocSegment* s = im->segmentAt(region, segment);
    SegBook* b = s != nullptr ? bookOf(s) : nullptr;
    return b != nullptr ? &b->mgr : nullptr;
  }
  Errno isInTransit(int64_t inode) override {
    if (inode < 0 || inode > INT32_MAX) return E_INVAL;
    return im->IsInTransit(int(inode));
  }
  void lockMap() override { im->mapMutex.acquire(); }
  void unlockMap() override { im->mapMutex.release(); }

  SGInodeMap* im;
};

// A file's block allocation through its file system's pools and block
// map, its owner's quota charged. Pools exist while the file system is open
// for allocation; an allocator given back after they went is destroyed.
FileAllocPools* poolsOf(StripeGroup* sg) {
  return sg != nullptr && sg->fsP != nullptr ? sg->fsP->allocPoolsP : nullptr;
}

QuotaClient* quotaOf(StripeGroup* sg) { return static_cast<QuotaClient*>(sg->quotaClient()); }

FileAllocator* getDataAllocator(StripeGroup* sg, unsigned keepState, Errno* err) {
  FileAllocPools* p = poolsOf(sg);
  if (p == nullptr) {
    *err = E_ROFS;
    return nullptr;
  }
  return p->getDataAllocator(keepState, err);
}

FileAllocator* getMetaAllocator(StripeGroup* sg, unsigned keepState, Errno* err) {
  FileAllocPools* p = poolsOf(sg);
  if (p == nullptr) {
    *err = E_ROFS;
    return nullptr;
  }
  return p->getMetaAllocator(keepState, err);
}

void freeDataAllocator(StripeGroup* sg, FileAllocator* a) {
  if (FileAllocPools* p = poolsOf(sg)) p->freeDataAllocator(a);
  else delete a;
}

void freeMetaAllocator(StripeGroup* sg, FileAllocator* a) {
  if (FileAllocPools* p = poolsOf(sg)) p->freeMetaAllocator(a);
  else delete a;
}

Errno allocFileBlock(OpenFile* f, FileAllocator* a, int strict, fsDiskAddr* out, int nSubblocks) {
  return allocBlockQuota(quotaOf(f->sgP), quotaFileOf(f), a, strict, out, nSubblocks);
}

Errno deallocFileBlock(const fsDiskAddr& addr, OpenFile* f, long long lsn, int flags) {
  SGAllocMap* m = SGAllocMap::of(f->sgP);
  if (m == nullptr) return E_ROFS;
  return deallocBlockQuota(quotaOf(f->sgP), m, addr, quotaFileOf(f), lsn, flags);
}

Errno allocMetaFileBlock(OpenFile* f, FileAllocator* a, int nCopies, int strict, fsDiskAddr* out,
                         int nSubblocks) {
  return a->alloc(nCopies, nSubblocks, strict, out, &f->allocHint);
}

Errno allocFileReplica(StripeGroup* sg, const fsDiskAddr& prev, int diskIndex, int nSubblocks,
                       unsigned isData, DiskAddr96* out, long long* hint) {
  SGAllocMap* m = SGAllocMap::of(sg);
  if (m == nullptr) return E_ROFS;
  return m->allocReplica(prev, diskIndex, nSubblocks, isData, out, hint);
}

// The manager's threads' use of the maps, under the open's serialisation.
Errno withMapsOpen(StripeGroup* sg, const std::function<Errno(SGInodeMap*)>& fn) {
  ThMutexHolder serial(&openMutex());
  FileSystem* fs = sg->fsP;
  if (fs == nullptr || fs->inodeMapP == nullptr) return E_NODEV;
  return fn(fs->inodeMapP);
}

// The log an open made after the maps: their changes are logged from now on.
void giveLog(StripeGroup* sg, LogFile* lf) {
  ThMutexHolder serial(&openMutex());
  FileSystem* fs = sg->fsP;
  if (fs == nullptr) return;
  if (SGAllocMap* am = SGAllocMap::of(sg)) __atomic_store_n(&am->lfP, lf, __ATOMIC_RELEASE);
  if (fs->inodeMapP != nullptr) __atomic_store_n(&fs->inodeMapP->lfP, lf, __ATOMIC_RELEASE);
}

bool allocationBusy(StripeGroup* sg) {
  ThMutexHolder serial(&openMutex());
  FileSystem* fs = sg->fsP;
  if (fs == nullptr) return false;
  SGAllocMap* am = SGAllocMap::of(sg);
  return (am != nullptr && !am->isClean()) || (fs->inodeMapP != nullptr && !fs->inodeMapP->isClean());
}

// Once: the map's segments get their bookkeeping from now on.
void installCalls() {
  if (iallocClientCalls.initClient == initClient) return;
  iallocClientCalls = {initClient, deleteClient, updateClient, updateClientDelta,
                       initIAllocClient, tokenLost, countTaken};
  fileAllocCalls = {getDataAllocator, getMetaAllocator, freeDataAllocator, freeMetaAllocator,
                    allocFileBlock, deallocFileBlock, allocMetaFileBlock};
  installAllocSumMapCalls();
  setOpenAllocMapsCall(withMapsOpen);
  fileAllocCalls.allocReplica = allocFileReplica;
}

}  // namespace

Errno openForAllocation(StripeGroup* sg, int conn) {
  ThMutexHolder serial(&openMutex());
  installCalls();
  FileSystem* fs = sg->fsP;
  if (fs == nullptr || fs->inodeFileP == nullptr) return E_CANCELED;
  if (fs->inodeMapP != nullptr) return E_OK;
  if (Errno rc = SGInodeMap::checkDescValues(sg->sgDesc)) {
    sgEprintf(conn, OpenMsgSet, 63, "Failed to open %s.\n", sg->getFullName());
    return rc;
  }
  // The block map first: its init makes the allocation manager's server,
  // and it is the inode file's allocator.
  Errno mapErr = E_OK;
  SGAllocMap* am = fs->allocMapP != nullptr
                       ? SGAllocMap::of(sg)
                       : SGAllocMap::openForAllocation(sg, sg->lfP, fs->inodeFileP, &mapErr);
  if (am == nullptr) {
    sgEprintf(conn, OpenMsgSet, 63, "Failed to open %s.\n", sg->getFullName());
    return mapErr != E_OK ? mapErr : Errno(E_NOMEM);
  }
  if (fs->allocMgrServerP == nullptr) {
    if (Errno rc = AllocMgrServer::create(sg, &fs->allocMgrServerP)) return rc;
  }
  if (fs->allocPoolsP == nullptr) {
    fs->allocPoolsP = new (std::nothrow)
        FileAllocPools(am, AllocSGView(&sg->sgDesc, &sg->descMutex, sg, sg->allocatorCounts()), sg);
    if (fs->allocPoolsP == nullptr) return E_NOMEM;
  }
  SGInodeMap* im = SGInodeMap::newSGInodeMap(sg, sg->lfP, fs->inodeFileP, am);
  if (im == nullptr) {
    sgEprintf(conn, OpenMsgSet, 63, "Failed to open %s.\n", sg->getFullName());
    return E_NOMEM;
  }
  auto* view = new (std::nothrow) MapView(im);
  if (view == nullptr) return E_NOMEM;
  AllocMgrServer* server = fs->allocMgrServerP;
  server->imapP = view;
  // The segments of a file system being formatted are written after its
  // open: the manager's table is built from them at its next open.
  if (!sg->sgMgrData.isMgr() || sg->isBeingFormatted()) return E_OK;
  return server->initServerDataStructures(1);
}

Errno flushForClose(StripeGroup* sg) {
  ThMutexHolder serial(&openMutex());
  FileSystem* fs = sg->fsP;
  if (fs == nullptr || sg->isPanicked()) return E_OK;
  // Both maps written and given back, the block map first.
  Errno rc = E_OK;
  if (SGAllocMap* am = SGAllocMap::of(sg)) rc = am->closePrepare(CloseSyncFlags);
  if (SGInodeMap* im = fs->inodeMapP) {
    const Errno flushed = im->flushIAlloc();
    if (rc == E_OK) rc = flushed;
    im->relinquishAll();
  }
  return rc;
}

void closeForAllocation(StripeGroup* sg) {
  ThMutexHolder serial(&openMutex());
  FileSystem* fs = sg->fsP;
  if (fs == nullptr) return;
  AllocMgrServer* server = fs->allocMgrServerP;
  InodeMapView* view = server != nullptr ? server->imapP : nullptr;
  if (server != nullptr) {
    server->deallocISSI();
    server->imapP = nullptr;
  }
  delete static_cast<MapView*>(view);
  SGInodeMap* im = fs->inodeMapP;
  if (im != nullptr) {
    fs->inodeMapP = nullptr;
    delete im;
  }
  // The pooled allocators go before the map they allocate from.
  FileAllocPools* pools = fs->allocPoolsP;
  fs->allocPoolsP = nullptr;
  delete pools;
  SGAllocMap::closeForAllocation(sg);
  __atomic_store_n(&fs->allocMgrServerP, static_cast<AllocMgrServer*>(nullptr), __ATOMIC_RELEASE);
  delete server;
}

void allocOpenInit() {
  {
    ThMutexHolder serial(&openMutex());
    installCalls();
  }
  fsLayerCalls.openAllocation = openForAllocation;
  fsLayerCalls.giveLog = giveLog;
  fsLayerCalls.flushAllocation = flushForClose;
  fsLayerCalls.allocationBusy = allocationBusy;
  fsLayerCalls.closeAllocation = closeForAllocation;
}
