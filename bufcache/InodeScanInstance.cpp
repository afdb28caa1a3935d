// Inode scans served to the kernel: their instances, the read-ahead of
// inode-file blocks in page-pool buffers of steal index 9, the steal
// callback, the dumps and the kernel's get-inode-block and free-inode-block
// requests.
//
// Lock order: ibsMutex alone; the page allocator's mutex may be taken
// inside it (a buffer freed, the steal history asked). Every block read,
// buffer allocation and thread wait runs with ibsMutex released. A stripe
// group's use is given back only after ibsMutex is released: the last use
// closes the file system's files.

#include "bufcache/InodeScanInstance.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <unordered_set>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/FileIds.h"
#include "inode/FileSystem.h"
#include "bufcache/InodeScanMB.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/threads/Thread.h"

namespace {

// Guards the instance list, the slots, the set of handed-out buffers and the counters below,
// except for the three atomics, which are also read or raised without it.
RankedMutex<RankInodeScan> ibsMutex{MutexNameInodeScanInstance};
// One condition serves every wait here: a busy instance, a slot being read, and held read-ahead.
// Wake-ups are therefore broadcasts, and each waiter tests its own condition again.
StaticThCond ibsCond;
InodeScanInstance* isiListP = nullptr;
int nInstances = 0;

// In seconds and nanoseconds: 10 ms between requests still counts as fast, and 300 s without a
// request makes an instance stale.
HiResTime maxThinkTime(0u, 10000000u);
HiResTime maxIdleTime(300u, 0u);
int maxPrefetchDepth = 8;
int maxPrefetchThreads = 16;
int nPrefetchThreads = 0;

int32_t nStart, nReset, nFastFetch, nSlowFetch, nPrefetch, nFetchSync, nFetchWait, nFetchReady,
    nStolen;
// Raised before the callback takes ibsMutex, hence atomic.
std::atomic<int32_t> nStealCalls{0};

std::atomic<InodeScanInstance::Clock> clockFn{nullptr};
std::atomic<bool> holdReads{false};

// The buffers handed to the kernel and not given back: a free-inode-block
// request frees only one of these.
std::unordered_set<bufmgr::Buffer*>& handedOut() {
  // Allocated once and kept for the life of the process, so no destructor runs at exit. Callers
  // hold ibsMutex.
  static auto* s = new std::unordered_set<bufmgr::Buffer*>;
  return *s;
}

// Buffers of index 9 have no cached object; the steal engine passes this
// marker to the callback without holding it.
CacheObj* const NoOwner = reinterpret_cast<CacheObj*>(intptr_t(-1));

// readBlock flags: the file's read lock, inode-block checks, and for a
// snapshot the blocks it lacks from later snapshots.
constexpr int ScanReadFlags = LLReadLock | LLReadValidateInodes | LLReadFromNewer;

HiResTime scanNow() {
  InodeScanInstance::Clock c = clockFn.load(std::memory_order_acquire);
  return c != nullptr ? c() : HiResTime::now();
}

// The remainder of a negative number is negative in C++, so NSlots is added and the remainder
// taken again: block -1, which a reset can leave in nextBlockNo, gives slot NSlots - 1 and not a
// negative index.
int slotOf(long long b) { return int(((b % InodeScanInstance::NSlots) + InodeScanInstance::NSlots) % InodeScanInstance::NSlots); }

// Heap memory that passes to the worker, which deletes it; startPrefetchM deletes it only when no
// thread could be started.
struct PrefetchRequest {
  InodeScanInstance* isi;
  long long block;
};

// A scan is known by its group, snapshot and id together. The pointer holds good only while the
// mutex is held or the instance is marked busy or reading.
InodeScanInstance* findM(StripeGroup* sg, int snapId, long long id) {
  for (InodeScanInstance* p = isiListP; p != nullptr; p = p->next)
    if (p->sgP == sg && p->snapId == snapId && p->id == id) return p;
  return nullptr;
}

}  // namespace

