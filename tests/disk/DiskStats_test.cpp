// Statistics of disks and their dump, the daemon-wide tables of requests,
// and the performance histograms with their busy flags.

#include <algorithm>
#include <regex>
#include <thread>

#include "DiskWorld.h"
#include "disk/DiskList.h"
#include "tests/support/SyncFixture.h"
#include "tasking/threads/Thread.h"

namespace disktest {
namespace {

using synctest::dumpLines;

// Runs small transfers on file disks and compares the counters, dump lines and histogram buckets
// they leave with exact expected values. Transfers go through a shared helper, and dumps are
// captured as lines and matched as literal text, or as patterns where a time was measured. The
// request tables and histogram controls are reached without naming a disk, so a test resets or
// configures them before it counts. Histogram tests either feed made-up start and end times into
// the completion step, which fixes the latency bucket, or finish a real transfer. The one test
// with threads lifts the expired lease before it joins them.
class DiskStatsTest : public DiskWorld {
 protected:
  // Passes no Buffer, just the raw data pointer, so the request tables count these transfers as
  // plain "data". They are queued at high priority, which is why the dump shows their bytes in the
  // high priority total and 0 in the other two.
  Errno io(Disk* d, DiskOperation op, int64_t sector, int n, char* data) {
    return d->doIO(op, sector, n, nullptr, data, nullptr, 0, QueueHighPriority, 0, 0);
  }
  // Keeps the low 32 bits of the device number and prints them as eight upper-case hex digits, the
  // form the dump uses. A devId of 0x7A0001 gives "007A0001"; the 16-byte buffer holds the digits
  // and the terminator.
  static std::string devText(const Disk* d) {
    char b[16];
    snprintf(b, sizeof b, "%08lX", static_cast<unsigned long>(d->devId & 0xFFFFFFFFu));
    return b;
  }
};

// Lines matched one by one: literal lines, or patterns where the value is
// a measured time.
void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // The sizes must agree before the loop indexes got by want's positions. A failed ASSERT leaves
  // this helper and not the test that called it, so the caller runs on.
  ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); i++) {
    // The prefix "re:" marks a pattern, and substr(3) cuts it off. regex_match must cover the
    // entire line, so a pattern has to include the closing newline as well. Mismatches are
    // EXPECTs, so one run reports all the lines that differ.
    if (want[i].rfind("re:", 0) == 0)
      EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i].substr(3)))) << i << ": " << got[i];
    else
      EXPECT_EQ(got[i], want[i]) << i;
  }
}

