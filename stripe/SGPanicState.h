#pragma once
// A file system's panic on this node: the mark that it is unusable here,
// its first reason, whether its message was printed, and the panics of the
// file system seen per node (StripeGroup::SGPanic raises the exceptions that
// act on it, SGPanic.cpp).
//
// Lock: none for the mark and the reason, which every transfer reads:
// atomic words, set once until the cleanup clears them (no use is left
// then). The per-node counts change under SGTableMutex.

#include <cstdint>

#include "classes/basic/Errno.h"

constexpr int SGMaxPanicNodes = 4096;

class SGPanicState {
 public:
  bool isPanicked() const { return __atomic_load_n(&panicked, __ATOMIC_RELAXED) != 0; }
  // Marks the file system panicked; true when it was not before. The first
  // reason stays: *firstReason (when given) is the one already there, or 0.
  bool markPanicked(Errno reason, Errno* firstReason = nullptr);
  // The panic count of a node number; 0 outside the table.
  uint32_t panicCountOf(int nodeNumber) const;
  // Nodes with a panic counted.
  int nPanicNodes() const;
  // Counts one panic of the file system on a node number (outside the
  // table: ignored). Caller holds SGTableMutex.
  void countPanicOfM(int nodeNumber);
  void clearPanicState();
  // The first reason, 0 until a panic gives one.
  Errno firstPanicReason() const { return __atomic_load_n(&panicReason, __ATOMIC_RELAXED); }
  // Whether the panic's message was printed (the command that prints it
  // first says so).
  bool panicMsgWasPrinted() const { return __atomic_load_n(&panicMsgPrinted, __ATOMIC_RELAXED) != 0; }
  void notePanicMsgPrinted() { __atomic_store_n(&panicMsgPrinted, 1, __ATOMIC_RELAXED); }

 private:
  int32_t panicked = 0;
  Errno panicReason = 0;
  int32_t panicMsgPrinted = 0;
  int32_t panicCountByNode[SGMaxPanicNodes] = {};
};
