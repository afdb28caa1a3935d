#pragma once
// File-system error records: a structure found on disk that is not what it
// must be goes to the error log as event ELOG_ID_FSSTRUCT with the kind of
// error (an FSError code), the file system's name and 156 bytes of sense
// data that the caller's format string types:
//   0      2  the FSError code, host order
//   2  ..154  the fields in the order of the format, each:
//              "2"  an int: its low 16 bits, host order
//              "4"  a 32-bit integer, host order
//              "8"  a 64-bit integer, host order
//              "d"  a DiskAddr96*: its 12 stored bytes
//              "r"  a RepDiskAddr*: its export form, 12-byte entries
//              "f"  an fsDiskAddr*: its export form, 12-byte entries and
//                   the subblock count
//              "v"  a pointer and a 32-bit length: the length (4 bytes,
//                   host order), then as many of the bytes as still fit
//            zeros to the end.
// Any other character (a blank) consumes no argument. Packing stops at the
// first field that does not fit, "v" when its length word does not; the
// fields before it stay. With AssertOnStructureError set the error log stops
// the daemon instead, except in the offline check's command thread.

#include <cstdarg>
#include <cstdint>

// The kinds of structure error and the formats of their sense data.
enum FSError : uint16_t {
  FSErrInodeBlockCounts = 101,    // "4 882 v" inode, block count, last block, subblocks, image
  FSErrReplicationCounts = 104,   // "4 v" inode, image
  FSErrNoRoomForPointers = 105,   // "4 2222 v" inode, the four pointer counts, image
  FSErrDeallocMultiple = 107,     // "4 4 8 4 4 4 4"
  FSErrBlockValidation = 108,     // "2 d2 r v" check kind, replica, sectors, address, data
  FSErrBadDiskAddr = 109,         // "d 2" address, buffer type
  FSErrBadDiskRequest = 110,      // "d2 2" address, sectors, buffer type
  FSErrDirBlock = 111,            // "4 4 4 4 4 4 44444", "4 4 4 4444"
  FSErrCreate = 112,              // "4 v"
  FSErrCreateInode = 113,         // "4 4 4 v"
  FSErrAllocSegment = 114,        // "4 4 4 4" code, disk index, record, subblocks
  FSErrSnapDataBlock = 115,       // "4444 4444 8"
  FSErrInodeRecord = 116,         // "4 444 v"
};

constexpr int FSErrorSenseBytes = 156;
// The event's text: the code, the volume and the sense data.
constexpr const char* FSErrorEventText =
    "Invalid disk data structure.  Error code %d.  Volume %64s.  Sense Data %156h.";

// The sense data of code with the format's fields; the bytes used.
int FSErrorPackSense(uint8_t* sense, int code, const char* format, va_list args);

// Records the error; the error log's result, which callers ignore: they
// return their own error (214 for data found on disk).
int32_t LogFSError(int code, const char* volume, const char* format, ...);
