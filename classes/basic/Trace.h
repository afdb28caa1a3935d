#pragma once
// Trace points. A point of class c and threshold n is written only when the
// level byte of c is at least n; the test comes before any argument is built.
// PROVISIONAL: the record writers drop everything until the trace device
// stand-in is built.

#include <cstdint>

enum TraceClass : int {
  TRC_ALLOC = 0, TRC_ALLOCMGR, TRC_BASIC, TRC_BRL, TRC_CLEANUP, TRC_CMD, TRC_DEFRAG,
  TRC_DFS, TRC_DISK, TRC_DMAPI, TRC_DS, TRC_ERRLOG, TRC_FS, TRC_FSCK, TRC_ENTRYEXIT,
  TRC_IO, TRC_KLOCKL, TRC_KQVFS, TRC_LOCK, TRC_LOG, TRC_MALLOC, TRC_MB, TRC_MEMMGR,
  TRC_MNODE, TRC_MSG, TRC_MUTEX, TRC_PERFMON, TRC_PGALLOC, TRC_PIN, TRC_PIT, TRC_QUOTA,
  TRC_KQ, TRC_TASKING, TRC_THREAD, TRC_TM, TRC_ZV, TRC_USER1, TRC_USER2, TRC_VNODE,
  TRC_VNOP, TRC_BLOCK, TRC_DENTRY, TRC_IALLOC, TRC_FILE, TRC_SUPER, TRC_SHARED, TRC_NSD,
  TRC_DISKLEASE, TRC_SMB, TRC_EVENTSEXPORTER, TRC_SEC, TRC_PYXOLON, TRC_KERNEL, TRC_QEPMON,
  TRC_NCLASSES  // 54
};

constexpr uint32_t TRACE_NO_STRING = 250;
constexpr uint32_t TRACE_INT64 = 251;
constexpr uint32_t TRACE_TEXT = 252;

// The level bytes in force (private until the shared segment exists).
extern unsigned char* TraceFlagsP;

void _STrace(uint32_t id, int wordCount, uint32_t stringPosition, ...);
void _XTrace(uint32_t id, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline bool traceOn(int cls, int level) { return TraceFlagsP[cls] >= level; }

// TRACE(class, level, id, words...): a record of plain 32-bit words.
#define TRACE(cls, level, id, ...)                                              \
  do {                                                                          \
    if (traceOn((cls), (level))) {                                              \
      const uint32_t trcWords_[] = {0u __VA_OPT__(, ) __VA_ARGS__};             \
      _STraceWords((id), trcWords_ + 1, sizeof(trcWords_) / sizeof(uint32_t) - 1); \
    }                                                                           \
  } while (0)

void _STraceWords(uint32_t id, const uint32_t* words, int count);
