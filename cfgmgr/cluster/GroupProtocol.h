#pragma once
// Helpers of the group-protocol driver shared by its protocols.

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

class ClusterConfiguration;
struct BallotNum;
struct RpcContext;
struct ZvcReply;

// A group message speaks for the leader its ballot names (the number of a
// ballot of the network election is the leader's node number): 0 when ctx's
// sender is that node or this one, else the refusal, logged; the disk
// election's ballot is <leader:instance>. A node of a remote cluster whose
// number is not learnt yet passes. A ballot that names no node is taken
// from the group's known leader only.
Errno refuseUnlessBallotLeader(ClusterConfiguration& cc, const RpcContext* ctx,
                               const BallotNum& ballot);

// n + 1 addresses: self first, then the others of list in their order; list
// holds self exactly once.
NodeAddr* makeDestList(int n, const NodeAddr* list, NodeAddr self);
// A protocol send's result as 0 or 231 (a member refused the leader).
Errno CheckGroupChangeReplies(int result, int n, const ZvcReply* replies);
