#pragma once
// The byte-range trees of a file's range tokens as the nodes' lock dumps
// and the server's token dump print them, and the check that they agree:
// where two nodes' ranges overlap both are ro, share-exclusive and ordinary
// holders never meet, and the server's tree covers each node's range in at
// least its mode.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace rangetrees {

// A tree's range: start, end, and per node id its mode (1 ro, 2 xw).
struct TreeRange {
  uint64_t start, end;
  std::map<int, int> modes;
};

// By key word 2 (the inode): whether the tree is share-exclusive, its ranges.
using Trees = std::map<unsigned, std::pair<bool, std::vector<TreeRange>>>;

inline std::vector<TreeRange> treeRanges(const std::string& lines) {
  std::vector<TreeRange> out;
  static const std::regex range(
      "\\[([0-9A-F]+),([0-9A-F]+|INF)\\] mode (XW|RO) (?:node ([0-9]+)|(?:list|bitmap) "
      "0x[0-9A-F]+ [0-9]+ nodes:((?:\\s+[0-9]+)+))");
  for (auto it = std::sregex_iterator(lines.begin(), lines.end(), range); it != std::sregex_iterator();
       ++it) {
    TreeRange r;
    r.start = std::stoull((*it)[1], nullptr, 16);
    r.end = (*it)[2] == "INF" ? ~0ull : std::stoull((*it)[2], nullptr, 16);
    const int m = (*it)[3] == "XW" ? 2 : 1;
    if ((*it)[4].matched) r.modes[std::stoi((*it)[4])] = m;
    const std::string list = (*it)[5];
    static const std::regex id("([0-9]+)");
    for (auto j = std::sregex_iterator(list.begin(), list.end(), id); j != std::sregex_iterator(); ++j)
      r.modes[std::stoi((*j)[1])] = m;
    out.push_back(r);
  }
  return out;
}

// A node's client trees of one range token type ("BR" or "Fcntl") from its
// "dump lock File".
inline Trees clientTrees(const std::string& d, const std::string& type) {
  Trees out;
  static const std::regex obj("CacheObj 0x[0-9A-F]+ key [0-9A-F]+:[0-9A-F]+:([0-9A-F]+):");
  static const std::regex tree("byte-range token.*\n.*\n +client tree (sx|ro/xw) ranges");
  std::vector<std::pair<size_t, unsigned>> at;
  for (auto it = std::sregex_iterator(d.begin(), d.end(), obj); it != std::sregex_iterator(); ++it)
    at.push_back({size_t(it->position()), unsigned(std::stoul((*it)[1], nullptr, 16))});
  const std::string head = "  " + type + ": byte-range token";
  for (size_t i = 0; i < at.size(); i++) {
    const size_t end = i + 1 < at.size() ? at[i + 1].first : d.size();
    const std::string slice = d.substr(at[i].first, end - at[i].first);
    const size_t from = slice.find(head);
    if (from == std::string::npos) continue;
    // Up to the next range token of the entry.
    const size_t next = slice.find(": byte-range token", from + head.size());
    const std::string own =
        slice.substr(from, next == std::string::npos ? std::string::npos : slice.rfind('\n', next) - from);
    std::smatch m;
    if (!std::regex_search(own, m, tree)) continue;
    out[at[i].second] = {m[1] == "sx", treeRanges(own)};
  }
  return out;
}

// The server's trees of one range token type (7 BR, 8 Fcntl) from its
// token dump.
inline Trees serverTrees(const std::string& d, int minType) {
  Trees out;
  const std::regex tokenLine("    token 0x[0-9A-F]+ key ([0-9A-F]+):[0-9A-F]+ 1:" + std::to_string(minType) + " ");
  static const std::regex anyToken("\n    token 0x");
  static const std::regex tree("      server tree (sx|ro/xw) ranges");
  for (auto it = std::sregex_iterator(d.begin(), d.end(), tokenLine); it != std::sregex_iterator(); ++it) {
    std::string slice = d.substr(size_t(it->position()) + 1);
    std::smatch m;
    if (std::regex_search(slice, m, anyToken)) slice = slice.substr(0, size_t(m.position()));
    if (!std::regex_search(slice, m, tree)) continue;
    // The match points into slice: read it before slice changes.
    const bool sx = m[1] == "sx";
    slice = slice.substr(size_t(m.position()));
    const size_t clients = slice.find("\n      node <");
    if (clients != std::string::npos) slice = slice.substr(0, clients);
    out[unsigned(std::stoul((*it)[1], nullptr, 16))] = {sx, treeRanges(slice)};
  }
  return out;
}

// held[a] is node a's trees, ids[a] its id in the token domain; context
// goes into each failure's message.
inline void expectCoherent(const std::vector<Trees>& held, const std::vector<int>& ids, const Trees& server,
                           const std::string& context) {
  const size_t nodes = held.size();
  for (size_t a = 0; a < nodes; a++) {
    for (const auto& [key, tree] : held[a]) {
      for (const TreeRange& r : tree.second) {
        const int ma = r.modes.count(ids[a]) ? r.modes.at(ids[a]) : 0;
        if (ma == 0) continue;
        // Covered by the server's record.
        uint64_t cursor = r.start;
        bool covered = false;
        if (server.count(key))
          for (const TreeRange& s : server.at(key).second) {
            if (s.start > cursor || s.end < cursor) continue;
            if (!s.modes.count(ids[a]) || s.modes.at(ids[a]) < ma) break;
            if (s.end >= r.end) {
              covered = true;
              break;
            }
            cursor = s.end + 1;
          }
        EXPECT_TRUE(covered) << "key " << key << " node " << a << " range " << r.start << "-" << r.end
                             << " not in the server's tree\n" << context;
        for (size_t b = a + 1; b < nodes; b++) {
          if (!held[b].count(key)) continue;
          const auto& other = held[b].at(key);
          for (const TreeRange& o : other.second) {
            const int mb = o.modes.count(ids[b]) ? o.modes.at(ids[b]) : 0;
            if (mb == 0) continue;
            EXPECT_EQ(tree.first, other.first)
                << "key " << key << ": share-exclusive and ordinary holders " << a << ", " << b << "\n"
                << context;
            if (o.start <= r.end && r.start <= o.end) {
              EXPECT_TRUE(ma == 1 && mb == 1) << "key " << key << ": nodes " << a << " and " << b
                                              << " overlap in " << ma << " and " << mb << "\n" << context;
            }
          }
        }
      }
    }
  }
}

}  // namespace rangetrees
