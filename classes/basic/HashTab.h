#pragma once
// A chained hash table on a 32-bit key. The objects embed their links; the
// table owns only its bucket array.

#include <cstdint>

#include "classes/basic/Errno.h"

struct HashObj {
  uint32_t key = 0;
  HashObj* next = nullptr;
};

class HashTab {
 public:
  // 12 in *err when the bucket array cannot be allocated.
  HashTab(unsigned n, Errno* err);
  ~HashTab();
  HashTab(const HashTab&) = delete;
  HashTab& operator=(const HashTab&) = delete;

  // The sum of the key's four bytes, modulo n.
  static unsigned hash_func(unsigned key, unsigned n);

  // At the head of its bucket's chain; returns the bucket index.
  unsigned insert(HashObj* obj);
  HashObj* find(unsigned key) const;
  // Unlinks the first object with the key: 0, or -1 when there is none.
  int remove(unsigned key);

  unsigned nBuckets = 0;
  HashObj** buckets = nullptr;
};
