// A node's cached allocation regions: finding and locking, grants from the
// manager, release after use, the use count that keeps a region alive while
// its lock is dropped, the update messages to the manager and the deletion
// of a region, and a stress run of them all on a few regions.

#include "fs/SGAllocMapRegions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "lockmgr/SharedHashTab.h"
#include "tests/lockmgr/LockWorld.h"
#include "fs/fsDiskAddr.h"
#include "tasking/threads/Thread.h"
#include "tests/support/DumpCapture.h"
#include "tests/support/Eventually.h"

namespace {

// Whether a region is owned or remote is decided by comparing its owner with Me, which localNode()
// reports. A grant to Me goes on ownedList and one to Other on remoteList.
constexpr uint32_t Me = 0x0A000001;
constexpr uint32_t Other = 0x0A000002;
// Valid region numbers run from 0 to 299. The number 300 itself is the first one lockRegion() must
// refuse, and a test uses it for that.
constexpr uint32_t NRegions = 300;
// Serves purely as an identity, handed to the map and to the table lookup. No object exists at
// this address, so test code must not dereference it.
StripeGroup* const fs1 = reinterpret_cast<StripeGroup*>(0x1000);

// Disks 0 and 1 hold data and metadata (groups 1 and 2), disk 2 only
// metadata (group 3), disk 3 is NotInUse.
class FourDisks : public AllocDiskTable {
 public:
  int32_t nDisks() const override { return 4; }
  // There is no bounds check, so i has to stay within 0 to nDisks() - 1. Each group number is the
  // disk number plus one: free space on disk 0 therefore shows up as mask bit 1u << 1, and space
  // on disk 2 as 1u << 3.
  AllocDiskInfo disk(int32_t i) const override {
    static const AllocDiskInfo d[4] = {{AllocDiskInUse, true, true, 1},
                                       {AllocDiskInUse, true, true, 2},
                                       {AllocDiskInUse, false, true, 3},
                                       {AllocDiskNotInUse, true, true, 4}};
    return d[i];
  }
};

// The rest of the map, as the region half sees it: what it was asked to do.
class FakeMap : public SGAllocMapCalls {
 public:
  const AllocDiskTable& disks() override { return diskTable; }
  void resetAllocDisksBitmap() override { bitmapResets++; }
  void updateAllocFreeSpace(int32_t, bool, int32_t, int32_t) override {}
  std::atomic<int> bitmapResets{0};
  // Each segment: 1000 subblocks of data and metadata, 100 free whole and
  // 5 free fragment subblocks on disk 0.
  Errno getSegmentFreeSpace(AllocRegion*, int32_t, AllocRegionFreeSpace* f) override {
    // Segment work must run without the map mutex. This check turns a caller that kept it into a
    // test failure instead of a rare stall.
    EXPECT_FALSE(map->mainHeldByMe());
    segReads++;
    // The capacities have to grow before update() is called, because update() answers E_INVAL for
    // a figure above its capacity. On a fresh record, 100 free subblocks of a capacity of 0 would
    // be refused.
    f->max += 1000;
    f->data += 1000;
    f->meta += 1000;
    // Going through update() keeps the group masks in step with the figures. Four segments add up
    // to 400 whole subblocks and 20 in fragments, which is where the tests get free data 400 and
    // free metadata 400 + 20 = 420.
    return f->update(diskTable, 0, true, true, 100, 5);
  }
  std::atomic<int> segReads{0};
  FourDisks diskTable;
  bool panicked() override { return panic.load(); }
  uint32_t localNode() override { return Me; }
  // A region's figures count as valid while its dataVersion equals this value. Tests write 5 into
  // a region to make its figures valid and 4 to make them stale; a newly granted region has -1.
  int32_t dataVersion() override { return 5; }
  // Sets the length of a region's segList, and explains the factor 4 in the expected read counts:
  // one computation of a region's figures reads four segments.
  int32_t segmentsPerRegion() override { return 4; }
  // This is the stamp that local use leaves in localPeriod and that a sent update leaves in
  // updateSent. Tests set localPeriod to 0 to make a region look unused lately.
  uint32_t syncPeriod() override { return 3; }
  // The map stamps an access under its mutex (it moves the region on its list).
  void setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld) override {
    // The flag and the actual holder must agree. A flag of 0 while the mutex is held would make
    // this thread lock it twice, and a flag of 1 without it would change the region unprotected.
    EXPECT_EQ(map->mainHeldByMe(), mainHeld != 0);
    if (!mainHeld) map->lockMain();
    r->accessTypes |= kind;
    // Allocation and deallocation alone refresh localPeriod. A management access is recorded in
    // accessTypes but does not make the region look recently used.
    if (kind & (accLocalAlloc | accLocalDealloc)) r->localPeriod = syncPeriod();
    if (!mainHeld) map->unlockMain();
  }
  void resetCursorAccess() override { cursorResets++; }
  void serializeAllocMgrRecovery() override { EXPECT_TRUE(map->mainHeldByMe()); }
  void serializeAllocMgrRecoveryComplete() override {}
  // Reports the map's own current mgrChangeCount, so at the moment of the call the manager seen
  // through this interface is the one the map already knows.
  void getAllocMgrAddr(uint32_t* addr, int32_t* count) override {
    *addr = 0x0A000009;
    *count = map->mgrChangeCount;
  }
  // Sums what the map passes over all calls, so a test can compare one total with the deltas it
  // put into many regions.
  void updateStatCounters(AllocRegion*, int64_t d, int64_t m) override {
    statData += d;
    statMeta += m;
  }
  void fillCStatus(allocCStatus* s) override { s->nActiveRegions = 7; }
  // Marks at most one region at a time as having queued frees. That is enough to make it unclean
  // even when none of its segments has changes.
  bool hasQueuedFrees(AllocRegion* r) override { return queuedFor.load() == r; }
  Errno flushDeallocRegion(int, AllocRegion*, int64_t) override { return E_OK; }
  void discardQueuedFrees(AllocRegion* r, int64_t*, int64_t*) override {
    // Called by every deletion: no region is deleted while a thread still
    // works on it.
    EXPECT_EQ(r->inUse.load(), 0);
  }
  // The two figures are arbitrary but distinct, so that the dump test can tell the subblock count
  // 24 from the sequence number 9. A region other than queuedFor reports 0 for both.
  void deallocQueueFigures(AllocRegion* r, int32_t* subblocks, int64_t* firstSeq) override {
    *subblocks = queuedFor.load() == r ? 24 : 0;
    *firstSeq = queuedFor.load() == r ? 9 : 0;
  }
  void displayDeallocQueue(AllocRegion*) override { dprintf("      count 1 subblocks 24\n"); }
  // Each segment: 10 whole and 2 fragment subblocks free on disks 0 and 2.
  Errno collectSegmentPerDisk(AllocRegion*, int32_t, freeInfoPerDisk* perDisk, int32_t n) override {
    EXPECT_FALSE(map->mainHeldByMe());
    EXPECT_EQ(n, diskTable.nDisks());
    perDiskReads++;
    // The read is counted before this test, but nothing has been added to perDisk yet, so a
    // failing segment contributes no figures.
    if (failPerDisk.load()) return E_IO;
    // The figures are added, not assigned, because one array collects all segments of a region.
    // After four segments disk 0 stands at 4 * 10 = 40 full blocks and 4 * 2 = 8 subblocks, and
    // disks 1 and 3 stay at 0.
    for (int d : {0, 2}) {
      perDisk[d].fullBlocks += 10;
      perDisk[d].subblocks += 2;
    }
    return E_OK;
  }
  std::atomic<int> perDiskReads{0};
  std::atomic<bool> failPerDisk{false};

  // Segments: what was written, dropped with changes unwritten, ended.
  struct FakeSeg {
    // The owning region lets the segment calls check that region's flags and use count while they
    // work on the segment.
    AllocRegion* r;
    int32_t seg;
    bool dirty = false;
    bool cached = true;
  };
  // An AllocSegment pointer in these tests is really a FakeSeg made by newSegment(). The cast
  // holds just for such pointers, and nothing may use them as true AllocSegment objects.
  static FakeSeg* fakeSeg(AllocSegment* s) { return reinterpret_cast<FakeSeg*>(s); }
  // The fake keeps ownership through the live set: destroySegment() takes a segment out and frees
  // it, and the destructor frees whatever is left. The mutex is needed because several threads
  // create segments in the stress test.
  Errno newSegment(AllocRegion* r, int32_t seg, AllocSegment** out) override {
    auto* f = new FakeSeg{r, seg};
    std::lock_guard<std::mutex> g(segMutex);
    live.insert(f);
    *out = reinterpret_cast<AllocSegment*>(f);
    return E_OK;
  }
  // The segments of the regions still cached when the test ends.
  ~FakeMap() override {
    for (FakeSeg* f : live) delete f;
  }
  std::mutex segMutex;
  std::set<FakeSeg*> live;
  void destroySegment(AllocSegment* s) override {
    FakeSeg* f = fakeSeg(s);
    // No region is emptied while a thread still works on it.
    if (f->r->flags & RgBeingDeleted) {
      EXPECT_EQ(f->r->inUse.load(), 0);
    }
    destroyed++;
    // Counts changes lost without a write. recycle() is expected to raise it, while a flush
    // followed by a drop is not, since the flush clears dirty first.
    if (f->dirty) droppedDirty++;
    {
      std::lock_guard<std::mutex> g(segMutex);
      live.erase(f);
    }
    delete f;
  }
  // The order of steps matters: the optional stall comes first, then the failure, and the dirty
  // flag is cleared last. A failed write therefore leaves the segment dirty, and the region still
  // counts as unclean afterwards.
  Errno flushSegment(AllocSegment* s, bool discard) override {
    EXPECT_FALSE(map->mainHeldByMe());
    // A two-way handshake with a test: flushing tells it that a thread has reached the write, and
    // the thread then spins until blockFlush is cleared. A test that sets blockFlush must clear it
    // again or the writer spins forever.
    if (blockFlush.load()) {
      flushing = true;
      while (blockFlush.load()) std::this_thread::yield();
    }
    // Fails for clean segments as well. This lets a test separate a failed write that would lose
    // changes from one that loses nothing.
    if (failWrite.load()) return E_IO;
    FakeSeg* f = fakeSeg(s);
    // Flushing a clean segment succeeds without being counted, so written gives the number of
    // segments whose changes were actually saved.
    if (f->dirty) written++;
    f->dirty = false;
    if (discard) f->cached = false;
    return E_OK;
  }
  // Both clean tests answer from the one dirty flag, and the number passed here is ignored.
  // Changes to a FakeSeg carry no sequence of their own.
  bool segmentClean(AllocSegment* s, int64_t) override { return !fakeSeg(s)->dirty; }
  bool segmentDataClean(AllocSegment* s) override { return !fakeSeg(s)->dirty; }
  int32_t segmentNumber(const AllocSegment* s) override {
    return reinterpret_cast<const FakeSeg*>(s)->seg;
  }
  void dumpSegment(AllocSegment* s, int) override { dprintf("    segment %d\n", fakeSeg(s)->seg); }
  // Spreads disks over the four segments: disk 2 gives segment 2, and disk 5 would give segment 1.
  // The allocation test relies on the first when it looks at lastAllocSeg.
  int32_t segmentOfDisk(int32_t disk) override { return disk % 4; }
  // Segment allocation: the subblock given by nextSubblock, or its error.
  Errno allocInSegment(AllocSegment* s, int32_t, int32_t, int64_t* logArg, int64_t* subblock) override {
    EXPECT_FALSE(map->mainHeldByMe());
    // The map must have raised the use count before it dropped the region's lock for the segment
    // work. Otherwise a deletion could free the segment in the middle of the call.
    EXPECT_GT(fakeSeg(s)->r->inUse.load(), 0);
    lastAllocSeg = fakeSeg(s)->seg;
    *logArg = 4242;
    *subblock = nextSubblock.load();
    // Both results are stored even when an error is returned. Tests can so check that the caller
    // passes logArg on in every outcome, yet does not build an address from the subblock of a
    // failed call.
    return allocErr.load();
  }
  uint64_t allocSubblk2DiskSector(uint32_t regNo, int64_t subblock, int32_t diskNum) override {
    // Keeps the three inputs readable in the result. Region 97, subblock 12 and disk number 3 give
    // 9700000 + 120 + 3 = 9700123.
    return uint64_t(regNo) * 100000 + uint64_t(subblock) * 10 + uint64_t(diskNum);
  }
  std::atomic<int64_t> nextSubblock{0};
  std::atomic<Errno> allocErr{E_OK};
  std::atomic<int> lastAllocSeg{-1};
  std::atomic<int> destroyed{0}, droppedDirty{0}, written{0};

  // Guarded by the map mutex: tests fill it with the mutex held, and cursorView() checks that its
  // caller holds it too.
  AllocCursorView cursors[AllocCursorCount] = {};
  void cursorView(int c, AllocCursorView* v) override {
    EXPECT_TRUE(map->mainHeldByMe());
    *v = cursors[c];
  }
  // Each call gives a larger stamp than the one before, starting at 101. The current value of
  // amStamp is thus the stamp of the latest pass, which a test uses to join that pass again.
  uint64_t newAMTime() override { return ++amStamp; }
  std::atomic<uint64_t> amStamp{100};

