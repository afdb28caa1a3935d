/*
 * Keeps a singly linked list of heap records, each owned by the list from insertion until a
 * removal deletes it. Records come in through add, which copies one cluster's data if its id is
 * new, or through addFromFile, which makes one record per key and leaves its id 0. The removals
 * share one unlinking loop and differ only in the predicate they give it.
 */
#include "cfgmgr/ClusterInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/Console.h"
#include "classes/basic/ErrnoText.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/KeyFile.h"
#include "classes/zvcomm/SecurityImp.h"

ClusterInfo::~ClusterInfo() {
  free(name);
  free(key);
}

void ClusterInfoList::insert(ClusterInfo* ci) {
  ci->next = head_;
  head_ = ci;
}

Errno ClusterInfoList::add(const char* name, uint64_t id, int port, int keyLen, const char* key) {
  // A known id counts as success and changes nothing: a new port or key for it is dropped, so a
  // caller that wants to replace a record removes it first.
  if (contains(id)) return E_OK;
  ClusterInfo* ci = new (std::nothrow) ClusterInfo;
  if (ci == nullptr) return E_NOMEM;
  ci->clusterId = id;
  ci->tcpPort = port;
  if (name != nullptr && (ci->name = strdup(name)) == nullptr) {
    delete ci;
    return E_NOMEM;
  }
  if (keyLen > 0 && key != nullptr) {
    ci->key = static_cast<char*>(malloc(size_t(keyLen)));
    if (ci->key == nullptr) {
      delete ci;
      return E_NOMEM;
    }
    memcpy(ci->key, key, size_t(keyLen));
    ci->keyLen = keyLen;
  }
  insert(ci);
  return E_OK;
}

Errno ClusterInfoList::addFromFile(const char* path) {
  Errno e = E_OK;
  FILE* f = openKeyFile(path, &e);
  if (f == nullptr) {
    char text[256];
    consprintf(stdout, "Unable to load keys from %s, err %d.\n", path, e);
    consprintf(stdout, "%s\n", errnoText(e, text, sizeof text));
    return e;
  }
  Errno rc = E_OK;
  int count = 0;
  for (;;) {
    // End of file, with nothing but blanks after the last key.
    int c;
    while ((c = fgetc(f)) != EOF && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
    }
    if (c == EOF) break;
    // The character that ended the blanks belongs to the next key, so it goes back for
    // getKeyFromFile.
    ungetc(c, f);
    ClusterInfo* ci = new (std::nothrow) ClusterInfo;
    if (ci == nullptr) {
      rc = E_NOMEM;
      break;
    }
    int len = 0;
    char* bytes = nullptr;
    rc = secImp != nullptr ? secImp->getKeyFromFile(f, &len, &bytes) : E_SEC_LIBRARY;
    if (rc != E_OK) {
      delete ci;
      break;
    }
    ci->keyLen = len;
    ci->key = bytes;
    // insert, not add: every key of a file has id 0, and add would drop the second one as already
    // known.
    insert(ci);
    count++;
  }
  if (rc != E_OK) {
    char text[256];
    consprintf(stdout, "Unable to load keys from %s, err %d.\n", path, rc);
    consprintf(stdout, "%s", errnoText(rc, text, sizeof text));
  }
  fclose(f);
  TRACE(TRC_ZV, 2, 0x30312501u, uint32_t(count), uint32_t(rc));
  return rc;
}

template <typename Pred>
void ClusterInfoList::removeIf(Pred drop) {
  // pp is the link that leads to the current record, so the head needs no special case. After a
  // removal pp stays put: when the first of three records is dropped, head_ leads to the second,
  // which is tested next.
  ClusterInfo** pp = &head_;
  while (*pp != nullptr) {
    ClusterInfo* ci = *pp;
    if (drop(ci)) {
      *pp = ci->next;
      delete ci;
    } else {
      pp = &ci->next;
    }
  }
}

Errno ClusterInfoList::remove(uint64_t id) {
  if (!contains(id)) return E_INVAL;
  bool done = false;
  removeIf([&](const ClusterInfo* ci) {
    // Ids can repeat, as keys from a file all have 0; done limits the removal to the first match
    // from the head.
    if (done || ci->clusterId != id) return false;
    done = true;
    return true;
  });
  return E_OK;
}

void ClusterInfoList::removeAllBut(uint64_t id) {
  removeIf([&](const ClusterInfo* ci) { return ci->clusterId != id; });
}

void ClusterInfoList::removeUnseen() {
  removeIf([](const ClusterInfo* ci) { return ci->seen == 0; });
}

void ClusterInfoList::removeAll() {
  removeIf([](const ClusterInfo*) { return true; });
}

ClusterInfo* ClusterInfoList::find(uint64_t id) const {
  for (ClusterInfo* ci = head_; ci != nullptr; ci = ci->next)
    if (ci->clusterId == id) return ci;
  return nullptr;
}

bool ClusterInfoList::contains(uint64_t id) const { return find(id) != nullptr; }

// The lengths are compared first so that memcmp stays within the stored key, and keyLen > 0 leaves
// out records without a key, whose pointer is null.
bool ClusterInfoList::contains(int keyLen, const char* key) const {
  for (ClusterInfo* ci = head_; ci != nullptr; ci = ci->next)
    if (ci->keyLen == keyLen && keyLen > 0 && memcmp(ci->key, key, size_t(keyLen)) == 0)
      return true;
  return false;
}
