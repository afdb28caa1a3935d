#pragma once
// Trusted clusters and keys: one record per cluster known to a group (its
// name, id, port and public key) or per key read from a key file, in a
// singly linked list. Keys are compared as byte strings. The list's owner
// guards it.

#include <cstdint>
#include <utility>

#include "classes/basic/Errno.h"

struct ClusterInfo {
  ClusterInfo() = default;
  ~ClusterInfo();
  ClusterInfo(const ClusterInfo&) = delete;
  ClusterInfo& operator=(const ClusterInfo&) = delete;

  char* name = nullptr;  // none for a key read from a file
  uint64_t clusterId = 0;
  int32_t tcpPort = 0;
  int32_t keyLen = 0;
  char* key = nullptr;  // DER bytes, heap
  uint32_t seen = 0;
  ClusterInfo* next = nullptr;
};

class ClusterInfoList {
 public:
  ClusterInfoList() = default;
  ~ClusterInfoList() { removeAll(); }
  ClusterInfoList(const ClusterInfoList&) = delete;
  ClusterInfoList& operator=(const ClusterInfoList&) = delete;

  void insert(ClusterInfo* ci);
  // Adds a copy when no record has the id: 0, or 12 without memory.
  Errno add(const char* name, uint64_t id, int port, int keyLen, const char* key);
  // Reads every key of the file; the keys read before an error stay.
  Errno addFromFile(const char* path);
  Errno remove(uint64_t id);  // 22 when none has it
  void removeAllBut(uint64_t id);
  void removeUnseen();
  void removeAll();
  bool contains(uint64_t id) const;
  bool contains(int keyLen, const char* key) const;
  ClusterInfo* find(uint64_t id) const;
  ClusterInfo* getHead() const { return head_; }
  void swap(ClusterInfoList& other) { std::swap(head_, other.head_); }
  bool isEmpty() const { return head_ == nullptr; }

 private:
  template <typename Pred>
  void removeIf(Pred drop);
  ClusterInfo* head_ = nullptr;
};
