/*
 * Hands out and takes back named counters in chained tables in shared memory. An add walks the
 * chain from its origin to the first table with a free entry, appends a table if there is none,
 * and fills the entry; a delete puts it back on its table's free list, which runs through the name
 * fields of the free entries. Both work under the chain's mutex, then raise the version and
 * publish it for readers that take no lock. One template serves both chains, which differ through
 * the static hooks of Self.
 */
#include "classes/perfmon/PerfMonTable.h"

#include <cstring>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"
#include "pagemgr/StoragePool.h"

// Lock order: each chain's tMutex before StoragePool::poolMutex.

namespace {

char defaultEntryName[] = "default entry name";

// The type alone, with a use count of zero: perfMonDouble (2) gives 0x80000000.
inline uint32_t typeBits(perfMonType t) {
  return static_cast<uint32_t>(t) << PerfMonEntry::TypeShift;
}

char* copyName(const char* name) {
  size_t len = strlen(name) + 1;
  char* copy = static_cast<char*>(sharedAlloc(static_cast<int>(len), mdLong, muGeneral));
  if (copy != nullptr) memcpy(copy, name, len);
  return copy;
}

}  // namespace

PerfMonTable::Anchor* PerfMonTable::anchorP = nullptr;
PerfMonTable* PerfMonTable::tblOriginP = nullptr;
int32_t PerfMonTable::version = 0;
RankedMutex<RankPerfMonTable> PerfMonTable::tMutex;
bool PerfMonTable::mutexReady = false;

MBPerfMonTable* MBPerfMonTable::tblOriginP = nullptr;
int32_t MBPerfMonTable::version = 0;
RankedMutex<RankMBPerfMonTable> MBPerfMonTable::tMutex;
int32_t MBPerfMonTable::numFails = 0;
char MBPerfMonTable::defaultName[] = "default mbperf mon name";
bool MBPerfMonTable::mutexReady = false;

// These entries lie outside every table and their names are not pool memory; deletePerfMonItem
// recognizes them because tableOfM finds no owner.
MBPerfMonEntry Int64MBPerfMonItem::defaultEntry = {{0}, defaultEntryName, typeBits(perfMonInt64)};
MBPerfMonEntry Int32MBPerfMonItem::defaultEntry = {{0}, defaultEntryName, typeBits(perfMonInt32)};
MBPerfMonEntry DblMBPerfMonItem::defaultEntry = {{0}, defaultEntryName, typeBits(perfMonDouble)};

void PerfMonTable::publishM() {
  if (anchorP == nullptr) return;
  anchorP->tblOriginP = tblOriginP;
  anchorP->version = version;
}

// ---- The chain ----------------------------------------------------------------

template <class Self>
void PerfMonChain<Self>::initMutex() {
  // The first table is built during start-up, before other threads exist.
  if (!Self::mutexReady) {
    Self::tMutex.init(Self::TableMutexName);
    Self::mutexReady = true;
  }
}

template <class Self>
PerfMonChain<Self>::PerfMonChain(unsigned lock) {
  initMutex();
  if (lock) Self::tMutex.acquire();
  memset(static_cast<void*>(entries), 0, sizeof entries);
  nextTableP = nullptr;
  // Only an empty chain takes the new table as its origin. A later table is linked by
  // addPerfMonItem, not here.
  if (Self::tblOriginP == nullptr) {
    Self::tblOriginP = static_cast<Self*>(this);
    Self::version = 0;
    Self::publishM();
  }
  // Threads the free list through the names: entry 0 points to 1, and so on to 63, which ends it.
  // A fresh table therefore fills in slot order.
  for (int i = 0; i < EntriesPerTable - 1; i++)
    entries[i].name = reinterpret_cast<char*>(&entries[i + 1]);
  entries[EntriesPerTable - 1].name = nullptr;
  freeHeadP = &entries[0];
  Self::version++;
  Self::publishM();
  if (lock) Self::tMutex.release();
}

// Chain mutex held: a new empty table, constructed without taking it again.
template <class Self>
Self* PerfMonChain<Self>::newTableM() {
  void* mem = sharedAlloc(sizeof(Self), mdLong, muGeneral);
  if (mem == nullptr) return nullptr;
  TRACE(TRC_PERFMON, 2, TrcNewTable, static_cast<uint32_t>(Self::version));
  return new (mem) Self(0);
}

template <class Self>
Self* PerfMonChain<Self>::tableOfM(const PerfMonEntry* e) {
  for (Self* t = Self::tblOriginP; t != nullptr; t = t->nextTableP)
    if (e >= t->entries && e < t->entries + EntriesPerTable) return t;
  return nullptr;
}