void InodeScanInstance::ClassInit() {
  ibsMutex.acquire();
  ibsCond.init(&ibsMutex, CondvarNameInodeScanInstance);
  maxThinkTime = HiResTime(0u, 10000000u);
  maxIdleTime = HiResTime(300u, 0u);
  nPrefetchThreads = 0;
  ibsMutex.release();
  // Called after the release because SetPrefetch takes ibsMutex itself.
  SetPrefetch(8, -1);
  bufmgr::setStealCallback(bufmgr::StealIScanBuffer, StealIScanBufferCallback);
}

// The depth is clamped to 0 to MaxDepth, and a negative thread count means twice the clamped
// depth: depth 4 with threads -1 gives 8 threads. Either value at 0 stops new read-ahead from
// starting. A scan already deeper than a lowered maximum keeps its depth until a slow fetch halves
// it or a reset clears it.
void InodeScanInstance::SetPrefetch(int depth, int threads) {
  ThMutexHolder h(&ibsMutex);
  maxPrefetchDepth = depth < 0 ? 0 : depth > MaxDepth ? MaxDepth : depth;
  maxPrefetchThreads = threads >= 0 ? threads : 2 * maxPrefetchDepth;
}

// nInstances and nPrefetchThreads are left alone: they are live counts tested against limits, and
// zeroing them would upset the later decrements.
void InodeScanInstance::ResetStats() {
  ThMutexHolder h(&ibsMutex);
  nStart = nReset = nFastFetch = nSlowFetch = nPrefetch = nFetchSync = nFetchWait = nFetchReady =
      nStolen = 0;
  nStealCalls.store(0);
}

void InodeScanInstance::setClock(Clock c) { clockFn.store(c, std::memory_order_release); }

// While on, workers stop before their read and their slots stay SlotReading, so a request for such
// a block waits too. The flag changes under the mutex so that a worker between its test and its
// wait cannot miss the broadcast.
void InodeScanInstance::holdReadAhead(bool on) {
  ThMutexHolder h(&ibsMutex);
  holdReads.store(on, std::memory_order_release);
  ibsCond.broadcast(E_OK);
}

// ---- The instance.

InodeScanInstance::InodeScanInstance(StripeGroup* sg, int snap, long long scanId, Errno* err)
    : id(scanId), sgP(sg), snapId(snap) {
  *err = E_OK;
  if (snap != 0) {
    Errno openErr = E_OK;
    inodeFileP = getSnapshotFileP(sg, snap, 1, &openErr);
  } else if (sg->fsP != nullptr) {
    inodeFileP = sg->fsP->inodeFileP;
  }
  // A block size of 0 would divide by zero below. A null inodeFileP marks the failed instance: no
  // use of the group was taken, and the destructor leaves the slots alone.
  if (inodeFileP == nullptr || inodeFileP->dataBytesPerFileBlock <= 0) {
    inodeFileP = nullptr;
    *err = E_NOENT;
    return;
  }
  // Whole blocks only: 1000 bytes in blocks of 300 count as 3. This bounds the read-ahead and
  // decides in releaseInstance when a scan is over.
  fileSizeInBlocks = inodeFileP->fileSize() / inodeFileP->dataBytesPerFileBlock;
  // The instance keeps its inode file open: it outlives the request that
  // made it.
  sg->BeginUse();
}

// The reset may free buffers and wait on ibsCond, so the mutex must be held, unless no slot was
// ever filled, as with the surplus instance in getInstance.
InodeScanInstance::~InodeScanInstance() {
  if (inodeFileP != nullptr) resetPrefetchM(-1);
}

