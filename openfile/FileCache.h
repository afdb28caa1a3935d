#pragma once
// Looking a file up and locking it (LockFile), letting a file that was
// never cached go (ReleaseUncachedFile), taking one file out of the file
// cache (RemoveOpenFile, with the preparation of its metanode role), and
// stealing files from the cache when it is over its limits (StealOpenFile;
// the console's "test steal").

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "lockmgr/LockModes.h"

class StripeGroup;
struct OpenFile;

// LockFile flags.
constexpr int LF_CREATE = 0x01;  // an uncached file is taken (made when absent)

// RemoveOpenFile flags.
constexpr int FINAL_CHANCE = 1;       // remove even an open file; force the removal on failure
constexpr int IS_STEAL = 4;           // for cache space: no lock waits
constexpr int XFER_CACHE_COUNT = 8;   // the file's count passes to the file being cached
constexpr int TO_STAT_CACHE = 16;     // keep a stat-cache entry
constexpr int MINIMIZE_CACHE = 32;    // only a closed file with nothing to flush
// The flags' names for traces and test output, "NONE" for none; at most
// 80 characters into buf.
const char* removeFlagNames(int flags, char* buf, int size);

// The file of uid locked: looked up with creation (LO_CREAT), the DMAPI
// lock taken where the file system uses DMAPI (reqDmLockTable by the
// thread's access class and opLockMode), then inodeLk in mode with flags
// (LKF_NOWAIT: 41 instead of waiting; a top byte: token-acquire flags).
// *held and *dmHeld the modes held; the look-up's hold is dropped (the locks
// keep the file). 2 when the file is not cached here and LF_CREATE does not
// allow it; 22 for a DMAPI lock a thread of class 0 or 7 asks. The caller
// unlocks both modes.
Errno LockFile(OpenFile** out, StripeGroup* sg, FileUID uid, int opLockMode, LockModeEnum mode,
               LockModeEnum* held, LockModeEnum* dmHeld, int flags);

// Gives back the caller's hold of a file (no mutex held). The last hold of
// a file that a lookup made and that was never cached takes it out as a
// cached file leaves the cache: its logged updates reach disk first (its
// dirty inode written, the log forced; a failure panics the file system),
// then its cached metadata goes, its inode logger off the log's list and
// forgetting the log, so that nothing is left pointing at the object or the
// log. A cached file, one held elsewhere too, or one with a clean inode
// whose logger never met a log only loses the hold.
void ReleaseUncachedFile(OpenFile* f);

// Takes a cached file out of the cache (a hold of the caller's, no mutex
// held). 16 while it is open or holds record locks (unless FINAL_CHANCE),
// is to be destroyed, is in the SAN active-map state, or the kernel side
// still uses it; 114 when it is not cached; 41 under MINIMIZE_CACHE when it
// has something to flush, and with IS_STEAL when a lock is not free at
// once; a lock's or flush's error. With FINAL_CHANCE a removal that fails
// otherwise than 0, 666 or 114 panics the file system, then is forced.
Errno RemoveOpenFile(OpenFile* f, int flags);

// Steal options of StealOpenFile.
enum StealOption : int {
  StealToLimit = 0,      // down to the effective limit, retried in passes
  StealToLimitStat = 1,  // the same once, keeping stat-cache entries
  StealBelowMargin = 2,  // down to the limit less the steal margin
  StealForNewFile = 3,   // room for one new file: its count taken over
  StealMinimize = 4,     // every closed file with nothing to flush
  StealMinimizeAll = 5,
};
// Frees file-cache space by option, walking the least recently used files
// of the lists 2, 1 and 0 (size: the new file's, for option 3). 12 when the
// lists are empty; 692 when option 3 found nothing to steal; 0 otherwise. A
// StealToLimit that cannot get down to the limit in its passes answers 16.
Errno StealOpenFile(int option, int size);
// StealToLimit's passes over the lists, with a sleep between them (ms):
// files that are open or busy for longer do not hold the caller.
constexpr int StealToLimitPasses = 100;
constexpr int StealPassSleepMs = 50;

// The console's "test steal": the file (locked lx) out of the cache when
// it is closed: into the stat cache with statCache and a stat cache, else
// the kernel side's reference dropped first. 16 while it is open or the
// kernel side still uses it; the lock's or preparation's error.
Errno StealOpenFileForTest(StripeGroup* sg, FileUID uid, bool statCache);
// The token manager's shrink of the file cache before a minimal transfer.
void installFileCacheShrink();
