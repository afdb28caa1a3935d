/*
 * Bodies for daemon threads that spin, delay, hang, migrate a manager or write sectors, plus a
 * stack recursion check and a dump of kernel statistics. A thread body gets one pointer, which
 * carries a small number, a flag, or a heap object that the body itself releases. At most one disk
 * writer exists: StartDiskWriter claims writerRunning and hands a DiskWriter to DiskWriterBody,
 * which clears the flag as its last act. StopDiskWriter just raises a flag that the writer polls
 * between writes, so control returns before the writer has ended.
 */
#include "testcmd/TestThreads.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/Trace.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "disk/DiskFileSystem.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "classes/basic/Console.h"
#include "tasking/linux/VfsStats.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int RecursionFrameBytes = 2048;
// What a level costs beyond its array: the frame and the dump calls.
constexpr int RecursionLevelBytes = RecursionFrameBytes + 1024;
// Room that the command thread needs above the recursion.
constexpr int RecursionReserveBytes = 32768;

// The disk writer's disk counts as a disk of a file system of the local
// cluster, whose leases cover its transfers.
class WriterFileSystem final : public DiskFileSystem {
 public:
  bool isPanicked() const override { return false; }
  bool wideDiskAddrs() const override { return true; }
  // Index 0 is also the cluster whose lease leaseEndNs reads, so the journal shows the lease of
  // the cluster this disk is counted under.
  int homeCluster() const override { return 0; }
  const char* volumeName() const override { return "diskwrite"; }
  bool diskIsDown(int) const override { return false; }
  bool diskUIDOf(int, DiskUID*) const override { return false; }
  int descAreaBytes() const override { return 0; }
  int fullBlockBytes() const override { return 0; }
  HiResTime longIOWarningLength() const override { return HiResTime(0); }
  // Reports of a failed disk or a panic change nothing here; a failed write shows up as the result
  // code in its "done" line.
  Errno SGDiskFailed(int, const int*, Errno*) override { return E_OK; }
  void SGPanic(Errno, const char*, int) override {}
};

// Handed from StartDiskWriter to the thread, which then owns both the object and the open journal
// descriptor. n is at least 1, since it is the divisor that picks the sector.
struct DiskWriter {
  std::string path;
  int64_t first;
  int n;
  int journal;
};

std::atomic<bool> writerRunning{false};
std::atomic<bool> writerStop{false};

int64_t nowNs() {
  HiResTime t;
  HiResTime::processClock(&t);
  // Widened to 64 bits before the multiplication, which would overflow 32 bits within seconds. 5 s
  // and 20 ns give 5000000020.
  return int64_t{t.seconds} * 1000000000 + t.nanoseconds;
}

// When this node's lease in the local cluster runs out, on the time of day.
int64_t leaseEndNs() {
  ClusterConfiguration* cc = ClusterConfiguration::findClusterByIndex(0);
  if (cc == nullptr || cc->leaseState == nullptr) return 0;
  // Held while the expiry is read and converted, so the early returns below release it too.
  ThMutexHolder h(&cc->gpdMutex);
  const TickTime e = cc->leaseState->leaseExpiry;
  if (e == TickTime()) return 0;
  if (e == LEASE_NEVER) return INT64_MAX;
  // The expiry is on the tick clock but the journal is on the time of day, so the time left is
  // added to the present: 20 s left gives nowNs() + 20000000000.
  return nowNs() + int64_t(tickSeconds(e, TickTime::now()) * 1e9);
}

