// File data through fs1's mount point against the same work on the local
// file system of the device that holds fs1's disk images: sequential 1 MiB
// writes and reads, random 4 KiB writes and reads in a file of its own, and
// creates of empty files. The local side opens with O_DIRECT so that
// neither side reads from the page cache of the operating system; fs1's
// side reads and writes through the layer's page pool, as every program on
// the mount does. Counters show the bytes moved, the files made and, for
// fs1, the module's requests to the daemon.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "bench/mount/MountedNode.h"

namespace {

constexpr int64_t DiskBytes = 192 << 20;  // each of fs1's disks
constexpr int64_t FileBytes = 32 << 20;   // the file each side works in
constexpr size_t BigIo = 1 << 20;
constexpr size_t SmallIo = 4096;
constexpr int CreatesPerRun = 64;
constexpr int Repetitions = 7;
constexpr int FreshNames = (Repetitions + 1) * CreatesPerRun;

struct Side {
  std::string dir;
  int seqFd = -1;     // the sequential file
  int randFd = -1;    // the random-access file
  int64_t seqAt = 0;  // where the next sequential transfer starts
  int nextName = 0;
};

Side fs1, local;
char* ioBuffer = nullptr;  // aligned for O_DIRECT, BigIo bytes
VlexdNode* fs1Node = nullptr;

// The daemon's count of the module's requests of every type; 0 for the
// local side.
double requestsSoFar(const Side& s) {
  if (&s != &fs1) return 0;
  double n = 0;
  for (const auto& [type, count] : mailboxRequests(*fs1Node)) n += count;
  return n;
}

bool whole(ssize_t n, size_t want, benchmark::State& state) {
  if (n == ssize_t(want)) return true;
  state.SkipWithError(n < 0 ? strerror(errno) : "short transfer");
  return false;
}

void sequential(benchmark::State& state, Side& s, bool write) {
  const double before = requestsSoFar(s);
  int64_t bytes = 0;
  for (auto _ : state) {
    if (s.seqAt + int64_t(BigIo) > FileBytes) s.seqAt = 0;
    const ssize_t n = write ? pwrite(s.seqFd, ioBuffer, BigIo, s.seqAt) : pread(s.seqFd, ioBuffer, BigIo, s.seqAt);
    if (!whole(n, BigIo, state)) break;
    s.seqAt += BigIo;
    bytes += n;
  }
  state.SetBytesProcessed(bytes);
  state.counters["bytes"] = countPerIteration(double(bytes));
  state.counters["requests"] = countPerIteration(requestsSoFar(s) - before);
}

void random4k(benchmark::State& state, Side& s, bool write) {
  // Each side draws the same offsets.
  std::mt19937_64 draw(write ? 11 : 12);
  std::uniform_int_distribution<int64_t> block(0, FileBytes / int64_t(SmallIo) - 1);
  const double before = requestsSoFar(s);
  int64_t bytes = 0;
  for (auto _ : state) {
    const int64_t at = block(draw) * int64_t(SmallIo);
    const ssize_t n = write ? pwrite(s.randFd, ioBuffer, SmallIo, at) : pread(s.randFd, ioBuffer, SmallIo, at);
    if (!whole(n, SmallIo, state)) break;
    bytes += n;
  }
  state.SetBytesProcessed(bytes);
  state.counters["bytes"] = countPerIteration(double(bytes));
  state.counters["requests"] = countPerIteration(requestsSoFar(s) - before);
}

void creates(benchmark::State& state, Side& s) {
  const double before = requestsSoFar(s);
  long made = 0;
  for (auto _ : state) {
    if (s.nextName >= FreshNames) {
      state.SkipWithError("no fresh name is left: fewer repetitions");
      break;
    }
    const std::string path = s.dir + "/c" + std::to_string(s.nextName++);
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || close(fd) != 0) {
      state.SkipWithError(strerror(errno));
      break;
    }
    made++;
  }
  state.counters["files"] = countPerIteration(double(made));
  state.counters["requests"] = countPerIteration(requestsSoFar(s) - before);
}

