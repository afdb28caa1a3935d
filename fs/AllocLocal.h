#pragma once
// Allocation on this node: a run of subblocks on one disk from the regions
// in the allocation slots (allocLocal), one replica of a block on a disk
// the map chooses apart from the disks and failure groups of the replicas
// that exist (allocLocalReplica), and space on one named disk
// (allocLocalRestricted). When the slots cannot serve a request the two
// workers take a region through a cursor (fs/AllocCursor.h): another of
// this node's regions, one whose queued frees were applied, or one the
// allocation manager grants; 320 when the manager says that another node
// serves the request.
//
// allocMutex ("SGAllocMap alloc") guards the slots, their summary and the
// cursors; every region lock, region validation and manager request is
// taken or made with it released, so the slots' change count is noted
// before and compared after.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocCursor.h"
#include "fs/fsDiskAddr.h"

class Bitmap;

// The failure groups and counts of the available disks of each kind.
struct AllocMaxAvail {
  uint32_t dataFGs, metaFGs;
  int32_t dataDisks, metaDisks;
};

// What local allocation asks of the rest of the map, the alloc mutex held
// unless the call says otherwise.
class AllocLocalCalls {
 public:
  virtual ~AllocLocalCalls() = default;
  // The slots' summary computed again when stale; an error ends the
  // allocation.
  virtual Errno makeAllocDataValid() = 0;
  // Brought up to date with the configuration first.
  virtual AllocMaxAvail maxAvail() = 0;
  // Disks of the kind open for allocation.
  virtual int32_t nAllocDisks(unsigned isData) = 0;
  // The disks a replica may go to, and all the file system's disks of the
  // kind (a bitmap of nDisks bits each).
  virtual Bitmap* replicaDisks(unsigned isData) = 0;
  virtual const Bitmap* kindDisks(unsigned isData) = 0;
  // The region locked, no map mutex held: nSubblocks on disk, logged.
  // *lockHeld false when the operation gave the region's lock up.
  virtual Errno regionAlloc(AllocRegion* r, int32_t disk, int32_t nSubblocks, DiskAddr96* da,
                            long long* lsn, bool* lockHeld) = 0;
};

// Counters of the statistics display, per kind (0 metadata, 1 data).
struct AllocLocalStats {
  struct Kind {
    int32_t calls;
    int64_t regs, regsMax, fgs, fgsMax, disks, disksMax;
  } kind[2];
  int32_t thds, thdsMax;
  int32_t tooHard, errors;
};

// Status of a disk whose replacement is under way: its replicas do not
// keep a new one out of their failure group.
constexpr int32_t AllocDiskBeingReplaced = 10;

class AllocLocal {
 public:
  // Access kinds (fs/AllocRegion.h): local allocation may wait for a
  // cursor search and ask the manager, a remote one may not.
  AllocLocal(SGAllocMapRegions* regions, AllocCursorTable* cursors, AllocLocalCalls* calls);
  AllocLocal(const AllocLocal&) = delete;
  AllocLocal& operator=(const AllocLocal&) = delete;

  // The alloc mutex held on entry and on return. *da invalid unless 0.
  Errno allocLocal(uint32_t kind, int32_t disk, int32_t nSubblocks, unsigned isData, DiskAddr96* da,
                   long long* lsn);
  // No map mutex held. *cursor carries an open cursor in and out; the
  // caller closes it.
  Errno allocLocalReplica(uint32_t kind, const fsDiskAddr& existing, int32_t disk, int32_t nSubblocks,
                          unsigned isData, DiskAddr96* da, long long* lsn, AllocCursor** cursor);
  Errno allocLocalRestricted(uint32_t kind, int32_t disk, int32_t nSubblocks, unsigned isData,
                             DiskAddr96* da, long long* lsn, AllocCursor** cursor);

  // The failure groups with free space in the slots' summary.
  uint32_t slotFGs(unsigned isData) const;

  SGAllocMapRegions* regions;
  AllocCursorTable* cursors;
  AllocLocalCalls* calls;
  AllocLocalStats stats{};

 private:
  // The usable free space of disk in a slot's record (null: none).
  int64_t usable(const AllocRegionFreeSpace* f, int32_t disk) const;
  const AllocRegionFreeSpace* slotRecord(const AllocRegion* r) const;
  // One attempt on r: 0, 223, 11 or another error; *lockFailed when the
  // region could not be locked (or proved stale), which ends the call.
  Errno tryRegion(AllocRegion* r, uint32_t kind, int32_t disk, int32_t nSubblocks, DiskAddr96* da,
                  long long* lsn, bool* lockFailed);
  // A region a cursor search found, validated and into the slots: 0 to
  // try again, or the error that ends the allocation.
  Errno takeFoundRegion(AllocCursor* c, AllocRegion* r, uint32_t changes, bool checkFG, bool* searching);
  bool coverageLacking(unsigned isData);
  // Whether a replica may go to disk d beside those of existing.
  bool replicaAllowed(int32_t d, const fsDiskAddr& existing) const;
};
