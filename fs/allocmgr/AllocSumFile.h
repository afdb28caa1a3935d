#pragma once
// The allocation summary file: one record per allocation region (its
// status and free data and metadata space) that a new allocation manager
// reads at its recovery instead of the whole block allocation map. The
// file-system manager creates it (or refills it from the map when it was
// found unusable); the manager's sync rewrites it from the region table.
// Blocks are read and written in parallel ("Alloc summary file worker").
// The format: AllocSumFileFormat.h.
//
// Lock: the summary object and the manager's sumFileState are guarded by
// the stripe group's allocMgrMutex (waits on allocMgrCond). A read, a
// creation or a sync claims state 1 and runs with the mutex released;
// the others wait for it or skip.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocMsgs.h"
#include "fs/allocmgr/AllocSumFileFormat.h"

class StripeGroup;

// The manager's summary-file state.
enum AllocSumState : int32_t {
  SumFileNotRead = 0,
  SumFileActive = 1,
  SumFileDone = 2,
  SumFileFailed = 3,
};
// The first format version whose file systems have the file.
constexpr int AllocSumMinFmtVersion = 801;
constexpr int AllocSumMaxThreads = 8;
// Wait reasons on allocMgrCond.
constexpr int AMWaitSumFileRead = 8224;
constexpr int AMWaitSumFileCreate = 8225;

// The operation of one block.
enum recordOp : int { SumRead = 0, SumCreate = 1, SumUpdate = 2 };

// A region's free count as the file holds it: the region table's count,
// at most 2048 x 0x1FFFE0 subblocks; a negative one (an update's entry is
// taken as sent) as 0, never as the huge count its low 32 bits would make,
// which a takeover's read would add to its totals.
inline int64_t allocSumFreeCount(int64_t tableCount) {
  return tableCount < 0 ? 0 : int64_t(uint64_t(uint32_t(tableCount)));
}

// The manager's copy of the file: header fields and a record per region,
// status big-endian as in the file.
class AllocSummaryFile {
 public:
  AllocSummaryFile() = default;
  ~AllocSummaryFile();
  AllocSummaryFile(const AllocSummaryFile&) = delete;
  AllocSummaryFile& operator=(const AllocSummaryFile&) = delete;

  // Magic and nRegions set, every record zero; 12 without memory.
  Errno AllocSumFileInit(StripeGroup* sg, uint32_t nRegions);
  // The dump (the manager's, "allocmgr"): verbose > 0 adds one line per
  // region. Nothing when its region count is not the file system's.
  void display(int verbose) const;

  StripeGroup* sgP = nullptr;
  uint32_t magic = 0;         // big-endian
  uint32_t totalRecords = 0;  // big-endian
  uint32_t freeInodes = 0;    // big-endian
  uint32_t nRecords = 0;      // entries of records
  AllocSumRecord* records = nullptr;
};

// What a creation needs of the block allocation map, installed by the map
// when the file system is opened for allocation: the alloc flag shared
// around a block's records, and one region's status and free figures
// brought up to date from the map (its management lock taken and given
// back); 1 for a region another node owns, whose segments only its owner
// counts: the manager's table gives its record then. Null entries: no map,
// the creation writes failed records.
struct AllocSumMapCalls {
  void (*acquireAllocFlagShared)(StripeGroup* sg);
  void (*releaseAllocFlag)(StripeGroup* sg);
  Errno (*regionFromMap)(StripeGroup* sg, uint32_t regNo, AllocFlags* status, int64_t* freeData,
                         int64_t* freeMeta);
};
extern AllocSumMapCalls allocSumMapCalls;

// The summary file's inode while the manager's summary work is running on
// it (state 1).
bool isAllocSumFileActive(StripeGroup* sg, uint32_t ino);
// The file-system manager's start-up after the manager's recovery: the
// file created when the descriptor has none, refilled when the last read
// found it unusable; nothing while the allocation maps are not open here.
Errno createAllocSumFileIfNeeded(StripeGroup* sg);
// The map's calls installed (fs/SGAllocMapSumFile.cpp).
void installAllocSumMapCalls();
