#pragma once
// The page pool: pinned memory that the daemon and the kernel side map at
// the same addresses, carved into power-of-two pieces split and joined like
// a buddy allocator, handed out as buffers that sit on LRU queues, and
// stolen back from their owners when memory is short. One PageAllocator
// object in the shared segment owns it (PagePoolP, and the header's
// page-allocator word); the kernel side runs the queue operations on the
// same object through its own build of BufferQueues.cpp and KeyHistory.cpp.
//
// Lock order: PageAllocator::mutex ("Page allocator", RankPageAllocator) is
// taken inside every mutex of the buffer cache's users (the cache's own, a
// log's, the file-system object's) and alone otherwise;
// under it a steal takes the owner's object mutex only to hold the owner,
// and it is let go around every steal callback, memory lock, kernel-side
// pin and sleep. The subpools' mutexes come inside it.

#include <atomic>
#include <cstdint>

#include "bufmgr/Buffer.h"
#include "bufmgr/KeyHistory.h"
#include "bufmgr/MemoryDesc.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/LogAssert.h"
#include "pagemgr/StorageSubpool.h"
#include "platform/cxi/cxiRegions.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

class Thread;

namespace bufmgr {

class PageAllocator;

// The page allocator of this process: the daemon's, or the one the kernel
// side found in the segment; null until step 24 of the start-up.
extern std::atomic<PageAllocator*> PagePoolP;

// The largest piece of the pool, the size all its memory is first cut to:
// the smallest power of two of at least 4096, the descriptor I/O buffer
// size ("maxsgdesciobufsize") and the largest block size ("maxblocksize").
extern int32_t PrimaryDescAllocBytes;
extern int32_t PrimaryDescAllocIndex;

// A steal callback: 0 when the owner let go of the buffer, else (as a rule
// 16) it refuses. On pass 0 it refuses a block whose key is in the steal
// history, and returns the key's sequence in *seq. Per process, by index;
// the owners' layers install theirs.
using StealCallback = int (*)(Buffer* buf, CacheObj* owner, int stealFlags, int pass,
                              uint16_t* seq);
void setStealCallback(BufferStealFunctionIndex i, StealCallback fn);
extern StealCallback BufferStealingFunctionsArray[NumStealIndexes];

// The daemon's pool (createPagePool) starts its pool helper thread with its
// first allocation; a pool made elsewhere runs without one.
extern bool PoolHelperWanted;

// The daemon's stop without restart, which the start-up installs; a pool
// that cannot be pinned ends the daemon through it.
extern void (*bufShutdownNoRestartHook)(int flag);

struct AllocStats {
  int32_t bufferAllocs;     // every newBuffer
  int32_t waits;            // newBuffer calls whose first round of passes failed
  int32_t consecutiveSyncs; // syncs in a row whose waits passed the share
};

class PageAllocator {
 public:
  // Builds the pool over [lower, upper) with poolKB of memory; fewer than
  // 1024 pages is fatal. The object lives in the shared segment.
  PageAllocator(char* lower, char* upper, int poolKB, int prefetchPct, int hotListPct,
                int stealHistLen);
  PageAllocator(const PageAllocator&) = delete;
  PageAllocator& operator=(const PageAllocator&) = delete;

  // ---- Pool memory (PagePool.cpp).
  // Adds up to nKB of memory in pieces of descBytes; the KB added.
  int allocatePoolMemory(int nKB, int descBytes, int descIndex);
  Errno assignDescMemory(int descBytes, int descIndex, int vindex, int64_t segOffset,
                         int64_t* nBytesP);
  // Resizes the pool to *kB, written back with the size reached; 215 below
  // 1024 pages.
  Errno changePoolSize(int* kB);
  [[noreturn]] void pinFailed(int64_t bytes);

  // ---- Descriptors (PageDescs.cpp); the mutex held.
  cxiMemoryDesc_t* getInactiveDesc(int sizeClass, unsigned noSteal);
  cxiMemoryDesc_t* putInactiveDesc(cxiMemoryDesc_t* d, unsigned noSteal);
  cxiMemoryDesc_t* splitDesc(cxiMemoryDesc_t* d, int halfBytes, unsigned link);
  void splitDownM(cxiMemoryDesc_t* d, int fromClass, int toClass, DLink_t* family);
  cxiMemoryDesc_t* joinDesc(cxiMemoryDesc_t* a, cxiMemoryDesc_t* b);
  void freeDesc(cxiMemoryDesc_t* d);
  void cxiPutUnuseableDesc(cxiMemoryDesc_t* d);
  static bool isBuddy(const cxiMemoryDesc_t* a, const cxiMemoryDesc_t* b);
  cxiMemoryDesc_t* nextSibling(cxiMemoryDesc_t* d) const;
  cxiMemoryDesc_t* prevSibling(cxiMemoryDesc_t* d) const;

