// The allocation manager's server object: the modified list of inode
// segments, a node's reports and the manager's table, its build by eight
// workers and its failures, the inode-limit warning, and the handler of the
// segment-ownership messages.

#include "fs/allocmgr/AllocMgrServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "classes/zvcomm/RpcContext.h"
#include "fs/allocmgr/ALMHandleMsg.h"
#include "fs/allocmgr/AllocMsgQueues.h"
#include "fs/allocmgr/IAllocMgr.h"
#include "inode/FileSystem.h"
#include "stripe/SGWorld.h"
#include "tasking/threads/Thread.h"
#include "tests/support/ErrorLogOn.h"

namespace {

using sgtest::ConsoleCapture;
using sgtest::SGWorld;

// An inode map of regions x rows segments, each with bookkeeping.
class FakeMap : public InodeMapView {
 public:
  // Ties a view and its own IAllocMgr together: the manager asks the view for region, row, free
  // count and token. Tests change free, countError and held directly to steer what the manager
  // sees.
  struct Seg : IAllocSegmentView {
    uint32_t region = 0, row = 0;
    int free = 0;
    Errno countError = E_OK;
    bool held = true;
    IAllocMgr mgr;
    uint32_t iallocRegionNo() const override { return region; }
    uint32_t iallocSegmentNo() const override { return row; }
    // Writes the count even when it returns an error, so a caller has to go by the return code and
    // not by *n.
    Errno getNumberOfFreeInodes(int* n) override {
      *n = free;
      return countError;
    }
    bool holdsAllocToken() const override { return held; }
  };

  FakeMap(int regions, int rows, AllocMgrServer** slot) : regions_(regions), rows_(rows) {
    // The segments live in one array that is never resized, because init below hands each manager
    // a pointer to its segment; moving a Seg would leave that pointer dangling.
    segs_ = std::make_unique<Seg[]>(size_t(regions * rows));
    for (int r = 0; r < rows; r++)
      for (int c = 0; c < regions; c++) {
        Seg& s = seg(c, r);
        s.region = uint32_t(c);
        s.row = uint32_t(r);
        // Gives each segment its own count as long as there are at most ten rows, so a mixed-up
        // region and row shows: region 2 row 1 holds 21, region 1 row 2 holds 12.
        s.free = 10 * c + r;
        // The manager gets the address of the server pointer, not the server itself.
        s.mgr.init(&s, slot);
      }
  }
  // Rows are stored one after another: in a map of 4 regions, region 1 row 2 is element 2 * 4 + 1
  // = 9. No range check here; segmentMgr does its own.
  Seg& seg(int region, int row) { return segs_[size_t(row * regions_ + region)]; }

  int32_t iRegions() const override { return regions_; }
  int32_t iSegmentsPerRegion() const override { return rows_; }
  // Records the calling thread's name and, if asked to, holds the first callers back until enough
  // have arrived. The lock covers only this bookkeeping, so the counting itself can run in
  // parallel.
  Errno countFreeInodes(int region, int row, int* n) override {
    {
      std::unique_lock<std::mutex> l(countMutex_);
      const Thread* t = Thread::currentThP();
      names_.insert(t != nullptr ? t->name : ThNameUnknown);
      // Held until that many counters run at once.
      if (++arrived_ <= waitFor_) {
        cv_.notify_all();
        // With waitFor_ at 8, callers one to seven sleep here, the eighth wakes them, and later
        // ones pass straight through. With waitFor_ at 0 nobody waits. If fewer than waitFor_
        // threads ever call, the wait does not end. arrived_ is never reset, so a map can do this
        // only once.
        cv_.wait(l, [this] { return arrived_ >= waitFor_; });
      }
    }
    return seg(region, row).getNumberOfFreeInodes(n);
  }
  IAllocMgr* segmentMgr(int region, int row) override {
    if (region < 0 || region >= regions_ || row < 0 || row >= rows_) return nullptr;
    return &seg(region, row).mgr;
  }
  Errno isInTransit(int64_t inode) override {
    // The map covers 100 inodes per segment, so 2 x 2 segments accept 0 to 399 and refuse 400. The
    // cast comes first so that the product is computed in 64 bits.
    if (inode < 0 || inode >= int64_t(regions_) * rows_ * 100) return E_INVAL;
    return inTransit_.count(inode) ? E_BUSY : E_OK;
  }
  // A mutex apart from countMutex_, so a thread holding the map lock does not stop the counters.
  void lockMap() override { mapMutex_.lock(); }
  void unlockMap() override { mapMutex_.unlock(); }

