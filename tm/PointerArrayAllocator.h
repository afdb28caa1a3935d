#pragma once
// A buddy allocator of arrays of 2^k pointers for the token server's hash
// lists of client nodes. Every block lies at a multiple of its own size, so
// the buddy of a block of order k at address a is at a XOR its size; free
// blocks are kept on a list per order inside the blocks themselves, and a
// freed block merges with its free buddy. Memory comes from the token
// memory pool in chunks of four blocks of the largest order, carved into
// aligned blocks and never given back.
//
// Lock order: mutex alone (tasking/sync/LockRanks.h); a chunk is fetched
// with it released, and other threads that need one meanwhile wait on cond.

#include <cstddef>
#include <cstdint>

#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"

class PointerArrayAllocator {
 public:
  static constexpr int MinOrder = 2;
  static constexpr int Orders = 16;
  // Bytes of a block of 2^order pointers.
  static constexpr size_t blockBytes(int order) { return sizeof(void*) << order; }
  // A piece that cannot become a block: the smallest block's size.
  static constexpr size_t WastePiece = sizeof(void*) << MinOrder;

  void paaInit(int maxOrder);
  // A block with its first word 0, or null when the pool is exhausted.
  void** paaAlloc(int order);
  // block as paaAlloc gave it for order.
  void paaFree(void** block, int order);
  void paaDump();
  void paaResetStats();

  struct OrderStats {
    void* freeBlockP;
    int32_t nFree;
    int32_t nInUse;
    int32_t nAllocs;
    int32_t nDeallocs;
  };

  RankedMutex<RankPointerArray> mutex;  // "Pointer array alloc mutex": everything below
  StaticThCond cond;    // "Pointer array alloc condvar"
  int32_t expandInProgress;
  int32_t maxOrder;
  int32_t totalUnderlyingBytes;
  int32_t wastedBytes;
  OrderStats orders[Orders];

  // Carves a chunk into free blocks (mutex held); for the tests of its rules.
  void paaFormatArea(char* area, int bytes);

 private:
  void** paaMakeFreeBlock(int order);
  void pushFreeM(uintptr_t* block, int order);
  void unlinkFreeM(uintptr_t* block, int order);
};

// The token manager's allocator.
extern PointerArrayAllocator PAA;
