/*
 * Links each cursor into its anchor's list so that fix can reach it, and unlinks it in end.
 */
#include "classes/basic/Iterator.h"

#include <cstddef>
#include <new>

#include "classes/basic/LogAssert.h"

Iterator* IteratorAnchor::newIterator(void* first) {
  Iterator* it = new (std::nothrow) Iterator(this, first, activeP);
  if (it != nullptr) activeP = it;
  return it;
}

void IteratorAnchor::fix(void* old, void* replacement) {
  for (Iterator* it = activeP; it != nullptr; it = it->nextIterP)
    if (it->currentP == old) it->currentP = replacement;
}

Iterator::~Iterator() { LOGASSERT(anchorP == NULL); }

void* Iterator::getNext() {
  void* elem = currentP;
  // Stepping ahead first lets the caller remove elem: the cursor no longer stands on it.
  if (elem != nullptr) currentP = anchorP->nextP(elem);
  return elem;
}

void Iterator::end() {
  Iterator** iterPP = &anchorP->activeP;
  while (*iterPP != nullptr && *iterPP != this) iterPP = &(*iterPP)->nextIterP;
  LOGASSERT(*iterPP != NULL);
  *iterPP = nextIterP;
  // The destructor asserts a null anchor, so it is cleared before the delete.
  anchorP = nullptr;
  nextIterP = nullptr;
  delete this;
}