  // Set without a lock, so it has to be called before any counting thread starts.
  void waitForConcurrentCounters(int n) { waitFor_ = n; }
  std::set<ThreadName> counterNames() {
    std::lock_guard<std::mutex> l(countMutex_);
    return names_;
  }
  std::set<int64_t> inTransit_;

 private:
  int regions_, rows_;
  std::unique_ptr<Seg[]> segs_;
  std::mutex mapMutex_;
  std::mutex countMutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int waitFor_ = 0;
  std::set<ThreadName> names_;
};

class AllocMgr : public SGWorld {
 protected:
  void SetUp() override {
    SGWorld::SetUp();
    sg_ = makeFS("fs1", 2);
    sg_->fsP = FileSystem::newFileSystem(sg_);
    ASSERT_NE(sg_->fsP, nullptr);
    ASSERT_EQ(AllocMgrServer::create(sg_, &sg_->fsP->allocMgrServerP), E_OK);
    server_ = sg_->fsP->allocMgrServerP;
    // Replies to this node's own address go to its pending table.
    myNodeAddr = NodeAddr(cc_->myAddr);
  }
  void TearDown() override {
    // Its mutexes go before the world's lock tables.
    map_.reset();
    // fsP is null when SetUp stopped at its assertion; gtest still runs TearDown then. The server
    // goes first because the pointer to it is a member of fsP, and fsP is cleared so the base
    // class does not meet a deleted object.
    if (sg_->fsP != nullptr) {
      delete sg_->fsP->allocMgrServerP;
      delete sg_->fsP;
      sg_->fsP = nullptr;
    }
    SGWorld::TearDown();
  }
  void makeManager() {
    ThMutexHolder h(&cc_->ccMutex);
    sg_->mgrAddr = cc_->myAddr;
  }
  // The exceptions a panic raised have run: its mark may be cleared.
  void settlePanic() {
    // Polls under SGTableMutex until no exception is pending. Clearing the panic state earlier
    // would let a late exception of one case run into the next.
    EXPECT_TRUE(eventually([this] {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      for (int k = 0; k < sgExceptionMax; k++)
        if (sg_->exceptionPendingM(SGException(k))) return false;
      return true;
    }));
    sg_->clearPanicState();
  }
  FakeMap* publish(int regions, int rows) {
    // The assignment destroys the previous map before imapP is pointed at the new one, so nothing
    // may be using the old map when this is called.
    map_ = std::make_unique<FakeMap>(regions, rows, &sg_->fsP->allocMgrServerP);
    server_->imapP = map_.get();
    return map_.get();
  }
  // Takes up to most entries off the server's modified list and returns exactly those delivered.
  // The buffer has at least one element, and is then cut down to the count gatherInodeInfo
  // returns.
  std::vector<InodeSegmentInfo> gather(int most) {
    std::vector<InodeSegmentInfo> out(size_t(most > 0 ? most : 1));
    out.resize(size_t(server_->gatherInodeInfo(most, out.data())));
    return out;
  }

