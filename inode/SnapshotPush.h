#pragma once
// A version of a file in a snapshot being deleted handed to the next older
// snapshot: its inode block moved there when that snapshot holds none of
// its own.

#include "classes/basic/Errno.h"

class StripeGroup;
struct FileUID;
struct LLOpenFile;

// The inode's block of snapshot inode file from moved to to (by the
// manager). 0 when from holds no block of its own; 310 when to holds
// another block (or there is no to): the file must be copied whole.
Errno QVSDeleteSnapshotBlock(int inode, LLOpenFile* from, LLOpenFile* to);

// The version uid (in snapshot uid.snapId) pushed into snapshot to: its
// inode block moved when it can be. A snapshot whose inode file cannot be
// had holds nothing to push: 0. 310 when the file must be copied whole,
// which needs the copy of a whole file's data, not done here.
Errno QVSPushSnapshotFile(StripeGroup* sg, const FileUID& uid, int to);