  // Helper threads are recorded; a test runs their bodies.
  struct Helper {
    uint32_t name;
    void (*body)(void*);
    void* arg;
  };
  // The caller holds the map mutex, so the body cannot be run right here. It is either kept for
  // runHelpers() or started in its own thread, where it can wait for the mutex until the caller
  // lets go. A refused start records nothing.
  bool startHelperThread(uint32_t name, void (*body)(void*), void* arg) override {
    EXPECT_TRUE(map->mainHeldByMe());
    std::lock_guard<std::mutex> g(helperMutex);
    if (refuseThreads) return false;
    started.push_back(name);
    if (runNow) running.emplace_back(body, arg); else helpers.push_back({name, body, arg});
    return true;
  }
  // The threads are moved out under helperMutex but joined without it. Joining with it held could
  // deadlock, because a helper may itself call startHelperThread(), which takes the same mutex.
  void joinRunning() {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> g(helperMutex);
      ts.swap(running);
    }
    for (std::thread& t : ts) t.join();
  }
  void helperThreadDone() override { helpersDone++; }
  // flagHolds is a balance that must return to 0 once all helpers have ended. flagNoYield is a
  // running total of the requests made with noYield, and is not lowered by the unlock.
  void lockAllocFlagShared(bool noYield) override {
    flagHolds++;
    if (noYield) flagNoYield++;
  }
  void unlockAllocFlagShared() override { flagHolds--; }
  // The started list is not emptied when helpers run, so the answer is a total since the start of
  // the test. Tests that start helpers in several rounds compare differences.
  int startedNamed(uint32_t name) {
    std::lock_guard<std::mutex> g(helperMutex);
    return int(std::count(started.begin(), started.end(), name));
  }
  // Runs, each in a thread of its own, the helpers recorded so far.
  void runHelpers() {
    // The recorded helpers are taken out first, so those that the running bodies start are
    // recorded for a later call. All threads are joined before returning, which lets the caller
    // check counters right away.
    std::vector<Helper> hs;
    {
      std::lock_guard<std::mutex> g(helperMutex);
      hs.swap(helpers);
    }
    std::vector<std::thread> ts;
    for (const Helper& h : hs) ts.emplace_back(h.body, h.arg);
    for (std::thread& t : ts) t.join();
  }
  std::mutex helperMutex;
  std::vector<Helper> helpers;
  std::vector<uint32_t> started;
  std::vector<std::thread> running;
  bool refuseThreads = false;
  // Helpers run at once in threads of their own, else when runHelpers says.
  bool runNow = false;
  std::atomic<int> helpersDone{0}, flagHolds{0}, flagNoYield{0};
  std::atomic<AllocRegion*> queuedFor{nullptr};
  // Plays the manager as well: it records the shape of the message and delivers the reply from
  // inside the send. When flushChangedList() returns, the replies are already handled and the use
  // counts lowered.
  Errno sendUpdateRequest(uint32_t, int32_t, char* buf, int len, int, int) override {
    EXPECT_FALSE(map->mainHeldByMe()) << "no map mutex across a send";
    const auto* m = reinterpret_cast<const allocMsgUpdateRegion*>(buf);
    {
      std::lock_guard<std::mutex> g(sentMutex);
      sentLens.push_back(len);
      sentN.push_back(m->n);
      sentD.push_back(int(m->nDisks));
    }
    // At least one element is made even for a message without entries, so the pointer given to
    // finishUpdateRequest() refers to an array in every case.
    std::vector<int32_t> errs(size_t(m->n > 0 ? m->n : 1), 0);
    // Just the first entry fails while the send as a whole succeeds, which is the mix of results
    // that the entry error test is after.
    if (replyEntryError.load() && m->n > 0) errs[0] = E_INVAL;
    map->finishUpdateRequest(0, m, errs.data());
    return E_OK;
  }
  Errno sendUpdateForDelete(AllocRegion*, uint32_t, int32_t) override {
    EXPECT_FALSE(map->mainHeldByMe());
    // Tells apart deletions that were reported to the manager from those that stayed local, such
    // as the dropping of a region owned by another node.
    deleteSends++;
    return E_OK;
  }

  // Set by the fixture after construction, since the map needs the fake's address first and the
  // two refer to each other.
  SGAllocMapRegions* map = nullptr;
  // These switches are atomic because a test flips them while worker threads are inside the calls
  // that read them.
  std::atomic<bool> panic{false}, blockFlush{false}, flushing{false}, failWrite{false};
  std::atomic<bool> replyEntryError{false};
  std::atomic<int> cursorResets{0}, deleteSends{0};
  std::atomic<int64_t> statData{0}, statMeta{0};
  std::mutex sentMutex;
  std::vector<int> sentLens, sentN, sentD;
};

class AllocRegionTest : public testing::Test {
 protected:
  // Members are constructed before this body runs, so the map's address can be handed to the fake
  // here. The region table must exist before a test grants its first region.
  AllocRegionTest() {
    table = allocRegionClassInit();
    fake.map = &map;
  }
  ~AllocRegionTest() override {
    // Helpers may still be working on regions, so they have to end before the table and its
    // objects are deleted.
    fake.joinRunning();
    deleteTableAndObjects(table);
  }

  // Everything not set here is zero, including status and both group masks. A new region starts
  // with 100 free data and 50 free metadata subblocks, the base of the sums expected later.
  AllocRegionInfo infoFor(uint32_t regNo, uint32_t owner, int64_t data = 100) {
    AllocRegionInfo i{};
    i.region = regNo;
    i.owner = owner;
    i.freeData = data;
    i.freeMeta = 50;
    return i;
  }
  // A region granted as the manager's reply grants it, then released.
  AllocRegion* grant(uint32_t regNo, uint32_t owner = Me, uint32_t kind = accLocalAlloc) {
    const AllocRegionInfo i = infoFor(regNo, owner);
    const uint64_t t = 77;
    AllocRegion* r = nullptr;
    // initRegion() hands the region back locked. It is unlocked below and returned as a plain
    // pointer, which is good only as long as the region stays cached.
    EXPECT_EQ(map.initRegion(regNo, map.mgrChangeCount, kind, &t, &i, &r), E_OK);
    if (r != nullptr) map.unlockRegion(r);
    return r;
  }
  // Segment seg of region r made, with unwritten changes when dirty.
  FakeMap::FakeSeg* addSegment(AllocRegion* r, int32_t seg, bool dirty) {
    // The region stays usable without a raised use count here, because these tests create segments
    // while no other thread can delete it, or while they hold its lock.
    AllocSegment* s = nullptr;
    EXPECT_EQ(map.getAllocSegmentP(r, seg, AllocSegCreate, &s), E_OK);
    if (s == nullptr) return nullptr;
    FakeMap::fakeSeg(s)->dirty = dirty;
    return FakeMap::fakeSeg(s);
  }
  // A thread waits on the map's condition c.
  bool waitsOn(ThCond& c) {
    // The count is read with the map mutex held, so a thread counted here cannot be holding it: it
    // has really gone to sleep. Tests poll this instead of sleeping for a fixed time.
    map.lockMain();
    const bool waiting = c.waitCount > 0;
    map.unlockMain();
    return waiting;
  }
  bool cachedEntry(uint32_t regNo) {
    CacheObj* o = nullptr;
    // The first two words are the same numbers the map was constructed with, and the last is the
    // region number. A key built otherwise would miss entries the map had made.
    const ObjKey key{{0xA1, 0xB2, 0, regNo}};
    if (table->lookupAndHold(&o, key, fs1, 0) != E_OK) return false;
    // A successful lookup leaves a hold on the object. It is given back before answering, so that
    // the question itself does not keep the entry in use.
    o->cacheObjReleM();
    return true;
  }

  LockWorld world;
  SharedHashTab* table;
  FakeMap fake;
  // Declared after the fake whose address it takes, so it is also destroyed before it. Swapping
  // the two declarations would break both ends.
  SGAllocMapRegions map{fs1, 0xA1, 0xB2, NRegions, &fake};
};

TEST_F(AllocRegionTest, TableIsClassSevenWithoutTokens) {
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->objClass, ocAllocRegion);
  EXPECT_EQ(table->needToken, 0u);
  EXPECT_EQ(table->nBuckets, 10000);
  EXPECT_EQ(table->maxFree, 32);
  EXPECT_EQ(table->maxCompact, 0);
  EXPECT_EQ(ObjTypeClassTab[otAlloc], ocAllocRegion);
  ASSERT_NE(ObjTypeCallbackTab[otAlloc].revoke, nullptr);
  // Regions are cached without tokens, so no revoke should ever reach them. The callback is still
  // registered, and the process must stop with this message if it is called.
  EXPECT_DEATH(ObjTypeCallbackTab[otAlloc].revoke(nullptr, nullptr, lmNL, nullptr, 0, nullptr, 0,
                                                  nullptr, nullptr),
               "token_revoke called for allocRegion NOT backed by tokens");
}

TEST_F(AllocRegionTest, LockRegionOfUnknownOrOutOfRangeNumbers) {
  struct Case {
    uint32_t regNo;
    int flags;
    Errno want;
    bool entryLeft;
  } cases[] = {
      {12, 0, E_NOENT, true},            // never seen: 2, left unlocked
      {NRegions, 0, E_INVAL, false},     // beyond the map: refused before a table entry
      {0xFFFFFFFF, SGAllocMapRegions::LockUninitOk, E_INVAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regNo);
    // Starts as a non-null pointer on purpose: the check for null below then proves that
    // lockRegion() clears the result on failure, rather than leaving it as it was.
    AllocRegion* r = reinterpret_cast<AllocRegion*>(1);
    EXPECT_EQ(map.lockRegion(c.regNo, c.flags, accLocalAlloc, &r), c.want);
    EXPECT_EQ(r, nullptr);
    if (c.want == E_NOENT) {
      // Nothing was left locked: the uninitialised object can be had at once.
      ASSERT_EQ(map.lockRegion(c.regNo, SGAllocMapRegions::LockUninitOk, accMgmt, &r), E_OK);
      // LockUninitOk hands out the entry although it has no information yet, and cached is 0 to
      // show that. Without the flag the same entry gives E_NOENT.
      EXPECT_EQ(r->cached, 0);
      map.unlockRegion(r);
    } else {
      EXPECT_FALSE(cachedEntry(c.regNo));
    }
  }
}

// Follows one region through a first grant, a repeat, a move to another node and an outdated
// grant. What initRegion() does depends on whether the owner changed and whether the manager count
// is current.
TEST_F(AllocRegionTest, GrantsAndRepeatedInformation) {
  AllocRegion* r = grant(5);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->flags & RgOwned);
  EXPECT_EQ(map.ownedList.count, 1);
  EXPECT_EQ(fake.cursorResets.load(), 1);
  EXPECT_EQ(r->amTime, 77u);
  EXPECT_EQ(int64_t(r->info.freeData), 100);
  EXPECT_EQ(r->nSegs, 4);

  // The same owner again: nothing of the information is taken over.
  AllocRegionInfo again = infoFor(5, Me, 999);
  // Differs from the 77 of the first grant, so an unchanged amTime shows that the repeated
  // information was ignored as a whole.
  uint64_t t2 = 88;
  AllocRegion* r2 = nullptr;
  ASSERT_EQ(map.initRegion(5, map.mgrChangeCount, accMgmt, &t2, &again, &r2), E_OK);
  EXPECT_EQ(r2, r);
  EXPECT_EQ(int64_t(r->info.freeData), 100);
  EXPECT_EQ(r->amTime, 77u);
  EXPECT_EQ(r->prevOwner, AllocNoNode);
  EXPECT_EQ(map.ownedList.count, 1);
  map.unlockRegion(r2);

  // Given to another node: history shifts, remote list.
  AllocRegionInfo away = infoFor(5, Other, 40);
  ASSERT_EQ(map.initRegion(5, map.mgrChangeCount, accMgmt, &t2, &away, &r2), E_OK);
  // The earlier owner moves into prevOwner when the owner changes, and the region changes lists in
  // the same step. It must not be counted on both.
  EXPECT_EQ(r->prevOwner, Me);
  EXPECT_TRUE(r->flags & RgRemote);
  EXPECT_EQ(map.ownedList.count, 0);
  EXPECT_EQ(map.remoteList.count, 1);
  map.unlockRegion(r2);

  // A grant under an old manager count leaves the region as it was.
  AllocRegionInfo back = infoFor(5, Me, 1);
  // A count one below the current one stands for a reply from an earlier manager. It gives
  // E_NOT_LEADER, a null result, and neither figures nor list membership change.
  ASSERT_EQ(map.initRegion(5, map.mgrChangeCount - 1, accMgmt, &t2, &back, &r2), E_NOT_LEADER);
  EXPECT_EQ(r2, nullptr);
  EXPECT_EQ(r->info.owner, Other);
  EXPECT_EQ(int64_t(r->info.freeData), 40);
  EXPECT_EQ(map.remoteList.count, 1);
  EXPECT_FALSE(map.mainHeldByMe());
  AllocRegion* r3 = nullptr;
  ASSERT_EQ(map.lockRegion(5, 0, accMgmt, &r3), E_OK) << "left unlocked";
  map.unlockRegion(r3);
}