  // ---- Pinning and I/O (PagePin.cpp).
  void startIO(Buffer* buf);
  void endIO(Buffer* buf);
  int pinBuffer(Buffer* buf, unsigned retry);
  void unpinBuffer(Buffer* buf, unsigned disclaim);
  void waitForMemState(Buffer* buf);

  // ---- Buffers (BufferAlloc.cpp).
  Buffer* newBuffer(int size, BufferType type, BufferStealFunctionIndex steal, CacheObj* owner,
                    int stealFlags, int maxPasses);
  int release(Buffer* buf, unsigned locked);
  Buffer* newBufferHeader(int dataLen, int sizeClass, Buffer::MemState_t state,
                          Buffer::MemArea_t area, cxiMemoryDesc_t* desc);
  void freeBufferHeader(Buffer* buf);
  cxiMemoryDesc_t* unassignBufferHeader(Buffer* buf);
  int checkBufferStarvation(HiResTime now);
  void setupReservedBuffers();
  void putReservedBuffer(Buffer* buf);

  // ---- Queues (BufferQueues.cpp, shared with the kernel side); the mutex
  // held unless the argument says otherwise.
  void enqueueMostRecent(Buffer* buf, Buffer::BufferQueue_t q);
  void enqueueLeastRecent(Buffer* buf, Buffer::BufferQueue_t q);
  void enqueueM(Buffer* buf, Buffer::BufferQueue_t q, bool mostRecent);
  // The list changes of enqueueM and dequeueLeastRecent without the queue
  // bits, for a caller that writes the bit-field word once.
  void linkM(Buffer* buf, Buffer::BufferQueue_t q, int sizeClass, bool mostRecent);
  void unlinkM(Buffer* buf, Buffer::BufferQueue_t q);
  void dequeueLeastRecent(Buffer* buf);
  Buffer* dequeueLeastRecent(int sizeClass, Buffer::BufferQueue_t q);
  void requeueMostRecent(Buffer* buf);
  void enqueueMostRecentMax(Buffer* buf, Buffer::BufferQueue_t q);
  void setQueue(Buffer* buf, Buffer::BufferQueue_t q, unsigned locked);
  void setRecentlyUsed(Buffer* buf, unsigned mostRecent, unsigned locked);
  void setPrefetch(Buffer** bufPP, unsigned on);
  // The steal history's key of buf goes (a history may be absent).
  void forgetKeyM(Buffer* buf) {
    if (buf->key != 0 && historyP != nullptr) historyP->find(buf->key, 1, nullptr);
  }
  // Takes the mutex in the form the build allows (a kernel thread's acquire
  // fails with 307 once the daemon is gone); 0 when held.
  Errno lockM();
  void unlockM() { mutex.release(); }

  // ---- Stealing (BufferSteal.cpp); the mutex held.
  Buffer* stealEngine(int stealFlags, int size, unsigned noSteal, int pass);
  Errno stealBuffer(Buffer* buf, int stealFlags, int pass, unsigned* reaccessed);
  Buffer* runSizeQueueSteal(DLink_t* list, Buffer::BufferQueue_t q, int stealFlags, int pass);
  cxiMemoryDesc_t* stealAndJoin(cxiMemoryDesc_t* d, int stealFlags, int wantBytes, int pass,
                                unsigned top);
  void updateReaccessStats(int sizeClass, uint16_t stolenSequence);
  void resetReaccessStats(unsigned init);
  double rebalance(double);
  void newHelperThread(unsigned permanent);

  // ---- Statistics and dumps (PageAllocDump.cpp).
  // The statistics that "resetstats" zeroes: the allocation counts and the
  // reaccess counts of both intervals (the steal order is kept).
  void resetStats();
  void dump(int all, unsigned lock);
  void dumpPlat();
  // each: a line per buffer, else the head and the totals only.
  void dumpBufQueue(DLink_t* head, unsigned classLink, unsigned each = 1);
  void dumpReaccessStats(ReaccessStats* s);
  // "test bufmgr check": buffers on no queue or shorter than asked for.
  void testBufMgr(const char* text);

