// Inode scans of fs1's inode file (16 blocks) against a real daemon: a
// process of the node plays the module and sends get-inode-block requests
// (mailbox 8) along the module's own mailbox path, giving every block back
// (mailbox 9); the debug console holds the scans' clock, holds read-ahead
// threads before their read, calls the steal callback and the recycling of
// idle scans, and shows the state ("test iscanpref").

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "bufcache/InodeScanMB.h"
#include "tests/support/Eventually.h"
#include "vlexd/Fs1Node.h"
#include "vlexd/ModuleMailbox.h"

namespace {

constexpr int FileBlocks = 16;

StripeGroup* fsAddr = nullptr;
uint32_t fsWords[2] = {0, 0};

struct Request {
  uint64_t sg;
  int32_t snapId;
  long long id;
  long long block;
};
// What one request came back with.
struct Reply {
  int result = -1;
  uint64_t buffer = 0;
  int count = -1;
};

bool getBlock(const Request& r, Reply* out) {
  KernelMailbox* mb = nullptr;
  if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MBGetInodeBlockType) != E_OK) return false;
  mb->msgType = MBGetInodeBlockType;
  auto* p = reinterpret_cast<MBGetInodeBlockParms*>(mb->parms());
  *p = MBGetInodeBlockParms{r.sg, r.snapId, 0, r.id, r.block, 0, -1, -1};
  if (mb->sendToDaemonWithReply() != E_OK) return false;
  *out = {p->result, p->buffer, p->count};
  mb->kFree();
  return true;
}

int freeBlock(uint64_t buffer) {
  KernelMailbox* mb = nullptr;
  if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MBFreeInodeBlockType) != E_OK) return -1;
  mb->msgType = MBFreeInodeBlockType;
  auto* p = reinterpret_cast<MBFreeInodeBlockParms*>(mb->parms());
  *p = MBFreeInodeBlockParms{0, 0, buffer, -1, 0};
  if (mb->sendToDaemonWithReply() != E_OK) return -2;
  const int result = p->result;
  mb->kFree();
  return result;
}

// The requests a helper sends, in order: each block of the file comes
// back in a buffer of the block's length, each past the end without one.
std::vector<Request> toSend;
int blockLength = 0;

int sendScanRequests() {
  if (!actAsModule()) return 1;
  int i = 10;
  for (const Request& r : toSend) {
    Reply rep;
    if (!getBlock(r, &rep) || rep.result != 0) return i;
    const bool inFile = r.block < FileBlocks;
    if (inFile != (rep.buffer != 0) || rep.count != (inFile ? blockLength : 0)) return i + 1;
    if (freeBlock(rep.buffer) != 0) return i + 2;
    i += 3;
  }
  return 0;
}

// One scan's state as the dump shows it.
struct Scan {
  bool found = false;
  int busy = 0;
  long long next = 0, size = 0;
  int depth = 0;
  std::vector<std::pair<long long, int>> slots;  // block, status
};

Scan scanOf(const std::string& dump, long long id) {
  Scan s;
  const std::regex head("StripeGroup \\S+ snapId 0 id 0:" + std::to_string(id) +
                        " busy (\\d) lastFetch \\S+\n  nextBlockNo (\\d+) fileSizeInBlocks (\\d+) "
                        "prefetchDepth (\\d+)\n((?:  slot .*\n)*)");
  std::smatch m;
  if (!std::regex_search(dump, m, head)) return s;
  s.found = true;
  s.busy = std::stoi(m[1].str());
  s.next = std::stoll(m[2].str());
  s.size = std::stoll(m[3].str());
  s.depth = std::stoi(m[4].str());
  const std::string lines = m[5].str();
  const std::regex slot("block +(\\d+) status (\\d)");
  for (auto it = std::sregex_iterator(lines.begin(), lines.end(), slot); it != std::sregex_iterator(); ++it)
    s.slots.push_back({std::stoll((*it)[1].str()), std::stoi((*it)[2].str())});
  return s;
}

int counter(const std::string& dump, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(dump, m, std::regex(name + " (\\d+)"))) return -1;
  return std::stoi(m[1].str());
}

