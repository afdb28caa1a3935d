// Forced appends of small records (append, then force up to the record) by 1
// and by 8 writers, on a log of one replica and on one of two, against what
// the log pays for them underneath, measured beside them:
//  - raw writes of the sector pattern that such forces make (one partly
//    filled sector written in turn to two places) on the log's own disk
//    file with O_DIRECT: alone, followed by fdatasync, and with RWF_DSYNC
//    (the form the disk layer's durable writes take); on two files, one
//    after the other and both at once;
//  - the same sector written by the file system's replicated write, in the
//    calling thread and handed to the file system's exception thread as a
//    force hands its buffer (raised as a full log buffer, the writer waking
//    the caller on a condition as the log does), and that hand-off alone.
// Each benchmark counts, per iteration, the durable writes it made (at the
// disk layer for the file system's, by the system calls for the raw ones)
// and the context switches of the whole process meanwhile, which a loaded
// machine leaves as they are where it stretches the times.
// Ratios at the end, as time per forced append (or per write) over the time
// of the baseline: with 8 writers, the forces that wait on one buffer write
// share it, and the time per append is the inverse of the appends' rate.

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "disk/DiskSched.h"
#include "log/LogWorld.h"
#include "tasking/sync/ThCond.h"

namespace {

// The tests' log world, set up once for the whole program: fs1 with a log
// of one replica, fs2 with a log of two, and fs3, whose full-buffer
// exceptions write the sectors of the hand-off rows.
class World : public logtest::LogWorld {
 public:
  void TestBody() override {}
  bool start() {
    SetUpTestSuite();
    SetUp();
    fs1 = makeLogFS("fs1", 1);
    fs2 = makeLogFS("fs2", 2);
    fs3 = makeLogFS("fs3", 2);
    if (fs1 == nullptr || fs2 == nullptr || fs3 == nullptr) return false;
    // The largest log a replica inode addresses here.
    log1 = openLog(fs1, makeLog(fs1, 110000, {0}));
    log2 = openLog(fs2, makeLog(fs2, 110000, {0, 1}));
    log3 = openLog(fs3, makeLog(fs3, 110000, {0}));
    if (log1 == nullptr || log2 == nullptr || log3 == nullptr) return false;
    // Two sectors past every log file, for the raw side and the hand-off.
    for (const auto& [disk, cursor] : cursor_)
      if (cursor + 8 > rawSector) rawSector = cursor + 8;
    return rawSector + 2 < DiskSectors;
  }
  static std::string file(StripeGroup* sg, int disk) { return diskFile(sg, disk); }
  StripeGroup* fs1 = nullptr;
  StripeGroup* fs2 = nullptr;
  StripeGroup* fs3 = nullptr;
  LogFile* log1 = nullptr;
  LogFile* log2 = nullptr;
  LogFile* log3 = nullptr;
  int64_t rawSector = 0;
};

World* world = nullptr;
int rawFd = -1;                // fs1's disk file, where its log lies
int twoFds[2] = {-1, -1};      // fs2's two disk files
const RepDiskAddr recordAddr = [] {
  RepDiskAddr r;
  r.append(DiskAddr96::make(1, 64));
  return r;
}();

// Durable writes of log buffers that the file system's disks have made.
int64_t logWrites(StripeGroup* sg) {
  int64_t n = 0;
  for (int i = 0; i < sg->sgDesc.nDiskDataItems; i++)
    if (Disk* d = sg->disk(i))
      n += __atomic_load_n(&d->schedP->opsByBufferType[BufLogData][1], __ATOMIC_RELAXED);
  return n;
}

int64_t contextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return int64_t(u.ru_nvcsw) + int64_t(u.ru_nivcsw);
}

// Counts the context switches while a benchmark runs, and the durable
// writes of sg when it names one: the first thread reads them before the
// threads start and after they have all ended.
class RunCounts {
 public:
  RunCounts(benchmark::State& s, StripeGroup* sg = nullptr)
      : state_(s), sg_(sg), first_(s.thread_index() == 0) {
    if (!first_) return;
    switches_ = contextSwitches();
    if (sg_ != nullptr) writes_ = logWrites(sg_);
  }
  ~RunCounts() {
    int64_t switches = 0, writes = 0;
    if (first_) {
      switches = contextSwitches() - switches_;
      if (sg_ != nullptr) writes = logWrites(sg_) - writes_;
    }
    state_.counters["switches"] = countPerIteration(double(switches));
    if (sg_ != nullptr) state_.counters["durable writes"] = countPerIteration(double(writes));
  }

