#pragma once
// Hexadecimal memory dumps, 16 bytes a line, each line handed to a callback
// as a printf format (a "%" in the data arrives as "%%").

#include <cstdint>

using DumpLineCallback = int (*)(void* argument, const char* line);

enum DumpMemoryFlags : int {
  DUMP_BYTES = 1,    // the byte line alone
  DUMP_SHORTS = 2,   // and the eight 16-bit values
  DUMP_WORDS = 4,    // and the four 32-bit values
  DUMP_LONGS = 8,    // and the two 64-bit values
  DUMP_ALIGN = 16,   // start at the 16-byte line that holds the offset
};

// Reads whole lines: the caller's range must extend to the end of its last
// 16-byte line. Without a callback the lines go to dumpPrintf.
void DumpMemory(DumpLineCallback print, void* argument, const void* address, uint32_t length,
                uint32_t offset, int flags);

// Prints a dump line with the C library's printf.
int dumpPrintf(void* argument, const char* line);