  StripeGroup* sg_ = nullptr;
  AllocMgrServer* server_ = nullptr;
  std::unique_ptr<FakeMap> map_;
};

TEST_F(AllocMgr, TheModifiedListGrowsByFiftyAndHoldsAPairOnce) {
  struct Step {
    int pairs;     // pairs 0..pairs-1 added (again)
    int count;     // on the list after
    int capacity;  // room after
  } steps[] = {{1, 1, 50}, {1, 1, 50}, {50, 50, 50}, {51, 51, 100}, {120, 120, 150}, {120, 120, 150}};
  // Every step starts again at pair 0, so the step with 51 pairs repeats 50 known ones and adds a
  // single new one, which is what pushes the room from 50 to 100.
  for (const Step& s : steps) {
    for (int i = 0; i < s.pairs; i++)
      EXPECT_EQ(server_->add_to_interesting_list(uint32_t(i), uint32_t(i % 3), 0), E_OK);
    EXPECT_EQ(server_->nModified, s.count) << s.pairs;
    EXPECT_EQ(server_->modifiedCapacity, s.capacity) << s.pairs;
  }
  // The old entries were carried over in order, and a removal puts the last
  // entry in its place.
  for (int i = 0; i < 120; i++) EXPECT_EQ(server_->modifiedSegs[i].segNo, uint32_t(i));
  // Pair 5 was added with 5 % 3 = 2 as its second value, and both values are needed to name it.
  // Entry 119, the last one, moves into slot 5.
  server_->rm_from_interesting_list(5, 2, 0);
  EXPECT_EQ(server_->nModified, 119);
  EXPECT_EQ(server_->modifiedSegs[5].segNo, 119u);
  // Removing a pair that is no longer listed changes nothing.
  server_->rm_from_interesting_list(5, 2, 0);
  EXPECT_EQ(server_->nModified, 119);
}

TEST_F(AllocMgr, AReportSendsTheFirstEntriesAndKeepsTheRest) {
  FakeMap* m = publish(4, 3);
  for (int row = 0; row < 3; row++)
    for (int c = 0; c < 4; c++) ASSERT_EQ(m->seg(c, row).mgr.initIAllocClient(), E_OK);
  // initIAllocClient alone puts a segment on the list, even though no inode has been allocated or
  // freed yet.
  ASSERT_EQ(server_->nModified, 12);
  const std::vector<InodeSegmentInfo> first = gather(5);
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(server_->nModified, 7);
  // In list order, each with its count.
  EXPECT_EQ(first[0].region, 0u);
  EXPECT_EQ(first[1].region, 1u);
  // Segments were initialized row by row, so the first four entries are row 0 of regions 0 to 3
  // and the fifth is region 0 row 1, with one free inode.
  EXPECT_EQ(first[4].segment, 1u);
  EXPECT_EQ(first[4].freeInodes, uint32_t(m->seg(0, 1).free));
  EXPECT_EQ(gather(50).size(), 7u);
  EXPECT_EQ(server_->nModified, 0);
  EXPECT_TRUE(gather(50).empty());
}

TEST_F(AllocMgr, ASegmentAllocatedAndFreedBetweenReportsIsReportedOnceUnchanged) {
  makeManager();
  FakeMap* m = publish(2, 2);
  ASSERT_EQ(server_->initServerDataStructures(1), E_OK);
  // The four segments hold 0, 1, 10 and 11 free inodes, so the total starts at 22.
  const int32_t total = server_->total_free_inodes;
  FakeMap::Seg& s = m->seg(1, 1);
  ASSERT_EQ(s.mgr.initIAllocClient(), E_OK);
  std::vector<InodeSegmentInfo> r = gather(50);
  ASSERT_EQ(r.size(), 1u);
  // The report repeats the 11 the table already has for this segment, so the difference added to
  // the total is zero.
  EXPECT_EQ(server_->updateInodeInfo(int(r.size()), r.data()), total);

  // One inode is allocated and then freed again. The activity goes to -1 and back to 0, but the
  // segment stays listed, since the list records that it was touched and not by how much.
  s.mgr.updateClient(1);
  s.mgr.updateClient(0);
  EXPECT_EQ(server_->nModified, 1);
  EXPECT_EQ(server_->local_inode_activity, 0);
  r = gather(50);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].freeInodes, uint32_t(s.free));
  EXPECT_EQ(server_->updateInodeInfo(int(r.size()), r.data()), total);

  // A range freed at once moves the total by its size.
  s.mgr.updateClientDelta(7);
  // The fake's own free field still says 11; the reported 18 comes from the count the segment's
  // manager keeps, and the total goes from 22 to 29.
  r = gather(50);
  EXPECT_EQ(server_->updateInodeInfo(int(r.size()), r.data()), total + 7);
}

