#pragma once
// A name moved from one directory to another, or within one, over the
// destination's name when it has one. A directory that changes parent has
// its ".." rewritten and both parents' counts changed, all in one compound
// record.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "fs/FileIds.h"
#include "lockmgr/LockModes.h"

class FSOperation;
class LockTab;
class StripeGroup;

// srcName of srcDir renamed to dstName of dstDir. srcInode is the inode
// the caller believes srcName names, dstInode the one dstName names (-1
// none); a name that names another inode is followed. The replaced file
// loses a link (a directory all of them) and, with its last, is marked to
// be deleted. shareMode is not held (0). cred null: an internal caller, no
// permission or sticky checks. 22 an inode -1, or a directory moved into
// itself or below it; 314 a directory in a snapshot; 2 a missing or stale
// name; 13 no right; 1 sticky; 21 a directory replaced by a non-directory;
// 20 the reverse; 17 a directory replaced that is not empty; 31 too many
// links; 214 a directory without ".."; 30 on a node without the file
// system's inode map or log; 666 once logging began. Renaming a name onto
// another name of the same file changes nothing: 0.
Errno QVSRename(StripeGroup* sg, FileUID srcDir, const char* srcName, int srcInode, FileUID dstDir,
                const char* dstName, int dstInode, LockModeEnum shareMode, ext_cred_t* cred);

// Whether the directory movedInode lies on the path from the directory of
// op (locked in lt) up to the root: 0 no, 22 yes. The walk stops at the
// root and at srcDirInode. Ancestors are locked hand over hand; one whose
// lock cannot be had at once is added to lt as transient and 41 returned
// (lt locked again, then the walk repeats). 214 a directory without "..".
Errno checkAncestors(int movedInode, int srcDirInode, StripeGroup* sg, LockTab* lt, FSOperation* op);
