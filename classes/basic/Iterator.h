#pragma once
// Cursors over a list that other threads may shrink while it is walked. The
// list's anchor knows every cursor on it, and whoever removes or replaces an
// element calls fix, which moves the cursors off the old element. All calls
// are made with the list's mutex held; the anchor takes no lock itself, and a
// walker may drop the mutex between calls.

class ThMutex;
class Iterator;

class IteratorAnchor {
 public:
  using NextFn = void* (*)(void* elem);

  IteratorAnchor(ThMutex* mutex, NextFn next) : listMutexP(mutex), nextP(next) {}
  ~IteratorAnchor() {}
  IteratorAnchor(const IteratorAnchor&) = delete;
  IteratorAnchor& operator=(const IteratorAnchor&) = delete;

  // A new cursor at first, or none when no memory is left.
  Iterator* newIterator(void* first);
  // Every cursor on old moves to replacement (the next element when old is removed).
  void fix(void* old, void* replacement);

  ThMutex* listMutexP;
  NextFn nextP;
  Iterator* activeP = nullptr;
};

class Iterator {
 public:
  Iterator() = default;
  Iterator(IteratorAnchor* anchor, void* current, Iterator* next)
      : anchorP(anchor), currentP(current), nextIterP(next) {}
  // Cursors are finished with end(); one still anchored is a broken invariant.
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // The current element, stepping to the one after it; none at the end.
  void* getNext();
  // Unlinks the cursor from its anchor and deletes it.
  void end();

  IteratorAnchor* anchorP = nullptr;
  void* currentP = nullptr;
  Iterator* nextIterP = nullptr;
};
