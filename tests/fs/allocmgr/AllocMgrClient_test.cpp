// A node's allocation-manager client over regions of its own, with a
// transport that records every message as the bytes it would carry and
// answers as the manager or a region's owner would: the requests pinned as
// bytes, the sender's retries, tickets, shipped frees and allocations, the
// manager's status and what it leaves the node, and the node's side of the
// manager's orders.

#include "fs/allocmgr/AllocMgrClient.h"
#include "fs/allocmgr/DeallocFlush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "lockmgr/SharedHashTab.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"
#include "tests/fs/QuietRegionCalls.h"
#include "tests/lockmgr/LockWorld.h"
#include "tests/support/DumpCapture.h"
#include "tests/support/Eventually.h"

namespace {

constexpr uint32_t Me = 0x0A000001;
// The node that fsManagerNode names, so a request without a fixed destination goes here until a
// test appoints another manager with setAllocMgrAddrM.
constexpr uint32_t Mgr = 0x0A000009;
constexpr uint32_t Owner = 0x0A000005;
// Region numbers run from 0 to 299. Tests use NRegions itself as the first number beyond the map.
constexpr uint32_t NRegions = 300;
// An address with no object behind it. The tests only hand it to the maps they build and do not
// read through it.
StripeGroup* const fs1 = reinterpret_cast<StripeGroup*>(0x1000);

class TwoDisks : public AllocDiskTable {
 public:
  int32_t nDisks() const override { return 2; }
  AllocDiskInfo disk(int32_t i) const override { return {AllocDiskInUse, true, true, i + 1}; }
};

// The map's view of its node. Most calls do nothing or give a fixed answer. The ones that send or
// ask for the manager go on to the client under test, so a request that starts in the map ends at
// the same recording transport as one made on the client directly.
class RegionCalls : public QuietRegionCalls {
 public:
  const AllocDiskTable& disks() override { return diskTable; }
  void resetAllocDisksBitmap() override {}
  void updateAllocFreeSpace(int32_t, bool, int32_t, int32_t) override {}
  // Adds to the caller's figures instead of setting them, so a caller that goes over several
  // segments gets their sum: two segments give 2000 of each kind.
  Errno getSegmentFreeSpace(AllocRegion*, int32_t, AllocRegionFreeSpace* f) override {
    f->max += 1000;
    f->data += 1000;
    f->meta += 1000;
    return E_OK;
  }
  bool panicked() override { return false; }
  uint32_t localNode() override { return Me; }
  // The current data version. A region whose own dataVersion differs counts as stale, which the
  // relinquish case brings about by setting it to 1.
  int32_t dataVersion() override { return 5; }
  // With one segment in a region only segment 0 exists, so the segment tests expect E_INVAL for 1
  // and for -1.
  int32_t segmentsPerRegion() override { return 1; }
  uint32_t syncPeriod() override { return 3; }
  void setAccessTime(AllocRegion*, uint32_t, int) override {}
  void resetCursorAccess() override {}
  void serializeAllocMgrRecovery() override {}
  void serializeAllocMgrRecoveryComplete() override {}
  void getAllocMgrAddr(uint32_t* addr, int32_t* count) override { client->getAllocMgrAddr(addr, count); }
  void updateStatCounters(AllocRegion*, int64_t, int64_t) override {}
  void fillCStatus(allocCStatus* s) override { s->nActiveRegions = 7; }
  bool hasQueuedFrees(AllocRegion*) override { return false; }
  Errno flushDeallocRegion(int, AllocRegion*, int64_t) override { return E_OK; }
  void discardQueuedFrees(AllocRegion*, int64_t*, int64_t*) override {}
  void deallocOwnerChanged(AllocRegion* r, uint32_t old) override {
    ownerChanges.push_back({r->regNo(), old, r->info.owner});
  }
  Errno sendUpdateRequest(uint32_t mgr, int32_t count, char* buf, int len, int room, int leave) override {
    return client->sendUpdateRequest(allocMsgTypeUpdateRegion, mgr, count, buf, len, room, leave);
  }
  Errno sendUpdateForDelete(AllocRegion* r, uint32_t mgr, int32_t count) override {
    return client->sendUpdateForDelete(r, mgr, count);
  }
  TwoDisks diskTable;
  // Null while the fixture's members are being built and set in the constructor body, since the
  // client is built after the map, and the map needs this object first.
  AllocMgrClient* client = nullptr;
  // Owner changes of regions on the dealloc list: region, from, to.
  std::vector<std::array<uint32_t, 3>> ownerChanges;
};

class ClientCalls : public AllocClientCalls {
 public:
  // A panic sticks: once panic was called, each later question answers E_PANIC for as long as this
  // object lives.
  Errno panicError() override { return panicked ? E_PANIC : E_OK; }
  void panic(Errno) override { panicked = true; }
  uint32_t fsManagerNode() override { return Mgr; }
  // With downNode left at 0 every node the tests use is up, as none of them has address 0.
  bool nodeUp(uint32_t node) override { return node != downNode; }
  int32_t diskCount() override { return 2; }
  int32_t subblocksPerBlock() override { return 32; }
  void acquireAllocFlag(int) override {}
  void releaseAllocFlag() override {}
  // Hands out the smaller of what was asked for and what the test made available, and keeps the
  // number asked for. With inodeEntries 5 and max 2 it writes two entries and leaves gatherMax at
  // 2; a gatherMax still at -1 means that the client did not ask.
  int32_t gatherInodeInfo(InodeSegmentInfo* out, int32_t max) override {
    gatherMax = max;
    const int32_t n = std::min(max, inodeEntries);
    for (int32_t i = 0; i < n; i++) out[i] = {0, uint32_t(i), 10, 1, 2};
    return n;
  }
  // Keeps what an accepted free space reply passed on. freeInfoDisks stays 0 as long as no reply
  // with disks gets this far, which the test of malformed replies relies on.
  void setFreeInfoForAllDisks(uint32_t nBroken, uint32_t, uint32_t nDisks, const freeInfoPerDisk* d) override {
    freeInfoDisks = nDisks;
    freeInfoBroken = nBroken;
    freeInfoFirst = nDisks > 0 ? d[0].fullBlocks : -1;
  }
  void setStatCounters(int64_t, int64_t, uint32_t) override {}
  void resetRegionStatCounters(AllocRegion*, int64_t* d, int64_t* m) override { *d = *m = 0; }
  void startReduceHelpers(bool, bool) override {}
  void resetCursorsAmInfo() override {}
  Errno flushDeallocQueue(uint32_t) override { return E_OK; }
  Errno flushOwnedList() override { return E_OK; }
  Errno recoverFreeSpace(AllocRegion*) override { return E_OK; }
  // The address and the log sequence number are written also when localAllocErr makes the call
  // fail; the caller has to go by the result.
  Errno allocLocalForRemote(const allocMsgAllocBlock&, uint8_t addr[12], int64_t* lsn) override {
    memset(addr, 0x5A, 12);
    *lsn = 42;
    return localAllocErr;
  }
  Errno forceLog(int64_t lsn) override {
    forcedTo = lsn;
    return E_OK;
  }
  // Without an error all n elements are applied. With deallocErr set, at most deallocApplies of
  // them are, and the error is still returned, which gives a batch that failed halfway: n 2 and
  // deallocApplies 1 report one applied element and only that element's subblocks.
  Errno deallocInRegion(AllocRegion*, int32_t n, deallocFuncshipElement* e, int32_t* applied,
                        int64_t* subblocks) override {
    const int32_t k = deallocErr == E_OK ? n : std::min(n, deallocApplies);
    freedHere += k;
    *applied = k;
    *subblocks = 0;
    for (int32_t i = 0; i < k; i++) *subblocks += e[i].nSubblocks;
    return deallocErr;
  }
  void checkCursorAccess(uint32_t mask) override { cursorMask |= mask; }
  // The helper thread is never started. The fixed error lets the phase 2 test see that a failed
  // start comes back to the caller.
  Errno startRecoveryHelper(void (*)(void*), void*) override { return Errno(10); }