TEST_F(AllocRegionTest, GrantClearsTransientStatusBits) {
  AllocRegionInfo i = infoFor(9, Me);
  // The status word is stored big-endian, hence the byte swap both here and in the check. Of the
  // bits set, AllocFlagR and the low value 3 must survive the grant, and the others are cleared.
  i.status = __builtin_bswap32(AllocFlagF | AllocFlagD | AllocFlagC | AllocFlagP | AllocFlagB |
                               AllocFlagS | AllocFlagR | 3);
  AllocRegion* r = nullptr;
  ASSERT_EQ(map.initRegion(9, map.mgrChangeCount, accMgmt, nullptr, &i, &r), E_OK);
  EXPECT_EQ(__builtin_bswap32(r->info.status), AllocFlagR | 3);
  map.unlockRegion(r);
}

// Two rules meet here. Local allocation or deallocation keeps the region cached and puts it on the
// changed list, while other uses drop it. A dropped region is reported to the manager if this node
// owns it, and not otherwise.
TEST_F(AllocRegionTest, ReleaseAfterUseDropsOrKeeps) {
  struct Case {
    uint32_t kind;
    uint32_t owner;
    bool kept;
    int deleteSends;
  } cases[] = {
      {accMgmt, Me, false, 1},
      {accRecovery, Other, false, 0},  // owned elsewhere: nothing to the manager
      {accLocalAlloc, Me, true, 0},
      {accLocalDealloc, Other, true, 0},
  };
  uint32_t regNo = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(allocAccessName(c.kind));
    const int sends = fake.deleteSends.load();
    const AllocRegionInfo i = infoFor(regNo, c.owner);
    AllocRegion* r = nullptr;
    ASSERT_EQ(map.initRegion(regNo, map.mgrChangeCount, c.kind, nullptr, &i, &r), E_OK);
    EXPECT_EQ(map.unlockAndDeleteRegion(r, E_OK, 0), E_OK);
    AllocRegion* again = nullptr;
    EXPECT_EQ(map.lockRegion(regNo, 0, accMgmt, &again), c.kept ? E_OK : E_NOENT);
    if (again != nullptr) {
      EXPECT_TRUE(again->flags & RgOnChanged);
      map.unlockRegion(again);
    }
    EXPECT_EQ(fake.deleteSends.load() - sends, c.deleteSends);
    // Each row gets a fresh number, so a region kept by one row cannot affect the next.
    regNo++;
  }
  EXPECT_EQ(map.deletedList.count, 0);
  // Two rows keep their region: region 22 on the owned list and region 23 on the remote list.
  EXPECT_EQ(map.ownedList.count + map.remoteList.count, 2);
}

TEST_F(AllocRegionTest, DeletionLockWaitsForDeletionInProgress) {
  AllocRegion* r = grant(30, Me, accMgmt);
  // The deletion needs a segment to flush, or it would never reach the stall in flushSegment()
  // that the test waits for.
  addSegment(r, 0, false);
  fake.blockFlush = true;
  std::thread deleter([&] {
    AllocRegion* d = nullptr;
    ASSERT_EQ(map.lockRegion(30, 0, accMgmt, &d), E_OK);
    EXPECT_EQ(map.unlockAndDeleteRegion(d, E_OK, 0), E_OK);
  });
  waitUntil([&] { return fake.flushing.load(); });
  EXPECT_TRUE(r->flags & RgBeingDeleted);
  std::atomic<Errno> got{E_OK};
  std::atomic<bool> done{false};
  std::thread second([&] {
    AllocRegion* d = nullptr;
    // The accDeletion request may be blocked first on the region's lock and then on the deletion.
    // It must end with E_NOENT and no region, and the deletion must be reported to the manager
    // once, not twice.
    got = map.lockRegion(30, 0, accDeletion, &d);
    done = true;
  });
  // The deleting thread holds the lock while it writes: the second thread
  // waits for the lock, then for the deletion.
  fake.blockFlush = false;
  deleter.join();
  second.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(got.load(), E_NOENT);
  EXPECT_EQ(fake.deleteSends.load(), 1);
}

TEST_F(AllocRegionTest, RelinquishedRegionWaitsForItsDeletionThenIsGone) {
  AllocRegion* r = grant(31, Me, accMgmt);
  AllocRegion* d = nullptr;
  ASSERT_EQ(map.lockRegion(31, 0, accMgmt, &d), E_OK);
  // Set while the region is locked. From here on a normal lockRegion() waits on regionWaitCond
  // instead of returning the region.
  d->flags |= RgRelinqed;
  map.unlockRegion(d);
  std::atomic<Errno> got{E_OK};
  std::thread waiter([&] {
    AllocRegion* w = nullptr;
    got = map.lockRegion(31, 0, accLocalAlloc, &w);
  });
  waitUntil([&] { return waitsOn(map.regionWaitCond); });
  // The deletion ends: the waiter looks again and finds nothing.
  r->objMutex.acquire();
  // The test plays the deleting thread and takes the exclusive lock directly, since lockRegion()
  // would wait on the flag just set. It can be granted because the waiter gave up its own lock
  // before going to sleep.
  ASSERT_EQ(r->lk.modify_lock_vorle(r, lmNL, lmXW, 0), E_OK);
  // The hold and the heldMode below are what lockRegion() would have left behind. They are set by
  // hand so that finishDeleteRegionM() finds the region as a normal holder would pass it.
  r->holdCount++;
  r->objMutex.release();
  r->heldMode = lmXW;
  map.lockMain();
  map.finishDeleteRegionM(r);
  map.unlockMain();
  waiter.join();
  EXPECT_EQ(got.load(), E_NOENT);
}

TEST_F(AllocRegionTest, DeleterWaitsForUseCount) {
  addSegment(grant(40, Me, accMgmt), 1, false);
  AllocRegion* user = nullptr;
  ASSERT_EQ(map.lockRegion(40, 0, accMgmt, &user), E_OK);
  // Raises the use count before the lock is dropped. The deleter can now lock the region, but it
  // may not empty it until the count is back at 0.
  map.holdAndUnlock(user);  // as before I/O
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    AllocRegion* d = nullptr;
    ASSERT_EQ(map.lockRegion(40, 0, accMgmt, &d), E_OK);
    map.lockMain();
    // Called with the map mutex held, and sleeps inside on regionWaitCond. The region's lock must
    // be let go during that wait, because the user needs it to finish.
    EXPECT_EQ(map.prepareToDeleteRegionM(d, E_OK, 0), E_OK);
    map.unlockMain();
    deleted = true;
  });
  waitUntil([&] { return waitsOn(map.regionWaitCond); });
  EXPECT_FALSE(deleted.load());
  // Takes the lock back and lowers the use count. The E_OK means that the region is still there,
  // which is what the raised count guaranteed; the deleter goes on once the region is unlocked.
  ASSERT_EQ(map.relockAndRelease(user), E_OK);
  map.unlockRegion(user);
  deleter.join();
  EXPECT_TRUE(deleted.load());
  AllocRegion* gone = nullptr;
  EXPECT_EQ(map.lockRegion(40, 0, accMgmt, &gone), E_NOENT);
  EXPECT_EQ(fake.destroyed.load(), 1);
}

// Messages are limited to 128 entries, and entries with different numbers of per-disk figures do
// not share one. The 199 plain regions make messages of 128 and 71, and region 199 with its 8
// disks travels alone.
TEST_F(AllocRegionTest, UpdateMessagesBatchAndGroupPerDiskCounts) {
  for (uint32_t n = 0; n < 200; n++) {
    const AllocRegionInfo i = infoFor(n, Me);
    AllocRegion* r = nullptr;
    ASSERT_EQ(map.initRegion(n, map.mgrChangeCount, accLocalAlloc, nullptr, &i, &r), E_OK);
    r->dataVersion = 5;
    // A change of 2 in each of 200 regions reaches the statistics with its sign turned, giving the
    // -400 checked below.
    r->localDataDelta = 2;
    if (n == 199) {
      r->nFreeInfo = 8;
      r->freeInfo = static_cast<freeInfoPerDisk*>(calloc(8, sizeof(freeInfoPerDisk)));
      r->freeInfo[7].subblocks = 1234;
    }
    ASSERT_EQ(map.unlockAndDeleteRegion(r, E_OK, 0), E_OK);
  }
  ASSERT_EQ(map.changedList.count, 200);
  ASSERT_EQ(map.flushChangedList(0, 0, 0), E_OK);
  // 199 without per-disk figures, then the one with 8 in a message of its own.
  ASSERT_EQ(fake.sentN.size(), 3u);
  EXPECT_EQ(fake.sentN[0], 128);
  EXPECT_EQ(fake.sentN[1], 71);
  EXPECT_EQ(fake.sentN[2], 1);
  EXPECT_EQ(fake.sentD[2], 8);
  // A message is a 40 byte header, 48 bytes per entry and 16 bytes for each disk of each entry.
  // The three lengths are 6184, 3448 and 40 + 48 + 128 = 216.
  EXPECT_EQ(fake.sentLens[0], 40 + 128 * 48);
  EXPECT_EQ(fake.sentLens[1], 40 + 71 * 48);
  EXPECT_EQ(fake.sentLens[2], 40 + 1 * (48 + 16 * 8));
  EXPECT_EQ(fake.statData.load(), -400);
  EXPECT_EQ(map.changedList.count, 0);
  // Every reply lowered the use counts again.
  for (uint32_t n = 0; n < 200; n += 37) {
    AllocRegion* r = nullptr;
    ASSERT_EQ(map.lockRegion(n, 0, accMgmt, &r), E_OK);
    EXPECT_EQ(r->inUse.load(), 0);
    // A sent update is stamped with the sync period, which the fake keeps at 3.
    EXPECT_EQ(r->updateSent, 3u);
    map.unlockRegion(r);
  }
}

TEST_F(AllocRegionTest, UpdateMessageBytesAreThoseOfTheEntries) {
  const AllocRegionInfo i = infoFor(7, Me, 4096);
  AllocRegion* r = nullptr;
  ASSERT_EQ(map.initRegion(7, map.mgrChangeCount, accLocalAlloc, nullptr, &i, &r), E_OK);
  r->dataVersion = 5;
  r->nFreeInfo = 2;
  r->freeInfo = static_cast<freeInfoPerDisk*>(calloc(2, sizeof(freeInfoPerDisk)));
  r->freeInfo[1] = {3, 17};
  map.unlockAndDeleteRegion(r, E_OK, 0);
  // Copies the raw bytes during the send, because the buffer belongs to the caller. The reply is
  // given with a null error array, which here stands for a reply without errors of single entries.
  struct Capture : FakeMap {
    Errno sendUpdateRequest(uint32_t, int32_t, char* buf, int len, int, int) override {
      bytes.assign(buf, buf + len);
      const auto* m = reinterpret_cast<const allocMsgUpdateRegion*>(buf);
      map->finishUpdateRequest(0, m, nullptr);
      return E_OK;
    }
    std::vector<char> bytes;
  } cap;
  cap.map = &map;
  map.calls = &cap;
  ASSERT_EQ(map.flushChangedList(0, 0, 0), E_OK);
  // The map must get its usual calls back before cap goes out of scope, as the teardown of the
  // fixture still goes through this pointer.
  map.calls = &fake;
  ASSERT_EQ(cap.bytes.size(), size_t(40 + 48 + 32));
  uint32_t w;
  // The fields are read with memcpy at fixed offsets rather than through the message struct. A
  // change in the layout of the struct then fails the test instead of changing both sides
  // together.
  std::memcpy(&w, &cap.bytes[0], 4);
  EXPECT_EQ(w, uint32_t(allocMsgTypeUpdateRegion));
  std::memcpy(&w, &cap.bytes[4], 4);
  // The second word is the length of the whole message: 40 for the header, 48 for the entry and 2
  // * 16 for its disks, 120 in all.
  EXPECT_EQ(w, 120u);
  std::memcpy(&w, &cap.bytes[32], 4);
  EXPECT_EQ(w, 1u);  // n
  std::memcpy(&w, &cap.bytes[36], 4);
  EXPECT_EQ(w, 2u);  // d
  std::memcpy(&w, &cap.bytes[40], 4);
  EXPECT_EQ(w, 7u);  // the region number
  int64_t v;
  std::memcpy(&v, &cap.bytes[48], 8);
  EXPECT_EQ(v, 4096);
  std::memcpy(&w, &cap.bytes[80], 4);
  EXPECT_EQ(w, 2u);  // the entry's d
  // The per-disk pairs begin after header and entry, at 40 + 48 = 88. The pair of disk 1 lies 16
  // bytes further on: its full blocks at 104 and its subblocks at 112.
  std::memcpy(&v, &cap.bytes[88 + 16], 8);
  EXPECT_EQ(v, 3);
  std::memcpy(&v, &cap.bytes[88 + 24], 8);
  EXPECT_EQ(v, 17);
  EXPECT_EQ(r->nFreeInfo, 0) << "the figures moved into the message";
}

