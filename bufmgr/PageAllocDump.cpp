// The page pool's dump ("pgalloc", "pgalloc all"), its statistics reset,
// and the debug command "test bufmgr". The short form shows the counters,
// every non-empty queue with its totals, the statistics, the mappings and
// the history's totals; "pgalloc all" adds every buffer of the queues,
// every descriptor of the descriptor lists and of the sibling list, and
// the history's chains.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/RandomInteger.h"
#include "classes/basic/SegmentBase.h"
#include "tasking/segment/Shared.h"
#include "tasking/threads/Thread.h"

namespace bufmgr {

namespace {

// Prints the state of the page pool and exercises it on request. A dump request reaches the pool
// through PagePoolP and runs under the pool's mutex from the counters to the history, so one dump
// shows one consistent state. Queues, descriptor lists and the sibling ring are circular, and each
// walk ends on returning to its starting point. The test command shares that pool pointer and
// either checks the descriptors' owners, resets the steal history, or allocates buffers of its own
// and runs simulated I/O on them. Name tables turn types, queues and states into text, with a
// fallback for values out of range.
constexpr int AddrWidth = 8;  // every address of the pool and the segment fits 32 bits
// "test bufmgr testio": the most buffers one run holds, the longest delay
// between its steps, and the passes one allocation may take (a pool full
// of the run's own buffers never frees one).
constexpr int TestioMaxBuffers = 1 << 20;
constexpr int TestioMaxDelayMS = 60000;
constexpr int TestioMaxPasses = 30;

// Indexed by the numeric BufferType, so the order here has to follow the enum; a type added in the
// middle must be added at the same place in both name tables.
const char* const TypeNames[N_BUFFER_TYPES] = {
    "unknown",     "free",     "metadata",     "temp",       "diskDesc",
    "sgDesc",      "data",     "indBlock",     "inode",      "LLdata",
    "LLIndBlock",  "LLInode",  "allocSeg",     "iallocRegion", "logData",
    "logDesc",     "logRecovBuf", "logWrapBuf", "iscanBuf",
};
const char* const TypeDumpNames[N_BUFFER_TYPES] = {
    "??",        "free",         "metadata",   "temp",        "disk desc",
    "sg desc",   "data",         "ind block",  "inode",       "LL data",
    "LL ind block", "LL inode",  "alloc seg",  "ialloc seg",  "log data",
    "log desc",  "log recov buf", "log wrap buf", "iscan buf",
};
// The array takes its length from this list, and BufferQueue_tToString derives its bound from that
// length, so a new queue needs only its name here, in enum order.
const char* const QueueNames[] = {"none", "free", "cold", "hot", "prefetch", "noSteal", "done"};
// Indexed by memory state and padded to three characters to keep the dump's columns aligned.
// dumpBufQueue checks for exactly these five before indexing.
const char* const StateLetters[] = {"U  ", "A  ", "p+ ", "P  ", "p- "};

// Indexed by steal function: the first three entries have no buffer type of their own, index 3
// gives BufData and index 9 BufIscan.
const BufferType StealTypes[NumStealIndexes] = {BufUnknown,  BufUnknown,   BufUnknown,
                                                BufData,     BufMetadata,  BufAllocSeg,
                                                BufIallocSeg, BufIndBlock, BufLLIndBlock,
                                                BufIscan};

unsigned long addr(const void* p) { return reinterpret_cast<unsigned long>(p); }

// Serves both dump words: only the exact text "pgalloc all" selects the long form, and a null word
// gives the short one. Before the pool exists it prints nothing. The final 1 makes dump take the
// mutex itself.
void dumpPgalloc(const DumpRequest& r) {
  PageAllocator* pa = PagePoolP.load(std::memory_order_acquire);
  if (pa == nullptr) return;
  pa->dump(r.word != nullptr && strcmp(r.word, "pgalloc all") == 0, 1);
}

void testioUsage() { dprintf("test bufmgr testio <nSimulatedIOs> <nBuffers> <bufSize> <IOdelayMS>\n"); }

// Allocates the buffers first, then runs the I/Os one after another on randomly chosen ones, and
// frees everything at the end. It enters without the pool's mutex, so a long run with delays does
// not hold up other users of the pool between its steps.
void testio(PageAllocator* pa, const char* args) {
  int nIOs = 0, nBuffers = 0, size = 0, delayMS = 0;
  // All four numbers must be present; the bounds also keep the array size and the delay arithmetic
  // below within range.
  if (sscanf(args, "%d %d %d %d", &nIOs, &nBuffers, &size, &delayMS) < 4 || nIOs < 0 ||
      nBuffers < 0 || nBuffers > TestioMaxBuffers || delayMS < 0 || delayMS > TestioMaxDelayMS) {
    testioUsage();
    return;
  }
  // The extra element keeps the array non-empty when nBuffers is 0.
  Buffer** bufs = new (std::nothrow) Buffer*[size_t(nBuffers) + 1]();
  if (bufs == nullptr) {
    dprintf("Could not allocate buffer %d\n", 0);
    return;
  }
  // Splits milliseconds into seconds and nanoseconds: 2500 becomes 2 s and 500000000 ns. The
  // remainder is at most 999, so the product fits an unsigned int.
  const HiResTime delay(unsigned(delayMS / 1000), unsigned(delayMS % 1000) * 1000000u);
  int held = 0;
  for (int i = 0; i < nBuffers; i++) {
    // The buffers have no owner object. A failed allocation leaves a null slot and the run goes on
    // with the buffers it did get.
    bufs[i] = pa->newBuffer(size, BufTemp, StealNeverFallBack, nullptr, 0, TestioMaxPasses);
    if (bufs[i] == nullptr)
      dprintf("Could not allocate buffer %d\n", i);
    else
      held++;
    if (delayMS > 0) Thread::delayFor(delay, 0, "test bufmgr testio");
  }
  // The test on held is what lets the inner loop end: with no buffer at all it would search for a
  // non-null slot forever, and with nBuffers 0 it would divide by zero.
  for (int n = 0; n < nIOs && held > 0; n++) {
    Buffer* b = nullptr;
    while (b == nullptr) {
      int r = 0;
      RandomInteger::allocBatch(1, &r);
      // The casts keep the index non-negative for a negative random number: with 10 buffers, -1
      // becomes 4294967295 and selects slot 5. A null slot just leads to another draw.
      b = bufs[uint32_t(r) % uint32_t(nBuffers)];
    }
    // The delay lies between start and end, so the buffer stays in I/O for that long, as with a
    // real device.
    pa->startIO(b);
    if (delayMS > 0) Thread::delayFor(delay, 0, "test bufmgr testio");
    pa->endIO(b);
  }
  // Each startIO above has had its endIO by now, so this run deletes none of its buffers in the
  // middle of an I/O.
  for (int i = 0; i < nBuffers; i++)
    if (bufs[i] != nullptr) delete bufs[i];
  delete[] bufs;
}

}  // namespace

// An index past the table yields BufUnknown instead of reading beyond it.
BufferType StealTypeToBufferType(BufferStealFunctionIndex i) {
  return i < NumStealIndexes ? StealTypes[i] : BufUnknown;
}
// Takes a plain integer so that a damaged type field can still be printed; values past the table
// get the fallback text.
const char* BufferTypeToString(uint32_t t) {
  return t < N_BUFFER_TYPES ? TypeNames[t] : "Unknown  BufferType";
}
const char* BufferTypeToDumpName(uint32_t t) {
  return t < N_BUFFER_TYPES ? TypeDumpNames[t] : "Unknown  BufferType";
}
const char* BufferQueue_tToString(uint32_t q) {
  return q < sizeof QueueNames / sizeof QueueNames[0] ? QueueNames[q] : "Unknown  BufferQueue_t";
}

// Both words go to one section and one callback, which tells them apart by the request's word.
void registerPageAllocDump() {
  registerDumpSection({DumpOrderPgalloc, {"pgalloc", "pgalloc all"}, DumpMatchWhole, "pgalloc", true,
                       true, dumpPgalloc, false});
}

// Clears all three under one hold of the mutex, so a dump that takes it never sees them half
// reset. The per-class reaccess sequences and the steal history are left alone.
void PageAllocator::resetStats() {
  mutex.acquire();
  allocStats = AllocStats{};
  currentStats.clear(false);
  previousStats.clear(false);
  mutex.release();
}

// Reads the mapping table in the shared segment, not the pool object, and prints every slot,
// whether in use or not.
void PageAllocator::dumpPlat() {
  const Shared* s = SharedSegmentBase;
  if (s == nullptr) return;
  dprintf("  mapping      vaddr     KB vindex\n");
  for (int i = 0; i < SharedMemMappings; i++)
    dprintf("  %7d 0x%08lX %6d    %3d\n", i, addr(s->memMapping[i].vaddr), int(s->memMapping[i].kBytes),
            int(s->memMapping[i].vindex));
}

// Prints one queue from its most-recent end, since the head's next is where enqueueing at that end
// puts a buffer. The caller holds the mutex, without which the links could change during the walk.
void PageAllocator::dumpBufQueue(DLink_t* head, unsigned classLink, unsigned each) {
  int byType[N_BUFFER_TYPES] = {};
  dprintf("  0x%0*lX (head)\n", AddrWidth, addr(head));
  for (DLink_t* l = head->next; l != head; l = l->next) {
    // A buffer carries two links at different places, so classLink must match the kind of list
    // head passed in; the wrong one would compute a wrong buffer address.
    Buffer* b = classLink ? bufferOfClassLink(l) : bufferOfGlobalLink(l);
    const uint32_t t = b->getType();
    if (t < N_BUFFER_TYPES) byType[t]++;
    // The type has been counted by this point, so the short form still gets complete totals.
    if (!each) continue;
    const uint32_t st = b->getMemState();
    dprintf("  0x%0*lX     0x%0*lX %15s %2d 0x%0*lX %4d %3s %3d %3d %1s %s\n", AddrWidth, addr(b),
            AddrWidth, addr(b->getDataP()), BufferTypeToDumpName(t), int(b->getStealIndex()), AddrWidth,
            addr(b->owner), b->memLen() / 1024, st < 5 ? StateLetters[st] : "?  ",
            int(b->ioCount.load(std::memory_order_relaxed)), int(b->useCount),
            b->isBeingStolen() ? "s" : "", t == BufFree ? "(free)" : "in use");
  }
  dprintf("  Total: ");
  int shown = 0;
  for (int t = 0; t < N_BUFFER_TYPES; t++) {
    if (byType[t] == 0) continue;
    // Starts a new line after every three totals: with five types present, the break comes before
    // the fourth.
    if (shown > 0 && shown % 3 == 0) dprintf("\n         ");
    dprintf("%15s (%d) ", TypeDumpNames[t], byType[t]);
    shown++;
  }
  dprintf("\n");
}

// Classes are visited in the interval's steal order and those without reaccesses are skipped; the
// heading appears only once a class has something to show.
void PageAllocator::dumpReaccessStats(ReaccessStats* s) {
  bool heading = false;
  for (int i = 0; i < NumSizeClasses; i++) {
    const int c = s->order[i];
    if (c < 0 || c >= NumSizeClasses || s->number[c] == 0) continue;
    if (!heading) dprintf("  Interval %d: Stolen buffer reaccess stats\n", s->interval);
    heading = true;
    dprintf("    buffer size in KB...................................%d\n", classBytes(c) / 1024);
    dprintf("    number of reaccesses................................%d\n", int(s->number[c]));
    dprintf("    total reaccess diff (reaccess time - stolen time)...%d\n", int(s->total[c]));
    dprintf("    average reaccess diff (total diff / reaccesses).....%d\n", int(s->average[c]));
    dprintf("    importance ratio (reaccesses / average diff)........%.2f\n", s->ratio[c]);
    dprintf("    current reaccess sequence for this buffer size......%d\n", int(reaccessSeq[c]));
  }
  dprintf("  Interval %d: Buffer steal order (high to low steal priority)\n", s->interval);
  dprintf("  KB: ");
  // The order is stored from lowest to highest steal priority, so it is read backwards to print
  // the highest first.
  for (int i = NumSizeClasses - 1; i >= 0; i--) dprintf("  (%d)", classBytes(s->order[i] & 15) / 1024);
  dprintf("\n");
}

void PageAllocator::dumpCountersM(int all) {
  dprintf("Page Allocator Information:\n");
  dprintf("  PagePoolP 0x%lX, PAGE_SIZE %d, totalPages %d, pinnedPages %d\n", addr(this), PoolPageBytes,
          totalPages, int(nBytesPinned / PoolPageBytes));
  dprintf("  ALLOC_SIZE_LOW %dK, ALLOC_SIZE_HIGH %dK, PrimaryDescAllocBytes %d, PrimaryDescAllocIndex %d\n",
          classBytes(0) / 1024, classBytes(NumSizeClasses - 1) / 1024, PrimaryDescAllocBytes,
          PrimaryDescAllocIndex);
  dprintf("  lowerMapBoundary 0x%lX, upperMapBoundary 0x%lX, currentMapBoundary 0x%lX\n",
          addr(lowerMapBoundary), addr(upperMapBoundary), addr(currentMapBoundary));
  dprintf("  minPages %d, numDataBuffers %d, nBytesPinned %lld, nBytesNonStealable %lld\n", minPages,
          numDataBuffers, static_cast<long long>(nBytesPinned), static_cast<long long>(nBytesNonStealable));
  dprintf("  maxPrefetchPages %d, curPrefetchPages %d, curPrefetchPct %d\n", maxPrefetchPages,
          curPrefetchPages, curPrefetchPct);
  dprintf("  maxHotListPages %d, curHotListPages %d, curHotListPct %d\n", maxHotListPages, curHotListPages,
          curHotListPct);
  dprintf("  nextBuddyNumber %d, helperThread 0x%lX, lastShortageMsg %u.%09u\n", nextBuddyNumber,
          addr(helperThread), lastShortageMsg.seconds, lastShortageMsg.nanoseconds);
  dprintf("  spare descriptors %d, spare headers %d\n", nSpareDescs, nSpareHeaders);
  dprintf("  reaccess sequence:");
  for (uint16_t s : reaccessSeq) dprintf(" %u", unsigned(s));
  dprintf("\n");

  // A class of -1 marks a queue that is not split by size, so its name appears without an index;
  // class 3 of the cold queue appears as "cold[03]". Empty queues are left out.
  auto queue = [&](const char* name, int c, DLink_t* head, unsigned classLink) {
    if (head->isEmpty()) return;
    if (c < 0)
      dprintf("  %s queue:\n", name);
    else
      dprintf("  %s[%02d] queue:\n", name, c);
    dumpBufQueue(head, classLink, unsigned(all));
  };
  // Hot and prefetch buffers sit on a global list and on a class list at once. Walking only the
  // global one shows each buffer once and in the queue's overall order; cold, free and done exist
  // only per class, and noSteal only globally.
  queue("hot", -1, &hotList, 0);
  for (int c = 0; c < NumSizeClasses; c++) queue("cold", c, &cold[c], 1);
  for (int c = 0; c < NumSizeClasses; c++) queue("free", c, &freeQ[c], 1);
  for (int c = 0; c < NumSizeClasses; c++) queue("done", c, &done[c], 1);
  queue("prefetch", -1, &prefetchList, 0);
  queue("noSteal", -1, &noStealList, 0);

  dprintf("  Allocation stats since last sync\n");
  dprintf("    buffer allocs %d\n", allocStats.bufferAllocs);
  dprintf("    waits after all queues examined %d\n", allocStats.waits);
  dprintf("    consecutive syncs where waits occurred %d\n", allocStats.consecutiveSyncs);
  dumpReaccessStats(&currentStats);
  dumpReaccessStats(&previousStats);
}

// A caller that already holds the mutex passes 0 for lock; otherwise the lists could change under
// the walks below.
void PageAllocator::dump(int all, unsigned lock) {
  if (lock) mutex.acquire();
  dumpCountersM(all);

  // The descriptor lists: every piece in full, their counts in short.
  auto descList = [&](const char* name, int c, DLink_t* head) {
    if (head->isEmpty()) return;
    int n = 0;
    for (DLink_t* l = head->next; l != head; l = l->next) n++;
    if (c < 0)
      dprintf("  %s list: %d\n", name, n);
    else
      dprintf("  %s[%02d] list: %d\n", name, c, n);
    if (!all) return;
    for (DLink_t* l = head->next; l != head; l = l->next) {
      const cxiMemoryDesc_t* d = descOfListLink(l);
      dprintf("    desc 0x%08lX vindex %d bnum %d KB %d segOffset %u owner 0x%08lX\n", addr(d),
              int(d->vindex), int(d->bnum), int(d->kBytes), d->segOffset, addr(d->owner));
    }
  };
  descList("outside", -1, &outside);
  for (int c = 0; c < NumSizeClasses; c++) descList("inactive", c, &inactive[c]);
  for (int c = 0; c < NumSizeClasses; c++) descList("noSteal", c, &noStealDesc[c]);

  if (all && firstSibling != nullptr) {
    // A descriptor's list link tells that it is on some list but not on which, so the noSteal
    // pieces are collected first to tell them from the others in the walk below.
    std::unordered_set<const cxiMemoryDesc_t*> noStealPieces;
    for (DLink_t& head : noStealDesc)
      for (DLink_t* l = head.next; l != &head; l = l->next) noStealPieces.insert(descOfListLink(l));
    dprintf("  Descriptors by address:\n");
    cxiMemoryDesc_t* d = firstSibling;
    // The ring has no separate head: firstSibling is itself a descriptor, so it is printed before
    // the end test, and a ring of one piece still gives one line.
    do {
      const char* status = "";
      // An owned piece takes its status from its buffer's queue, blank for hot, cold, done and
      // none. An unowned one is judged by its list, and stays blank when it is on no list.
      if (d->owner != nullptr) {
        const Buffer::BufferQueue_t q = d->owner->getQueue();
        status = q == Buffer::queueFree ? "free" : q == Buffer::queuePrefetch ? "prefetch"
                 : q == Buffer::queueNoSteal                                 ? "nosteal"
                                                                             : "";
      } else if (noStealPieces.count(d) != 0) {
        status = "nosteal";
      } else if (d->listLink.onList()) {
        status = "inactive";
      }
      dprintf("    desc 0x%08lX vindex %d bnum %3d KB %5d segOffset %10u owner 0x%08lX %s\n", addr(d),
              int(d->vindex), int(d->bnum), int(d->kBytes), d->segOffset, addr(d->owner), status);
      d = descOfSiblingLink(d->siblingLink.next);
    } while (d != firstSibling);
  }
  dumpPlat();
  if (historyP != nullptr) historyP->dump(unsigned(all));
  if (lock) mutex.release();
}

// Walks every piece in the sibling ring and reports only the buffers that break a rule, so no
// output means none was found. It takes the mutex itself; the caller must not hold it.
void PageAllocator::testBufMgr(const char*) {
  mutex.acquire();
  if (cxiMemoryDesc_t* d = firstSibling) {
    do {
      const Buffer* b = d->owner;
      // A piece without an owner is free and is passed over. A buffer with 16384 bytes of memory
      // and a data length of 20000 would be reported, as would one on no queue.
      if (b != nullptr && (b->getQueue() == Buffer::queueNone || b->memLen() < b->getDataLen())) {
        dprintf("bufP 0x%lX queue %s memLen %d dataLen %d desc 0x%lX\n", addr(b),
                BufferQueue_tToString(b->getQueue()), b->memLen(), b->getDataLen(), addr(d));
        dprintf("  desc 0x%lX vindex %d buddy %d len %d segOffset %d\n", addr(d), int(d->vindex),
                int(d->bnum), d->bytes(), int(d->segOffset));
      }
      d = descOfSiblingLink(d->siblingLink.next);
    } while (d != firstSibling);
  }
  mutex.release();
}

// Dispatches on the subcommand; unknown text, or any command before the pool exists, prints the
// usage.
void TestBufMgr(const char* text) {
  PageAllocator* pa = PagePoolP.load(std::memory_order_acquire);
  text += strspn(text, " ");
  // Matches testio as a whole word, so "testio5" gets the usage text, while "testio" alone goes on
  // to testio, which rejects the missing numbers.
  if (pa != nullptr && strncmp(text, "testio", 6) == 0 && (text[6] == ' ' || text[6] == '\0')) {
    testio(pa, text + 6);
  } else if (pa != nullptr && strcmp(text, "check") == 0) {
    pa->testBufMgr(text);
  } else if (pa != nullptr && strcmp(text, "historyReset") == 0) {
    // The mutex covers both the null test and the reset, because allocation and stealing use the
    // same history under it.
    pa->mutex.acquire();
    if (pa->historyP != nullptr) pa->historyP->reset();
    pa->mutex.release();
  } else {
    dprintf("test bufmgr testio <nSimulatedIOs> <nBuffers> <bufSize> <IOdelayMS>\n");
    dprintf("test bufmgr check\n");
    dprintf("test bufmgr historyReset\n");
  }
}

}  // namespace bufmgr
