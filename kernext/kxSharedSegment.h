#pragma once
// The daemon's shared segment as the module sees it: where it is, its
// registration with its header check, and its deregistration. The holds
// are SegmentHold's.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/SegmentBase.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/cxi/cxiMountRecords.h"
#include "tasking/ipc/KernelRequestParms.h"

namespace kext {

// The daemon's segment (classes/basic/SegmentBase.h) is set by
// kxDefineShSeg, null before; any root caller may define one while another
// registers.
Errno kxDefineShSeg(char* base, uint32_t* outAddr);   // op 36
int kxRegisterVLEXSeg(int reg);                        // op 32, system-call style
void detachAllSegments();
Errno kxBlockingMutexStatsCtl();                      // op 96

// Daemon buffers pinned for kernel I/O, under a segment hold.
Errno kxPinKernelIOBuffer(void* addr, int len, uint32_t* outAddr);  // op 44
Errno kxUnpinKernelIOBuffer(uint32_t handle);                        // op 45
Errno kxUnpinAllKernelIOBuffers();                                   // op 48
// The daemon's pageout thread; other callers change nothing and get 0.
Errno kxSetPageoutThread();    // op 51
Errno kxClearPageoutThread();  // op 52

// The mount catalogue fills a record for a mount id: 0, 2 when the mount is
// unknown, 116 while it is unmounted or has no file system. Without it no
// mount is known.
using KxMountInfoSource = Errno (*)(int mountId, KxMountInfo* out);
void kxSetMountInfoSource(KxMountInfoSource fn);
Errno kxGetMountInfoByID(int mountId, void* outAddr);

// Mailbox request 108: 0 when the daemon could allocate a block of this
// size and duration, 12 when it could not, or the mailbox layer's failure
// (307 when the daemon is gone). For the kernel side's pool allocator
// (setDaemonMallocRequest).
Errno kQVSMalloc(int size, MallocDuration duration);

// The segment's pool 1, which the module's requests take their blocks
// from; null while the daemon has not laid it out. The caller holds the
// daemon's segment (a segment hold); SegmentLock is taken here.
StoragePool* kxKernelPool();

// Every region of the daemon goes: the module stops using the wait records
// that lay in one of them. SegmentLock held.
void kxSegmentMemoryFreedM();

// The daemon's process ended: its segment's daemon-pid word becomes -3,
// which tells the next daemon that nobody owns the segment any more.
void kxSegmentOwnerGone();

// Back to no segment, as at load.
Errno kxSharedSegmentInit();
// Joins the module before its load: the state reset, and the clean-up step
// that ends a dead daemon's use of the wait records in its segment.
void kxSharedSegmentLink();

}  // namespace kext