TEST_F(DiskStatsTest, TheDumpShowsTheDiskAndItsCounters) {
  TestFS fs;
  Disk* d = openFileDisk("dumped", 2000, &fs);
  // Set apart from the 2000 sectors of the file, so that the dump's "Size is" line and its
  // totalSectors line can't be mistaken for each other.
  d->diskSize = 1000;
  char buf[8 * 512] = {};
  // The byte total checked below is 512 + 512 + 8 * 512 = 5120. The one-sector reads are smaller
  // than the 4096-byte block of TestFS, so they count as reads but not as full-block reads.
  ASSERT_EQ(io(d, DiskRead, 3, 1, buf), E_OK);
  ASSERT_EQ(io(d, DiskRead, 4, 1, buf), E_OK);
  ASSERT_EQ(io(d, DiskWrite, 16, 8, buf), E_OK);  // one full block
  char uid[32], created[64];
  d->uid.asString(uid, sizeof uid);
  d->uid.info(created, sizeof created);
  // The device number, like the unique ID and its creation time, isn't chosen by the test, so the
  // expected text is built from the disk itself.
  const std::string dev = devText(d);
  // The transfers ran one after another, so the queue was either empty or one long, and the dump
  // lists Qlen 0 and Qlen 1 and nothing higher.
  expectLines(dumpLines([d] { d->display(); }),
              {"\n",
               "State of Disk " + path("dumped") + " (devId " + dev + " devType Z devSubT Z):\n",
               "  Size is 1000 (0x3E8) sectors\n",
               std::string("  Unique ID is ") + uid + "\n",
               std::string("  Created on ") + created + "\n",
               "  Disk is online and is formatted, devOpenErr 0\n",
               "  SG descriptor area at sector 8 for 8 sectors = 4k\n",
               "  totalSectors 2000 sectorSize 512\n",
               "  maxRequestSectors 4194303 trackBoundarySectors 0 startPhysicalSector 0\n",
               "  firstPaxosSector 4090, nPaxosSectors 8\n",
               "  dtype 'file'\n",
               "  Scheduling state:\n",
               "    devId " + dev + " state 'all I/O'\n",
               "    ioParallelism 4 scheduling slots in use 0\n",
               "    direct I/Os in progress: 0\n",
               "    read operations completed: 2\n",
               "    write operations completed: 1\n",
               "    full-block read operations <= 1 sec: 0\n",
               "    full-block write operations <= 1 sec: 1\n",
               "re:      avg time: [0-9]+\\.[0-9]{3} ms\n",
               "    total high priority bytes transferred: 5120\n",
               "    total low priority bytes transferred: 0\n",
               "    total error recovery bytes transferred: 0\n",
               "re:    Utilization statistics over last [0-9]+\\.[0-9]{2} seconds:\n",
               "re:        utilization 0\\.[0-9]{4} avg queue length 0\\.[0-9]{4} current queue "
               "length 0\n",
               "re:          Qlen 0: [0-9]+\\.[0-9]{2}%\n",
               "re:          Qlen 1: [0-9]+\\.[0-9]{2}%\n",
               "        total reads 2 total writes 1\n",
               "              2 read data\n",
               "              1 write data\n"});

  int64_t bytes = 0, reads = 0, writes = 0;
  d->IOStats(&bytes, &reads, &writes);
  EXPECT_EQ(bytes, 5120);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(writes, 1);
  // Starting from -1 shows that the call stored a result: a time of 0.0 then means "nothing
  // measured" and not "left alone".
  double readTime = -1, writeTime = -1;
  d->updateIOTimeEstimatesAndClearStats(&readTime, &writeTime);
  EXPECT_EQ(readTime, 0.0) << "no full-block read";
  EXPECT_GT(writeTime, 0.0);
  // No transfer runs between the two calls, so the write time of 0.0 proves that the first call
  // cleared what it reported.
  d->updateIOTimeEstimatesAndClearStats(&readTime, &writeTime);
  EXPECT_EQ(writeTime, 0.0) << "cleared";

  // Idle since the reset: nothing but the time at queue length 0.
  EXPECT_EQ(d->resetStats(), E_OK);
  // The lines about the disk itself come before the counters and were checked above, so the
  // comparison starts at the first counter. With no transfers, the average time, the Qlen 1 line
  // and the totals by buffer type drop out of the dump.
  const auto idle = dumpLines([d] { d->display(); });
  auto from = std::find(idle.begin(), idle.end(), "    read operations completed: 0\n");
  ASSERT_NE(from, idle.end());
  expectLines(std::vector<std::string>(from, idle.end()),
              {"    read operations completed: 0\n",
               "    write operations completed: 0\n",
               "    full-block read operations <= 1 sec: 0\n",
               "    full-block write operations <= 1 sec: 0\n",
               "    total high priority bytes transferred: 0\n",
               "    total low priority bytes transferred: 0\n",
               "    total error recovery bytes transferred: 0\n",
               "re:    Utilization statistics over last [0-9]+\\.[0-9]{2} seconds:\n",
               "        utilization 0.0000 avg queue length 0.0000 current queue length 0\n",
               "          Qlen 0: 100.00%\n"});
}

