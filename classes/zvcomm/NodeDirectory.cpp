/*
 * Passes cluster lookups and the lease tick through directoryHooks, and keeps the extra addresses
 * of nodes and sets of flagged nodes. A static initialiser points NodeAddrDirectory::clusterOf at
 * the same lookup. setXAddrs and copyXAddrs share a leaf mutex, while getXAddrCount and cmpXAddrs
 * read the list without taking it.
 */
#include "classes/zvcomm/NodeDirectory.h"
#include "tasking/sync/LockRanks.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Guards the extra addresses of every node against readers that cannot
// take the configuration mutex; nothing is taken inside it.
RankedStdMutex<RankNodeXAddrs> xaddrMutex{"Node extra addresses"};

const NodeAddrDirectory* clusterOfIndex(int index) {
  return NodeDirectory::findClusterByIndex(index);
}

// The text of node addresses finds the clusters the transport finds.
[[maybe_unused]] const bool addrsUseDirectory =
    (NodeAddrDirectory::clusterOf = clusterOfIndex, true);

}  // namespace

// Initialised at compile time, so no later dynamic initialisation can wipe hooks already filled
// in.
constinit DirectoryHooks directoryHooks;

NodeDirectory* NodeDirectory::findClusterByIndex(int index) {
  return directoryHooks.byIndex != nullptr ? directoryHooks.byIndex(index) : nullptr;
}

NodeDirectory* NodeDirectory::findClusterByID(uint64_t id) {
  return directoryHooks.byId != nullptr ? directoryHooks.byId(id) : nullptr;
}

void NodeDirectory::CheckLeaseLoss(uint64_t tickTime) {
  if (directoryHooks.checkLeaseLoss != nullptr) directoryHooks.checkLeaseLoss(tickTime);
}

uint32_t NodeDirectory::nodeIpAddr(NodeAddr a) const {
  const NodeInfo* ni = addr2NodeInfo(a);
  return ni != nullptr ? uint32_t(ni->iaddr) : 0xFFFFFFFFu;
}

// ---- NodeInfo extra addresses

int NodeInfo::getXAddrCount() const {
  int n = xcount < MAX_XADDRS ? xcount : MAX_XADDRS;
  // With three addresses of which the last is the primary this returns 2, while copyXAddrs still
  // copies all three.
  if (n > 0 && xaddrs[n - 1] == iaddr) n--;
  return n;
}

bool NodeInfo::cmpXAddrs(const IpAddr* list, int n) const {
  const int m = n < MAX_XADDRS ? n : MAX_XADDRS;
  if (xcount > m) return true;
  for (int i = 0; i < m; i++)
    if (i >= xcount || xaddrs[i] != list[i]) return true;
  return false;
}

bool NodeInfo::setXAddrs(const IpAddr* list, int n) {
  const int m = n < 0 ? 0 : n < MAX_XADDRS ? n : MAX_XADDRS;
  // The comparison has to come before the copy, which overwrites the old list.
  const bool changed = cmpXAddrs(list, m);
  {
    std::lock_guard hold(xaddrMutex);
    for (int i = 0; i < m; i++) xaddrs[i] = list[i];
    xcount = m;
  }
  xaddrsKnown = 1;
  return changed;
}

int NodeInfo::copyXAddrs(IpAddr* out) const {
  std::lock_guard hold(xaddrMutex);
  const int n = xcount < MAX_XADDRS ? xcount : MAX_XADDRS;
  for (int i = 0; i < n; i++) out[i] = xaddrs[i];
  return n;
}

// ---- NodeArray

NodeArray::~NodeArray() { free(entries); }

int NodeArray::find(NodeAddr a) const {
  for (int i = 0; i < count; i++)
    if (entries[i].addr == a) return i;
  return -1;
}

Errno NodeArray::add(NodeAddr a, uint32_t flags, bool update, int* indexOut) {
  int i = find(a);
  if (i >= 0) {
    if (!update) return E_ALREADY;
    entries[i].flags = flags;
  } else {
    if (count == capacity) {
      NodeEntry* grown =
          static_cast<NodeEntry*>(realloc(entries, sizeof(NodeEntry) * (capacity + 64)));
      // When realloc fails the old block stays valid, so entries and capacity are left untouched.
      if (grown == nullptr) return E_NOMEM;
      for (int k = capacity; k < capacity + 64; k++) grown[k] = NodeEntry{NODE_NONE, 0};
      entries = grown;
      capacity += 64;
    }
    i = count++;
    entries[i] = NodeEntry{a, flags};
  }
  if (indexOut != nullptr) *indexOut = i;
  return E_OK;
}

Errno NodeArray::rm(NodeAddr a, bool ignoreMissing) {
  const int i = find(a);
  if (i < 0) return ignoreMissing ? E_OK : E_NOENT;
  // The last entry fills the gap, so order is not kept and an index may go stale: removing B from
  // A, B, C leaves A, C.
  entries[i] = entries[count - 1];
  entries[--count] = NodeEntry{NODE_NONE, 0};
  return E_OK;
}

// The storage and capacity are kept for reuse.
void NodeArray::clear() {
  for (int i = 0; i < capacity; i++) entries[i] = NodeEntry{0, 0};
  count = 0;
}

int NodeArray::getNByFlag(uint32_t mask) const {
  int n = 0;
  for (int i = 0; i < count; i++)
    if (entries[i].flags & mask) n++;
  return n;
}

