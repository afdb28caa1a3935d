#pragma once
// Looking a file up and locking it (LockFile), letting a file that was
// never cached go (ReleaseUncachedFile), taking one file out of the file
// cache (the console's "test steal"), keeping a stat-cache entry with
// its tokens when asked, and shrinking the cache (StealOpenFile).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "lockmgr/LockModes.h"

class StripeGroup;
struct OpenFile;

// LockFile flags.
constexpr int LF_CREATE = 0x01;  // make the file's object when absent; an uncached file is taken

// RemoveOpenFile flags.
constexpr int FINAL_CHANCE = 1;
constexpr int IS_STEAL = 4;
constexpr int XFER_CACHE_COUNT = 8;
constexpr int TO_STAT_CACHE = 16;
constexpr int MINIMIZE_CACHE = 32;

// The file of uid, its inode lock taken in mode (without waiting under
// LKF_NOWAIT); *held the mode held, *dmHeld the DMAPI lock's (nl: this
// system keeps no DMAPI locks). 2 when the file is not cached here and
// LF_CREATE does not allow it. The caller unlocks with LkObj::unlock_vorle.
Errno LockFile(OpenFile** out, StripeGroup* sg, FileUID uid, int opLockMode, LockModeEnum mode,
               LockModeEnum* held, LockModeEnum* dmHeld, int flags);

// Takes the file out of the cache: 16 while it is open; with statCache
// (and a stat cache) its tokens stay in a compacted entry.
Errno StealOpenFileForTest(StripeGroup* sg, FileUID uid, bool statCache);

// Steal options of StealOpenFile: closed files with nothing to flush leave
// until the cache holds no more than its effective limit;
constexpr int StealToLimit = 1;
// every file that is closed and has
// nothing to flush leaves the cache, whatever the limit (before a minimal
// token transfer the node holds as few tokens as it can).
constexpr int StealMinimize = 4;
constexpr int StealMinimizeAll = 5;

// Gives back the caller's hold of a file (no mutex held). The last hold of
// a file that a lookup made and that was never cached takes it out as
// RemoveOpenFile takes a cached file out of the cache: its logged updates
// reach disk first (its dirty inode written, the log forced; a failure
// panics the file system), then its cached metadata goes, its inode logger
// off the log's list and forgetting the log, so that nothing is left
// pointing at the object or the log. A cached file, one held elsewhere too,
// or one with a clean inode whose logger never met a log only loses the
// hold.
void ReleaseUncachedFile(OpenFile* f);

// Takes a cached file out of the cache (a hold of the caller's, no mutex
// held): 16 while it is open, holds record-lock state or the kernel side
// still uses it; 114 when it is not cached; 41 under MINIMIZE_CACHE when it
// has something to flush, and with IS_STEAL when a lock is not free at once.
Errno RemoveOpenFile(OpenFile* f, int flags);
// Frees file-cache space by option, walking the least recently used files
// of the lists 2, 1 and 0: 12 when the lists are empty, 22 for an option
// other than these, else 0.
Errno StealOpenFile(int option, int size);
// The token manager's shrink of the file cache before a minimal transfer.
void installFileCacheShrink();