// A transfer waiting for an expired lease leaves its disk's scheduler mutex
// free: the dump of that disk goes on and shows it in progress.
TEST_F(DiskStatsTest, TheDumpShowsATransferThatWaitsForItsLease) {
  TestLeases leases;
  setDiskLeaseChecks(&leases);
  TestFS fs;
  Disk* d = openFileDisk("leaseless", 64, &fs);
  // The disk was opened while the lease was still valid; the write below is what meets the expired
  // one.
  leases.set(TestLeases::Expired);
  char buf[512] = {};
  // This write blocks inside checkLeaseForIO until the lease changes state. waiting() turning 1
  // tells that it got there, so the dump starts while the transfer is held.
  std::thread waiter([&] { io(d, DiskWrite, 5, 1, buf); });
  ASSERT_TRUE(eventually([&] { return leases.waiting() == 1; }));
  std::atomic<bool> dumped{false};
  std::vector<std::string> lines;
  // The dump has a thread of its own, so one that got stuck behind the transfer would show as a
  // failed check instead of stopping the test here.
  std::thread dumper([&] {
    lines = dumpLines([d] { d->display(); });
    dumped = true;
  });
  const bool done = eventually([&] { return dumped.load(); });
  // Done before either join, whatever the outcome: the writer can't end while the lease is
  // expired, and a dump stuck behind it couldn't end either. The checks follow the joins, when no
  // other thread touches lines any more.
  leases.set(TestLeases::Valid);
  dumper.join();
  waiter.join();
  EXPECT_TRUE(done) << "the dump waited for the lease";
  bool queued = false;
  for (const std::string& l : lines) queued |= l.find("current queue length 1") != std::string::npos;
  EXPECT_TRUE(queued) << testing::PrintToString(lines);
  bool inProgress = false;
  // rfind with position 0 accepts the text at the start of a line alone, while the queue length
  // above may stand anywhere in its line.
  for (const std::string& l : lines) inProgress |= l.rfind("    In progress: ", 0) == 0;
  EXPECT_TRUE(inProgress) << testing::PrintToString(lines);
}

TEST_F(DiskStatsTest, RequestsAreCountedByThreadNameBufferTypeAndSize) {
  // The tables are shared by the whole process, so requests counted before this point must go
  // first.
  DiskSched::resetIOCountDetail();
  Disk* d = openFileDisk("counted", 2000);
  // Room for the longest transfer below, 600 sectors.
  std::vector<char> buf(600 * 512);
  ASSERT_EQ(io(d, DiskRead, 10, 1, buf.data()), E_OK);
  ASSERT_EQ(io(d, DiskRead, 10, 600, buf.data()), E_OK);
  ASSERT_EQ(io(d, DiskWrite, 10, 2, buf.data()), E_OK);
  // A Buffer of type BufDiskDesc takes the place of the data pointer and moves this read from the
  // "data" row to "disk desc". The test owns it and deletes it after the transfer.
  Buffer* desc = Buffer::newBuffer(512, BufDiskDesc);
  ASSERT_EQ(d->doIO(DiskRead, 1, 1, desc, nullptr, nullptr, 0, QueueHighPriority, 0, 0), E_OK);
  delete desc;
  // The four requests come from the test's own thread and are counted under ThNameUnknown; asking
  // for the name's text keeps the expected line in step with it.
  char nameBuf[ThreadNameBufSize];
  const char* name = ThreadName2String(ThNameUnknown, nameBuf);
  // The 600-sector read enters the average as 512, the top size row: (1 + 512) / 2 = 256.50, where
  // its true length would give 300.50.
  expectLines(dumpLines([] { DiskSched::displayIOCountDetail(); }),
              {"\n",
               "I/O counts by thread name and buffer type:\n",
               "------------------------------------------\n",
               std::string("  ") + name + ": 3 reads 1 writes\n",
               "          1 read disk desc\n",
               "          2 read data\n",
               "          1 write data\n",
               "\n",
               "I/O sizes by buffer type:\n",
               "-------------------------\n",
               "  disk desc: 1 reads\n",
               "    Average read size 1.00 sectors\n",
               "      1 sectors:      1 reads      0 writes\n",
               "  data: 2 reads 1 writes\n",
               "    Average read size 256.50 sectors\n",
               "    Average write size 2.00 sectors\n",
               "      1 sectors:      1 reads      0 writes\n",
               "      2 sectors:      0 reads      1 writes\n",
               "    512 or more sectors:      1 reads      0 writes\n"});
  EXPECT_EQ(DiskSched::resetIOCountDetail(), E_OK);
  // Each of the two tables keeps a blank line, a title and a rule, 2 * 3 = 6 lines.
  EXPECT_EQ(dumpLines([] { DiskSched::displayIOCountDetail(); }).size(), 6u) << "headings alone";
}

