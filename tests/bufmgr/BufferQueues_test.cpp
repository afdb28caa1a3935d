// Buffers and their queues: the bounded hot and prefetch queues, the queue
// changes of owners and what leaves them alone, a never-stolen request
// falling back to ordinary memory, buffers of the shared segment's memory,
// a release while the buffer is being stolen, and the shortage count.

#include "tests/bufmgr/PoolWorld.h"

namespace bufmgr {
namespace {

// Moves buffers between the free, cold, hot, prefetch, done and no-steal queues and checks the
// queue, the end of the list and the page counts that result. A test builds its pool with make()
// first, then takes buffers from it, mostly through cold(), which sets the key that the history is
// searched by. The stealAnswer callback stands for the owner: 0 lets a buffer go, 16 refuses.
// History inserts, descriptor calls and direct steals run under the pool's mutex, while the queue
// setters and the deletes are called without it.
class Queues : public PoolWorld {
 protected:
  // A cold data buffer of n KiB with the key k.
  Buffer* cold(int kb, uint32_t k = 0, CacheObj* o = nullptr) {
    Buffer* b = newBuffer(kb * KiB, BufData, StealDataBuffer, o, 0, 1);
    EXPECT_NE(b, nullptr);
    if (b != nullptr) b->key = k;
    return b;
  }
  // The second argument 0 only looks; a 1 would remove the key, and a repeated question would then
  // get another answer.
  bool inHistory(PageAllocator* pa, uint32_t k) { return pa->historyP->find(k, 0, nullptr) != 0; }
};

// The bound is 10 % of the pool's pages, rounded down: 1024 pages give 102. A 128 KiB buffer has
// 32 pages, so three make 96 and fit, while the fourth makes 128 and one must leave. Lists are
// indexed by size class, and 4 KiB doubled five times is 128 KiB, hence cold[5].
TEST_F(Queues, AHotBufferOverTheBoundPushesTheLeastRecentHotOnesToColdAndOutOfTheHistory) {
  PageAllocator* pa = make(4 * 1024);  // 1024 pages: at most 102 hot
  ASSERT_EQ(pa->maxHotListPages, 102);
  Buffer* b[4];
  for (int i = 0; i < 4; i++) {
    b[i] = cold(128, 100 + i);
    pa->mutex.acquire();
    pa->historyP->insert(100 + i, 1);
    pa->mutex.release();
  }
  for (int i = 0; i < 3; i++) pa->setQueue(b[i], Buffer::queueHot, 0);
  EXPECT_EQ(pa->curHotListPages, 96);
  EXPECT_TRUE(inHistory(pa, 100));
  pa->setQueue(b[3], Buffer::queueHot, 0);
  EXPECT_EQ(pa->curHotListPages, 96) << "the bound holds again";
  EXPECT_EQ(b[0]->getQueue(), Buffer::queueCold);
  EXPECT_EQ(pa->cold[5].next, &b[0]->classLink) << "at cold's most-recent end";
  EXPECT_FALSE(inHistory(pa, 100)) << "it was looked at";
  EXPECT_TRUE(inHistory(pa, 101)) << "the walk stopped once the bound held";
  for (Buffer* x : b) delete x;
}

// The bound here is 20 %, or 204 pages. Six buffers of 32 pages make 192 and the seventh would
// make 224, so the first one set goes. Unlike a buffer pushed out of hot, it lands where cold is
// least recent and its key stays in the history.
TEST_F(Queues, APrefetchBufferOverTheBoundDemotesPrefetchOnesToColdsLeastRecentEnd) {
  PageAllocator* pa = make(4 * 1024);  // at most 204 prefetch pages
  ASSERT_EQ(pa->maxPrefetchPages, 204);
  Buffer* hot = cold(128, 7);
  pa->setQueue(hot, Buffer::queueHot, 0);
  Buffer* b[7];
  for (int i = 0; i < 7; i++) b[i] = cold(128, 200 + i);
  pa->mutex.acquire();
  pa->historyP->insert(200, 1);
  pa->mutex.release();
  for (int i = 0; i < 7; i++) b[i]->setPrefetch(1);
  EXPECT_EQ(pa->curPrefetchPages, 192);
  EXPECT_EQ(b[0]->getQueue(), Buffer::queueCold);
  EXPECT_EQ(pa->cold[5].prev, &b[0]->classLink) << "at cold's least-recent end";
  EXPECT_TRUE(inHistory(pa, 200)) << "the history is not touched";
  EXPECT_EQ(hot->getQueue(), Buffer::queueHot) << "independent of the hot queue";
  // Leaving prefetch takes the count from 192 to 160, so the return of the same buffer below fits
  // the bound and demotes no other.
  b[1]->setPrefetch(0);
  EXPECT_EQ(b[1]->getQueue(), Buffer::queueCold);
  pa->setPrefetch(&b[1], 1);
  EXPECT_EQ(b[1]->getQueue(), Buffer::queuePrefetch);
  Buffer* none = nullptr;
  // The array form accepts a null entry and passes over it.
  pa->setPrefetch(&none, 1);
  b[2]->setDone(1);
  EXPECT_EQ(b[2]->getQueue(), Buffer::queueDone);
  EXPECT_EQ(count(&pa->done[5]), 1);
  for (Buffer* x : b) delete x;
  delete hot;
  EXPECT_EQ(pa->curPrefetchPages, 0);
  EXPECT_EQ(pa->curHotListPages, 0);
}

// The argument chooses the end: 1 the most recent (next), 0 the least recent (prev). A hot buffer
// is linked twice, by classLink in the list of its size class and by globalLink in hotList, and a
// move has to keep both in step.
TEST_F(Queues, SetRecentlyUsedMovesWithinHotAndMakesAUsedFreeBufferCold) {
  PageAllocator* pa = make(4 * 1024);
  Buffer* h1 = cold(4);
  Buffer* h2 = cold(4);
  pa->setQueue(h1, Buffer::queueHot, 0);
  pa->setQueue(h2, Buffer::queueHot, 0);
  ASSERT_EQ(pa->hot[0].next, &h2->classLink);
  h2->setRecentlyUsed(0);
  EXPECT_EQ(pa->hot[0].prev, &h2->classLink) << "the least-recent end of hot";
  EXPECT_EQ(h2->getQueue(), Buffer::queueHot);
  h2->setRecentlyUsed(1);
  EXPECT_EQ(pa->hot[0].next, &h2->classLink);
  EXPECT_EQ(pa->hotList.next, &h2->globalLink);

  Buffer* f = cold(4);
  Buffer* c = cold(4);
  // Deleting the buffer only releases it: the header stays valid on the free queue, which is why f
  // can still be used below.
  delete f;  // to the free queue, with its memory
  ASSERT_EQ(f->getQueue(), Buffer::queueFree);
  f->setRecentlyUsed(0);
  EXPECT_EQ(f->getQueue(), Buffer::queueCold);
  EXPECT_EQ(pa->cold[0].prev, &f->classLink) << "the least-recent cold buffer";
  c->setRecentlyUsed(1);
  EXPECT_EQ(pa->cold[0].next, &c->classLink);
  // f is left out because its one release was already made above.
  for (Buffer* x : {h1, h2, c}) delete x;
}

TEST_F(Queues, SetQueueLeavesNoStealBuffersBuffersOnNoQueueAndBuffersBeingStolen) {
  PageAllocator* pa = make(4 * 1024);
  Buffer* ns = newBuffer(4096, BufLogData, StealNever, nullptr, 0, 1);
  Buffer* stolen = cold(4);
  Buffer* same = cold(4);
  pa->mutex.acquire();
  stolen->setBeingStolen(true);
  // A header built by hand on a piece from the inactive list and never enqueued is the way to get
  // a buffer on no queue.
  cxiMemoryDesc_t* d = pa->getInactiveDesc(0, 0);
  Buffer* none = pa->newBufferHeader(4096, 0, Buffer::memPinned, Buffer::areaPagePool, d);
  pa->mutex.release();
  const struct {
    Buffer* b;
    Buffer::BufferQueue_t stays;
  } cases[] = {{ns, Buffer::queueNoSteal}, {stolen, Buffer::queueCold}, {none, Buffer::queueNone}};
  for (const auto& c : cases) {
    pa->setQueue(c.b, Buffer::queueHot, 0);
    EXPECT_EQ(c.b->getQueue(), c.stays);
  }
  pa->setQueue(same, Buffer::queueCold, 0);
  EXPECT_EQ(pa->cold[0].next, &same->classLink) << "already there: not moved";
  EXPECT_EQ(pa->curHotListPages, 0);
  pa->mutex.acquire();
  // The mark has to go before the deletes below, since the release of a buffer being stolen leaves
  // it on its queue. The hand-built header is taken apart instead: unassignBufferHeader returns
  // its piece, which goes back to the inactive lists.
  stolen->setBeingStolen(false);
  pa->putInactiveDesc(pa->unassignBufferHeader(none), 0);
  pa->mutex.release();
  for (Buffer* x : {ns, stolen, same}) delete x;
}

// Never-stolen memory is cut from a whole primary of 1 MiB. With 3.5 of the 4 MiB held and their
// owner refusing, there is none, so the request waits once and then takes 4 KiB of the half
// primary left over. The buffer sits on cold but keeps its steal index, so its bytes still count
// as not stealable.
TEST_F(Queues, ANeverStolenRequestThatFailsItsFirstRoundLandsOnColdWithOrdinaryMemory) {
  PageAllocator* pa = make(4 * 1024);
  stealAnswer = [](Buffer*, int, uint16_t*) { return 16; };
  // No whole primary is left: three held whole, the fourth half.
  std::vector<Buffer*> held;
  for (int i = 0; i < 3; i++) held.push_back(cold(1024, 0, owner()));
  held.push_back(cold(512, 0, owner()));
  Buffer* b = newBuffer(4096, BufTemp, StealNeverFallBack, nullptr, 0, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getQueue(), Buffer::queueCold);
  EXPECT_EQ(b->getStealIndex(), StealNeverFallBack);
  EXPECT_EQ(pa->allocStats.waits, 1);
  EXPECT_EQ(pa->nBytesNonStealable, 4096);
  // Still never stolen.
  pa->mutex.acquire();
  unsigned reaccessed = 0;
  // Being on cold does not make it a victim: the steal is refused with E_BUSY.
  EXPECT_EQ(pa->stealBuffer(b, 0, 1, &reaccessed), E_BUSY);
  pa->mutex.release();
  delete b;
  EXPECT_EQ(pa->nBytesNonStealable, 0);
  for (Buffer* x : held) delete x;
}

TEST_F(Queues, SharedSegmentBuffersComeFromThePseudoIndirectSubpoolAtItsSizeAndFromThePoolElse) {
  PageAllocator* pa = make(4 * 1024);
  StorageSubpool* sub = static_cast<StorageSubpool*>(sharedAlloc(sizeof(StorageSubpool), mdPermanent, muGeneral));
  sub->spInit(1536, "Pseudo indirect blocks", storagePool(SharedPoolId), muFsBuffer);
  // The subpool has to be in place before the first request, which is matched against its size:
  // 1536 bytes fit, 1537 do not and go to the shared pool.
  PseudoIndBlockSubpoolP = sub;
  Buffer* a = newUMALLOCBuffer(1536, BufIndBlock);
  Buffer* b = newUMALLOCBuffer(1537, BufMetadata);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->getMemArea(), Buffer::areaSubpool);
  EXPECT_EQ(sub->inUse, 1);
  EXPECT_EQ(b->getMemArea(), Buffer::areaSharedPool);
  for (Buffer* x : {a, b}) {
    // Such buffers have no piece of the page pool, hence no descriptor and no queue, so the
    // stealing of page-pool memory does not meet them.
    EXPECT_EQ(x->getQueue(), Buffer::queueNone);
    EXPECT_EQ(x->descP, nullptr);
    EXPECT_EQ(x->getMemState(), Buffer::memAssigned);
    EXPECT_EQ(x->useCount, 1);
  }
  EXPECT_EQ(a->getDataLen(), 1536);
  EXPECT_EQ(b->getDataLen(), 1537);
  EXPECT_EQ(pa->numDataBuffers, 1) << "the metadata one";
  // Spare headers are allocated from the subpool but carry no buffer, so they are subtracted to
  // count the headers really in use.
  const int headers = pa->bufferSubpool.inUse - pa->nSpareHeaders;
  delete a;
  delete b;
  EXPECT_EQ(sub->inUse, 0);
  EXPECT_EQ(pa->bufferSubpool.inUse - pa->nSpareHeaders, headers - 2);
  EXPECT_EQ(pa->numDataBuffers, 0);
}

// With all 4 MiB held, a request for 1 MiB must steal. The callback deletes the victim in the
// middle of its own steal; the release sees the steal under way and only drops the use count to 0.
// The stealer then finds no user left and takes the buffer in spite of the 16.
TEST_F(Queues, AReleaseDuringItsStealCallbackLeavesTheBufferToTheStealer) {
  make(4 * 1024);
  std::vector<Buffer*> full;
  for (int i = 0; i < 4; i++) full.push_back(cold(1024, 0, owner()));
  Buffer* victim = full[0];
  stealAnswer = [victim](Buffer* b, int, uint16_t*) {
    if (b != victim) return 16;
    delete b;  // the owner lets go meanwhile, and yet refuses
    EXPECT_EQ(b->getQueue(), Buffer::queueCold) << "only its use count went";
    EXPECT_EQ(b->useCount, 0);
    return 16;
  };
  Buffer* got = newBuffer(MiBytes, BufData, StealDataBuffer, owner(), 0, 1);
  EXPECT_EQ(got, victim) << "the header is reused whole";
  EXPECT_EQ(got->useCount, 1);
  EXPECT_EQ(got->getQueue(), Buffer::queueCold);
  // The old answer deletes the victim, so it must not be asked again. The victim is full[0] as
  // well as got, and the loop below therefore releases it just once.
  stealAnswer = [](Buffer*, int, uint16_t*) { return 0; };
  for (Buffer* x : full) delete x;
}

// A sync counts when waits are at least 15 % of the allocations, and one below that resets the
// run. The hour only holds the message back: the run goes on growing meanwhile, so a single sync
// is enough once the time is up.
TEST_F(Queues, TenSyncsWithWaitsGiveTheShortageMessageThenNoneForAnHour) {
  PageAllocator* pa = make(4 * 1024);
  HiResTime now(1700000000u, 0);
  // The check clears the waits, so both counts are set afresh before it. The clock is captured by
  // reference, and assigning now moves it for later calls.
  auto sync = [&](int waits, int allocs) {
    pa->allocStats.waits = waits;
    pa->allocStats.bufferAllocs = allocs;
    const int due = pa->checkBufferStarvation(now);
    EXPECT_EQ(pa->allocStats.waits, 0);
    return due;
  };
  for (int i = 0; i < 9; i++) EXPECT_EQ(sync(15, 100), 0) << i;
  EXPECT_EQ(sync(14, 100), 0) << "below 15 % starts the count again";
  for (int i = 0; i < 9; i++) EXPECT_EQ(sync(15, 100), 0) << i;
  EXPECT_EQ(sync(15, 100), 1) << "the tenth in a row";
  EXPECT_EQ(pa->allocStats.consecutiveSyncs, 0);
  for (int i = 0; i < 20; i++) EXPECT_EQ(sync(50, 100), 0) << "within the hour";
  // A fraction short of 3601 seconds still falls within the hour.
  now = HiResTime(1700000000u + 3600, 999999999);
  for (int i = 0; i < 10; i++) EXPECT_EQ(sync(50, 100), 0);
  now = HiResTime(1700000000u + 3601, 0);
  EXPECT_EQ(sync(50, 100), 1);
  EXPECT_EQ(sync(0, 0), 0) << "no waits at all";
}

}  // namespace
}  // namespace bufmgr
