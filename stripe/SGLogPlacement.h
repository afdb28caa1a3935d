#pragma once
// Where a file system's log files may lie (SGLogPlacement.cpp): which disks
// can hold a log replica, whether a log group's replicas still fit the
// disks and failure groups, and the candidate disks for the next file of a
// group being formed. All of the descriptor alone; the caller holds
// descMutex.

#include <cstdint>
#include <memory>
#include <vector>

#include "classes/basic/Bitmap.h"
#include "classes/basic/Errno.h"
#include "fs/fsDiskAddr.h"

struct StripeGroupDesc;

// Placement flags of the next file of a group, combined as the placement
// is relaxed: a disk that holds no metadata may be used, a disk that
// already holds a replica of the group, a disk in a failure group that
// already holds one; and a new log file may be made when no spare fits.
enum : uint32_t {
  LogPlaceNoMetadata = 1,
  LogPlaceSameDisk = 2,
  LogPlaceSameFailureGroup = 4,
  LogPlaceCreate = 8,
};

// A disk (0-based) in use or a replacement, not unavailable; for a log
// file it must also hold metadata.
bool diskUsableForLog(const StripeGroupDesc& d, int disk);
bool diskUsableForData(const StripeGroupDesc& d, int disk);
// The replicas a reused group must have: the default metadata replicas,
// no more than the disks available for logs.
int desiredNLogReplicas(const StripeGroupDesc& d);
// The addresses of group's log files in table order (as many as a
// replica set holds).
RepDiskAddr constructLogGroupDA(const StripeGroupDesc& d, int group);
// Every replica on a disk usable for a log file, and the replicas on as
// many failure groups (disks) as they are, or on every failure group
// (disk) that can hold a log. False for a group without replicas.
bool logGroupIsOk(const StripeGroupDesc& d, int group);

// The candidate disks of a group being formed, one bit per disk:
// sameGroup loses a taken disk's whole failure group, sameDisk the taken
// disk, anyLog and anyData only a disk where a creation failed.
struct LogCandidates {
  std::unique_ptr<Bitmap> otherGroup, otherDisk, anyLog, anyData;

  // Every disk usable for a log file, anyData every disk usable for data.
  // 12 without memory.
  Errno init(const StripeGroupDesc& d);
  // A file of the group now lies on disk.
  void taken(const StripeGroupDesc& d, int disk);
  // A creation on disk failed.
  void failed(int disk);
  // The bitmap a spare's disk must be in under flags.
  const Bitmap* forSpare(uint32_t flags) const;
  // A random disk to make a new file on under flags, -1 for none.
  int diskToCreateOn(uint32_t flags) const;
};

// The first spare (an entry of group -1, not in skip) whose disk the
// flags allow; its index, or -1.
int findSpareLog(const StripeGroupDesc& d, uint32_t flags, const LogCandidates& c, const std::vector<int>& skip);
