#pragma once
// The daemon's trace calls to the module and the VFS statistics block that the
// portability layer keeps and the daemon reads whole.

#include <cstdint>

#include "classes/basic/Errno.h"

namespace kext {

constexpr int VFS_STAT_POINTS = 64;

// Native byte order; daemon and module share the layout.
struct VFSStatEntry {
  uint32_t calls;
  uint64_t totalTime;  // nanoseconds
} __attribute__((packed));
struct VFSStats {
  VFSStatEntry entries[VFS_STAT_POINTS];
  uint32_t enabled;
  uint64_t startTime;  // the layer's time of day, nanoseconds
  uint64_t endTime;
} __attribute__((packed));
static_assert(sizeof(VFSStatEntry) == 12);
static_assert(sizeof(VFSStats) == 788);
static_assert(__builtin_offsetof(VFSStats, enabled) == 768);
static_assert(__builtin_offsetof(VFSStats, startTime) == 772);
static_assert(__builtin_offsetof(VFSStats, endTime) == 780);

extern VFSStats vfsStats;

// Bits of kxVFSStatCtl's command.
constexpr int VFS_STAT_ENABLE = 1;
constexpr int VFS_STAT_DISABLE = 2;
constexpr int VFS_STAT_RESET = 4;
constexpr int VFS_STAT_COPY = 8;

int kxSetTraceLevel(int traceClass, int level);  // op 21, system-call style
int kxTrace(int word);                            // op 11
Errno kxDoTraceDump(int what);                    // op 41
Errno kxVFSStatCtl(int cmd, void* buf, int len);  // op 61

void VFSStats_enable();
void VFSStats_disable();
void VFSStats_reset();
// A statistics point: counted only while enabled. begin returns the start.
// The points' numbers are those of the names the console prints
// (tasking/linux/VfsStats.cpp).
constexpr int VFS_STAT_STATFS = 43;
uint64_t VFSStatPoint_begin(int point);
void VFSStatPoint_end(int point, uint64_t start);

// The layer's NFS trace switch, as kxTrace last set it.
int kxNfsTraceWord();

// Owners of the dumped tables and of the debug hook install these; without
// them a dump writes nothing and the hook answers 0.
void kxSetTraceDumpers(Errno (*nodeCache)(), void (*recLockQueues)());
void kxSetDebugHook(int (*hook)(int arg));

void kxTraceCallsLink();

}  // namespace kext