 private:
  benchmark::State& state_;
  StripeGroup* sg_;
  bool first_;
  int64_t switches_ = 0, writes_ = 0;
};

void forcedAppends(benchmark::State& state, LogFile* lf, StripeGroup* sg) {
  RunCounts counts(state, sg);
  for (auto _ : state) {
    int64_t lsn = 0;
    if (lf->append(12, singleRecord, 0, 0, &lsn, "r", &recordAddr) != E_OK) {
      state.SkipWithError("append");
      break;
    }
    ThMutexHolder h(&lf->mutex);
    if (lf->forceHaveLock(lsn) != E_OK) {
      state.SkipWithError("force");
      break;
    }
  }
}
void BM_LogForcedAppend(benchmark::State& state) { forcedAppends(state, world->log1, world->fs1); }
void BM_LogForcedAppendTwoReplicas(benchmark::State& state) {
  forcedAppends(state, world->log2, world->fs2);
}

// ---- Raw writes on the disk files.

enum class Raw { Write, WriteFdatasync, Dsync };

char* sectorBuffer() {
  thread_local char* b = [] {
    char* p = static_cast<char*>(aligned_alloc(4096, 4096));
    memset(p, 0x5A, 4096);
    return p;
  }();
  return b;
}

bool rawWrite(int fd, Raw how, off_t off) {
  char* buf = sectorBuffer();
  if (how == Raw::Dsync) {
    iovec v{buf, 512};
    return pwritev2(fd, &v, 1, off, RWF_DSYNC) == 512;
  }
  return pwrite(fd, buf, 512, off) == 512 && (how == Raw::Write || fdatasync(fd) == 0);
}

off_t rawOffset(int64_t k) { return off_t((world->rawSector + (k & 1)) * 512); }

void rawWrites(benchmark::State& state, Raw how) {
  RunCounts counts(state);
  int64_t k = state.thread_index(), durable = 0, writes = 0;
  for (auto _ : state) {
    if (!rawWrite(rawFd, how, rawOffset(k++))) {
      state.SkipWithError("raw write");
      break;
    }
    writes++;
  }
  if (how != Raw::Write) durable = writes;
  state.counters["durable writes"] = countPerIteration(double(durable));
  state.counters["writes"] = countPerIteration(double(writes));
}
void BM_RawWrite(benchmark::State& state) { rawWrites(state, Raw::Write); }
void BM_RawWriteFdatasync(benchmark::State& state) { rawWrites(state, Raw::WriteFdatasync); }
void BM_RawWriteDsync(benchmark::State& state) { rawWrites(state, Raw::Dsync); }

// The sector on both of fs2's files, one write after the other.
void BM_RawDsyncTwoFiles(benchmark::State& state) {
  RunCounts counts(state);
  int64_t k = 0, durable = 0;
  for (auto _ : state) {
    const off_t off = rawOffset(k++);
    if (!rawWrite(twoFds[0], Raw::Dsync, off) || !rawWrite(twoFds[1], Raw::Dsync, off)) {
      state.SkipWithError("raw write");
      break;
    }
    durable += 2;
  }
  state.counters["durable writes"] = countPerIteration(double(durable));
}

// Both at once: two asynchronous RWF_DSYNC writes submitted together and
// waited for together.
void BM_RawDsyncTwoFilesAtOnce(benchmark::State& state) {
  aio_context_t ctx = 0;
  if (syscall(SYS_io_setup, 2, &ctx) != 0) {
    state.SkipWithError("io_setup");
    return;
  }
  RunCounts counts(state);
  iocb cb[2];
  iocb* cbs[2] = {&cb[0], &cb[1]};
  io_event ev[2];
  int64_t k = 0, durable = 0;
  for (auto _ : state) {
    const off_t off = rawOffset(k++);
    for (int i = 0; i < 2; i++) {
      memset(&cb[i], 0, sizeof cb[i]);
      cb[i].aio_fildes = uint32_t(twoFds[i]);
      cb[i].aio_lio_opcode = IOCB_CMD_PWRITE;
      cb[i].aio_buf = uint64_t(reinterpret_cast<uintptr_t>(sectorBuffer()));
      cb[i].aio_nbytes = 512;
      cb[i].aio_offset = off;
      cb[i].aio_rw_flags = RWF_DSYNC;
    }
    bool ok = syscall(SYS_io_submit, ctx, 2, cbs) == 2;
    for (int got = 0; ok && got < 2;) {
      const long n = syscall(SYS_io_getevents, ctx, 2 - got, 2 - got, ev, nullptr);
      if (n <= 0) {
        ok = false;
        break;
      }
      for (long i = 0; i < n; i++) ok = ok && ev[i].res == 512;
      got += int(n);
    }
    if (!ok) {
      state.SkipWithError("asynchronous write");
      break;
    }
    durable += 2;
  }
  syscall(SYS_io_destroy, ctx);
  state.counters["durable writes"] = countPerIteration(double(durable));
}

