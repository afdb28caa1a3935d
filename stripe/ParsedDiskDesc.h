#pragma once
// The parsed disk list of a command that adds disks or creates a file
// system: one entry per disk, at most 2048; makeDisks fills in each
// entry's slot.

#include <cstdint>

constexpr int MaxParsedDiskDescs = 2048;

struct ParsedDiskDescEntry {
  const char* diskName;
  const char* driverType;
  int32_t sectorSize;
  int32_t failureGroup;
  int32_t holdsMetadata;
  int32_t holdsData;
  int32_t diskIndex;  // the slot makeDisks gave it
};

struct ParsedDiskDescEntryList {
  int32_t count;
  ParsedDiskDescEntry entries[MaxParsedDiskDescs];
};
