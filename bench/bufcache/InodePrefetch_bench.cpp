// What the directory-driven inode prefetch saves an application that
// looks up every entry of a 5000-entry directory in readdir order and
// reads each entry's inode: with the prefetch started by the first five
// counted lookups (depth 8), against the same lookups and reads at depth 0.
// The directory (hash level 7, 125 blocks of 40 entries) is the test
// fixture's; an inode read is a 512-byte O_DIRECT read of the inode's slot
// in a file, unless the cached inode is valid already. Each run counts the
// inodes the application got, who read them from the file, and the
// prefetch's pauses.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "openfile/FSOperation.h"
#include "openfile/handlers/OpenFilesInit.h"
#include "tests/bufcache/InodePrefetchWorld.h"

namespace {

using namespace ipworld;

constexpr uint32_t DirIno = 50;
constexpr uint32_t FirstIno = 100000;
constexpr int Level = 7;
constexpr int NBlocks = 125;
constexpr int PerBlock = 40;
constexpr int NEntries = NBlocks * PerBlock;
constexpr int InodeBytes = 512;

StripeGroup* sg = nullptr;
OpenFile* dir = nullptr;
int inodeFd = -1;
std::vector<int32_t> readdirOrder;  // the directory's blocks in hash order
std::atomic<long> appReads{0}, prefetchReads{0};
thread_local bool isApp = false;

// The entry's inode from its slot in the file, unless already valid.
Errno readInodeSlot(OpenFile* f) {
  if (f->isInodeValid()) return E_OK;
  const uint32_t ino = static_cast<CacheObj*>(f)->key.w[2];
  if (ino == DirIno) return E_OK;
  alignas(4096) static thread_local char buf[InodeBytes];
  if (pread(inodeFd, buf, InodeBytes, off_t(ino - FirstIno) * InodeBytes) != InodeBytes) return E_IO;
  (isApp ? appReads : prefetchReads)++;
  f->setInodeValid(true);
  return E_OK;
}

bool setUp() {
  tmtest::TmProcess::get();
  static Shared header{};
  SharedSegmentBase = &header;
  SetLockTables(1);
  cfgValues.maxFilesToCache = 4 * NEntries;
  cfgValues.maxStatCache = 8 * NEntries;
  cfgValues.clusterType = CLUSTER_LC;
  if (QVSInitOpenFiles() != E_OK) return false;
  tokenClientCalls.ctAcquire = fileworld::countAcquire;
  tokenClientCalls.ctReleaseTokens = fileworld::countRelease;
  tokenClientCalls.crtGiveUp = fileworld::countGiveUp;
  crtLocalNode = [](CacheObj*) { return 1; };
  sg = tmtest::makeFS("ipbench", 0x4242u);
  if (sg == nullptr) return false;
  sg->myAddr = NodeAddr(1u);
  sg->setMountedHere(true);
  sg->incrUseCount();

  char path[] = "/var/tmp/orvo-inodepref-bench-XXXXXX";
  const int tmp = mkstemp(path);
  if (tmp < 0) return false;
  std::vector<char> zeros(size_t(NEntries) * InodeBytes, 1);
  const bool written = write(tmp, zeros.data(), zeros.size()) == ssize_t(zeros.size()) && fsync(tmp) == 0;
  close(tmp);
  inodeFd = written ? open(path, O_RDONLY | O_DIRECT) : -1;
  unlink(path);
  if (inodeFd < 0) {
    perror("inode file");
    return false;
  }

  world = new World;
  Blocks blocks;
  // Blocks 125 to 127 never split off: 61 to 63 are of level 6.
  for (int b = 0; b < NBlocks; b++)
    blocks[b] = Block{b + 64 >= NBlocks && b < 64 ? Level - 1 : Level,
                      entries(FirstIno + uint32_t(b * PerBlock), PerBlock)};
  world->dirs[DirIno] = blocks;
  directoryCalls = {accessDir, releaseDir, getAllEntries, readInodeSlot};
  inodePrefetchClock = HiResTime::now;
  if (openFileHold(sg, DirIno, &dir) != E_OK) return false;
  dir->cached = 1;
  dir->openInstCount = 1;
  dir->metadata.inode.mode = 0x41ED;
  dir->metadata.inode.nlink = 2;
  dir->metadata.inode.dirHashLevel = Level;
  dir->metadata.lastDataBlock = NBlocks - 1;
  dir->setInodeValid(true);
  dir->objMutex.release();

  // Readdir's order is the hash order: the walk's.
  const DirWalkGeometry g = DirWalkGeometry::of(Level, NBlocks - 1);
  for (int64_t b = 0; b >= 0 && b < NBlocks;) {
    if (blocks.count(int32_t(b)) != 0) readdirOrder.push_back(int32_t(b));
    b = dirWalkNext(g, b, blocks.count(int32_t(b)) != 0 ? blocks[int32_t(b)].level : -1);
  }
  return int(readdirOrder.size()) == NBlocks;
}

// Every entry's cached inode invalid again, the directory's counts reset,
// and no prefetch left from the run before.
void reset() {
  InodePrefetchStatics* s = InodePrefetchInstance::statics();
  // A prefetch left paused behind the listing's end is stopped.
  sg->setMountedHere(false);
  InodePrefetchInstance::StopAllPrefetchesForSG(sg);
  sg->setMountedHere(true);
  for (;;) {
    {
      ThMutexHolder h(&s->mutex);
      if (s->active == 0) break;
    }
    usleep(1000);
  }
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  for (int i = 0; i < NEntries; i++) {
    const ObjKey key{{sg->id.words[0], sg->id.words[1], FirstIno + uint32_t(i), 0}};
    CacheObj* o = nullptr;
    if (t->lookupAndHold(&o, key, sg, 0) != E_OK) continue;
    static_cast<OpenFile*>(o)->setInodeValid(false);
    o->cacheObjReleM();
  }
  ThMutexHolder h(&dir->objMutex);
  dir->metadata.fetchStats.reset();
}

// One lookup of an entry found in block: reported to the directory, its
// file locked and its inode read, its use reported as the kernel side does.
void lookUp(uint32_t ino, int32_t block, int index) {
  LookupDetails l;
  l.dir = FileUID{0, DirIno, 0};
  l.block = block;
  l.inodePrefetchIndex = index;
  ipsLookupDone(sg, l);
  FSOperation op;
  OpenFile* f = nullptr;
  if (op.createLockedFile(sg, FileUID{0, ino, 0}, 0, lmRS, &f, nullptr, 0) == E_OK) {
    // A looked-up file is a cached one from now on, as the kernel side's
    // lookup makes it.
    if (readInodeSlot(f) == E_OK) {
      ThMutexHolder h(&f->objMutex);
      if (!f->cached) {
        f->cached = 1;
        f->cacheObjHoldM();
      }
    }
    op.relFileLock();
  }
  if (index >= 0) InodePrefetchInstance::inodeUsed(l);
}

int pauses() {
  InodePrefetchStatics* s = InodePrefetchInstance::statics();
  ThMutexHolder h(&s->mutex);
  return s->nPause;
}

void BM_DirectoryListing(benchmark::State& state) {
  InodePrefetchInstance::setInodePrefetchDepth(int(state.range(0)));
  isApp = true;
  long got = 0;
  appReads = prefetchReads = 0;
  const int pausesBefore = pauses();
  for (auto _ : state) {
    state.PauseTiming();
    reset();
    state.ResumeTiming();
    for (int32_t b : readdirOrder) {
      int index;
      {
        ThMutexHolder h(&dir->objMutex);
        index = dir->metadata.fetchStats.inodePrefetchIndex;
      }
      for (int k = 0; k < PerBlock; k++) {
        lookUp(FirstIno + uint32_t(b * PerBlock + k), b, index);
        got++;
        // The kernel side's copy of the index is the one of its lookup.
        if (k == PrefetchStartLookups - 1) {
          ThMutexHolder h(&dir->objMutex);
          index = dir->metadata.fetchStats.inodePrefetchIndex;
        }
      }
    }
  }
  state.counters["inodes"] = countPerIteration(double(got));
  state.counters["appReads"] = countPerIteration(double(appReads.load()));
  state.counters["prefetchReads"] = countPerIteration(double(prefetchReads.load()));
  state.counters["pauses"] = countPerIteration(double(pauses() - pausesBefore));
}

BENCHMARK(BM_DirectoryListing)->Arg(8)->Arg(0)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!setUp()) {
    fprintf(stderr, "inodepref_bench: no fixture\n");
    return 1;
  }
  RatioReporter reporter;
  char** args = withRepetitions(&argc, argv, 5);
  benchmark::Initialize(&argc, args);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  printRatio(reporter, "listing's inode reads, prefetch / depth 0", "BM_DirectoryListing/8/iterations:2/real_time",
             "BM_DirectoryListing/0/iterations:2/real_time", "at most 0.5");
  return 0;
}
