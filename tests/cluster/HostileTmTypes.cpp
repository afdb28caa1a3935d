// Service 13 (token manager) for the hostile peer: a tell request and a
// revoke in the peer's own name, for an inode token of a file system that
// the peer makes up.

#include <cstring>
#include <vector>

#include "cluster/HostileTypes.h"
#include "lockmgr/LockModes.h"
#include "tm/TmMsgs.h"

namespace {

std::vector<char> request(const PeerView& v, uint32_t flags, int nRevokes) {
  Request r{};
  r.domain.words[0] = 0xF5000000u;
  r.domain.words[1] = 1;
  r.tokenId.key[0] = r.domain.words[0];
  r.tokenId.key[1] = r.domain.words[1];
  r.tokenId.key[2] = 7;
  r.tokenId.tokType = 2;
  r.tokenId.majType = 1;
  r.tokenId.minType = 7;
  r.mode = lmRO;
  r.node = static_cast<int16_t>(v.myNodeNumber);
  r.flags = flags;
  r.seqNum = 1;
  r.nRevokes = nRevokes;
  // The peer's order is this machine's: the record goes as it lies.
  std::vector<char> b(sizeof r);
  memcpy(b.data(), &r, sizeof r);
  for (int i = 0; i < nRevokes; i++) {
    revokeEntry e{};
    e.node = static_cast<int16_t>(v.myNodeNumber);
    e.mode = lmXW;
    e.seqNum = 1;
    const size_t at = b.size();
    b.resize(at + sizeof e);
    memcpy(b.data() + at, &e, sizeof e);
  }
  return b;
}

const HostileService tmTypes(
    TM_SERVICE, TM_NTYPES,
    {
        {tmMsgTellServer, [](const PeerView& v) { return request(v, 0, 0); }},
        // Without holder entries the revoke reaches the file-system lookup;
        // an entry naming the peer itself is refused before it.
        {tmMsgRevoke, [](const PeerView& v) { return request(v, 0, 0); }},
    });

}  // namespace
