/*
 * Swaps the process's trace descriptor in TraceDevHandle and turns trace bytes back into
 * TraceRecords. The decoder walks from header to header, and each header gives the size and layout
 * of the body behind it. The file variant loads the whole file into memory first and passes it to
 * the buffer decoder.
 */
#include "platform/trace/TraceDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"

Errno traceDevOpen(const std::string& path) {
  const std::string& p = path.empty() ? sysPaths().traceDevice : path;
  // O_APPEND makes each record's write land whole at the end, whichever
  // process writes it.
  int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // The new descriptor is published before the old one is closed, so the handle does not name a
  // closed file; a failed open leaves the old device in use.
  int old = TraceDevHandle;
  TraceDevHandle = fd;
  if (old >= 0) close(old);
  return E_OK;
}

void traceDevClose() {
  int fd = TraceDevHandle;
  TraceDevHandle = -1;
  if (fd >= 0) close(fd);
}

Errno traceDecode(const void* buf, size_t len, std::vector<TraceRecord>* out) {
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t at = 0;
  while (at < len) {
    if (len - at < sizeof(TraceRecordHeader)) return E_INVAL;
    TraceRecordHeader h;
    memcpy(&h, p + at, sizeof h);
    // With 3 words, an 8-byte string and position 1, body is 12 + 8 = 20: one word, the text, then
    // two words.
    size_t body = 4 * size_t{h.wordCount} + h.stringLength + (h.stringPosition == TRACE_INT64 ? 8 : 0);
    if (len - at - sizeof h < body) return E_INVAL;
    const unsigned char* q = p + at + sizeof h;
    TraceRecord r;
    r.id = h.id;
    r.stringPosition = h.stringPosition;
    // Stays at wordCount for TRACE_TEXT or a position past the last word, which puts the text
    // after all words.
    size_t before = h.wordCount;
    if (h.stringPosition <= 19 && h.stringPosition < before) before = h.stringPosition;
    auto takeWord = [&q, &r] {
      uint32_t w;
      memcpy(&w, q, 4);
      q += 4;
      r.words.push_back(w);
    };
    bool hasText = h.stringPosition <= 19 || h.stringPosition == TRACE_TEXT;
    if (hasText) {
      for (size_t i = 0; i < before; i++) takeWord();
      // The text ends at its first NUL, but q moves on by the full stringLength, padding included.
      r.text.assign(reinterpret_cast<const char*>(q), strnlen(reinterpret_cast<const char*>(q), h.stringLength));
      q += h.stringLength;
      for (size_t i = before; i < h.wordCount; i++) takeWord();
    } else {
      for (size_t i = 0; i < h.wordCount; i++) takeWord();
      if (h.stringPosition == TRACE_INT64) memcpy(&r.value64, q, 8);
    }
    // Appends only; records already in out stay.
    out->push_back(std::move(r));
    at += sizeof h + body;
  }
  return E_OK;
}

Errno traceDecodeFile(const std::string& path, std::vector<TraceRecord>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return E_NOENT;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return traceDecode(bytes.data(), bytes.size(), out);
}
