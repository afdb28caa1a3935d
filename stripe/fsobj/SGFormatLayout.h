#pragma once
// The layout of a new file system before anything of it is written: the
// format-time allocation map over each disk's usable subblocks, both maps'
// geometry, the derived parameters, the failure groups and the number and
// size of the recovery logs, checked against the inode count.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "classes/basic/Errno.h"
#include "fs/llalloc.h"

class StripeGroup;
class StripeGroupDesc;

struct FormatPlan {
  std::unique_ptr<LLAllocMap> map;  // the format-time map
  int nInodeFileBlocks = 0;
  int nLogs = 0;
  int64_t largestAddableBytes = 0;  // the largest disk that can be added
};

// Recovery logs for metadata replication m over g metadata failure groups
// and nNodes nodes.
int formatLogCount(int m, int g, int nNodes);

// bytes in decimal units: "%.1f %s" up to 10, else "%.0f %s", in MB, GB, TB
// or PB.
void formatDecimalSize(int64_t bytes, char* out, size_t len);

// The descriptor that the creation filled, laid out into plan; its
// logDataP has room for plan->nLogs logs, none listed yet. Messages and
// advice to conn; 22 for too few failure groups, 28 for too few inodes, 12
// for memory, the derived checks' and the log layout's errors.
Errno QVSFormatLayout(StripeGroup* sg, int conn, FormatPlan* plan);

// The advice a failed creation of a reserved file prints to conn, each
// under its header: the inode file's only for rc 28; the maps' and the
// special files' for 28 and, with other options, for any other error.
void eprtInodeFileFail(int conn, Errno rc);
void eprtAllocMapFail(int conn, Errno rc);
enum class SpecialFile { RootDir, AclData };
void eprtSpecialFileFail(int conn, SpecialFile which, Errno rc);

// "Disks up to size %s can be added to this file system." for plan's
// largest disk, limited to what narrow disk addresses reach.
void printLargestAddableDisk(int conn, const StripeGroupDesc& d, const FormatPlan& plan);