void journalLine(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void journalLine(int fd, const char* format, ...) {
  char line[160];
  va_list ap;
  va_start(ap, format);
  // vsnprintf returns the length of the full text even when it had to cut it, hence the clamp
  // below: a text of 200 characters writes 159 bytes, without the terminating null.
  const int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  // One write(2) a line: what is written stays when the daemon is killed.
  if (n > 0 && write(fd, line, size_t(n < int(sizeof line) ? n : int(sizeof line) - 1)) < 0) {
    // the journal is the test's; a full one only shortens it
  }
}

void DiskWriterBody(void* arg) {
  DiskWriter* w = static_cast<DiskWriter*>(arg);
  WriterFileSystem fs;
  Errno rc = E_OK;
  // A path names a disk file; any other name an NSD, written through the
  // NSD client (or this node's server).
  const char* driver = w->path[0] == '/' ? "file" : "nsd";
  Disk* d = new Disk(w->path.c_str(), driver, 512, &fs, 0, 1, &rc, FT_FS);
  if (d == nullptr) rc = E_NOMEM;
  // Each step of the setup runs only if rc is still E_OK. After a failure the loop is skipped, but
  // the "open" line and the cleanup still happen.
  if (rc == E_OK) rc = d->devOpen(&fs, DevOpenQuiet, nullptr);
  Buffer* b = rc == E_OK ? Buffer::newBuffer(512, BufMetadata) : nullptr;
  if (rc == E_OK && b == nullptr) rc = E_NOMEM;
  journalLine(w->journal, "open %d\n", rc);
  for (uint64_t seq = 1; rc == E_OK && !writerStop.load(); seq++) {
    // seq starts at 1, so the second sector comes first: first 100 and n 4 give 101, 102, 103,
    // 100, 101 and so on.
    const int64_t sector = w->first + int64_t(seq % uint64_t(w->n));
    // The sector's text carries the same seq as the journal lines, so disk contents can be matched
    // with the write that put them there.
    snprintf(b->getDataP(), 512, "node %d seq %llu", int(MyNodeNumber), (unsigned long long)seq);
    // Must precede the write: if the daemon dies during the transfer, the journal ends with an
    // "issue" that has no "done".
    journalLine(w->journal, "issue %llu %lld %lld %lld\n", (unsigned long long)seq,
                (long long)sector, (long long)nowNs(), (long long)leaseEndNs());
    const Errno wrc =
        d->doIO(DiskWrite, sector, 1, b, nullptr, nullptr, 0, QueueHighPriority, 0, 0);
    journalLine(w->journal, "done %llu %d %lld\n", (unsigned long long)seq, wrc,
                (long long)nowNs());
    // A pace that keeps the journal short: a hundred writes a second at most.
    Thread::delayFor(wrc != E_OK ? HiResTime(1u, 0u) : HiResTime(0u, 10000000u), 0,
                     "disk writer between writes");
  }
  delete b;
  delete d;
  close(w->journal);
  delete w;
  // Last, after the disk and journal are closed: from here a new StartDiskWriter may succeed.
  writerRunning = false;
}

}  // namespace

void LoopThreadBody(void* seconds) {
  const unsigned n = static_cast<unsigned>(reinterpret_cast<intptr_t>(seconds));
  HiResTime start, now;
  kxGetTimeOfDay(&start);
  // Whole seconds are compared: with n 3, an elapsed 2.9 s counts as 2 and the loop goes on. An n
  // of 0 ends after one reading.
  do kxGetTimeOfDay(&now);
  while ((now - start).seconds < n);
}

void SynchTimeoutThreadBody(void* seconds) {
  const unsigned n = static_cast<unsigned>(reinterpret_cast<intptr_t>(seconds));
  for (;;) {
    Thread::delayFor(HiResTime(1u, 0u), 0, "delayed");
    Thread::freezeIfLongWait(HiResTime(n, 0u));
  }
}

void EEWatchDogHungThreadTestBody(void* flag) {
  if (flag != nullptr) return;
  // Never freed: the thread waits until the daemon ends.
  ThMutex* m = new ThMutex();
  ThCond* c = new ThCond(m, 0);
  // The condition is tied to this mutex, which the waiter must hold; the loop sends any wakeup
  // straight back to waiting.
  m->acquire();
  for (;;) c->wait(0, "hungThread test thread condVar forever");
}

namespace {

void sgmopUsage(const char* text) {
  consprintf(stdout, "invalid sgmop parameters \"%s\"\n", text);
  consprintf(stdout, "usage:\n");
  consprintf(stdout, "  sgmop <SG name> <priority level> <delay>\n");
  consprintf(stdout, "  sgmop <SG name> quiesce\n");
  consprintf(stdout, "  sgmop <SG name> migrate [node]\n");
}

// Whether only blanks follow p.
bool blankAfter(const char* p) { return p[strspn(p, " \t\n")] == '\0'; }

}  // namespace

