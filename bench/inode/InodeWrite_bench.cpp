// The whole stored inode built from the cached header and the pointer array
// with its checksum, against a memcpy of the image it builds: 512-byte
// inodes with 6-byte addresses and 4096-byte ones with 12-byte addresses,
// every pointer entry holding an address.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../RatioReporter.h"
#include "fs/inodcksm.h"
#include "inode/FileMetadata.h"

namespace {

// Times marshallInodeImage against a plain copy of the image it produces. Source owns the header,
// the pointer array and the output buffer, and src is built from the addresses of the first two,
// so each benchmark makes its own Source in place and never moves it. Both benchmarks run on the
// same size and width pairs, and main pairs their times by run name.
struct Source {
  CachedInodeHeader hdr{};
  std::vector<char> ptrs;
  std::vector<char> image;
  InodeImageSource src{};

  Source(int inodeSize, int width) {
    const int entries = Inode::pointerEntries(inodeSize, width);
    hdr.levelStatus = InodeLevelDirect << InodeHeaderRec::InodeLevelShift | InodeUserFile;
    hdr.mode = 0x81A4;
    hdr.maxDataReplicas = hdr.currentDataReplicas = 2;
    // Size, nFullBlocks and the index given to src follow from the same half of the entries: 100
    // entries would give 50 blocks, 50 * 65536 bytes and index 49.
    hdr.fileSize = int64_t(entries / 2) * 65536;
    hdr.nFullBlocks = entries / 2;
    hdr.hdrComplete = civComplete;
    ptrs.resize(size_t(entries * width));
    DiskAddrContainer c;
    c.init(ptrs.data(), width, entries);
    // The container works on the storage of ptrs, so src sees these addresses; entry 3 gets
    // make(2, 1384).
    for (int i = 0; i < entries; i++) c.setDA(i, DiskAddr96::make(uint32_t(i % 2 + 1), uint64_t(1000 + 128 * i)));
    image.resize(size_t(inodeSize));
    src = {&hdr, ptrs.data(), entries / 2 - 1, inodeSize, width, 1};
  }
};

void BM_Marshall(benchmark::State& state) {
  Source s(int(state.range(0)), int(state.range(1)));
  int64_t built = 0;
  for (auto _ : state) {
    if (marshallInodeImage(s.src, s.image.data(), int(s.image.size())) == E_OK) built++;
    benchmark::DoNotOptimize(s.image.data());
  }
  // Checked once on the last image built, after the loop, so that validation adds nothing to the
  // measured time.
  if (Inode::validateInode(s.image.data(), int(s.image.size())) != E_OK) state.SkipWithError("bad checksum");
  state.counters["inodes"] = countPerIteration(double(built));
}

void BM_Memcpy(benchmark::State& state) {
  Source s(int(state.range(0)), int(state.range(1)));
  marshallInodeImage(s.src, s.image.data(), int(s.image.size()));
  std::vector<char> to(s.image.size());
  int64_t copied = 0;
  for (auto _ : state) {
    memcpy(to.data(), s.image.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    copied++;
  }
  state.counters["inodes"] = countPerIteration(double(copied));
}

void shapes(benchmark::internal::Benchmark* b) {
  // The arguments become part of the run names, as in BM_Marshall/512/6, which main has to spell
  // exactly.
  b->Args({512, NARROWDASIZE});
  b->Args({4096, WIDEDASIZE});
}
BENCHMARK(BM_Marshall)->Apply(shapes);
BENCHMARK(BM_Memcpy)->Apply(shapes);

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  runRepeated(argc, argv, 5, &reporter);
  printf("\n");
  printRatio(reporter, "marshal with checksum / memcpy, 512 B, 6-byte", "BM_Marshall/512/6", "BM_Memcpy/512/6",
             "at most 4");
  printRatio(reporter, "marshal with checksum / memcpy, 4096 B, 12-byte", "BM_Marshall/4096/12",
             "BM_Memcpy/4096/12", "at most 4");
  return 0;
}
