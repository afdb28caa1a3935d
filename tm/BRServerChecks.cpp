/*
 * Decides whether a byte-range request can be granted beside other nodes' holdings. Each check
 * packs the request into a struct on the stack, and the tree traversal hands that struct to a
 * callback for the nodes it visits. One callback only raises a conflict flag. The other collects
 * holders that block the required range and shrinks the desired range away from the rest, so later
 * nodes are tested against what is left.
 */
#include "tm/BRServerChecks.h"

#include "classes/basic/LogAssert.h"
#include "tm/Copyset.h"

namespace {

// Both ends are inclusive: 0-99 and 100-199 do not overlap.
bool overlaps(const BRTreeNode* n, const ByteRange& r) { return n->btnEnd >= r.start && n->btnStart <= r.end; }

// A conflicting holding outside the required range: the desired range
// gives up the side of it that the node lies on.
void trim(const BRTreeNode* n, CheckAndTrimInfo* t) {
  // Relies on required lying within desired. With required 100-199 and desired 0-999, a node at
  // 20-49 moves the start to 50, and one at 300-399 moves the end to 299.
  if (n->btnStart < t->desired.start || n->btnEnd < t->required.start) t->desired.start = n->btnEnd + 1;
  if (n->btnEnd > t->desired.end || n->btnStart > t->required.end) t->desired.end = n->btnStart - 1;
}

void addHolder(CheckAndTrimInfo* t, int id) {
  // Made on first use, so a null copyset means nothing blocks the required range.
  if (t->copyset == nullptr) t->copyset = Copyset::csNew();
  LOGASSERT(t->copyset != nullptr);
  t->copyset->csAdd(static_cast<int16_t>(id));
}

}  // namespace

void btnCheckServerRange(BRTreeNode* node, void* arg, int) {
  auto* info = static_cast<ServerPrefetchTraversalInfo_t*>(arg);
  if (!overlaps(node, info->range)) return;
  if (IsBRConflict(info->mode, brXW) && node->btnKind == BTN_XW && node->btnHolder.id != info->node) {
    info->conflict = 1;
    return;
  }
  if (!IsBRConflict(info->mode, brRO)) return;
  int cursor = 0, id;
  for (int i = node->btnHolderCount(); i > 0; i--) {
    node->btnNextROHolder(&cursor, &id);
    if (id < 0) return;
    if (id != info->node) {
      info->conflict = 1;
      return;
    }
  }
}

void btnCheckAndTrimServerRange(BRTreeNode* node, void* arg, int) {
  auto* t = static_cast<CheckAndTrimInfo*>(arg);
  if (!overlaps(node, t->desired)) return;  // earlier nodes trimmed it away
  const bool inRequired = overlaps(node, t->required);
  if (IsBRConflict(t->mode, brXW) && node->btnKind == BTN_XW && node->btnHolder.id != t->node) {
    if (inRequired)
      addHolder(t, node->btnHolder.id);
    else
      trim(node, t);
  }
  if (!IsBRConflict(t->mode, brRO)) return;
  int cursor = 0, id;
  for (node->btnNextROHolder(&cursor, &id); id >= 0; node->btnNextROHolder(&cursor, &id)) {
    if (id == t->node) continue;
    if (!inRequired) {
      trim(node, t);
      // One foreign holder is enough, since the trim already clears the node's whole range.
      return;
    }
    addHolder(t, id);
  }
}

Copyset* CheckRange(BRTree* tree, ByteRange required, ByteRange desired, int mode, int node,
                    ByteRange* granted) {
  CheckAndTrimInfo info{mode, static_cast<int16_t>(node), required, desired, nullptr};
  tree->btTraverse(desired.start, desired.end, btnCheckAndTrimServerRange, &info, 0);
  // With a copyset, granted is left untouched; the caller must delete the copyset.
  if (info.copyset == nullptr) *granted = info.desired;
  return info.copyset;
}

int CheckRangeConflict(BRTree* tree, ByteRange range, int mode, int node) {
  ServerPrefetchTraversalInfo_t info{mode, static_cast<int16_t>(node), range, 0};
  tree->btTraverseConflict(range.start, range.end, btnCheckServerRange, &info, 0);
  return info.conflict != 0;
}
