#pragma once
// The disk descriptors of a file system's new disks, written in parallel:
// on every listed disk, its 48-byte disk descriptor (its uid and descriptor
// area), then, where a copy of the file-system descriptor is given, that
// copy into the disk's descriptor area. A listed disk whose slot has no
// Disk is named and fails the job (19).

#include "classes/basic/Errno.h"
#include "tasking/threads/MultiThreadWork.h"

class Buffer;
class StripeGroup;
class ParsedDiskDescEntryList;

class WriteDiskDescWork : public MultiThreadWork {
 public:
  WriteDiskDescWork(StripeGroup* sg, int conn) : MultiThreadWork(sg, conn) {}
  // The disks of list; desc (length encoded bytes) the descriptor copy, or
  // null for the disk descriptors alone.
  void init(ParsedDiskDescEntryList* list, Buffer* desc, int length);
  // Entry i's disk: 0; 19 for an entry whose slot has no Disk, or the
  // write's error, its message printed.
  Errno doOneStep(int i) override;

 private:
  ParsedDiskDescEntryList* list_ = nullptr;
  Buffer* desc_ = nullptr;
  int length_ = 0;
};

// Every disk of list written by a WriteDiskDescWork job on up to 16
// threads, never more than disks: the first error, else 0.
Errno writeNewDiskDescs(StripeGroup* sg, int conn, ParsedDiskDescEntryList* list, Buffer* desc, int length);
