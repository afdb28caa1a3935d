// The inode allocation map of one open file system: construction over the
// descriptor, the table of segments in class 5's shared table, the map's
// operations and its dump.
//
// Lock order: mapMutex, a segment's lock object, hintMutex.

#include "ialloc/SGInodeMap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/LogAssert.h"
#include "ialloc/InodeAllocSegment.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTab.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "inode/FileSystem.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/config/ConfigKeys.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

constexpr int IAllocBuckets = 10000;
constexpr int IAllocMaxFree = 64;

// The table never supplies a segment's contents: a fetch through it fails with E_INVAL, and the
// segment reads its own record in accessIAlloc.
Errno fetch(SharedHashTab*, CacheObj*, uint16_t, LockModeEnum, int, void*, int) { return E_INVAL; }

// The object is built by placement in shared memory, so deleteEntry must run the destructor by
// hand and return the block with sharedFree; a plain delete would go to the wrong heap. Null means
// no memory.
CacheObj* newEntry(SharedHashTab*) {
  void* p = sharedAlloc(sizeof(InodeAllocSegment), mdLong, muGeneral);
  return p != nullptr ? new (p) InodeAllocSegment() : nullptr;
}

void deleteEntry(SharedHashTab*, CacheObj* o) {
  static_cast<InodeAllocSegment*>(o)->~InodeAllocSegment();
  sharedFree(o, muGeneral);
}

constexpr SharedHashClassOps iallocOps = {fetch,   nullptr, newEntry, deleteEntry, nullptr,
                                          nullptr, nullptr, nullptr,  nullptr,     nullptr,
                                          nullptr, nullptr, nullptr};

// One replay routine serves the four types and tells them apart by the type it is passed. A new
// record type of the map needs a row here as well as its enum value.
const LogRecordTypeReg iallocRecordTypes[] = {
    {LogIAlloc, IAllocLogFormat, RecoverInodeAllocSegment, LRF_NON_BLOCKING},
    {LogIDealloc, IAllocLogFormat, RecoverInodeAllocSegment, LRF_NON_BLOCKING},
    {LogIMarkToBeDeleted, IAllocLogFormat, RecoverInodeAllocSegment, LRF_NON_BLOCKING},
    {LogIFinishAlloc, IAllocLogFormat, RecoverInodeAllocSegment, LRF_NON_BLOCKING},
};

void dumpIAlloc(const DumpRequest& r) {
  QVSDumpIAlloc(r.word != nullptr && strcmp(r.word, "ialloc all") == 0 ? 1 : 0);
}

// A range of zero or less gives 0, which also avoids a division by zero. The result is otherwise
// in 0..n-1.
int randomBelow(int n) { return n > 0 ? int(unsigned(random()) % unsigned(n)) : 0; }

}  // namespace

// Registrations run once per process, however often this is called, while the table is looked up
// on each call. A call that finds no table tries to create it and takes a second lookup, not the
// constructor, as proof of success.
Errno SGInodeMap::classInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerObjType(ocInodeAlloc, otInodeAlloc, offsetof(InodeAllocSegment, lk), 0);
    registerCallbacks(otInodeAlloc, nullptr, IAllocLkObj::token_revoke);
    SharedHashTab::setClassOps(ocInodeAlloc, &iallocOps);
    registerDumpSection({DumpOrderIAlloc, {"ialloc", "ialloc all"}, DumpMatchWhole, "ialloc", true,
                         false, dumpIAlloc, false});
  });
  if (SharedHashTab::ofClass(ocInodeAlloc) == nullptr)
    new SharedHashTab(ocInodeAlloc, 1, IAllocBuckets, IAllocMaxFree, 0);
  if (SharedHashTab::ofClass(ocInodeAlloc) == nullptr) return E_NOMEM;
  return LogConfig::registerLogRecordFormats(
      iallocRecordTypes, int(sizeof iallocRecordTypes / sizeof iallocRecordTypes[0]));
}

// ---- Construction.

