// bufkernel: the kernel side's build of the dirty list in a process of its
// own, on a region that the test maps at the same address in both.
//   bufkernel FD BASE LEN LIST DESCS N ROUNDS
// maps the region of memory file FD at BASE and, with the dirty list at
// LIST, toggles each of the N block descriptors of the array at DESCS
// ROUNDS times: a clean one marked dirty and put on the list, a dirty one
// marked clean and taken off; then says "done".

#include <cstdio>

#include "bufcache/BufferDesc.h"
#include "bufcache/BufferDirtyList.h"
#include "tests/inode/KernelSideMap.h"

int main(int argc, char** argv) {
  if (argc != 8) return 64;
  if (!mapKernelSideRegion(argv)) return 3;
  BufDirtyListP = reinterpret_cast<BufferDirtyList*>(kernelSideArg(argv, 4));
  auto* descs = reinterpret_cast<BufferDesc*>(kernelSideArg(argv, 5));
  const unsigned n = static_cast<unsigned>(kernelSideArg(argv, 6));
  const unsigned rounds = static_cast<unsigned>(kernelSideArg(argv, 7));
  for (unsigned r = 0; r < rounds; r++) {
    for (unsigned i = 0; i < n; i++) {
      BufferDesc& d = descs[i];
      if (d.dataDirty.fetch_or(1) == 0) {
        d.becomesDirty();
      } else if (d.dataDirty.exchange(0) != 0 && d.becomesClean() != 0) {
        return 4;
      }
    }
  }
  puts("done");
  fflush(stdout);
  return 0;
}