  bool panicked = false;
  uint32_t downNode = 0;
  int32_t inodeEntries = 0, gatherMax = -1;
  uint32_t freeInfoDisks = 0, freeInfoBroken = 0;
  int64_t freeInfoFirst = 0, forcedTo = 0;
  Errno localAllocErr = E_OK;
  int freedHere = 0;
  Errno deallocErr = E_OK;  // and deallocApplies of the elements applied
  int32_t deallocApplies = 0;
  uint32_t cursorMask = 0;
};

struct Sent {
  uint8_t type;
  uint32_t dest;
  std::vector<int> pieceLens;
  std::vector<char> bytes;  // all pieces, uid first
};

// Stands in for the network. Each send is first recorded as a copy of its bytes and then answered
// by the test's function, which gets the message's index. Sends may come from several threads, so
// the record is kept under a mutex.
class ScriptTransport : public AllocTransport {
 public:
  void send(uint8_t type, uint32_t dest, int n, const iovec* p, ZvcReply* reply) override {
    Sent s{type, dest, {}, {}};
    for (int i = 0; i < n; i++) {
      // The piece lengths are kept apart from the joined bytes, so a test can check both how a
      // message was cut up and what the receiver would read.
      s.pieceLens.push_back(int(p[i].iov_len));
      const char* b = static_cast<const char*>(p[i].iov_base);
      s.bytes.insert(s.bytes.end(), b, b + p[i].iov_len);
    }
    // The index is taken under the same lock as the insertion, so two threads sending at once get
    // different numbers in the order of the record.
    size_t k;
    {
      std::lock_guard<std::mutex> g(m);
      sent.push_back(s);
      k = sent.size() - 1;
    }
    // Called without the mutex, so an answer may block while other threads send or count messages.
    // It gets the local copy, because a reference into the vector would dangle once another send
    // makes it grow.
    answer(k, s, reply);
  }
  // Releases the buffer that fill allocated with malloc. The pointer is cleared, so a second call
  // on the same reply frees nothing.
  void freeReply(ZvcReply* r) override {
    std::free(r->replyP);
    r->replyP = nullptr;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return sent.size();
  }
  // Returns a copy, since a later send may move the vector's elements.
  Sent at(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return sent[i];
  }
  std::mutex m;
  std::vector<Sent> sent;
  // Not covered by the mutex. A test replaces it only between requests, when no thread is inside
  // send.
  std::function<void(size_t, const Sent&, ZvcReply*)> answer;
};

// Hands rec over as a successful transport reply. The bytes are copied to a malloc buffer that
// belongs to the reply from then on and goes back through freeReply. replyLen is the true size,
// whatever length the record states about itself.
void fill(ZvcReply* r, const std::vector<char>& rec) {
  r->status = zvc_success;
  r->replyLen = int(rec.size());
  r->replyP = static_cast<char*>(std::malloc(rec.size()));
  memcpy(r->replyP, rec.data(), rec.size());
}
// A reply record of type t, len bytes, with err.
std::vector<char> reply(uint32_t t, int len, Errno err) {
  // The head takes the first 20 bytes: type at 0, length at 4, an eight-byte value at 8 and the
  // error at 16. len must be at least 20, and everything not written stays zero.
  std::vector<char> b(size_t(len), 0);
  wr32(b.data(), t);
  wr32(b.data() + 4, uint32_t(len));
  wr64(b.data() + 8, 9);
  wr32(b.data() + 16, uint32_t(err));
  return b;
}
std::vector<char> regionReply(Errno err, std::vector<AllocRegionInfo> infos, uint32_t ship = AllocNoNode) {
  // A 32-byte head and 40 bytes for each region, so a reply with two regions has 112 bytes. The
  // word at 20 comes back to the caller as the cursor, the one at 24 names the ship target and the
  // one at 28 counts the regions.
  std::vector<char> b = reply(allocMsgTypeRequestRegion, 32 + 40 * int(infos.size()), err);
  wr32(b.data() + 20, 3);
  wr32(b.data() + 24, ship);
  wr32(b.data() + 28, uint32_t(infos.size()));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!infos.empty()) memcpy(b.data() + 32, infos.data(), 40 * infos.size());
  return b;
}
std::vector<char> updateReply(Errno err, uint32_t n, uint32_t type = allocMsgTypeUpdateRegion) {
  // An 80-byte head followed by one error word for each entry of the update. The words stay zero,
  // so each entry is reported as done; an answer for one entry has 84 bytes.
  std::vector<char> b = reply(type, 80 + 4 * int(n), err);
  wr32(b.data() + 20, n);
  wr32(b.data() + 24, 200);  // usable regions
  return b;
}

// Moves on only when something pauses, and is not set back between tests, so a test may use
// differences of it but no fixed time.
HiResTime fakeNow(1000u, 0u);
std::atomic<int> pausedSeconds{0};

// One node's map and client wired to the recording transport. The pause and clock hooks are
// replaced, so a retry that would wait for seconds ends at once and the seconds can be counted.
class AllocMgrClientTest : public testing::Test {
 protected:
  AllocMgrClientTest() {
    table = allocRegionClassInit();
    regionCalls.client = &client;
    // The hooks are static and shared by the whole process, so the real ones are kept and put back
    // in the destructor. Otherwise later tests would run on the fake clock.
    savedSleeper = Thread::delaySleeper;
    savedClock = Thread::delayClock;
    Thread::delaySleeper = [](const HiResTime& i) {
      // Counts whole seconds only. The pause also moves the fake clock, so code that waits until a
      // time is reached gets there without real waiting.
      pausedSeconds += int(i.seconds);
      fakeNow = fakeNow + i;
    };
    Thread::delayClock = [](HiResTime* n) {
      *n = fakeNow;
      return 0;
    };
    pausedSeconds = 0;
    // Unless a test sets its own answer, each request gets a 24-byte success reply of its own
    // type.
    tx.answer = [](size_t, const Sent& s, ZvcReply* r) { fill(r, reply(s.type, 24, E_OK)); };
  }
  ~AllocMgrClientTest() override {
    Thread::delaySleeper = savedSleeper;
    Thread::delayClock = savedClock;
    deleteTableAndObjects(table);
  }
  AllocRegionInfo infoFor(uint32_t regNo, uint32_t owner, uint32_t flags = 0) {
    AllocRegionInfo i{};
    i.region = regNo;
    i.owner = owner;
    i.freeData = 100;
    i.freeMeta = 50;
    // The status word is stored big-endian, so a test that looks at flags in a message has to read
    // it with getBE32.
    putBE32(&i.status, flags);
    return i;
  }
  // Puts a region into the map as if the manager had granted it, without any message. It is stored
  // with the current mgrChangeCount, and AllocNoNode as owner gives a region whose owner is not
  // known.
  AllocRegion* grant(uint32_t regNo, uint32_t owner = Me) {
    const AllocRegionInfo i = infoFor(regNo, owner);
    const uint64_t t = 77;
    AllocRegion* r = nullptr;
    EXPECT_EQ(regions.initRegion(regNo, regions.mgrChangeCount, accLocalAlloc, &t, &i, &r), E_OK);
    // initRegion returns the region locked. It is unlocked here, so the caller gets a bare pointer
    // and must lock the region itself where that matters.
    if (r != nullptr) regions.unlockRegion(r);
    return r;
  }
  // The record behind the uid of message i.
  std::vector<char> record(size_t i) {
    // The uid takes the first eight bytes of a message, so offset 16 of the record is offset 24 in
    // Sent::bytes. Tests use both ways of counting.
    Sent s = tx.at(i);
    return std::vector<char>(s.bytes.begin() + 8, s.bytes.end());
  }

  // The order of the members matters: they are built from the top down, the map takes the address
  // of regionCalls and the client takes those of the map, calls and tx. They are destroyed in
  // reverse, so the client goes before what it points to.
  LockWorld world;
  SharedHashTab* table;
  RegionCalls regionCalls;
  ClientCalls calls;
  ScriptTransport tx;
  SGAllocMapRegions regions{fs1, 0xA1, 0xB2, NRegions, &regionCalls};
  AllocMgrClient client{&regions, &calls, &tx};
  void (*savedSleeper)(const HiResTime&);
  int (*savedClock)(HiResTime*);
};

// Sends one request of each kind and compares type, destination, piece lengths and fields with
// fixed numbers. The pieces add up to the record length plus eight for the uid: the region request
// has 8 + 16 + 24 = 48 bytes around a record of 40.
TEST_F(AllocMgrClientTest, EveryRequestIsSentAsItsBytes) {
  struct Case {
    const char* what;
    std::function<Errno()> send;
    uint8_t type;
    std::vector<int> pieces;  // uid first
    uint32_t length;          // of the first record
    std::function<void(const std::vector<char>&)> check;
  };
  AllocRegion* stale = grant(5);
  const Case cases[] = {
      {"close cursor", [&] { return client.sendCloseCursor(6, 1); }, 17, {8, 24}, 24,
       [](const std::vector<char>& r) { EXPECT_EQ(rd32(r.data() + 16), 6u); EXPECT_EQ(rd32(r.data() + 20), 1u); }},
      {"free space", [&] { return client.sendFreeInfoRequest(1); }, 8, {8, 16, 8}, 24,
       [](const std::vector<char>& r) { EXPECT_EQ(rd32(r.data() + 16), 1u); }},
      {"ownership", [&] { return client.sendOwnershipRequest(4, 1); }, 9, {8, 24}, 24,
       [](const std::vector<char>& r) { EXPECT_EQ(rd32(r.data() + 16), 4u); EXPECT_EQ(rd32(r.data() + 20), 1u); }},
      {"region request", [&] {
         int32_t n; uint32_t c, ship;
         return client.sendRequestRegion(AllocNoNode, 0, 500, 0xFFFFFFFFu, -1, 2, 2, 0x6, 0x0A000007, &n, &c, &ship, nullptr);
       }, 3, {8, 16, 24}, 40,
       [](const std::vector<char>& r) {
         EXPECT_EQ(rd32(r.data() + 16), 0xFFFFFFFFu);
         // These two fields are 16 bits wide and share one word. They are copied out, because the
         // byte buffer may not be read through a uint16_t pointer.
         uint16_t kind, size;
         memcpy(&kind, r.data() + 20, 2);
         memcpy(&size, r.data() + 22, 2);
         EXPECT_EQ(kind, 2);
         EXPECT_EQ(size, 2);
         EXPECT_EQ(rd32(r.data() + 24), 6u);
         // The call asked for 500 regions, but one request asks for at most 128.
         EXPECT_EQ(rd32(r.data() + 28), 128u);
         EXPECT_EQ(int32_t(rd32(r.data() + 32)), -1);
         EXPECT_EQ(rd32(r.data() + 36), 0x0A000007u);
       }},
      {"relinquish of a stale region", [&] {
         stale->dataVersion = 1;  // its data is not the current version
         return client.sendUpdateForDelete(stale, AllocNoNode, 0);
       }, 7, {8, 88}, 88,
       [](const std::vector<char>& r) {
         // One entry follows the 40-byte head, and each entry has 48 bytes, which gives the 88.
         // The region number is at 40, and the owner at 44 is AllocNoNode since the region is
         // being given up.
         EXPECT_EQ(rd32(r.data() + 32), 1u);
         EXPECT_EQ(rd32(r.data() + 36), 0u);
         EXPECT_EQ(rd32(r.data() + 40), 5u);
         EXPECT_EQ(rd32(r.data() + 44), AllocNoNode);
         // The entry's status word starts at 64. AllocFlagS must be set because the region's data
         // version 1 is not the node's 5.
         EXPECT_TRUE(getBE32(r.data() + 64) & AllocFlagS);
       }},
  };
  for (const Case& c : cases) {
    const size_t before = tx.count();
    tx.answer = [&](size_t, const Sent& s, ZvcReply* r) {
      // Each request type needs an answer of its own shape to be accepted. The region and
      // ownership requests get E_NOSPC, so no case changes which regions the map holds, and the
      // relinquish gets one error word for its one entry.
      const uint32_t t = s.type;
      fill(r, t == 3 ? regionReply(E_NOSPC, {}) : t == 7 ? updateReply(E_OK, 1, 7)
               : t == 9 ? reply(9, 64, E_NOSPC) : t == 8 ? reply(8, 32, E_OK) : reply(t, 24, E_OK));
    };
    c.send();
    // Exactly one message per call also shows that none of these answers made the client send
    // again.
    ASSERT_EQ(tx.count(), before + 1) << c.what;
    const Sent s = tx.at(before);
    EXPECT_EQ(s.type, c.type) << c.what;
    EXPECT_EQ(s.dest, Mgr) << c.what;
    EXPECT_EQ(s.pieceLens, c.pieces) << c.what;
    EXPECT_EQ(rd32(s.bytes.data()), 0xA1u) << c.what;
    const std::vector<char> r = record(before);
    EXPECT_EQ(rd32(r.data()), c.type) << c.what;
    EXPECT_EQ(rd32(r.data() + 4), c.length) << c.what;
    // A relinquish on delete is not stamped.
    EXPECT_EQ(rd64(r.data() + 8) != 0, c.type != allocMsgTypeRelinquishRegion) << c.what;
    c.check(r);
  }
}