// A size equal to a cut belongs to the bucket above it: 255 falls in bucket 0 and 256 in bucket 1.
// Fifteen cuts make sixteen buckets, and the last one, 15, has no upper end, so even the largest
// 64-bit value lands there.
TEST(QepmonHistograms, BucketsAreFoundByHalving) {
  struct Case {
    uint64_t bytes;
    int bucket;
  } sizes[] = {{0, 0}, {255, 0}, {256, 1}, {4095, 4}, {4096, 5}, {8191, 5},
               {4194303, 14}, {4194304, 15}, {~uint64_t{0}, 15}};
  for (const Case& c : sizes)
    EXPECT_EQ(QepmonRequestSizeRange::qepmonRangeFinder(c.bytes, qepmonDefaultSizeCuts,
                                                        QepmonDefaultSizeCuts),
              c.bucket)
        << c.bytes;
  // Latency is counted in units of 0.1 ms: 30,000,000 ns is 30 ms, or 300 units.
  EXPECT_EQ(qepmonLatencyUnits(HiResTime(0u, 30000000u)), 300u);
  EXPECT_EQ(QepmonRequestSizeRange::qepmonRangeFinder(300, qepmonDefaultLatencyCuts,
                                                      QepmonDefaultLatencyCuts),
            2)
      << "30 ms counts under the limit 300";
  // Parts of a unit are dropped: 2 s are 20000 units, and the extra 50,000 ns are half a unit.
  EXPECT_EQ(qepmonLatencyUnits(HiResTime(2u, 50000u)), 20000u);
}

TEST_F(DiskStatsTest, ACompletionFeedsTotalsAndTheHistogramsOfItsSizeAndLatency) {
  TestFS fs;
  Disk* d = openFileDisk("histo", 64, &fs);
  Qepmon_HistogramControl* ctl = qepmonControl(QepmonCtlFsDisks);
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->nSizeCuts, 15);
  EXPECT_EQ(ctl->nLatencyCuts, 8);
  // Enabling the control creates no histogram here, so the test builds one from the control's own
  // cuts. Just the read side is needed, as the test sends no writes.
  ctl->enabled = 1;
  ctl->readHist = new QepmonRequestSizeRange(ctl->nSizeCuts, ctl->sizeCuts, ctl->nLatencyCuts,
                                             ctl->latencyCuts);
  ASSERT_EQ(ctl->readHist->error, E_OK);
  // The start time is arbitrary; the service time is the end minus the start.
  const HiResTime t0(100u, 0u);
  // The three completions aim at separate buckets. 4096 bytes in 300 units go to size 5, latency
  // 2; 255 bytes in 5 units to size 0, latency 0; 4194304 bytes in 20000 units to size 15, latency
  // 8, the ninth bucket behind eight cuts.
  d->calcPerMonStats(t0, t0 + HiResTime(0u, 30000000u), nullptr, 4096, DiskRead);
  d->calcPerMonStats(t0, t0 + HiResTime(0u, 500000u), nullptr, 255, DiskRead);
  d->calcPerMonStats(t0, t0 + HiResTime(2u, 0u), nullptr, 4194304, DiskRead);
  QepmonRequestSizeRange* h = ctl->readHist;
  EXPECT_EQ(h->counters[5], 1u);
  // Each size bucket has a latency histogram of its own, so a completion is counted twice: by
  // size, and by latency within that size.
  EXPECT_EQ(h->latency[5]->counters[2], 1u);
  EXPECT_EQ(h->counters[0], 1u);
  EXPECT_EQ(h->latency[0]->counters[0], 1u);
  EXPECT_EQ(h->counters[15], 1u);
  EXPECT_EQ(h->latency[15]->counters[8], 1u) << "above the last cut";

  // The disk's totals are kept beside the control's histogram. The shortest service time is the
  // 0.5 ms read and the longest the 2 s one; the write side must stay untouched by reads.
  const Qepmon_Disk_Statistics& st = d->statistics;
  EXPECT_EQ(st.reads, 3u);
  EXPECT_EQ(st.bytesRead, 4096u + 255 + 4194304);
  EXPECT_EQ(st.minServiceRead.nanoseconds, 500000u);
  EXPECT_EQ(st.maxServiceRead.seconds, 2u);
  EXPECT_EQ(st.writes, 0u);
  EXPECT_EQ(st.minServiceWrite.seconds, realNever.seconds) << "never until the first write";

  // A real transfer lands in the histogram too.
  char buf[512];
  ASSERT_EQ(d->doIO(DiskRead, 2, 1, nullptr, buf, nullptr, 0, QueueHighPriority, 0, 0), E_OK);
  EXPECT_EQ(h->counters[2], 1u) << "512 bytes";
  // The reset has to reach the nested latency histograms too, or their counts would no longer add
  // up to those of the sizes.
  h->reset();
  EXPECT_EQ(h->counters[5], 0u);
  EXPECT_EQ(h->latency[5]->counters[2], 0u);
}