template <class Self>
PerfMonEntry* PerfMonChain<Self>::addPerfMonItem(const char* name, perfMonType type,
                                                 perfMonValue value) {
  initMutex();
  ThMutexHolder hold(&Self::tMutex);
  char* nameCopy = nullptr;
  // The two chains treat a missing name differently. PerfMonTable copies it first and fails before
  // touching the chain; MBPerfMonTable copies it later and falls back to its default name.
  if (Self::NameBeforeTable) {
    nameCopy = copyName(name);
    if (nameCopy == nullptr) {
      TRACE(TRC_PERFMON, 1, TrcAddFailed, 1u);
      return nullptr;
    }
  }

  Self* last = nullptr;
  Self* t = Self::tblOriginP;
  // Freed slots are reused before the chain grows. If all tables are full, last ends up at the
  // tail.
  while (t != nullptr && t->freeHeadP == nullptr) {
    last = t;
    t = t->nextTableP;
  }
  if (t == nullptr) {
    t = newTableM();
    if (t == nullptr) {
      if (nameCopy != nullptr) sharedFree(nameCopy, muGeneral);
      Self::noTableM();
      TRACE(TRC_PERFMON, 1, TrcAddFailed, 2u);
      return nullptr;
    }
    if (last != nullptr) last->nextTableP = t;  // else it made itself the origin
  }

  if (!Self::NameBeforeTable) {
    nameCopy = copyName(name);
    if (nameCopy == nullptr) nameCopy = Self::noNameM();
  }

  PerfMonEntry* e = t->freeHeadP;
  // The link to the next free entry lives in name, so it must be read before the name is stored.
  t->freeHeadP = reinterpret_cast<PerfMonEntry*>(e->name);
  e->name = nameCopy;
  e->value = value;
  // The old count survives reuse, so a reader can tell the new counter from the old: 1 in first
  // use, 2 when freed, 3 when reused. It turns odd only after name and value are set.
  e->typeAndCount = typeBits(type) | (e->typeAndCount & PerfMonEntry::CountMask);
  e->raiseCount();
  Self::version++;
  Self::publishM();
  return e;
}

template <class Self>
void PerfMonChain<Self>::deletePerfMonItem(PerfMonEntry* e) {
  if (e == nullptr) return;
  initMutex();
  ThMutexHolder hold(&Self::tMutex);
  // Sampled first, since raising the count flips its parity.
  bool wasInUse = e->inUse();
  e->raiseCount();
  Self::version++;
  Self::publishM();
  Self* t = tableOfM(e);
  if (t == nullptr) return;  // a default entry: nothing of ours to give back
  // Pushing a free entry again would hand it out twice.
  LOGASSERT(wasInUse);
  // The shared default name is not pool memory and must not be freed.
  if (e->name != nullptr && Self::ownsName(e->name)) sharedFree(e->name, muGeneral);
  e->name = reinterpret_cast<char*>(t->freeHeadP);
  t->freeHeadP = e;
}

template <class Self>
void PerfMonChain<Self>::forgetChain() {
  initMutex();
  ThMutexHolder hold(&Self::tMutex);
  // The tables are neither read nor freed, as their memory may be gone. publishM still writes
  // through anchorP, which must be null or point to mapped memory.
  Self::tblOriginP = nullptr;
  Self::version = 0;
  Self::publishM();
}

// The member templates are defined only in this source, so other sources link against these two
// instantiations.
template class PerfMonChain<PerfMonTable>;
template class PerfMonChain<MBPerfMonTable>;

// ---- Dumps --------------------------------------------------------------------

void PerfMonEntry::display() const {
  switch (type()) {
    case perfMonInt64:
      // High word, then low word, not one decimal number: 4294967301 prints as 1:000000005.
      dprintf("Int64 %d:%09d ", static_cast<int>(value.words[1]),
              static_cast<int>(value.words[0]));
      break;
    case perfMonInt32:
      dprintf("Int32 %d ", value.int32Val);
      break;
    case perfMonDouble:
      dprintf("Double %f ", value.doubleVal);
      break;
    default:
      dprintf("Unknown data type ");
      return;
  }
  // Prints 0 during an entry's first use and 1 once it has been freed or reused.
  dprintf("Version %d ", useCount() > 1 ? 1 : 0);
  dprintf("Name %s\n", name);
}

void PerfMonTable::display() {
  initMutex();
  ThMutexHolder hold(&tMutex);
  dprintf("\nPerfMonTable:\n");
  dprintf(" Version: %d\n", version);
  for (PerfMonTable* t = tblOriginP; t != nullptr; t = t->nextTableP) {
    dprintf("\n  New Table\n");
    for (int i = 0; i < EntriesPerTable; i++) {
      // A free entry's name is a link, not text, and must not be printed.
      if (!t->entries[i].inUse()) continue;
      dprintf("    slot %d: ", i);
      t->entries[i].display();
    }
  }
}
