#pragma once
// The token recovery phases the file system's manager sends to the nodes
// registered with it (service 2 message 18): the uid as stored, i32 phase,
// i32 n (below 4096), n x NodeAddr, in the sender's byte order.

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

class StripeGroup;

struct ExeTMPhaseMsg {
  static constexpr int MaxNodes = 4096;
  static constexpr int HeadBytes = 16;
  DiskUID uid;
  int32_t phase = 0;
  int32_t n = 0;
  NodeAddr nodes[MaxNodes];
};

// The body decoded: 74 when it is shorter than its head or its node list,
// or the count is negative or 4096 or more.
Errno decodeExeTMPhase(const char* data, int len, bool swap, ExeTMPhaseMsg* out);

// The phase sent to every registered node but this one that is up or of
// unknown state, waiting for their answers: 0; 666 when the file system
// panicked (here, or because a node that is still up failed the phase);
// 85 for a transfer that some node found the server changed again in.
Errno bcastExeTMPhase(StripeGroup* sg, int phase, const NodeAddr* nodes, int n);