// lock_histogramOperation doesn't wait and isn't recursive: a second call gets E_BUSY even from
// the thread that holds the flag.
TEST(QepmonBusyFlag, TheFlagIsTakenOnceAndReleased) {
  Qepmon_HistogramControl ctl(0);
  EXPECT_EQ(ctl.nSizeCuts, 0) << "no default cuts without bit 1 or 2";
  EXPECT_EQ(ctl.lock_histogramOperation(), E_OK);
  EXPECT_EQ(ctl.lock_histogramOperation(), E_BUSY);
  EXPECT_EQ(ctl.waitFor_histogramOperation(3, 100), E_BUSY);
  // The flag is still held by the first lock here, so E_OK after zero tries doesn't mean that it
  // is free.
  EXPECT_EQ(ctl.waitFor_histogramOperation(0, 100), E_OK) << "no tries: at once";
  ctl.unlock_histogramOperation();
  EXPECT_EQ(ctl.waitFor_histogramOperation(3, 100), E_OK);
  ctl.unlock_histogramOperation();
  ctl.force_set_histogramOperation();
  EXPECT_EQ(ctl.lock_histogramOperation(), E_BUSY);
}

TEST_F(DiskStatsTest, ABusyControlSkipsTheHistogramsButNotTheTotals) {
  TestFS fs;
  Disk* d = openFileDisk("busy", 64, &fs);
  Qepmon_HistogramControl* ctl = qepmonControl(QepmonCtlFsDisks);
  ctl->enabled = 1;
  // With this set, a completion needs the busy flag before it may touch the histogram.
  ctl->lockingRequired = 1;
  ctl->readHist = new QepmonRequestSizeRange(ctl->nSizeCuts, ctl->sizeCuts, ctl->nLatencyCuts,
                                             ctl->latencyCuts);
  ctl->force_set_histogramOperation();  // held by a monitor command
  const HiResTime t0(100u, 0u);
  d->calcPerMonStats(t0, t0 + HiResTime(0u, 1000u), nullptr, 4096, DiskRead);
  EXPECT_EQ(ctl->readHist->counters[5], 0u);
  EXPECT_EQ(d->statistics.reads, 1u);
  ctl->unlock_histogramOperation();
  // The completion skipped above isn't made up for later: after two reads of 4096 bytes the bucket
  // holds 1.
  d->calcPerMonStats(t0, t0 + HiResTime(0u, 1000u), nullptr, 4096, DiskRead);
  EXPECT_EQ(ctl->readHist->counters[5], 1u);
}

