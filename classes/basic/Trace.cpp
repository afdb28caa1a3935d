/*
 * Packs trace records on the stack and hands each to emit, which drops it while no device is open.
 * The builders share one header layout and differ in what follows it: words with an optional
 * string or 64-bit value, formatted text, or a plain word array. None of them tests a level; the
 * TRACE macro does so before calling.
 */
#include "classes/basic/Trace.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// Static, hence zero: until a level is set, points with a threshold of 1 or more stay off.
unsigned char privateTraceFlags[TRC_NCLASSES];

void emit(const unsigned char* rec, size_t len) {
  int fd = TraceDevHandle;
  if (fd < 0) return;
  // One write per record keeps the records of all threads and both
  // processes whole; a failed write loses that record only.
  ssize_t n = write(fd, rec, len);
  (void)n;
}

void putHeader(unsigned char* rec, uint32_t id, int count, uint32_t pos, uint32_t strLen) {
  TraceRecordHeader h{id, static_cast<uint8_t>(count), static_cast<uint8_t>(pos & 0xFF),
                      static_cast<uint16_t>(strLen)};
  memcpy(rec, &h, sizeof h);
}
}  // namespace

TraceFlagsPointer TraceFlagsP{privateTraceFlags};
int TraceDevHandle = -1;

// Places the string after the first pos words: n = 2, pos = 1 gives word, string, word, and a pos
// from n to 19 puts it last. Arguments must come in that same order, each word 32 bits wide.
void _STrace(uint32_t id, int n, uint32_t pos, ...) {
  // More words than a record holds would overrun it, with or without a string.
  if (n < 0 || n > TRACE_MAX_WORDS) return;
  unsigned char rec[TRACE_MAX_RECORD];
  unsigned char* p = rec + sizeof(TraceRecordHeader);
  uint32_t strLen = 0;
  va_list ap;
  va_start(ap, pos);
  auto putWord = [&p](uint32_t w) {
    memcpy(p, &w, 4);
    p += 4;
  };
  if (pos <= 19) {
    int before = static_cast<int>(pos) < n ? static_cast<int>(pos) : n;
    for (int i = 0; i < before; i++) putWord(va_arg(ap, uint32_t));
    const char* s = va_arg(ap, const char*);
    if (!s) s = "";
    // Words and string share the 500 bytes: 20 words leave 420 characters, and a longer string is
    // cut.
    size_t room = static_cast<size_t>(TRACE_STRING_BUDGET - 4 * n);
    size_t len = strnlen(s, room);
    // Rounds up to a multiple of 4 with at least one zero byte: 3 characters take 4 bytes, 4 take
    // 8.
    strLen = static_cast<uint32_t>((len + 4) & ~size_t{3});
    memset(p, 0, strLen);
    memcpy(p, s, len);
    p += strLen;
    for (int i = before; i < n; i++) putWord(va_arg(ap, uint32_t));
  } else {
    for (int i = 0; i < n; i++) putWord(va_arg(ap, uint32_t));
    if (pos == TRACE_INT64) {
      uint64_t v = va_arg(ap, uint64_t);
      memcpy(p, &v, 8);
      p += 8;
    }
  }
  va_end(ap);
  putHeader(rec, id, n, pos, strLen);
  emit(rec, static_cast<size_t>(p - rec));
}

void _XTrace(uint32_t id, const char* format, ...) {
  unsigned char rec[sizeof(TraceRecordHeader) + TRACE_TEXT_AREA];
  char* text = reinterpret_cast<char*>(rec + sizeof(TraceRecordHeader));
  va_list ap;
  va_start(ap, format);
  int r = vsnprintf(text, TRACE_TEXT_AREA, format, ap);
  va_end(ap);
  size_t len = r < 0 ? 0 : strnlen(text, TRACE_TEXT_AREA - 1);
  if (r < 0) text[0] = 0;
  // Text is cut at 503 characters, which with its zero byte fills the 504-byte area exactly.
  uint32_t area = static_cast<uint32_t>((len + 1 + 3) & ~size_t{3});
  memset(text + len, 0, area - len);
  putHeader(rec, id, 0, TRACE_TEXT, area);
  emit(rec, sizeof(TraceRecordHeader) + area);
}

void _STraceWords(uint32_t id, const uint32_t* words, int count) {
  if (count < 0 || count > TRACE_MAX_WORDS) return;
  unsigned char rec[sizeof(TraceRecordHeader) + 4 * TRACE_MAX_WORDS];
  putHeader(rec, id, count, TRACE_NO_STRING, 0);
  memcpy(rec + sizeof(TraceRecordHeader), words, 4 * static_cast<size_t>(count));
  emit(rec, sizeof(TraceRecordHeader) + 4 * static_cast<size_t>(count));
}

void trc_fsync() {
  if (TraceDevHandle >= 0) fsync(TraceDevHandle);
}