// ---- The file system's replicated write of the sector, on fs3's disks.

// The sector at the raw place on fs3's first disk, and with two replicas
// on both.
RepDiskAddr handoffAddr(int64_t k, int replicas) {
  RepDiskAddr a;
  for (int i = 0; i < replicas; i++)
    a.append(DiskAddr96::make(uint32_t(i + 1), uint64_t(world->rawSector + (k & 1))));
  return a;
}

Buffer* logSector() {
  static Buffer* b = [] {
    Buffer* p = Buffer::newBuffer(4096, BufLogData);
    memset(p->getDataP(), 0x5A, 4096);
    return p;
  }();
  return b;
}

void BM_RepWrite(benchmark::State& state) {
  const int replicas = int(state.range(0));
  RunCounts counts(state, world->fs3);
  int64_t k = 0;
  for (auto _ : state)
    if (world->fs3->writeRepDA(handoffAddr(k++, replicas), 1, logSector(), 0) != E_OK) {
      state.SkipWithError("replicated write");
      break;
    }
}

// The hand-off: the caller raises fs3's full-buffer exception and waits on
// a condition, as a force waits for its buffer; fs3's exception thread
// writes the sector (to no replica: nothing) and wakes it.
struct HandOff {
  ThMutex mutex{MutexNameTest};
  ThCond done{&mutex, CondvarNameTest};
  RepDiskAddr addr;
  int replicas = 0;
  bool pending = false;
  Errno result = E_OK;
} handOff;
StripeGroupCfg::ExceptionHandler logBufferFullOfTheLog = nullptr;

void logBufferFull(StripeGroup* sg) {
  LogFile* lf = sg->lfP;
  if (lf == nullptr || lf != world->log3) {
    logBufferFullOfTheLog(sg);
    return;
  }
  RepDiskAddr addr;
  int replicas;
  {
    ThMutexHolder h(&handOff.mutex);
    if (!handOff.pending) return;
    addr = handOff.addr;
    replicas = handOff.replicas;
  }
  const Errno rc = replicas > 0 ? world->fs3->writeRepDA(addr, 1, logSector(), 0) : E_OK;
  ThMutexHolder h(&handOff.mutex);
  handOff.result = rc;
  handOff.pending = false;
  handOff.done.broadcast(E_OK);
}

void BM_RepWriteHandedOff(benchmark::State& state) {
  const int replicas = int(state.range(0));
  RunCounts counts(state, world->fs3);
  int64_t k = 0;
  for (auto _ : state) {
    ThMutexHolder h(&handOff.mutex);
    handOff.addr = handoffAddr(k++, replicas);
    handOff.replicas = replicas;
    handOff.pending = true;
    world->fs3->SGRaiseException(sgExceptionLogBufferFull);
    while (handOff.pending) handOff.done.wait(0, "bench hand-off");
    if (handOff.result != E_OK) {
      state.SkipWithError("replicated write");
      break;
    }
  }
}

#define LOG_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5)
LOG_BENCH(BM_LogForcedAppend);
LOG_BENCH(BM_LogForcedAppendTwoReplicas);
LOG_BENCH(BM_RawWrite);
LOG_BENCH(BM_RawWriteFdatasync);
LOG_BENCH(BM_RawWriteDsync);
BENCHMARK(BM_RawDsyncTwoFiles)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RawDsyncTwoFilesAtOnce)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RepWrite)->Arg(1)->Arg(2)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RepWriteHandedOff)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(0.5);

// The name a run of fn gets, by its argument or its thread count.
std::string threads(const char* fn, int n) {
  return std::string(fn) + "/min_time:0.500/real_time/threads:" + std::to_string(n);
}
std::string single(const char* fn) { return std::string(fn) + "/min_time:0.500/real_time"; }
std::string replicas(const char* fn, int n) {
  return std::string(fn) + "/" + std::to_string(n) + "/min_time:0.500/real_time";
}

