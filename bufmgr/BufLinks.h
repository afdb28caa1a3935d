#pragma once
// Intrusive doubly linked lists of the page pool: its descriptor lists and
// buffer queues, and the sibling list of its descriptors. A list head is a
// link of its own: its next is the list's most-recent end (its head), its
// prev the least-recent end (its tail). A link on no list points to itself.
// The daemon and the kernel side walk the same lists in the shared segment;
// every change happens under the page allocator's mutex.

#include <cstddef>

namespace bufmgr {

struct DLink_t {
  DLink_t* next;
  DLink_t* prev;

  void init() { next = prev = this; }
  // For a head: the list is empty. For an element: it is on a list.
  bool isEmpty() const { return next == this; }
  bool onList() const { return next != this; }

  void insertAfter(DLink_t* at) {
    next = at->next;
    prev = at;
    at->next->prev = this;
    at->next = this;
  }
  void insertBefore(DLink_t* at) {
    prev = at->prev;
    next = at;
    at->prev->next = this;
    at->prev = this;
  }
  // At the most-recent end of head's list, or at its least-recent end.
  void pushHead(DLink_t* head) { insertAfter(head); }
  void pushTail(DLink_t* head) { insertBefore(head); }
  void remove() {
    prev->next = next;
    next->prev = prev;
    init();
  }
};

// The object that holds link l at byte offset off (an offsetof).
template <typename T>
T* linkOwner(DLink_t* l, size_t off) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(l) - off);
}

}  // namespace bufmgr
