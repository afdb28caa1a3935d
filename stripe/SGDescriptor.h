#pragma once
// A file system's descriptor in memory and the state of its updates: the
// descriptor (StripeGroupDesc.h) with one record per disk slot, log and
// snapshot, the mark of an update not yet committed, and the questions asked
// of its slots. Replicated I/O reads the records' availability without the
// mutex while failures change it; everything else here is read and changed
// under it.
//
// Lock: descMutex guards the descriptor, its records and DescUpdateFlags,
// and the disk table beside it (SGDiskTable.h); descUpdateCond is broadcast
// when an update is committed, openSnapFileCond when a snapshot's inode file
// opens. descMutex comes after openSGMutex and allocMgrServerMutex and
// before SGTableMutex (StripeGroup.h states the layer's order).

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "fs/fsDiskAddr.h"
#include "stripe/SGLocks.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

// Bit 0 of DescUpdateFlags: a change of the descriptor waits for its commit.
constexpr int DescUpdatePending = 1;

class SGDescriptor {
 public:
  SGDescriptor();
  SGDescriptor(const SGDescriptor&) = delete;
  SGDescriptor& operator=(const SGDescriptor&) = delete;

  // The descriptor as it stands until one is read from the disks.
  void setDescDefaults();
  // Gives the descriptor's records back and sets the defaults again.
  void resetDesc();

  // The disk slot a replica address names: -2 for the special addresses,
  // otherwise disk number - 1 (valid below sgDesc.nDiskDataItems).
  static int diskIndexOf(const DiskAddr96& da);
  bool validDiskIndex(int index) const;
  // Slots whose record is not NotInUse.
  int getNUndeletedDisks() const;

  // The disk table as the replica checks of disk addresses read it.
  class DiskTable final : public DiskTableView {
   public:
    explicit DiskTable(const SGDescriptor& d) : d_(d) {}
    bool hasDisk(int index) const override { return d_.validDiskIndex(index); }
    bool diskInUse(int index) const override;
    bool diskReferencesGoing(int index) const override;
    int diskFailureGroup(int index) const override;

   private:
    const SGDescriptor& d_;
  };
  DiskTable diskTable() const { return DiskTable(*this); }
  // The replica of rda to read first.
  int getDiskIndexForRead(const RepDiskAddr& rda) const;
  bool diskIsDown(int index) const;
  bool diskUIDOf(int index, DiskUID* out) const;
  // Under descMutex: 0 when a replica of rda lies on an up disk, else the
  // newest failure version of their disks.
  uint32_t getLatestFailureConfigVersion(const RepDiskAddr& rda);
  // Waits until DescUpdateFlags has none of mask's bits.
  void waitPendingSGDescChange(int mask);

  SGDescMutex descMutex;
  ThCond descUpdateCond;
  ThCond openSnapFileCond;
  StripeGroupDesc sgDesc;
  int32_t DescUpdateFlags = 0;
};