// Owns text and frees it on each way out; once the lookup has given a file system, its use is
// ended on each of them as well.
void SGMOpTestThreadBody(void* arg) {
  char* text = static_cast<char*>(arg);
  char name[256] = "", node[256] = "";
  int end = -1;
  bool toNode = false;
  // sscanf does not count %n, so end tells whether the whole pattern matched; it is reset to -1
  // before the second try because the first may have set it. "sgmop fs1 migrate n3 x" fails both:
  // text is left after the node in the first and after "migrate" in the second.
  if (sscanf(text, "sgmop %255s migrate %255s%n", name, node, &end) == 2 && end >= 0 &&
      blankAfter(text + end)) {
    toNode = true;
  } else if (end = -1; sscanf(text, "sgmop %255s migrate%n", name, &end) == 1 && end >= 0 &&
                       blankAfter(text + end)) {
    toNode = false;
  } else {
    sgmopUsage(text);
    free(text);
    return;
  }
  ClusterConfiguration* cc = myClusterCfg;
  StripeGroup* sg = nullptr;
  if (cc == nullptr || StripeGroupCfg::useStripeGroupByName(&sg, name, 0, nullptr, -1) != E_OK ||
      sg->clusterCfg() != cc) {
    if (sg != nullptr) sg->EndUse();
    consprintf(stdout, "stripe group \"%s\" not found.\n", name);
    free(text);
    return;
  }
  Errno rc;
  if (toNode) {
    NodeAddr target;
    rc = target.parse(cc, node);
    if (rc != E_OK) {
      if (rc == E_INVAL)
        consprintf(stdout, "invalid node \"%s\"\n", node);
      else if (rc == E_NOENT)
        consprintf(stdout, "unknown node \"%s\"\n", node);
      else
        consprintf(stdout, "error parsing node \"%s\"\n", node);
      sg->EndUse();
      free(text);
      return;
    }
    consprintf(stdout, "starting sgmop thread\n");
    rc = cc->migrateSGMgr(name, target);
  } else {
    consprintf(stdout, "starting sgmop thread\n");
    rc = cc->migrateSGBest(name);
  }
  consprintf(stdout, "sgmop thread ended, err = %d\n", rc);
  sg->EndUse();
  free(text);
}

int maxRecursionLevels() {
  // With a stack of 262144 bytes this would be 229376 / 3072, so 74 levels.
  return (ThreadStackSize - RecursionReserveBytes) / RecursionLevelBytes;
}

void TestRecursion(char* base, int maxLevel, int level) {
  if (traceOn(TRC_BASIC, 1)) _XTrace(0x3A8A0001, "entering TestRecursion");
  volatile char frame[RecursionFrameBytes];
  // Writes the whole array, so that the level really touches the stack it reports as used.
  memset(const_cast<char*>(frame), level, sizeof frame);
  char* here = const_cast<char*>(frame);
  dprintf("Level %d: used %d bytes of stack at 0x%lX\n", level, static_cast<int>(base - here),
          reinterpret_cast<unsigned long>(here));
  if (level < maxLevel) {
    dprintf("calling level %d\n", level + 1);
    TestRecursion(base, maxLevel, level + 1);
    dprintf("Returned to level %d\n", level);
  }
  if (traceOn(TRC_BASIC, 1)) _XTrace(0x3A8A0002, "exitting TestRecursion");
}

void DumpVfsstats() {
  uint8_t record[VfsStatRecordBytes] = {};
  const int rc = kxVFSStatCtl(8, reinterpret_cast<uint64_t>(record), VfsStatRecordBytes);
  if (rc != 0) {
    dprintf("kxVFSStatCtl failed with error %d\n", rc);
    return;
  }
  // The cast picks the overload that starts with the format; the C library's dprintf starts with a
  // file descriptor.
  printVfsStats(record, false, static_cast<int (*)(const char*, ...)>(dprintf));
}

Errno StartDiskWriter(const char* path, int64_t first, int n, const char* journal) {
  if (first < 1 || n < 1) return E_INVAL;
  bool idle = false;
  // Test and claim in one atomic step, so two callers cannot both start a writer. Each failure
  // below has to give the claim back.
  if (!writerRunning.compare_exchange_strong(idle, true)) return E_BUSY;
  const int fd = open(journal, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    writerRunning = false;
    return errno;
  }
  // Cleared before the thread exists; a stop left from the previous run would otherwise end the
  // new writer at once.
  writerStop = false;
  DiskWriter* w = new DiskWriter{path, first, n, fd};
  if (newThread(ThNameTestThread, DiskWriterBody, w, ThPoolNonCritical) == nullptr) {
    close(fd);
    delete w;
    writerRunning = false;
    return E_NOMEM;
  }
  // Says only that the thread was created. Whether the disk opened is in the journal's "open"
  // line, and w belongs to the thread by now.
  return E_OK;
}

void StopDiskWriter() { writerStop = true; }
