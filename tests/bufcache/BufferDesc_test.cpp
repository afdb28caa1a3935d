// Block descriptors on a file system of the in-process layer: found and
// cached through the file, their buffers grown and taken by the steal
// engine, the descriptor limit and its passes, reservations, and the
// recycling of a descriptor that has nothing to give.

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "BufWorld.h"
#include "kernext/KernelSync.h"
#include "lockmgr/SharedHashTab.h"
#include "inode/FileSystem.h"
#include "tests/support/Eventually.h"

namespace {

// Buffers that fill the page pool: steal index 9, whose owner (never
// held for that index) refuses.
std::vector<bufmgr::Buffer*>* fillers = nullptr;
int fillerOwner = 0;
int refuseSteal(bufmgr::Buffer*, CacheObj*, int, int, uint16_t*) { return E_BUSY; }

void freeFillers() {
  if (fillers == nullptr) return;
  for (bufmgr::Buffer* b : *fillers) delete b;
  fillers->clear();
}

// The descriptor clock's sleeps, and what a sleep does.
struct Sleeps {
  static inline std::vector<std::string> reasons;
  static inline std::function<void()> onSleep;
  static inline bool heap = true;
};

class BufDesc : public BufWorld {
 protected:
  void SetUp() override {
    BufWorld::SetUp();
    if (HasFatalFailure()) return;
    savedClock_ = bufStealClock;
    savedIScan_ = bufmgr::BufferStealingFunctionsArray[bufmgr::StealIScanBuffer];
    Sleeps::reasons.clear();
    Sleeps::onSleep = nullptr;
    Sleeps::heap = true;
    bufStealClock.sleep = [](unsigned, const char* reason) {
      Sleeps::reasons.emplace_back(reason);
      if (Sleeps::onSleep) Sleeps::onSleep();
    };
    bufStealClock.heapAlloc = [](size_t n) { return Sleeps::heap ? malloc(n) : nullptr; };
    fillers = new std::vector<bufmgr::Buffer*>;
  }
  void TearDown() override {
    freeFillers();
    delete fillers;
    fillers = nullptr;
    bufmgr::setStealCallback(bufmgr::StealIScanBuffer, savedIScan_);
    bufStealClock = savedClock_;
    BufWorld::TearDown();
  }

  // Every piece of the pool taken by buffers that are never given up,
  // largest first.
  void fillPool() {
    bufmgr::setStealCallback(bufmgr::StealIScanBuffer, refuseSteal);
    const BufferType t = bufmgr::StealTypeToBufferType(bufmgr::StealIScanBuffer);
    for (int size = bufmgr::PrimaryDescAllocBytes; size >= bufmgr::PoolPageBytes; size /= 2)
      while (bufmgr::Buffer* b = bufmgr::newBuffer(size, t, bufmgr::StealIScanBuffer,
                                                     reinterpret_cast<CacheObj*>(&fillerOwner), 0, 1))
        fillers->push_back(b);
  }

  // The operation's lock on d given up: d stays cached, unlocked.
  void unlock(BufferDesc* d) {
    FSOperation* o = opOf(d);
    ASSERT_NE(o, nullptr);
    o->releaseBuffer(d->blockNum(), 0, lmNL);
  }
  // d's buffer of len bytes holding the valid window [off, off + n) of
  // the given bytes at buffer offset 0 (a small buffer when off > 0).
  static void fillWindow(BufferDesc* d, int len, int off, const std::string& data, BufferType t = BufData) {
    ASSERT_EQ(d->getDatabuf(len, t), E_OK);
    d->blockOffset = off;
    d->bufferOffset = 0;
    d->validBufferLength = int(data.size());
    d->initDataLength = off + int(data.size());
    memcpy(d->dataBufP->getDataP(), data.data(), data.size());
    d->dataValid = 1;
  }

