#pragma once
// A buffer: the header through which the daemon and the kernel side use a
// piece of memory (a cached block, an indirect block, an allocation segment,
// a descriptor sector, a log buffer, a scratch area). Headers live in the
// shared segment's "Buffer" subpool and are shared with the kernel side;
// the fields keep their order, the bit-field word its bit positions. A
// page-pool buffer sits on exactly one queue of the page allocator
// (PageAllocator.h) and owns one memory descriptor; a buffer of the shared
// segment's memory (newUMALLOCBuffer) is on no queue and has none.

#include <atomic>
#include <cstdint>

#include "bufmgr/BufLinks.h"
#include "bufmgr/MemoryDesc.h"
#include "tasking/ipc/DiskIOParms.h"

class CacheObj;

namespace bufmgr {

// What decides whether a buffer may be stolen, and how its owner lets go:
// the index into the steal callbacks (PageAllocator.h).
enum BufferStealFunctionIndex : uint32_t {
  StealNever = 0,          // never stolen; memory from the no-steal lists only
  StealNeverFallBack = 1,  // not stolen; no-steal memory, else ordinary memory
  StealReserved = 2,       // a reserved buffer (no reserve is set up)
  StealDataBuffer = 3,     // cached file data
  StealMetadataBuffer = 4, // cached metadata blocks
  StealAllocSegment = 5,   // an allocation map segment
  StealIAllocSegment = 6,  // an inode allocation segment
  StealIndBlock = 7,       // an indirect block of a file
  StealLLIndBlock = 8,     // an indirect block of a system file
  StealIScanBuffer = 9,    // inode-scan read-ahead; the owner is not held
  NumStealIndexes = 10,
};
// Indexes below this one are never stolen; their memory is counted as
// non-stealable.
constexpr uint32_t FirstStealableIndex = 3;

// The buffer type a steal index's buffers have (none for 0 to 2).
BufferType StealTypeToBufferType(BufferStealFunctionIndex i);
const char* BufferTypeToString(uint32_t type);      // "unknown", "free", ...
const char* BufferTypeToDumpName(uint32_t type);    // "??", "free", "ind block", ...
inline bool isDataOrMetadata(uint32_t type) { return type == BufMetadata || type == BufData; }

class Buffer {
 public:
  enum BufferQueue_t : uint32_t {
    queueNone = 0,      // on no list
    queueFree = 1,      // the free list of its class
    queueCold = 2,      // the cold list of its class
    queueHot = 3,       // the global hot list and that of its class
    queuePrefetch = 4,  // the global prefetch list and that of its class
    queueNoSteal = 5,   // the global no-steal list only
    queueDone = 6,      // the done list of its class
  };
  enum MemState_t : uint32_t {
    memUnassigned = 0,
    memAssigned = 1,  // memory present, not locked
    memPinning = 2,
    memPinned = 3,
    memUnpinning = 4,
  };
  enum MemArea_t : uint32_t {
    areaPagePool = 0,    // a memory descriptor of the page pool
    areaSharedPool = 1,  // the shared segment's storage pool
    areaSubpool = 2,     // the "Pseudo indirect blocks" subpool
  };

  // A free header: type free, queue none, states 0, steal index 0, no size
  // class, dataLen -1, links to themselves. fresh: also the I/O count,
  // which only a fresh header may have nobody looking at.
  void init(unsigned fresh);
  // Gives the memory of areas 1 and 2 back; a page-pool buffer keeps its.
  ~Buffer() {
    if (getMemArea() != areaPagePool) releaseAreaMemory();
  }
  // The only way owners give a buffer back.
  static void operator delete(void* p);