// The segment record needs a 20-byte head and 20 bytes per entry. Room 60 gives (60 - 20) / 20 = 2
// entries and room 41 gives 1, while at 40 the client does not even ask. Room 33000 would hold
// 1649 entries but is cut to 128.
TEST_F(AllocMgrClientTest, AnUpdateCarriesInodeSegmentsWhatItsRoomHolds) {
  struct Case {
    int room;
    int32_t available;
    int32_t asked;     // -1: not asked
    uint32_t entries;  // in the record behind the update
  };
  const Case cases[] = {{40, 5, -1, 0}, {60, 5, 2, 2}, {41, 5, 1, 1}, {60, 0, 2, 0},
                        {33000, 500, 128, 128}};
  for (const Case& c : cases) {
    calls.inodeEntries = c.available;
    calls.gatherMax = -1;
    std::vector<char> buf(AllocUpdateBufBytes, 0);
    auto* m = reinterpret_cast<allocMsgUpdateRegion*>(buf.data());
    m->hdr = {allocMsgTypeUpdateRegion, 40, 0};
    tx.answer = [](size_t, const Sent&, ZvcReply* r) { fill(r, updateReply(E_OK, 0)); };
    const size_t before = tx.count();
    EXPECT_EQ(client.sendUpdateRequest(5, AllocNoNode, 0, buf.data(), 40, c.room, 1), E_OK) << c.room;
    EXPECT_EQ(calls.gatherMax, c.asked) << c.room;
    const std::vector<char> r = record(before);
    // Also reached when the client asked and got nothing: with no entries the record is left out,
    // and the message is the bare 40-byte update.
    if (c.entries == 0) {
      EXPECT_EQ(r.size(), 40u) << c.room;
      continue;
    }
    // With two entries the message has 40 + 20 + 40 = 100 bytes. The length at 44 covers the
    // second record alone, here 60.
    ASSERT_EQ(r.size(), 40u + 20 + 20 * c.entries) << c.room;
    EXPECT_EQ(rd32(r.data() + 40), uint32_t(allocMsgTypeUpdateISegment)) << c.room;
    EXPECT_EQ(rd32(r.data() + 44), 20 + 20 * c.entries) << c.room;
    EXPECT_EQ(rd32(r.data() + 56), c.entries) << c.room;
  }
  // The reply's status is taken as the manager's.
  EXPECT_EQ(client.amStatus().usableRegions, 200u);
}

// E_CANCELED and E_NOT_LEADER cost a pause of one second before the next try, another handler
// error is tried again without a pause, and a failed send is returned at once. A fixed destination
// gets no second try: the caller is told E_NOT_LEADER instead.
TEST_F(AllocMgrClientTest, TheSenderFollowsTheManagerAndRetriesWhileItIsNotReady) {
  struct Case {
    const char* what;
    // Used up one per send. The case with ten equal errors needs only four of them, because the
    // client gives up after the fourth send and returns the last error.
    std::vector<std::pair<ZvcMsgStatus, Errno>> answers;  // then success
    uint32_t dest;  // an update to it when fixed, else a close cursor
    Errno result;
    size_t sends;
    int paused;
  };
  const Case cases[] = {
      {"125 then answered", {{zvc_handler_error, E_CANCELED}}, AllocNoNode, E_OK, 2, 1},
      {"231 twice", {{zvc_handler_error, E_NOT_LEADER}, {zvc_handler_error, E_NOT_LEADER}}, AllocNoNode, E_OK, 3, 2},
      {"other handler error again at once", {{zvc_handler_error, E_INVAL}}, AllocNoNode, E_OK, 2, 0},
      {"a handler error for ever ends", std::vector<std::pair<ZvcMsgStatus, Errno>>(10, {zvc_handler_error, E_INVAL}), AllocNoNode, E_INVAL, 4, 0},
      {"send failure returned", {{zvc_send_failed, E_NO_CONNECTION}}, AllocNoNode, E_NO_CONNECTION, 1, 0},
      {"fixed destination not ready", {{zvc_handler_error, E_CANCELED}}, Mgr, E_NOT_LEADER, 1, 0},
  };
  for (const Case& c : cases) {
    pausedSeconds = 0;
    const size_t before = tx.count();
    tx.answer = [&](size_t k, const Sent& s, ZvcReply* r) {
      // Message indexes run on over all cases, so the position within this case is counted from
      // before.
      const size_t i = k - before;
      if (i < c.answers.size()) {
        r->status = c.answers[i].first;
        r->error = c.answers[i].second;
        return;
      }
      fill(r, s.type == 5 ? updateReply(E_OK, 0) : reply(s.type, 24, E_OK));
    };
    std::vector<char> buf(AllocUpdateBufBytes, 0);
    reinterpret_cast<allocMsgHeader*>(buf.data())[0] = {5, 40, 0};
    // The update to a fixed destination passes the current change count, so the only reason left
    // for E_NOT_LEADER is the answer itself.
    const Errno rc = c.dest == AllocNoNode
                         ? client.sendCloseCursor(1, 0)
                         : client.sendUpdateRequest(5, c.dest, client.changeCount(), buf.data(), 40, 0, 1);
    EXPECT_EQ(rc, c.result) << c.what;
    EXPECT_EQ(tx.count() - before, c.sends) << c.what;
    EXPECT_EQ(pausedSeconds.load(), c.paused) << c.what;
  }
}

TEST_F(AllocMgrClientTest, AReplyAfterAManagerChangeIsSentAgainOrFailsWithAFixedDestination) {
  for (bool fixed : {false, true}) {
    const size_t before = tx.count();
    // Read anew in each round, since the first round leaves Owner as the manager and the count
    // moved on.
    int32_t change = client.changeCount();
    std::vector<char> buf(AllocUpdateBufBytes, 0);
    reinterpret_cast<allocMsgHeader*>(buf.data())[0] = {5, 40, 0};
    tx.answer = [&](size_t k, const Sent&, ZvcReply* r) {
      if (k == before) {
        // A new manager appointed while the first answer was on its way.
        regions.lockMain();
        // Runs inside send on the requesting thread, before the reply is handed over. The client
        // then holds a good answer that belongs to a manager who is no longer in charge. Without a
        // fixed destination it must ask the new one; with one it must tell its caller.
        client.setAllocMgrAddrM(Owner, 0, 0);
        regions.unlockMain();
      }
      fill(r, updateReply(E_OK, 0));
    };
    const Errno rc = client.sendUpdateRequest(5, fixed ? Mgr : AllocNoNode, change, buf.data(), 40, 0, 1);
    if (fixed) {
      EXPECT_EQ(rc, E_NOT_LEADER);
      EXPECT_EQ(tx.count() - before, 1u);
    } else {
      EXPECT_EQ(rc, E_OK);
      ASSERT_EQ(tx.count() - before, 2u);
      EXPECT_EQ(tx.at(before + 1).dest, Owner);
    }
  }
}

TEST_F(AllocMgrClientTest, AFailedManagerIsWaitedForUntilANewOneIsAppointed) {
  const size_t before = tx.count();
  tx.answer = [&](size_t k, const Sent& s, ZvcReply* r) {
    if (k == before) {
      r->status = zvc_node_failed;
      r->error = E_NODE_FAILED;
      return;
    }
    fill(r, reply(s.type, 24, E_OK));
  };
  std::atomic<bool> done{false};
  // The request needs its own thread, as it does not return until this thread has appointed a new
  // manager.
  std::thread t([&] {
    EXPECT_EQ(client.sendCloseCursor(1, 0), E_OK);
    done = true;
  });
  // It waits while no new manager is appointed.
  ASSERT_TRUE(eventually([&] { return tx.count() == before + 1; }));
  // Not a matter of timing: the request cannot end before the appointment below, however long the
  // check takes.
  EXPECT_FALSE(done.load());
  regions.lockMain();
  client.setAllocMgrAddrM(Owner, 0, 0);
  regions.unlockMain();
  t.join();
  ASSERT_EQ(tx.count(), before + 2);
  EXPECT_EQ(tx.at(before + 1).dest, Owner);
}

