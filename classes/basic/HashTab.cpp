/*
 * Chains caller-owned objects off hashed buckets through their own next fields, so inserting and
 * removing allocate nothing. Duplicate keys are kept, the newest found and removed first.
 */
#include "classes/basic/HashTab.h"

#include <new>

HashTab::HashTab(unsigned n, Errno* err) {
  buckets = new (std::nothrow) HashObj*[n]();
  if (buckets == nullptr) {
    *err = E_NOMEM;
    return;
  }
  nBuckets = n;
  *err = E_OK;
}

HashTab::~HashTab() { delete[] buckets; }

unsigned HashTab::hash_func(unsigned key, unsigned n) {
  // Key 0x01020304 sums to 10; with 7 buckets it goes to bucket 3.
  return ((key & 0xFF) + ((key >> 8) & 0xFF) + ((key >> 16) & 0xFF) + (key >> 24)) % n;
}

unsigned HashTab::insert(HashObj* obj) {
  unsigned b = hash_func(obj->key, nBuckets);
  obj->next = buckets[b];
  buckets[b] = obj;
  return b;
}

HashObj* HashTab::find(unsigned key) const {
  for (HashObj* o = buckets[hash_func(key, nBuckets)]; o != nullptr; o = o->next)
    if (o->key == key) return o;
  return nullptr;
}

int HashTab::remove(unsigned key) {
  // link addresses the pointer leading to the object, so a chain's head unlinks like any other.
  for (HashObj** link = &buckets[hash_func(key, nBuckets)]; *link != nullptr;
       link = &(*link)->next) {
    HashObj* o = *link;
    if (o->key == key) {
      *link = o->next;
      o->next = nullptr;
      return 0;
    }
  }
  return -1;
}
