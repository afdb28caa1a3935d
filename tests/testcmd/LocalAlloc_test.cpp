// Allocation and freeing on a running daemon through fs1's block
// allocation map object over a scratch map file ("test allocmap", reserved
// record 8 of fs1's inode file), its regions granted to this node as the
// manager's replies grant them: replicas apart, the disk checks, no space,
// frees at once or queued and the queues flushed, long queues, the sync
// periods and the dumps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testcmd/AllocMapConsole.h"

namespace {

// Formatted, under fs1's test log, three regions this node's.
const std::string Ready = "create open format log grant 0 grant 1 grant 2 ";

class LocalAlloc : public AllocMapConsole {
 protected:
  // The n-th "queues:" line (from 0).
  static std::string queues(const std::string& out, int n) {
    size_t at = 0;
    for (int i = 0; i <= n; i++) {
      at = out.find("queues:", i == 0 ? 0 : at + 1);
      if (at == std::string::npos) return "";
    }
    return out.substr(at, out.find('\n', at) - at);
  }
  static int field(const std::string& line, const std::string& key) {
    return iallocout::number(line, key);
  }
};

TEST_F(LocalAlloc, ReplicasGoToAnotherDiskAndFailureGroup) {
  const std::string out =
      allocmap(Ready + "alloc -1 32 1 -1 alloc -1 32 1 0 alloc -1 4 0 -1 alloc -1 4 0 2 "
                       "alloc 0 32 1 -1 alloc -1 32 1 4 close");
  ASSERT_TRUE(has(out, "close: err 0")) << out;
  for (int first : {0, 2, 4}) {
    const std::string a = "#" + std::to_string(first) + " disk";
    const std::string b = "#" + std::to_string(first + 1) + " disk";
    ASSERT_TRUE(has(out, a) && has(out, b)) << out;
    EXPECT_NE(number(out, a), number(out, b)) << first << "\n" << out;
    const size_t pa = out.find(a), pb = out.find(b);
    EXPECT_NE(number(out.substr(pa), "fg"), number(out.substr(pb), "fg")) << first << "\n" << out;
  }
}

TEST_F(LocalAlloc, DiskChecksOfTheEntryPoints) {
  struct Case {
    const char* ops;
    const char* want;
  } cases[] = {
      {"alloc 99 8 1 -1", "alloc: err 6 "},
      {"only 99 8", "only: err 6 "},
      {"only -1 8", "only: err 6 "},
      // Being formatted: neither kind goes there.
      {"disk 2 4 0 alloc 2 8 1 -1", "alloc: err 223 "},
      {"disk 2 4 0 only 2 8", "only: err 223 "},
      {"only 2 8", "only: err 0 "},
  };
  for (const Case& c : cases) {
    const std::string out = allocmap(Ready + c.ops);
    EXPECT_TRUE(has(out, c.want)) << c.ops << "\n" << out;
  }
}

TEST_F(LocalAlloc, NoSpaceLeftAnswers28AndQueuedFreesComeBack) {
  // The regions fill up; the queued frees are applied by the allocating
  // thread that runs out, and the same space is had again.
  const std::string out =
      allocmap(Ready + "fill -1 32 1 freeall -1 queues fill -1 32 1 queues close");
  const size_t second = out.find("fill:", out.find("freeall:"));
  ASSERT_NE(second, std::string::npos) << out;
  const int n1 = number(out, "fill: n"), n2 = number(out.substr(second), "fill: n");
  EXPECT_GT(n1, 0) << out;
  EXPECT_TRUE(has(out, "fill: n " + std::to_string(n1) + " err 28")) << out;
  EXPECT_EQ(n2, n1) << out;
  EXPECT_EQ(field(queues(out, 0), "qSub"), 32 * n1) << out;
  EXPECT_EQ(field(queues(out, 1), "qSub"), 0) << out;
  EXPECT_TRUE(has(out, "close: err 0")) << out;
}

TEST_F(LocalAlloc, AllocationsUnderTheLogAreLogged) {
  // Each allocation in a region of the map's own is a record of the log,
  // so that a crash before the segment is written keeps the block in use.
  const std::string out = allocmap(Ready + "alloc -1 32 1 -1 alloc -1 4 0 -1 only 1 8 close");
  std::vector<long long> lsns;
  for (size_t at = 0; (at = out.find(" lsn ", at)) != std::string::npos; at += 5)
    lsns.push_back(std::stoll(out.substr(at + 5)));
  ASSERT_EQ(lsns.size(), 3u) << out;
  EXPECT_GT(lsns[0], 0) << out;
  EXPECT_GT(lsns[1], lsns[0]) << out;
  EXPECT_GT(lsns[2], lsns[1]) << out;
  EXPECT_TRUE(has(out, "close: err 0")) << out;
}

TEST_F(LocalAlloc, FourThreadsAllocatingAtOnceShareTheCursors) {
  // The threads run out of the slots together and meet on one cursor: the
  // node's other regions are found for them, no space is given twice, and
  // once the regions are full every thread ends with 28.
  struct Case {
    const char* size;
    const char* kind;
  } cases[] = {{"32", "1"}, {"4", "0"}};
  for (const Case& c : cases) {
    const std::string tail = std::string(" ") + c.size + " " + c.kind + " ";
    const std::string one = allocmap(Ready + "fill -1" + tail + "close");
    const int n = number(one, "fill: n");
    ASSERT_GT(n, 0) << one;
    const std::string half = std::to_string(n / 2);
    const std::string out = allocmap(Ready + "parallel 4 " + half + tail + "parallel 4 1000000" +
                                     tail + "close");
    EXPECT_TRUE(has(out, "parallel: err 0 done " + half + " overlaps 0\n")) << c.size << "\n" << out;
    const size_t rest = out.find("parallel: err 28 done ");
    ASSERT_NE(rest, std::string::npos) << c.size << "\n" << out;
    // Together the threads get at least what one thread got: none gave up
    // on space another held (a fragment one thread's order leaves may
    // serve another's).
    EXPECT_GE(n / 2 + number(out.substr(rest), "parallel: err 28 done"), n) << c.size << "\n" << out;
    EXPECT_EQ(number(out.substr(rest), "overlaps"), 0) << out;
    EXPECT_TRUE(has(out, "close: err 0")) << out;
  }
}

TEST_F(LocalAlloc, FreesAtOnceOrQueuedUntilTheFlush) {
  struct Case {
    const char* free;
    int immed, queued;
  } cases[] = {
      {"free 0 0 0", 1, 0},   // no log record, this node's region: at once
      {"free 0 0 2", 0, 1},   // queue only
      {"free 0 -1 0", 0, 1},  // the log's last record
  };
  for (const Case& c : cases) {
    const std::string out =
        allocmap(Ready + "alloc -1 32 1 -1 " + c.free + " queues flush 18 queues close");
    const std::string before = queues(out, 0), after = queues(out, 1);
    ASSERT_FALSE(after.empty()) << c.free << "\n" << out;
    EXPECT_EQ(field(before, "immed"), c.immed) << c.free << "\n" << out;
    EXPECT_EQ(field(before, "queued"), c.queued) << c.free << "\n" << out;
    EXPECT_EQ(field(before, "qSub"), 32 * c.queued) << c.free << "\n" << out;
    EXPECT_EQ(field(before, "regions"), c.queued) << c.free << "\n" << out;
    EXPECT_EQ(field(after, "qSub"), 0) << c.free << "\n" << out;
    EXPECT_EQ(field(after, "regions"), 0) << c.free << "\n" << out;
    EXPECT_EQ(field(after, "flushSeq"), field(after, "highSeq")) << c.free << "\n" << out;
    EXPECT_TRUE(has(out, "flush: err 0")) << out;
    EXPECT_TRUE(has(out, "close: err 0")) << out;
  }
}

// A flush of queued frees short of memory at each of its allocations in
// turn: either it applies them all, or it fails and the segments' bits,
// the regions' figures and the map's totals are as before it, and the
// frees are still queued; the next flush then applies them.
TEST_F(LocalAlloc, AFlushShortOfMemoryChangesNothingAndKeepsTheFreesQueued) {
  const std::string frees =
      "alloc -1 32 1 -1 alloc -1 4 1 -1 alloc -1 32 0 -1 free 0 -1 0 free 1 -1 0 free 2 -1 0 ";
  const std::string state = "check figures 0 figures 1 figures 2 queues ";
  // The segments' totals and the figures from the n-th "check:" on.
  auto stateAt = [](const std::string& out, int n) {
    size_t at = 0;
    for (int i = 0; i <= n && at != std::string::npos; i++)
      at = out.find("check:", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return std::string();
    size_t end = at;
    for (int k = 0; k < 4 && end != std::string::npos; k++) end = out.find('\n', end + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  int failedFlushes = 0;
  bool whole = false;
  for (int n = 1; n < 200 && !whole && !HasFailure(); n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const std::string out = allocmap(Ready + frees + state + "nomem " + std::to_string(n) +
                                     " flush 18 " + state + "flush 18 " + state + "close");
    ASSERT_TRUE(has(out, "nomem " + std::to_string(n) + ": failed")) << out;
    whole = has(out, "nomem " + std::to_string(n) + ": failed 0");
    const std::string before = stateAt(out, 0), after = stateAt(out, 1), again = stateAt(out, 2);
    ASSERT_FALSE(again.empty()) << out;
    const int queued = field(queues(out, 0), "qSub");
    EXPECT_EQ(queued, 68) << out;
    if (has(out, "flush: err 0\nnomem")) {
      EXPECT_EQ(field(queues(out, 1), "qSub"), 0) << out;
    } else {
      EXPECT_TRUE(has(out, "flush: err 12\n")) << out;
      failedFlushes++;
      EXPECT_EQ(after, before) << "a failed flush changed the map\n" << out;
      EXPECT_EQ(field(queues(out, 1), "qSub"), queued) << out;
    }
    // Whatever the first flush did, the second applies the rest.
    EXPECT_EQ(field(queues(out, 2), "qSub"), 0) << out;
    EXPECT_EQ(number(again, "free") - number(before, "free"), 68) << out;
    EXPECT_TRUE(has(out, "close: err 0")) << out;
  }
  EXPECT_TRUE(whole) << "the flush never ran whole";
  EXPECT_GT(failedFlushes, 0) << "no allocation of the flush failed it";
}

TEST_F(LocalAlloc, FreesOnDisksThatHoldNothingAreSkipped) {
  // Disk 2's first block in a region of this node: freed at once while the
  // disk is in use; skipped (logged or not) in the other states.
  struct Case {
    int status, immed;
  } cases[] = {{2, 1}, {1, 0}, {4, 0}, {5, 0}, {7, 0}, {8, 0}, {9, 0}};
  const std::string probe = allocmap(Ready + "only 2 32");
  ASSERT_TRUE(has(probe, "only: err 0")) << probe;
  const std::string sector = std::to_string(number(probe, "sector"));
  for (const Case& c : cases) {
    const std::string out = allocmap(Ready + "only 2 32 disk 2 " + std::to_string(c.status) +
                                     " 0 freeat 2 " + sector + " 32 queues");
    EXPECT_TRUE(has(out, "freeat: err 0")) << c.status << "\n" << out;
    EXPECT_EQ(field(queues(out, 0), "immed"), c.immed) << c.status << "\n" << out;
    EXPECT_EQ(field(queues(out, 0), "queued"), 0) << c.status << "\n" << out;
  }
}

TEST_F(LocalAlloc, ALongQueueStartsHelpersThenConscriptsTheFreeingThread) {
  struct Case {
    int frees;  // of 32 subblocks each
    bool helpers, conscripted;
  } cases[] = {{100, false, false}, {300, true, false}, {600, true, true}};
  for (const Case& c : cases) {
    const std::string out = allocmap(Ready + "alloc -1 32 1 -1 repeat 0 " +
                                     std::to_string(c.frees) + " -1 queues close");
    const std::string q = queues(out, 0);
    ASSERT_FALSE(q.empty()) << out;
    EXPECT_EQ(field(q, "helpers") > 0, c.helpers) << c.frees << "\n" << q;
    EXPECT_EQ(field(q, "conscripted") > 0, c.conscripted) << c.frees << "\n" << q;
    // A conscripted thread leaves the queue below its bound.
    EXPECT_LE(field(q, "qSub"), 16383) << q;
    EXPECT_TRUE(has(out, "close: err 0")) << out;
  }
}

TEST_F(LocalAlloc, PeriodicSyncsRunOncePerPeriod) {
  const std::string out = allocmap(Ready +
                                   "sync 4096 queues clock 61 sync 4096 sync 4096 queues "
                                   "sync 0 queues clock 30 sync 4096 queues clock 31 sync 4096 "
                                   "queues close");
  struct Row {
    int syncs, skipped, period;
  } rows[] = {
      {0, 1, 1},  // the period has just begun
      {1, 2, 2},  // a new period, then nothing to do in it
      {2, 2, 2},  // a sync of its own caller runs, the period stays
      {2, 3, 2},  // 30 s on
      {3, 3, 3},  // 61 s after the last period began
  };
  for (int i = 0; i < 5; i++) {
    const std::string q = queues(out, i);
    ASSERT_FALSE(q.empty()) << out;
    EXPECT_EQ(field(q, "syncs"), rows[i].syncs) << i << "\n" << q;
    EXPECT_EQ(field(q, "skipped"), rows[i].skipped) << i << "\n" << q;
    EXPECT_EQ(field(q, "period"), rows[i].period) << i << "\n" << q;
  }
}

TEST_F(LocalAlloc, EveryNodesQueuesFlushedAnswerZeroWhereNoQueueServes) {
  // The node itself gets message 18; a file system not open for
  // allocation there answers 125, which passes, and nothing panics.
  const std::string out = allocmap(Ready + "flushall alloc -1 32 1 -1 close");
  EXPECT_TRUE(has(out, "flushall: err 0")) << out;
  EXPECT_TRUE(has(out, "alloc: err 0")) << out;
  EXPECT_TRUE(has(out, "close: err 0")) << out;
}

TEST_F(LocalAlloc, DumpsPrintWhileTheMutexesAreHeld) {
  const std::string out = allocmap(Ready + "alloc -1 32 1 -1 free 0 -1 0 held dealloc 1 close");
  EXPECT_TRUE(has(out, "\nSpace allocation dump for stripe group :fs1:\n")) << out;
  EXPECT_TRUE(has(out, "(alloc mutex not held)")) << out;
  EXPECT_TRUE(has(out, "\nDealloc queue for stripe group :fs1:\n")) << out;
  EXPECT_TRUE(has(out, "(dealloc mutex not held)")) << out;
  // Not held, the queue's region is listed.
  EXPECT_TRUE(has(out, "deallocList: nRegions 1")) << out;
  EXPECT_TRUE(has(out, "close: err 0")) << out;
  // The dump words name the section (no map is open outside the command).
  for (const char* word : {"dealloc", "dealloc all"}) {
    const std::string d = adm(std::string("dump ") + word).out;
    EXPECT_FALSE(has(d, "does not run on this node")) << word << "\n" << d;
  }
}

}  // namespace
