// mdkernel: the kernel side's build of the metadata setters in a process of
// its own, on a region that the test maps at the same address in both.
//   mdkernel FD BASE LEN METADATA AVP N
// maps the region of memory file FD at BASE, takes the daemon's 64-bit access
// mutex at AVP and, on the file's metadata at METADATA, sets all three times
// to (k, k) and the size to k blocks of 4096 bytes for k = 1 to N; then says
// "done".

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "kernext/KernelSync.h"
#include "openfile/FileMetadata.h"

namespace {

unsigned long arg(char** argv, int i) { return strtoul(argv[i], nullptr, 0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 64;
  void* base = reinterpret_cast<void*>(arg(argv, 2));
  const size_t len = arg(argv, 3);
  void* p = mmap(base, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE,
                 static_cast<int>(arg(argv, 1)), 0);
  if (p != base) return 3;
  KernelSynch::attachShared(static_cast<KernelSynchRegion*>(base), reinterpret_cast<uintptr_t>(base),
                            len);
  auto* md = reinterpret_cast<FileMetadata*>(arg(argv, 4));
  AVP = reinterpret_cast<ThMutex*>(arg(argv, 5));
  const unsigned n = static_cast<unsigned>(arg(argv, 6));
  for (unsigned k = 1; k <= n; k++) {
    const HiResTime t(k, k);
    md->setTimes(1 | 2 | 4, &t);
    md->setFileSizeIfBigger(static_cast<long long>(k) * 4096, k, 1);
  }
  puts("done");
  fflush(stdout);
  return 0;
}
