// What reading an inode costs once its image is in memory: the header
// imported into the cached header and the pointer entries copied into the
// pseudo-indirect block, against a memcpy of the image, for 512-byte
// inodes of 6-byte addresses and 4096-byte inodes of 12-byte addresses.

#include <cstring>
#include <vector>

#include "bench/RatioReporter.h"
#include "fs/InodeFormat.h"
#include "fs/fsDiskAddr.h"
#include "fs/inodcksm.h"
#include "inode/FileMetadata.h"

namespace {

struct Geometry {
  int inodeSize;
  int width;
};
constexpr Geometry Geometries[] = {{512, NARROWDASIZE}, {4096, WIDEDASIZE}};

// A DIRECT file's image with every pointer entry an address.
std::vector<char> image(const Geometry& g) {
  std::vector<char> im(size_t(g.inodeSize), 0);
  auto* h = reinterpret_cast<InodeHeaderRec*>(im.data());
  h->levelStatus = uint8_t(InodeLevelDirect << InodeHeaderRec::InodeLevelShift | InodeUserFile);
  h->currentDataReplicas = h->maxDataReplicas = 2;
  h->currentMetadataReplicas = h->maxMetadataReplicas = 2;
  h->fileSize.set(1 << 20);
  h->nlink.set(1);
  DiskAddrContainer c;
  c.initInode(im.data(), g.inodeSize, g.width);
  for (int i = 0; i < Inode::pointerEntries(g.inodeSize, g.width); i++)
    c.setDA(i, DiskAddr96::make(1 + i % 3, uint64_t(1000 + 16 * i)));
  return im;
}

void BM_ImportAndCopy(benchmark::State& state) {
  const Geometry& g = Geometries[state.range(0)];
  const std::vector<char> im = image(g);
  const int entries = Inode::pointerEntries(g.inodeSize, g.width);
  std::vector<char> pseudo(size_t(pseudoIndirectBlockSize(g.width, entries)), 0);
  CachedInodeHeader hdr{};
  DiskAddrContainer to;
  to.init(pseudo.data() + IndirectBlockHeaderLen, g.width, entries);
  long long copied = 0;
  for (auto _ : state) {
    hdr.importFromInode(im.data(), g.width);
    to.copyInArray(Inode::getVar(im.data(), g.width), entries, g.width);
    benchmark::DoNotOptimize(hdr);
    benchmark::DoNotOptimize(pseudo.data());
    copied += entries;
  }
  state.counters["entries"] = countPerIteration(double(copied));
}

void BM_Memcpy(benchmark::State& state) {
  const Geometry& g = Geometries[state.range(0)];
  const std::vector<char> im = image(g);
  std::vector<char> out(im.size());
  long long bytes = 0;
  for (auto _ : state) {
    memcpy(out.data(), im.data(), im.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    bytes += long(im.size());
  }
  state.counters["bytes"] = countPerIteration(double(bytes));
}

BENCHMARK(BM_ImportAndCopy)->Arg(0)->Arg(1);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  char** args = withRepetitions(&argc, argv, 5);
  benchmark::Initialize(&argc, args);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  printRatio(reporter, "512-byte inode, 6-byte addresses / memcpy", "BM_ImportAndCopy/0",
             "BM_Memcpy/0", "at most 3");
  printRatio(reporter, "4096-byte inode, 12-byte addresses / memcpy", "BM_ImportAndCopy/1",
             "BM_Memcpy/1", "at most 3");
  return 0;
}