  // The list heads of a queue for a class; null for a queue without one.
  DLink_t* classList(Buffer::BufferQueue_t q, int sizeClass);
  DLink_t* globalList(Buffer::BufferQueue_t q);

  // ---- The object, in its fields' order.
  RankedMutex<RankPageAllocator> mutex;     // "Page allocator": everything below
  DLink_t inactive[NumSizeClasses];          // free pieces any buffer may have
  DLink_t noStealDesc[NumSizeClasses];       // free pieces for buffers never stolen
  DLink_t outside;                           // memory a shrink took out of use
  DLink_t hotList;                           // the buffer queues (Buffer.h)
  DLink_t hot[NumSizeClasses];
  DLink_t cold[NumSizeClasses];
  DLink_t prefetchList;
  DLink_t prefetch[NumSizeClasses];
  DLink_t noStealList;
  DLink_t freeQ[NumSizeClasses];
  DLink_t done[NumSizeClasses];
  char* lowerMapBoundary;                    // the window pool memory may occupy
  char* upperMapBoundary;
  char* currentMapBoundary;                  // where the next mapping starts
  int32_t nextBuddyNumber;
  uint16_t reaccessSeq[NumSizeClasses];      // per class: stolen buffers with a key
  int32_t totalPages;
  int32_t minPages;
  int32_t maxPrefetchPages, curPrefetchPages, curPrefetchPct;
  int32_t maxHotListPages, curHotListPages, curHotListPct;
  int32_t numDataBuffers;                    // buffers of type data or metadata
  int64_t nBytesPinned;                      // locked in memory by this object
  int64_t nBytesNonStealable;                // of buffers with steal index below 3
  Thread* helperThread;                      // the permanent pool helper (daemon)
  HiResTime lastShortageMsg;
  AllocStats allocStats;
  ReaccessStats currentStats;
  ReaccessStats previousStats;
  KeyHistory* historyP;                      // null: the pool runs without one
  cxiMemoryDesc_t* firstSibling;
  StaticThCond memStateCond[8];              // "Buffer memState changing"
  StorageSubpool bufferSubpool;              // "Buffer" headers
  StorageSubpool descSubpool;                // "cxiMemoryDesc_t"
  // Descriptors and headers given back under the mutex wait here, up to
  // SpareMax of each, for the next split or header: a steal that cuts a
  // piece takes no subpool mutex while these last.
  static constexpr int SpareMax = 64;
  // Stacks of addresses: a split's pieces come off one without a chain of
  // dependent loads.
  cxiMemoryDesc_t* spareDescs[SpareMax];
  Buffer* spareHeaders[SpareMax];
  int32_t nSpareDescs;
  int32_t nSpareHeaders;

  // The subpools' objects through the spares; the mutex held.
  cxiMemoryDesc_t* allocDescM();
  void* descMemoryM();  // a spare's or the subpool's, uninitialised
  void freeDescMemoryM(cxiMemoryDesc_t* d);
  Buffer* allocHeaderM();
  void freeHeaderMemoryM(Buffer* b);

