#pragma once
// A visit of the class table's active domains, each under its slot's
// shared hold for the call: every one, or only those this node serves.

#include "tm/TokenClass.h"

// fn(TokenClass*) returns false to end the visit.
template <typename Fn>
void visitActiveDomains(bool servedOnly, Fn fn) {
  if (TokenClassTable == nullptr) return;
  const int used = __atomic_load_n(&TokenClassTableUsed, __ATOMIC_ACQUIRE);
  for (int i = 0; i < used; i++) {
    TcClassSlot& s = TokenClassTable[i];
    if (__atomic_load_n(&s.tc, __ATOMIC_ACQUIRE) == nullptr) continue;
    s.lock.acquireShared();
    TokenClass* tc = s.tc;
    bool go = true;
    if (tc != nullptr && __atomic_load_n(&tc->tcRecoveryState, __ATOMIC_ACQUIRE) == tcActive &&
        (!servedOnly || (tc->hashTable != nullptr && tc->server == tc->getnodeid())))
      go = fn(tc);
    s.lock.releaseShared();
    if (!go) return;
  }
}
