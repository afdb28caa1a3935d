#pragma once
// Trace points. A point of class c and threshold n is written only when the
// level byte of c is at least n; the test comes before any argument is built.
// Each record is one write to the trace device (platform/trace opens it);
// while it is not open every record is dropped.

#include <atomic>
#include <cstdint>

#include "classes/basic/TraceIds.h"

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

// Where the level bytes in force are: private until the shared segment
// exists, in the segment while it does. Start-up and the cleanup repoint it
// while other threads read levels through it, so the pointer is atomic.
class TraceFlagsPointer {
 public:
  explicit constexpr TraceFlagsPointer(unsigned char* p) : p_(p) {}
  TraceFlagsPointer(const TraceFlagsPointer&) = delete;
  TraceFlagsPointer& operator=(unsigned char* p) {
    p_.store(p, std::memory_order_relaxed);
    return *this;
  }
  operator unsigned char*() const { return p_.load(std::memory_order_relaxed); }
  unsigned char& operator[](long i) const { return p_.load(std::memory_order_relaxed)[i]; }

 private:
  std::atomic<unsigned char*> p_;
};
extern TraceFlagsPointer TraceFlagsP;

// The trace device's descriptor; negative while not open.
extern int TraceDevHandle;

// Record layout: a header of 8 bytes, the words, and one optional string.
struct TraceRecordHeader {
  uint32_t id;              // trace-point identifier
  uint8_t wordCount;        // 32-bit words that follow
  uint8_t stringPosition;   // 0..19, TRACE_NO_STRING, TRACE_INT64 or TRACE_TEXT
  uint16_t stringLength;    // bytes of the string area, 0 without a string
};
static_assert(sizeof(TraceRecordHeader) == 8);
constexpr int TRACE_MAX_WORDS = 20;
constexpr int TRACE_STRING_BUDGET = 500;  // string characters plus 4 per word
constexpr int TRACE_TEXT_AREA = 504;      // formatted text records
constexpr int TRACE_MAX_RECORD = 8 + 4 * TRACE_MAX_WORDS + TRACE_STRING_BUDGET + 8;

void _STrace(uint32_t id, int wordCount, uint32_t stringPosition, ...);
void _XTrace(uint32_t id, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Levels change while other threads test them: one whole byte each way.
inline bool traceOn(int cls, int level) {
  return __atomic_load_n(&TraceFlagsP[cls], __ATOMIC_RELAXED) >= level;
}
inline void traceSetLevel(int cls, int level) {
  __atomic_store_n(&TraceFlagsP[cls], static_cast<unsigned char>(level), __ATOMIC_RELAXED);
}
inline void traceCopyLevels(unsigned char* to, const unsigned char* from, int n) {
  for (int i = 0; i < n; i++)
    __atomic_store_n(&to[i], __atomic_load_n(&from[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
}

// TRACE(class, level, id, words...): a record of plain 32-bit words.
#define TRACE(cls, level, id, ...)                                              \
  do {                                                                          \
    if (traceOn((cls), (level))) {                                              \
      const uint32_t trcWords_[] = {0u __VA_OPT__(, ) __VA_ARGS__};             \
      _STraceWords((id), trcWords_ + 1, sizeof(trcWords_) / sizeof(uint32_t) - 1); \
    }                                                                           \
  } while (0)

void _STraceWords(uint32_t id, const uint32_t* words, int count);

// Flushes the trace to its file (the panic path calls it before stopping).
void trc_fsync();