  // ---- The bit-field word, from bit 0: type 5, queue 3, area 2, memory
  // state 3, steal index 4, steal-in-progress 1, size class 5.
  uint32_t getType() const { return field(0, 5); }
  void setType(uint32_t t) { setField(0, 5, t); }
  BufferQueue_t getQueue() const { return BufferQueue_t(field(5, 3)); }
  void setQueueBits(BufferQueue_t q) { setField(5, 3, q); }
  MemArea_t getMemArea() const { return MemArea_t(field(8, 2)); }
  void setMemArea(MemArea_t a) { setField(8, 2, a); }
  MemState_t getMemState() const { return MemState_t(field(10, 3)); }
  void setMemState(MemState_t s) { setField(10, 3, s); }
  BufferStealFunctionIndex getStealIndex() const { return BufferStealFunctionIndex(field(13, 4)); }
  void setStealIndex(uint32_t i) { setField(13, 4, i); }
  bool isBeingStolen() const { return field(17, 1) != 0; }
  void setBeingStolen(bool on) { setField(17, 1, on ? 1 : 0); }
  int getSizeClass() const { return int(field(18, 5)); }
  void setSizeClass(int c) { setField(18, 5, uint32_t(c)); }

  // The whole word, for a change of several fields in one store (the
  // allocation and release paths set type, queue and steal index together).
  static constexpr uint32_t TypeMask = 0x1Fu, QueueMask = 0x7u << 5, StealMask = 0xFu << 13;
  uint32_t getBits() const { return __atomic_load_n(&bits, __ATOMIC_RELAXED); }
  void setBits(uint32_t w) { __atomic_store_n(&bits, w, __ATOMIC_RELAXED); }
  static constexpr uint32_t queueBits(BufferQueue_t q) { return uint32_t(q) << 5; }
  static constexpr uint32_t stealBits(uint32_t i) { return (i << 13) & StealMask; }
  static constexpr BufferQueue_t queueOfBits(uint32_t w) { return BufferQueue_t((w >> 5) & 7); }
  static constexpr int sizeClassOfBits(uint32_t w) { return int((w >> 18) & 0x1F); }

  char* getDataP() const { return ioBuf.addr; }
  int getDataLen() const { return ioBuf.dataLen; }
  // The memory the buffer owns: its descriptor's size, 0 without one.
  int memLen() const { return descP != nullptr ? descP->bytes() : 0; }
  int pages() const { return memLen() / PoolPageBytes; }

  // The owner's queue changes (PageAllocator.h); nothing while no page pool
  // exists. setRecentlyUsed passes only buffers on the free, cold or hot queue.
  void setRecentlyUsed(unsigned mostRecent);
  void setPrefetch(unsigned on);
  void setDone(unsigned on);

  DLink_t globalLink;  // the global hot, prefetch or no-steal list
  DLink_t classLink;   // the free, cold, hot, prefetch or done list of its class
  uint32_t bits;
  uint32_t key;        // the steal-history key of the block it holds; 0: unknown
  std::atomic<uint32_t> ioCount;  // transfers in progress; changed atomically
  uint16_t waiters;    // threads waiting for a memory-state change
  uint16_t useCount;   // holds by owners; 0 on the free queue
  CacheObj* owner;     // the cached object whose data it holds, or null
  cxiIOBuffer_t ioBuf;
  cxiMemoryDesc_t* descP;  // the page-pool piece; null for areas 1 and 2

 private:
  void releaseAreaMemory();
  // The word changes under the page allocator's mutex, but its memory area
  // and state are read without it (a destructor, a transfer's start, an
  // owner's queue check): every access is a whole-word relaxed one.
  uint32_t field(int at, int width) const {
    return (__atomic_load_n(&bits, __ATOMIC_RELAXED) >> at) & ((1u << width) - 1);
  }
  void setField(int at, int width, uint32_t v) {
    const uint32_t mask = ((1u << width) - 1) << at;
    const uint32_t was = __atomic_load_n(&bits, __ATOMIC_RELAXED);
    __atomic_store_n(&bits, (was & ~mask) | ((v << at) & mask), __ATOMIC_RELAXED);
  }
};
static_assert(sizeof(Buffer) == 88);
static_assert(offsetof(Buffer, classLink) == 16 && offsetof(Buffer, bits) == 32);
static_assert(offsetof(Buffer, ioBuf) == 56 && offsetof(Buffer, descP) == 80);

inline Buffer* bufferOfClassLink(DLink_t* l) {
  return linkOwner<Buffer>(l, offsetof(Buffer, classLink));
}
inline Buffer* bufferOfGlobalLink(DLink_t* l) {
  return linkOwner<Buffer>(l, offsetof(Buffer, globalLink));
}

const char* BufferQueue_tToString(uint32_t q);  // "none", "free", ...

}  // namespace bufmgr
