#pragma once
// A recovery log replica made while a file system is formatted: a system
// file on one disk, allocated from the format-time map, whose block 0 holds
// the copy of its inode and two copies of a fresh descriptor, so that it
// reads as an empty, available log; the same made in a file system this
// node manages and has open; and the disks a format puts its logs on.

#include <cstdint>
#include <vector>

#include "classes/basic/Errno.h"

class BaseAllocMap;
class Buffer;
class StripeGroup;
struct DiskAddr96;
struct LLOpenFile;
struct StripeGroupDesc;

// Log file inodeNum created in file (a new LLOpenFile of the inode file)
// on disk, with at least logSize data bytes (as LogFile::layoutLogFile
// sizes it), its blocks from map; buffer holds one full block. Out: the
// inode's generation, block 0's address, the data sectors. 0; 90 when one
// block cannot hold the log's header area; 22 for a buffer shorter than a
// full block; the create's, append's, write's or sync's error (the file
// then stays as far as it got: the failed format invalidates its disks).
Errno llCreateLog(StripeGroup* sg, LLOpenFile& file, Buffer* buffer, BaseAllocMap* map, int inodeNum, int disk,
                  int64_t logSize, uint32_t* generation, DiskAddr96* da0, int* nDataSectors);

// The disks of a new file system's nLogs logs, one per log in *disks: the
// failure groups taken in turn, from the first, each giving a random one of
// its metadata disks that no log has yet; a group without one is passed
// over. Once every metadata disk has a log, all of them are open again, so
// logs share a disk only after each metadata disk holds one. The derived
// failure-group bitmaps must be current (calcStripeGroupParms2). 0; 28 when
// no disk in use holds metadata; 12 without memory.
Errno chooseFormatLogDisks(const StripeGroupDesc& d, int nLogs, std::vector<int>* disks);

// Fills the manager's log-file creation (sgCreateLogFileHook): a log file
// made in the open file system the way a format makes one, its inode taken
// from the inode allocation map and its blocks from the block allocation
// map, all on disk; at start-up.
void installLogFileCreation();
