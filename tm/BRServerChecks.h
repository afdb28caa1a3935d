#pragma once
// The token server's checks of a requested byte range against its tree,
// callbacks of BRTree's traversals: whether any other node's holding
// conflicts, and which holders conflict inside the required range while the
// desired range shrinks around the others.

#include <cstdint>

#include "lockmgr/BRTree.h"

class Copyset;

// Sets info's conflict flag (ServerPrefetchTraversalInfo_t) when the node
// holds a conflicting mode for another node over the range.
void btnCheckServerRange(BRTreeNode* node, void* info, int);

struct CheckAndTrimInfo {
  int32_t mode;  // the byte-range mode requested
  int16_t node;  // the requesting node
  ByteRange required;
  ByteRange desired;  // trimmed here
  Copyset* copyset;   // made at the first conflict inside required
};
void btnCheckAndTrimServerRange(BRTreeNode* node, void* info, int);

// The holders other than node that conflict with mode inside required, as
// a copyset (null when none); only without one, the desired range trimmed
// clear of the conflicting holdings outside required goes to granted.
Copyset* CheckRange(BRTree* tree, ByteRange required, ByteRange desired, int mode, int node,
                    ByteRange* granted);
// 1 when a holder other than node conflicts with mode over range, else 0.
int CheckRangeConflict(BRTree* tree, ByteRange range, int mode, int node);
