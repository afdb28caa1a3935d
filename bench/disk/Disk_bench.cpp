// Transfers through the disk layer (Disk::doIO: mailbox records, the
// scheduler's bookkeeping, the module's completion queue) against raw
// O_DIRECT pread/pwrite on the same file: sequential 1 MiB and random
// 4 KiB reads and writes, by 1 and by 8 threads. Ratios at the end, as
// time per transfer of the layer over raw.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "disk/Disk.h"
#include "disk/DiskSched.h"
#include "kernext/SegmentHold.h"
#include "kernext/KernelMailbox.h"
#include "kernext/KernelSync.h"
#include "kernext/kxDiskIO.h"
#include "kernext/kxInProcess.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/sync/ThMutex.h"

namespace {

constexpr int64_t FileBytes = int64_t{512} << 20;
constexpr int Big = 1 << 20;
constexpr int Small = 4096;
constexpr int64_t Sectors = FileBytes / 512;

std::string file;
int rawFd = -1;
Disk* disk = nullptr;

// The daemon's side in this process: the module in-process, a shared pool,
// the mailboxes with the transfer records, the disk path open.
StaticThMutex heads[2];
MailboxState* stateP = nullptr;
std::atomic<uint32_t> accepting{1};
Mailbox* diskList = nullptr;
Mailbox* orphans = nullptr;
MailboxSegmentWords words{&stateP, &accepting, &diskList, &orphans};
KxDiskIOState ioState{};
ContigStoragePoolAllocator allocator{};
StoragePool pool{};

bool setUpDaemon() {
  if (kext::kxLoadInProcess() != E_OK || kxOpenORVO() < 0) return false;
  BaseMutexClass::listHeadsP = heads;
  BaseMutexClass::initMutexLists();
  SharedSegmentValid = 1;
  kxThreadInitOrTerm(0);
  kxRegisterVLEXDaemon(getpid());
  kxRegisterVLEXSessionId(7);
  cxiBlockingMutexAcquire(&kext::SegmentLock);
  kext::segRegisterM();
  cxiBlockingMutexRelease(&kext::SegmentLock);
  const size_t poolBytes = 64 << 20;
  void* mem = mmap(nullptr, poolBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  allocator.initContigPool(static_cast<char*>(mem), static_cast<int>(poolBytes));
  pool.initPool(SharedPoolId, &allocator, 1 << 20);
  registerStoragePool(&pool);
  kext::kxMailboxAttach(&words);
  kext::kxDiskIOStateInit(&ioState);
  kext::kxDiskIOAttach(&ioState, &stateP);
  cfgValues.worker1Threads = 2;
  cfgValues.dmapiWorkerThreads = 2;
  cfgValues.clusterType = CLUSTER_SINGLE;
  if (Mailbox::initializePhase1(&words) != E_OK || DiskSched::classInit() != E_OK ||
      Mailbox::initializePhase2() != E_OK)
    return false;
  return kxEnableIO(1) == 0;
}

bool makeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string chunk(Big, 'd');
  for (int64_t off = 0; off < FileBytes; off += Big)
    if (pwrite(fd, chunk.data(), chunk.size(), off) != Big) return false;
  fsync(fd);
  close(fd);
  return true;
}

char* threadBuffer() {
  thread_local char* b = static_cast<char*>(aligned_alloc(4096, Big));
  return b;
}

// Where a thread's next transfer goes: its own stretch of the file read or
// written in order, or a random aligned block anywhere.
struct Pattern {
  bool sequential;
  int bytes;
  int64_t next;
  std::mt19937_64 rng;
  Pattern(const benchmark::State& s, bool seq, int n)
      : sequential(seq), bytes(n), next(0), rng(77 + s.thread_index()) {
    if (seq) next = FileBytes / s.threads() * s.thread_index() / Big * Big;
  }
  int64_t offset() {
    if (!sequential) return static_cast<int64_t>(rng() % (FileBytes / bytes)) * bytes;
    int64_t off = next;
    next += bytes;
    if (next + bytes > FileBytes) next = 0;
    // Sector 0 is never written through the layer: both sides skip it.
    return off == 0 ? bytes : off;
  }
};

void viaDisk(benchmark::State& state, DiskOperation op, bool seq, int bytes) {
  Pattern p(state, seq, bytes);
  char* buf = threadBuffer();
  for (auto _ : state) {
    const int64_t off = p.offset();
    if (disk->doIO(op, off / 512, bytes / 512, nullptr, buf, nullptr, 0, QueueHighPriority, 0, 0) !=
        E_OK)
      state.SkipWithError("doIO");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void raw(benchmark::State& state, bool write, bool seq, int bytes) {
  Pattern p(state, seq, bytes);
  char* buf = threadBuffer();
  for (auto _ : state) {
    const int64_t off = p.offset();
    const ssize_t n = write ? pwrite(rawFd, buf, bytes, off) : pread(rawFd, buf, bytes, off);
    if (n != bytes) state.SkipWithError("raw transfer");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_RawSeqRead1M(benchmark::State& s) { raw(s, false, true, Big); }
void BM_DiskSeqRead1M(benchmark::State& s) { viaDisk(s, DiskRead, true, Big); }
void BM_RawSeqWrite1M(benchmark::State& s) { raw(s, true, true, Big); }
void BM_DiskSeqWrite1M(benchmark::State& s) { viaDisk(s, DiskWrite, true, Big); }
void BM_RawRandRead4K(benchmark::State& s) { raw(s, false, false, Small); }
void BM_DiskRandRead4K(benchmark::State& s) { viaDisk(s, DiskRead, false, Small); }
void BM_RawRandWrite4K(benchmark::State& s) { raw(s, true, false, Small); }
void BM_DiskRandWrite4K(benchmark::State& s) { viaDisk(s, DiskWrite, false, Small); }

#define DISK_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5)
DISK_BENCH(BM_RawSeqRead1M);
DISK_BENCH(BM_DiskSeqRead1M);
DISK_BENCH(BM_RawSeqWrite1M);
DISK_BENCH(BM_DiskSeqWrite1M);
DISK_BENCH(BM_RawRandRead4K);
DISK_BENCH(BM_DiskRandRead4K);
DISK_BENCH(BM_RawRandWrite4K);
DISK_BENCH(BM_DiskRandWrite4K);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/diskbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  file = dir + "/disk";
  if (!makeFile(file) || !setUpDaemon()) {
    fprintf(stderr, "disk_bench: set-up failed\n");
    return 1;
  }
  Errno err = E_OK;
  disk = new Disk(file.c_str(), "file", 512, nullptr, 0, 8, &err, FT_FS);
  rawFd = open(file.c_str(), O_RDWR | O_DIRECT);
  if (disk == nullptr || err != E_OK || disk->devOpen(nullptr, DevOpenQuiet, nullptr) != E_OK ||
      rawFd < 0) {
    fprintf(stderr, "disk_bench: the disk did not open\n");
    return 1;
  }
  // Warm the host's view of the file once, so that neither side meets it cold.
  char* warm = static_cast<char*>(aligned_alloc(4096, Big));
  for (int64_t off = 0; off < FileBytes; off += Big)
    if (pread(rawFd, warm, Big, off) != Big) break;
  free(warm);
  // Repetitions in random order, so that a slow spell of the shared machine
  // does not fall on one side alone; the ratios take the medians.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string mix = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; i++) given |= strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!given) {
    args.push_back(reps.data());
    args.push_back(mix.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printf("\n");
  const char* target = "at most 1.11, i.e. 90% of raw";
  for (const char* what : {"SeqRead1M", "SeqWrite1M", "RandRead4K", "RandWrite4K"})
    for (int threads : {1, 8}) {
      const std::string suffix = std::string(what) + "/min_time:0.500/real_time/threads:" +
                                 std::to_string(threads);
      const std::string label = std::string(what) + ", " + std::to_string(threads) +
                                (threads == 1 ? " thread" : " threads") + ": layer / raw";
      printRatio(reporter, label.c_str(), "BM_Disk" + suffix, "BM_Raw" + suffix, target);
    }
  fflush(stdout);
  std::error_code ignored;  // a scratch folder left behind harms nobody
  std::filesystem::remove_all(dir, ignored);
  _exit(0);
}
