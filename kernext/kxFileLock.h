#pragma once
// A kernel operation takes a file before it works on it: it finds and holds
// the file's cached object in the daemon's File table, then takes the inode
// lock in the mode the operation needs. The node's token and the cached
// inode decide whether the module may grant the lock alone; otherwise the
// daemon fetches the inode lock for the calling thread (an Inode fetch).
//
// The module knows nothing of the file system's snapshots: a write mode on
// the inode, which may need the inode copied to the newest snapshot first,
// always goes through the daemon. The module takes no DMAPI lock of its own.
//
// Flags: LKF_NOWAIT (2) gives 41 instead of waiting, LO_NO_DAEMON (4) gives
// 201 where the daemon would be asked; the rest pass to the lookup, the
// lock and the fetch unchanged.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "lockmgr/LockModes.h"

class KernelOperation;
struct ObjKey;
struct OpenFile;
struct orvoVfsData_t;

namespace kext {

// What an operation holds on one file: the object's hold, the DMAPI lock
// mode and the inode lock mode (lmNL: none).
struct WhatLocked {
  uint8_t held = 0;
  uint8_t dmMode = lmNL;
  uint8_t inodeMode = lmNL;
};
static_assert(sizeof(WhatLocked) == 3);

// A FileUID's generation that matches any file's.
constexpr uint32_t AnyGeneration = 0xFFFFFFFFu;

// The mount's root directory: inode 3 of the active file system, any
// generation (the layer keeps no node for it).
constexpr FileUID MountRootDirectory{0, 3, AnyGeneration};

// The operation's kind of lock (0, 1 or 2), as its caller chooses it.
using OperationLockMode = int;

// Holds the file fid of vfs's file system and locks its inode in mode (nl:
// the hold alone). *out is the file whenever it was found; wl tells what is
// held, and is cleared on failure with everything taken released. Returns
// with the file's mutex released.
Errno lockFile(KernelOperation* op, orvoVfsData_t* vfs, OperationLockMode oplm, FileUID fid,
               LockModeEnum mode, OpenFile** out, WhatLocked* wl, int flags);
// As lockFile, first trying wanted without waiting and settling for least
// when that would wait; least at once when the two are equal, when the
// node's inode token does not permit wanted, or while data shipping serves
// the file. The mode obtained is in wl. 22 (logged, nothing held) when the
// file's token mode or either mode is out of range.
Errno lockFile2(KernelOperation* op, orvoVfsData_t* vfs, OperationLockMode oplm, FileUID fid,
                LockModeEnum wanted, LockModeEnum least, OpenFile** out, WhatLocked* wl,
                int flags);
// The inode lock of a held file in mode: 0; 2 when fid's generation (not
// AnyGeneration) is not the file's, or the inode was deleted; 314 for a
// write mode on a file of a snapshot; 201 under LO_NO_DAEMON where the
// daemon must fetch; 307 when the daemon is gone. lockFileHeld takes and releases the file's mutex;
// lockFileHeldM is called with it held and returns with it held but after
// 307 (it gives it up around the fetch).
Errno lockFileHeld(KernelOperation* op, OpenFile* of, FileUID fid, LockModeEnum mode, int flags);
Errno lockFileHeldM(KernelOperation* op, OpenFile* of, FileUID fid, LockModeEnum mode, int flags);
// The held inode lock from *held to wanted: 0 when converted in place; 11
// when the lock was let go and taken again (what depended on it must be
// tested again), or the error of taking it. *held is what is held now.
Errno upgradeFileLock(KernelOperation* op, OpenFile* of, FileUID fid, LockModeEnum* held,
                      LockModeEnum wanted, int flags);
// Gives back what wl records of of.
void unlockFile(OpenFile* of, WhatLocked wl);
// The key of fid's cached object in vfs's file system.
ObjKey kxFileKey(const orvoVfsData_t* vfs, FileUID fid);

}  // namespace kext