TEST_F(DiskStatsTest, PerDiskHistogramsFollowTheirControl) {
  TestFS fs;
  Disk* now = openFileDisk("perdisk", 64, &fs);
  Qepmon_HistogramControl* perDisk = qepmonControl(QepmonCtlPerDisk);
  now->setUpThenInitializeDiskHistograms(perDisk);
  EXPECT_EQ(now->statistics.readHist, nullptr) << "nothing while the control is off";
  perDisk->enabled = 1;
  // The same call as before, now with the control on, creates the histograms; 15 size cuts give
  // the 16 buckets checked next.
  now->setUpThenInitializeDiskHistograms(perDisk);
  ASSERT_NE(now->statistics.readHist, nullptr);
  EXPECT_EQ(now->statistics.readHist->nBuckets, 16);

  // Busy at set-up: the histograms come with the first completed request.
  Disk* later = openFileDisk("later", 64, &fs);
  perDisk->force_set_histogramOperation();
  later->setUpThenInitializeDiskHistograms(perDisk);
  EXPECT_EQ(later->statistics.readHist, nullptr);
  // The flag records that histograms are due although none exist yet, which lets a later
  // completion create them.
  EXPECT_EQ(later->statistics.histogramsEnabled, 1u);
  perDisk->unlock_histogramOperation();
  char buf[8 * 512];
  // Eight sectors are 4096 bytes, bucket 5. The read that brings the histograms into being is
  // already counted in them, and the write histogram comes along with the read one.
  ASSERT_EQ(later->doIO(DiskRead, 8, 8, nullptr, buf, nullptr, 0, QueueHighPriority, 0, 0), E_OK);
  ASSERT_NE(later->statistics.readHist, nullptr);
  EXPECT_EQ(later->statistics.readHist->counters[5], 1u);
  EXPECT_NE(later->statistics.writeHist, nullptr);

  QepmonRequestSizeRange *r = nullptr, *w = nullptr;
  // Detaches both histograms from the disk and hands them to the caller, who has to delete them.
  later->statistics.zapDiskHistograms(&r, &w);
  EXPECT_EQ(later->statistics.readHist, nullptr);
  delete r;
  delete w;
}

// The dump's disk section shows every disk from its creation to its
// destruction, opened or not, whatever the order of destruction.
TEST_F(DiskStatsTest, TheDiskListHoldsEveryLiveDiskInOrderOfCreation) {
  // Takes the names from the "State of Disk " lines in dump order. The prefix is 14 characters
  // long and the name ends at the next blank, so a path with a blank in it would be cut short.
  auto shown = [] {
    std::vector<std::string> heads;
    for (const std::string& l : dumpLines([] { displayAllDisks(); }))
      if (l.rfind("State of Disk ", 0) == 0) heads.push_back(l.substr(14, l.find(' ', 14) - 14));
    return heads;
  };
  Disk* a = openFileDisk("listA", 64);
  // Constructed but not opened, and still expected in the list.
  Disk* b = newDisk(path("listB"));
  Disk* c = openFileDisk("listC", 64);
  EXPECT_EQ(shown(), (std::vector<std::string>{path("listA"), path("listB"), path("listC")}));
  // The disks go from the middle, then the front, then the last one left, so each kind of
  // unlinking is met. The disk created afterwards shows that an emptied list takes new entries.
  forget(b);
  EXPECT_EQ(shown(), (std::vector<std::string>{path("listA"), path("listC")}));
  forget(a);
  forget(c);
  EXPECT_TRUE(shown().empty());
  Disk* d = newDisk(path("listD"));
  EXPECT_EQ(shown(), std::vector<std::string>{path("listD")});
  forget(d);
}

}  // namespace
}  // namespace disktest
