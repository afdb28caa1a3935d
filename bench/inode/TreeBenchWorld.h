#pragma once
// The tree tests' world set up once for a whole benchmark program: a file
// system with 12-byte addresses and one with 6-byte addresses, each with
// its log, the daemon's 64-bit access mutex, and user files whose leaf of
// data pointers is cached and filled with allocated addresses.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/RatioReporter.h"
#include "inode/IndTreeWorld.h"
#include "tasking/sync/ThMutex.h"

// In the program's own namespace, as the fixture is.
namespace {

// A cached file and one of its leaves: the leaf's first block, its count of
// data pointers and the address each holds.
struct Tree {
  OpenFile* f = nullptr;
  int64_t first = 0;
  int n = 0;
  std::vector<fsDiskAddr> addrs;

  // Every pointer of the leaf reads back as the address it was given.
  bool holdsItsAddresses() const {
    FileMetadata& m = f->metadata;
    for (int i = 0; i < n; i++) {
      fsDiskAddr a;
      if (m.retrieveDataBlockDiskAddr(first + i, nullptr, &a, nullptr, 0) != E_OK) return false;
      if (!(static_cast<const RepDiskAddr&>(a) == addrs[size_t(i)]) || a.nSubblocks != addrs[size_t(i)].nSubblocks)
        return false;
    }
    return true;
  }
};

class World : public IndTree {
 public:
  void TestBody() override {}

  bool start() {
    SetUpTestSuite();
    SetUp();
    if (sg_ == nullptr) return false;
    fs_[0] = {sg_, rda_};
    StripeGroup* narrow = makeTreeFS(NARROWDASIZE, &fs_[1].rda);
    if (narrow == nullptr || cursor_[0] > InodeSector) return false;
    fs_[1].sg = narrow;
    // The daemon's file-system layer makes the mutex that the address
    // reads take.
    if (AVP == nullptr) {
      void* p = sharedAlloc(int(sizeof(AtomicVarMutex)), mdLong, muGeneral);
      if (p == nullptr) return false;
      AVP = new (p) AtomicVarMutex(MutexNameAtomicVar);
    }
    return true;
  }

  // A user file of the level with 1 or 2 data replicas on the file system
  // of the width, whose second leaf (the inode's pointers at level 1) is
  // cached and holds an allocated full block at every pointer, the last of
  // them the file's last block.
  Tree makeTree(int width, int level, int replicas) {
    Tree t;
    use(width);
    if (nextFile_ >= FirstBlockSector - InodeSector) return t;
    const int k = nextFile_++;
    OpenFile* f = makeFile(level, 0, replicas, Ino + uint32_t(k), InodeSector + k);
    FileMetadata& m = f->metadata;
    t.first = level == 1 ? 0 : m.dataBlocksPerIndirectBlock;
    t.n = level == 1 ? m.dataPtrsPerInode : m.dataBlocksPerIndirectBlock;
    // The leaf's last pointer is the file's last block.
    m.lastDataBlock = t.first + t.n - 1;
    m.dataBytesPerFileBlock = Block;
    m.inode.fileSize = (m.lastDataBlock + 1) * Block;
    if (m.intendModifyIndirect(t.first, 0) != E_OK) return t;
    indBlockDesc* leaf = nullptr;
    if (m.accessIndirectBlock(t.first, FileMetadata::AIB_VALID, &leaf) != E_OK) return t;
    bool ok = true;
    for (int i = 0; i < t.n; i++) {
      t.addrs.push_back(address(k, i, replicas, 0));
      // With the leaf given, the pointer changes in the cache alone.
      ok = ok && m.updateDataBlockDiskAddr(t.first + i, nullptr, t.addrs.back(), 0, leaf) == E_OK;
    }
    m.releaseIndirectBlock(leaf);
    files_.push_back(f);
    if (ok) t.f = f;
    return t;
  }

  // Data block i of file k, one full block of each replica; generation g
  // gives it another place.
  static fsDiskAddr address(int k, int i, int replicas, int g) {
    fsDiskAddr a;
    for (int r = 0; r < replicas; r++)
      a.append(DiskAddr96::make(uint32_t(r + 1), uint64_t(2000 + 4 * (k * 512 + i) + 2 * g)));
    a.nSubblocks = 1;
    return a;
  }

  // The logged changes of every file count as written and the logs' tails
  // move past them, as a wrap leaves the logs.
  bool settle() {
    for (OpenFile* f : files_) doneUpdates(f);
    for (const FS& fs : fs_)
      if (fs.sg->lfP != nullptr && fs.sg->lfP->advanceLogTail(0) != E_OK) return false;
    return true;
  }

  StripeGroup* fs(int width) { return fs_[width == WIDEDASIZE ? 0 : 1].sg; }

 private:
  struct FS {
    StripeGroup* sg = nullptr;
    RepDiskAddr rda;
  };
  // The file system on which makeFile makes its files.
  void use(int width) {
    const FS& fs = fs_[width == WIDEDASIZE ? 0 : 1];
    sg_ = fs.sg;
    rda_ = fs.rda;
  }
  static void doneUpdates(OpenFile* f) {
    FileMetadata& m = f->metadata;
    for (IndBlockLink* l = m.indBlockList.nextIndBlockP; l != &m.indBlockList; l = l->nextIndBlockP)
      descOfLink(l)->logger.doneUpdate(1);
    m.inodeLoggerP->doneUpdate(1);
  }

  FS fs_[2];
  std::vector<OpenFile*> files_;
  int nextFile_ = 0;
};

// The baseline of the lookups: entry i of a plain array holding the
// tree's addresses, i going round the leaf's pointers as the lookups do.
[[maybe_unused]] void arrayEntries(benchmark::State& state, const Tree& t) {
  const std::vector<RepDiskAddr> arr(t.addrs.begin(), t.addrs.end());
  int64_t found = 0;
  int i = 0;
  for (auto _ : state) {
    RepDiskAddr a = arr[size_t(i)];
    benchmark::DoNotOptimize(a);
    found += a.isALLOC();
    if (++i == t.n) i = 0;
  }
  state.counters["lookups"] = countPerIteration(double(found));
}

}  // namespace
