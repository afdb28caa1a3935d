#pragma once
// Readings of the console's "test ialloc" output.

#include <regex>
#include <string>
#include <vector>

namespace iallocout {

// The inodes the output's allocations handed out, in order.
inline std::vector<int> allocated(const std::string& out) {
  std::vector<int> v;
  const std::regex re("alloc (\\d+) lsn");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
    v.push_back(std::stoi((*it)[1].str()));
  return v;
}

// The number after key, -1 when the output has none.
inline int number(const std::string& out, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(key + " (-?\\d+)"))) return -1;
  return std::stoi(m[1].str());
}

}  // namespace iallocout
