#pragma once
// The disk list of a command that creates a file system or adds, deletes,
// changes or replaces its disks: one parsed descriptor per disk, at most
// 2048. A descriptor names a disk and its usage in one of two forms, fields
// separated by ':' (empty fields keep their defaults):
//   ZvDiskDescriptor  name:driver type:sector size:failure group:has metadata:has data
//   QeDiskDescriptor  name:primary server:backup server:usage:failure group
// (the server fields of the second form are passed over here). Messages go
// to the command's program, catalogue set 2; makeDisks fills in each
// entry's slot.

#include <cstdint>
#include <string>

#include "classes/basic/Errno.h"

class StripeGroup;

constexpr int MaxParsedDiskDescs = 2048;

enum DiskDescFormat : int { ZvDiskDescriptor = 1, QeDiskDescriptor = 2 };

// Messages of the disk descriptor list.
constexpr int DiskDescMsgSet = 2;

class ParsedDiskDescEntry {
 public:
  // Parses descriptor (the entryIndex-th of its list, from 0) for fs (may be
  // null: no disk of a file system is looked at): with mustExist the disk
  // must be one of fs's and takes its values before the descriptor's;
  // with mustBeNew it must not be. *err 0, 12 or 22 (34 for a value out of
  // range), its message printed to fd.
  ParsedDiskDescEntry(int fd, int entryIndex, StripeGroup* fs, const char* descriptor,
                      unsigned mustBeNew, unsigned mustExist, Errno* err, int diskDescFormat);
  ~ParsedDiskDescEntry();
  ParsedDiskDescEntry(const ParsedDiskDescEntry&) = delete;
  ParsedDiskDescEntry& operator=(const ParsedDiskDescEntry&) = delete;

  const char* descriptor;        // as given, not owned
  const char* diskName = "";     // without "/dev/", in copy
  const char* driverType = nullptr;
  int32_t sectorSize = 512;
  int32_t failureGroup = -1;
  int32_t holdsMetadata = 1;
  int32_t holdsData = 1;
  int32_t diskIndex = -1;  // the disk's slot: the existing one, or makeDisks's

 private:
  Errno parse(int fd, int entryIndex, StripeGroup* fs, unsigned mustBeNew, unsigned mustExist,
              int format);
  Errno takeExisting(int fd, StripeGroup* fs);
  Errno zvFields(int fd, char* const* items, int n);
  Errno qeFields(int fd, char* const* items, int n);

  char* copy = nullptr;
  std::string ownedType;  // a driver type not taken from the descriptor
};

class ParsedDiskDescEntryList {
 public:
  // *err 12 when the array cannot be had.
  explicit ParsedDiskDescEntryList(Errno* err);
  // Destroys every entry it holds.
  ~ParsedDiskDescEntryList();
  ParsedDiskDescEntryList(const ParsedDiskDescEntryList&) = delete;
  ParsedDiskDescEntryList& operator=(const ParsedDiskDescEntryList&) = delete;

  // Appends entry, which the list then owns. A name already listed, or a
  // full list, prints its message and gives 22: the entry stays the
  // caller's.
  void addtoList(int fd, ParsedDiskDescEntry* entry, Errno* err);

  int32_t count = 0;
  ParsedDiskDescEntry** entries = nullptr;
};
