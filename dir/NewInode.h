#pragma once
// The steps every namespace operation that makes a file in a fresh inode
// shares (create, mkdir): the inode the map handed out read and checked as
// free, its quota charge, the inode given back when the operation fails,
// and the stored image its create record logs.

#include <cstdint>
#include <vector>

#include "classes/basic/Errno.h"

class SGInodeMap;
class StripeGroup;
struct FileMetadata;
struct OpenFile;

// An inode from the map: 0 with *ino and *lsn (the allocation record's),
// 28 when none is free, or the map's error.
Errno allocNewInode(SGInodeMap* im, int* ino, int64_t* lsn);

// The new file's inode as it must be: free. With read it is read first,
// from the cache when valid there (an instance's creation read it already).
// An inode in use (the map and the inode file disagree) is logged with its
// header (event 112), *inUse set: 214, and the inode stays allocated.
Errno readFreeInode(StripeGroup* sg, OpenFile* f, int ino, bool read, bool* inUse);

// One inode charged to uid's and gid's quotas: 0 with *charged set, or the
// quota's error.
Errno chargeNewInode(StripeGroup* sg, SGInodeMap* im, int ino, unsigned uid, unsigned gid, bool* charged);

// The inode back in the map, and its charge back when it was charged.
void giveNewInodeBack(StripeGroup* sg, SGInodeMap* im, int ino, bool charged, unsigned uid, unsigned gid);

// The inode in its stored form, as a create record logs its header.
std::vector<char> storedInodeImage(StripeGroup* sg, const FileMetadata& m);

// A file changed after the latest snapshot it was synced with remembers the
// first record that logs the change.
void noteModifiedSnapLsn(FileMetadata& m, int64_t lsn);
