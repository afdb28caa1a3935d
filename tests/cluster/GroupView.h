#pragma once
// What one node's cluster dump says about its group, and whether a set of
// nodes agree on one group.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/OrvoCluster.h"

struct GroupView {
  std::string leader;                       // "Groupleader ..." line
  std::string manager;                      // "Cluster configuration manager is ..."
  std::map<std::string, std::string> rows;  // ip address -> "idx flags tr g status"
  std::map<std::string, int> failures;      // ip address -> failure count
  bool joined = false;
};

inline GroupView parseGroupView(const std::string& dump) {
  GroupView v;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Groupleader ", 0) == 0) v.leader = line.substr(0, line.find(" ("));
    if (line.rfind("Cluster configuration manager is ", 0) == 0)
      v.manager = line.substr(0, line.find(" ("));
    if (line.rfind("gid ", 0) == 0) v.joined = line.find("not yet joined") == std::string::npos;
    std::istringstream f(line);
    std::string num, idx, name, ip, flags, tr, g, status;
    int join = 0, fail = 0;
    // A node's row starts with its number; other lines name addresses too
    // (a member's hung-thread report, say).
    if (f >> num >> idx >> name >> ip >> flags >> tr >> g >> status && ip.rfind("10.91.", 0) == 0 &&
        num.find_first_not_of("-0123456789") == std::string::npos) {
      v.rows[ip] = idx + " " + flags + " " + tr + " " + g + " " + status;
      if (f >> join >> fail) v.failures[ip] = fail;
    }
  }
  return v;
}

// Every node of `nodes` is joined and sees exactly them joined and up, with
// one leader and the same rows; with sameManager also the same manager.
inline bool oneGroup(const OrvoCluster& oc, const std::vector<int>& nodes, bool sameManager) {
  const GroupView first = parseGroupView(oc.dump(nodes[0]));
  for (int i : nodes) {
    const GroupView v = parseGroupView(oc.dump(i));
    if (!v.joined || v.leader != first.leader || v.rows != first.rows || v.leader.empty() ||
        (sameManager && v.manager != first.manager))
      return false;
    int joinedRows = 0;
    for (auto& [ip, row] : v.rows)
      if (row.find(" J up") != std::string::npos) joinedRows++;
    if (joinedRows != int(nodes.size())) return false;
  }
  return true;
}

inline std::string allDumps(const OrvoCluster& oc, const std::vector<int>& nodes) {
  std::string all;
  for (int i : nodes)
    all += "---- node " + std::to_string(i) + "\n" + oc.dump(i) + "---- log of node " +
           std::to_string(i) + "\n" + oc.log(i);
  return all;
}