TEST_F(AllocRegionTest, EntryErrorInSuccessfulReplyIsLoggedAndReplyTakenAsFailed) {
  for (uint32_t n = 0; n < 3; n++) {
    const AllocRegionInfo i = infoFor(n, Me);
    AllocRegion* r = nullptr;
    ASSERT_EQ(map.initRegion(n, map.mgrChangeCount, accLocalAlloc, nullptr, &i, &r), E_OK);
    r->dataVersion = 5;
    map.unlockAndDeleteRegion(r, E_OK, 0);
  }
  fake.replyEntryError = true;
  ASSERT_EQ(map.flushChangedList(0, 0, 0), E_OK);
  // The send succeeded, so flushChangedList() reports E_OK and the bad entry shows up in this
  // counter. The use counts of all three regions must still fall to 0, or later deletions would
  // wait without end.
  EXPECT_EQ(map.stats.replyEntryErrors, 1);
  for (uint32_t n = 0; n < 3; n++) {
    AllocRegion* r = nullptr;
    ASSERT_EQ(map.lockRegion(n, 0, accMgmt, &r), E_OK);
    EXPECT_EQ(r->inUse.load(), 0);
    map.unlockRegion(r);
  }
}

TEST_F(AllocRegionTest, DeletionWaitsForEarlierRegionRequests) {
  AllocRegionInfo i = infoFor(50, Me);
  i.status = __builtin_bswap32(AllocFlagR);
  AllocRegion* r = nullptr;
  ASSERT_EQ(map.initRegion(50, map.mgrChangeCount, accMgmt, nullptr, &i, &r), E_OK);
  // Counts a region request as under way. The deletion has to hold back its message to the manager
  // until noteAcquireCompleted() is called, so deleteSends stays 0 in between.
  map.noteAcquireStarted();
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    // The region was locked by the test's thread and is given up by this one, so the lock is not
    // bound to the thread that took it.
    EXPECT_EQ(map.unlockAndDeleteRegion(r, E_OK, 0), E_OK);
    done = true;
  });
  waitUntil([&] { return waitsOn(map.acquirePendingCond); });
  EXPECT_FALSE(done.load());
  EXPECT_EQ(fake.deleteSends.load(), 0);
  map.noteAcquireCompleted();
  deleter.join();
  EXPECT_EQ(map.stats.deletionWaits, 1);
  EXPECT_EQ(fake.deleteSends.load(), 1);
}

// A failed write keeps the region only if changes would be lost and the file system is still
// running. A clean segment loses nothing, and after a panic the region goes although its changes
// were not written.
TEST_F(AllocRegionTest, FailedWriteOfUncleanDataKeepsRegion) {
  struct Case {
    bool dirty;
    bool panicked;
    bool kept;
  } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  uint32_t regNo = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(regNo);
    fake.failWrite = true;
    fake.panic = c.panicked;
    const AllocRegionInfo i = infoFor(regNo, Me);
    AllocRegion* r = nullptr;
    ASSERT_EQ(map.initRegion(regNo, map.mgrChangeCount, accMgmt, nullptr, &i, &r), E_OK);
    addSegment(r, 2, c.dirty);
    const Errno rc = map.unlockAndDeleteRegion(r, E_OK, 0);
    EXPECT_EQ(rc, c.kept ? E_IO : E_OK);
    AllocRegion* again = nullptr;
    EXPECT_EQ(map.lockRegion(regNo, 0, accMgmt, &again), c.kept ? E_OK : E_NOENT);
    if (again != nullptr) {
      // A deletion that is called off has to clear its marks again, or later users would wait for
      // a deletion that nobody finishes.
      EXPECT_FALSE(again->flags & (RgBeingDeleted | RgDeleted));
      map.unlockRegion(again);
    }
    regNo++;
  }
  EXPECT_EQ(map.deletedList.count, 0);
  fake.failWrite = false;
  fake.panic = false;
}

// Starting from 100 data and 50 metadata, 32 whole subblocks on disk 0 count for both kinds and
// give 132 and 82. Three fragment subblocks on metadata-only disk 2 give 53 metadata, and disk 3
// changes nothing because it is NotInUse.
TEST_F(AllocRegionTest, FreeSpaceUpdatesFollowTheDisk) {
  struct Case {
    const char* what;
    int32_t disk, du, df;
    int64_t wantData, wantMeta;
    uint32_t wantDataMask, wantMetaMask;
    bool changed;  // on the changed list
  } cases[] = {
      {"free on a data disk", 0, 32, 0, 132, 82, 1u << 1, 1u << 1, true},
      {"free on a NotInUse disk", 3, 32, 0, 100, 50, 0, 0, false},
      {"fragments on a metadata-only disk", 2, 0, 3, 100, 53, 0, 1u << 3, true},
  };
  uint32_t regNo = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AllocRegionInfo i = infoFor(regNo, Me);
    AllocRegion* r = nullptr;
    ASSERT_EQ(map.initRegion(regNo, map.mgrChangeCount, accMgmt, nullptr, &i, &r), E_OK);
    map.lockMain();
    r->dataVersion = 5;
    // Owned with free space: on the free list from the grant on; a change
    // that counts keeps it there, one that does not leaves it off.
    if (!c.changed) map.removeRegionFromFreeListM(r);
    map.unlockMain();
    // The update runs with the region unlocked and its use count raised, the same state in which
    // segment code reports its changes.
    map.holdAndUnlock(r);
    map.updateFreeSpace(r, c.disk, c.du, c.df);
    ASSERT_EQ(map.relockAndRelease(r), E_OK);
    EXPECT_EQ(int64_t(r->info.freeData), c.wantData);
    EXPECT_EQ(int64_t(r->info.freeMeta), c.wantMeta);
    EXPECT_EQ(r->info.dataFgMask, c.wantDataMask);
    EXPECT_EQ(r->info.metaFgMask, c.wantMetaMask);
    EXPECT_EQ((r->flags & RgOnChanged) != 0, c.changed);
    EXPECT_EQ((r->flags & RgFree) != 0, c.changed);
    if (c.disk == 2) {
      // In host byte order, bits 4 to 6 of the status hold the metadata fill level and bit 7 tells
      // that there are metadata fragments.
      const uint32_t v = __builtin_bswap32(r->info.status);
      EXPECT_EQ((v >> 4) & 7, 1u) << "a metadata level of 0 becomes 1";
      EXPECT_EQ((v >> 7) & 1, 1u) << "fragments";
    }
    map.unlockRegion(r);
    regNo++;
  }
}

// Taking 32 from a cached figure of 10 would give -22, which cannot be true. The figures are
// declared invalid instead, and the region stays on the free list because its real space is
// unknown until it is computed again.
TEST_F(AllocRegionTest, NegativeFigureInvalidatesRegionWhichStaysFree) {
  const AllocRegionInfo i = infoFor(80, Me, 10);
  AllocRegion* r = nullptr;
  ASSERT_EQ(map.initRegion(80, map.mgrChangeCount, accMgmt, nullptr, &i, &r), E_OK);
  r->dataVersion = 5;
  map.lockMain();
  map.addRegionToFreeListM(r, true);
  map.unlockMain();
  map.holdAndUnlock(r);
  map.updateFreeSpace(r, 0, -32, 0);  // more allocated than the cached figure holds
  ASSERT_EQ(map.relockAndRelease(r), E_OK);
  EXPECT_FALSE(r->dataValid());
  EXPECT_TRUE(r->flags & RgFree);
  // The region was already on the list from its grant when it was added by hand, and it still
  // counts once.
  EXPECT_EQ(map.freeList.count, 1);
  map.unlockRegion(r);
}

// Owned regions of given masks and free space, valid unless told.
struct FreeCase {
  // The two masks are separate because a group may have space for just one kind. A region that has
  // both kinds in one group must still count once in that group's total.
  uint32_t dataMask, metaMask;
  int64_t freeData, freeMeta;
  bool valid;
  uint32_t extraFlags;
};

TEST_F(AllocRegionTest, RebuiltFreeListCountsMatchAHandCount) {
  const FreeCase cases[] = {
      {0x6, 0x2, 100, 10, true, 0}, {0x4, 0x0, 5, 0, true, 0},   {0x0, 0x8, 0, 7, true, 0},
      {0x6, 0x6, 0, 0, true, 0},     // full and valid: never on the list
      {0x1, 0x1, 0, 0, false, 0},    // invalid: on the list, counted invalid
      {0x2, 0x2, 50, 50, true, RgOnAlloc},  // in a slot
      {0x10, 0x10, 3, 3, false, 0},  {0x2, 0x0, 9, 0, true, 0},
  };
  std::vector<AllocRegion*> rs;
  uint32_t regNo = 100;
  for (const FreeCase& c : cases) {
    AllocRegion* r = grant(regNo++);
    r->info.dataFgMask = c.dataMask;
    r->info.metaFgMask = c.metaMask;
    r->info.freeData = c.freeData;
    r->info.freeMeta = c.freeMeta;
    r->dataVersion = c.valid ? 5 : 4;
    r->flags |= c.extraFlags;
    rs.push_back(r);
  }
  map.lockMain();
  // A stale list: some regions on it, none counted.
  map.addRegionToFreeListM(rs[0], false);
  map.addRegionToFreeListM(rs[3], false);
  // The grants put regions on the list before their figures were changed by hand, so membership
  // and counts no longer match. The rebuild has to take regions off as well as put them on.
  map.rebuildFreeListM();
  map.unlockMain();

  int count[32] = {}, dataCount[32] = {}, metaCount[32] = {}, invalid = 0, onList = 0;
  for (size_t i = 0; i < rs.size(); i++) {
    const FreeCase& c = cases[i];
    // A region belongs on the free list if it is not in a slot and either its figures are stale or
    // it has free space of some kind. Of the eight cases six qualify, two of them as invalid.
    const bool qualifies = (c.extraFlags & RgOnAlloc) == 0 && (!c.valid || c.freeData > 0 || c.freeMeta > 0);
    EXPECT_EQ((rs[i]->flags & RgFree) != 0, qualifies) << i;
    if (!qualifies) continue;
    onList++;
    if (!c.valid) {
      // The masks of an invalid region cannot be relied on, so it is counted in invalidCount alone
      // and in none of the groups.
      invalid++;
      continue;
    }
    for (int g = 0; g < 32; g++) {
      // Tests the union of both masks. Group 1 gets a count of 2 from the first and last case,
      // with a dataCount of 2 but a metaCount of 1, as the last case has no metadata bit.
      if ((c.dataMask | c.metaMask) & (1u << g)) count[g]++;
      if (c.dataMask & (1u << g)) dataCount[g]++;
      if (c.metaMask & (1u << g)) metaCount[g]++;
    }
  }
  EXPECT_EQ(map.freeList.count, onList);
  EXPECT_EQ(map.invalidCount, invalid);
  EXPECT_EQ(map.rebuildCount, 1);
  for (int g = 0; g < 32; g++) {
    SCOPED_TRACE(g);
    EXPECT_EQ(map.freeFG[g].count, count[g]);
    EXPECT_EQ(map.freeFG[g].dataCount, dataCount[g]);
    EXPECT_EQ(map.freeFG[g].metaCount, metaCount[g]);
    EXPECT_EQ((map.availFG >> g) & 1, count[g] > 0 ? 1u : 0u);
    EXPECT_EQ((map.freeDataFG >> g) & 1, dataCount[g] > 0 ? 1u : 0u);
    EXPECT_EQ((map.freeMetaFG >> g) & 1, metaCount[g] > 0 ? 1u : 0u);
    EXPECT_EQ(map.freeFG[g].rep != nullptr, count[g] > 0);
  }
  // Emptied again region by region, every count returns to 0.
  map.lockMain();
  // Covers regions that are not on the list too, for which the removal must leave the counts
  // alone.
  for (AllocRegion* r : rs) map.removeRegionFromFreeListM(r);
  map.unlockMain();
  EXPECT_EQ(map.freeList.count, 0);
  EXPECT_EQ(map.invalidCount, 0);
  EXPECT_EQ(map.availFG | map.freeDataFG | map.freeMetaFG, 0u);
  for (const auto& fg : map.freeFG) EXPECT_EQ(fg.rep, nullptr);
}

