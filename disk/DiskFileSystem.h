#pragma once
// What the disk layer needs of the file system a disk belongs to; the file
// system's object implements it. Only daemon threads call it.

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"

class DiskFileSystem {
 public:
  virtual ~DiskFileSystem() = default;

  // The file system panicked: its disks refuse all I/O with 666.
  virtual bool isPanicked() const = 0;
  // 12-byte disk addresses ("large LUN support"): disks of 2^31 sectors
  // or more are allowed.
  virtual bool wideDiskAddrs() const = 0;
  // Index of the cluster whose disk leases cover this file system's I/O.
  virtual int homeCluster() const = 0;
  // The name that error-log entries give.
  virtual const char* volumeName() const = 0;
  // Whether the descriptor marks the disk of slot index down.
  virtual bool diskIsDown(int index) const = 0;
  // The id the descriptor records for slot index; false when it has none.
  virtual bool diskUIDOf(int index, DiskUID* out) const = 0;
  // Bytes of the file-system descriptor area on each disk.
  virtual int descAreaBytes() const = 0;
  // Bytes of one full block.
  virtual int fullBlockBytes() const = 0;
  // Service time above which a transfer is logged; zero for never.
  virtual HiResTime longIOWarningLength() const = 0;

  // Reports failed disks to the file-system manager (errors in and out,
  // one per disk); nonzero when the report failed.
  virtual Errno SGDiskFailed(int nDisks, const int* indices, Errno* errors) = 0;
  // Panics the file system on this node.
  virtual void SGPanic(Errno reason, const char* where, int line) = 0;

  // Fencing: the mark that a fencing pass may have left a failed node
  // unfenced, and the slot of a disk by its name (-1 when none).
  virtual void setRemoteNodeFailed(bool) {}
  virtual int diskIndexByName(const char*) const { return -1; }
  // Whether a disk-file name is one of this file system's disks, whose fence
  // table beside it a pass may make or change.
  virtual bool isOwnDiskFile(const char*) const { return true; }
};