class InodeScan : public Fs1Node {
 protected:
  void SetUp() override {
    Fs1Node::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(openFs1(&fsAddr, fsWords)) << adm("dump stripe").out;
    // Held open as a mount holds it.
    ASSERT_NE(adm("test iscan use fs1").out.find("iscan use fs1: err 0"), std::string::npos) << node.log();
    blockLength = 16 * 8192;
    clock(0);
  }
  std::string state() { return adm("test iscanpref").out; }
  void clock(long long ms) {
    ASSERT_NE(adm("test iscan clock " + std::to_string(ms)).out.find("iscan clock"), std::string::npos);
  }
  // The requests sent by a helper playing the module; its exit code.
  int send(const std::vector<Request>& rs) {
    toSend = rs;
    return exitCodeWithin(node.startHelper(sendScanRequests), ProcessStartMs);
  }
  int send(long long id, long long block) { return send({{uint64_t(fsAddr), 0, id, block}}); }
  int steal(const std::string& args) {
    std::smatch m;
    const std::string out = adm("test iscan steal " + args).out;
    if (!std::regex_search(out, m, std::regex("iscan steal \\d+ \\d+: (-?\\d+)"))) return -100;
    return std::stoi(m[1].str());
  }
  // Waits until every slot of the scan holds a finished read.
  void waitReadsDone(long long id) {
    waitUntil([&] {
      const Scan s = scanOf(state(), id);
      for (const auto& sl : s.slots)
        if (sl.second != 2) return false;
      return s.found;
    });
  }
};

// Quick requests, the clock held: the first reads at once with nothing
// ahead, each following one deepens the read-ahead by one block up to 8,
// and no block is started twice or past the file's last block.
TEST_F(InodeScan, QuickRequestsDeepenTheReadAheadToEightWithinTheFile) {
  const std::string before = state();
  EXPECT_NE(before.find("config: maxPrefetchDepth 8 maxPrefetchThreads 16 maxThinkTime 0.010"),
            std::string::npos) << before;
  ASSERT_EQ(send(1, 0), 0) << node.log();
  std::string d = state();
  Scan s = scanOf(d, 1);
  ASSERT_TRUE(s.found) << d;
  EXPECT_EQ(s.size, FileBlocks);
  EXPECT_EQ(s.depth, 0);
  EXPECT_TRUE(s.slots.empty()) << d;
  EXPECT_EQ(counter(d, "nPrefetch"), 0) << d;
  EXPECT_EQ(counter(d, "nFetch Sync"), 1) << d;

  // Depth after the request for block b; blocks 2 to min(2b, 15) started.
  for (int b = 1; b < FileBlocks; b++) {
    ASSERT_EQ(send(1, b), 0) << "block " << b << "\n" << node.log();
    d = state();
    s = scanOf(d, 1);
    ASSERT_TRUE(s.found) << d;
    EXPECT_EQ(s.depth, b < 8 ? b : 8) << "block " << b << "\n" << d;
    EXPECT_EQ(s.next, b + 1);
    EXPECT_EQ(counter(d, "nPrefetch"), std::min(2 * b, FileBlocks - 1) - 1) << "block " << b << "\n" << d;
    for (const auto& sl : s.slots) EXPECT_LT(sl.first, FileBlocks) << d;
  }
  // The request past the end: no block, and the scan is gone.
  ASSERT_EQ(send(1, FileBlocks), 0) << node.log();
  d = state();
  EXPECT_FALSE(scanOf(d, 1).found) << d;
  EXPECT_EQ(counter(d, "nFetch Sync"), 3) << d;  // blocks 0 and 1, and the one past the end
  EXPECT_EQ(counter(d, "nStart"), 1) << d;
}

// A request later than 10 ms after the previous one halves the depth; one
// exactly 10 ms later is still quick; a jump drops the read-ahead.
TEST_F(InodeScan, SlowRequestsHalveTheDepthAndAJumpDropsTheReadAhead) {
  struct Case {
    int quick;       // quick requests after the first: the depth they reach
    long long wait;  // ms before the next request
    int depth;       // the depth after it
  } cases[] = {{5, 11, 2}, {1, 11, 0}, {3, 10, 4}, {4, 1000, 2}};
  long long now = 0, id = 10;
  for (const Case& c : cases) {
    clock(now);
    for (int b = 0; b <= c.quick; b++) ASSERT_EQ(send(id, b), 0) << node.log();
    ASSERT_EQ(scanOf(state(), id).depth, c.quick);
    now += c.wait;
    clock(now);
    ASSERT_EQ(send(id, c.quick + 1), 0) << node.log();
    const std::string d = state();
    EXPECT_EQ(scanOf(d, id).depth, c.depth) << "after " << c.quick << " waiting " << c.wait << "\n" << d;
    id++;
  }
  // The last scan read ahead; a jump back drops it all and starts again
  // from there with nothing ahead.
  const long long last = id - 1;
  clock(now);
  waitReadsDone(last);
  const int resets = counter(state(), "nReset");
  ASSERT_EQ(send(last, 1), 0) << node.log();
  const std::string d = state();
  const Scan s = scanOf(d, last);
  EXPECT_EQ(counter(d, "nReset"), resets + 1) << d;
  EXPECT_EQ(s.depth, 0) << d;
  EXPECT_EQ(s.next, 2) << d;
  EXPECT_TRUE(s.slots.empty()) << d;
}