void printLogRatios(const RatioReporter& r) {
  const char* none = "none: for comparison";
  const std::string dsync1 = threads("BM_RawWriteDsync", 1);
  const std::string atOnce = single("BM_RawDsyncTwoFilesAtOnce");
  const struct {
    const char* what;
    std::string ours, base;
    const char* target;
  } rows[] = {
      {"1 writer: forced append / RWF_DSYNC write", threads("BM_LogForcedAppend", 1), dsync1,
       "at most 1.25, i.e. 80% of raw"},
      {"1 writer: forced append / write+fdatasync", threads("BM_LogForcedAppend", 1),
       threads("BM_RawWriteFdatasync", 1), none},
      {"8 writers: forced append / 1 RWF_DSYNC writer", threads("BM_LogForcedAppend", 8), dsync1,
       "at most 1.00"},
      {"8 writers: forced append / 8 RWF_DSYNC writers", threads("BM_LogForcedAppend", 8),
       threads("BM_RawWriteDsync", 8), none},
      {"8 writers: forced append / 8 write+fdatasync", threads("BM_LogForcedAppend", 8),
       threads("BM_RawWriteFdatasync", 8), none},
      {"two replicas, 1 writer: forced append / one", threads("BM_LogForcedAppendTwoReplicas", 1),
       threads("BM_LogForcedAppend", 1), "at most 1.1"},
      {"two replicas, 1 writer: / two files at once", threads("BM_LogForcedAppendTwoReplicas", 1),
       atOnce, "at most 1.25, as one replica"},
      {"two replicas, 8 writers: / two files at once", threads("BM_LogForcedAppendTwoReplicas", 8),
       atOnce, "at most 1.00, as one replica"},
      {"raw: two files at once / one file", atOnce, dsync1, none},
      {"raw: two files one after the other / at once", single("BM_RawDsyncTwoFiles"), atOnce, none},
      {"replicated write in the caller / RWF_DSYNC", replicas("BM_RepWrite", 1), dsync1, none},
      {"replicated write, two replicas / one", replicas("BM_RepWrite", 2),
       replicas("BM_RepWrite", 1), none},
      {"hand-off alone / RWF_DSYNC write", replicas("BM_RepWriteHandedOff", 0), dsync1, none},
      {"exception thread's write / caller's, 1 replica", replicas("BM_RepWriteHandedOff", 1),
       replicas("BM_RepWrite", 1), none},
      {"exception thread's write / caller's, 2 replicas", replicas("BM_RepWriteHandedOff", 2),
       replicas("BM_RepWrite", 2), none},
      {"1 writer: forced append / exception thread's", threads("BM_LogForcedAppend", 1),
       replicas("BM_RepWriteHandedOff", 1), none},
      {"1 writer: forced append / write in the caller", threads("BM_LogForcedAppend", 1),
       replicas("BM_RepWrite", 1), none},
      {"two replicas, 1 writer: / write of two in caller",
       threads("BM_LogForcedAppendTwoReplicas", 1), replicas("BM_RepWrite", 2), none},
  };
  for (const auto& row : rows) printRatio(r, row.what, row.ours, row.base, row.target);
}

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  if (!world->start()) {
    fprintf(stderr, "log_bench: set-up failed\n");
    return 1;
  }
  rawFd = open(World::file(world->fs1, 0).c_str(), O_RDWR | O_DIRECT);
  for (int i = 0; i < 2; i++) twoFds[i] = open(World::file(world->fs2, i).c_str(), O_RDWR | O_DIRECT);
  if (rawFd < 0 || twoFds[0] < 0 || twoFds[1] < 0) {
    fprintf(stderr, "log_bench: the disk files did not open\n");
    return 1;
  }
  logBufferFullOfTheLog = StripeGroupCfg::exceptionHandler(sgExceptionLogBufferFull);
  StripeGroupCfg::setExceptionHandler(sgExceptionLogBufferFull, logBufferFull);
  RatioReporter reporter;
  runInterleaved(argc, argv, 5, &reporter);
  printf("\n");
  printLogRatios(reporter);
  fflush(stdout);
  // The world's threads are parked in the daemon's pools: the process ends
  // without tearing them down.
  _exit(0);
}
