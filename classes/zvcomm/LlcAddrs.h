#pragma once
// This node's IPv4 interfaces, its preferred local addresses from the
// "subnets" setting, and the choice of the (local, remote) address pair over
// which to reach another node.

#include <regex.h>

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/IpAddr.h"
#include "classes/zvcomm/IpArray.h"

// The cluster-name pattern of one preferred address, or none.
struct LlcClusterPattern {
  char* text = nullptr;
  regex_t compiled;
};

extern IpAddr llc_my_addr;              // primary daemon address; invalid until set
extern IpArrayX llc_my_interfaces;      // every IPv4 interface with its netmask
extern IpArrayX llc_my_addr_list;       // preferred local addresses, then the primary
extern LlcClusterPattern* llc_my_clpatterns;  // parallel to llc_my_addr_list

// 10/8, 172.16/12 and 192.168/16.
bool llc_is_private(IpAddr a);

// Fills llc_my_interfaces; 100 when the host has no IPv4 interface.
Errno llc_init_interfaces();
// The same once: 0 at once when the list is filled already.
Errno llc_known_interfaces();
bool llc_is_my_interface(IpAddr a);

// Sets the primary address and builds the preferred list from the "subnets"
// setting. Every bad token is reported and skipped; the last error is
// returned.
Errno llc_set_my_addr(IpAddr myAddr);

// "out" needs room for twice the pattern's length plus 4.
void pattern2regex(const char* pattern, char* out);

// What the choice needs to know of the node to reach.
struct LlcDestNode {
  IpAddr primary;          // the node's daemon address
  const IpAddr* xaddrs;    // its extra addresses, at most 8, in order
  int xcount;
  bool sameCluster;        // the node's cluster id is this cluster's
  const char* clusterName; // the name its cluster is known by ("" for none)
};

// The preferred pair for the node, else the two primary addresses.
void llc_pick_dest_addr(const LlcDestNode& node, IpAddr* local, IpAddr* remote);