TEST_F(AllocRegionTest, RepresentativePassesToTheSuccessor) {
  std::vector<AllocRegion*> rs;
  for (uint32_t n = 0; n < 3; n++) {
    AllocRegion* r = grant(120 + n);
    r->info.dataFgMask = 0x4;
    r->info.freeData = 10;
    r->dataVersion = 5;
    rs.push_back(r);
  }
  map.lockMain();
  map.rebuildFreeListM();  // the list current, empty
  // Grants have already put these regions on the list in an order of their own. They are taken off
  // and appended again, so the order under test is known: 0, 1, 2 from head to tail.
  for (AllocRegion* r : rs) map.removeRegionFromFreeListM(r);
  for (AllocRegion* r : rs) map.addRegionToFreeListM(r, false);
  EXPECT_EQ(map.freeFG[2].rep, rs[0]) << "the first at the tail";
  map.removeRegionFromFreeListM(rs[0]);
  EXPECT_EQ(map.freeFG[2].rep, rs[1]);
  EXPECT_EQ(map.freeFG[2].count, 2);
  map.addRegionToFreeListM(rs[0], true);
  // The representative is the group's first region in list order, so one added at the head
  // replaces it, while those appended at the tail do not.
  EXPECT_EQ(map.freeFG[2].rep, rs[0]) << "one added at the head";
  map.unlockMain();
}

TEST_F(AllocRegionTest, NoStartRestsOnARegionOffTheList) {
  // Three regions on the list in order; the first two taken off: the start
  // the first held passes to the second, which its own removal must pass
  // on whether or not it was counted where the start is.
  struct Case {
    const char* name;
    uint32_t mask[3];
    bool valid[3];
  } cases[] = {
      {"a group's start passed to an uncounted region", {0x4, 0x4, 0x4}, {true, false, true}},
      {"the uncounted start passed to a counted region", {0x4, 0x4, 0x4}, {false, true, false}},
      {"a group's start passed to a region of another group", {0x4, 0x8, 0x4}, {true, true, true}},
  };
  uint32_t regNo = 130;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<AllocRegion*> rs;
    for (int i = 0; i < 3; i++) {
      AllocRegion* r = grant(regNo++);
      r->info.dataFgMask = k.mask[i];
      r->info.freeData = 10;
      r->dataVersion = k.valid[i] ? 5 : 4;
      rs.push_back(r);
    }
    map.lockMain();
    map.rebuildFreeListM();  // the list current
    for (AllocRegion* r : rs) map.removeRegionFromFreeListM(r);
    for (AllocRegion* r : rs) map.addRegionToFreeListM(r, false);
    map.removeRegionFromFreeListM(rs[0]);
    map.removeRegionFromFreeListM(rs[1]);
    // A start may be null or a region still on the list. Anything else would send a later search
    // into a region that has been taken off.
    auto onListOrNone = [](const AllocRegion* r) { return r == nullptr || (r->flags & RgFree) != 0; };
    EXPECT_TRUE(onListOrNone(map.invalidRep));
    for (int g = 0; g < 32; g++) EXPECT_TRUE(onListOrNone(map.freeFG[g].rep)) << g;
    // Group 2 has mask 0x4, which rs[2] carries in each row. In the second row rs[2] has stale
    // figures, so it is not counted for the group and no start may remain.
    EXPECT_EQ(map.freeFG[2].rep, rs[2]->dataValid() ? rs[2] : nullptr);
    // The next case's regions alone on the list.
    for (AllocRegion* r : rs) {
      map.removeRegionFromFreeListM(r);
      map.removeRegionFromOwnedListM(r);
    }
    map.unlockMain();
  }
}

TEST_F(AllocRegionTest, MakeDataValidComputesFiguresFromTheSegments) {
  AllocRegion* r = nullptr;
  const AllocRegionInfo i = infoFor(130, Me, 0);
  ASSERT_EQ(map.initRegion(130, map.mgrChangeCount, accMgmt, nullptr, &i, &r), E_OK);
  ASSERT_EQ(map.makeDataValid(r, nullptr), E_OK);
  EXPECT_EQ(fake.segReads.load(), 4);
  EXPECT_TRUE(r->dataValid());
  EXPECT_EQ(int64_t(r->info.freeData), 400);
  EXPECT_EQ(int64_t(r->info.freeMeta), 420);
  const uint32_t v = __builtin_bswap32(r->info.status);
  // The low byte holds both levels and both fragment bits. With 400 and 420 free of 4000 subblocks
  // the levels are 1 each, giving 0x1 and 0x10, and the fragments add 0x8 and 0x80.
  EXPECT_EQ(v & 0xFF, 0x1u | 0x8 | 0x10 | 0x80) << "levels 1, fragments of both kinds";
  EXPECT_EQ(r->info.dataFgMask, 1u << 1);
  EXPECT_TRUE(r->flags & RgFree);
  EXPECT_FALSE(r->flags & RgRecStatus);
  // Current already: nothing read again, unless a record is to be filled.
  ASSERT_EQ(map.makeDataValid(r, nullptr), E_OK);
  EXPECT_EQ(fake.segReads.load(), 4);
  AllocRegionFreeSpace rec;
  // Asking for a record forces a new read of the four segments even though the figures are valid,
  // which takes the read count from 4 to 8.
  ASSERT_EQ(map.makeDataValid(r, &rec), E_OK);
  EXPECT_EQ(rec.dataUnfrag, 400);
  EXPECT_EQ(fake.segReads.load(), 8);
  map.unlockRegion(r);

  // Owned elsewhere: 1.
  const AllocRegionInfo o = infoFor(131, Other, 0);
  ASSERT_EQ(map.initRegion(131, map.mgrChangeCount, accMgmt, nullptr, &o, &r), E_OK);
  // Figures are computed for owned regions alone. The refusal leaves the region locked, so the
  // caller still has to unlock it.
  EXPECT_EQ(map.makeDataValid(r, nullptr), E_PERM);
  map.unlockRegion(r);
}

TEST_F(AllocRegionTest, MakeDataValidWaitsForAnotherComputation) {
  AllocRegion* r = grant(132);
  map.lockMain();
  // Stands for a computation going on in another thread. makeDataValid() must not start a second
  // one but wait on freeInfoCond until the flag is cleared.
  r->flags |= RgRecStatus;  // another thread computes it
  map.unlockMain();
  std::atomic<Errno> got{E_INVAL};
  std::thread t([&] {
    AllocRegion* w = nullptr;
    ASSERT_EQ(map.lockRegion(132, 0, accMgmt, &w), E_OK);
    got = map.makeDataValid(w, nullptr);
    map.unlockRegion(w);
  });
  waitUntil([&] { return waitsOn(map.freeInfoCond); });
  map.lockMain();
  r->flags &= ~RgRecStatus;
  // The flag is cleared and the condition signalled under one hold of the mutex, so the waiter
  // cannot look between the two steps and go back to sleep.
  map.freeInfoCond.broadcast(E_OK);
  map.unlockMain();
  t.join();
  EXPECT_EQ(got.load(), E_OK);
  EXPECT_TRUE(r->dataValid());

  // With the file system panicked the wait ends with 666.
  AllocRegion* l = nullptr;
  ASSERT_EQ(map.lockRegion(132, 0, accMgmt, &l), E_OK);
  map.lockMain();
  l->flags |= RgRecStatus;
  map.unlockMain();
  fake.panic = true;
  // The flag stays set and nobody will signal, so the panic is the one way out of this wait. The
  // region comes back still locked and is unlocked at the end.
  EXPECT_EQ(map.makeDataValid(l, nullptr), E_PANIC);
  fake.panic = false;
  map.lockMain();
  l->flags &= ~RgRecStatus;
  map.unlockMain();
  map.unlockRegion(l);
}

TEST_F(AllocRegionTest, AFifthRegionEvictsOneAndNeverFiveInSlots) {
  std::vector<AllocRegion*> rs;
  for (uint32_t n = 0; n < 6; n++) {
    AllocRegion* r = nullptr;
    const AllocRegionInfo i = infoFor(140 + n, Me);
    ASSERT_EQ(map.initRegion(140 + n, map.mgrChangeCount, accLocalAlloc, nullptr, &i, &r), E_OK);
    ASSERT_EQ(map.makeDataValid(r, nullptr), E_OK);
    rs.push_back(r);
    map.lockMain();
    r->setCursorStamp(2, 9);
    // Called with the region locked and the map mutex held, and gives the region back unlocked.
    // That is why the loop has no unlockRegion().
    EXPECT_EQ(map.updateAllocListM(true, 2, r), E_OK);
    EXPECT_LE(map.nOnList, SGAllocMapRegions::AllocSlots);
    EXPECT_TRUE(r->flags & RgOnAlloc);
    EXPECT_EQ(map.changing, 0);
    map.unlockMain();
  }
  EXPECT_EQ(map.nOnList, 4);
  int inSlots = 0, free = 0;
  // Each of the six regions must be in a slot or on the free list, not both: four in the slots and
  // the two evicted ones on the list.
  for (AllocRegion* r : rs) {
    inSlots += (r->flags & RgOnAlloc) != 0;
    free += (r->flags & RgFree) != 0;
  }
  EXPECT_EQ(inSlots, 4);
  EXPECT_EQ(free, 2) << "evicted regions with space go back on the free list";
  // A region deleted leaves its slot.
  AllocRegion* d = nullptr;
  ASSERT_EQ(map.lockRegion(rs[5]->regNo(), 0, accMgmt, &d), E_OK);
  // The error passed in makes this a deletion even though the region was used for local
  // allocation, which with E_OK would have kept it. The region added last is in a slot, so the
  // number in slots drops to 3.
  EXPECT_EQ(map.unlockAndDeleteRegion(d, E_NOSPC, 0), E_OK);
  EXPECT_EQ(map.nOnList, 3);
}

// Figures made valid again for a region in a slot are its slot's too; the
// slot totals that summed the old ones go stale.
TEST_F(AllocRegionTest, FiguresMadeValidForASlottedRegionFillItsSlotsRecord) {
  AllocRegion* r = nullptr;
  const AllocRegionInfo i = infoFor(150, Me);
  ASSERT_EQ(map.initRegion(150, map.mgrChangeCount, accLocalAlloc, nullptr, &i, &r), E_OK);
  ASSERT_EQ(map.makeDataValid(r, nullptr), E_OK);
  map.lockMain();
  ASSERT_EQ(map.updateAllocListM(true, 0, r), E_OK);  // returns r unlocked
  ASSERT_TRUE(r->flags & RgOnAlloc);
  ASSERT_EQ(map.slotRegion[0], r);
  const int64_t unfrag = map.slotRecP[0]->dataUnfrag;
  ASSERT_GT(unfrag, 0);
  // Zeroed by hand, so that correct figures found here later can come from nowhere but the new
  // computation.
  map.slotRecP[0]->dataUnfrag = 0;
  map.slotRecP[0]->data = 0;
  // Marks the totals over all slots as current. They were summed from the old figures, so
  // makeDataValid() has to move this value away from 5.
  map.slotTotalsVersion = 5;
  map.unlockMain();
  AllocRegion* l = nullptr;
  ASSERT_EQ(map.lockRegion(150, 0, accMgmt, &l), E_OK);
  l->dataVersion = 4;  // the file system's data version moved on
  ASSERT_EQ(map.makeDataValid(l, nullptr), E_OK);
  map.lockMain();
  ASSERT_EQ(map.slotRegion[0], l);
  EXPECT_EQ(map.slotRecP[0]->dataUnfrag, unfrag);
  EXPECT_GT(map.slotRecP[0]->data, 0);
  EXPECT_EQ(int64_t(l->info.freeData), unfrag);
  EXPECT_NE(map.slotTotalsVersion, 5);
  map.unlockMain();
  map.unlockRegion(l);
}