TEST_F(AllocMgr, ACountThatFailsLeavesTheSegmentUnknownAndUnreported) {
  FakeMap* m = publish(1, 1);
  m->seg(0, 0).countError = E_IO;
  EXPECT_EQ(m->seg(0, 0).mgr.initIAllocClient(), E_IO);
  // The fake wrote 0 into the count before it returned E_IO, so -1 shows that this value was not
  // taken over.
  EXPECT_EQ(m->seg(0, 0).mgr.freeInodes, -1);
  EXPECT_EQ(server_->nModified, 0);
}

TEST_F(AllocMgr, EntriesOutsideTheTableAreSkipped) {
  makeManager();
  publish(3, 2);
  // Without a table a report is ignored.
  InodeSegmentInfo early{0, 0, 1000, 1, 0};
  // The early entry claims 1000 free inodes, yet the total stays 0 because there is no table entry
  // to compare it with.
  EXPECT_EQ(server_->updateInodeInfo(1, &early), 0);
  ASSERT_EQ(server_->initServerDataStructures(1), E_OK);
  const int32_t total = server_->total_free_inodes;
  // updateInodeInfo adds the difference between the new and the stored count. The table starts at
  // 0 + 1 + 10 + 11 + 20 + 21 = 63, and only the last entry counts: 25 - 21 = 4, giving 67. The
  // huge region would be -1 as a signed number, which a check against the upper bound alone would
  // let through.
  const InodeSegmentInfo entries[] = {
      {3, 0, 999, 1, 0},           // region past the columns
      {0, 2, 999, 1, 0},           // segment past the rows
      {0xFFFFFFFFu, 0, 999, 1, 0}, // huge region
      {2, 1, 21 + 4, 5, 6},        // in the table: region 2 row 1 held 21
  };
  EXPECT_EQ(server_->updateInodeInfo(4, entries), total + 4);
  // entryM is called with allocMgrServerMutex held, and the entry is read before the lock is
  // released.
  ThMutexHolder h(&sg_->allocMgrServerMutex);
  const ISegEntry* e = server_->entryM(2, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->freeInodes, 25);
  EXPECT_EQ(e->time.seconds, 5u);
}

TEST_F(AllocMgr, TheManagersTableIsCountedByEightInitWorkers) {
  makeManager();
  FakeMap* m = publish(4, 5);
  // The 20 segments are enough to give all eight workers one at the same time. A build that
  // counted with fewer threads would hang in the fake instead of failing an expectation.
  m->waitForConcurrentCounters(AllocMgrServer::InitWorkers);
  ASSERT_EQ(server_->initServerDataStructures(1), E_OK);
  int32_t sum = 0;
  for (int r = 0; r < 5; r++)
    for (int c = 0; c < 4; c++) sum += m->seg(c, r).free;
  EXPECT_EQ(server_->total_free_inodes, sum);
  EXPECT_TRUE(m->counterNames().count(ThNameIallocMgrInit)) << "no worker counted";
  {
    ThMutexHolder h(&sg_->allocMgrServerMutex);
    for (int r = 0; r < 5; r++)
      for (int c = 0; c < 4; c++) {
        const ISegEntry* e = server_->entryM(c, r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->freeInodes, m->seg(c, r).free);
      }
  }
  // A second build finds the table; a teardown removes it.
  EXPECT_EQ(server_->initServerDataStructures(1), E_OK);
  EXPECT_EQ(server_->deallocISSI(), E_OK);
  EXPECT_FALSE(server_->hasTable());
}

