#pragma once
// Sync of file systems: everything this node holds dirty for a file system
// written back (file data, then files' metadata, the allocation map, the
// allocation manager's state, the log), the log's tail advanced, on the
// kernel's request, on the sync watchdog's clock, or for one file system
// (openfile/handlers/SyncFileSystems.cpp).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"

class StripeGroup;

// A periodic sync: files cached during it are left for the next one, data
// of the current generation may stay, pass 2 looks at dirty counts only.
constexpr int SyncSkipNewFiles = 0x40000;
constexpr int SyncLeaveCurrent = 0x20000;
constexpr int SyncCountsOnly = 0x4;
constexpr int SyncMappedPages = 0x100000;
constexpr int SyncNormalFlags = SyncSkipNewFiles | SyncLeaveCurrent | SyncCountsOnly;
static_assert(SyncNormalFlags == 0x60004);
// The result of a sync that the file system's panic ended.
constexpr Errno SyncPanicked = 666;

// One file system synced (its FileSystem object required); syncs of one
// file system run one at a time in arrival order. The counters (may be
// null) count the files checked and flushed. The first error.
Errno syncFS(StripeGroup* sg, int flags, int* checked, int* flushed);
// syncFS when sg is mounted here and writable; 0 otherwise.
Errno syncFSWait(StripeGroup* sg, int flags);
// Every known file system synced; entered and left with the GlobalFS mutex
// held, which it releases while it works.
Errno SyncAllFileSystems(HiResTime now, unsigned full);
// The interval between sync requests smoothed (GlobalFS mutex held).
void UpdateSmoothedSyncInterval(HiResTime now);
// Its rule: a quarter of the time since the last request (1 to 600
// seconds; 2 when now is not later) and three quarters of smoothed.
double smoothSyncInterval(double smoothed, HiResTime last, HiResTime now);
// The request to sync every file system (the kernel's sync); one that
// arrives while a sync runs makes the running one repeat.
Errno QVSSyncFS(unsigned full);
// The thread "Sync watchdog": a sync of all file systems when none
// happened for "syncInterval" seconds; ends when the interval is 0.
void QVSSyncWatchdogMain(void*);
// Starts the watchdog when "syncInterval" is at least 1 (at start-up and
// on the live change from 0); 12 when the thread cannot start.
Errno startSyncWatchdog();
// The kernel's sync requests and the live change of "syncInterval" reach
// the calls above (at start-up).
void installSyncCalls();
// At the daemon's orderly close: no sync of all file systems starts any
// more, and every file system mounted here is unmounted, forced.
void QVSShutdownFS();
