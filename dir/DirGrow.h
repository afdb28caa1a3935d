#pragma once
// The place for a new name in a directory on disk, found before the insert
// is logged: in the block the name belongs in or along its overflow chain,
// the directory grown where no block has room. A directory of one block
// grows by a subblock at a time up to a full block. Growth needs the
// directory's inode lock in wa or xw, and the flush flag of the directory
// keeps its flushes out meanwhile; the lock is raised here and the mode
// reported. Empty sibling blocks are merged back after removals.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/LockModes.h"

class FSOperation;
struct DirUpdateDesc;

// Room for name (hash its foldName) from block on, block as
// accessHashBucket gives it; the operation holds the directory's inode
// lock. 0: dud holds the name, hash, block, its descriptor and level, the
// reserved start, the entry's length and in spanLen the area the insert
// occupies; the directory's mtime and ctime are now. With release 0 the
// block stays held by the operation, else it is released. *modeOut is the
// mode the inode lock was raised to (wf 4 or wa 6), untouched when it was
// not. 17 the name exists; 27 the directory cannot grow; 214 a chain past
// the directory or longer than it; 22 a bad name; the errors of accessDir,
// of the lock, of the space and of the flush. On an error no block is held.
Errno prepInsertDir(FSOperation& op, const char* name, uint32_t hash, int64_t block, DirUpdateDesc* dud,
                    LockModeEnum* modeOut, unsigned release);

// Block merged with its sibling when both are empty (no name but "..", no
// overflow block), level by level up the tree; the directory file shrinks
// when its last block goes. The operation holds the directory's inode lock.
// 0 (also when nothing merges); 214 a sibling at a lower level; the errors
// of accessDir, of the space and of the writes.
Errno compactDir(FSOperation& op, int64_t block);