 private:
  // Helpers of the files that own them; the mutex held.
  Buffer* takeOfClassM(int s, int family, int stealFlags, int pass);
  // Out of line: newBuffer's and release's free-queue paths stay short.
  [[gnu::noinline]] void releaseMemoryM(Buffer* buf, uint32_t bits);
  [[gnu::noinline]] Buffer* stealRoundsM(int size, BufferStealFunctionIndex steal, int stealFlags,
                                         int maxPasses, unsigned* noSteal);
  cxiMemoryDesc_t* stealAndJoinM(cxiMemoryDesc_t* d, int stealFlags, int want, int pass,
                                 unsigned top, bool* failed);
  void moveToHotM(Buffer* buf);
  void resetHeaderForReuseM(Buffer* buf);
  StaticThCond* condOf(Buffer* buf);
  void demoteHotM();
  void demotePrefetchM();
  void dumpCountersM(int all);
};

// ---- The queue primitives, on every allocation and release.

// A queue that puts a buffer on lists: free to done.
inline bool queueListed(Buffer::BufferQueue_t q) {
  return q >= Buffer::queueFree && q <= Buffer::queueDone;
}

inline DLink_t* PageAllocator::classList(Buffer::BufferQueue_t q, int c) {
  if (c < 0 || c >= NumSizeClasses) return nullptr;
  switch (q) {
    case Buffer::queueFree: return &freeQ[c];
    case Buffer::queueCold: return &cold[c];
    case Buffer::queueHot: return &hot[c];
    case Buffer::queuePrefetch: return &prefetch[c];
    case Buffer::queueDone: return &done[c];
    default: return nullptr;
  }
}

inline DLink_t* PageAllocator::globalList(Buffer::BufferQueue_t q) {
  switch (q) {
    case Buffer::queueHot: return &hotList;
    case Buffer::queuePrefetch: return &prefetchList;
    case Buffer::queueNoSteal: return &noStealList;
    default: return nullptr;
  }
}

// The lists of queue q, for a buffer of class c, and the bounded queues'
// page counts; the queue bits are the caller's.
inline void PageAllocator::linkM(Buffer* buf, Buffer::BufferQueue_t q, int c, bool mostRecent) {
  LOGASSERT(queueListed(q));
  if (q != Buffer::queueNoSteal) {
    DLink_t* l = classList(q, c);
    LOGASSERT(l != nullptr);
    mostRecent ? buf->classLink.pushHead(l) : buf->classLink.pushTail(l);
  }
  if (DLink_t* g = globalList(q)) mostRecent ? buf->globalLink.pushHead(g) : buf->globalLink.pushTail(g);
  if (q == Buffer::queueHot) curHotListPages += buf->pages();
  if (q == Buffer::queuePrefetch) curPrefetchPages += buf->pages();
}

inline void PageAllocator::unlinkM(Buffer* buf, Buffer::BufferQueue_t q) {
  LOGASSERT(queueListed(q));
  if (buf->classLink.onList()) buf->classLink.remove();
  if (buf->globalLink.onList()) buf->globalLink.remove();
  if (q == Buffer::queueHot) curHotListPages -= buf->pages();
  if (q == Buffer::queuePrefetch) curPrefetchPages -= buf->pages();
}

// At the most-recent end (the lists' heads) or the least-recent one.
inline void PageAllocator::enqueueM(Buffer* buf, Buffer::BufferQueue_t q, bool mostRecent) {
  const uint32_t w = buf->getBits();
  buf->setBits((w & ~Buffer::QueueMask) | Buffer::queueBits(q));
  linkM(buf, q, Buffer::sizeClassOfBits(w), mostRecent);
}

inline void PageAllocator::enqueueMostRecent(Buffer* buf, Buffer::BufferQueue_t q) { enqueueM(buf, q, true); }
inline void PageAllocator::enqueueLeastRecent(Buffer* buf, Buffer::BufferQueue_t q) { enqueueM(buf, q, false); }

inline void PageAllocator::dequeueLeastRecent(Buffer* buf) {
  const uint32_t w = buf->getBits();
  unlinkM(buf, Buffer::queueOfBits(w));
  buf->setBits(w & ~Buffer::QueueMask);
}

// The global entry points.
Buffer* newBuffer(int size, BufferType type, BufferStealFunctionIndex steal, CacheObj* owner,
                  int stealFlags, int maxPasses);
Buffer* newUMALLOCBuffer(int size, BufferType type);
// The shared "Pseudo indirect blocks" subpool, which its owner sets up;
// null while there is none.
extern StorageSubpool* PseudoIndBlockSubpoolP;

// The daemon's address of a piece: its region's address plus its offset.
char* cxiMapMemoryDesc(const cxiMemoryDesc_t* d);
// The kernel side's pin of a buffer's memory for I/O, and its end.
void cxiAllocKernelIOBuffer(cxiIOBuffer_t* io, int len);
void cxiFreeKernelIOBuffer(cxiIOBuffer_t* io);
void cxiDisclaim(char* addr, unsigned len);
// The first free slot of the shared header's memMapping (slot 0 is the
// header's own region), or 28 when all 8 are used.
Errno AllocSharedMemoryStruct(cxiMemoryMapping_t** mappingPP);

// "test bufmgr ...": the command's text after "bufmgr ".
void TestBufMgr(const char* text);

// Step 24 of the start-up: the page allocator over the page-pool range, in
// the shared segment, its address in the header. Registers the "pgalloc"
// dump section, and makes the disk layer's buffers pool buffers.
void createPagePool(char* poolStart, char* poolEnd);
void registerPageAllocDump();
// The disk layer's buffers come from the pool from now on (DiskBuffers.cpp).
void installDiskBufferHooks();

}  // namespace bufmgr