SGInodeMap::SGInodeMap(StripeGroup* sg, LogFile* lf, LLOpenFile* inodeFile, SGAllocMap*,
                       Errno* err, int mapInode, StripeGroupDesc* desc)
    : sgP(sg),
      sgDescP(desc != nullptr ? desc : &sg->sgDesc),
      mapMutex(MutexNameSGInodeMap),
      hintMutex(MutexNameSGInodeMapHint),
      lfP(lf),
      expandMutex(MutexNameExpandInodeFiles),
      expandCond(&expandMutex, CondvarNameInodeExpansion),
      growFileP(inodeFile) {
  // An error already in *err ends construction with the members at their defaults. The caller must
  // therefore set *err before the call, and the destructor must cope with an object abandoned at
  // this or a later return.
  if (*err != E_OK) return;
  // The descriptor came from disk: values the map cannot be built over are
  // refused, never asserted.
  if ((*err = checkDescValues(*sgDescP)) != E_OK) return;
  // The geometry is copied, not read through sgDescP each time: the descriptor can change under a
  // live map, and reinitMapM compares it with these copies to learn whether the table must be
  // rebuilt.
  nRegions = sgDescP->imapLayout.nRegions;
  nSegmentsPerIRegion = sgDescP->nSegmentsPerIRegion;
  inodesPerSegment = sgDescP->imapLayout.nBitsPerSegment;
  activeInodesPerSegment = sgDescP->activeInodesPerISegment;
  // A count outside 1..inodesPerSegment means the whole segment is active. With 1000 inodes per
  // segment, 800 stays 800, while 0 and 1200 both become 1000.
  if (activeInodesPerSegment <= 0 || activeInodesPerSegment > inodesPerSegment)
    activeInodesPerSegment = inodesPerSegment;
  bytesPerSegment = int32_t(calcBytesPerSegment(inodesPerSegment));
  curRegion = randomBelow(nRegions);
  curSegment = 0;
  deallocPrefetchCursor = 0;
  // The setting is sampled here only, so a later change does not resize the ring of this map. Zero
  // or a negative value turns the ring off, and both ring functions then return at once.
  const int h = cfgValues.maxInodeDeallocHistory.load();
  historySize = h > 0 ? h : 0;
  if (historySize > 0) {
    deallocHistory = new (std::nothrow) int32_t[size_t(historySize)];
    if (deallocHistory == nullptr) {
      *err = E_NOMEM;
      return;
    }
    for (int i = 0; i < historySize; i++) deallocHistory[i] = -1;
  }
  llFileP = new LLOpenFile(sg, inodeFile, err);
  if (llFileP == nullptr) *err = E_NOMEM;
  if (*err != E_OK) return;
  if ((*err = buildTableM()) != E_OK) return;
  *err = llFileP->open(mapInode, 0, bytesPerSegment, nullptr);
  // A segment's record must fit in one block of the map file. The test waits until the open has
  // succeeded because it uses the open file's subblocksPerFileBlock.
  if (*err == E_OK &&
      bytesPerSegment > LLOpenFile::effBlockSize(sgDescP->subblockSize, llFileP->subblocksPerFileBlock))
    *err = E_METADATA;
}

// The constructor can report failure only through err, so both the pointer and err are tested. The
// file system's inodeMapP is set only to a fully built map; on failure the partial object is
// deleted and the pointer cleared.
SGInodeMap* SGInodeMap::newSGInodeMap(StripeGroup* sg, LogFile* lf, LLOpenFile* inodeFile,
                                      SGAllocMap* allocMap) {
  Errno err = E_OK;
  auto* im = new (std::nothrow) SGInodeMap(sg, lf, inodeFile, allocMap, &err);
  if (im != nullptr && err == E_OK) {
    if (sg->fsP != nullptr) sg->fsP->inodeMapP = im;
    return im;
  }
  delete im;
  if (sg->fsP != nullptr) sg->fsP->inodeMapP = nullptr;
  return nullptr;
}

// Creates one segment object per region and row, and keeps the hold on each for the life of the
// table. An error returns with the table partly filled; freeTableM accepts that state, so there is
// no unwinding here beyond the entry in hand.
Errno SGInodeMap::buildTableM() {
  SharedHashTab* t = SharedHashTab::ofClass(ocInodeAlloc);
  if (t == nullptr) return E_NOMEM;
  // The trailing parentheses zero the array. freeTableM relies on null rows and null entries to
  // see how far the build got.
  segTable = new (std::nothrow) InodeAllocSegment**[size_t(nSegmentsPerIRegion)]();
  // No record has been read yet, so the segments start as probable candidates; allocation attempts
  // then correct the status.
  segStatus = FatBitmap::newFatBitmap(nRegions * nSegmentsPerIRegion, SegProbablyHasInodes, nullptr);
  if (segTable == nullptr || segStatus == nullptr) return E_NOMEM;
  for (int s = 0; s < nSegmentsPerIRegion; s++) {
    segTable[s] = new (std::nothrow) InodeAllocSegment*[size_t(nRegions)]();
    if (segTable[s] == nullptr) return E_NOMEM;
    for (int r = 0; r < nRegions; r++) {
      // The two uid words keep segments of different file systems apart in the shared table;
      // region and row complete the key.
      const ObjKey key{{sgP->id.words[0], sgP->id.words[1], uint32_t(r), uint32_t(s)}};
      CacheObj* o = nullptr;
      // The lookup returns with the object's mutex held as well as a hold on the object. Both ways
      // out of the step must deal with the two: the failure path drops the hold, the good path
      // releases only the mutex.
      if (Errno rc = t->lookupAndHold(&o, key, sgP, LO_CREAT)) return rc;
      auto* seg = static_cast<InodeAllocSegment*>(o);
      const Errno rc = seg->init(this, r, s);
      if (rc != E_OK) {
        seg->cacheObjReleM();
        return rc;
      }
      seg->objMutex.release();  // the lookup's hold stays the map's
      segTable[s][r] = seg;
    }
  }
  return E_OK;
}

