// A second program on the device for the tests: a command that attaches the
// daemon's segment, or a daemon that allocates one and waits to be killed.

#include <unistd.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/linux/kxCalls.h"

int main(int argc, char** argv) {
  if (cxiReserveAddressSpace() != E_OK || argc < 2) return 2;
  if (kxOpenORVO() < 0) return 3;
  if (strcmp(argv[1], "attach") == 0) {
    cxiMemoryMapping_t rec{nullptr, 0, -1, 0};
    int rc = kxAttachSharedMemory(&rec, 1);
    if (rc != 0) {
      printf("%d\n", rc);
      return 0;
    }
    auto* p = reinterpret_cast<unsigned char*>(rec.vaddr);
    printf("%d %p %u %d %02x\n", rc, static_cast<void*>(rec.vaddr), rec.kBytes, rec.vindex, p[0]);
    p[1] = 0x77;  // seen by every process that maps the segment
    printf("%d\n", kxDetachSharedMemory(&rec, 1));
    return 0;
  }
  if (strcmp(argv[1], "lookup") == 0 && argc > 2) {
    uint64_t base = 0, len = 0;
    Errno rc = cxiLookupRegion(strtoull(argv[2], nullptr, 0), &base, &len);
    // The kernel's region is read-only here, for good.
    void* k = reinterpret_cast<void*>(kAddrMap.kernelRegion.base);
    bool ro = rc == E_OK && mprotect(k, 4096, PROT_READ | PROT_WRITE) != 0;
    printf("%d 0x%llx %llu %s\n", rc, static_cast<unsigned long long>(base),
           static_cast<unsigned long long>(len), ro ? "ro" : rc ? "-" : "rw");
    return 0;
  }
  if (strcmp(argv[1], "daemon") == 0) {
    if (kxRegisterVLEXDaemon(getpid()) != 0) return 4;
    cxiMemoryMapping_t rec{nullptr, 256, -1, 0};
    if (kxAllocSharedMemory(&rec, 1, 1) != 0) return 5;
    memset(rec.vaddr, 0xC3, 4096);
    printf("ready %d %p\n", getpid(), static_cast<void*>(rec.vaddr));
    fflush(stdout);
    pause();
    return 0;
  }
  return 2;
}