 private:
  BufStealClock savedClock_{};
  bufmgr::StealCallback savedIScan_ = nullptr;
};

std::string pattern(int n) {
  std::string s(size_t(n), '\0');
  for (int i = 0; i < n; i++) s[size_t(i)] = char('A' + i % 26);
  return s;
}

TEST_F(BufDesc, AcquireCachesANewDescriptorAtTheFileListsHeadWithItsAddress) {
  const int32_t changes = f_->bufDescChangeCount;
  BufferDesc* a = acquire(f_, BwFull);
  BufferDesc* b = acquire(f_, BwLast, lmLX);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(globalFS->nBufferDescs.load(), 2);
  EXPECT_EQ(f_->bufDescHeadP, b);
  EXPECT_EQ(b->nextInFileP, a);
  EXPECT_EQ(f_->bufDescChangeCount, changes + 2);
  for (BufferDesc* d : {a, b}) {
    EXPECT_TRUE(d->cached);
    EXPECT_EQ(d->ofP, f_);
    EXPECT_TRUE(d->addrValid);
    EXPECT_FALSE(d->dataValid);
  }
  EXPECT_EQ(op()->activeMode, lmLX);
  EXPECT_EQ(b->blockNum(), BwLast);
  EXPECT_TRUE(b->synched == blockAddr(f_, BwLast));
  EXPECT_EQ(b->synched.nSubblocks, BwFragSubblocks);
  EXPECT_TRUE(b->assigned == b->synched);
  // Released and found again: the same descriptor, not counted twice.
  unlock(a);
  EXPECT_EQ(acquire(f_, BwFull), a);
  EXPECT_EQ(globalFS->nBufferDescs.load(), 2);
}

TEST_F(BufDesc, ADirtyBufferGrowsInAnExhaustedPoolKeepingItsDataAtItsBlockOffsets) {
  const struct {
    const char* name;
    int64_t block;
    bool heap;  // heap memory for the copy, else the block is written first
  } cases[] = {{"heap copy", BwFull, true}, {"written first", BwFull3, false}};
  const std::string data = pattern(2048);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferDesc* d = acquire(f_, c.block);
    ASSERT_NE(d, nullptr);
    ASSERT_NO_FATAL_FAILURE(fillWindow(d, 4096, 1024, data));
    d->markDirty();
    fillPool();
    ASSERT_FALSE(fillers->empty());
    Sleeps::heap = c.heap;
    Sleeps::reasons.clear();
    // Memory comes back while the data waits in the heap.
    Sleeps::onSleep = freeFillers;
    const Errno rc = d->getDatabuf(BwBlock, BufData);
    if (c.heap) {
      ASSERT_EQ(rc, E_OK);
      EXPECT_FALSE(Sleeps::reasons.empty());
      ASSERT_NE(d->dataBufP, nullptr);
      EXPECT_GE(d->dataBufP->getDataLen(), BwBlock);
      EXPECT_EQ(d->blockOffset, 0);
      EXPECT_EQ(window(d), (std::pair<int, int>{1024, 2048}));
      EXPECT_EQ(bytes(d, 1024, 2048), data);
      EXPECT_TRUE(d->isDirty());
      EXPECT_TRUE(f_->dioFlushNeeded);
    } else {
      // The data is on disk at its offsets; without memory the block
      // stays clean and empty.
      EXPECT_EQ(rc, E_NOMEM);
      EXPECT_FALSE(d->isDirty());
      EXPECT_FALSE(d->dataValid);
      const fsDiskAddr a = blockAddr(f_, c.block);
      for (int r = 0; r < a.nReplicas; r++)
        EXPECT_EQ(readReplica(a, r, BwBlockSectors).substr(1024, 2048), data) << "replica " << r;
    }
    freeFillers();
  }
}

TEST_F(BufDesc, ABufferLongEnoughMovesASmallWindowToItsBlockOffsets) {
  BufferDesc* d = acquire(f_, BwFull);
  const std::string data = pattern(1000);
  ASSERT_NO_FATAL_FAILURE(fillWindow(d, BwBlock, 512, data));
  bufmgr::Buffer* same = d->dataBufP;
  ASSERT_EQ(d->getDatabuf(4096, BufData), E_OK);
  EXPECT_EQ(d->dataBufP, same);
  EXPECT_EQ(d->blockOffset, 0);
  EXPECT_EQ(window(d), (std::pair<int, int>{512, 1000}));
  EXPECT_EQ(bytes(d, 512, 1000), data);
}

TEST_F(BufDesc, PassZeroOfTheLimitSparesDirtyAndStaleAddresses) {
  BufferDesc* dirtyAddr = acquire(f_, BwFull);
  BufferDesc* stale = acquire(f_, BwFull3);
  BufferDesc* clean = acquire(f_, BwLast);
  ASSERT_TRUE(dirtyAddr && stale && clean);
  dirtyAddr->addrDirty = 1;
  stale->synchedStale = 1;
  f_->metadata.staleDataBufs.fetch_add(1);
  for (BufferDesc* d : {dirtyAddr, stale, clean}) ASSERT_NO_FATAL_FAILURE(unlock(d));
  ASSERT_EQ(globalFS->nBufferDescs.load(), 3);
  globalFS->bufferDescLimit = 2;
  // The least recently used two come first and are passed over.
  EXPECT_EQ(BufferDesc::StealBufferDesc(), E_OK);
  EXPECT_TRUE(Sleeps::reasons.empty()) << "done within pass 0";
  EXPECT_FALSE(clean->cached);
  EXPECT_TRUE(dirtyAddr->cached);
  EXPECT_TRUE(stale->cached);
  EXPECT_EQ(globalFS->nBufferDescs.load(), 2);
  // Held again, so that the fixture discards them.
  EXPECT_EQ(acquire(f_, BwFull), dirtyAddr);
  EXPECT_EQ(acquire(f_, BwFull3), stale);
}