TEST_F(AllocMgrClientTest, RegionRequestsCompleteInTicketOrderAlsoAfterAFailedSend) {
  // The first request's reply is held until the second's is in.
  std::atomic<bool> release{false};
  std::atomic<int> completed{0};
  // Message 0 is the first request, as the fixture starts with an empty record. Its answer spins
  // outside the transport's mutex, so the second request can still be sent and answered.
  tx.answer = [&](size_t k, const Sent&, ZvcReply* r) {
    if (k == 0) {
      while (!release.load()) std::this_thread::yield();
      fill(r, regionReply(E_OK, {infoFor(10, Me)}));
    } else {
      fill(r, regionReply(E_OK, {infoFor(11, Me)}));
    }
  };
  auto request = [&] {
    int32_t n = 0;
    uint32_t c = 0, ship = 0;
    EXPECT_EQ(client.sendRequestRegion(AllocNoNode, 0, 1, 0, -1, 1, 1, 0, AllocNoNode, &n, &c, &ship, nullptr), E_OK);
    EXPECT_EQ(n, 1);
    completed++;
  };
  std::thread first(request);
  // The second thread starts only after the first message is out, which settles who holds the
  // earlier ticket.
  ASSERT_TRUE(eventually([&] { return tx.count() == 1; }));
  std::thread second(request);
  // The client's counters are kept under the map's stats mutex.
  ASSERT_TRUE(eventually([&] {
    regions.statsMutex.acquire();
    // One counted wait means that the second request is now held up behind the first one's ticket.
    const bool waited = client.stats.acquireWaits == 1;
    regions.statsMutex.release();
    return waited;
  }));
  // The second request has its answer by now, but may not finish before the first.
  EXPECT_EQ(completed.load(), 0);
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(completed.load(), 2);
  // A failed send completes its ticket: the next request does not wait.
  tx.answer = [](size_t, const Sent&, ZvcReply* r) { r->status = zvc_send_failed; r->error = E_NO_CONNECTION; };
  int32_t n = 0;
  uint32_t c = 0, ship = 0;
  EXPECT_EQ(client.sendRequestRegion(AllocNoNode, 0, 1, 0, -1, 1, 1, 0, AllocNoNode, &n, &c, &ship, nullptr), E_NO_CONNECTION);
  tx.answer = [](size_t, const Sent&, ZvcReply* r) { fill(r, regionReply(E_NOSPC, {})); };
  EXPECT_EQ(client.sendRequestRegion(AllocNoNode, 0, 1, 0, -1, 1, 1, 0, AllocNoNode, &n, &c, &ship, nullptr), E_NOSPC);
  // Still the one wait from above, so neither of the last two requests had to wait.
  EXPECT_EQ(client.stats.acquireWaits, 1);
  // Started and completed agree when no ticket is open. A ticket left behind by the failed send
  // would keep them apart and block every later request.
  EXPECT_EQ(regions.acquireCompleted, regions.acquireStarted);
}

TEST_F(AllocMgrClientTest, GrantedRegionsAreInstalledAndTheFirstHandedBackLocked) {
  AllocRegion* mine = grant(20);
  ASSERT_NE(mine, nullptr);
  struct Case {
    const char* what;
    std::vector<AllocRegionInfo> infos;
    bool wantFirst;
    uint32_t shipTarget;
    Errno err;
    // This is the first entry of the reply, not the first one that could be installed: for regions
    // 300 and 25 nothing is handed back, because 300 is beyond the map, although 25 is valid.
    uint32_t firstRegion;  // AllocNoNode: none handed back
  };
  const Case cases[] = {
      {"one taken back finishes nothing in parallel", {infoFor(21, Me)}, true, AllocNoNode, E_OK, 21},
      {"several, first taken back", {infoFor(22, Me), infoFor(23, Me), infoFor(24, Me)}, true, AllocNoNode, E_OK, 22},
      {"beyond the map dropped", {infoFor(NRegions, Me), infoFor(25, Me)}, true, AllocNoNode, E_OK, AllocNoNode},
      {"Q on a region owned here", {infoFor(20, Me, AllocFlagQ)}, true, AllocNoNode, E_OK, 20},
      {"Q on a region not owned here", {infoFor(26, Me, AllocFlagQ)}, true, AllocNoNode, E_OK, AllocNoNode},
      {"320 names the ship target", {}, true, 0x0A000007, Errno(320), AllocNoNode},
  };
  for (const Case& c : cases) {
    tx.answer = [&](size_t, const Sent&, ZvcReply* r) { fill(r, regionReply(c.err, c.infos, c.shipTarget)); };
    int32_t n = 0;
    uint32_t cur = 0, ship = 0;
    AllocRegion* first = nullptr;
    EXPECT_EQ(client.sendRequestRegion(AllocNoNode, 0, 4, 0, -1, 1, 1, 0, AllocNoNode, &n, &cur, &ship,
                                       c.wantFirst ? &first : nullptr),
              c.err)
        << c.what;
    EXPECT_EQ(ship, c.shipTarget) << c.what;
    // The 3 that regionReply writes at offset 20.
    EXPECT_EQ(cur, 3u) << c.what;
    if (c.firstRegion == AllocNoNode) {
      EXPECT_EQ(first, nullptr) << c.what;
    } else {
      ASSERT_NE(first, nullptr) << c.what;
      EXPECT_EQ(first->regNo(), c.firstRegion) << c.what;
      // The region comes back locked but not counted as in use, so unlocking is all that the
      // caller owes.
      EXPECT_EQ(first->inUse.load(), 0) << c.what;
      // Must come before the loop below, which locks the same region again.
      regions.unlockRegion(first);
    }
    for (const AllocRegionInfo& i : c.infos) {
      if (i.region >= NRegions) continue;
      AllocRegion* r = nullptr;
      // A region that was not installed cannot be locked and is passed over. The others must not
      // have kept a use count from the installation.
      if (regions.lockRegion(i.region, 0, accMgmt, &r) != E_OK) continue;
      EXPECT_EQ(r->inUse.load(), 0) << c.what << " region " << i.region;
      regions.unlockRegion(r);
    }
  }
}

// Nine groups of 64 elements go out as ten pieces: a 32-byte head that includes the uid, then 12 *
// 64 = 768 bytes per group. The record length is 24 + 12 * 576 = 6936.
TEST_F(AllocMgrClientTest, ShippedFreesGoAsHeadAndPiecesAndTheirAnswersAreMapped) {
  std::vector<deallocFuncshipElement> a(9 * 64), b(1);
  // The third word numbers the elements through all groups, so finding 575 in the last one shows
  // that the pieces were joined in order.
  for (size_t i = 0; i < a.size(); i++) a[i] = {1, 2, uint32_t(i)};
  b[0] = {0, 8, 3};
  std::vector<const deallocFuncshipElement*> groups;
  std::vector<int32_t> counts;
  for (int g = 0; g < 9; g++) {
    groups.push_back(a.data() + 64 * g);
    counts.push_back(64);
  }
  struct Case {
    const char* what;
    ZvcMsgStatus status;
    Errno err;
    // The result tells the flush what to do: E_PERM keeps the frees and forgets the owner, E_AGAIN
    // keeps both, and E_NODE_FAILED drops the batch. The flush tests further down go through each
    // of them.
    Errno result;
  };
  const Case cases[] = {
      {"applied", zvc_success, E_OK, E_OK},
      {"not the owner", zvc_success, E_PERM, E_PERM},
      {"try again", zvc_success, E_AGAIN, E_PERM},
      {"owner not ready", zvc_handler_error, E_CANCELED, E_PERM},
      {"owner failed", zvc_node_failed, E_NODE_FAILED, E_NODE_FAILED},
      // A live owner's other answer: kept for a later flush.
      {"other error", zvc_success, E_INVAL, E_AGAIN},
      {"a view behind this node's", zvc_handler_error, E_NOT_A_MEMBER, E_AGAIN},
  };
  for (const Case& c : cases) {
    const size_t before = tx.count();
    tx.answer = [&](size_t, const Sent& s, ZvcReply* r) {
      if (c.status != zvc_success) {
        r->status = c.status;
        r->error = c.err;
        return;
      }
      fill(r, reply(s.type, 24, c.err));
    };
    EXPECT_EQ(client.sendDeallocRequest(7, Owner, 9, groups.data(), counts.data()), c.result) << c.what;
    ASSERT_EQ(tx.count(), before + 1) << c.what;
    const Sent s = tx.at(before);
    EXPECT_EQ(s.type, allocMsgTypeDeallocBlock);
    EXPECT_EQ(s.dest, Owner);
    ASSERT_EQ(s.pieceLens.size(), 10u);
    EXPECT_EQ(s.pieceLens[0], 32);
    EXPECT_EQ(s.pieceLens[9], 12 * 64);
    EXPECT_EQ(rd32(s.bytes.data() + 12), 24u + 12 * 576);
    EXPECT_EQ(rd32(s.bytes.data() + 24), 7u);
    EXPECT_EQ(rd32(s.bytes.data() + 28), 576u);
    EXPECT_EQ(rd32(s.bytes.data() + 32 + 12 * 575 + 8), 575u);
  }
  // One more batch of one; an owner that is not up gets nothing.
  const deallocFuncshipElement* one[1] = {b.data()};
  const int32_t oneCount[1] = {1};
  const size_t before = tx.count();
  tx.answer = [](size_t, const Sent& s, ZvcReply* r) { fill(r, reply(s.type, 24, E_OK)); };
  EXPECT_EQ(client.sendDeallocRequest(7, Owner, 1, one, oneCount), E_OK);
  EXPECT_EQ(rd32(tx.at(before).bytes.data() + 12), 36u);
  calls.downNode = Owner;
  EXPECT_EQ(client.sendDeallocRequest(7, Owner, 1, one, oneCount), E_PERM);
  // The count still stands at the one message sent before the owner went down.
  EXPECT_EQ(tx.count(), before + 1);
}

TEST_F(AllocMgrClientTest, AShippedAllocationIsEightyBytesAndItsAnswerCarriesTheAddress) {
  allocMsgAllocBlock body{};
  body.cursor = 4;
  body.allocType = 1;
  body.diskIndex = -1;
  body.amount = 8;
  body.replica = 1;
  body.refAddr[1] = 1;
  struct Case {
    ZvcMsgStatus status;
    Errno err;
    Errno result;
  };
  // Unlike a shipped free, an allocation sent to an owner that is not ready ends in E_NODE_FAILED
  // and not in E_PERM. The other errors come back unchanged.
  const Case cases[] = {{zvc_success, E_OK, E_OK}, {zvc_success, Errno(320), Errno(320)},
                        {zvc_node_failed, E_NODE_FAILED, E_NODE_FAILED},
                        {zvc_handler_error, E_CANCELED, E_NODE_FAILED},
                        {zvc_handler_error, E_NOT_A_MEMBER, E_NOT_A_MEMBER}};
  for (const Case& c : cases) {
    const size_t before = tx.count();
    tx.answer = [&](size_t, const Sent& s, ZvcReply* r) {
      if (c.status != zvc_success) {
        r->status = c.status;
        r->error = c.err;
        return;
      }
      std::vector<char> rec = reply(s.type, 32, c.err);
      // The address takes the last 12 bytes of the 32-byte answer. Checking byte 11 of it below
      // shows that it was copied to its end.
      memset(rec.data() + 20, 0x77, 12);
      fill(r, rec);
    };
    uint8_t addr[12] = {};
    EXPECT_EQ(client.sendAllocRequest(Owner, body, addr), c.result);
    const Sent s = tx.at(before);
    EXPECT_EQ(s.pieceLens, (std::vector<int>{8, 80}));
    EXPECT_EQ(rd32(s.bytes.data() + 8), uint32_t(allocMsgTypeAllocBlock));
    EXPECT_EQ(rd32(s.bytes.data() + 12), 80u);
    // The body starts behind the uid and the 16-byte message header, at 24, and the amount is 16
    // bytes into it.
    EXPECT_EQ(rd32(s.bytes.data() + 24 + 16), 8u);
    if (c.result == E_OK) {
      EXPECT_EQ(addr[11], 0x77);
    }
  }
}

