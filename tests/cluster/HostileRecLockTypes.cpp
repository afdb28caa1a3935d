// Service 10 (record locks) for the hostile peer: a ping, and answers to a
// record-lock wait that no revoke of the receiver asked this peer for; as
// steps, the same answers from a joined member, and a Fcntl revoke in nl.

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "cluster/HostileTypes.h"
#include "openfile/RecLock.h"
#include "tm/TmMsgs.h"

namespace {

std::vector<char> answer(uint8_t type) {
  RecLockAnswer a{};
  a.uword = 0x00007F0012345678ull;
  a.rlseq = 7;
  a.result = 11;
  a.lock.l_type = 1;
  a.lock.l_start = 0;
  a.lock.l_len = 0;
  std::vector<char> b(RecLockFlockBytes);
  b.resize(static_cast<size_t>(recLockExport(type, a, b.data())));
  return b;
}

const HostileService recLockTypes(
    RECLOCK_SERVICE, RECLOCK_NTYPES,
    {
        {RecLockFlock, [](const PeerView&) { return answer(RecLockFlock); }},
        {RecLockRetry, [](const PeerView&) { return answer(RecLockRetry); }},
    });

// A Fcntl revoke in mode nl for inode 7 of the file system whose id is
// fsId, naming nodes 0 to 63 as holders so that the receiver is among them.
std::vector<char> fcntlRevokeNl(const PeerView& v, int64_t fsId) {
  RangeRequest r{};
  r.req.domain.words[0] = htonl(uint32_t(uint64_t(fsId) >> 32));
  r.req.domain.words[1] = htonl(uint32_t(fsId));
  r.req.tokenId.key[0] = r.req.domain.words[0];
  r.req.tokenId.key[1] = r.req.domain.words[1];
  r.req.tokenId.key[2] = 7;
  r.req.tokenId.tokType = 8;
  r.req.mode = 0;
  r.req.node = static_cast<int16_t>(v.myIndex);
  r.req.seqNum = 1;
  r.req.nRevokes = 64;
  r.required = {0, 4095};
  r.desired = {0, 4095};
  std::vector<char> b(sizeof r);
  memcpy(b.data(), &r, sizeof r);
  for (int i = 0; i < 64; i++) {
    revokeEntry e{};
    e.node = static_cast<int16_t>(i);
    e.mode = 2;
    e.seqNum = 1;
    const size_t at = b.size();
    b.resize(at + sizeof e);
    memcpy(b.data() + at, &e, sizeof e);
  }
  return b;
}

// A waiting Fcntl revoke (F_SETLKW: no flag) in xw of [0, 99] of inode 9
// of the file system whose id is fsId, its caller's words (the requester's
// sleeper and its sequence) fresh each time: the holder's local lock
// makes it wait as a proxy sleeper.
std::vector<char> fcntlWaiter(const PeerView& v, int64_t fsId, uint64_t words) {
  std::vector<char> b = fcntlRevokeNl(v, fsId);
  RangeRequest r;
  memcpy(&r, b.data(), sizeof r);
  r.req.tokenId.key[2] = 9;
  r.req.mode = 2;
  r.required = {0, 99};
  r.desired = {0, 99};
  RecLockCallerBytes cb{};
  cb.uword = 0x00007F0000000000ull + words;
  cb.rlseq = static_cast<uint32_t>(words);
  memcpy(r.callerData, &cb.uword, 8);
  memcpy(r.callerData + 8, &cb.rlseq, 4);
  memcpy(b.data(), &r, sizeof r);
  return b;
}

// count waiting revokes one after another, each answered before the next:
// how many the holder answered busy (a proxy sleeper, or the bound met),
// and any other answer.
std::string fcntlWaitersLoop(const PeerView& v, int64_t fsId, long count, const HostileRoundTrip& send) {
  long busy = 0, other = 0;
  for (long i = 0; i < count; i++) {
    uint8_t type = 0;
    std::vector<char> reply;
    if (!send(TM_SERVICE, tmMsgRevoke, fcntlWaiter(v, fsId, uint64_t(i) + 1), false, &type, &reply)) break;
    int32_t code = -1;
    if (reply.size() >= 4) memcpy(&code, reply.data(), 4);
    if (code == 16)
      busy++;
    else
      other++;
  }
  return "revokes " + std::to_string(count) + " busy " + std::to_string(busy) + " other " + std::to_string(other);
}

const HostileLoopList recLockLoops({{"fcntlwaiters", fcntlWaitersLoop}});

const HostileStepList recLockSteps({
    {"reclockflock", RECLOCK_SERVICE, RecLockFlock,
     [](const PeerView&, int64_t) { return answer(RecLockFlock); }},
    {"reclockretry", RECLOCK_SERVICE, RecLockRetry,
     [](const PeerView&, int64_t) { return answer(RecLockRetry); }},
    {"fcntlrevokenl", TM_SERVICE, tmMsgRevoke, fcntlRevokeNl},
});

}  // namespace
