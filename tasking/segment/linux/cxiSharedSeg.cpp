// The platform part of the shared segment: the device at start, the header
// region's allocation through the module, and the attach that the command
// programs and a restarting daemon make.

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/SharedSegment.h"
#include "tasking/threads/Thread.h"
#include "tasking/linux/kxCalls.h"

namespace {

cxiMemoryMapping_t freeDescriptor() { return cxiMemoryMapping_t{nullptr, 0, -1, 0}; }

bool validHeader(const Shared* s) {
  return s->version == SharedVersion && s->magic == SharedMagic &&
         s->memMapping[0].vaddr == reinterpret_cast<const char*>(s);
}

// Every other region of the segment (the pools' pieces, the wait records),
// from the module's list, so that the header's pointers lead somewhere.
void mapOtherRegions(const Shared* s) {
  const CxiRegionList* list = cxiMapKernelRegion();
  if (list == nullptr || list->magic != CXI_REGION_LIST_MAGIC) return;
  CxiRegionEntry seen[CXI_MAX_REGIONS];
  uint32_t n;
  for (;;) {
    uint32_t g = list->generation.load(std::memory_order_acquire);
    if (g & 1) continue;
    n = list->count < CXI_MAX_REGIONS ? list->count : CXI_MAX_REGIONS;
    memcpy(seen, list->entries, n * sizeof seen[0]);
    if (list->generation.load(std::memory_order_acquire) == g) break;
  }
  for (uint32_t i = 0; i < n; i++) {
    if (seen[i].addr == reinterpret_cast<uint64_t>(s)) continue;
    if (!kAddrMap.sharedWindow.contains(seen[i].addr, seen[i].len)) continue;
    cxiMemoryMapping_t rec{reinterpret_cast<char*>(seen[i].addr),
                           static_cast<uint32_t>(seen[i].len / 1024), -1, 0};
    kxAttachSharedMemory(&rec, 1);
  }
}

}  // namespace

Errno cxiInitDaemon() {
  if (kxOpenORVO() < 0) {
    const Errno err = errno ? errno : ENODEV;
    fprintf(stderr, "The device cannot be opened: %s\n", strerror(err));
    return err;
  }
  uint32_t boundary = 0;
  int rc = kxGetKernelBoundary(&boundary);
  Errno err = rc == 0 ? E_OK : rc < 0 ? errno : rc;
  if (err) fprintf(stderr, "The device does not answer the kernel boundary query: %s\n", strerror(err));
  if (!err) {
    KernelBoundary = boundary;
    // saveStackStorage asserts on a taken range; say which one first.
    const AddrRange& r = kAddrMap.threadStacks;
    err = claimFixedRange(r.base, r.size, "thread-stack", false);
    if (!err) saveStackStorage();
  }
  if (err) kxCloseORVO();
  return err;
}

Errno cxiCreateSharedMemory(uint32_t* remainingBytesP) {
  cxiMemoryMapping_t rec = freeDescriptor();
  kxFreeAllSharedMemory();
  // No configured limit leaves the size to the module.
  uint32_t limit = cfgValues.sharedMemLimit > 0 ? static_cast<uint32_t>(cfgValues.sharedMemLimit)
                                                : 0xFFFFFFFFu;
  uint32_t max = 0;
  if (kxCalcMaxSharedSegment(limit, &max) != 0 || max <= SharedHeaderBytes)
    return E_SHSEG_NO_MEMORY;
  rec.kBytes = SharedHeaderKBytes;
  if (kxAllocSharedMemory(&rec, 1, 1) != 0 || rec.vaddr == nullptr) return E_SHSEG_NO_MEMORY;
  memset(rec.vaddr, 0, SharedHeaderBytes);
  // The module answers with the base it recorded, a 32-bit word.
  uint32_t recorded = 0;
  if (kxDefineShSeg(rec.vaddr, reinterpret_cast<uint64_t>(&recorded)) != 0) {
    kxFreeSharedMemory(&rec, 1);
    return E_CONNRESET;
  }
  Shared* s = reinterpret_cast<Shared*>(rec.vaddr);
  SharedSegmentBase = s;
  s->ownAddress = rec.vaddr;
  LOGASSERT_DATA(rec.vindex == 0, "ssMapping.vindex == 0");
  for (cxiMemoryMapping_t& m : s->memMapping) m = freeDescriptor();
  s->memMapping[0] = rec;
  *remainingBytesP = max - SharedHeaderBytes;
  return E_OK;
}

int cxiMapShSeg() {
  if (kxDeviceFd() < 0 && kxOpenORVO() < 0) return -1;
  cxiMemoryMapping_t rec{};
  if (kxAttachSharedMemory(&rec, 1) != 0 || rec.vaddr == nullptr || rec.kBytes == 0) {
    SharedSegmentBase = nullptr;
    return -1;
  }
  Shared* s = reinterpret_cast<Shared*>(rec.vaddr);
  SharedSegmentBase = s;
  if (!validHeader(s)) {
    kxDetachSharedMemory(&rec, 1);
    SharedSegmentBase = nullptr;
    return -1;
  }
  SharedSegmentValid = 1;
  mapOtherRegions(s);
  TRACE(TRC_SHARED, 1, TrcMapped, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s)));
  return 0;
}

int cxiUnmapShSeg() {
  if (SharedSegmentValid.load()) SharedSegmentValid = 0;
  SharedSegmentBase = nullptr;
  return 0;
}

void cxiDeleteSharedMemory() {
  if (SharedSegmentBase != nullptr) SharedSegmentBase->magic = SharedMagicDeleted;
}