// A percentage above zero limits the owned regions to that share of the usable ones: 50 of 200
// gives 100 and 100 gives 200, while 150 is treated as 100. With three nodes the free list may
// hold 33, which is 100 / 3 rounded down.
TEST_F(AllocMgrClientTest, TheManagersStatusSetsTheListLimits) {
  struct Case {
    int32_t pct;
    uint32_t usable, free, unassigned, clients, active;
    int32_t owned, freeMax, remote;
  };
  const Case cases[] = {
      {0, 200, 100, 100, 3, 3, 132, 33, 100},
      {0, 2, 1, 1, 10, 10, 2, 2, 2},
      {50, 200, 100, 100, 3, 3, 100, 33, 100},
      {100, 200, 100, 100, 0, 0, 200, 99, 200},
      {150, 200, 100, 100, 3, 3, 200, 33, 200},
  };
  // The configuration is shared by the whole process, so the value is put back at the end of the
  // test.
  const int32_t saved = cfgValues.maxAllocPctToCache.load();
  for (const Case& c : cases) {
    cfgValues.maxAllocPctToCache = c.pct;
    allocMStatus s{};
    s.usableRegions = c.usable;
    s.freeRegions = c.free;
    s.unassignedRegions = c.unassigned;
    s.allocNodes = c.clients;
    s.activeNodes = c.active;
    client.updateAllocMStatus(s, 1);
    EXPECT_EQ(regions.ownedMax, c.owned) << c.pct << " " << c.usable;
    EXPECT_EQ(regions.freeListMax, c.freeMax) << c.pct << " " << c.usable;
    EXPECT_EQ(regions.remoteMax, c.remote) << c.pct << " " << c.usable;
    if (c.pct > 100) {
      // The limit is also written back, so whoever reads the configuration later finds 100 and not
      // 150.
      EXPECT_EQ(cfgValues.maxAllocPctToCache.load(), 100);
    }
  }
  // A status without regions changes nothing.
  allocMStatus none{};
  none.freeRegions = 5;
  client.updateAllocMStatus(none, 1);
  EXPECT_EQ(regions.ownedMax, 200);
  // The whole status was ignored, not just the limits: freeRegions is still the 100 of the last
  // row and not the 5 given here.
  EXPECT_EQ(client.amStatus().freeRegions, 100u);
  cfgValues.maxAllocPctToCache = saved;
}

// 130 owned regions need two messages, one with 128 entries and one with the other 2. At 48 bytes
// per entry after a 40-byte head the first record has 6184 bytes.
TEST_F(AllocMgrClientTest, PhaseOneReportsOwnedRegionsInMessagesOfAtMost128) {
  for (uint32_t r = 0; r < 130; r++) ASSERT_NE(grant(r), nullptr);
  tx.answer = [](size_t, const Sent& s, ZvcReply* r) {
    // The reply needs one error word per entry, so the count is read from the message: eight bytes
    // of uid and then offset 32 of the record.
    fill(r, updateReply(E_OK, rd32(s.bytes.data() + 8 + 32), s.type));
  };
  uint64_t t = 0;
  // A stale sender is refused.
  EXPECT_EQ(client.phase1Recovery(Owner, 1, 2, &t), E_NOT_A_MEMBER);
  EXPECT_EQ(tx.count(), 0u);
  EXPECT_EQ(client.phase1Recovery(Mgr, 1, 2, &t), E_OK);
  ASSERT_EQ(tx.count(), 2u);
  const std::vector<char> a = record(0), b = record(1);
  EXPECT_EQ(rd32(a.data()), uint32_t(allocMsgTypeRecoverRegion));
  EXPECT_EQ(rd32(a.data() + 32), 128u);
  EXPECT_EQ(rd32(a.data() + 4), 40u + 48 * 128);
  EXPECT_EQ(rd32(b.data() + 32), 2u);
  EXPECT_EQ(a.size(), 40u + 48 * 128);
  // A second thread cannot be started for phase 2.
  EXPECT_EQ(client.startPhase2Recovery(Mgr, 1, 0), Errno(10));
}