TEST_F(AllocMgr, ABuildOffTheManagerOrAfterAFailureLeavesNoTable) {
  struct Case {
    const char* what;
    bool manager;
    bool panicked;
    Errno countError;
    int32_t checkRunning;
    Errno result;
    bool table;
    bool panicsAfter;
  } cases[] = {
      {"not the manager", false, false, E_OK, 0, E_NOT_LEADER, false, false},
      {"panicked", true, true, E_OK, 0, E_PANIC, false, true},
      {"a segment unreadable", true, false, E_IO, 0, E_IO, false, true},
      {"bad metadata", true, false, E_METADATA, 0, E_METADATA, false, true},
      {"bad metadata while a check runs", true, false, E_METADATA, 1, E_OK, true, false},
  };
  // Each case starts from a settled panic state and a new map, so neither a panic nor a countError
  // leaks into the next. The last two cases differ only in pfsckOffline: with it set, unreadable
  // metadata in one segment neither fails the build nor panics the file system.
  for (const Case& c : cases) {
    settlePanic();
    {
      ThMutexHolder h(&cc_->ccMutex);
      // Any address other than this node's own makes it a non-manager.
      sg_->mgrAddr = c.manager ? cc_->myAddr : NodeAddr(7u);
    }
    if (c.panicked) { Errno first = 0; sg_->markPanicked(E_IO, &first); }
    sg_->sgMgrData.pfsckOffline = c.checkRunning;
    FakeMap* m = publish(2, 2);
    m->seg(1, 0).countError = c.countError;
    EXPECT_EQ(server_->initServerDataStructures(1), c.result) << c.what;
    EXPECT_EQ(server_->hasTable(), c.table) << c.what;
    EXPECT_EQ(sg_->isPanicked(), c.panicsAfter) << c.what;
    // The last case does leave a table, and a later build would find it instead of counting. imapP
    // is cleared next because the following publish destroys this map.
    server_->deallocISSI();
    server_->imapP = nullptr;
  }
  sg_->sgMgrData.pfsckOffline = 0;
  settlePanic();
}

TEST_F(AllocMgr, TheInodeLimitWarningComesAtFivePercentOnce) {
  makeManager();
  publish(1, 1);
  sg_->setMountedHere(true);
  ASSERT_EQ(server_->initServerDataStructures(1), E_OK);
  struct Case {
    int32_t nInodes, maxInodes, free, activity;
    bool warned;
  } cases[] = {
      {1000, 1000, 50, 0, true},    // exactly 5 %
      {1000, 1000, 51, 0, false},   // 5 % plus one
      {1000, 1000, 60, -10, true},  // this node's own changes count
      {900, 1000, 1, 0, false},     // the file can still grow
  };
  for (const Case& c : cases) {
    // Log and console capture are new for each case, so the counts below cover just its two calls.
    ErrorLogOn log;
    ConsoleCapture console;
    {
      ThMutexHolder h(&sg_->allocMgrServerMutex);
      server_->total_free_inodes = c.free;
      server_->local_inode_activity = c.activity;
    }
    bool warned = false;
    server_->checkInodeLimit(c.nInodes, c.maxInodes, &warned);
    // The second call finds warned already set by the first and must stay silent, which is why one
    // message is expected and not two.
    server_->checkInodeLimit(c.nInodes, c.maxInodes, &warned);
    EXPECT_EQ(warned, c.warned) << c.free;
    const std::string text = "File system " + std::string(sg_->getFullName()) +
                             " is approaching the limit for the maximum number of inodes/files.";
    size_t n = 0;
    for (size_t at = console.text().find(text); at != std::string::npos;
         at = console.text().find(text, at + 1))
      n++;
    EXPECT_EQ(n, c.warned ? 1u : 0u) << c.free;
    EXPECT_EQ(log.count({"File system warning. Volume", text.c_str()}), c.warned ? 1 : 0) << c.free;
  }
}

TEST_F(AllocMgr, AResetAfterADiskWasAddedWidensTheBitmapAllOpen) {
  Bitmap* b = server_->getAllocDisksBitmapP();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->size, 2);
  // Closes disk 1 for allocation and notes 500 for it; the second call with 900 does not raise
  // that value.
  server_->setAllocDisksBitmap(1, 0, 500);
  server_->setAllocDisksBitmap(1, 0, 900);
  EXPECT_EQ(b->testBit(1), 0);
  EXPECT_EQ(server_->allocDisksMinFree[1], 500);
  sg_->sgDesc.nDiskDataItems = 3;
  // With a server already in the slot, create resets it in place: the pointer stays the same while
  // the bitmap is rebuilt for three disks, the closed disk 1 opens again and its 500 is forgotten.
  ASSERT_EQ(AllocMgrServer::create(sg_, &sg_->fsP->allocMgrServerP), E_OK);
  EXPECT_EQ(sg_->fsP->allocMgrServerP, server_);
  // Fetched again, since the rebuilt bitmap need not be the object b pointed to.
  b = server_->getAllocDisksBitmapP();
  EXPECT_EQ(b->size, 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(b->testBit(i), 1) << i;
    EXPECT_EQ(server_->allocDisksMinFree[i], 0x7FFFFFFFFFFFFFFFll) << i;
  }
  EXPECT_EQ(server_->recreate_server, 1u);
  sg_->sgDesc.nDiskDataItems = 2;
}

