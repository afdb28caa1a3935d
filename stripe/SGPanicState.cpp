/*
 * Keeps the panic mark, the first reason and the per-node counts as separate words, so a reader
 * can see the mark before its reason is stored.
 */
#include "stripe/SGPanicState.h"

#include <cstring>

bool SGPanicState::markPanicked(Errno reason, Errno* firstReason) {
  const bool before = __atomic_exchange_n(&panicked, 1, __ATOMIC_RELAXED) != 0;
  Errno old = 0;
  // Succeeds only while the stored reason is 0, leaving old at 0; otherwise old receives the
  // stored one: with 5 stored and 7 passed, 5 stays and is returned.
  __atomic_compare_exchange_n(&panicReason, &old, reason, false, __ATOMIC_RELAXED,
                              __ATOMIC_RELAXED);
  if (firstReason != nullptr) *firstReason = old;
  return !before;
}

uint32_t SGPanicState::panicCountOf(int nodeNumber) const {
  if (nodeNumber < 0 || nodeNumber >= SGMaxPanicNodes) return 0;
  return uint32_t(panicCountByNode[nodeNumber]);
}

void SGPanicState::countPanicOfM(int nodeNumber) {
  if (nodeNumber >= 0 && nodeNumber < SGMaxPanicNodes) panicCountByNode[nodeNumber]++;
}

int SGPanicState::nPanicNodes() const {
  int n = 0;
  for (int c : panicCountByNode)
    if (c >= 1) n++;
  return n;
}

void SGPanicState::clearPanicState() {
  __atomic_store_n(&panicked, 0, __ATOMIC_RELAXED);
  panicReason = 0;
  panicMsgPrinted = 0;
  memset(panicCountByNode, 0, sizeof panicCountByNode);
}