TEST_F(BufDesc, TheLimitFollowsThePoolAndTheConfiguredKey) {
  const struct {
    int64_t poolBytes;
    int configured;
    int limit;
  } cases[] = {
      {64 << 20, -1, 4096},      // unset: a descriptor per 16 KiB
      {64 << 20, 100000, 16384}, // set: at most one per 4 KiB
      {64 << 20, 1000, 1000},
      {4 << 20, -1, 512},        // never below 512
      {4 << 20, 600, 600},
  };
  for (const auto& c : cases) {
    CacheSizingInput in = cacheSizingInput();
    in.pagePool = c.poolBytes;
    in.maxBufferDescs = c.configured;
    EXPECT_EQ(sizeCaches(in).bufferDescLimitDesired, c.limit) << c.poolBytes << " " << c.configured;
  }
  // The table of the fixture's configured pool.
  EXPECT_EQ(globalFS->BufferHTP->maxFree, 32);
}

TEST_F(BufDesc, TheStealCallbacksSpareARereadBlockOnPassZero) {
  bufmgr::PageAllocator* pa = bufmgr::PagePoolP.load();
  ASSERT_NE(pa->historyP, nullptr);
  const struct {
    bufmgr::BufferStealFunctionIndex index;
    OpenFile* f;
    BufferType type;
  } cases[] = {{bufmgr::StealDataBuffer, f_, BufData}, {bufmgr::StealMetadataBuffer, dir_, BufMetadata}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    BufferDesc* d = acquire(c.f, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_NO_FATAL_FAILURE(fillWindow(d, 4096, 0, pattern(4096), c.type));
    bufmgr::Buffer* buf = d->dataBufP;
    EXPECT_EQ(buf->getStealIndex(), c.index);
    ASSERT_NO_FATAL_FAILURE(unlock(d));
    const uint32_t key =
        bufmgr::ReaccessKey(sg_->localId, c.f->metadata.inode.generation, int(inoOf(c.f)), 0);
    pa->mutex.acquire();
    pa->historyP->insert(key, 7);
    pa->mutex.release();
    bufmgr::StealCallback steal = bufmgr::BufferStealingFunctionsArray[c.index];
    uint16_t seq = 0;
    EXPECT_EQ(steal(buf, d, 0, 0, &seq), E_BUSY);
    EXPECT_EQ(seq, 7);
    EXPECT_EQ(buf->key, key);
    EXPECT_EQ(d->dataBufP, buf);
    EXPECT_TRUE(d->dataValid);
    // A later pass takes it: the clean descriptor goes with its buffer.
    EXPECT_EQ(steal(buf, d, 0, 1, &seq), E_OK);
    EXPECT_EQ(d->dataBufP, nullptr);
    EXPECT_FALSE(d->cached);
    delete buf;  // the engine's now
  }
}

TEST_F(BufDesc, AStealInAPanickedFileSystemDropsItsDirt) {
  BufferDesc* d = acquire(f_, BwFull);
  ASSERT_NE(d, nullptr);
  ASSERT_NO_FATAL_FAILURE(fillWindow(d, BwBlock, 0, pattern(BwBlock)));
  d->markDirty();
  EXPECT_EQ(f_->metadata.dirtyDataBufs.load(), 1);
  bufmgr::Buffer* buf = d->dataBufP;
  ASSERT_NO_FATAL_FAILURE(unlock(d));
  Errno first = E_OK;
  sg_->markPanicked(E_IO, &first);
  uint16_t seq = 0;
  EXPECT_EQ(bufmgr::BufferStealingFunctionsArray[bufmgr::StealDataBuffer](buf, d, 0, 1, &seq), E_OK);
  EXPECT_FALSE(d->isDirty());
  EXPECT_FALSE(d->isOnDirtyList);
  EXPECT_EQ(f_->metadata.dirtyDataBufs.load(), 0);
  EXPECT_EQ(globalFS->numBufsOnDirtyList[0].load() + globalFS->numBufsOnDirtyList[1].load(), 0);
  EXPECT_EQ(d->dataBufP, nullptr);
  EXPECT_FALSE(d->cached);
  sg_->clearPanicState();
  delete buf;
}

TEST_F(BufDesc, RecyclingABufferTheDescriptorDoesNotOwnChangesNothing) {
  BufferDesc* d = acquire(f_, BwFull);
  ASSERT_NO_FATAL_FAILURE(fillWindow(d, 4096, 0, pattern(4096)));
  ASSERT_NO_FATAL_FAILURE(unlock(d));
  bufmgr::Buffer* own = d->dataBufP;
  bufmgr::Buffer* other = bufmgr::newBuffer(4096, BufData, bufmgr::StealNeverFallBack, nullptr, 0, 6);
  ASSERT_NE(other, nullptr);
  BufferDesc loose;  // no file, in no table: a hold of the test's own
  loose.holdCount = 1;
  loose.dataBufP = other;
  const struct {
    const char* name;
    BufferDesc* d;
  } cases[] = {{"another's buffer", d}, {"no file", &loose}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t lockState = c.d->lk.lock_state;
    EXPECT_EQ(c.d->recycleDataBuffer(other, 0, 1, nullptr), E_NOENT);
    EXPECT_EQ(c.d->lk.lock_state, lockState) << "the block lock given back";
  }
  EXPECT_EQ(d->dataBufP, own);
  EXPECT_TRUE(d->dataValid);
  EXPECT_TRUE(d->cached);
  EXPECT_EQ(other->key, 0u);
  loose.dataBufP = nullptr;
  delete other;
  EXPECT_EQ(acquire(f_, BwFull), d);
}

TEST_F(BufDesc, CleaningADescriptorThatIsNotCachedDoesNothing) {
  BufferDesc d;
  bufmgr::Buffer* buf = bufmgr::newBuffer(4096, BufData, bufmgr::StealNeverFallBack, nullptr, 0, 6);
  ASSERT_NE(buf, nullptr);
  d.dataBufP = buf;
  d.bufferdataBlockNum = 5;
  d.addrValid = 1;
  d.dataValid = 1;
  d.validBufferLength = 100;
  d.synched = blockAddr(f_, BwFull);
  const int cached = globalFS->nBufferDescs.load();
  d.cleanBuffer(0);
  EXPECT_EQ(d.dataBufP, buf);
  EXPECT_EQ(d.blockNum(), 5);
  EXPECT_TRUE(d.addrValid && d.dataValid);
  EXPECT_EQ(d.validBufferLength, 100);
  EXPECT_TRUE(d.synched == blockAddr(f_, BwFull));
  EXPECT_EQ(globalFS->nBufferDescs.load(), cached);
  d.dataBufP = nullptr;
  delete buf;
}

TEST_F(BufDesc, TheDumpShowsEachFileSystemAndADescriptorsState) {
  BufferDesc* d = acquire(f_, BwLast);
  ASSERT_NE(d, nullptr);
  ASSERT_NO_FATAL_FAILURE(fillWindow(d, 4096, 0, pattern(100)));
  d->markDirty();
  const std::string out = captured([d] { d->xcdb(); });
  for (const char* line : {"  BufferDesc: ",
                           "    addrValid 1 dataValid 1 addrDirty 0 synchedStale 0 dataDirty 1 ioState 0 smallBufferUse 0\n",
                           "    prefetched 0 writebehind 0 ownerInstP 0x0 (0x0)\n", " data block 4\n",
                           "    blockOffset 0 bufferOffset 0 validBufferLength 100 initDataLength 100\n",
                           "    assigned disk addr: 4 subblocks,", "    synched disk addr: 4 subblocks,", " bufLen 4096\n",
                           " syncNum 0 isOnDirtyList 1\n", " list=none\n", "    dataCopiedSnapId 0\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("dsPrefetchBufState"), std::string::npos) << out;
  // A file system is shown once it has its file-system object.
  EXPECT_EQ(captured(QVSDumpBuffers).find("Buffers for stripe group"), std::string::npos);
  sg_->fsP = FileSystem::newFileSystem(sg_);
  ASSERT_NE(sg_->fsP, nullptr);
  const std::string all = captured(QVSDumpBuffers);
  delete sg_->fsP;
  sg_->fsP = nullptr;
  EXPECT_NE(all.find(std::string("\nBuffers for stripe group ") + sg_->getFullName() + ":\n"), std::string::npos) << all;
}

TEST_F(BufDesc, AReservationBeyond256WaitsForARelease) {
  // Waits as a daemon thread, without the mutex lists: the pool's segment
  // goes with each test, and a mutex linked from it would outlive it.
  DaemonShuttingDown = 0;
  SharedSegmentValid = 1;
  KernelSynch::kxThreadInitOrTerm(0);
  BufferDesc::GetDescriptorReservation(MaxBufDescReservations);
  std::atomic<bool> got{false};
  std::thread t([&] {
    BufferDesc::GetDescriptorReservation(1);
    got = true;
  });
  waitUntil([] { return BufferDesc::reservationWaiters() == 1; });
  EXPECT_FALSE(got.load());
  EXPECT_EQ(BufferDesc::reservedNow(), MaxBufDescReservations);
  BufferDesc::ReleaseDescriptorReservation(MaxBufDescReservations);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(BufferDesc::reservedNow(), 1);
  BufferDesc::ReleaseDescriptorReservation(1);
}

}  // namespace