// ---- The segment-ownership handler

std::vector<char> uidBody(const StripeGroup* sg, int extra) {
  // The uid takes the first 8 bytes and is copied unswapped, even for messages in the other byte
  // order; the extra bytes after it are zero.
  std::vector<char> b(size_t(8 + extra), '\0');
  memcpy(b.data(), sg->sgDesc.uid.words, 8);
  return b;
}

// Message 0's body: d disks, n dealloc elements, k inode entries; words in
// this node's order, or swapped.
// body bytes after the header: what the counts need less cut, or exactly
// that many when given.
std::vector<char> serverSegments(const StripeGroup* sg, uint32_t d, uint32_t n, uint32_t k,
                                 bool swap, size_t cut = 0, int body = -1) {
  std::vector<char> b = uidBody(sg, 32);
  // The handler finds n at word 4, k at word 6 and d at word 7 of the 32-byte header that follows
  // the uid.
  const uint32_t words[8] = {5, 0, 1, 2, n, 0, k, d};
  for (int i = 0; i < 8; i++) {
    const uint32_t w = swap ? __builtin_bswap32(words[i]) : words[i];
    memcpy(b.data() + 8 + 4 * i, &w, 4);
  }
  // For d = 2, n = 1, k = 1 the tail is 32 + 12 + 24 = 68 bytes and the whole body 108; a cut of 1
  // leaves the last entry one byte short. A given body length replaces the sum altogether, so the
  // counts can claim far more than is there.
  b.resize(b.size() + (body >= 0 ? size_t(body) : d * 16 + n * 12 + k * 24 - cut));
  return b;
}

