#include "tasking/sync/LockOrder.h"

#include "classes/basic/LogAssert.h"

namespace {

// The ranked mutexes a thread holds, in the order taken. A thread never
// holds more than a few; past the table's end they are not followed.
struct Held {
  int rank;
  const void* lock;
  const char* name;
};
constexpr int MaxHeld = 16;
thread_local Held held[MaxHeld];
thread_local int nHeld = 0;

}  // namespace

void lockOrderTaking(int rank, const char* name) {
  for (int i = 0; i < nHeld && i < MaxHeld; i++) {
    const Held& h = held[i];
    LOGASSERT_DATA(h.rank <= rank,
                   "lock order: \"%s\" (rank %d) taken while holding \"%s\" (rank %d)", name,
                   rank, h.name, h.rank);
  }
}

void lockOrderTaken(int rank, const void* m, const char* name) {
  if (nHeld < MaxHeld) held[nHeld] = Held{rank, m, name};
  nHeld++;
}

void lockOrderGiving(const void* m, const char* name) {
  // The latest entry of m: a mutex given up out of order leaves the others.
  for (int i = (nHeld < MaxHeld ? nHeld : MaxHeld) - 1; i >= 0; i--) {
    if (held[i].lock != m) continue;
    for (int j = i + 1; j < nHeld && j < MaxHeld; j++) held[j - 1] = held[j];
    nHeld--;
    return;
  }
  // Past the table's end a holder cannot be told apart.
  LOGASSERT_DATA(nHeld > MaxHeld, "lock order: \"%s\" released by a thread that does not hold it",
                 name);
  nHeld--;
}
