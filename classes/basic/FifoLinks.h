#pragma once
// A first-in first-out list threaded through its elements' next pointers,
// kept as a head and a tail that their owner holds (and guards). No state.

template <typename T>
void fifoAppend(T*& head, T*& tail, T* e) {
  e->next = nullptr;
  (tail != nullptr ? tail->next : head) = e;
  tail = e;
}

// The first element, taken off; null when there is none.
template <typename T>
T* fifoTake(T*& head, T*& tail) {
  T* e = head;
  if (e == nullptr) return nullptr;
  head = e->next;
  if (head == nullptr) tail = nullptr;
  e->next = nullptr;
  return e;
}