TEST_F(AllocRegionTest, SlotVictimByCoverageOwnMaskAndFreeSpace) {
  struct Slot {
    uint32_t mask;
    int64_t free;
  };
  struct Case {
    const char* what;
    uint32_t newMask;
    std::vector<Slot> slots;
    int victim;
  } cases[] = {
      {"all equal: slot 0", 0x1, {{0x2, 10}, {0x2, 10}, {0x2, 10}, {0x2, 10}}, 0},
      {"the only slot of a group is kept", 0x1, {{0x2, 10}, {0x4, 10}, {0x4, 10}, {0x4, 10}}, 1},
      {"fewest own groups", 0x1, {{0x6, 10}, {0x6, 10}, {0x2, 10}, {0x6, 10}}, 2},
      {"least free space", 0x1, {{0x2, 10}, {0x2, 10}, {0x2, 3}, {0x2, 5}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Plain region objects outside the table are enough here. The vector gets its full size at
    // once, because slotRegion points into it and a reallocation would leave those pointers
    // dangling.
    std::vector<AllocRegion> regions(c.slots.size() + 1);
    for (size_t i = 0; i < c.slots.size(); i++) {
      regions[i].info.dataFgMask = c.slots[i].mask;
      regions[i].info.freeData = c.slots[i].free;
      map.slotRegion[i] = &regions[i];
    }
    map.nOnList = int32_t(c.slots.size());
    regions.back().info.dataFgMask = c.newMask;
    // The tests apply in order: keep a slot that alone covers a group, then prefer the one with
    // the fewest groups, then the least free space, and the lowest slot on a tie. In the second
    // row slot 0 alone has group 1, so slot 1 goes.
    EXPECT_EQ(map.chooseSlotVictimM(&regions.back(), true), c.victim);
    map.nOnList = 0;
    // The slots must be emptied before the vector goes out of scope, or the map would keep
    // pointers to destroyed regions.
    for (AllocRegion*& s : map.slotRegion) s = nullptr;
  }
}

// The pass frees regions beyond ownedMax starting from the least recently used. With four owned
// and a maximum of 2 it releases two: in the second row region 0 is spared for its slot, so
// regions 1 and 2 go.
TEST_F(AllocRegionTest, OwnedReduceReleasesTheLeastRecentlyUsed) {
  struct Case {
    const char* what;
    int32_t nOwned, ownedMax, freeMax, nSlots;
    bool panicked;
    std::vector<int> released;  // by grant order: 0 is the least recently used
  } cases[] = {
      {"within the maximum, all used lately", 3, 8, 8, 0, false, {}},
      {"beyond the maximum: the oldest not in a slot, however recent", 4, 2, 8, 1, false, {1, 2}},
      {"slots go too when more than HF are in use", 4, 2, 2, 2, false, {0, 2}},
      {"a panicked file system ends the pass", 4, 2, 8, 0, true, {}},
  };
  uint32_t base = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> nums;
    for (int i = 0; i < c.nOwned; i++) {
      const uint32_t regNo = base++;
      nums.push_back(regNo);
      AllocRegion* r = nullptr;
      const AllocRegionInfo inf = infoFor(regNo, Me);
      ASSERT_EQ(map.initRegion(regNo, map.mgrChangeCount, accLocalAlloc, nullptr, &inf, &r), E_OK);
      if (i < c.nSlots) {
        ASSERT_EQ(map.makeDataValid(r, nullptr), E_OK);
        map.lockMain();
        // Puts the region into a slot and unlocks it, which is why the other branch has to unlock
        // explicitly.
        ASSERT_EQ(map.updateAllocListM(true, 0, r), E_OK);
        map.unlockMain();
      } else {
        map.unlockRegion(r);
      }
    }
    fake.panic = c.panicked;
    map.lockMain();
    map.ownedMax = c.ownedMax;
    map.freeListMax = c.freeMax;
    EXPECT_EQ(map.reduceOwnedListM(0), int32_t(c.released.size()));
    map.unlockMain();
    fake.panic = false;
    for (int i = 0; i < c.nOwned; i++) {
      const bool gone = std::find(c.released.begin(), c.released.end(), i) != c.released.end();
      AllocRegion* r = nullptr;
      EXPECT_EQ(map.lockRegion(nums[size_t(i)], 0, accMgmt, &r), gone ? E_NOENT : E_OK) << i;
      // Regions used for local allocation would stay cached after a plain release, so the error
      // value is needed to remove them and leave the next row an empty list.
      if (r != nullptr) map.unlockAndDeleteRegion(r, E_NOSPC, 0);  // clear the list for the next case
    }
    ASSERT_EQ(map.ownedList.count, 0);
    ASSERT_EQ(map.nOnList, 0);
  }
}

TEST_F(AllocRegionTest, RemoteReduceDropsOldRegionsWithoutTellingTheManager) {
  for (uint32_t n = 0; n < 3; n++) {
    AllocRegion* r = grant(180 + n, Other, accLocalDealloc);
    // Makes the region look unused lately. Three remote regions with a maximum of 1 then lose the
    // two oldest, and nothing is sent because this node does not own them.
    r->localPeriod = 0;
  }
  map.lockMain();
  map.remoteMax = 1;
  EXPECT_EQ(map.reduceRemoteListM(0), 2);
  map.unlockMain();
  EXPECT_EQ(map.remoteList.count, 1);
  EXPECT_EQ(fake.deleteSends.load(), 0);
  AllocRegion* r = nullptr;
  EXPECT_EQ(map.lockRegion(182, 0, accMgmt, &r), E_OK) << "the most recently cached stays";
  if (r != nullptr) map.unlockRegion(r);
}

TEST_F(AllocRegionTest, RegionUsedWhileTheReduceWaitedIsKept) {
  std::vector<AllocRegion*> rs;
  for (uint32_t n = 0; n < 3; n++) rs.push_back(grant(170 + n));
  for (AllocRegion* r : rs) r->localPeriod = 0;  // none used lately
  AllocRegion* oldest = nullptr;
  // Holding this lock stops the reducer after it has chosen the region and before it can release
  // it. That is the gap in which the test makes the region look used.
  ASSERT_EQ(map.lockRegion(170, 0, accMgmt, &oldest), E_OK);
  std::atomic<int32_t> released{-1};
  std::thread reducer([&] {
    map.lockMain();
    map.ownedMax = 2;
    map.freeListMax = 8;
    released = map.reduceOwnedListM(0x2000);
    map.unlockMain();
  });
  waitUntil([&] {
    map.lockMain();
    const bool chosen = (oldest->flags & RgDisOwned) != 0;
    map.unlockMain();
    return chosen;
  });
  // Used meanwhile: stamped and moved to the head, as an access does.
  map.lockMain();
  oldest->localPeriod = 3;
  map.ownedList.dequeue(oldest);
  map.ownedList.enqueueHead(oldest);
  map.unlockMain();
  map.unlockRegion(oldest);
  reducer.join();
  // Region 170 is passed over after the second look, and the two others go, as their localPeriod
  // is still 0.
  EXPECT_EQ(released.load(), 2);
  AllocRegion* r = nullptr;
  ASSERT_EQ(map.lockRegion(170, 0, accMgmt, &r), E_OK);
  map.unlockRegion(r);
}

TEST_F(AllocRegionTest, FlushOwnedListStartsAHelperPerFourRegions) {
  struct Case {
    uint32_t owned;
    int helpers;
  } cases[] = {{3, 0}, {20, 4}, {100, 7}};
  // High enough that no reduce pass starts and takes regions away while they are being counted.
  map.ownedMax = 1000;
  uint32_t regNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owned);
    // The regions of earlier rows stay owned, so the passes really see 3, 23 and 123 regions. The
    // helpers level off at 7 for the last.
    for (uint32_t i = 0; i < c.owned; i++) grant(regNo++);
    const int startedBefore = fake.startedNamed(ThNameAllocRecoveryHelper);
    const int reads = fake.perDiskReads.load();
    {
      std::lock_guard<std::mutex> g(fake.sentMutex);
      fake.sentD.clear();
    }
    fake.runNow = true;
    EXPECT_EQ(map.flushOwnedList(true, 0), E_OK);
    fake.joinRunning();
    fake.runNow = false;
    EXPECT_EQ(fake.startedNamed(ThNameAllocRecoveryHelper) - startedBefore, c.helpers);
    // Every owned region, those of earlier rows too, collected once under
    // the fresh stamp (4 segments each), its figures sent in per-disk
    // entries.
    EXPECT_EQ(fake.perDiskReads.load() - reads, 4 * int(regNo));
    EXPECT_EQ(map.flushHelpersRunning, 0);
    EXPECT_EQ(fake.flagHolds.load(), 0);
    std::lock_guard<std::mutex> g(fake.sentMutex);
    ASSERT_FALSE(fake.sentD.empty());
    // Each entry carries figures for all four disks of the file system, including those without
    // free space.
    for (int d : fake.sentD) EXPECT_EQ(d, 4);
  }
  // The sum over the rows, 0 + 4 + 7. Each helper took the flag hold with noYield once, and gave
  // it back.
  EXPECT_EQ(fake.flagNoYield.load(), 11);
  EXPECT_EQ(fake.helpersDone.load(), 11);
  // Collected regions are not collected again under the same stamp's pass;
  // a fresh stamp covers them all again.
  const int reads = fake.perDiskReads.load();
  map.lockMain();
  // A call with false is the helper's side of the pass and lowers this count at its end, so the
  // test first raises it as the starting thread would.
  map.flushHelpersRunning++;  // as the starter counts a helper
  map.unlockMain();
  EXPECT_EQ(map.flushOwnedList(false, fake.amStamp.load()), E_OK);
  EXPECT_EQ(fake.perDiskReads.load(), reads);
  EXPECT_EQ(map.flushHelpersRunning, 0);
  fake.refuseThreads = true;  // a thread that cannot start ends the starting
  // Without helpers the calling thread does the whole pass alone: 123 regions with 4 segments
  // each, 492 reads.
  EXPECT_EQ(map.flushOwnedList(true, 0), E_OK);
  EXPECT_EQ(fake.perDiskReads.load() - reads, 4 * 123);
  EXPECT_EQ(fake.flagHolds.load(), 0);
}

TEST_F(AllocRegionTest, PanickedFileSystemEndsEveryPass) {
  map.ownedMax = 1000;
  for (uint32_t n = 0; n < 8; n++) grant(n);
  fake.panic = true;
  const int reads = fake.perDiskReads.load(), segReads = fake.segReads.load();
  EXPECT_EQ(map.flushOwnedList(true, 0), E_OK);
  // The helper was counted when it was started but has only been recorded so far. Its body must
  // run, even with the file system panicked, to bring flushHelpersRunning back to 0.
  fake.runHelpers();  // the helper's pass ends at once too
  EXPECT_EQ(fake.startedNamed(ThNameAllocRecoveryHelper), 1);
  EXPECT_EQ(map.flushHelpersRunning, 0);
  EXPECT_EQ(map.revalidateOwnedList(), E_OK);
  map.lockMain();
  // Limits well below the 8 owned regions give both reduce passes a reason to work, so the results
  // of 0 come from the panic.
  map.ownedMax = 1;
  map.remoteMax = 0;
  EXPECT_EQ(map.reduceOwnedListM(0), 0);
  EXPECT_EQ(map.reduceRemoteListM(0), 0);
  map.unlockMain();
  EXPECT_EQ(fake.perDiskReads.load(), reads);
  EXPECT_EQ(fake.segReads.load(), segReads);
  EXPECT_EQ(map.ownedList.count, 8);
  fake.panic = false;
}

TEST_F(AllocRegionTest, AtMostOneReduceHelperPerList) {
  map.ownedMax = 2;
  map.remoteMax = 1;
  map.freeListMax = 2;
  // Recorded helpers do not run yet, so the first one stays counted as active while further grants
  // go beyond the limit. Those grants must not start another for the same list.
  for (uint32_t n = 0; n < 6; n++) grant(n);
  for (uint32_t n = 10; n < 13; n++) grant(n, Other, accLocalDealloc);
  EXPECT_EQ(fake.startedNamed(ThNameAllocReduceHelper), 2);
  EXPECT_EQ(map.ownedReduceThreads, 1);
  EXPECT_EQ(map.remoteReduceThreads, 1);
  fake.runHelpers();
  EXPECT_EQ(map.ownedReduceThreads, 0);
  EXPECT_EQ(map.remoteReduceThreads, 0);
  EXPECT_LE(map.ownedList.count, 2);
  EXPECT_LE(map.remoteList.count, 1);
  // Counted as background passes.
  const SGAllocMapRegions::ReduceStats& bg = map.reduceStats[1];
  EXPECT_EQ(bg.calls, 2);
  EXPECT_EQ(bg.running, 0);
  EXPECT_GE(bg.maxRunning, 1);
  // Nine regions were granted, six owned and three remote, and what the passes released must be
  // exactly what is no longer on the lists.
  EXPECT_EQ(bg.released, 6 + 3 - map.ownedList.count - map.remoteList.count);
  EXPECT_EQ(map.reduceStats[0].calls + map.reduceStats[2].calls, 0);
  EXPECT_EQ(fake.helpersDone.load(), 2);
  EXPECT_EQ(fake.flagHolds.load(), 0);
  // The list beyond its maximum again: a new thread, one only.
  for (uint32_t n = 20; n < 24; n++) grant(n);
  EXPECT_EQ(fake.startedNamed(ThNameAllocReduceHelper), 3);
  fake.runHelpers();
}

// A node that mounts once the manager has recovered is granted regions by
// replies that carry no status: until a status arrives the map has no
// limits, and neither a background nor the sync's pass gives back what
// was just granted.
TEST_F(AllocRegionTest, NoReduceBeforeAStatusSetsTheLimits) {
  for (uint32_t n = 0; n < 4; n++) grant(n);
  for (uint32_t n = 10; n < 13; n++) grant(n, Other, accLocalDealloc);
  EXPECT_EQ(fake.startedNamed(ThNameAllocReduceHelper), 0);
  fake.runHelpers();
  map.lockMain();
  EXPECT_EQ(map.reduceOwnedListM(AllocReduceSync), 0);
  EXPECT_EQ(map.reduceRemoteListM(AllocReduceSync), 0);
  map.unlockMain();
  EXPECT_EQ(map.ownedList.count, 4);
  EXPECT_EQ(map.remoteList.count, 3);
  EXPECT_EQ(fake.deleteSends.load(), 0);
  // The limits a status sets hold the lists from the next grant on.
  map.lockMain();
  map.ownedMax = 2;
  map.freeListMax = 2;
  map.remoteMax = 2;
  map.unlockMain();
  // Changing the limits does nothing by itself. It is the next grant to each list that finds five
  // owned and four remote regions above a limit of 2 and starts a helper.
  grant(4);
  grant(13, Other, accLocalDealloc);
  EXPECT_EQ(fake.startedNamed(ThNameAllocReduceHelper), 2);
  fake.runHelpers();
  EXPECT_LE(map.ownedList.count, 2);
  EXPECT_LE(map.remoteList.count, 2);
  EXPECT_GT(fake.deleteSends.load(), 0);
}

