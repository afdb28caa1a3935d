// bkernel: the kernel side's build of the buffer queues in a process of its
// own, on the test's segment and page pool mapped at the same addresses: it
// attaches the segment's wait records, finds the page allocator through the
// header and moves the buffers it finds on the queues, as the kernel side
// does for its readers, while the test allocates and steals.
//   bkernel PID HEADER MOVES RANGE...
// maps each RANGE ("start-end", hex) of process PID's memory at the same
// address, makes MOVES queue changes of buffers in use under the "Page
// allocator" mutex and prints "moved N" with the changes that moved one.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "bufmgr/PageAllocator.h"
#include "kernext/KernelSync.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/segment/Shared.h"

namespace bufmgr {
namespace {

bool mapRange(const char* pid, const char* range) {
  char path[128];
  snprintf(path, sizeof path, "/proc/%s/map_files/%s", pid, range);
  const unsigned long start = strtoul(range, nullptr, 16);
  const char* dash = range;
  while (*dash != '\0' && *dash != '-') dash++;
  const unsigned long end = strtoul(dash + 1, nullptr, 16);
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 || end <= start) return false;
  void* want = reinterpret_cast<void*>(start);
  void* p = mmap(want, end - start, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  close(fd);
  return p == want;
}

int run(int argc, char** argv) {
  if (argc < 5) return 64;
  for (int i = 4; i < argc; i++)
    if (!mapRange(argv[1], argv[i])) return 3;
  auto* s = reinterpret_cast<Shared*>(strtoul(argv[2], nullptr, 0));
  KernelSynch::attachShared(s->synchRegionP, kAddrMap.sharedWindow.base, kAddrMap.sharedWindow.size);
  auto* pa = static_cast<PageAllocator*>(s->pagePoolP);
  if (pa == nullptr) return 4;
  const int moves = atoi(argv[3]);
  const Buffer::BufferQueue_t targets[] = {Buffer::queueCold, Buffer::queueHot, Buffer::queuePrefetch,
                                           Buffer::queueDone};
  std::minstd_rand pick(static_cast<unsigned>(getpid()));
  int moved = 0;
  for (int i = 0; i < moves; i++) {
    if (pa->lockM() != E_OK) return 5;
    const int c = static_cast<int>(pick() % NumSizeClasses);
    DLink_t* l = pa->classList(targets[pick() % 4], c);
    Buffer* b = l->isEmpty() ? nullptr : bufferOfClassLink(pick() % 2 ? l->next : l->prev);
    // Only a buffer in use, as a reader holds one.
    if (b != nullptr && b->useCount > 0) {
      const Buffer::BufferQueue_t was = b->getQueue();
      if (pick() % 3 == 0)
        pa->setRecentlyUsed(b, pick() % 2, 1);
      else
        pa->setQueue(b, targets[pick() % 4], 1);
      moved += b->getQueue() != was;
    }
    pa->unlockM();
  }
  printf("moved %d\n", moved);
  fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace bufmgr

int main(int argc, char** argv) { return bufmgr::run(argc, argv); }