// On E_OK the instance is busy and ibsMutex is still held; the caller goes on to getNextBlock and
// must end with releaseInstance, which lets the mutex go. On an error the mutex is already
// released.
Errno InodeScanInstance::getInstance(StripeGroup* sg, int snapId, long long id,
                                     InodeScanInstance** out) {
  *out = nullptr;
  InodeScanInstance* made = nullptr;
  ibsMutex.acquire();
  for (;;) {
    if (InodeScanInstance* p = findM(sg, snapId, id)) {
      if (p->busy) {
        // The instance may have been deleted during the wait, so the list is searched again and p
        // is not reused.
        ibsCond.wait(0, "waiting for inode scan instance");
        continue;
      }
      if (made != nullptr) {
        // Another request of the scan made it first; ours never read.
        InodeScanInstance* extra = made;
        made = nullptr;
        ibsMutex.release();
        delete extra;
        // Gives back the use the surplus instance's constructor took. The search then starts
        // afresh, since the instance found before may be gone by now.
        sg->EndUse();
        ibsMutex.acquire();
        continue;
      }
      p->busy = 1;
      *out = p;
      return E_OK;
    }
    if (made != nullptr) break;
    if (nInstances >= MaxInstances) {
      const int open = nInstances;
      ibsMutex.release();
      consprintf(stderr, "inode scan %lld refused: %d scans are open\n", id, open);
      return E_NOMEM;
    }
    // Made without the mutex: opening a snapshot's inode file reads the
    // disks and takes buffers, whose steals call back here.
    ibsMutex.release();
    Errno err = E_OK;
    made = new (std::nothrow) InodeScanInstance(sg, snapId, id, &err);
    if (made == nullptr) return E_NOMEM;
    if (err != E_OK) {
      delete made;
      return err;
    }
    ibsMutex.acquire();
  }
  // The mutex has been held since the last search found nothing, so a scan cannot be listed twice.
  made->busy = 1;
  made->next = isiListP;
  isiListP = made;
  nInstances++;
  nStart++;
  *out = made;
  return E_OK;
}

// The slots hold a window of NSlots blocks starting at nextBlockNo, so a slot index names just one
// block. Were NSlots 16 and nextBlockNo 21, slot 5 would be block 21, while slot 4, lying before
// it, has wrapped round to block 36.
long long InodeScanInstance::slotBlockM(int slot) const {
  long long base = nextBlockNo - nextBlockNo % NSlots;
  if (slot < slotOf(nextBlockNo)) base += NSlots;
  return base + slot;
}

// Called without ibsMutex, because allocating the buffer may run the steal callback, which takes
// it. A failure also comes back as SlotDone, with a null buffer and the error, so that a waiter
// sees the read end.
InodeScanInstance::Slot InodeScanInstance::readBlock(long long block) const {
  const int len = inodeFileP->dataBytesPerFileBlock;
  bufmgr::Buffer* buf = bufmgr::newBuffer(len, BufIscan, bufmgr::StealIScanBuffer, NoOwner, 0, 0);
  if (buf == nullptr) return {SlotDone, nullptr, E_NOMEM};
  Buffer* io = Buffer::over(buf->getDataP(), len, BufIscan, buf);
  const Errno err = io != nullptr ? inodeFileP->readBlock(block, io, ScanReadFlags, nullptr, nullptr)
                                  : Errno(E_NOMEM);
  // Only the wrapper goes; the page buffer under it lives on and belongs to the returned slot.
  delete io;
  if (err == E_OK) return {SlotDone, buf, E_OK};
  delete buf;
  return {SlotDone, nullptr, err};
}

// Needs no broadcast: the instance is busy, so other requests of the scan wait for releaseInstance
// and not for this slot.
void InodeScanInstance::readBlockM(long long block, int slot) {
  ibsMutex.release();
  const Slot done = readBlock(block);
  ibsMutex.acquire();
  slots[slot] = done;
}

// Leaves the slot of nextBlockNo in SlotDone whichever way it goes: read here, awaited from a
// worker, or already there.
void InodeScanInstance::fetchBlockM() {
  const int k = slotOf(nextBlockNo);
  switch (slots[k].status) {
    case SlotEmpty:
      nFetchSync++;
      slots[k].status = SlotReading;
      readBlockM(nextBlockNo, k);
      break;
    case SlotReading:
      nFetchWait++;
      while (slots[k].status == SlotReading) ibsCond.wait(0, "waiting for inode scan prefetch");
      break;
    default:
      nFetchReady++;
      break;
  }
}