TEST_F(AllocRegionTest, RevalidateRecomputesStaleOwnedFigures) {
  map.ownedMax = 1000;
  for (uint32_t n = 0; n < 5; n++) grant(n);
  AllocRegion* remote = grant(9, Other, accLocalDealloc);
  AllocRegion* r = nullptr;
  ASSERT_EQ(map.lockRegion(2, 0, accMgmt, &r), E_OK);
  ASSERT_EQ(map.makeDataValid(r, nullptr), E_OK);
  map.unlockRegion(r);
  const int reads = fake.segReads.load();
  EXPECT_EQ(map.revalidateOwnedList(), E_OK);
  // The four stale owned regions, four segments each; not the remote one.
  EXPECT_EQ(fake.segReads.load() - reads, 16);
  for (AllocRegion* o = map.ownedList.head; o != nullptr; o = o->ownLinks.next) {
    EXPECT_TRUE(o->dataValid());
    // Recomputed regions have news for the manager and go on the changed list. Region 2 was valid
    // before the pass and is left alone.
    EXPECT_EQ((o->flags & RgOnChanged) != 0, o->regNo() != 2);
  }
  EXPECT_FALSE(remote->dataValid());
  // Once per data version.
  ASSERT_EQ(map.lockRegion(3, 0, accMgmt, &r), E_OK);
  // Made stale again without a change of the file system's data version. The pass has already been
  // done for that version, so the second call reads nothing and the count stays at 16.
  r->dataVersion = 4;
  map.unlockRegion(r);
  EXPECT_EQ(map.revalidateOwnedList(), E_OK);
  EXPECT_EQ(fake.segReads.load() - reads, 16);
}

TEST_F(AllocRegionTest, RecoverFreeSpaceCollectsPerDiskFigures) {
  struct Case {
    const char* what;
    uint32_t owner;
    bool valid;  // figures already valid
    bool failSegment;
    Errno rc;
    int notOwner;
  } cases[] = {
      {"owned", Me, false, false, E_OK, 0},
      {"owned elsewhere, its figures not computed", Other, false, false, E_PERM, 0},
      {"owned elsewhere", Other, true, false, E_PERM, 1},
      {"segment fails", Me, true, true, E_IO, 0},
  };
  uint32_t regNo = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.failPerDisk = c.failSegment;
    // The counters run on through all rows, so each row compares them with this copy.
    const SGAllocMapRegionStats before = map.stats;
    const AllocRegionInfo i = infoFor(regNo, c.owner);
    AllocRegion* r = nullptr;
    ASSERT_EQ(map.initRegion(regNo, map.mgrChangeCount, accMgmt, nullptr, &i, &r), E_OK);
    if (c.valid) r->dataVersion = 5;
    // A region whose figures are stale gets them computed first, and that step already refuses a
    // foreign region. The collection's own counter perDiskNotOwner therefore rises just in the
    // third row, where the figures were valid.
    EXPECT_EQ(map.recoverFreeSpace(r), c.rc);
    // The mark for a collection in progress must be gone on every way out, or the next caller
    // would wait for a collection that has ended.
    EXPECT_FALSE(r->flags & RgPerDisk);
    if (c.rc == E_OK) {
      ASSERT_EQ(r->nFreeInfo, 4);
      EXPECT_EQ(r->freeInfo[0].fullBlocks, 40);
      EXPECT_EQ(r->freeInfo[0].subblocks, 8);
      EXPECT_EQ(r->freeInfo[1].fullBlocks, 0);
      EXPECT_EQ(r->freeInfo[2].fullBlocks, 40);
      EXPECT_EQ(map.stats.perDiskCollections - before.perDiskCollections, 1);
    } else {
      // After a failure the region must not keep a partly filled array, which could otherwise be
      // sent to the manager as complete.
      EXPECT_EQ(r->freeInfo, nullptr);
      EXPECT_EQ(map.stats.perDiskNotOwner - before.perDiskNotOwner, c.notOwner);
      EXPECT_EQ(map.stats.perDiskErrors - before.perDiskErrors, c.rc == E_IO ? 1 : 0);
    }
    map.unlockRegion(r);
    regNo++;
  }
  fake.failPerDisk = false;
}

// A computation of the figures, or a collection of the per-disk figures, in
// progress in another thread: the caller waits, and answers 1 when the
// region went to another node meanwhile.
TEST_F(AllocRegionTest, WaitsForAnotherComputationThenNoLongerOwned) {
  struct Case {
    bool perDisk;
    uint32_t flag;
  } cases[] = {{false, RgRecStatus}, {true, RgPerDisk}};
  uint32_t regNo = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perDisk);
    AllocRegion* r = grant(regNo);
    r->flags |= c.flag;  // as another thread's computation sets it
    std::atomic<Errno> got{E_OK};
    std::thread waiter([&] {
      AllocRegion* w = nullptr;
      ASSERT_EQ(map.lockRegion(regNo, 0, accMgmt, &w), E_OK);
      if (c.perDisk) {
        // Valid figures let recoverFreeSpace() pass its first step and reach the wait for the
        // other collection, which is the wait this row is about.
        w->dataVersion = 5;
        got = map.recoverFreeSpace(w);
      } else {
        got = map.makeDataValid(w, nullptr);
      }
      map.unlockRegion(w);
    });
    waitUntil([&] { return waitsOn(map.freeInfoCond); });
    // The waiter let the region go while it waits: the manager gives it to
    // another node.
    const AllocRegionInfo i = infoFor(regNo, Other);
    AllocRegion* o = nullptr;
    // This lock can be had because the waiter gave up the region before sleeping. It is held until
    // after the broadcast, so the waiter sees the new owner when it gets the region back.
    ASSERT_EQ(map.initRegion(regNo, map.mgrChangeCount, accMgmt, nullptr, &i, &o), E_OK);
    map.lockMain();
    r->flags &= ~c.flag;
    map.freeInfoCond.broadcast(E_OK);
    map.unlockMain();
    map.unlockRegion(o);
    waiter.join();
    EXPECT_EQ(got.load(), E_PERM);
    regNo++;
  }
}

TEST_F(AllocRegionTest, CursorStampsClearedWhereFreedSpaceServesTheCursor) {
  // Disks 0 and 1 data and metadata (groups 1, 2), disk 2 metadata only
  // (group 3), disk 3 NotInUse (group 4).
  struct Case {
    const char* what;
    int32_t disk;      // the cursor's disk, -1 unbound
    uint32_t fgMask;   // an unbound cursor's groups
    int32_t first, end;
    AllocDiskDelta delta[4];
    bool cleared;
  } cases[] = {
      {"bound, its disk gained a block", 1, 0, 0, 2, {{0, 0}, {1, 0}, {0, 0}, {0, 0}}, true},
      {"bound, its disk outside the range", 3, 0, 0, 2, {{0, 0}, {0, 0}, {0, 0}, {5, 0}}, false},
      {"bound, only fragments on a data disk", 0, 0, 0, 2, {{0, 3}, {0, 0}, {0, 0}, {0, 0}}, false},
      {"bound, fragments on the metadata disk", 2, 0, 0, 3, {{0, 0}, {0, 0}, {0, 3}, {0, 0}}, true},
      {"unbound, its group gained", -1, 1u << 2, 0, 2, {{0, 0}, {2, 0}, {0, 0}, {0, 0}}, true},
      {"unbound, another group gained", -1, 1u << 1, 1, 2, {{0, 0}, {2, 0}, {0, 0}, {0, 0}}, false},
      {"unbound, NotInUse disk gained", -1, 1u << 4, 0, 4, {{0, 0}, {0, 0}, {0, 0}, {8, 0}}, false},
  };
  AllocRegion* r = grant(95);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    map.lockMain();
    fake.cursors[3] = AllocCursorView{7, c.disk, c.fgMask, true};
    fake.cursors[5] = AllocCursorView{8, -1, ~0u, true};  // stamped otherwise: left alone
    map.unlockMain();
    // A stamp equal to the cursor's own shuts the region out for that cursor. Clearing it to 0
    // makes the region a candidate again, which is right only if the freed space is of use to the
    // cursor.
    r->setCursorStamp(3, 7);
    r->setCursorStamp(5, 6);
    const int32_t nSet = r->nSet;
    map.updateCursorStamps(r, c.first, c.end, c.delta);
    EXPECT_EQ(r->allocCursorStamps[3], c.cleared ? 0u : 7u);
    EXPECT_EQ(r->allocCursorStamps[5], 6u);
    // nSet counts the stamps that are not 0, so it must drop together with a cleared stamp and
    // stay put otherwise.
    EXPECT_EQ(r->nSet, nSet - (c.cleared ? 1 : 0));
  }
}

TEST_F(AllocRegionTest, AllocInARegion) {
  struct Case {
    const char* what;
    int64_t subblock;
    Errno segErr;
    Errno rc;
  } cases[] = {
      {"allocated", 12, E_OK, E_OK},
      {"no room in the segment", -1, E_OK, E_ALLOC_TOO_HARD},
      {"segment error", 3, E_IO, E_IO},
  };
  grant(97);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.nextSubblock = c.subblock;
    fake.allocErr = c.segErr;
    const SGAllocMapRegionStats before = map.stats;
    AllocRegion* r = nullptr;
    ASSERT_EQ(map.lockRegion(97, 0, accLocalAlloc, &r), E_OK);
    // Starts out as an address of its own, so that the invalid address expected after a failure
    // must have been stored by alloc().
    DiskAddr96 addr = DiskAddr96::make(5, 5);
    int64_t logArg = 0;
    int locked = -1;
    EXPECT_EQ(map.alloc(r, 2, 8, &addr, &logArg, &locked), c.rc);
    // Tells the caller whether it still has the region's lock. Once the segment has been tried the
    // region comes back unlocked, whether or not space was found.
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(logArg, 4242);
    EXPECT_EQ(fake.lastAllocSeg.load(), 2);
    EXPECT_NE(r->segList[2], nullptr);
    if (c.rc == E_OK) {
      // The address holds the disk index plus one, so index 2 becomes 3, and the sector is 9700000
      // + 120 + 3 = 9700123.
      EXPECT_EQ(addr, DiskAddr96::make(3, 97 * 100000 + 12 * 10 + 3));
      EXPECT_EQ(map.stats.allocs - before.allocs, 1);
      EXPECT_EQ(map.stats.allocSubblocks - before.allocSubblocks, 8);
    } else {
      EXPECT_EQ(addr, *DiskAddr96::invalidDiskAddrP);
      EXPECT_EQ(map.stats.allocNoRoom - before.allocNoRoom, c.rc == E_ALLOC_TOO_HARD ? 1 : 0);
      EXPECT_EQ(map.stats.allocFailures - before.allocFailures, c.rc == E_IO ? 1 : 0);
    }
  }
  // A disk beyond the file system's: refused with the region still locked.
  AllocRegion* r = nullptr;
  ASSERT_EQ(map.lockRegion(97, 0, accLocalAlloc, &r), E_OK);
  DiskAddr96 addr{};
  int64_t logArg = 0;
  int locked = -1;
  EXPECT_EQ(map.alloc(r, 9, 8, &addr, &logArg, &locked), E_INVAL);
  // Disk 9 is refused before the region is let go, so here the caller must unlock it. A caller
  // that ignored this flag would leave the region locked.
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(addr, *DiskAddr96::invalidDiskAddrP);
  map.unlockRegion(r);
  fake.allocErr = E_OK;
}