TEST_F(AllocMgrClientTest, WhatOtherNodesAskOfThisOne) {
  grant(30);
  grant(31, Owner);
  uint64_t t = 0;
  // Two frees of eight subblocks each, on disks 0 and 1. The counts in the statistics below come
  // from this batch being sent six times.
  deallocFuncshipElement e[2] = {{0, 8, 0}, {1, 8, 8}};
  EXPECT_EQ(client.deallocRemote(1, 30, 2, e, &t), E_OK);
  EXPECT_EQ(calls.freedHere, 2);
  EXPECT_EQ(calls.cursorMask, 0x6u);
  // Not owned here, never cached, beyond the map: not the owner.
  EXPECT_EQ(client.deallocRemote(1, 31, 2, e, &t), E_PERM);
  EXPECT_EQ(client.deallocRemote(1, 32, 2, e, &t), E_PERM);
  EXPECT_EQ(client.deallocRemote(1, NRegions, 2, e, &t), E_PERM);
  EXPECT_EQ(calls.freedHere, 2);
  // A failure answers the sender, who sends the batch again, only when
  // nothing of it was applied: once a part was, the rest is lost here.
  calls.deallocErr = E_NOMEM;
  EXPECT_EQ(client.deallocRemote(1, 30, 2, e, &t), E_NOMEM);
  calls.deallocApplies = 1;
  EXPECT_EQ(client.deallocRemote(1, 30, 2, e, &t), E_OK);
  // Two from the first batch, none from the one that failed outright and one from the batch that
  // failed halfway.
  EXPECT_EQ(calls.freedHere, 3);
  calls.deallocErr = E_OK;
  // Allocation for another node: its log forced; no space is too hard.
  allocMsgAllocBlock req{};
  req.amount = 4;
  req.replica = 1;
  uint8_t addr[12];
  EXPECT_EQ(client.allocRemote(1, req, addr, &t), E_OK);
  // 42 is the number allocLocalForRemote gave out, so the log was forced up to the record of this
  // allocation.
  EXPECT_EQ(calls.forcedTo, 42);
  req.replica = 0;
  // Both ways of finding no space become one answer for the asking node, and the statistics count
  // them as tooHard and not as errors.
  for (Errno e2 : {Errno(E_NOSPC), Errno(320)}) {
    calls.localAllocErr = e2;
    EXPECT_EQ(client.allocRemote(1, req, addr, &t), E_ALLOC_TOO_HARD);
  }
  // A revoke beyond the map holds nothing here.
  const uint64_t before = t;
  EXPECT_EQ(client.revokeOwnership(1, NRegions, &t), E_OK);
  // The value handed back moves on even though the revoke found nothing to do.
  EXPECT_GT(t, before);
  // The statistics dump shows each, and the messages by their result.
  for (Errno rc : {Errno(E_OK), Errno(E_OK), Errno(E_CANCELED), Errno(E_NOT_A_MEMBER),
                   Errno(E_PANIC), Errno(E_IO)})
    client.countMessage(rc);
  const std::string out = captureDump([&] { client.displayStats("fs1"); });
  // Finding the text at position 0 means that the dump starts with it. The address after 0x
  // differs from run to run and is left out.
  EXPECT_EQ(out.rfind("Stats for AllocClient for fs1 at 0x", 0), 0u) << out;
  // Three allocations of 4 make the 12. Of the six frees three were not the owner's; the other
  // three, for region 30, had two elements of 8 subblocks each, which equals the 6 and 48 shown,
  // though only three elements were applied.
  for (const char* line : {
           "  totalRequests received 6 reply notReady 1 zombie 1 panic 1 errors 1\n",
           "    revokeRegions 1 errors 0\n",
           "    allocReqs 3 (12 replica 1) tooHard 2 errors 0\n",
           "    deallocReqs 6 blks 6 (48) reply notOwner 3 errors 1\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

// A segment object stands for itself: the test only passes it on.
class SegmentCalls : public RegionCalls {
 public:
  Errno newSegment(AllocRegion*, int32_t, AllocSegment** out) override {
    *out = reinterpret_cast<AllocSegment*>(&token);
    return E_OK;
  }
  // Only its address is used, as a mark that the copy function got the very segment that
  // newSegment returned.
  int token = 0;
};

// Has a map and client of its own, because the segment calls must be given to the map when it is
// built. The disk answers and the transport are shared with the base fixture, so messages of both
// clients would land in one record.
class SegmentDataTest : public AllocMgrClientTest {
 protected:
  SegmentDataTest() {
    segCalls.client = &segClient;
    tx.answer = [](size_t, const Sent& s, ZvcReply* rep) {
      if (s.type == allocMsgTypeRelinquishRegion) return fill(rep, updateReply(E_OK, 1, s.type));
      std::vector<char> b = reply(s.type, 64, E_OK);
      AllocRegionInfo info{};
      // Grants whatever is asked for: the region number is read from the ownership request and
      // sent back with this node as its owner, in the 40 bytes from offset 24.
      info.region = rd32(s.bytes.data() + 8 + 16);
      info.owner = Me;
      memcpy(b.data() + 24, &info, 40);
      fill(rep, b);
    };
  }
  SegmentCalls segCalls;
  SGAllocMapRegions map{fs1, 0xA1, 0xB3, NRegions, &segCalls};
  AllocMgrClient segClient{&map, &calls, &tx};
};

// The online check's look at one segment: the region made this node's, the
// segment copied with the region unlocked and in use, the region given
// back since nothing here uses it.
TEST_F(SegmentDataTest, ASegmentIsCopiedFromARegionTakenForItAndGivenBack) {
  struct Row {
    const char* what;
    uint32_t owner;  // AllocNoNode: never cached
    int32_t seg;
    Errno copyErr, result;
    // Type 9 asks for ownership and is sent only when the region is not yet this node's. Type 7
    // gives the region back and is sent also when the copy failed. A segment number out of range
    // is refused before anything is sent.
    std::vector<uint8_t> sent;  // message types
  } const rows[] = {
      {"owned here", Me, 0, E_OK, E_OK, {7}},
      {"owned elsewhere", Owner, 0, E_OK, E_OK, {9, 7}},
      {"never cached", AllocNoNode, 0, E_OK, E_OK, {9, 7}},
      {"copy fails", Me, 0, E_IO, E_IO, {7}},
      {"segment beyond the region", Me, 1, E_OK, E_INVAL, {}},
      {"negative segment", Me, -1, E_OK, E_INVAL, {}},
  };
  // Each row takes a new region number, so nothing cached by an earlier row can affect it.
  uint32_t regNo = 80;
  for (const Row& w : rows) {
    SCOPED_TRACE(w.what);
    if (w.owner != AllocNoNode) {
      const AllocRegionInfo i = infoFor(regNo, w.owner);
      AllocRegion* r = nullptr;
      ASSERT_EQ(map.initRegion(regNo, map.mgrChangeCount, accMgmt, nullptr, &i, &r), E_OK);
      map.unlockRegion(r);
    }
    const size_t base = tx.count();
    int copies = 0;
    const Errno rc = segClient.getAllocSegmentData(
        regNo, w.seg,
        [&](AllocSegment* s) {
          copies++;
          EXPECT_EQ(s, reinterpret_cast<AllocSegment*>(&segCalls.token));
          AllocRegion* r = nullptr;
          EXPECT_EQ(map.lockRegion(regNo, 0, accMgmt, &r), E_OK);  // not left locked
          if (r != nullptr) {
            EXPECT_EQ(r->inUse.load(), 1);
            EXPECT_TRUE(r->ownedBy(Me));
            map.unlockRegion(r);
          }
          return w.copyErr;
        },
        0);
    EXPECT_EQ(rc, w.result);
    EXPECT_EQ(copies, w.result == E_INVAL ? 0 : 1);
    std::vector<uint8_t> types;
    for (size_t i = base; i < tx.count(); i++) types.push_back(tx.at(i).type);
    EXPECT_EQ(types, w.sent);
    // Given back: this node caches nothing of it any more.
    AllocRegion* r = nullptr;
    // The refused rows took nothing over and gave nothing back, so there is no claim about what
    // the map holds for them.
    if (w.result != E_INVAL) {
      EXPECT_EQ(map.lockRegion(regNo, 0, accMgmt, &r), E_NOENT);
    }
    if (r != nullptr) map.unlockRegion(r);
    regNo++;
  }
}

}  // namespace

namespace {

// A group never mixes segments and holds at most 256 elements, so 300 of one segment become 256
// and 44. An element for which the lookup returns -1 is left out without an error: of the 30
// interleaved ones 20 arrive, ten for each segment.
TEST(DeallocGroups, FreesGoToTheirSegmentsInGroupsOfAtMost256) {
  struct Case {
    const char* what;
    std::vector<uint32_t> disks;  // one element per disk index; 9 has no segment
    std::vector<std::pair<int32_t, int>> groups;  // segment, size
  };
  std::vector<uint32_t> same(300, 0), mixed;
  for (int i = 0; i < 10; i++) mixed.insert(mixed.end(), {0, 1, 9});
  const Case cases[] = {
      {"300 of one segment", same, {{0, 256}, {0, 44}}},
      {"two segments interleaved, the third dropped", mixed, {{0, 10}, {1, 10}}},
      {"none with a segment", {9, 9}, {}},
  };
  for (const Case& c : cases) {
    std::vector<deallocFuncshipElement> e;
    for (size_t i = 0; i < c.disks.size(); i++) e.push_back({c.disks[i], 1, uint32_t(i)});
    std::vector<std::pair<int32_t, int>> got;
    const Errno rc = deallocInGroups(
        int(e.size()), e.data(), [](const deallocFuncshipElement& x) { return x.diskIndex == 9 ? -1 : int32_t(x.diskIndex); },
        [&](int32_t seg, deallocFuncshipElement* g, int n) {
          for (int i = 0; i < n; i++) EXPECT_EQ(int32_t(g[i].diskIndex), seg) << c.what;
          got.push_back({seg, n});
          return E_OK;
        });
    EXPECT_EQ(rc, E_OK) << c.what;
    EXPECT_EQ(got, c.groups) << c.what;
  }
}

// Plays the node's log and owner lookup for a flush and counts what the flush does. A forced log
// only moves forward, and a query sets the owner to whatever the test put into nextOwner.
class FlushCalls : public DeallocFlushCalls {
 public:
  int64_t forcedLsn() override { return forced; }
  Errno forceLog(int64_t lsn) override {
    forces.push_back(lsn);
    if (lsn > forced) forced = lsn;
    return E_OK;
  }
  Errno applyFrees(AllocRegion*, int32_t n, deallocFuncshipElement*) override {
    applied += n;
    return E_OK;
  }
  Errno queryOwner(AllocRegion* r) override {
    queries++;
    r->info.owner = nextOwner;
    return E_OK;
  }
  void resetOwner(AllocRegion* r, uint32_t, bool failed) override {
    r->info.owner = AllocNoNode;
    // Counts only owners given up as failed, which keeps a mere refusal apart from a node failure.
    if (failed) failedResets++;
  }
  int64_t forced = 0;
  std::vector<int64_t> forces;
  int applied = 0, queries = 0, failedResets = 0;
  uint32_t nextOwner = AllocNoNode;
};

class DeallocFlushTest : public AllocMgrClientTest {
 protected:
  // n chunks of 64 frees, chunk i with sequence number i + 1 and its log
  // record at 100 + i.
  void queue(int n) {
    // The start subblock is unique, 64 * i + k, so each element tells which chunk and place it
    // came from. Each free has two subblocks, which makes 128 per chunk.
    for (int i = 0; i < n; i++)
      for (int k = 0; k < 64; k++)
        ASSERT_EQ(q.pushQueueElem({0, 2, uint32_t(64 * i + k)}, i + 1, 100 + i), E_OK);
  }
  std::vector<uint32_t> firstElems() {
    std::vector<uint32_t> v;
    // The first element of each chunk is enough to tell which chunks are left and in what order:
    // four untouched chunks give 0, 64, 128 and 192.
    for (DeallocQueueEntry* c = q.head; c != nullptr; c = c->next) v.push_back(c->elems[0].firstSubblock);
    return v;
  }
  // Returns the region locked, as the flush calls expect it, and the test has to unlock it at its
  // end.
  AllocRegion* locked(uint32_t regNo, uint32_t owner) {
    grant(regNo, owner);
    AllocRegion* r = nullptr;
    EXPECT_EQ(regions.lockRegion(regNo, 0, accMgmt, &r), E_OK);
    return r;
  }
  DeallocQueue q;
  FlushCalls fc;
  DeallocFlush flush{&regions, &client, &fc};
  DeallocFlushCounts counts;
};

TEST_F(DeallocFlushTest, ALocalFlushTakesLaterChunksWhoseRecordsAreForced) {
  queue(4);
  fc.forced = 102;  // chunks 1 to 3 forced already
  AllocRegion* r = locked(40, Me);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(deallocGetFlushLsn(q, 1), 100);
  EXPECT_EQ(deallocGetFlushLsn(q, 3), 102);
  EXPECT_EQ(deallocGetEntryElemSize(q, 3), 12 * 64);
  // Sequence numbers run to 4 here, but for this function 4 already lies past the last entry.
  EXPECT_EQ(deallocGetEntryElemSize(q, 4), -1);
  // Only chunk 1 is asked for. Chunks 2 and 3 go along because their records, 101 and 102, are
  // within the forced 102. The record of chunk 4 is 103, and taking it would need another force,
  // so it stays.
  EXPECT_EQ(flush.flushDealloc(r, &q, 1, &counts), E_OK);
  EXPECT_EQ(fc.applied, 3 * 64);
  EXPECT_EQ(firstElems(), std::vector<uint32_t>{192});
  EXPECT_TRUE(fc.forces.empty());
  // Counts subblocks and not elements: three chunks of 64 frees with two subblocks each give 384.
  EXPECT_EQ(counts.flushed, 3 * 64 * 2);
  regions.unlockRegion(r);
}

TEST_F(DeallocFlushTest, TenChunksAreShippedAsNineAndOne) {
  queue(10);
  fc.forced = 1000;
  AllocRegion* r = locked(41, Owner);
  ASSERT_NE(r, nullptr);
  tx.answer = [](size_t, const Sent& s, ZvcReply* rep) { fill(rep, reply(s.type, 24, E_OK)); };
  EXPECT_EQ(flush.flushDealloc(r, &q, 10, &counts), E_OK);
  ASSERT_EQ(tx.count(), 2u);
  EXPECT_EQ(rd32(tx.at(0).bytes.data() + 28), 9u * 64);
  // The head and nine chunks: one message carries no more than nine, so the tenth chunk travels
  // alone.
  EXPECT_EQ(tx.at(0).pieceLens.size(), 10u);
  EXPECT_EQ(rd32(tx.at(1).bytes.data() + 28), 64u);
  EXPECT_EQ(rd32(tx.at(1).bytes.data() + 12), 24u + 12 * 64);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(counts.sent, 2);
  regions.unlockRegion(r);
}

TEST_F(DeallocFlushTest, ARefusedShipmentLeavesTheQueueAsItWas) {
  queue(10);
  fc.forced = 1000;
  AllocRegion* r = locked(42, Owner);
  ASSERT_NE(r, nullptr);
  const std::vector<uint32_t> before = firstElems();
  const int32_t subblocks = q.subblocks;
  tx.answer = [](size_t, const Sent& s, ZvcReply* rep) { fill(rep, reply(s.type, 24, E_PERM)); };
  // A refusal is returned to the caller with the owner forgotten, but not as a failed one. All ten
  // chunks must be back in their old order, as a later flush still has to free them.
  EXPECT_EQ(flush.flushDeallocRemote(r, &q, 10, &counts), E_PERM);
  EXPECT_EQ(firstElems(), before);
  EXPECT_EQ(q.subblocks, subblocks);
  EXPECT_EQ(r->info.owner, AllocNoNode);
  EXPECT_EQ(fc.failedResets, 0);
  regions.unlockRegion(r);
}

// Answers of an owner that lives but takes nothing, a hostile one's among
// them: the batch stays queued in its order, the owner stays known in this
// region and in every other, and the flush ends with 11 for a later one.
TEST_F(DeallocFlushTest, AnyOtherAnswerOfALiveOwnerKeepsTheQueueAndTheOwner) {
  struct Row {
    const char* what;
    std::function<void(const Sent&, ZvcReply*)> answer;
  };
  const Row rows[] = {
      {"a bad message (22)",
       [](const Sent& s, ZvcReply* rep) { fill(rep, reply(s.type, 24, E_INVAL)); }},
      {"a lagging view (248)",
       [](const Sent&, ZvcReply* rep) {
         rep->status = zvc_handler_error;
         rep->error = E_NOT_A_MEMBER;
       }},
      {"no memory there (12)",
       [](const Sent& s, ZvcReply* rep) { fill(rep, reply(s.type, 24, E_NOMEM)); }},
      {"an error no owner sends",
       [](const Sent& s, ZvcReply* rep) { fill(rep, reply(s.type, 24, Errno(0x7FFF1234))); }},
      {"a reply too short",
       [](const Sent& s, ZvcReply* rep) { fill(rep, reply(s.type, 20, E_OK)); }},
      {"a reply of another type",
       [](const Sent&, ZvcReply* rep) { fill(rep, reply(allocMsgTypeRequestRegion, 24, E_OK)); }},
  };
  uint32_t regNo = 60;
  for (const Row& w : rows) {
    SCOPED_TRACE(w.what);
    // The row before left its ten chunks queued, which is just what it checked, so they are
    // cleared first.
    q.clear();
    queue(10);
    // Assigned in place, since the flush object holds a pointer to fc.
    fc = FlushCalls{};
    fc.forced = 1000;
    // A query, if one were made, would replace the owner by Mgr, so a wrong lookup would also show
    // in the owner check below.
    fc.nextOwner = Mgr;
    const uint32_t other = regNo++;
    // A second region of the same owner, left unlocked, to show that the answer does not make the
    // client forget the owner elsewhere either.
    ASSERT_NE(grant(other, Owner), nullptr);
    AllocRegion* r = locked(regNo++, Owner);
    ASSERT_NE(r, nullptr);
    const std::vector<uint32_t> before = firstElems();
    const int32_t subblocks = q.subblocks;
    const size_t sent = tx.count();
    tx.answer = [&](size_t, const Sent& s, ZvcReply* rep) { w.answer(s, rep); };
    EXPECT_EQ(flush.flushDealloc(r, &q, 10, &counts), E_AGAIN);
    // The tenth chunk is not tried either: the flush ends at the first such answer.
    EXPECT_EQ(tx.count() - sent, 1u);
    EXPECT_EQ(firstElems(), before);
    EXPECT_EQ(q.subblocks, subblocks);
    EXPECT_EQ(counts.droppedElems, 0);
    EXPECT_EQ(r->info.owner, Owner);
    EXPECT_EQ(fc.failedResets, 0);
    EXPECT_EQ(fc.queries, 0);
    regions.unlockRegion(r);
    AllocRegion* o = nullptr;
    ASSERT_EQ(regions.lockRegion(other, 0, accMgmt, &o), E_OK);
    EXPECT_EQ(o->info.owner, Owner);
    regions.unlockRegion(o);
  }
}

// The first nine chunks were sent to a node that then failed, so they are dropped and counted.
// Only the tenth is left, and it goes to the owner found by the query: 64 elements, the first of
// which starts at 9 * 64 = 576.
TEST_F(DeallocFlushTest, AFailedOwnersBatchIsDroppedAndTheRestGoesToTheNewOwner) {
  queue(10);
  fc.forced = 1000;
  fc.nextOwner = Mgr;
  AllocRegion* r = locked(43, Owner);
  ASSERT_NE(r, nullptr);
  tx.answer = [](size_t, const Sent& s, ZvcReply* rep) {
    if (s.dest == Owner) {
      rep->status = zvc_node_failed;
      rep->error = E_NODE_FAILED;
      return;
    }
    fill(rep, reply(s.type, 24, E_OK));
  };
  EXPECT_EQ(flush.flushDealloc(r, &q, 10, &counts), E_OK);
  ASSERT_EQ(tx.count(), 2u);
  EXPECT_EQ(tx.at(0).dest, Owner);
  EXPECT_EQ(tx.at(1).dest, Mgr);
  // The failed owner's batch is never sent again.
  EXPECT_EQ(rd32(tx.at(1).bytes.data() + 28), 64u);
  EXPECT_EQ(rd32(tx.at(1).bytes.data() + 32 + 8), 9u * 64);
  EXPECT_EQ(counts.droppedElems, 9 * 64);
  EXPECT_EQ(fc.failedResets, 1);
  EXPECT_EQ(fc.queries, 1);
  EXPECT_TRUE(q.empty());
  regions.unlockRegion(r);
}

// The failed owner's other regions forget it too, except those that are
// busy: one held by another thread, one being flushed, one being deleted.
TEST_F(DeallocFlushTest, AFailedOwnerIsForgottenInEveryRegionItHeld) {
  constexpr uint32_t Other = 0x0A000009;
  struct Row {
    uint32_t regNo, owner;
    const char* state;  // "", "held", "flushed", "deleting", "queued"
    uint32_t ownerAfter;
  };
  const Row rows[] = {
      {50, Owner, "", AllocNoNode},         {51, Owner, "queued", AllocNoNode},
      {52, Other, "", Other},               {53, Owner, "held", Owner},
      {54, Owner, "flushed", Owner},        {55, Owner, "deleting", Owner},
  };
  AllocRegion* held = nullptr;
  for (const Row& w : rows) {
    AllocRegion* g = grant(w.regNo, w.owner);
    ASSERT_NE(g, nullptr);
    const std::string st = w.state;
    if (st == "held") {
      // Held by this thread during the flush, so the flush must pass over the region instead of
      // waiting for it, or the test would hang.
      ASSERT_EQ(regions.lockRegion(w.regNo, 0, accMgmt, &held), E_OK);
    }
    if (st == "flushed") g->flags2.fetch_or(Rg2BeingFlushed);
    if (st == "deleting") g->flags.fetch_or(RgBeingDeleted);
    if (st == "queued") {
      regions.lockMain();
      g->flags2.fetch_or(Rg2OnDealloc);
      regions.unlockMain();
    }
  }
  queue(1);
  fc.forced = 1000;
  AllocRegion* r = locked(43, Owner);
  ASSERT_NE(r, nullptr);
  tx.answer = [](size_t, const Sent&, ZvcReply* rep) {
    rep->status = zvc_node_failed;
    rep->error = E_NODE_FAILED;
  };
  // Here E_PERM tells the caller that the owner is no longer known. Unlike flushDealloc, this
  // function does not go on to look for a new one.
  EXPECT_EQ(flush.flushDeallocRemote(r, &q, 1, &counts), E_PERM);
  EXPECT_EQ(r->info.owner, AllocNoNode);
  // The forgotten owner is kept as the previous one, and the remote flag goes together with the
  // owner.
  EXPECT_EQ(r->prevOwner, Owner);
  EXPECT_EQ(r->flags & RgRemote, 0u);
  regions.unlockRegion(r);
  // The loop below locks region 53 as well, so it has to be free by then.
  regions.unlockRegion(held);
  for (const Row& w : rows) {
    AllocRegion* g = nullptr;
    ASSERT_EQ(regions.lockRegion(w.regNo, 0, accMgmt, &g), E_OK) << w.regNo;
    EXPECT_EQ(g->info.owner, w.ownerAfter) << w.regNo;
    // The remote flag must match the owner in each row: set while another node is known as owner,
    // clear once the owner is forgotten.
    EXPECT_EQ((g->flags & RgRemote) != 0, w.ownerAfter != AllocNoNode) << w.regNo;
    if (w.ownerAfter == AllocNoNode) {
      EXPECT_EQ(g->prevOwner, Owner) << w.regNo;
    }
    g->flags2.fetch_and(~Rg2BeingFlushed);
    g->flags.fetch_and(~RgBeingDeleted);
    regions.unlockRegion(g);
  }
  // The dealloc list hears that the queued region has no known owner now.
  const std::vector<std::array<uint32_t, 3>> changes = {{51, Owner, AllocNoNode}};
  // Only region 51 carried Rg2OnDealloc, so it is the only one reported. Regions 50 and 43 lost
  // their owner too, but are not on that list.
  EXPECT_EQ(regionCalls.ownerChanges, changes);
}

}  // namespace

namespace {

class OwnerQueryTest : public AllocMgrClientTest {
 protected:
  // Regions first..first+n-1 of no known owner, linked as a dealloc list.
  AllocRegion* deallocList(uint32_t first, int n) {
    AllocRegion* head = nullptr;
    AllocRegion* prev = nullptr;
    for (int i = 0; i < n; i++) {
      // The regions are linked by hand through deallocLinks, and the list ends at a null next. A
      // null result means that a grant failed.
      AllocRegion* r = grant(first + uint32_t(i), AllocNoNode);
      if (r == nullptr) return nullptr;
      r->deallocLinks.next = nullptr;
      if (prev != nullptr) prev->deallocLinks.next = r; else head = r;
      prev = r;
    }
    return head;
  }
  // A reply naming owner for the first k regions asked about.
  static void answerOwners(const Sent& s, ZvcReply* rep, uint32_t owner, int k) {
    // The query has its count at offset 16 and the region numbers, four bytes each, from 20. The
    // answer names no more regions than were asked for, so a large k means all of them, and it
    // keeps their order.
    const uint32_t n = std::min<uint32_t>(rd32(s.bytes.data() + 8 + 16), uint32_t(k));
    std::vector<char> b = reply(allocMsgTypeQueryRegion, 24 + 40 * int(n), E_OK);
    wr32(b.data() + 20, n);
    for (uint32_t i = 0; i < n; i++) {
      AllocRegionInfo info{};
      info.region = rd32(s.bytes.data() + 8 + 20 + 4 * i);
      info.owner = owner;
      memcpy(b.data() + 24 + 40 * i, &info, 40);
    }
    fill(rep, b);
  }
};

TEST_F(OwnerQueryTest, OnlyRegionsOfNoKnownOwnerAreAskedAboutAtMost128) {
  AllocRegion* head = deallocList(100, 130);
  ASSERT_NE(head, nullptr);
  int sent = 0;
  // A short reply: the regions it leaves out failed and are asked again.
  tx.answer = [](size_t, const Sent& s, ZvcReply* r) { answerOwners(s, r, Owner, 100); };
  // sendQueryRequest is called with this mutex held and returns with it held, which is why the
  // list can be walked here between the queries.
  regions.deallocMutex.acquire();
  EXPECT_EQ(client.sendQueryRequest(head, &sent), E_OK);
  ASSERT_EQ(tx.count(), 1u);
  std::vector<char> rec = record(0);
  EXPECT_EQ(rd32(rec.data() + 4), 20u + 4 * 128);
  EXPECT_EQ(rd32(rec.data() + 16), 128u);
  int owned = 0, queried = 0;
  for (AllocRegion* r = head; r != nullptr; r = r->deallocLinks.next) {
    owned += r->info.owner == Owner;
    queried += (r->flags2.load() & Rg2BeingQueried) != 0;
    EXPECT_EQ(r->inUse.load(), 0);
  }
  EXPECT_EQ(owned, 100);
  EXPECT_EQ(queried, 0);
  // 128 were asked about and 100 answered. The 28 others count as failed but lose the query mark
  // too, or they could not be asked about again.
  EXPECT_EQ(client.stats.queriedFailed, 28);
  // The next query asks about the 30 left.
  tx.answer = [](size_t, const Sent& s, ZvcReply* r) { answerOwners(s, r, Me, 1000); };
  EXPECT_EQ(client.sendQueryRequest(head, &sent), E_OK);
  // 28 left out of the first answer plus the two that did not fit into the first request.
  EXPECT_EQ(rd32(record(1).data() + 16), 30u);
  // None left: nothing sent, the mutex still held.
  EXPECT_EQ(client.sendQueryRequest(head, &sent), E_OK);
  EXPECT_EQ(tx.count(), 2u);
  // The counter is added to and not set: two queries were sent, and the third call sent none.
  EXPECT_EQ(sent, 2);
  regions.deallocMutex.release();
}

// An owner named a third time in a row: this node asks for the region
// itself, without waiting, and owns it once granted.
TEST_F(OwnerQueryTest, AnOwnerNamedAThirdTimeMakesThisNodeAskForTheRegion) {
  constexpr uint32_t Other = 0x0A000009;
  struct Row {
    // The two owners known before the current answer, the later one first. Only when both equal
    // the owner now named, as in the first row, does the node stop asking and request the region;
    // one differing or unknown entry is enough to prevent it.
    uint32_t prev, prev2;
    bool asks;
  } const rows[] = {
      {Owner, Owner, true},
      {Owner, AllocNoNode, false},
      {Owner, Other, false},
      {Other, Other, false},
  };
  uint32_t regNo = 60;
  for (const Row& w : rows) {
    SCOPED_TRACE(regNo);
    const size_t base = tx.count();
    AllocRegion* r = deallocList(regNo, 1);
    ASSERT_NE(r, nullptr);
    r->prevOwner = w.prev;
    r->prevOwner2 = w.prev2;
    tx.answer = [regNo](size_t, const Sent& s, ZvcReply* rep) {
      if (s.type == allocMsgTypeQueryRegion) return answerOwners(s, rep, Owner, 1);
      std::vector<char> b = reply(s.type, 64, E_OK);
      AllocRegionInfo info{};
      info.region = regNo;
      info.owner = Me;
      memcpy(b.data() + 24, &info, 40);
      fill(rep, b);
    };
    int sent = 0;
    regions.deallocMutex.acquire();
    EXPECT_EQ(client.sendQueryRequest(r, &sent), E_OK);
    regions.deallocMutex.release();
    // The query and, in the first row alone, the ownership request that follows from its answer
    // within the same call.
    ASSERT_EQ(tx.count() - base, w.asks ? 2u : 1u);
    if (w.asks) {
      std::vector<char> own = record(base + 1);
      EXPECT_EQ(tx.at(base + 1).type, allocMsgTypeRequestOwnership);
      EXPECT_EQ(rd32(own.data() + 16), regNo);
      // The word at 20 carries the wait argument, and zero means without waiting.
      EXPECT_EQ(rd32(own.data() + 20), 0u);
    }
    AllocRegion* l = nullptr;
    ASSERT_EQ(regions.lockRegion(regNo, 0, accMgmt, &l), E_OK);
    EXPECT_EQ(l->info.owner, w.asks ? Me : Owner);
    EXPECT_EQ(l->inUse.load(), 0);
    EXPECT_FALSE(l->flags2.load() & Rg2BeingQueried);
    regions.unlockRegion(l);
    regNo++;
  }
}

TEST_F(OwnerQueryTest, AnOwnershipRequestWithoutWaitWhileQueriedIsZeroAndSendsNothing) {
  AllocRegion* r = grant(50, Owner);
  ASSERT_NE(r, nullptr);
  AllocRegion* l = nullptr;
  ASSERT_EQ(regions.lockRegion(50, 0, accMgmt, &l), E_OK);
  // Marks the region as if a query about it were under way. The request without waiting then
  // returns E_OK with nothing sent, so a caller has to look at the owner and not just at the
  // result.
  r->flags2.fetch_or(Rg2BeingQueried);
  regions.deallocMutex.acquire();
  EXPECT_EQ(client.requestOwnership(l, 0), E_OK);
  EXPECT_EQ(tx.count(), 0u);
  r->flags2.fetch_and(~Rg2BeingQueried);
  // Granted: the region is this node's and comes back locked.
  tx.answer = [](size_t, const Sent& s, ZvcReply* rep) {
    std::vector<char> b = reply(s.type, 64, E_OK);
    AllocRegionInfo info{};
    info.region = 50;
    info.owner = Me;
    memcpy(b.data() + 24, &info, 40);
    fill(rep, b);
  };
  // The call is made with the region locked and the mutex held, and both are still held
  // afterwards, so the owner can be checked before anything else may change it.
  EXPECT_EQ(client.requestOwnership(l, 1), E_OK);
  regions.deallocMutex.release();
  EXPECT_EQ(tx.count(), 1u);
  EXPECT_TRUE(l->ownedBy(Me));
  EXPECT_EQ(l->inUse.load(), 0);
  EXPECT_FALSE(l->flags2.load() & Rg2BeingQueried);
  regions.unlockRegion(l);
}

}  // namespace

namespace {

// Replies a hostile or broken manager might send: each request ends with
// an error and reads nothing beyond the reply.
TEST_F(AllocMgrClientTest, MutatedRepliesEndInAnErrorAndReadNothingBeyondThem) {
  struct Case {
    const char* what;
    uint8_t type;
    std::function<std::vector<char>()> reply;
  };
  // Takes a well-formed reply and overwrites one word, so each such case differs from an accepted
  // reply in that word alone.
  auto withWord = [](std::vector<char> b, size_t at, uint32_t v) {
    wr32(b.data() + at, v);
    return b;
  };
  const Case cases[] = {
      {"region reply count past its end", 3, [&] { return withWord(regionReply(E_OK, {infoFor(1, Me)}), 28, 2); }},
      {"region reply count above 128", 3, [&] { return withWord(regionReply(E_OK, {}), 28, 129); }},
      {"region reply negative count", 3, [&] { return withWord(regionReply(E_OK, {}), 28, 0xFFFFFFFFu); }},
      {"region reply shorter than its head", 3, [] { return reply(3, 28, E_OK); }},
      {"reply of another type", 17, [] { return reply(5, 24, E_OK); }},
      {"reply length past the bytes", 17, [&] { return withWord(reply(17, 24, E_OK), 4, 4000); }},
      {"reply beyond the reply buffer", 17, [] { return reply(17, AllocReplyBufBytes + 16, E_OK); }},
      {"ownership reply without its region", 9, [] { return reply(9, 24, E_OK); }},
      {"free space reply disks past its end", 8, [&] { return withWord(reply(8, 32, E_OK), 28, 3); }},
      {"update reply fewer errors than entries", 5, [] { return updateReply(E_OK, 0); }},
  };
  for (const Case& c : cases) {
    tx.answer = [&](size_t, const Sent&, ZvcReply* r) { fill(r, c.reply()); };
    Errno rc = E_OK;
    int32_t n = 0;
    uint32_t cur = 0, ship = 0;
    std::vector<char> buf(AllocUpdateBufBytes, 0);
    auto* m = reinterpret_cast<allocMsgUpdateRegion*>(buf.data());
    // The update itself is well-formed, with one entry behind its head, so E_INVAL can only come
    // from the reply, which has no error word for that entry.
    m->hdr = {allocMsgTypeUpdateRegion, uint32_t(allocUpdateMsgLen(1, 0)), 0};
    m->n = 1;
    reinterpret_cast<allocMsgUpdateRegionData*>(m + 1)->region = infoFor(60, Me);
    switch (c.type) {
      case 3: rc = client.sendRequestRegion(AllocNoNode, 0, 4, 0, -1, 1, 1, 0, AllocNoNode, &n, &cur, &ship, nullptr); break;
      case 5: rc = client.sendUpdateRequest(5, AllocNoNode, 0, buf.data(), allocUpdateMsgLen(1, 0), 0, 0); break;
      case 8: rc = client.sendFreeInfoRequest(0); break;
      case 9: rc = client.sendOwnershipRequest(5, 1); break;
      case 17: rc = client.sendCloseCursor(1, 0); break;
    }
    EXPECT_EQ(rc, E_INVAL) << c.what;
    // No region was counted as received, and no free space figures were passed on: a malformed
    // reply is turned down before any part of it takes effect.
    EXPECT_EQ(n, 0) << c.what;
    EXPECT_EQ(calls.freeInfoDisks, 0u) << c.what;
  }
  // The malformed region replies must complete their tickets as well, or the next region request
  // would wait for ever.
  EXPECT_EQ(regions.acquireCompleted, regions.acquireStarted);
}

}  // namespace
