#pragma once
// A new directory or symbolic link made under a name in a directory (the
// kernel's mkdir and symlink requests, and the repair code's lost+found).

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "fs/FileIds.h"

class StripeGroup;
struct OpenFile;

// The directory name made in parent, with its first block holding ".."
// and the parent's link count one up, under one compound record: the link
// count (42), the first block (47), the new inode (21) and the entry (17 or
// 46). status the new inode's (1 a user file); mode its permission bits,
// the directory type added, umask cleared unless the parent has a default
// ACL; the caller's uid and gid own it, the parent's gid (and the
// set-group-id bit) when the parent has that bit. *newIdOut, when given,
// is set on every return: the new directory's identity, inode -1 on
// failure; with ofOut the new directory still locked. options bit 4: the
// log forced through the last record. 22 parent inode -1 or no name; 314
// a parent in a snapshot; 30 on a node without the file system's inode
// map or log; 28 no inode; 20 parent not a directory; 17 the name exists;
// 13 no write and insert right; 31 the parent has 65535 links; 214 an
// inode the map handed out in use, or a parent whose stored count cannot
// rise (both logged); 666 once logging began. A failed mkdir leaves
// nothing: the inode free, its quota returned, the parent unchanged.
Errno QVSMkdir(StripeGroup* sg, FileUID parent, const char* name, int status, unsigned mode, unsigned umask,
               const void* device, FileUID* newIdOut, OpenFile** ofOut, ext_cred_t* cred, int options);

// The symbolic link name made in parent, its text (NUL-terminated, may be
// empty) at byte 0 of its block 0 and its size the text's length, under
// one compound record: the new inode (22, with the block's address unless
// the text is empty) and the entry. Mode 0120777, owned as a directory
// made there would be (without the set-group-id bit). newIdOut, ofOut and
// options as for QVSMkdir. 36 a text longer than a block; the rest as
// QVSMkdir's, without 31. A failed symlink leaves nothing.
Errno QVSSymlink(StripeGroup* sg, FileUID parent, const char* name, const char* linkText, FileUID* newIdOut,
                 OpenFile** ofOut, ext_cred_t* cred, int options);