TEST_F(AllocRegionTest, CleanTestsAndTheWaysSegmentsAreDropped) {
  AllocRegion* r = grant(98);
  FakeMap::FakeSeg* s0 = addSegment(r, 0, false);
  addSegment(r, 3, false);
  EXPECT_EQ(map.isClean(r, 100), 1);
  EXPECT_EQ(map.isDataClean(r), 1);
  // Queued frees will still change the segments, so the region is unclean although both segments
  // are clean at this point.
  fake.queuedFor = r;  // frees queued: not clean, whatever the segments
  EXPECT_EQ(map.isClean(r, 100), 0);
  EXPECT_EQ(map.isDataClean(r), 0);
  fake.queuedFor = nullptr;
  s0->dirty = true;
  EXPECT_EQ(map.isClean(r, 100), 0);
  EXPECT_EQ(map.isDataClean(r), 0);

  struct Case {
    const char* what;
    bool recycle;
    int written, droppedDirty, left;
  } cases[] = {{"flushAndDiscardData", false, 2, 0, 2}, {"recycle", true, 0, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    addSegment(r, 1, true);
    addSegment(r, 2, true);
    const int written = fake.written.load(), dropped = fake.droppedDirty.load();
    if (c.recycle) {
      // recycle() has to be called with the map mutex held, unlike flushAndDiscardData(), which
      // writes and must not hold it.
      map.lockMain();
      EXPECT_EQ(map.recycle(r), E_OK);
      map.unlockMain();
      EXPECT_FALSE(r->dataValid());
    } else {
      // Segment 0 was made dirty above. Cleaning it leaves segments 1 and 2 as the dirty ones, so
      // exactly 2 writes are expected.
      s0->dirty = false;
      EXPECT_EQ(map.flushAndDiscardData(r), E_OK);
      EXPECT_EQ(map.isDataClean(r), 1);
    }
    EXPECT_EQ(fake.written.load() - written, c.written);
    EXPECT_EQ(fake.droppedDirty.load() - dropped, c.droppedDirty);
    int left = 0;
    // Counts segments 1 and 2 alone, as 0 and 3 were there before the rows. Flushing keeps the
    // segments in the list while recycling removes them.
    for (int32_t i = 0; i < r->nSegs; i++) left += r->segList[i] != nullptr && i != 0 && i != 3;
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(AllocRegionTest, SegmentListOneLineForms) {
  AllocRegion* r = grant(99);
  addSegment(r, 0, false);
  addSegment(r, 2, false);
  addSegment(r, 5, false);  // beyond the layout's 4: the array grows
  EXPECT_EQ(r->nSegs, 6);
  char buf[128];
  EXPECT_STREQ(map.printSegList(r, buf, sizeof buf, false), "[6]: 0 2 5");
  // Copied into a string because the next call writes into the same buffer.
  const std::string verbose = map.printSegList(r, buf, sizeof buf, true);
  EXPECT_EQ(verbose.rfind("[6]: 0x", 0), 0u) << verbose;
  // An empty place in the list is shown as a null pointer with number -1, so place 1 appears
  // between segments 0 and 2.
  EXPECT_NE(verbose.find("(0) 0x0(-1) 0x"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("(5)"), std::string::npos) << verbose;
  // Too long for the buffer: cut with "...".
  const std::string cut = map.printSegList(r, buf, 24, true);
  // The text with its end mark must fit the 24 bytes given, so at most 23 characters can come
  // back, dots included.
  EXPECT_LT(cut.size(), 24u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "...") << cut;
  EXPECT_EQ(cut.rfind("[6]:", 0), 0u);
  AllocSegment* none = nullptr;
  // Without AllocSegCreate a missing segment is reported and not made, and the result is set to
  // null.
  EXPECT_EQ(map.getAllocSegmentP(r, 1, 0, &none), E_NOENT);
  EXPECT_EQ(none, nullptr);
}

TEST_F(AllocRegionTest, RegionDumpLines) {
  map.ownedMax = 1000;
  AllocRegion* r = grant(70);
  AllocRegion* l = nullptr;
  ASSERT_EQ(map.lockRegion(70, 0, accMgmt, &l), E_OK);
  addSegment(l, 1, false);
  const std::string invalid = captureDump([&] { map.display(l, 0); });
  EXPECT_EQ(invalid.rfind("regNo 70 inUse 0 magic not compiled, freeSpace is Invalid\n"
                          "  isValid 0 (reg -1 != sg 5)\n",
                          0),
            0u)
      << invalid;
  EXPECT_NE(invalid.find("(prev NONE NONE) status "), std::string::npos) << invalid;
  EXPECT_NE(invalid.find("  freeSpace invalid unfragFreeSubblocks 100 50 FGs 0x00000000 0x00000000\n"),
            std::string::npos)
      << invalid;
  EXPECT_NE(invalid.find("  onAlloc 0 Owned 1 Free 1 Avail 0 Remote 0\n"), std::string::npos) << invalid;
  EXPECT_NE(invalid.find("  amTime 77 active 0 flushed 0\n  localPeriod 3 remote 0 extern 0 UpdateSent 0\n"
                         "  allocCursorStamps: nSet 0: 0 0 0 0 0 0 0 0\n"),
            std::string::npos)
      << invalid;
  // The region was granted for local allocation and then locked for management, and both kinds
  // stay recorded in accessTypes.
  EXPECT_NE(invalid.find("  lock [xw] access types (0x11): localAlloc mgmt\n"), std::string::npos) << invalid;
  EXPECT_NE(invalid.find("  segList [4]: 0x0(-1) 0x"), std::string::npos) << invalid;
  // Computes the missing figures and then fills the per-disk array, so the second dump shows valid
  // figures of 400 and 420 and also has the line of disks.
  ASSERT_EQ(map.recoverFreeSpace(l), E_OK);
  l->flags2 |= Rg2BeingFlushed;
  fake.queuedFor = l;
  const std::string full = captureDump([&] { map.display(l, 1); });
  EXPECT_EQ(full.rfind("regNo 70 inUse 0 magic not compiled, freeSpace is valid\n  owner ", 0), 0u) << full;
  EXPECT_NE(full.find("  freeSpace valid unfragFreeSubblocks 400 420 FGs 0x00000002 0x00000002\n"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("  deallocQueuedSubblocks 24 minSeqNum 9 flushedSeqNum 0\n      count 1 subblocks 24\n"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("  segList[4]: 0x0(-1) 0x"), std::string::npos) << full;
  EXPECT_NE(full.find("    segment 1\n"), std::string::npos) << full;
  EXPECT_NE(full.find("  freeInfoPerDisk: nDisks 4 (shown as (full,sub) free blocks)\n"
                      "  [0]:  40,8  0,0  40,8  0,0\n"),
            std::string::npos)
      << full;
  EXPECT_EQ(full.find("allocMapP is NULL"), std::string::npos) << full;
  const std::string dealloc = captureDump([&] { map.displayDealloc(l, 0); });
  EXPECT_EQ(dealloc.rfind("    regNo 70 own ", 0), 0u) << dealloc;
  EXPECT_NE(dealloc.find(" qSubs 24 seq 9 flu 0 beingFlushed\n"), std::string::npos) << dealloc;
  fake.queuedFor = nullptr;
  l->flags2 &= ~Rg2BeingFlushed;
  // The free-space line: cursor 0 stamped differently from the region and
  // wanting its data group may use it; the others may not.
  map.lockMain();
  fake.cursors[0] = AllocCursorView{3, -1, 1u << 1, true};
  // The region has space in group 1 and this cursor wants group 6, so it shows as a dot while the
  // figures are valid.
  fake.cursors[1] = AllocCursorView{3, -1, 1u << 6, true};
  map.unlockMain();
  EXPECT_EQ(captureDump([&] { map.displayFreeSpace(l); }),
            "regNo 70 VA free 400 420 FG 0x00000002 0x00000002 Cur: 0.......\n");
  // With stale figures the masks prove nothing, so a region cannot be ruled out by its groups and
  // cursor 1 appears as well.
  l->dataVersion = 4;
  EXPECT_EQ(captureDump([&] { map.displayFreeSpace(l); }),
            "regNo 70 invalid  A free 400 420 FG 0x00000002 0x00000002 Cur: 01......\n");
  map.unlockRegion(l);
  (void)r;
}

// Many threads allocating, freeing, reducing, collecting, reporting and
// deleting in a few regions, helper threads among them: the fake checks that
// no region is deleted while its use count is raised, that segment work runs
// with it raised, and that no map mutex is held across a send; lockRegion
// and the ranked mutexes check the lock order.
TEST_F(AllocRegionTest, StressOnFewRegions) {
  constexpr int Threads = 8;
  constexpr int Rounds = 400;
  std::atomic<int> ops{0};
  fake.runNow = true;  // reduce and collection helpers run in threads of their own
  std::vector<std::thread> ts;
  for (int t = 0; t < Threads; t++) {
    ts.emplace_back([&, t] {
      // Each thread has a fixed seed, so its series of choices is the same in every run, while the
      // interleaving of the threads is not.
      std::mt19937 rng(unsigned(t) * 7919u + 1);
      for (int i = 0; i < Rounds; i++) {
        // Four regions for eight threads make sure that the operations collide.
        const uint32_t regNo = rng() % 4;
        const int what = int(rng() % 12);
        AllocRegion* r = nullptr;
        if (what == 0) {
          const AllocRegionInfo inf = infoFor(regNo, (rng() & 1) ? Me : Other);
          // Nothing was locked on failure, so the round ends here without a release and is not
          // counted.
          if (map.initRegion(regNo, map.mgrChangeCount, accLocalAlloc, nullptr, &inf, &r) != E_OK)
            continue;
          addSegment(r, int32_t(rng() % 4), (rng() & 1) != 0);
          map.lockMain();  // figures change under the mutex: frees run unlocked
          r->dataVersion = 5;
          map.unlockMain();
          map.unlockAndDeleteRegion(r, E_OK, 0);
        } else if (what == 1) {
          if (map.lockRegion(regNo, 0, accLocalDealloc, &r) != E_OK) continue;
          // From here to the relock other threads may lock the region or try to delete it, and the
          // raised use count alone keeps it alive.
          map.holdAndUnlock(r);  // as around a segment write
          // The change lies between -32 and 31, so the cached figures can go below zero and the
          // path that invalidates them is used as well.
          map.updateFreeSpace(r, int32_t(rng() % 3), int32_t(rng() % 64) - 32, 0);
          if (map.relockAndRelease(r) == E_OK) map.unlockAndDeleteRegion(r, E_OK, 0);
        } else if (what == 2) {
          if (map.lockRegion(regNo, 0, accMgmt, &r) != E_OK) continue;
          // E_NOENT means the region vanished during a wait and is already unlocked. It must not
          // be touched again, whereas after another error it is still locked.
          if (map.makeDataValid(r, nullptr) == E_NOENT) continue;  // gone, unlocked
          map.unlockAndDeleteRegion(r, E_OK, 0);  // dropped unless used locally
        } else if (what == 3) {
          if (map.lockRegion(regNo, 0, accMgmt, &r) != E_OK) continue;
          map.unlockAndDeleteRegion(r, E_NOSPC, 0);  // deleted for an error
        } else if (what == 4) {
          map.flushChangedList(rng() & 1, 0, 0);
        } else if (what == 7) {
          map.flushOwnedList(true, 0);
        } else if (what == 8) {
          map.revalidateOwnedList();
        } else if (what == 9) {
          if (map.lockRegion(regNo, 0, accLocalAlloc, &r) != E_OK) continue;
          DiskAddr96 addr{};
          int64_t logArg = 0;
          int locked = 0;
          map.alloc(r, int32_t(rng() % 3), 1, &addr, &logArg, &locked);
          // alloc() leaves the lock in two different states, and this flag tells which one
          // applies.
          if (locked) map.unlockRegion(r);
        } else if (what == 10) {
          if (map.lockRegion(regNo, 0, accLocalDealloc, &r) != E_OK) continue;
          map.holdAndUnlock(r);  // as the segment code after frees
          const AllocDiskDelta delta[4] = {{1, 0}, {0, 2}, {0, 3}, {0, 0}};
          map.updateCursorStamps(r, 0, 4, delta);
          if (map.relockAndRelease(r) == E_OK) map.unlockRegion(r);
        } else if (what == 11) {
          if (map.lockRegion(regNo, 0, accMgmt, &r) != E_OK) continue;
          const Errno rc = map.recoverFreeSpace(r);
          if (rc == E_NOENT) continue;  // gone, unlocked
          map.unlockAndDeleteRegion(r, E_OK, 0);
        } else if (what == 6) {
          map.lockMain();
          // Once set, these low limits stay for the rest of the run, so later grants in other
          // threads start reduce helpers too.
          map.ownedMax = 1;
          map.freeListMax = 2;
          map.remoteMax = 1;
          if (rng() & 1) map.reduceOwnedListM(0); else map.reduceRemoteListM(0);
          map.unlockMain();
        } else {
          if (map.lockRegion(regNo, 0, accLocalAlloc, &r) != E_OK) continue;
          const Errno rc = map.makeDataValid(r, nullptr);
          if (rc == E_NOENT) continue;
          if (rc != E_OK) {
            // A failure such as a foreign owner leaves the region locked, so it must be released
            // before the next round.
            map.unlockAndDeleteRegion(r, E_OK, 0);
            continue;
          }
          map.lockMain();
          map.updateAllocListM(rng() & 1, int(rng() % AllocCursorCount), r);  // returns r unlocked
          map.unlockMain();
        }
        ops++;
      }
    });
  }
  for (std::thread& th : ts) th.join();
  // The worker threads are joined first because they start helpers. After that no worker can add
  // another, and the counters below can be read.
  fake.joinRunning();
  fake.runNow = false;
  EXPECT_GT(ops.load(), 0);
  EXPECT_EQ(map.flushHelpersRunning, 0);
  EXPECT_EQ(map.ownedReduceThreads, 0);
  EXPECT_EQ(map.remoteReduceThreads, 0);
  EXPECT_EQ(fake.flagHolds.load(), 0);
  for (uint32_t regNo = 0; regNo < 4; regNo++) {
    AllocRegion* r = nullptr;
    if (map.lockRegion(regNo, 0, accMgmt, &r) != E_OK) continue;
    // A use count left above 0 would mean that some path raised it and did not lower it again, and
    // the next deletion of the region would hang.
    EXPECT_EQ(r->inUse.load(), 0);
    map.unlockRegion(r);
  }
  EXPECT_EQ(map.deletedList.count, 0);
}

}  // namespace
