#pragma once
// The message types the hostile peer sends, service by service. A service
// registers its number, its count of types (its enum's N, so a type added
// later is sent too) and, for the types worth it, a well-formed body: the
// seed that the peer mutates field by field. A type without a seed gets the
// mutations of a body of zero words.
//
// A service's registration is one object in a source of the peer program:
//   const HostileService sgmTypes(SGM_SERVICE, SGM_NTYPES, {{sgmMsgManage, seedManage}});

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The NSD that a cluster under attack serves, as "qecommon getNsdData"
// names it: the requests of service 16 are for it.
constexpr const char* HostileNsdId = "0A5B000000000001";
// What the peer's --flood sends: service 16's Write and Read seeds.
constexpr uint16_t NsdFloodService = 16;
constexpr uint8_t NsdFloodWrite = 1, NsdFloodRead = 0;

// What the peer knows of the cluster it attacks, for seeds that pass the
// first checks.
struct PeerView {
  uint32_t myIp = 0;       // network order
  uint32_t targetIp = 0;   // network order
  int32_t myNodeNumber = 0;
  uint32_t myIndex = 0;    // the node index the peer's record claims
  uint64_t clusterId = 0;
  uint32_t gid[2] = {};
  int32_t ballotNum = -1;  // the group's current ballot
  uint32_t ballotSeq = 0;
  // --alloc-map: the block allocation map's geometry, for the loops that
  // free what they allocated.
  std::string allocMap;
};

using HostileSeed = std::vector<char> (*)(const PeerView&);

struct HostileType {
  uint8_t type;
  HostileSeed seed;
};

struct HostileServiceTypes {
  uint16_t service;
  int nTypes;
  std::vector<HostileType> seeds;
  HostileSeed seedOf(uint8_t type) const {
    for (const HostileType& t : seeds)
      if (t.type == type) return t.seed;
    return nullptr;
  }
};

// Every registered service, in registration order.
std::vector<HostileServiceTypes>& hostileServices();

struct HostileService {
  HostileService(uint16_t service, int nTypes, std::vector<HostileType> seeds) {
    hostileServices().push_back({service, nTypes, std::move(seeds)});
  }
};

// A named message the peer's --steps mode sends, with one number argument
// ("probe:1", up to 64 bits): the seed builds its body from the view and the
// argument.
using HostileStepSeed = std::vector<char> (*)(const PeerView&, int64_t arg);
struct HostileStep {
  const char* name;
  uint16_t service;
  uint8_t type;
  HostileStepSeed seed;
};
std::vector<HostileStep>& hostileSteps();
struct HostileStepList {
  explicit HostileStepList(std::vector<HostileStep> steps) {
    for (HostileStep& s : steps) hostileSteps().push_back(s);
  }
};

// A loop of --steps ("NAME:NUMBER:COUNT"): its body sends COUNT rounds of
// messages through `send`, which waits for each reply (its type and body;
// false when none came) and, when `timed`, adds the time from the send to
// the reply's arrival to the loop's. The body's line is printed with that
// time after it (" ns T").
using HostileRoundTrip = std::function<bool(uint16_t service, uint8_t type,
                                            const std::vector<char>& body, bool timed,
                                            uint8_t* replyType, std::vector<char>* reply)>;
using HostileLoopBody = std::string (*)(const PeerView&, int64_t arg, long count,
                                        const HostileRoundTrip& send);
struct HostileLoop {
  const char* name;
  HostileLoopBody body;
};
std::vector<HostileLoop>& hostileLoops();
struct HostileLoopList {
  explicit HostileLoopList(std::vector<HostileLoop> loops) {
    for (HostileLoop& l : loops) hostileLoops().push_back(l);
  }
};
