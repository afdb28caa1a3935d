#pragma once
// The allocation-manager server object of one file system on this node,
// reached through its FileSystem's slot: the disks open for allocation, the
// list of inode-allocation segments whose free-inode count changed since
// the last report, the free-inode totals and, on the file system's manager,
// the manager's table of every segment's last reported count.
//
// Lock order: the inode map's mutex, then the stripe group's
// allocMgrServerMutex ("AllocMgrServerMutex"), which guards every field
// here; "Initialized SSI" (allocMgrServerCond) waits on it while the
// manager's table is built or torn down. A segment's "Inode Allocation
// Manager" mutex (IAllocMgr.h) is never held while the list is changed.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Bitmap.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "fs/AllocMsgs.h"
#include "fs/allocmgr/AlmMsgs.h"

class IAllocMgr;
class StripeGroup;

// What the allocation manager reads of the file system's inode allocation
// map; the map publishes itself in the server when it is built.
class InodeMapView {
 public:
  virtual int32_t iRegions() const = 0;
  virtual int32_t iSegmentsPerRegion() const = 0;
  // The segment's free inodes, counted from its record.
  virtual Errno countFreeInodes(int region, int segment, int* n) = 0;
  // The segment's bookkeeping; null when the segment has none.
  virtual IAllocMgr* segmentMgr(int region, int segment) = 0;
  // 16 while this node creates the inode, 22 outside the map, else 0.
  virtual Errno isInTransit(int64_t inode) = 0;
  // The map's own mutex, which comes before AllocMgrServerMutex.
  virtual void lockMap() = 0;
  virtual void unlockMap() = 0;

 protected:
  ~InodeMapView() = default;
};

// One entry of the manager's table.
struct ISegEntry {
  int64_t freeInodes;
  HiResTime time;
};

class AllocMgrServer {
 public:
  static void* operator new(size_t n) noexcept;
  static void operator delete(void* p);

  // The block map's initialisation: a server made in an empty slot (12
  // without memory, the slot left empty), else the one there reset.
  static Errno create(StripeGroup* sg, AllocMgrServer** slot);
  // deallocSSI, deallocISSI, then the disk tables go.
  virtual ~AllocMgrServer();

  virtual Bitmap* getAllocDisksBitmapP() { return allocDisksBitmapP; }
  // open: the disk's bit set and it marked not closed; closed: its bit
  // cleared and its minimum free lowered to free.
  virtual void setAllocDisksBitmap(int disk, uint32_t open, int64_t free);

  Errno resetAllocManager(uint32_t mutexHeld, uint32_t recreate);
  // allocMgrServerMutex held.
  Errno internalResetAllocManagerM();
  Errno deallocSSI();

  // ---- The modified list. A pair is on it at most once; it grows by
  // ListGrowth entries at a time.
  Errno add_to_interesting_list(uint32_t segNo, uint32_t regNo, uint32_t mutexHeld);
  void rm_from_interesting_list(uint32_t segNo, uint32_t regNo, uint32_t mutexHeld);
  // The count changes this node made since its last report of every
  // changed segment, atomically.
  void addLocalInodeActivity(int32_t delta);

  // ---- Reports. Any node: up to most entries of the modified list written
  // to out and taken off it; their count. The manager: a report applied to
  // its table, the total free inodes after it (0 without a table); entries
  // outside the table are skipped.
  int gatherInodeInfo(int most, InodeSegmentInfo* out);
  int32_t updateInodeInfo(int n, const InodeSegmentInfo* entries);

  // ---- The manager's table. With release set both mutexes are released on
  // success; otherwise the caller keeps them.
  Errno initServerDataStructures(uint32_t release);
  // Both mutexes held; allocMgrServerMutex is released while the workers
  // count.
  Errno initISSI();
  Errno Iinit(int region, int segment);
  Errno deallocISSI();
  bool hasTable() const { return sisiP != nullptr; }
  // The table's entry, null when absent (allocMgrServerMutex held).
  const ISegEntry* entryM(int region, int segment) const;

  // The inode-limit warning: once per map object (*warned), on the manager
  // with a table, when the inode file is at its maximum and at most 5 % of
  // its inodes are free.
  void checkInodeLimit(int32_t nInodes, int32_t maxInodes, bool* warned);

  static constexpr int ListGrowth = 50;
  static constexpr int InitWorkers = 8;
  static constexpr int32_t SyncCountNone = -2;

  StripeGroup* sgP;
  InodeMapView* imapP = nullptr;
  void* allocMapP = nullptr;
  // Modified list.
  imodified_segs* modifiedSegs = nullptr;
  int32_t nModified = 0;
  int32_t modifiedCapacity = 0;
  // Totals.
  int32_t total_free_inodes = 0;
  int32_t local_inode_activity = 0;
  // Manager's table: rows [segment] of columns [region].
  ISegEntry*** sisiP = nullptr;
  int32_t sisiRows = 0;
  int32_t sisiCols = 0;
  bool sisiBusy = false;
  // Disks.
  int32_t nDisks = 0;
  Bitmap* allocDisksBitmapP = nullptr;
  int64_t* allocDisksMinFree = nullptr;
  uint32_t recreate_server = 0;
  int32_t lastReportSyncCount = SyncCountNone;

 private:
  explicit AllocMgrServer(StripeGroup* sg) : sgP(sg) {}
  Errno addM(uint32_t segNo, uint32_t regNo);
  void freeTableM();
  // Waits while a build or teardown runs; allocMgrServerMutex held.
  void waitIdleM(const char* why);
};

// The server of the file system's FileSystem object; null when none.
AllocMgrServer* allocMgrServerOf(StripeGroup* sg);
