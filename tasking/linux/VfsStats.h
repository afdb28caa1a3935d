#pragma once
// The kernel module's VFS call statistics as kxVFSStatCtl copies them out
// (788 bytes, host byte order), and their printing for the daemon's dump
// and for the console:
//   0    64 entries of 12 bytes: u32 calls, u64 total time (nanoseconds)
//   768  u32 enabled
//   772  u64 start time, 780 u64 end time (nanoseconds of the time of day;
//        0 when not set)

#include <cstdint>

constexpr int VfsStatRecordBytes = 788;
constexpr int VfsStatCopyBit = 8;  // of kxVFSStatCtl's command: the record is copied out
constexpr int VfsStatEntries = 64;

// The state line, the start and end times, and one line per entry that has
// calls (every entry when all is set), through print (printf-like).
void printVfsStats(const uint8_t* record, bool all, int (*print)(const char* format, ...));
