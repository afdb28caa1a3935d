#pragma once
// Helpers of the group-protocol driver shared by its protocols.

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

struct ZvcReply;

// n + 1 addresses: self first, then the others of list in their order; list
// holds self exactly once.
NodeAddr* makeDestList(int n, const NodeAddr* list, NodeAddr self);
// A protocol send's result as 0 or 231 (a member refused the leader).
Errno CheckGroupChangeReplies(int result, int n, const ZvcReply* replies);
