/*
 * Hands out arrays of pointers in power-of-two sizes, splitting larger free blocks on demand and
 * joining buddies again when they are freed. paaAlloc takes a block from the list of its order or
 * turns to paaMakeFreeBlock, which splits a larger block or fetches a chunk for paaFormatArea to
 * carve. Word 0 of a block links the two directions: paaAlloc clears it, pushFreeM writes the
 * order there, and paaFree merges by it alone. paaInit must run before the first allocation.
 */
#include "tm/PointerArrayAllocator.h"

#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "pagemgr/StoragePool.h"

PointerArrayAllocator PAA;

// Words of a free block: its order (no pointer has so small a value), the
// next and the previous free block of that order. A waste piece holds its
// own address in word 0, so that it never looks like a free buddy.
namespace {

constexpr uint8_t WasteByte = 0x42;

uintptr_t* asWords(void* p) { return static_cast<uintptr_t*>(p); }

}  // namespace

void PointerArrayAllocator::paaInit(int maxOrderArg) {
  mutex.init(MutexNamePointerArray);
  cond.init(&mutex, CondvarNamePointerArray);
  expandInProgress = 0;
  maxOrder = maxOrderArg;
  totalUnderlyingBytes = 0;
  wastedBytes = 0;
  memset(orders, 0, sizeof orders);
}

// The new block becomes the head, and a previous link of 0 marks it as such. The smallest block
// has four words, so the three used here fit.
void PointerArrayAllocator::pushFreeM(uintptr_t* b, int k) {
  auto* head = asWords(orders[k].freeBlockP);
  b[0] = static_cast<uintptr_t>(k);
  b[1] = reinterpret_cast<uintptr_t>(head);
  b[2] = 0;
  if (head != nullptr) head[2] = reinterpret_cast<uintptr_t>(b);
  orders[k].freeBlockP = b;
  orders[k].nFree++;
}

// The previous link lets paaFree take a buddy out of the middle of a list without a search. Word 0
// keeps the old order here.
void PointerArrayAllocator::unlinkFreeM(uintptr_t* b, int k) {
  auto* next = reinterpret_cast<uintptr_t*>(b[1]);
  auto* prev = reinterpret_cast<uintptr_t*>(b[2]);
  if (prev != nullptr)
    prev[1] = b[1];
  else
    orders[k].freeBlockP = next;
  if (next != nullptr) next[2] = b[2];
  orders[k].nFree--;
}

void** PointerArrayAllocator::paaAlloc(int order) {
  ThMutexHolder h(&mutex);
  // Counts failed attempts too, while nInUse grows only when a block is handed out.
  orders[order].nAllocs++;
  uintptr_t* b = asWords(orders[order].freeBlockP);
  if (b != nullptr)
    unlinkFreeM(b, order);
  else
    b = asWords(paaMakeFreeBlock(order));
  if (b == nullptr) return nullptr;
  // Clears the order left by the free list; otherwise freeing the buddy would merge this block
  // while it is in use.
  b[0] = 0;
  orders[order].nInUse++;
  return reinterpret_cast<void**>(b);
}

void** PointerArrayAllocator::paaMakeFreeBlock(int order) {
  for (;;) {
    if (uintptr_t* b = asWords(orders[order].freeBlockP)) {
      unlinkFreeM(b, order);  // another thread's chunk came meanwhile
      return reinterpret_cast<void**>(b);
    }
    // Splits the smallest larger block and keeps its lowest part. With 8-byte pointers, order 2
    // out of an order 4 block at b puts b + 64 on list 3 and b + 32 on list 2, and returns the 32
    // bytes at b.
    for (int k = order + 1; k <= maxOrder; k++) {
      uintptr_t* b = asWords(orders[k].freeBlockP);
      if (b == nullptr) continue;
      unlinkFreeM(b, k);
      for (int j = k - 1; j >= order; j--)
        pushFreeM(asWords(reinterpret_cast<char*>(b) + blockBytes(j)), j);
      return reinterpret_cast<void**>(b);
    }
    // After the wait the search starts over: the new blocks may already be taken, or the fetch may
    // have failed, and then this thread can try one itself.
    if (expandInProgress) {
      cond.wait(WaitPointerArrayAlloc, "Wait until pending PAA alloc completes");
      continue;
    }
    // Set before the mutex is released, so that only one thread fetches a chunk at a time.
    expandInProgress = 1;
    const int bytes = static_cast<int>(4 * blockBytes(maxOrder));
    mutex.release();
    StoragePool* pool = storagePool(TokenPoolId);
    char* chunk = pool != nullptr ? static_cast<char*>(pool->shAlloc(bytes, mdLong, muTmTokens))
                                  : nullptr;
    mutex.acquire();
    // Done before the null test, so that waiters also wake after a failed fetch. They cannot go on
    // until the mutex is free, by which time the chunk has been formatted.
    expandInProgress = 0;
    cond.broadcast(E_OK);
    if (chunk == nullptr) return nullptr;
    totalUnderlyingBytes += bytes;
    paaFormatArea(chunk, bytes);
  }
}

