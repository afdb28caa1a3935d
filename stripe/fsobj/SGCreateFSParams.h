#pragma once
// Reading the options of a file-system creation (command code 1, zvcrfs):
// the new descriptor filled in from the options and the fixed settings of a
// new file system, the disks built from the descriptor list and shown.

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;
class ParsedDiskDescEntryList;

// The usage text, five error lines, with the program's base name.
void usageZVCRFS(int fd, const char* program);

// "The following disks of %s will be formatted on node %s:" and one line per
// listed disk that has a Disk, with its size in KB.
void PrintDiskFormatMsg(StripeGroup* sg, ParsedDiskDescEntryList* list, int fd);

// The block allocation map type when "-j" is not given: scatter only for
// more than 8 nodes, more than 8 disks and full blocks of 256 KiB or more.
int defaultBlockMapType(int nNodes, int nDisks, int64_t fullBlockBytes);

// Reads argv (argv[0] the program, argv[1] the device), fills sg's
// descriptor and list, builds the disks and prints them; descPid names the
// program that sends the "-F" file. 0 with the create command's run
// permission and mountMutex held; on failure both are released (216: a
// command-line error already reported).
Errno parseCreateFSParams(int argc, char** argv, int fd, StripeGroup* sg,
                          ParsedDiskDescEntryList* list, uint32_t descPid);

// What parseCreateFSParams holds, released: beingFormatted cleared, the
// permission and mountMutex let go, keepObject cleared unless formatted.
void endCreateFSParams(StripeGroup* sg, int fd);