// Needs ibsMutex held and the instance busy. It takes the block out of its slot, adjusts the
// read-ahead depth to the caller's pace and starts the next reads. The mutex may be dropped on the
// way, but the busy mark keeps other requests out.
Errno InodeScanInstance::getNextBlock(long long block, bufmgr::Buffer** bufOut, int* lenOut) {
  // Read before any waiting, and lastFetch is set at the end, so the difference is the caller's
  // think time without the time spent fetching.
  const HiResTime now = scanNow();
  if (block != nextBlockNo) {
    resetPrefetchM(block);
    nReset++;
  }
  fetchBlockM();
  Slot& s = slots[slotOf(nextBlockNo)];
  Errno err = s.err;
  if (err == E_OK && s.buf != nullptr) {
    *bufOut = s.buf;
    *lenOut = inodeFileP->dataBytesPerFileBlock;
    // The buffer now belongs to the kernel until freeBlock. Clearing the slot below also hides it
    // from the steal callback, which then refuses it.
    handedOut().insert(s.buf);
  } else {
    *bufOut = nullptr;
    *lenOut = 0;
    // A block without an address is not an error to the caller: it gets success with a null buffer
    // and length 0.
    if (err == E_NO_BLOCK_ADDR) err = E_OK;
  }
  s = Slot{};
  // Moves on after an error as well, so asking for the same block again counts as a jump and goes
  // through the reset.
  nextBlockNo++;
  // A scan's first request, and the first after a jump, count as slow.
  const bool fresh = lastFetch.seconds == 0 && lastFetch.nanoseconds == 0;
  // The depth grows by one per fast fetch and halves on a slow one: 5 becomes 2, then 1, then 0.
  // After a reset the first fetch reads nothing ahead, and a quick second one reads one block
  // ahead.
  if (!fresh && double(now - lastFetch) <= double(maxThinkTime)) {
    nFastFetch++;
    if (prefetchDepth < maxPrefetchDepth) prefetchDepth++;
  } else {
    nSlowFetch++;
    prefetchDepth /= 2;
  }
  // Blocks already in a slot are passed over: with nextBlockNo 10, depth 3, and 10 and 11 under
  // way, only 12 is started. A start that fails costs nothing but time, as fetchBlockM reads an
  // empty slot itself.
  for (int i = 0; i < prefetchDepth && nPrefetchThreads < maxPrefetchThreads &&
                  nextBlockNo + i < fileSizeInBlocks;
       i++)
    startPrefetchM(nextBlockNo + i);
  lastFetch = scanNow();
  return err;
}

void InodeScanInstance::startPrefetchM(long long b) {
  Slot& s = slots[slotOf(b)];
  if (s.status != SlotEmpty) return;
  auto* req = new (std::nothrow) PrefetchRequest{this, b};
  if (req == nullptr) return;
  // Taken for the worker before it exists, since the worker gives it back when done.
  sgP->BeginUse();
  s.status = SlotReading;
  // The mutex stays held across the start, so the worker can neither store its result nor lower
  // nPrefetchThreads before this side has raised it.
  if (newThread(ThNameInodeScanPrefetchWorker, WorkerThreadBody, req, ThPoolNonCritical) != nullptr) {
    nPrefetchThreads++;
    nPrefetch++;
    return;
  }
  delete req;
  // Left at SlotReading, the slot would be waited on forever, with no worker to finish it.
  s.status = SlotEmpty;
  // Not the group's last use: the instance holds one.
  sgP->EndUse();
}

void InodeScanInstance::WorkerThreadBody(void* arg) {
  auto* req = static_cast<PrefetchRequest*>(arg);
  InodeScanInstance* isi = req->isi;
  // Copied now: once the result is stored and the mutex released, the instance may be deleted.
  StripeGroup* sg = isi->sgP;
  if (holdReads.load(std::memory_order_acquire)) {
    ThMutexHolder h(&ibsMutex);
    while (holdReads.load(std::memory_order_relaxed)) ibsCond.wait(0, "waiting for inode scan prefetch");
  }
  // The read needs no mutex: the slot's status keeps the instance, and its
  // inode file, until the result is stored.
  const Slot done = isi->readBlock(req->block);
  ibsMutex.acquire();
  isi->slots[slotOf(req->block)] = done;
  ibsCond.broadcast(E_OK);
  nPrefetchThreads--;
  ibsMutex.release();
  sg->EndUse();
  delete req;
}

