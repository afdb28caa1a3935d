/*
 * Renders memory as text, 16 bytes a line, and passes each finished line to a callback. DumpMemory
 * walks the range and builds the byte line first, then one line for each value width asked for in
 * the flags, all in the same stack buffer. A callback that wants to keep a line must therefore
 * copy it before returning. Lines equal to their predecessor collapse into a single " ..." line.
 */
#include "classes/basic/MemoryDump.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int BYTES_PER_LINE = 16;
// Blanks that line the value lines up under the data, past "%08x: ".
constexpr const char* VALUE_INDENT = "          ";

// A blank counts as unprintable and shows as '.', so the text column has no gaps.
bool printable(unsigned char c) { return c > ' ' && c < 0x7F; }

// "%08x: xxxxxxxx xxxxxxxx xxxxxxxx xxxxxxxx  *chars*\n"
void byteLine(char* out, const unsigned char* p, uint32_t offset) {
  char* o = out + sprintf(out, "%08x: ", offset);
  for (int i = 0; i < BYTES_PER_LINE; i++) {
    if (i > 0 && i % 4 == 0) *o++ = ' ';
    o += sprintf(o, "%02x", p[i]);
  }
  o += sprintf(o, "  *");
  for (int i = 0; i < BYTES_PER_LINE; i++) {
    unsigned char c = p[i];
    // Writes the first half of "%%"; the next statement adds the second, '%' itself being
    // printable.
    if (c == '%') *o++ = '%';
    *o++ = printable(c) ? static_cast<char>(c) : '.';
  }
  strcpy(o, "*\n");
}

template <typename T>
void valueLine(char* out, const unsigned char* p, const char* format, const char* separator) {
  char* o = out + sprintf(out, "%s", VALUE_INDENT);
  for (size_t i = 0; i < BYTES_PER_LINE / sizeof(T); i++) {
    T v;
    // Copied rather than dereferenced because p may have any alignment. The value is in host byte
    // order, so bytes 01 00 show as 0001 on a little-endian machine.
    memcpy(&v, p + i * sizeof(T), sizeof v);
    if (i > 0) o += sprintf(o, "%s", separator);
    o += sprintf(o, format, v);
  }
  strcpy(o, "\n");
}

}  // namespace

int dumpPrintf(void*, const char* line) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  // The line is itself the format, which turns "%%" back into one '%'; a line with a real
  // conversion would read arguments that are not there.
  return printf(line);
#pragma GCC diagnostic pop
}

void DumpMemory(DumpLineCallback print, void* argument, const void* address, uint32_t length,
                uint32_t offset, int flags) {
  if (print == nullptr) print = dumpPrintf;
  const unsigned char* p = static_cast<const unsigned char*>(address);
  if (flags & DUMP_ALIGN) {
    // With offset 0x25 and length 20, back is 5: the dump starts at 0x20, covers 25 bytes and
    // prints two lines.
    uint32_t back = offset % BYTES_PER_LINE;
    p -= back;
    offset -= back;
    length += back;
  }

  uint32_t lines = (length + BYTES_PER_LINE - 1) / BYTES_PER_LINE;
  bool inRun = false;
  // The longest byte line has 16 '%' characters: 10 + 35 + 3 + 32 + 2 and the NUL make 83 bytes.
  char line[128];
  for (uint32_t n = 0; n < lines; n++, p += BYTES_PER_LINE, offset += BYTES_PER_LINE) {
    // The first line has no predecessor to compare with. A run that reaches the end of the range
    // closes the dump with " ...", without its last line.
    if (n > 0 && memcmp(p, p - BYTES_PER_LINE, BYTES_PER_LINE) == 0) {
      if (!inRun) print(argument, " ...\n");
      inRun = true;
      continue;
    }
    inRun = false;
    byteLine(line, p, offset);
    print(argument, line);
    if (flags & DUMP_SHORTS) {
      valueLine<uint16_t>(line, p, "%04x", " ");
      print(argument, line);
    }
    if (flags & DUMP_WORDS) {
      valueLine<uint32_t>(line, p, "%08x", " ");
      print(argument, line);
    }
    if (flags & DUMP_LONGS) {
      valueLine<unsigned long long>(line, p, "%016llx", "  ");
      print(argument, line);
    }
  }
}
