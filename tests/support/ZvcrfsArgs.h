#pragma once
// The arguments of zvcrfs as the tests make a file system on disk files:
// each disk a failure group of its own (or all in group 1), holding data
// and metadata; two replicas of both when there are two disks or more,
// narrow disk addresses, 512 KiB logs.

#include <string>
#include <vector>

inline std::vector<std::string> zvcrfsArgs(const std::string& name, const std::vector<std::string>& disks,
                                           bool oneGroup = false) {
  std::string list;
  for (size_t k = 0; k < disks.size(); k++)
    list += (k > 0 ? ";" : "") + disks[k] + ":file::" + std::to_string(oneGroup ? 1 : k + 1) + ":1:1";
  const std::string copies = disks.size() > 1 ? "2" : "1";
  return {name, "-d", list, "-m", copies, "-r", copies, "-u", "no", "-L", "512K"};
}