// Walks the table with the current nRegions and nSegmentsPerIRegion, so it must run before either
// is changed. Both pointers end null, which makes a second call harmless.
void SGInodeMap::freeTableM() {
  if (segTable != nullptr) {
    for (int s = 0; s < nSegmentsPerIRegion; s++) {
      if (segTable[s] == nullptr) continue;
      for (int r = 0; r < nRegions; r++) {
        InodeAllocSegment* seg = segTable[s][r];
        if (seg == nullptr) continue;
        // The map goes: a segment that cannot be locked (no memory for
        // the lock) is recycled all the same, none of its users is left.
        const bool locked = seg->accessIAlloc(lmLX, 0, 0) == E_OK;
        seg->recycle();
        if (locked) seg->unlockIAlloc(lmLX);
        // The hold taken in buildTableM is given back under the object's mutex, after the segment
        // lock has been released.
        seg->objMutex.acquire();
        seg->cacheObjReleM();
      }
      delete[] segTable[s];
    }
    delete[] segTable;
    segTable = nullptr;
  }
  delete segStatus;
  segStatus = nullptr;
}

// The segments go first: they point back to this map, whose file and other members must still
// exist while they are recycled.
SGInodeMap::~SGInodeMap() {
  freeTableM();
  delete[] deallocHistory;
  delete llFileP;
}

// ---- Table access.

InodeAllocSegment* SGInodeMap::segmentAt(int region, int row) const {
  // The range checks let locate pass on whatever the layout arithmetic yields. Callers that loop
  // within the table's bounds use the result without a null test.
  if (segTable == nullptr || region < 0 || region >= nRegions || row < 0 || row >= nSegmentsPerIRegion)
    return nullptr;
  return segTable[row][region];
}

// A negative number is refused before the layout arithmetic. On failure *segP and *bitP are left
// as they were, so a caller must test the result before using them.
Errno SGInodeMap::locate(int inode, InodeAllocSegment** segP, int* bitP) const {
  if (inode < 0) return E_INVAL;
  int r, s, b;
  inode2IAllocSeg(inode, sgDescP->imapLayout, &r, &s, &b);
  InodeAllocSegment* seg = segmentAt(r, s);
  if (seg == nullptr) return E_INVAL;
  *segP = seg;
  *bitP = b;
  return E_OK;
}

// Needs hintMutex held. The item number is row * nRegions + region: with 4 regions, region 1 of
// row 2 is item 9, and 9 % 4 and 9 / 4 give the pair back.
int SGInodeMap::getSegStatusM(int region, int row) const {
  FatBit v = FatBit00;
  if (segStatus != nullptr) segStatus->getValue(row * nRegions + region, &v);
  return int(v);
}

// Takes hintMutex itself, so code that already holds that mutex must call getSegStatusM instead.
int SGInodeMap::getSegStatus(int region, int row) {
  ThMutexHolder h(&hintMutex);
  return getSegStatusM(region, row);
}

// Also needs hintMutex held. A place outside the table is ignored without an error, as the status
// is only a hint.
void SGInodeMap::setSegStatusM(int region, int row, IAllocSegStatus st) {
  if (segStatus != nullptr && region >= 0 && region < nRegions && row >= 0 && row < nSegmentsPerIRegion)
    segStatus->setToValue(row * nRegions + region, FatBit(st), nullptr);
}

// ---- Allocation.