// Waiting for a reading slot drops the mutex, so the caller must keep the instance from other
// requests, by its busy mark, when a read may be under way. Afterwards all slots are empty.
void InodeScanInstance::resetPrefetchM(long long block) {
  for (Slot& s : slots) {
    while (s.status == SlotReading) ibsCond.wait(0, "waiting for inode scan prefetch");
    if (s.status == SlotDone) {
      delete s.buf;
      s = Slot{};
    }
  }
  prefetchDepth = 0;
  // Changed only once the slots are empty: slotBlockM derives each slot's block number from it,
  // and a steal during the waits above would otherwise build a wrong key. The zero time below
  // makes the next fetch count as slow.
  nextBlockNo = block;
  lastFetch = HiResTime(0);
}

// Unlinks without deleting; the caller frees the instance and returns its use of the group.
void InodeScanInstance::removeInstanceM() {
  for (InodeScanInstance** pp = &isiListP; *pp != nullptr; pp = &(*pp)->next) {
    if (*pp == this) {
      *pp = next;
      nInstances--;
      return;
    }
  }
}

void InodeScanInstance::releaseInstance() {
  StripeGroup* drop = nullptr;
  // True once a block at or past the end was asked for: with 3 blocks, requests 0 to 2 leave
  // nextBlockNo at 3 and keep the instance, and a request for block 3 makes it 4 and ends the
  // scan.
  if (nextBlockNo > fileSizeInBlocks) {
    // Done while the instance is still listed and busy, so a request of the same scan arriving
    // during the wait does not make a second one.
    resetPrefetchM(nextBlockNo);
    removeInstanceM();
    drop = sgP;
    delete this;
  } else {
    busy = 0;
  }
  // Wakes requests waiting for the busy mark. The instance may be gone here, so only statics and
  // the local are touched from now on.
  ibsCond.broadcast(E_OK);
  ibsMutex.release();
  if (drop != nullptr) drop->EndUse();
}

void InodeScanInstance::RecycleStaleInstances() {
  InodeScanInstance* gone = nullptr;
  {
    ThMutexHolder h(&ibsMutex);
    const HiResTime now = scanNow();
    for (InodeScanInstance** pp = &isiListP; *pp != nullptr;) {
      InodeScanInstance* p = *pp;
      bool reading = false;
      for (const Slot& s : p->slots) reading = reading || s.status == SlotReading;
      // Skipping instances with a read under way means the reset below never waits. The mutex is
      // thus held for the whole walk, and pp stays valid.
      if (p->busy || reading || double(now - p->lastFetch) <= double(maxIdleTime)) {
        pp = &p->next;
        continue;
      }
      p->busy = 1;
      *pp = p->next;
      nInstances--;
      p->resetPrefetchM(-1);
      p->next = gone;
      gone = p;
    }
  }
  // Deleted one by one, with the mutex dropped each time before the group's use is returned.
  while (gone != nullptr) {
    InodeScanInstance* p = gone;
    gone = p->next;
    StripeGroup* sg = p->sgP;
    {
      ThMutexHolder h(&ibsMutex);
      delete p;
    }
    sg->EndUse();
  }
}

// ---- Stealing.

int InodeScanInstance::StealCallback(bufmgr::Buffer* buf, CacheObj*, int, int pass, uint16_t* seq) {
  nStealCalls++;
  ThMutexHolder h(&ibsMutex);
  for (InodeScanInstance* p = isiListP; p != nullptr; p = p->next) {
    for (int k = 0; k < NSlots; k++) {
      Slot& s = p->slots[k];
      if (s.status == SlotEmpty || s.buf != buf) continue;
      const LLOpenFile* f = p->inodeFileP;
      buf->key = bufmgr::ReaccessKey(p->sgP->localId, f->hdr()->generation.get(), f->inodeNum,
                                     uint64_t(p->slotBlockM(k)));
      // The first pass spares a buffer whose key is in the steal history; later passes skip this
      // test.
      if (pass == 0) {
        bufmgr::PageAllocator* pa = bufmgr::PagePoolP.load();
        if (pa != nullptr && pa->lockM() == E_OK) {
          const bool again = pa->historyP != nullptr && pa->historyP->find(buf->key, 0, seq);
          pa->unlockM();
          if (again) return E_BUSY;
        }
      }
      if (s.status == SlotReading) return E_BUSY;
      // A request may have been woken for this slot and not yet have the mutex back. Were the
      // buffer taken now, getNextBlock would find an empty slot and report a block without data.
      if (k == slotOf(p->nextBlockNo) && p->busy) return E_BUSY;
      // Cleared without a delete, as ownership has passed on. A later request for the block finds
      // the slot empty and reads it again.
      s = Slot{};
      nStolen++;
      return E_OK;
    }
  }
  return E_BUSY;
}

