// Service 2 (file-system manager) for the hostile peer: a node's mount
// registration, and the configuration manager's appointment and quiesce,
// each naming fs1.

#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/cluster/SGMService.h"
#include "cluster/HostileTypes.h"

namespace {

// The words in the peer's own order, then the name with its NUL.
std::vector<char> wordsAndName(std::vector<uint32_t> before, std::vector<uint32_t> after) {
  std::vector<char> b;
  auto put = [&](uint32_t w) {
    const size_t at = b.size();
    b.resize(at + 4);
    memcpy(b.data() + at, &w, 4);
  };
  for (uint32_t w : before) put(w);
  const std::string name = "fs1";
  b.insert(b.end(), name.c_str(), name.c_str() + name.size() + 1);
  for (uint32_t w : after) put(w);
  return b;
}

const HostileService sgmTypes(
    SGM_SERVICE, SGM_NTYPES,
    {
        {sgmMsgSGMount, [](const PeerView&) { return wordsAndName({0}, {}); }},
        {sgmMsgManage, [](const PeerView&) { return wordsAndName({2}, {1}); }},
        {sgmMsgQuiesce, [](const PeerView&) { return wordsAndName({}, {}); }},
    });

}  // namespace
