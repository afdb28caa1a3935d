#pragma once
// Dump output: the text of dump and debug commands. It goes to the thread's
// dump stream while one is set (a dump to a file), else to a command
// connection, collected in the thread's top dump buffer and sent in pieces.

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "classes/basic/Errno.h"

// One dump in progress on a thread.
struct DumpBuffer {
  int32_t connection;  // the command connection's socket; negative for none
  uint32_t pos;        // write position in text
  DumpBuffer* prev;    // the buffer below this one on the thread's stack
  char text[4000];
};

// Text at or past this fill is sent before more is added.
constexpr uint32_t DUMP_FLUSH_MARK = 3991;
// Longest text of one dump call.
constexpr int DUMP_TEXT_MAX = 2047;

int dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dcprintf(int connection, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The body of both. (The C library already has a vdprintf of this very
// signature, so ours carries the connection in its name.)
int vdcprintf(int connection, const char* format, va_list arguments);

// Pushes a dump buffer for the connection: E_NOMEM, and the stack as it was,
// when none could be had. The output of a command without its buffer would
// be lost, so the command fails instead.
Errno dprintfInit(int connection);
void dprintfTerm();
void dcflush(int connection);
void dprintfFlush();

// A descriptor that the calling thread's dump output is written to
// directly, before any stream or buffer (-1: none). Formatting into the
// stack and write() allocate nothing and take no lock, so a fatal-signal
// handler can dump this way.
int threadDumpFd();
void setThreadDumpFd(int fd);
// Texts written to such descriptors so far, by every thread: a dump that
// has stopped making progress shows as a count that no longer moves.
uint64_t dumpFdWrites();

// The calling thread's dump stream and dump-buffer stack.
FILE* threadDumpStream();
void setThreadDumpStream(FILE* stream);
DumpBuffer* threadDumpBuffer();
void setThreadDumpBuffer(DumpBuffer* top);

// Sends one text to a command connection, as cprintf(connection, -1, -1, "%s",
// text) does. Null restores the built-in printer, which knows only the
// console descriptors 1 and 2 and the silent -1.
using DumpConnPrinter = Errno (*)(int connection, const char* text);
void setDumpConnPrinter(DumpConnPrinter printer);
