// The allocation manager's node table: one entry per node that allocates
// in the file system, indexed by the node's number in the local cluster.

#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "fs/allocmgr/AllocManager.h"

// The table owns its entries; deleting an empty slot does nothing.
AllocManagerNodeList::~AllocManagerNodeList() {
  for (int i = 0; i < nSlots; i++) delete slots[i];
  delete[] slots;
}

Errno AllocManagerNodeList::init() { return expand(2); }

// Splits an address into the cluster in its top 8 bits and the node number in the low 24, and
// returns the number. With cluster index 0, 0x00000005 gives 5. Special addresses, numbers past
// the limit and nodes the configuration has no address for give -1.
int AllocManagerNodeList::nodeIndex(uint32_t addr) {
  if (addr == AllocNoNode || addr >= AllocSpecialNodeBase) return -1;
  const uint32_t number = addr & 0x00FFFFFF;
  if (number >= uint32_t(AMMaxNodeIndex)) return -1;
  const ClusterConfiguration* cc = myClusterCfg;
  if (cc == nullptr) return -1;
  const uint32_t clusterIndex = cc->clusterIndex > 0 ? uint32_t(cc->clusterIndex) : 0;
  // A node of another cluster would take the entry of the local node of
  // its number.
  if ((addr >> 24) != clusterIndex) return -1;
  const NodeAddr local((clusterIndex << 24) | number);
  if (cc->nodeIpAddr(local) == 0xFFFFFFFF) return -1;
  return int(number);
}

AllocManagerNode* AllocManagerNodeList::find(uint32_t addr) const {
  const int i = nodeIndex(addr);
  if (i < 0 || i >= nSlots) return nullptr;
  return slots[i];
}

// Grows the table, never shrinks it. The old array is kept until the new one is allocated, so a
// failure changes nothing. Only pointers are copied, and entries handed out earlier stay valid.
Errno AllocManagerNodeList::expand(int n) {
  if (n <= nSlots) return E_OK;
  auto** bigger = new (std::nothrow) AllocManagerNode*[size_t(n)];
  if (bigger == nullptr) return E_NOMEM;
  for (int i = 0; i < n; i++) bigger[i] = i < nSlots ? slots[i] : nullptr;
  delete[] slots;
  slots = bigger;
  nSlots = n;
  return E_OK;
}

Errno AllocManagerNodeList::insertNode(uint32_t addr, AllocManagerNode** out) {
  *out = nullptr;
  const int i = nodeIndex(addr);
  // An address without an index is reported as E_NOMEM too.
  if (i < 0) return E_NOMEM;
  if (i < nSlots && slots[i] != nullptr) {
    *out = slots[i];
    return E_OK;
  }
  // Index 9 needs 10 slots. If the entry itself cannot be allocated afterwards, the larger table
  // stays with a null slot, which the loops here skip.
  if (Errno rc = expand(i + 1)) return rc;
  auto* n = new (std::nothrow) AllocManagerNode;
  if (n == nullptr) return E_NOMEM;
  n->node = addr;
  n->shipIndex = i;
  slots[i] = n;
  *out = n;
  return E_OK;
}

// With one set, clears that cursor's bit in each entry; otherwise clears all bits and ignores id.
void AllocManagerNodeList::resetCursorAccess(bool one, AMCursorId id) {
  for (int i = 0; i < nSlots; i++)
    if (slots[i] != nullptr) slots[i]->cursorAccess &= one ? ~amCursorBit(id) : 0;
}

void AllocManagerNodeList::resetCursorActive(bool one, AMCursorId id) {
  for (int i = 0; i < nSlots; i++)
    if (slots[i] != nullptr) slots[i]->cursorsActive &= one ? ~amCursorBit(id) : 0;
}

// Goes round the table from the last target given to this requester. With 4 slots, requester 1 and
// last target 2, it tries 3, 0, skips 1, then 2 again.
uint32_t AllocManagerNodeList::findShipTarget(uint32_t requester) {
  const int me = nodeIndex(requester);
  if (me < 0 || me >= nSlots || slots[me] == nullptr) return AllocNoNode;
  AllocManagerNode* req = slots[me];
  const int from = req->shipIndex >= 0 && req->shipIndex < nSlots ? req->shipIndex : me;
  for (int k = 1; k <= nSlots; k++) {
    const int i = (from + k) % nSlots;
    AllocManagerNode* n = slots[i];
    if (i == me || n == nullptr) continue;
    if (n->state == NodeAllocatable || n->freeRegions > 0) {
      req->shipIndex = i;
      return n->node;
    }
  }
  return AllocNoNode;
}

uint32_t AllocManagerNodeList::findCursorTarget(uint32_t requester, AMCursorId cursor) {
  const int me = nodeIndex(requester);
  if (me < 0) return AllocNoNode;
  const AMMask bit = amCursorBit(cursor);
  for (int k = 1; k <= nSlots; k++) {
    // The requester may have no entry and an index past the table; the modulo brings it into
    // range.
    const int i = (me + k) % nSlots;
    AllocManagerNode* n = slots[i];
    if (i == me || n == nullptr) continue;
    if (n->state != NodeUnavailable && (n->cursorAccess & bit) == 0 && n->regions > 0) return n->node;
  }
  return AllocNoNode;
}