int StealIScanBufferCallback(bufmgr::Buffer* buf, CacheObj* owner, int stealFlags, int pass,
                             uint16_t* seq) {
  return InodeScanInstance::StealCallback(buf, owner, stealFlags, pass, seq);
}

// Runs the callback on the buffer of one finished block, optionally with the instance forced busy
// or the key put in the history. Returns -1 when the block is in no finished slot, else the
// callback's result.
int InodeScanInstance::testSteal(long long id, long long b, int pass, bool busy, bool history) {
  bufmgr::Buffer* buf = nullptr;
  InodeScanInstance* isi = nullptr;
  int wasBusy = 0;
  uint32_t key = 0;
  {
    ThMutexHolder h(&ibsMutex);
    for (InodeScanInstance* p = isiListP; p != nullptr && isi == nullptr; p = p->next) {
      const Slot& s = p->slots[slotOf(b)];
      // Blocks b and b + NSlots share a slot, so the slot's actual block is compared too.
      if (p->id != id || s.status != SlotDone || p->slotBlockM(slotOf(b)) != b) continue;
      isi = p;
      buf = s.buf;
      wasBusy = p->busy;
      if (busy) p->busy = 1;
      const LLOpenFile* f = p->inodeFileP;
      key = bufmgr::ReaccessKey(p->sgP->localId, f->hdr()->generation.get(), f->inodeNum, uint64_t(b));
    }
  }
  if (isi == nullptr) return -1;
  bufmgr::PageAllocator* pa = bufmgr::PagePoolP.load();
  if (history && pa != nullptr && pa->historyP != nullptr && pa->lockM() == E_OK) {
    pa->historyP->insert(key, 1);
    pa->unlockM();
  }
  uint16_t seq = 0;
  const int rc = StealIScanBufferCallback(buf, NoOwner, 0, pass, &seq);
  {
    ThMutexHolder h(&ibsMutex);
    if (busy) {
      isi->busy = wasBusy;
      ibsCond.broadcast(E_OK);
    }
  }
  if (history && pa != nullptr && pa->historyP != nullptr && pa->lockM() == E_OK) {
    pa->historyP->find(key, 1, nullptr);
    pa->unlockM();
  }
  // Success made this method the buffer's owner.
  if (rc == E_OK) delete buf;
  return rc;
}

// The address is looked up in the set before anything reads through it, so an unknown pointer or a
// second free returns E_INVAL. Null is accepted as nothing to do.
Errno InodeScanInstance::freeBlock(bufmgr::Buffer* buf) {
  if (buf == nullptr) return E_OK;
  {
    ThMutexHolder h(&ibsMutex);
    if (handedOut().erase(buf) != 1) return E_INVAL;
  }
  delete buf;
  return E_OK;
}

InodeScanInstance::Counts InodeScanInstance::counts() {
  ThMutexHolder h(&ibsMutex);
  return {nPrefetch, nFetchReady, nFetchWait, nFetchSync};
}

// ---- Dumps.

void InodeScanInstance::dumpM() const {
  // The id prints as its high and low 32 bits: 0x500000007 shows as 5:7. Slots are listed in block
  // order up to the first empty one, so any beyond a gap are left out.
  char when[32];
  dprintf("StripeGroup %s snapId %d id %d:%d busy %d lastFetch %s\n", sgP->getFullName(), snapId,
          int(uint64_t(id) >> 32), int(uint32_t(id)), busy, lastFetch.asString(when, sizeof when));
  dprintf("  nextBlockNo %lld fileSizeInBlocks %lld prefetchDepth %d\n", nextBlockNo, fileSizeInBlocks,
          prefetchDepth);
  const long long first = nextBlockNo < 0 ? 0 : nextBlockNo;
  for (long long b = first; b < first + NSlots; b++) {
    const Slot& s = slots[slotOf(b)];
    if (s.status == SlotEmpty) break;
    dprintf("  slot %2d  block %6lld status %d buf 0x%lX err %d\n", slotOf(b), b, s.status,
            reinterpret_cast<unsigned long>(s.buf), int(s.err));
  }
}