Errno SGInodeMap::tryAllocM(int region, int row, int wanted, unsigned exactOnly, int* inodeP,
                            int64_t* lsnP) {
  // The place must lie inside the table, as the segment is not tested for null. A result of E_OK
  // with *inodeP at -1 means the segment had nothing to give, which callers must tell apart from
  // an error.
  InodeAllocSegment* seg = segmentAt(region, row);
  int bit = wanted;
  int left = 0;
  const Errno rc = seg->allocInode(&bit, lsnP, &left, exactOnly);
  *inodeP = rc == E_OK && bit >= 0 ? iAllocSeg2Inode(region, row, bit, sgDescP->imapLayout) : -1;
  return rc;
}

// Tries sources from cheapest to least likely: the ring of freed inodes, the current segment, then
// random segments by falling status. *inodeP >= 0 is the sign of success throughout, since an
// attempt can return E_OK without an inode. E_PANIC ends the search at once; after other errors
// the next source is tried.
Errno SGInodeMap::allocInode(int* inodeP, int64_t* lsnP) {
  *inodeP = -1;
  ThMutexHolder h(&mapMutex);
  if (lfP == nullptr) return E_NO_LOG;
  Errno rc = E_OK;
  int foundRegion = -1, foundRow = -1;
  // Recently freed inodes first, where this node's token still allows.
  for (int ino = dequeueDeallocHistory(); ino >= 0 && *inodeP < 0; ino = dequeueDeallocHistory()) {
    InodeAllocSegment* seg;
    int bit;
    if (locate(ino, &seg, &bit) != E_OK) continue;
    bool permits;
    {
      ThMutexHolder hh(&seg->objMutex);
      // effToken is compared with TokenModeCount first because it indexes TokenPermits. An entry
      // whose segment this node may no longer change is passed over, which avoids asking for the
      // token back just to reuse one inode.
      permits = seg->lk.effToken < TokenModeCount && TokenPermits[seg->lk.effToken][lmXW];
    }
    if (!permits) continue;
    // The exact flag is set: only the freed inode itself will do. Another thread of allocation may
    // have taken it since, and such entries are counted in nHistoryNotFree.
    rc = tryAllocM(seg->region, seg->segment, bit, 1, inodeP, lsnP);
    if (rc == E_PANIC) return rc;
    if (*inodeP >= 0) {
      nFromHistory++;
      foundRegion = seg->region;
      foundRow = seg->segment;
    } else {
      nHistoryNotFree++;
    }
  }
  if (*inodeP < 0 && getSegStatus(curRegion, curSegment) == SegHasInodes) {
    // The search starts prefetchThreads entries behind the prefetch cursor, but not below 0. With
    // 8 threads, a cursor at 40 starts at 32 and a cursor at 3 starts at 0.
    int wanted = deallocPrefetchCursor - prefetchThreads;
    if (wanted < 0) wanted = 0;
    rc = tryAllocM(curRegion, curSegment, wanted, 0, inodeP, lsnP);
    if (rc == E_PANIC) return rc;
    if (*inodeP >= 0) {
      nFromCurrent++;
      foundRegion = curRegion;
      foundRow = curSegment;
    }
  }
  const IAllocSegStatus order[] = {SegHasInodes, SegProbablyHasInodes, SegProbablyNoInodes};
  int32_t* counters[] = {&nFromHas, &nFromProbablyHas, &nFromProbablyNo};
  const int nSegs = nRegions * nSegmentsPerIRegion;
  for (int k = 0; k < 3 && *inodeP < 0; k++)
    for (int tries = 0; tries < nSegs && *inodeP < 0; tries++) {
      int item;
      {
        // hintMutex covers only the choice. It is the innermost lock, so it must be free again
        // before tryAllocM takes the segment's lock.
        ThMutexHolder hh(&hintMutex);
        item = segStatus->findRandomFatBit(FatBit(order[k]));
      }
      if (item < 0) break;
      rc = tryAllocM(item % nRegions, item / nRegions, 0, 0, inodeP, lsnP);
      if (rc == E_PANIC) return rc;
      if (*inodeP >= 0) {
        (*counters[k])++;
        foundRegion = item % nRegions;
        foundRow = item / nRegions;
      } else if (rc == E_OK) {
        // Nothing free there after all: it stops steering allocation.
        ThMutexHolder hh(&hintMutex);
        // The status may have changed while hintMutex was free. It is lowered only if it is still
        // the value that led here, so a newer hint is not overwritten.
        if (getSegStatusM(item % nRegions, item / nRegions) == int(order[k]))
          setSegStatusM(item % nRegions, item / nRegions, SegNoInodes);
      }
    }
  // With no inode found, the result is that of the last attempt, so E_OK together with *inodeP at
  // -1 tells the caller that the map looked full.
  if (*inodeP < 0) return rc;
  // The prefetch cursor is a position within the current segment and means nothing in another one,
  // so it restarts at 0 when the segment changes.
  if (foundRegion != curRegion || foundRow != curSegment) {
    curRegion = foundRegion;
    curSegment = foundRow;
    deallocPrefetchCursor = 0;
  }
  return E_OK;
}