// "test iscanpref D [T]" sets the depth (at most 16) and the thread limit
// (twice the depth without T); with the limit reached no read-ahead
// starts, even below the depth: scans whose read-ahead threads are held
// before their reads.
TEST_F(InodeScan, NoReadAheadStartsBeyondTheThreadLimit) {
  struct Case {
    std::string set;  // "test iscanpref" arguments
    int depth, threads;
  } cases[] = {{"20", 16, 32}, {"8", 8, 16}, {"4 3", 4, 3}};
  long long id = 100;
  std::string d;
  for (const Case& c : cases) {
    d = adm("test iscanpref " + c.set).out;
    ASSERT_NE(d.find("config: maxPrefetchDepth " + std::to_string(c.depth) + " maxPrefetchThreads " +
                     std::to_string(c.threads) + " "),
              std::string::npos)
        << d;
    ASSERT_NE(adm("test iscan hold on").out.find("iscan hold on"), std::string::npos);
    // Two requests each: depth 1, one block ahead, held.
    std::vector<Request> rs;
    const long long first = id;
    for (int k = 0; k <= c.threads; k++, id++)
      for (int b = 0; b < 2; b++) rs.push_back({uint64_t(fsAddr), 0, id, b});
    const int started = counter(state(), "nPrefetch");
    ASSERT_EQ(send(rs), 0) << node.log();
    d = state();
    EXPECT_EQ(counter(d, "nPrefetchThreads"), c.threads) << d;
    EXPECT_EQ(counter(d, "nPrefetch"), started + c.threads) << d;
    const Scan over = scanOf(d, id - 1);
    EXPECT_EQ(over.depth, 1) << d;
    EXPECT_TRUE(over.slots.empty()) << d;
    ASSERT_NE(adm("test iscan hold off").out.find("iscan hold off"), std::string::npos);
    waitUntil([&] { return counter(state(), "nPrefetchThreads") == 0; });
    // The scans end.
    rs.clear();
    for (long long k = first; k < id; k++) rs.push_back({uint64_t(fsAddr), 0, k, FileBlocks});
    ASSERT_EQ(send(rs), 0) << node.log();
  }
  d = state();
  EXPECT_EQ(d.find("  nextBlockNo"), std::string::npos) << d;
}

// The steal callback refuses the next block of a busy scan and, on pass 0,
// a block whose key is in the steal history; other read-ahead blocks go,
// and a stolen block is read again when the scan comes to it.
TEST_F(InodeScan, StealCallbackSparesTheNextBlockOfABusyScanAndRecentKeys) {
  for (int b = 0; b < 4; b++) ASSERT_EQ(send(7, b), 0) << node.log();
  waitReadsDone(7);
  Scan s = scanOf(state(), 7);
  ASSERT_EQ(s.depth, 3);
  ASSERT_EQ(s.slots.size(), 3u);  // blocks 4 to 6
  struct Case {
    std::string args;
    int result;
  } cases[] = {
      {"7 4 1 busy", 16},        // the next block, the scan busy
      {"7 5 0 history", 16},     // pass 0, its key just stolen
      {"7 5 1 history", 0},      // a later pass takes it
      {"7 4 0", 0},              // the next block of an idle scan
      {"7 5 0", -1},             // gone
  };
  for (const Case& c : cases) EXPECT_EQ(steal(c.args), c.result) << c.args;
  std::string d = state();
  EXPECT_EQ(counter(d, "nStolen"), 2) << d;
  EXPECT_EQ(counter(d, "nStealCalls"), 4) << d;
  const int sync = counter(d, "nFetch Sync");
  ASSERT_EQ(send(7, 4), 0) << node.log();
  d = state();
  EXPECT_EQ(counter(d, "nFetch Sync"), sync + 1) << d;

  // "resetstats" zeroes the ten counters.
  adm("resetstats");
  d = state();
  for (const char* name : {"nStart", "nReset", "nFastFetch", "nSlowFetch", "nPrefetch", "nFetch Sync",
                           "Wait", "Ready", "nStealCalls", "nStolen"})
    EXPECT_EQ(counter(d, name), 0) << name << "\n" << d;
}

