#pragma once
// The leader's choice when a member asks to expel a node it cannot reach.

#include <cstdint>

#include "classes/basic/HiResTime.h"
#include "classes/zvcomm/NodeDirectory.h"

class ClusterConfiguration;

enum class ExpelChoice { Ignore, Node, Requester };

// The request carries the requester's group sequence seq; renewed is when
// the node last renewed its lease (zero: none on record) and cutoff the
// oldest renewal that still counts. *reason says which rule decided: 1 the
// report is older than the node's admission, 2 the node is not a plain
// member, 3 its lease lapsed, 4 quorum designation, 5 cluster, 6 admission
// order.
ExpelChoice chooseExpelled(const NodeInfo& node, const NodeInfo& requester, uint32_t seq,
                           const HiResTime& renewed, uint32_t cutoff, int* reason);

// The age in seconds of the last lease granted to a failed node, as leave
// and failure notices carry it; FAILED_LEASE_AGE_NONE without disk-lease
// state. Caller holds gpdMutex.
int failedLeaseAge(const ClusterConfiguration* cc);
// When the node last renewed its lease with this leader, on the time-of-day
// clock; zero when no renewal is on record.
HiResTime lastRenewal(const NodeInfo* ni);