Errno SGInodeMap::deallocInode(int inode, unsigned allowFree, unsigned* wasFreeP) {
  ThMutexHolder h(&mapMutex);
  InodeAllocSegment* seg;
  int bit;
  if (Errno rc = locate(inode, &seg, &bit)) return rc;
  const Errno rc = seg->markInode(bit, FatBit(InodeFreeBit), allowFree, wasFreeP);
  // Queued only after the segment accepted the change. With allowFree an already free inode is
  // queued too, so the ring can hold duplicates; the exact attempt in allocInode sorts them out.
  if (rc == E_OK) enqueueDeallocHistory(inode);
  return rc;
}

Errno SGInodeMap::markToBeDeleted(int inode) {
  InodeAllocSegment* seg;
  int bit;
  Errno rc;
  {
    // The block ends mapMutex before the panic below, so SGPanic runs without the map locked.
    ThMutexHolder h(&mapMutex);
    if ((rc = locate(inode, &seg, &bit)) != E_OK) return rc;
    rc = seg->markInode(bit, FatBit(ToBeDeletedBit), 0, nullptr);
  }
  // A free inode to be deleted: the map and the inode file disagree.
  if (rc == E_BUSY) sgP->SGPanic(E_BUSY, __FILE__, __LINE__);
  return rc;
}

Errno SGInodeMap::finishAllocation(int inode, int64_t lsn) {
  ThMutexHolder h(&mapMutex);
  InodeAllocSegment* seg;
  int bit;
  if (Errno rc = locate(inode, &seg, &bit)) return rc;
  return seg->finishAllocation(bit, lsn, 0);
}

// Differs from finishAllocation only in the last argument, which sets forceLog in the segment's
// call.
Errno SGInodeMap::markAllocated(int inode, int64_t lsn) {
  ThMutexHolder h(&mapMutex);
  InodeAllocSegment* seg;
  int bit;
  if (Errno rc = locate(inode, &seg, &bit)) return rc;
  return seg->finishAllocation(bit, lsn, 1);
}

Errno SGInodeMap::queryInode(int inode, FatBit* valueP) {
  ThMutexHolder h(&mapMutex);
  InodeAllocSegment* seg;
  int bit;
  if (Errno rc = locate(inode, &seg, &bit)) return rc;
  return seg->queryInode(bit, valueP);
}

// Runs without mapMutex: locate reads the geometry and the table, and the segment answers for
// itself.
Errno SGInodeMap::IsInTransit(int inode) {
  InodeAllocSegment* seg;
  int bit;
  if (Errno rc = locate(inode, &seg, &bit)) return rc;
  return seg->IsInTransit(bit);
}

Errno (*iallocIntransitElsewhere)(StripeGroup* sg, int64_t inode) = nullptr;

Errno SGInodeMap::CheckIntransitInode(int64_t inode) {
  // The range check makes the narrowing to int below lossless; larger numbers cannot be inodes of
  // this map.
  if (inode < 0 || inode > INT32_MAX) return E_INVAL;
  // This node is asked first, and any nonzero result, whether busy or an error, is final. Other
  // nodes are asked only after a local 0, and without the hook the local answer stands.
  if (Errno rc = IsInTransit(int(inode))) return rc;
  return iallocIntransitElsewhere != nullptr ? iallocIntransitElsewhere(sgP, inode) : E_OK;
}

// Resumes just after *inodeP, or at the start of the map for a negative value, so a caller walks
// the map by passing back what it last received. The walk goes by region, row and bit, not by
// inode number. E_OK with *inodeP at -1 marks the end.
Errno SGInodeMap::findNextToBeDeleted(int* inodeP, FatBit* valueP) {
  ThMutexHolder h(&mapMutex);
  int r0 = 0, s0 = 0, b0 = 0;
  if (*inodeP >= 0) {
    inode2IAllocSeg(*inodeP, sgDescP->imapLayout, &r0, &s0, &b0);
    b0++;
  }
  *inodeP = -1;
  for (int r = r0; r < nRegions; r++)
    for (int s = r == r0 ? s0 : 0; s < nSegmentsPerIRegion; s++) {
      // The saved bit applies only to the segment where the walk resumes; later segments start at
      // 0. If the last hit was bit 7, that segment is searched from bit 8.
      const int start = r == r0 && s == s0 ? b0 : 0;
      int bit = -1;
      if (Errno rc = segmentAt(r, s)->findToBeDeleted(start, &bit, valueP)) return rc;
      if (bit >= 0) {
        *inodeP = iAllocSeg2Inode(r, s, bit, sgDescP->imapLayout);
        return E_OK;
      }
    }
  return E_OK;
}

