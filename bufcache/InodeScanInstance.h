#pragma once
// An inode scan as the daemon serves it: the kernel's get-inode-block
// requests of one scan (stripe group, snapshot, scan id) find their
// instance again, which reads the inode-file blocks the scan will ask for
// next ahead of it, each in a short-lived thread, and adapts the depth of
// that read-ahead to the scan's pace: a request within maxThinkTime of the
// previous one deepens it by one block, a slower one halves it. Read-ahead
// blocks sit in page-pool buffers of steal index 9, which the steal engine
// may take back unless the scan is about to use them.
//
// Lock order: ibsMutex is taken alone, or inside nothing of the buffer
// cache: it is released around every block read, every buffer allocation
// and every wait, and the steal callback takes it with the page allocator's
// mutex released (the steal engine lets go of it around every callback).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"

class CacheObj;
class Mailbox;
class StripeGroup;
struct LLOpenFile;
namespace bufmgr {
class Buffer;
}

class InodeScanInstance {
 public:
  static constexpr int NSlots = 16;
  static constexpr int MaxDepth = 16;
  // Instances at once: the kernel's scan ids are outside input, and each
  // idle scan is kept until it is recycled.
  static constexpr int MaxInstances = 1024;

  enum SlotStatus : int32_t { SlotEmpty = 0, SlotReading = 1, SlotDone = 2 };
  struct Slot {
    int32_t status = SlotEmpty;
    bufmgr::Buffer* buf = nullptr;
    Errno err = E_OK;
  };

  // At daemon start: the mutex and condition, the think and idle times,
  // SetPrefetch(8, -1), no read-ahead threads.
  static void ClassInit();
  // maxPrefetchDepth = min(depth, 16); threads >= 0 sets maxPrefetchThreads,
  // else twice the depth.
  static void SetPrefetch(int depth, int threads);
  static void ResetStats();
  static void DumpAll();

  // On success the instance is busy and the caller holds ibsMutex; on
  // failure the mutex is released and *out is null.
  static Errno getInstance(StripeGroup* sg, int snapId, long long id, InodeScanInstance** out);
  // Caller holds ibsMutex (released while reading or waiting). The buffer
  // passes to the caller; a block missing or past the end gives a null
  // buffer, length 0 and 0.
  Errno getNextBlock(long long block, bufmgr::Buffer** bufOut, int* lenOut);
  // Caller holds ibsMutex; released on return.
  void releaseInstance();
  // Idle instances whose last request lies more than maxIdleTime back and
  // with no read under way go.
  static void RecycleStaleInstances();
  // A buffer that getNextBlock handed out given back; 22 for one it did
  // not hand out (or gave back already), 0 for null.
  static Errno freeBlock(bufmgr::Buffer* buf);
  // Blocks read ahead, and requests that found their block read, waited
  // for it or read it themselves.
  struct Counts {
    int prefetch, ready, wait, sync;
  };
  static Counts counts();
  // The steal callback of index 9.
  static int StealCallback(bufmgr::Buffer* buf, CacheObj* owner, int stealFlags, int pass,
                           uint16_t* seq);

  // ---- Seams of the tests: the clock the scan's pace is measured on, and
  // a gate that holds read-ahead threads before their read.
  using Clock = HiResTime (*)();
  static void setClock(Clock c);  // null: the time of day
  static void holdReadAhead(bool on);
  // The steal callback on the buffer of block b of scan id, as the steal
  // engine calls it (the result; -1 when no slot holds the block): with
  // busy the scan counts as busy meanwhile, with history the block's key
  // is in the steal history first. A buffer let go is freed.
  static int testSteal(long long id, long long b, int pass, bool busy, bool history);

  // ---- The instance, fields in order.
  long long id;
  StripeGroup* sgP;
  int snapId;
  LLOpenFile* inodeFileP = nullptr;
  long long nextBlockNo = 0;
  long long fileSizeInBlocks = 0;
  int prefetchDepth = 0;
  HiResTime lastFetch;
  int busy = 0;
  InodeScanInstance* next = nullptr;
  Slot slots[NSlots];

 private:
  InodeScanInstance(StripeGroup* sg, int snapId, long long id, Errno* err);
  ~InodeScanInstance();
  InodeScanInstance(const InodeScanInstance&) = delete;
  InodeScanInstance& operator=(const InodeScanInstance&) = delete;

  void resetPrefetchM(long long block);
  void removeInstanceM();
  // Block b of the inode file in a new buffer, as a done slot; without the
  // mutex.
  Slot readBlock(long long block) const;
  void readBlockM(long long block, int slot);
  void fetchBlockM();
  void startPrefetchM(long long block);
  void dumpM() const;
  long long slotBlockM(int slot) const;
  static void WorkerThreadBody(void* request);
};

// Steal callback 9 (PageAllocator.h): hands over to the instance class.
int StealIScanBufferCallback(bufmgr::Buffer* buf, CacheObj* owner, int stealFlags, int pass,
                             uint16_t* seq);

// Mailbox types 8 and 9: the kernel's get-inode-block and free-inode-block
// requests (registered with the file-system layer's request types).
void HandleMBGetInodeBlock(Mailbox* mb);
void HandleMBFreeInodeBlock(Mailbox* mb);