void BM_LocalSeqWrite(benchmark::State& state) { sequential(state, local, true); }
void BM_Fs1SeqWrite(benchmark::State& state) { sequential(state, fs1, true); }
void BM_LocalSeqRead(benchmark::State& state) { sequential(state, local, false); }
void BM_Fs1SeqRead(benchmark::State& state) { sequential(state, fs1, false); }
void BM_LocalRandWrite(benchmark::State& state) { random4k(state, local, true); }
void BM_Fs1RandWrite(benchmark::State& state) { random4k(state, fs1, true); }
void BM_LocalRandRead(benchmark::State& state) { random4k(state, local, false); }
void BM_Fs1RandRead(benchmark::State& state) { random4k(state, fs1, false); }
void BM_LocalCreate(benchmark::State& state) { creates(state, local); }
void BM_Fs1Create(benchmark::State& state) { creates(state, fs1); }
BENCHMARK(BM_LocalSeqWrite);
BENCHMARK(BM_Fs1SeqWrite);
BENCHMARK(BM_LocalSeqRead);
BENCHMARK(BM_Fs1SeqRead);
BENCHMARK(BM_LocalRandWrite);
BENCHMARK(BM_Fs1RandWrite);
BENCHMARK(BM_LocalRandRead);
BENCHMARK(BM_Fs1RandRead);
BENCHMARK(BM_LocalCreate)->Iterations(CreatesPerRun);
BENCHMARK(BM_Fs1Create)->Iterations(CreatesPerRun);

// A file of FileBytes written through fd in BigIo pieces, so that reads
// find data and writes overwrite allocated blocks on both sides.
// A short write goes on from where it stopped, as programs do: the next
// call tells the error.
bool fill(int fd) {
  for (int64_t at = 0; at < FileBytes;) {
    const ssize_t n = pwrite(fd, ioBuffer + at % int64_t(BigIo), BigIo - size_t(at % int64_t(BigIo)), at);
    if (n <= 0) return false;
    at += n;
  }
  return fsync(fd) == 0;
}

// The side's two files opened and filled; false with the reason in *why.
bool prepare(Side& s, int extraFlags, std::string* why) {
  const int flags = O_CREAT | O_RDWR | O_CLOEXEC | extraFlags;
  s.seqFd = open((s.dir + "/seq").c_str(), flags, 0644);
  s.randFd = open((s.dir + "/rand").c_str(), flags, 0644);
  if (s.seqFd < 0 || s.randFd < 0) {
    *why = "open in " + s.dir + ": " + strerror(errno);
    return false;
  }
  if (!fill(s.seqFd) || !fill(s.randFd)) {
    *why = "fill in " + s.dir + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ioBuffer = static_cast<char*>(aligned_alloc(4096, BigIo));
  for (size_t i = 0; i < BigIo; i++) ioBuffer[i] = char(i * 131 + 7);
  VlexdNode node;
  fs1Node = &node;
  std::string why;
  fs1.dir = startMountedFs1(node, DiskBytes, "fileio_bench");
  if (fs1.dir.empty()) return 1;
  local.dir = node.root() + "/local";
  mkdir(local.dir.c_str(), 0755);
  if (!prepare(local, O_DIRECT, &why) || !prepare(fs1, 0, &why)) {
    fprintf(stderr, "fileio_bench: %s\n%s%s", why.c_str(), node.log().c_str(), node.kernel.log().c_str());
    unmountBenchFs1(node, fs1.dir);
    return 1;
  }

  RatioReporter reporter;
  runInterleaved(argc, argv, Repetitions, &reporter);

  printf("\ntime ratios: local time / fs1 time, the share of the local rate fs1 reaches\n");
  // The reporter keeps times per iteration: the rate ratio is base over ours.
  const struct {
    const char* what;
    const char* ours;
    const char* base;
    const char* target;
  } rows[] = {
      {"sequential 1 MiB write", "BM_Fs1SeqWrite", "BM_LocalSeqWrite", "at least 0.7"},
      {"sequential 1 MiB read", "BM_Fs1SeqRead", "BM_LocalSeqRead", "at least 0.7"},
      {"random 4 KiB write", "BM_Fs1RandWrite", "BM_LocalRandWrite", "at least 0.35"},
      {"random 4 KiB read", "BM_Fs1RandRead", "BM_LocalRandRead", "at least 0.35"},
  };
  for (const auto& r : rows) printRatio(reporter, r.what, r.base, r.ours, r.target);
  const std::string createRun = "/iterations:" + std::to_string(CreatesPerRun);
  printRatio(reporter, "creates", "BM_LocalCreate" + createRun, "BM_Fs1Create" + createRun, "at least 0.15");
  fflush(stdout);
  close(fs1.seqFd);
  close(fs1.randFd);
  if (int rc = unmountBenchFs1(node, fs1.dir)) fprintf(stderr, "fileio_bench: unmount: %s\n", strerror(rc));
  return 0;
}