Errno SGInodeMap::getTotalNumberOfFreeInodes(int* nP, unsigned updateCounts) {
  ThMutexHolder h(&mapMutex);
  int total = 0;
  for (int s = 0; s < nSegmentsPerIRegion; s++)
    for (int r = 0; r < nRegions; r++) {
      int n = 0;
      // The segment takes its own lock here, as haveLock is 0. An error ends the count and leaves
      // *nP untouched, so a partial total is never returned.
      if (Errno rc = segmentAt(r, s)->getNumberOfFreeInodes(&n, 0, updateCounts)) return rc;
      total += n;
    }
  *nP = total;
  return E_OK;
}

// Finds a candidate but does not mark it: the segment is read under a shared lock that is released
// before the return. The segment becomes the current one, so a following allocInode can look
// there.
Errno SGInodeMap::allocLogInode(int* inodeP, int* recordP) {
  ThMutexHolder h(&mapMutex);
  *inodeP = -1;
  const int r0 = randomBelow(nRegions);
  int s = randomBelow(nSegmentsPerIRegion);
  for (int i = 0; i < nRegions; i++) {
    const int r = (r0 + i) % nRegions;
    // A full pass over the rows brings s back to its starting value, so each region is searched
    // from the same random row. With 3 rows and a start at 2 the order is 2, 0, 1.
    for (int j = 0; j < nSegmentsPerIRegion; j++, s = (s + 1) % nSegmentsPerIRegion) {
      InodeAllocSegment* seg = segmentAt(r, s);
      if (Errno rc = seg->accessIAlloc(lmRO, 0, 1)) return rc;
      const int bit = seg->fatBitmapP->findOneBit(-1);
      seg->unlockIAlloc(lmRO);
      if (bit < 0) continue;
      curRegion = r;
      curSegment = s;
      deallocPrefetchCursor = 0;
      *inodeP = iAllocSeg2Inode(r, s, bit, sgDescP->imapLayout);
      *recordP = r + s * nRegions;
      return E_OK;
    }
  }
  return E_NOSPC;
}

// ---- The ring of recently freed inodes.

void SGInodeMap::enqueueDeallocHistory(int inode) {
  // Neither ring function locks; callers hold mapMutex. When full, the newest entry replaces the
  // oldest. With 3 slots, adding 10, 11, 12 and 13 to a new ring puts 13 over 10 in slot 0 and
  // moves oldestIndex to 1, so 11, 12 and 13 come out in that order.
  if (historySize == 0) return;
  if (size == 0) oldestIndex = nextIndex;
  deallocHistory[nextIndex] = inode;
  nextIndex = (nextIndex + 1) % historySize;
  if (size == historySize)
    oldestIndex = nextIndex;
  else
    size++;
}

int SGInodeMap::dequeueDeallocHistory() {
  if (historySize == 0 || size == 0) return -1;
  const int inode = deallocHistory[oldestIndex];
  // The cleared slot is for the dump, which prints all slots; size alone decides what is still
  // queued.
  deallocHistory[oldestIndex] = -1;
  oldestIndex = (oldestIndex + 1) % historySize;
  size--;
  return inode;
}

// ---- The map as a whole.

Errno SGInodeMap::flushIAlloc() {
  ThMutexHolder h(&mapMutex);
  Errno last = E_OK;
  for (int s = 0; s < nSegmentsPerIRegion; s++)
    for (int r = 0; r < nRegions; r++) {
      InodeAllocSegment* seg = segmentAt(r, s);
      // A segment that cannot be locked is skipped and the rest are still flushed. A failed access
      // holds no lock, hence no unlock on this path. The result is the last error seen, not the
      // first.
      if (Errno rc = seg->accessIAlloc(lmLX, 0, 0)) {
        last = rc;
        continue;
      }
      if (Errno rc = seg->flushIAlloc(nullptr)) last = rc;
      seg->unlockIAlloc(lmLX);
    }
  return last;
}

