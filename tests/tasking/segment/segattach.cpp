// segattach: what a command program does with the shared segment, for the
// tests. "show" attaches and prints the header's words; "lock ADDR" takes the
// mutex at ADDR in the segment and lets it go; "daemon" creates a segment as
// a daemon would and stays until it is killed.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cxi/cxiDevice.h"
#include "tasking/segment/SharedSegment.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/linux/kxCalls.h"

namespace {

int show() {
  if (cxiMapShSeg() != 0) {
    puts("nomap");
    return 1;
  }
  const Shared* s = SharedSegmentBase;
  printf("base=%p magic=%x version=%u pid=%d session=%u queue=%d accepting=%d configdir=%s\n",
         static_cast<const void*>(s), s->magic, s->version, s->daemonPid, s->daemonSessionId,
         s->msgQueueId, s->acceptingRequests, s->configDirP ? s->configDirP : "(null)");
  return 0;
}

int lock(const char* addr) {
  if (cxiMapShSeg() != 0) return 1;
  auto* m = reinterpret_cast<ThMutex*>(strtoull(addr, nullptr, 16));
  m->acquire();
  puts("locked");
  fflush(stdout);
  m->release();
  return 0;
}

int daemon() {
  if (Errno rc = cxiInitDaemon()) return rc;
  if (kxRegisterVLEXDaemon(getpid()) != 0) return 2;
  char* start;
  char* end;
  if (Errno rc = InitMainProcess("segattach", &start, &end)) return rc;
  printf("ready %d\n", getpid());
  fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (cxiReserveAddressSpace() != E_OK) return 3;
  if (argc >= 2 && strcmp(argv[1], "show") == 0) return show();
  if (argc >= 3 && strcmp(argv[1], "lock") == 0) return lock(argv[2]);
  if (argc >= 2 && strcmp(argv[1], "daemon") == 0) return daemon();
  fprintf(stderr, "usage: segattach show | lock ADDR | daemon\n");
  return 64;
}
