/*
 * Keeps the client nodes of a token in a hash table keyed by node number, with chained buckets
 * whose count is a power of two. A small list lives in one bucket inside the object; clInsert
 * moves it to larger arrays from PAA as it grows, and clResize moves it back. Removal never
 * changes the array, so a traversal can go on while the node it just returned is deleted. The
 * resize has to wait until the traversal is over, as clEmptyList shows.
 */
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/BRSubpools.h"
#include "tm/PointerArrayAllocator.h"
#include "tm/TokenServer.h"
#include "tm/TmSubpools.h"

const uint8_t SubTokTypeToIndex[TmTokTypes] = {NoSubTokIndex, NoSubTokIndex, 0, 1, 2, 3, 4, 5, 5,
                                               NoSubTokIndex, 0, 0, NoSubTokIndex};

// Types out of range and types without a sub-token fall back to index 0, so the result can always
// index a client's arrays: type 8 gives 5, type 9 and type -1 give 0.
int subTokIndex(int tokType) {
  const uint8_t i = tokType >= 0 && tokType < TmTokTypes ? SubTokTypeToIndex[tokType] : NoSubTokIndex;
  return i == NoSubTokIndex ? 0 : i;
}

// Shrinking starts well below the size that caused the growth, so a list near a boundary does not
// flip back and forth: it goes from order 0 to 2 at 8 clients and returns only below 4.
const CnlParms cnlParms[CnlMaxOrder + 1] = {
    {8, 2, 0, 0},        {8, 2, 0, 0},          {16, 3, 4, 0},       {32, 4, 8, 2},
    {64, 5, 16, 3},      {128, 6, 32, 4},       {256, 7, 64, 5},     {512, 8, 128, 6},
    {1024, 9, 256, 7},   {2048, 10, 512, 8},    {4096, 11, 1024, 9}, {0xFFFFFFFFu, 11, 2048, 10},
};

namespace {

constexpr uint8_t nlArray[SubTokIndexes] = {};
constexpr uint8_t stableArray[SubTokIndexes] = {};

}  // namespace

ClientNode::ClientNode(int16_t node) : seqNum{}, mode{}, state{}, nodeId(node), next(nullptr) {}

// Being noexcept, a null result makes the new expression yield null without running the
// constructor, so callers must test for it.
void* ClientNode::operator new(size_t size) noexcept {
  return tmSubpools.clientNode != nullptr ? tmSubpoolAlloc(tmSubpools.clientNode, size) : nullptr;
}

void ClientNode::operator delete(void* p) { tmSubpools.clientNode->spFree(p); }

// Sequence numbers do not count: a client with all modes and states 0 is unused even if it has
// some.
bool ClientNode::clIsUnused() const {
  return memcmp(mode, nlArray, sizeof mode) == 0 && memcmp(state, stableArray, sizeof state) == 0;
}

void ClientNode::clPrint() const {
  dprintf("      node <%d>\n", nodeId);
  for (int i = 0; i < SubTokIndexes; i++)
    dprintf("        [%d] mode %d state %d seq %lld\n", i, mode[i], state[i],
            static_cast<long long>(seqNum[i]));
}

ClientNodeList::ClientNodeList() : headPP(&inlineBucket), inlineBucket(nullptr), size(0), order(0) {}

ClientNode* ClientNodeList::clLocate(int16_t nodeId) const {
  // The unsigned cast keeps a negative node number from being sign-extended. With 4 buckets, nodes
  // 6 and 10 share bucket 2.
  for (ClientNode* n = headPP[static_cast<uint16_t>(nodeId) & mask()]; n != nullptr; n = n->next)
    if (n->nodeId == nodeId) return n;
  return nullptr;
}

void ClientNodeList::clInsert(ClientNode* node) {
  // Growth comes before the bucket is chosen, because it changes the mask. Duplicates are not
  // looked for here.
  if (size == cnlParms[order].growAt) clReorg(cnlParms[order].growTo);
  ClientNode*& head = headPP[static_cast<uint16_t>(node->nodeId) & mask()];
  node->next = head;
  head = node;
  size++;
}

void ClientNodeList::clReorg(int newOrder) {
  ClientNode** heads = &inlineBucket;
  ClientNode* moved = nullptr;
  if (newOrder > 0) {
    heads = reinterpret_cast<ClientNode**>(PAA.paaAlloc(newOrder));
    // Without an array the list works on with longer chains.
    if (heads == nullptr) return;
  }
  // Gather every node, then spread them under the new mask.
  for (uint32_t b = 0; b <= mask(); b++) {
    while (ClientNode* n = headPP[b]) {
      headPP[b] = n->next;
      n->next = moved;
      moved = n;
    }
  }
  const int oldOrder = order;
  ClientNode** oldHeads = headPP;
  const uint32_t newMask = (1u << newOrder) - 1;
  // The buckets are emptied here before the nodes are pushed onto them, whatever the array held.
  for (uint32_t b = 0; b <= newMask; b++) heads[b] = nullptr;
  while (moved != nullptr) {
    ClientNode* n = moved;
    moved = n->next;
    ClientNode*& h = heads[static_cast<uint16_t>(n->nodeId) & newMask];
    n->next = h;
    h = n;
  }
  headPP = heads;
  order = static_cast<uint8_t>(newOrder);
  // Order 0 used the bucket inside the object, which must not go to the allocator.
  if (oldOrder > 0) PAA.paaFree(reinterpret_cast<void**>(oldHeads), oldOrder);
}

void ClientNodeList::clRemoveNoReorg(ClientNode* node) {
  // The walk holds the address of the link, so the first node of a chain is unlinked like any
  // other. The bucket comes from nodeId, which must not change while the node is listed.
  ClientNode** link = &headPP[static_cast<uint16_t>(node->nodeId) & mask()];
  while (*link != node) {
    LOGASSERT(*link != nullptr);
    link = &(*link)->next;
  }
  *link = node->next;
  size--;
  delete node;
}

void ClientNodeList::clResize() {
  // Steps through the table first and reorganizes at most once: an empty list of order 4 goes by 3
  // and 2 to 0.
  int o = order;
  while (size < cnlParms[o].shrinkBelow && cnlParms[o].shrinkTo < o) o = cnlParms[o].shrinkTo;
  if (o < order) clReorg(o);
}

int ClientNodeList::clEmptyList() {
  int removed = 0;
  ClientNodeListTraversal t(this);
  while (ClientNode* n = t.traverseNext()) {
    clRemoveNoReorg(n);
    removed++;
  }
  clResize();
  return removed;
}

void ClientNodeList::clPrint() const {
  dprintf("    clients 0x%lX size %u order %u headPP 0x%lX\n",
          reinterpret_cast<unsigned long>(this), size, order,
          reinterpret_cast<unsigned long>(headPP));
  ClientNodeListTraversal t(this);
  while (const ClientNode* n = t.traverseNext()) n->clPrint();
}

ClientNode* ClientNodeListTraversal::traverseNext() {
  if (next_ != nullptr) {
    // The successor is saved before the node is handed out, so the caller may delete that node,
    // but not the one after it.
    ClientNode* n = next_;
    next_ = n->next;
    return n;
  }
  const uint32_t buckets = 1u << order_;
  while (index_ < buckets) {
    ClientNode* n = list_->headPP[index_++];
    if (n != nullptr) {
      next_ = n->next;
      return n;
    }
  }
  return nullptr;
}