// Unlike flushIAlloc, this stops at the first error, so segments after the failing one keep their
// data. The segment is unlocked before its result is examined.
Errno SGInodeMap::relinquishAll() {
  ThMutexHolder h(&mapMutex);
  for (int s = 0; s < nSegmentsPerIRegion; s++)
    for (int r = 0; r < nRegions; r++) {
      InodeAllocSegment* seg = segmentAt(r, s);
      if (Errno lrc = seg->accessIAlloc(lmLX, 0, 0)) return lrc;
      const Errno rc = seg->flushAndDiscard();
      seg->unlockIAlloc(lmLX);
      if (rc != E_OK) return rc;
    }
  return E_OK;
}

bool SGInodeMap::isClean() {
  // Read once before the walk: log forced in the meantime can only make the answer too cautious.
  // Without a log the limit is 0.
  const int64_t forced = lfP != nullptr ? lfP->getForceLsn() : 0;
  for (int s = 0; s < nSegmentsPerIRegion; s++)
    for (int r = 0; r < nRegions; r++) {
      InodeAllocSegment* seg = segmentAt(r, s);
      uint16_t flags;
      {
        ThMutexHolder h(&seg->objMutex);
        flags = seg->lk.lock_flags;
      }
      // A segment counts as clean only if it has no unwritten change, no daemon writer at work on
      // it, and no log record beyond the forced part of the log.
      if (seg->modified || (flags & lfDaemonWriter) != 0 ||
          seg->allocUpdate.doneLsn > forced)
        return false;
    }
  return true;
}

Errno SGInodeMap::formatIAlloc(int firstFree, int) {
  ThMutexHolder h(&mapMutex);
  const ImapLayout& l = sgDescP->imapLayout;
  for (int item = 0; item < nRegions * nSegmentsPerIRegion; item++) {
    const int r = item % nRegions, s = item / nRegions;
    // Entries lo..hi-1 become free. If 5 of a segment's inodes lie below firstFree and 80 below
    // nInodes, entries 5 to 79 are free and the others used. An empty range is not skipped, as
    // that segment still needs a record with no free entries.
    const int lo = ino2imapboundary(firstFree, r, s, l);
    const int hi = ino2imapboundary(sgDescP->nInodes, r, s, l);
    if (Errno rc = segmentAt(r, s)->formatIAlloc(lo, hi)) return rc;
  }
  return E_OK;
}

Errno SGInodeMap::markInodeRangeFree(int first, int end) {
  ThMutexHolder h(&mapMutex);
  const ImapLayout& l = sgDescP->imapLayout;
  for (int item = 0; item < nRegions * nSegmentsPerIRegion; item++) {
    const int r = item % nRegions, s = item / nRegions;
    const int lo = ino2imapboundary(first, r, s, l);
    const int hi = ino2imapboundary(end, r, s, l);
    // Segments that the inode range does not touch are left alone, so they are neither locked nor
    // changed.
    if (lo >= hi) continue;
    if (Errno rc = segmentAt(r, s)->markInodeRangeFree(lo, hi)) return rc;
  }
  return E_OK;
}

// ---- Dump.

void SGInodeMap::display(int level) {
  // mapMutex is not taken, so on a busy map the counters and the ring may come from slightly
  // different moments.
  dprintf("\nInode allocation dump for stripe group %s:\n", sgP->getFullName());
  dprintf("  total inodes %d nRegions %d nSegmentsPerIRegion %d\n", sgDescP->nInodes, nRegions,
          nSegmentsPerIRegion);
  dprintf("  curRegion %d curSegment %d deallocPrefetchCursor %d\n", curRegion, curSegment,
          deallocPrefetchCursor);
  dprintf("  %d inodes on list of prefetched/deleted inodes that were not free\n", nHistoryNotFree);
  dprintf("  %d inodes allocated from list of prefetched/deleted inodes\n", nFromHistory);
  dprintf("  %d inodes allocated from current ialloc segment\n", nFromCurrent);
  dprintf("  %d inodes allocated from random 'HasInodes' segment\n", nFromHas);
  dprintf("  %d inodes allocated from random 'ProbablyHasInodes' segment\n", nFromProbablyHas);
  dprintf("  %d inodes allocated from random 'ProbablyNoInodes' segment\n", nFromProbablyNo);
  dprintf("  IAlloc segment status:");
  // Indexed by the status value, so the letters must stay in the order of IAllocSegStatus: status
  // 2 prints as i.
  static const char letters[] = "NniI";
  const int n = nRegions * nSegmentsPerIRegion;
  for (int i = 0; i < n; i++) {
    if (i % 50 == 0) dprintf("\n    %3d: ", i);
    else if (i % 10 == 0) dprintf(" ");
    dprintf("%c", letters[getSegStatus(i % nRegions, i / nRegions)]);
  }
  dprintf("\n");
  dprintf("\n  Recently deallocated or prefetched inodes:\n");
  dprintf("    size %d oldestIndex %d nextIndex %d prefetchThreads %d", size, oldestIndex, nextIndex,
          prefetchThreads);
  // Slots are printed in storage order, not by age; oldestIndex and nextIndex above show where the
  // queue begins and ends.
  for (int i = 0; i < historySize; i++) {
    if (i % 10 == 0) dprintf("\n    %3d: ", i);
    dprintf("%d ", deallocHistory[i]);
  }
  dprintf("\n");
  if (level > 0)
    for (int r = 0; r < nRegions; r++)
      for (int s = 0; s < nSegmentsPerIRegion; s++) segmentAt(r, s)->display(level);
}

