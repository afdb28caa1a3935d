#pragma once
// The debug console's "test defrag" and "test iattr" commands: one file's
// defragmentation pass and its attribute record.
//
//   defrag sgname inode disk[,disk...] [ind]
//     the pass works through the disks named by slot index (0 is the
//     first); with "ind" only the file's indirect blocks are moved. Prints
//     each moved block "block B: OLD -> NEW" and "indirect L I: OLD -> NEW"
//     (addresses as disk:sector per replica), then "defragFile returns N".
//   iattr sgname inode
//     the fields of the file's attribute record, one "name value" a line.

// false when the line is not one the command takes.
bool runDefragTest(const char* rest);
bool runIattrTest(const char* rest);

#include <string>

#include "fs/fsDiskAddr.h"

// An address as the commands print it: NULL, broken, DITTO, or disk:sector
// per replica.
std::string addrText(const fsDiskAddr& a);
