/*
 * Routes formatted dump text to the first destination that applies: the thread's descriptor, its
 * stream, its top buffer, or the connection printer directly. The descriptor, stream and buffer
 * stack belong to each thread, while the printer and the write counter are shared by all.
 * dprintfInit pushes a buffer and dprintfTerm sends and pops it, so the two must pair up on one
 * thread.
 */
#include "classes/basic/DumpOutput.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "classes/basic/Console.h"

namespace {

// Stand in for the two dump fields of the thread descriptor.
thread_local FILE* threadStream = nullptr;
thread_local DumpBuffer* threadTop = nullptr;
thread_local int threadFd = -1;
std::atomic<uint64_t> fdWrites{0};

Errno consolePrinter(int connection, const char* text) {
  if (connection == 1) consprintf(stdout, "%s", text);
  else if (connection == 2) consprintf(stderr, "%s", text);
  else if (connection != -1) return E_NOSYS;
  return E_OK;
}

DumpConnPrinter connPrinter = consolePrinter;

}  // namespace

void setDumpConnPrinter(DumpConnPrinter printer) {
  connPrinter = printer ? printer : consolePrinter;
}

int threadDumpFd() { return threadFd; }
uint64_t dumpFdWrites() { return fdWrites.load(std::memory_order_relaxed); }
void setThreadDumpFd(int fd) { threadFd = fd; }
FILE* threadDumpStream() { return threadStream; }
void setThreadDumpStream(FILE* stream) { threadStream = stream; }
DumpBuffer* threadDumpBuffer() { return threadTop; }
void setThreadDumpBuffer(DumpBuffer* top) { threadTop = top; }

int vdcprintf(int connection, const char* format, va_list arguments) {
  if (threadFd >= 0) {
    char text[DUMP_TEXT_MAX + 1];
    int len = vsnprintf(text, sizeof text, format, arguments);
    if (len <= 0) return len;
    // vsnprintf reports the untruncated length: a 3000-character text is cut to the 2047 that text
    // really holds.
    if (len > DUMP_TEXT_MAX) len = DUMP_TEXT_MAX;
    // Counts once per text, before the first write, however many writes the text takes.
    fdWrites.fetch_add(1, std::memory_order_relaxed);
    for (int done = 0; done < len;) {
      const ssize_t n = write(threadFd, text + done, static_cast<size_t>(len - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<int>(n);
    }
    return len;
  }
  // A stream receives the text at full length; the DUMP_TEXT_MAX cut applies to the other routes.
  if (FILE* stream = threadDumpStream()) return vfprintf(stream, format, arguments);

  DumpBuffer* buf = threadDumpBuffer();
  if (buf == nullptr && connection < 0) {
    errno = ENOENT;
    return -1;
  }

  char text[DUMP_TEXT_MAX + 1];
  int len = vsnprintf(text, sizeof text, format, arguments);
  if (len <= 0) return len;
  if (len > DUMP_TEXT_MAX) len = DUMP_TEXT_MAX;

  // Text for another connection than the top buffer's bypasses the buffer, and the result is then
  // the printer's code, not a length. A negative connection means whatever buffer is on top.
  if (connection >= 0 && (buf == nullptr || buf->connection != connection))
    return connPrinter(connection, text);

  // With pos 3000, a text of 1000 would reach 4000, so the buffer is sent first. Staying below the
  // mark leaves room for the terminator, and a text of at most 2047 always fits an emptied buffer.
  if (buf->pos + len >= DUMP_FLUSH_MARK) {
    dprintfFlush();
    // A buffer without a connection is never sent; drop its text rather than
    // run past the end.
    if (buf->pos + len >= DUMP_FLUSH_MARK) buf->pos = 0;
  }
  // The terminator is copied too, because dprintfFlush hands the buffer over as a string; the next
  // text overwrites it.
  memcpy(buf->text + buf->pos, text, len + 1);
  buf->pos += len;
  return len;
}

int dprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = vdcprintf(-1, format, ap);
  va_end(ap);
  return rc;
}

int dcprintf(int connection, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = vdcprintf(connection, format, ap);
  va_end(ap);
  return rc;
}

Errno dprintfInit(int connection) {
  DumpBuffer* buf = new (std::nothrow) DumpBuffer;
  if (buf == nullptr) return E_NOMEM;
  buf->connection = connection;
  buf->pos = 0;
  buf->text[0] = '\0';
  buf->prev = threadDumpBuffer();
  // Pushed only after its fields are filled in, on top of any buffer from an enclosing dump.
  setThreadDumpBuffer(buf);
  return E_OK;
}

void dprintfTerm() {
  DumpBuffer* buf = threadDumpBuffer();
  if (buf == nullptr) return;
  // The flush works on the top buffer, so it has to come before the pop.
  dprintfFlush();
  setThreadDumpBuffer(buf->prev);
  delete buf;
}

void dcflush(int connection) {
  DumpBuffer* buf = threadDumpBuffer();
  if (buf == nullptr || buf->connection == connection) dprintfFlush();
}

void dprintfFlush() {
  DumpBuffer* buf = threadDumpBuffer();
  // While a stream is set, text already buffered stays where it is.
  if (threadDumpStream() != nullptr || buf == nullptr || buf->connection < 0 || buf->pos == 0)
    return;
  connPrinter(buf->connection, buf->text);
  buf->pos = 0;
  buf->text[0] = '\0';
}
