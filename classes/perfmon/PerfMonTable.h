#pragma once
// Named counters in chained tables of 64 entries in the shared pool, where
// other processes and the monitoring code read them without locking: a
// reader notices changes by the chain's version and by an entry's use count,
// which is odd while the entry is in use. Two chains of the same design
// exist: PerfMonTable, published in the shared-segment header, and
// MBPerfMonTable, for the per-file-system counters.
//
// Lock order: each chain's tMutex before StoragePool::poolMutex.

#include <cstddef>
#include <cstdint>

#include "tasking/sync/LockRanks.h"

// A 64-bit integer (low word first, high word second), a 32-bit integer in
// the first word, or a double.
union perfMonValue {
  int64_t int64Val;
  int32_t int32Val;
  double doubleVal;
  uint32_t words[2];
};
using mbperfMonValue = perfMonValue;

enum perfMonType : uint32_t {
  perfMonInt64 = 0,
  perfMonInt32 = 1,
  perfMonDouble = 2,
};
using mbperfMonType = perfMonType;

// Lives in the shared pool; layout pinned below.
struct PerfMonEntry {
  static constexpr uint32_t CountMask = 0x3FFFFFFF;
  static constexpr int TypeShift = 30;

  perfMonValue value;
  char* name;             // a copy in the shared pool; while free: the next free entry
  uint32_t typeAndCount;  // bits 31-30 type, 29-0 use count (odd: in use)

  perfMonType type() const { return static_cast<perfMonType>(typeAndCount >> TypeShift); }
  uint32_t useCount() const { return typeAndCount & CountMask; }
  bool inUse() const { return (useCount() & 1) != 0; }
  void raiseCount() { typeAndCount = (typeAndCount & ~CountMask) | ((useCount() + 1) & CountMask); }

  void display() const;  // dump output
};
using MBPerfMonEntry = PerfMonEntry;

static_assert(sizeof(perfMonValue) == 8);
static_assert(offsetof(PerfMonEntry, value) == 0 && offsetof(PerfMonEntry, name) == 8);
static_assert(offsetof(PerfMonEntry, typeAndCount) == 16 && sizeof(PerfMonEntry) == 24);

// One table of a chain; Self holds the chain's class state (origin, version,
// mutex) and its policy on failures.
template <class Self>
class PerfMonChain {
 public:
  static constexpr int EntriesPerTable = 64;

  // With lock set, works under the chain's mutex; the first table becomes the origin.
  explicit PerfMonChain(unsigned lock);

  // The entry that now holds the counter, or none.
  static PerfMonEntry* addPerfMonItem(const char* name, perfMonType type, perfMonValue value);
  // Frees an entry; none is ignored.
  static void deletePerfMonItem(PerfMonEntry* e);

  // Forgets the chain, as when the segment that held it is gone: the next
  // table constructed becomes the origin.
  static void forgetChain();

  PerfMonEntry entries[EntriesPerTable];
  PerfMonEntry* freeHeadP;
  Self* nextTableP;

 protected:
  static void initMutex();
  static Self* newTableM();
  static Self* tableOfM(const PerfMonEntry* e);
};

class PerfMonTable : public PerfMonChain<PerfMonTable> {
 public:
  explicit PerfMonTable(unsigned lock) : PerfMonChain(lock) {}

  static void display();  // dump output

  // The words of the segment header through which readers outside the daemon
  // find the chain; none until the segment layout points this at them.
  struct Anchor {
    PerfMonTable* tblOriginP;
    int32_t version;
  };
  static Anchor* anchorP;

  static PerfMonTable* tblOriginP;
  static int32_t version;
  static RankedMutex<RankPerfMonTable> tMutex;

 private:
  friend class PerfMonChain<PerfMonTable>;
  static constexpr MutexName TableMutexName = MutexNamePerfMonTable;
  static bool mutexReady;
  static void publishM();
  static constexpr bool NameBeforeTable = true;  // a failed add leaves the chain as it was
  static void noTableM() {}
  static char* noNameM() { return nullptr; }
  static bool ownsName(const char*) { return true; }
};

class MBPerfMonTable : public PerfMonChain<MBPerfMonTable> {
 public:
  explicit MBPerfMonTable(unsigned lock) : PerfMonChain(lock) {}

  static MBPerfMonTable* tblOriginP;
  static int32_t version;
  static RankedMutex<RankMBPerfMonTable> tMutex;
  static int32_t numFails;  // failed table and name allocations
  static char defaultName[];

 private:
  friend class PerfMonChain<MBPerfMonTable>;
  static constexpr MutexName TableMutexName = MutexNameMBPerfMonTable;
  static bool mutexReady;
  static void publishM() {}
  static constexpr bool NameBeforeTable = false;
  static void noTableM() { numFails++; }
  static char* noNameM() {
    numFails++;
    return defaultName;
  }
  static bool ownsName(const char* n) { return n != defaultName; }
};

static_assert(offsetof(PerfMonTable, freeHeadP) == 64 * sizeof(PerfMonEntry));
static_assert(sizeof(PerfMonTable) == 64 * sizeof(PerfMonEntry) + 16);
static_assert(sizeof(MBPerfMonTable) == sizeof(PerfMonTable));

// Entries that a file system's counters point at when registering failed.
struct Int64MBPerfMonItem {
  static MBPerfMonEntry defaultEntry;
};
struct Int32MBPerfMonItem {
  static MBPerfMonEntry defaultEntry;
};
struct DblMBPerfMonItem {
  static MBPerfMonEntry defaultEntry;
};
