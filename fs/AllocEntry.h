#pragma once
// The allocation entry points of a block allocation map: one replica of a
// block (any disk, or one named) and a block on exactly one disk. Each
// checks the disk, takes the alloc flag shared, runs local allocation and,
// when that says another node serves the kind, ships the request there,
// starting again while shipping obtained a region; then it closes the
// cursor local allocation left open and counts the outcome. A request
// served for another node is never shipped on: two nodes each taking the
// other for the kind's server would pass it between them until their
// receive threads were all waiting on each other.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocLocal.h"

// What the entry points ask of the rest of the map; no map mutex held.
class AllocEntryCalls {
 public:
  virtual ~AllocEntryCalls() = default;
  virtual void acquireAllocFlagShared() = 0;
  virtual void releaseAllocFlag() = 0;
  // The request made on the node the cursor names (replica: a replica
  // beside existing, else space on disk alone): 11 when shipping got the
  // cursor a region here instead.
  virtual Errno allocShip(AllocCursor* c, const fsDiskAddr& existing, bool replica, int32_t disk,
                          int32_t nSubblocks,
                          unsigned isData, DiskAddr96* da, long long* lsn) = 0;
};

struct AllocEntryStats {
  struct Counts {
    int32_t calls, tooHard, noSpace, errors;
    int64_t subblocks;
  } replica, restricted;
  int32_t thds, thdsMax, restrictedThds, restrictedThdsMax;
};

class AllocEntry {
 public:
  AllocEntry(AllocLocal* local, AllocEntryCalls* calls);

  Errno allocReplica(const fsDiskAddr& prev, int disk, int nSubblocks, unsigned isData, DiskAddr96* out,
                     long long* lsn);
  Errno allocRestricted(int disk, int nSubblocks, unsigned, DiskAddr96* out, long long* lsn);
  // Another node's request, from this node's regions or one the manager
  // gives it; 320 when the manager names another node.
  Errno allocForRemote(bool replica, const fsDiskAddr& prev, int disk, int nSubblocks, unsigned isData,
                       DiskAddr96* out, long long* lsn);

  AllocLocal* local;
  AllocEntryCalls* calls;
  AllocEntryStats stats{};

 private:
  // 6 outside the disks, 223 unless in use or replacing another.
  Errno checkDisk(int disk) const;
  // The entry points, shipping to the node the manager names or not.
  Errno replicaAs(bool ship, const fsDiskAddr& prev, int disk, int nSubblocks, unsigned isData,
                  DiskAddr96* out, long long* lsn);
  Errno restrictedAs(bool ship, int disk, int nSubblocks, DiskAddr96* out, long long* lsn);
  void countOutcome(AllocEntryStats::Counts& c, Errno rc);
};
