#pragma once
// The daemon's shared segment: its creation through the kernel device, the
// layout of its header and storage pools, the attach of the command programs
// and of a restarting daemon, and the daemon's fixed private ranges.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/SegmentBase.h"
#include "tasking/segment/Shared.h"

// Opens the device, learns the kernel boundary and reserves the thread-stack
// area. A range that something else holds is reported by name and gives
// E_EXIST; every failure closes the device again.
Errno cxiInitDaemon();

// Creates the segment's header region and records it with the module; the
// bytes of shared memory left for the pools come back.
Errno cxiCreateSharedMemory(uint32_t* remainingBytesP);
// The whole creation: header identity, mutex lists, trace levels, the wait
// records, and the module's registration. 103, 104 or 128 on failure (the
// segment is marked refused or deleted then).
Errno CreateSharedMemory(uint32_t* remainingBytesP);

struct PoolLayout {
  char* pagePoolStart;
  char* pagePoolEnd;
  int firstFreeWord;
  uint32_t sharedMemLimit;
  char* tokenStart;
  uint32_t tokenLen;
};
// Maps the token memory at its fixed address (in pieces of at most 64 MiB)
// and reports the page-pool range; E_EXIST with a message when a fixed range
// is taken.
Errno LayoutStoragePools(Shared* base, uint32_t remainingBytes, uint32_t tokenMemLimit,
                         PoolLayout* out);
// Private memory at exactly base (keep), or only the test that nothing holds
// part of the range; E_EXIST, with the range named on standard error, when
// something does.
Errno claimFixedRange(uint64_t base, uint64_t len, const char* what, bool keep);

// Creation and layout of the whole header, in order. The kernel's time of
// day at the layout is the daemon's launch time, whose seconds go into the
// session id.
Errno InitMainProcess(const char* programName, char** pagePoolStartP, char** pagePoolEndP);
extern HiResTime launchTime;

// An old daemon's segment: taken over and cleaned when that daemon is gone;
// E_OLD_DAEMON_RUNNING, with the segment untouched, while it lives.
Errno CleanOldSharedMemory();

// Attaches the existing segment and checks its identity: 0, or -1 when none
// is mapped or it is not valid. Every region of the segment is mapped too.
int cxiMapShSeg();
int cxiUnmapShSeg();
// Marks the segment deleted; its memory goes back through the module.
void cxiDeleteSharedMemory();

// The trace levels: into the header (the daemon and the module share them
// from then on), and back into the private array at cleanup.
void traceLevelsToSegment(Shared* s);
void traceLevelsFromSegment(Shared* s);

// The cleanup's wait for the module's users of the segment: returns once the
// module counts none, printing the count every 31 seconds meanwhile. sleeper
// is the one-second pause (tests shorten it).
void waitForSegmentUsers(void (*sleeper)() = nullptr);

// No pinning on this platform.
void PinMaster();
void PinSharedSeg();
int DetachUnknownSeg();
void WriteOldsegbuf();
