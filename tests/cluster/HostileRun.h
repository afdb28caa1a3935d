#pragma once
// Runs the hostile peer (HostilePeer.cpp) inside a node of a real cluster,
// with what the target's cluster dump says of its group.

#include <cstdio>
#include <string>
#include <vector>

#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"

// The group's id and current ballot as node i's dump shows them.
inline bool hostileGroupOf(const OrvoCluster& oc, int node, unsigned* gidHi, unsigned* gidLo,
                           int* num, unsigned* seq) {
  const std::string d = oc.dump(node);
  const size_t p = d.find("\ngid ");
  return p != std::string::npos &&
         sscanf(d.c_str() + p + 1, "gid %x:%x elect <%d:%u>", gidHi, gidLo, num, seq) == 4;
}

// The peer's command line, run in node `from` against node `target`, as
// node number `number` of cluster 4242; `more` follows the fixed arguments.
// Empty when the target's dump shows no group.
inline std::vector<std::string> hostilePeerArgv(const ClusterFixture& fx, const OrvoCluster& oc,
                                                int from, int target, int number,
                                                const std::vector<std::string>& more) {
  unsigned hi = 0, lo = 0, seq = 0;
  int num = -1;
  if (!hostileGroupOf(oc, target, &hi, &lo, &num, &seq)) return {};
  std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/tests/cluster/hostilepeer",
                                   fx.address(target),
                                   fx.address(from),
                                   "4242",
                                   std::to_string(number),
                                   std::to_string(from),
                                   std::to_string(hi),
                                   std::to_string(lo),
                                   std::to_string(num),
                                   std::to_string(seq)};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}