TEST_F(AllocMgr, SegmentOwnershipMessagesGetTheirAnswers) {
  struct Case {
    const char* what;
    uint8_t type;
    std::vector<char> body;
    bool swap;
    bool manager;
    bool maps;
    bool panicked;
    bool senderFailed;
    Errno result;
  };
  DiskUID other;
  other.words[0] = 0x12345678;
  other.words[1] = 9;
  std::vector<char> unknown(8 + 32, '\0');
  memcpy(unknown.data(), other.words, 8);
  // The 2049-disk bodies have their full length, so it is the count that is refused, not a missing
  // tail. With n = 0xFFFFFFFF, 12 * n wraps to -12 in 32 bits, and 40 - 12 = 28 would seem to fit
  // the 56-byte body; the length has to be worked out in a wider type.
  const Case cases[] = {
      {"owner dealloc", almMsgOwnerDealloc, uidBody(sg_, 16), false, false, false, false, false, E_OK},
      {"dealloc funcship", almMsgDeallocFuncship, uidBody(sg_, 0), false, false, false, false, false, E_OK},
      {"server segments off the manager", almMsgServerSegments, serverSegments(sg_, 2, 1, 1, false), false, false, true, false, false, E_NOT_LEADER},
      {"server segments without the maps", almMsgServerSegments, serverSegments(sg_, 2, 1, 1, false), false, true, false, false, false, E_CANCELED},
      {"server segments", almMsgServerSegments, serverSegments(sg_, 2, 1, 1, false), false, true, true, false, false, E_OK},
      {"server segments in the other order", almMsgServerSegments, serverSegments(sg_, 2, 1, 1, true), true, true, true, false, false, E_OK},
      {"server segments from a failed sender", almMsgServerSegments, serverSegments(sg_, 2, 1, 1, false), false, true, true, false, true, E_NOT_A_MEMBER},
      {"panicked", almMsgOwnerDealloc, uidBody(sg_, 16), false, true, true, true, false, E_PANIC},
      {"unknown file system", almMsgDeallocFuncship, unknown, false, true, true, false, false, E_NOT_LEADER},
      {"no uid", almMsgDeallocFuncship, std::vector<char>(4, '\0'), false, true, true, false, false, E_INVAL},
      {"short header", almMsgServerSegments, uidBody(sg_, 31), false, true, true, false, false, E_INVAL},
      {"2049 disks", almMsgServerSegments, serverSegments(sg_, 2049, 0, 0, false), false, true, true, false, false, E_INVAL},
      {"2049 disks swapped", almMsgServerSegments, serverSegments(sg_, 2049, 0, 0, true), true, true, true, false, false, E_INVAL},
      {"entries past the end", almMsgServerSegments, serverSegments(sg_, 2, 1, 1, false, 1), false, true, true, false, false, E_INVAL},
      {"counts near 2^32", almMsgServerSegments, serverSegments(sg_, 0, 0xFFFFFFFFu, 0, false, 0, 16), false, true, true, false, false, E_INVAL},
      {"dealloc count past the end", almMsgOwnerDealloc, [this] { auto b = uidBody(sg_, 16); uint32_t n = 3; memcpy(b.data() + 20, &n, 4); return b; }(), false, true, true, false, false, E_INVAL},
      {"type 3", 3, uidBody(sg_, 0), false, true, true, false, false, E_INVAL},
  };
  FakeMap map(1, 1, &sg_->fsP->allocMgrServerP);
  // Only its address is used, to make allocMapP non-null. This holds as long as the handler does
  // not read the block map through it.
  int fakeBlockMap = 0;
  for (const Case& c : cases) {
    {
      ThMutexHolder h(&cc_->ccMutex);
      sg_->mgrAddr = c.manager ? cc_->myAddr : NodeAddr(7u);
    }
    sg_->clearPanicState();
    if (c.panicked) { Errno first = 0; sg_->markPanicked(E_IO, &first); }
    server_->imapP = c.maps ? &map : nullptr;
    sg_->fsP->allocMapP = c.maps ? reinterpret_cast<SGAllocMap*>(&fakeBlockMap) : nullptr;
    std::vector<char> body = c.body;
    RpcContext ctx;
    ctx.ccP = cc_;
    ctx.hdr.msg_type = c.type;
    ctx.hdr.msg_len = uint32_t(body.size());
    ctx.nodeChar.swap = c.swap ? 1 : 0;
    ctx.incarnation.init(cc_, cc_->myAddr);
    // A failure count other than the one init recorded makes the sender look like a node that has
    // failed since it sent the message.
    if (c.senderFailed) ctx.incarnation.failureCount = 0xFFFF;
    EXPECT_EQ(ALMHandleMsg(&ctx, body.empty() ? nullptr : body.data()), c.result) << c.what;
    // The handler replies itself only on success; on an error it just returns the code.
    EXPECT_EQ(ctx.replied, c.result == E_OK) << c.what;
    // The operation count must be back at zero on every path, early refusals included.
    EXPECT_EQ(sg_->sgMgrData.opsInProgress(SGMgrOpAllocMgr), 0) << c.what;
  }
  sg_->clearPanicState();
  // The map and the int are locals of this test while the server lives on until TearDown, so both
  // pointers have to be cleared here.
  sg_->fsP->allocMapP = nullptr;
  server_->imapP = nullptr;
}

TEST(IntransitReplies, OnlyFailedNodesLeaveTheAnswerZero) {
  auto reply = [](ZvcMsgStatus s, Errno e) {
    ZvcReply r;
    r.status = s;
    r.error = e;
    return r;
  };
  // Replies carrying E_NODE_FAILED are passed over, whether the status is node failed or send
  // failed. Any other error, even E_IO or E_INVAL, becomes E_BUSY: a node that is alive but gave
  // no clear answer may still be creating the inode. No replies at all give E_OK.
  struct Case {
    const char* what;
    std::vector<ZvcReply> replies;
    Errno answer;
  } cases[] = {
      {"all answered", {reply(zvc_success, 0), reply(zvc_success, 0)}, E_OK},
      {"one node failed", {reply(zvc_success, 0), reply(zvc_node_failed, E_NODE_FAILED)}, E_OK},
      {"one creates", {reply(zvc_success, 0), reply(zvc_handler_error, E_BUSY)}, E_BUSY},
      {"one creates, one failed", {reply(zvc_node_failed, E_NODE_FAILED), reply(zvc_handler_error, E_BUSY)}, E_BUSY},
      {"a send failed", {reply(zvc_send_failed, E_NODE_FAILED), reply(zvc_success, 0)}, E_OK},
      {"a receive failed otherwise", {reply(zvc_recv_failed, E_IO)}, E_BUSY},
      {"a handler error other than 16", {reply(zvc_handler_error, E_INVAL)}, E_BUSY},
      {"none", {}, E_OK},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judgeIntransitReplies(int(c.replies.size()), c.replies.data()), c.answer) << c.what;
}

