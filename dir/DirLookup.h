#pragma once
// A name looked up in a directory on disk, within an FSOperation that holds
// the directory's inode lock: the block a name belongs in through the
// extendible hash over the directory's blocks (a block of level L holds the
// names whose hashExternal, modulo 2^L, is its number), the overflow chain
// from it, and the lock raised to rf where another node may be growing the
// directory (its last block a fragment, or a name that maps past the last
// block). Directory blocks are taken one at a time in lx through the buffer
// cache; only the final block of an update stays held. The lock is never
// lowered again here.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "dir/DirUpdate.h"
#include "fs/FileIds.h"
#include "lockmgr/LockModes.h"

class Direct;
class FSOperation;
class StripeGroup;
struct BufferDesc;
namespace bufmgr {
class Buffer;
}


// Block blockNum of the operation's directory as a locked, valid buffer
// (*bdOut) with dir bound to it (check: its header checked). A descriptor
// without a data buffer takes the one *spare holds (*spare then null), else
// the buffer cache's. 0; 20 not a
// directory, or one of size 0; 238 a block without disk address; 214 a bad
// block; the buffer cache's errors. On an error no buffer is held.
Errno accessDir(FSOperation& op, int64_t blockNum, unsigned forUpdate, BufferDesc** bdOut, Direct* dir,
                bufmgr::Buffer** spare, unsigned check);
// The operation's directory lock raised to mode (*modeOut then mode): 0,
// or the lock's error with the lock as it was.
Errno raiseDirLock(FSOperation& op, LockModeEnum mode, LockModeEnum* modeOut);
// The block a name of this foldName belongs in: 0 (*blockOut), 214 (block
// 0 missing, a name past the last block under rf or stronger, levels that do
// not settle), or the errors of accessDir and of raising the lock. *modeOut
// is rf when the lock was raised, untouched otherwise.
Errno accessHashBucket(FSOperation& op, uint32_t hash, int64_t* blockOut, LockModeEnum* modeOut);
// The name looked up from block on: 0 (*out), 2 not there, 214 (an
// overflow chain past the last block under rf or stronger, or longer than
// the directory), 314 the name the snapshot directory of the active root
// takes; *modeOut as accessHashBucket's. With dud the block stays held for
// an update and dud records the entry.
Errno lookupDirEntry(FSOperation& op, const char* name, uint32_t hash, int64_t block, FileUID* out,
                     LockModeEnum* modeOut, DirUpdateDesc* dud);
// accessHashBucket then lookupDirEntry for a namespace operation that
// will insert the name: when a block wants the directory's byte-range lock
// (240), that lock is taken and the lookup made once more. *blockOut the
// name's bucket; results as lookupDirEntry's.
Errno lookupForInsert(FSOperation& op, const char* name, uint32_t hash, int64_t* blockOut, FileUID* out,
                      LockModeEnum* modeOut);
// The place a new name takes in op's directory, as lookupForInsert finds
// it: 0 when the name is free, 17 when it is taken, else the lookup's error.
Errno lookupFreeName(FSOperation& op, const char* name, uint32_t hash, int64_t* blockOut, LockModeEnum* modeOut);
// A lookup in an operation of its own, for internal callers: the
// directory locked in xw, its inode read, the name looked up; every lock
// released again.
Errno lookupFile(FileUID dir, const char* name, StripeGroup* sg, FileUID* out);
