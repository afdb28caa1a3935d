#pragma once
// Shared memory regions as every process of a node sees them: the record of
// the device calls that hand them out, and the list of every region handed
// out, which vlexkernel keeps at the base of its own region. Both pass only
// between our own processes; their x86_64 layout is pinned here.

#include <atomic>
#include <cstddef>
#include <cstdint>

// The record lives in the caller's memory and is copied in and out by the
// module.
struct cxiMemoryMapping_t {
  char* vaddr;      // address of the region, the same in every process
  uint32_t kBytes;  // size in KiB; 0 means no region
  int16_t vindex;   // the module's table index; -1 when not recorded
  uint16_t pad;
};
static_assert(sizeof(cxiMemoryMapping_t) == 16);
static_assert(offsetof(cxiMemoryMapping_t, kBytes) == 8);
static_assert(offsetof(cxiMemoryMapping_t, vindex) == 12);

// Every region handed out, recorded by the module or not, where every process
// that maps vlexkernel's region (read only) finds them. The generation is odd
// while the list changes.
constexpr uint32_t CXI_REGION_LIST_MAGIC = 0x5245474Cu;
constexpr int CXI_MAX_REGIONS = 1024;
struct CxiRegionEntry {
  uint64_t addr;
  uint64_t len;
};
struct CxiRegionList {
  uint32_t magic;
  std::atomic<uint32_t> generation;
  uint32_t count;
  uint32_t pad;
  CxiRegionEntry entries[CXI_MAX_REGIONS];
};
static_assert(offsetof(CxiRegionList, entries) == 16);

// The layer's own op that hands the kernel region to a superuser caller.
constexpr unsigned CXI_OP_KERNEL_REGION = 0x10001;