TEST_F(AllocMgr, QueryBeingCreatedAnswersFromTheMap) {
  FakeMap map(2, 2, &sg_->fsP->allocMgrServerP);
  map.inTransit_.insert(42);
  server_->imapP = &map;
  DiskUID other;
  other.words[0] = 0x0BAD;
  other.words[1] = 1;
  struct Case {
    const char* what;
    const uint32_t* uid;
    int64_t inode;
    bool swap;
    int len;
    Errno result;
  } cases[] = {
      {"free inode", sg_->sgDesc.uid.words, 41, false, 16, E_OK},
      {"being created", sg_->sgDesc.uid.words, 42, false, 16, E_BUSY},
      {"being created, other order", sg_->sgDesc.uid.words, 42, true, 16, E_BUSY},
      {"beyond the map", sg_->sgDesc.uid.words, 400, false, 16, E_INVAL},
      {"negative", sg_->sgDesc.uid.words, -1, false, 16, E_INVAL},
      {"unknown file system", other.words, 42, false, 16, E_OK},
      {"short", sg_->sgDesc.uid.words, 42, false, 15, E_INVAL},
      {"long", sg_->sgDesc.uid.words, 42, false, 17, E_INVAL},
  };
  for (const Case& c : cases) {
    // Larger than the longest case, so a claimed length of 17 still lies inside the buffer. Only
    // msg_len varies; the bytes are always there.
    char body[32] = {};
    memcpy(body, c.uid, 8);
    // Only the inode number is swapped; the uid keeps its byte order.
    const uint64_t v = c.swap ? __builtin_bswap64(uint64_t(c.inode)) : uint64_t(c.inode);
    memcpy(body + 8, &v, 8);
    RpcContext ctx;
    ctx.ccP = cc_;
    ctx.hdr.msg_type = queryBeingCreated;
    ctx.hdr.msg_len = uint32_t(c.len);
    ctx.nodeChar.swap = c.swap ? 1 : 0;
    ctx.incarnation.init(cc_, cc_->myAddr);
    EXPECT_EQ(FixIntransitMH(&ctx, body), c.result) << c.what;
    EXPECT_EQ(ctx.replied, c.result == E_OK) << c.what;
  }
  server_->imapP = nullptr;
}

// This node's inode activity counts the changes no report has carried yet:
// a report that leaves changed segments behind keeps it, one that takes
// them all ends it.
TEST_F(AllocMgr, AReportOfEveryChangedSegmentEndsTheLocalInodeActivity) {
  makeManager();
  FakeMap* m = publish(2, 2);
  ASSERT_EQ(server_->initServerDataStructures(1), E_OK);
  ASSERT_EQ(m->seg(1, 0).mgr.initIAllocClient(), E_OK);
  ASSERT_EQ(m->seg(1, 1).mgr.initIAllocClient(), E_OK);
  // Initializing put both segments on the list; this empties it so that only the changes below are
  // left to report.
  gather(50);
  ASSERT_EQ(server_->local_inode_activity, 0);
  m->seg(1, 0).mgr.updateClient(1);
  m->seg(1, 1).mgr.updateClient(1);
  m->seg(1, 1).mgr.updateClient(1);
  // Each updateClient(1) takes one free inode away: one in the first segment, two in the second.
  EXPECT_EQ(server_->local_inode_activity, -3);
  EXPECT_EQ(gather(1).size(), 1u);
  // The report of segment (1, 0) does not subtract its own share: the activity stays at -3 and
  // does not become -2, until the list is empty.
  EXPECT_EQ(server_->local_inode_activity, -3) << "one changed segment is still unreported";
  EXPECT_EQ(gather(50).size(), 1u);
  EXPECT_EQ(server_->local_inode_activity, 0);
}

}  // namespace