// With 8-byte pointers, maxOrder 4 and 512 bytes at 0x1010, start is 0x1020 and end 0x1200. The
// pieces at 0x1020 and 0x1040 are waste because their buddies would begin at 0x1000; 0x1060
// becomes an order 2 block and three order 4 blocks follow from 0x1080. Wasted are 96 bytes, 32 of
// them at the unaligned ends.
void PointerArrayAllocator::paaFormatArea(char* area, int bytes) {
  const uintptr_t unit = WastePiece;
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(area);
  const uintptr_t start = (a0 + unit - 1) & ~(unit - 1);
  const uintptr_t end = (a0 + static_cast<uintptr_t>(bytes)) & ~(unit - 1);
  int wasted = static_cast<int>(start - a0) + static_cast<int>(a0 + bytes - end);
  for (uintptr_t a = start; a < end;) {
    int k = maxOrder;
    while (k > MinOrder && a % blockBytes(k) != 0) k--;
    const uintptr_t size = blockBytes(k);
    const uintptr_t buddy = a ^ size;
    // A block whose buddy lies outside the chunk would have paaFree read
    // memory that was never formatted.
    const bool fits = a + size <= end && (k == maxOrder || (buddy >= start && buddy + size <= end));
    if (!fits) {
      memset(reinterpret_cast<void*>(a), WasteByte, unit);
      asWords(reinterpret_cast<void*>(a))[0] = a;
      wasted += static_cast<int>(unit);
      a += unit;
      continue;
    }
    pushFreeM(asWords(reinterpret_cast<void*>(a)), k);
    a += size;
  }
  wastedBytes += wasted;
}

void PointerArrayAllocator::paaFree(void** block, int order) {
  ThMutexHolder h(&mutex);
  orders[order].nDeallocs++;
  orders[order].nInUse--;
  uintptr_t b = reinterpret_cast<uintptr_t>(block);
  int k = order;
  while (k < maxOrder) {
    uintptr_t* buddy = asWords(reinterpret_cast<void*>(b ^ blockBytes(k)));
    // Equality with k means the whole buddy is free. A buddy that was split shows a smaller order
    // if its first part is free, and one in use shows 0 or a pointer.
    if (buddy[0] != static_cast<uintptr_t>(k)) break;
    unlinkFreeM(buddy, k);
    b &= ~blockBytes(k);  // the lower of the two
    k++;
  }
  pushFreeM(asWords(reinterpret_cast<void*>(b)), k);
}

void PointerArrayAllocator::paaDump() {
  ThMutexHolder h(&mutex);
  dprintf("\n  Pointer array allocator:\n");
  dprintf("    maxOrder %d expandInProgress %d totalUnderlyingBytes %d wastedBytes %d\n", maxOrder,
          expandInProgress, totalUnderlyingBytes, wastedBytes);
  for (int k = MinOrder; k <= maxOrder; k++)
    dprintf("    order %d: freeBlockP 0x%lX nFree %d nInUse %d nAllocs %d nDeallocs %d\n", k,
            reinterpret_cast<unsigned long>(orders[k].freeBlockP), orders[k].nFree,
            orders[k].nInUse, orders[k].nAllocs, orders[k].nDeallocs);
}

void PointerArrayAllocator::paaResetStats() {
  ThMutexHolder h(&mutex);
  // nFree and nInUse stay, since they describe the present lists and blocks, not activity since
  // the last reset.
  for (int k = MinOrder; k < Orders; k++) orders[k].nAllocs = orders[k].nDeallocs = 0;
}
