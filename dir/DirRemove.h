#pragma once
// A name removed from a directory: the kernel's remove of a file's name
// and rmdir of an empty directory. Neither frees the inode: the last name
// gone, the inode is marked to be deleted and the last close of its opens
// frees it.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "fs/FileIds.h"
#include "lockmgr/LockModes.h"
#include "openfile/FSOperation.h"

class LockTab;
struct OpenInstance;
class StripeGroup;
struct DirUpdateDesc;
struct OpenFile;

// The names of an entry and of a file its lock holds are one file's when
// their generations match; a directory entry keeps only 16 bits of one.
bool generationsMatch(uint32_t a, uint32_t b);

// name (a file's, not a directory's) removed from dir under one compound
// record: the entry's delete (18) and the file's count one down (42). *file
// in: the inode the caller believes name has, generation -1 for any; a
// name that names another inode is followed with generation -1 (*file then
// names it), and with a generation given nothing is removed: 0. On success
// the generation found is written back. shareMode is not held here (0).
// cred null: an internal caller, no permission or sticky checks. 2 no such
// name or a stale one; 13 no search, write and delete right on dir; 1 a
// sticky dir whose owner and the file's are not the caller; 21 a directory;
// 314 an entry in a snapshot; 30 on a node without the file system's inode
// map or log; 666 once logging began.
Errno QVSRemove(StripeGroup* sg, FileUID dir, const char* name, int ignored, FileUID* file,
                LockModeEnum shareMode, unsigned instanceFlags, ext_cred_t* cred);

// The empty directory name removed from parent under one compound record:
// the delete (18), the parent's count one down (42) and the directory's to
// 0 (42). *dirInode in/out as QVSRemove's *file (followed when the name
// names another). flags is kept for the kernel's reference drop (0). 22
// parent or directory inode -1; 314 a parent or entry in a snapshot, or the
// snapshot directory's name in the root; 2, 13, 1 as QVSRemove; 20 not a
// directory; 17 not empty; 214 a stored count that cannot fall.
Errno QVSRmdir(StripeGroup* sg, FileUID parent, const char* name, int* dirInode, ext_cred_t* cred,
               unsigned flags);

// Whether dir, locked through op, is empty: 0, or 17 when it holds a name
// but "..", or more links than 2 (a subdirectory). A block without space
// counts as empty; another read error is returned.
Errno checkDeleteDir(FSOperation* op, OpenFile* dir, int parentInode);

// Block block of dir merged with its hash buddy when both are empty, under
// a lock of its own; the result is only traced.
void mergeDir(StripeGroup* sg, FileUID dir, int64_t block);

// A file whose name goes, held through the operation by an open instance
// of the lock table, so that its last close frees an inode left unlinked.
struct Victim {
  FSOperation op;
  OpenInstance* oi = nullptr;
  bool added = false;
};

// v's instance of uid (any generation) added to lt.
void addVictim(LockTab& lt, Victim& v, FileUID uid);

// The entry of name in the locked directory of dirOp found for its
// delete: 0 with *found and dud set (the block let go), 2 when absent.
Errno findForDelete(FSOperation& dirOp, const char* name, DirUpdateDesc* dud, FileUID* found);

// f's inode saved into the newest snapshot when one was taken since.
Errno preserveForSnapshot(StripeGroup* sg, OpenFile* f);

// The sticky rule: a caller other than root, the directory's owner and
// f's owner may not take f's name out of a sticky directory.
bool stickyRefuses(const OpenFile* dir, const OpenFile* f, const ext_cred_t* cred);

// f's last name gone: its last close frees it.
void setRemoved(OpenFile* f);
