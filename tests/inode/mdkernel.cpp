// mdkernel: the kernel side's build of the metadata setters in a process of
// its own, on a region that the test maps at the same address in both.
//   mdkernel FD BASE LEN METADATA AVP N
// maps the region of memory file FD at BASE, takes the daemon's 64-bit access
// mutex at AVP and, on the file's metadata at METADATA, sets all three times
// to (k, k) and the size to k blocks of 4096 bytes for k = 1 to N; then says
// "done".

#include <cstdio>

#include "inode/FileMetadata.h"
#include "tests/inode/KernelSideMap.h"

int main(int argc, char** argv) {
  if (argc != 7) return 64;
  if (!mapKernelSideRegion(argv)) return 3;
  auto* md = reinterpret_cast<FileMetadata*>(kernelSideArg(argv, 4));
  AVP = reinterpret_cast<AtomicVarMutex*>(kernelSideArg(argv, 5));
  const unsigned n = static_cast<unsigned>(kernelSideArg(argv, 6));
  for (unsigned k = 1; k <= n; k++) {
    const HiResTime t(k, k);
    md->setTimes(1 | 2 | 4, &t);
    md->setFileSizeIfBigger(static_cast<long long>(k) * 4096, k, 1);
  }
  puts("done");
  fflush(stdout);
  return 0;
}