// An idle scan goes at the recycling that comes more than 300 s after its
// last request, unless a read of it is under way.
TEST_F(InodeScan, IdleScansAreRecycledAfterFiveMinutesUnlessReading) {
  ASSERT_EQ(send(20, 0), 0) << node.log();
  ASSERT_EQ(send(21, 0), 0) << node.log();
  ASSERT_NE(adm("test iscan hold on").out.find("iscan hold on"), std::string::npos);
  ASSERT_EQ(send({{uint64_t(fsAddr), 0, 22, 0}, {uint64_t(fsAddr), 0, 22, 1}}), 0) << node.log();
  struct Case {
    long long at;  // the clock, ms
    bool hold;     // read-ahead threads held
    bool s20, s21, s22;
  } cases[] = {
      {300000, true, true, true, true},     // exactly 300 s: kept
      {300001, true, false, false, true},   // past it; 22 is reading
      {300001, false, false, false, false}, // its read done
  };
  for (const Case& c : cases) {
    clock(c.at);
    if (!c.hold) {
      adm("test iscan hold off");
      waitReadsDone(22);
    }
    ASSERT_NE(adm("test iscan recycle").out.find("iscan recycled"), std::string::npos);
    const std::string d = state();
    EXPECT_EQ(scanOf(d, 20).found, c.s20) << c.at << "\n" << d;
    EXPECT_EQ(scanOf(d, 21).found, c.s21) << c.at << "\n" << d;
    EXPECT_EQ(scanOf(d, 22).found, c.s22) << c.at << "\n" << d;
  }
}

// Two requests of one scan at once run one after the other: the second
// waits for the instance while the first waits for its block.
TEST_F(InodeScan, TwoRequestsOfOneScanRunOneAfterTheOther) {
  ASSERT_EQ(send(30, 0), 0) << node.log();
  ASSERT_NE(adm("test iscan hold on").out.find("iscan hold on"), std::string::npos);
  ASSERT_EQ(send(30, 1), 0) << node.log();  // block 2 held
  toSend = {{uint64_t(fsAddr), 0, 30, 2}};
  const pid_t first = node.startHelper(sendScanRequests);
  waitUntil([&] { return scanOf(state(), 30).busy == 1; });
  toSend = {{uint64_t(fsAddr), 0, 30, 3}};
  const pid_t second = node.startHelper(sendScanRequests);
  waitUntil([&] { return adm("dump waiters").out.find("waiting for inode scan instance") != std::string::npos; });
  const int resets = counter(state(), "nReset");
  adm("test iscan hold off");
  EXPECT_EQ(exitCodeWithin(first, ProcessStartMs), 0) << node.log();
  EXPECT_EQ(exitCodeWithin(second, ProcessStartMs), 0) << node.log();
  const std::string d = state();
  EXPECT_EQ(counter(d, "nReset"), resets) << d;
  EXPECT_EQ(scanOf(d, 30).next, 4) << d;
}

// What names no file system, snapshot, block or buffer of ours is refused
// with 22 and logged; a snapshot without an inode file is 2; scans beyond
// 1024 at once get 12; the daemon serves on.
int sendHostile() {
  if (!actAsModule()) return 1;
  const uint64_t sg = uint64_t(fsAddr);
  const Request bad[] = {
      {0x1000, 0, 40, 0},         // no file system
      {sg + 8, 0, 40, 0},         // inside one
      {sg, -1, 40, 0},            // a negative snapshot
      {sg, 0, 40, -1},            // a negative block
      {sg, 0, 40, 1LL << 62},     // far past any inode file
  };
  int i = 10;
  for (const Request& r : bad) {
    Reply rep;
    if (!getBlock(r, &rep) || rep.result != E_INVAL || rep.buffer != 0 || rep.count != 0) return i;
    i++;
  }
  Reply rep;
  if (!getBlock({sg, 5, 41, 0}, &rep) || rep.result != E_NOENT || rep.buffer != 0) return 20;
  if (freeBlock(0) != 0) return 21;
  if (freeBlock(0x1000) != E_INVAL) return 22;
  if (!getBlock({sg, 0, 42, 0}, &rep) || rep.result != 0 || rep.buffer == 0) return 23;
  if (freeBlock(rep.buffer + 8) != E_INVAL) return 24;
  if (freeBlock(rep.buffer) != 0) return 25;
  if (freeBlock(rep.buffer) != E_INVAL) return 26;  // given back already
  // Scans at once are bounded: scan 42 and 1023 more, then 12.
  int open = 1;
  for (long long id = 1000;; id++) {
    if (!getBlock({sg, 0, id, 0}, &rep)) return 27;
    if (rep.result == E_NOMEM) break;
    if (rep.result != 0 || freeBlock(rep.buffer) != 0) return 28;
    if (++open > 1024) return 29;
  }
  return open == 1024 ? 0 : 30;
}

TEST_F(InodeScan, WhatNamesNothingOfOursIs22AndLogged) {
  pid_t sender = node.startHelper(sendHostile);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
  const std::string log = node.log();
  EXPECT_NE(log.find("get inode block names no file system, snapshot or block of ours"), std::string::npos)
      << log;
  EXPECT_NE(log.find("free inode block names no buffer of an inode scan"), std::string::npos) << log;
  EXPECT_NE(log.find("scans are open"), std::string::npos) << log;
  EXPECT_FALSE(scanOf(state(), 40).found);
  EXPECT_TRUE(scanOf(state(), 42).found);
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

}  // namespace