void InodeScanInstance::DumpAll() {
  ThMutexHolder h(&ibsMutex);
  dprintf("\nInodeScanInstance dump\n");
  dprintf("config: maxPrefetchDepth %d maxPrefetchThreads %d maxThinkTime %5.3f\n", maxPrefetchDepth,
          maxPrefetchThreads, double(maxThinkTime));
  dprintf("state: isiListP 0x%lX nPrefetchThreads %d\n", reinterpret_cast<unsigned long>(isiListP),
          nPrefetchThreads);
  dprintf("stats: nStart %d nReset %d nFastFetch %d nSlowFetch %d nPrefetch %d\n", nStart, nReset,
          nFastFetch, nSlowFetch, nPrefetch);
  dprintf("       nFetch Sync %d Wait %d Ready %d nStealCalls %d nStolen %d\n", nFetchSync, nFetchWait,
          nFetchReady, nStealCalls.load(), nStolen);
  for (const InodeScanInstance* p = isiListP; p != nullptr; p = p->next) p->dumpM();
}

// ---- The kernel's requests.

namespace {

// The stripe group a request names, with a use taken, or null when it
// names none of the table's open ones.
StripeGroup* useNamedStripeGroup(uint64_t addr) {
  // The address from the request is only compared with table entries, not followed. The use is
  // taken under the table's mutex, right after the check that the count is above zero. The caller
  // must return it with EndUse.
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    if (sg == nullptr || reinterpret_cast<uint64_t>(sg) != addr) continue;
    if (sg->useCountNow() <= 0) return nullptr;
    sg->incrUseCount();
    return sg;
  }
  return nullptr;
}

// Far beyond any inode file: block numbers and the read-ahead's sums stay
// clear of overflow.
constexpr int64_t MaxScanBlock = int64_t(1) << 48;

}  // namespace

void HandleMBGetInodeBlock(Mailbox* mb) {
  auto* p = reinterpret_cast<MBGetInodeBlockParms*>(mb->parms());
  p->buffer = 0;
  p->count = 0;
  StripeGroup* sg = useNamedStripeGroup(p->stripeGroup);
  if (sg == nullptr || p->snapId < 0 || p->block < 0 || p->block > MaxScanBlock) {
    consprintf(stderr,
               "get inode block names no file system, snapshot or block of ours "
               "(0x%" PRIX64 " snapId %d block %" PRId64 "): refused\n",
               p->stripeGroup, p->snapId, p->block);
    if (sg != nullptr) sg->EndUse();
    p->result = E_INVAL;
    return;
  }
  InodeScanInstance* isi = nullptr;
  Errno rc = InodeScanInstance::getInstance(sg, p->snapId, p->scanId, &isi);
  if (rc == E_OK) {
    bufmgr::Buffer* buf = nullptr;
    int len = 0;
    rc = isi->getNextBlock(p->block, &buf, &len);
    // Needed whether or not the fetch succeeded, as it lets go of the mutex getInstance left held.
    // It may delete the instance, so isi is not used after it.
    isi->releaseInstance();
    p->buffer = reinterpret_cast<uint64_t>(buf);
    p->count = len;
  }
  p->result = rc;
  // Ends the request's own use; a surviving instance and its workers hold their own.
  sg->EndUse();
}

void HandleMBFreeInodeBlock(Mailbox* mb) {
  auto* p = reinterpret_cast<MBFreeInodeBlockParms*>(mb->parms());
  p->result = InodeScanInstance::freeBlock(reinterpret_cast<bufmgr::Buffer*>(p->buffer));
  if (p->result != E_OK)
    consprintf(stderr, "free inode block names no buffer of an inode scan (0x%" PRIX64 "): refused\n",
               p->buffer);
  else
    p->buffer = 0;
}