// ---- Growth and rebuild.

Errno SGInodeMap::allocFile(StripeGroupDesc* d, LLOpenFile* file, bufmgr::Buffer*) {
  const int spb = d->subblocksPerIAllocMapBlock > 0 ? d->subblocksPerIAllocMapBlock : d->subblocksPerFullBlock;
  const int64_t bytes = calcBytesPerSegment(d->imapLayout.nBitsPerSegment);
  if (bytes > LLOpenFile::effBlockSize(d->subblockSize, spb)) return E_METADATA;
  // Widened before the multiplication so that the product cannot overflow an int.
  const int64_t records = int64_t(d->imapLayout.nRegions) * d->nSegmentsPerIRegion;
  const int64_t need = llNBlocks(d->sectorSize, d->subblockSize, spb, int(bytes), records);
  // Blocks already present count, so a repeated call appends only the shortfall, and a file that
  // is large enough is left alone. A block size of 0 counts as no blocks and avoids the division.
  const int64_t have = file->dataBytesPerFileBlock > 0 ? file->fileSize() / file->dataBytesPerFileBlock : 0;
  for (int64_t b = have; b < need; b++)
    if (Errno rc = file->append(nullptr, nullptr)) return rc;
  return E_OK;
}

Errno SGInodeMap::reinitMap() {
  Errno rc;
  {
    ThMutexHolder h(&mapMutex);
    rc = reinitMapM();
  }
  // This node's map no longer follows the descriptor.
  if (rc != E_OK) sgP->SGPanic(rc, __FILE__, __LINE__);
  return rc;
}

// Needs mapMutex held. All segments are flushed and discarded first, under the old geometry,
// because their records must reach the file before the table can be replaced. If the row count is
// unchanged, the same segment objects stay in use.
Errno SGInodeMap::reinitMapM() {
  const bool rowsChanged = sgDescP->nSegmentsPerIRegion != nSegmentsPerIRegion;
  for (int s = 0; s < nSegmentsPerIRegion; s++)
    for (int r = 0; r < nRegions; r++) {
      InodeAllocSegment* seg = segmentAt(r, s);
      if (Errno rc = seg->accessIAlloc(lmXW, 0, 0)) return rc;
      const Errno rc = seg->flushAndDiscard();
      seg->unlockIAlloc(lmXW);
      if (rc != E_OK) return rc;
    }
  activeInodesPerSegment = sgDescP->activeInodesPerISegment;
  if (activeInodesPerSegment <= 0 || activeInodesPerSegment > inodesPerSegment)
    activeInodesPerSegment = inodesPerSegment;
  if (!rowsChanged) return E_OK;
  // Checked while the old table still stands, so refused values do not cost the map its segments.
  if (Errno rc = checkDescValues(*sgDescP)) return rc;
  // The order matters: freeTableM needs the old row count to find the rows it allocated, and
  // buildTableM needs the new one.
  freeTableM();
  nSegmentsPerIRegion = sgDescP->nSegmentsPerIRegion;
  if (Errno rc = buildTableM()) return rc;
  curRegion = randomBelow(nRegions);
  curSegment = 0;
  deallocPrefetchCursor = 0;
  return E_OK;
}

void QVSDumpIAlloc(int level) {
  StripeGroup* sgs[MAX_STRIPE_GROUPS];
  // The pins keep the file systems in place while their maps are printed, and are returned with
  // the same array and count. Entries without an open file system or a map are passed over.
  const int n = StripeGroupCfg::pinSGTable(sgs);
  for (int i = 0; i < n; i++)
    if (sgs[i]->fsP != nullptr && sgs[i]->fsP->inodeMapP != nullptr)
      sgs[i]->fsP->inodeMapP->display(level);
  StripeGroupCfg::unpinSGTable(sgs, n);
}
