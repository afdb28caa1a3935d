#pragma once
// The reserved files of a new file system, made through the low-level
// system files from the format-time allocation map before the file system
// is first opened: the inode file, both allocation map files (their blocks
// only), the root directory, the ACL file, the recovery logs and the
// extended-attribute file.

#include "classes/basic/Errno.h"

class BaseAllocMap;
class StripeGroup;
struct StripeGroupDesc;

// Inode 0 with nInodeFileBlocks blocks of free inodes (its own record
// reserved in block 0) and inode0Addr rebuilt from its block 0; inodes 1
// to 4; nLogs logs, inodes 6 on, listed in logDataP; inode 5, named in
// xAttrFileInode. Progress and advice to conn. 0; 28 without room; 12 for
// memory; 127 or 5 when the command's program went away; an I/O error. A
// failure leaves what was written for the invalidation of the disks.
Errno CreateReservedFiles(StripeGroup* sg, StripeGroupDesc* d, int nInodeFileBlocks, BaseAllocMap* map,
                          int nLogs, int conn);
