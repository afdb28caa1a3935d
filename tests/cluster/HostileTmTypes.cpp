// Service 13 (token manager) for the hostile peer: a tell request, a
// revoke and a token transfer in the peer's own name, for a token of a file
// system that the peer makes up; and as a step, a revoke in a file system's domain for
// an object whose key names another.

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "cfgmgr/cluster/CCService.h"
#include "cluster/HostileTypes.h"
#include "lockmgr/LockModes.h"
#include "tm/TmMsgs.h"

namespace {

Request head(const PeerView& v, uint32_t flags, int nRevokes) {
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
  return r;
}

// The peer's order is this machine's: the record goes as it lies.
std::vector<char> bytesOf(const Request& r) {
  std::vector<char> b(sizeof r);
  memcpy(b.data(), &r, sizeof r);
  return b;
}

std::vector<char> request(const PeerView& v, uint32_t flags, int nRevokes) {
  const Request r = head(v, flags, nRevokes);
  std::vector<char> b = bytesOf(r);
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

// A cache-size change for the file system whose id is fsId (word 0 in the
// high half; 0: one that none knows): count announced, then the entries'
// node ids, each at 95 percent.
std::vector<char> cacheSizeChange(int64_t fsId, uint32_t count, const std::vector<uint16_t>& nodes) {
  std::vector<char> b(TmChangeCacheHeadBytes);
  const uint32_t w0 = fsId != 0 ? htonl(uint32_t(uint64_t(fsId) >> 32)) : 0xF5000000u;
  const uint32_t w1 = fsId != 0 ? htonl(uint32_t(fsId)) : 1;
  memcpy(b.data(), &w0, 4);
  memcpy(b.data() + 4, &w1, 4);
  memcpy(b.data() + 8, &count, 4);
  for (uint16_t n : nodes) {
    const ChangeCacheReq r{n, 95};
    const size_t at = b.size();
    b.resize(at + sizeof r);
    memcpy(b.data() + at, &r, sizeof r);
  }
  return b;
}

// Entries for nodes 0 to 63, so that the receiver is among them.
std::vector<uint16_t> firstNodes() {
  std::vector<uint16_t> n;
  for (uint16_t i = 0; i < 64; i++) n.push_back(i);
  return n;
}

// A transfer record of fs1's domain (fsId) for the test object 9, in the
// name of node (the peer's own index when -1); a byte-range one (type 7)
// for the range [start, end].
std::vector<char> transferRecord(const PeerView& v, int64_t fsId, int node, bool ranges,
                                 int64_t start, int64_t end, int mode = lmRO) {
  MultiRequest m{};
  m.node = static_cast<int16_t>(node >= 0 ? node : int(v.myIndex));
  m.mode = static_cast<uint8_t>(mode);
  m.spare = 255;
  m.seqNum = 1;
  m.tokenId.key[0] = htonl(uint32_t(uint64_t(fsId) >> 32));
  m.tokenId.key[1] = htonl(uint32_t(fsId));
  m.tokenId.key[2] = 9;
  m.tokenId.tokType = ranges ? 7 : 1;
  m.tokenId.majType = 1;
  m.tokenId.minType = m.tokenId.tokType;
  m.range = {start, end};
  std::vector<char> b(sizeof m);
  memcpy(b.data(), &m, sizeof m);
  return b;
}

const HostileService tmTypes(
    TM_SERVICE, TM_NTYPES,
    {
        {tmMsgTellServer, [](const PeerView& v) { return request(v, 0, 0); }},
        {tmMsgChangeCacheSize, [](const PeerView&) { return cacheSizeChange(0, 64, firstNodes()); }},
        // Without holder entries the revoke reaches the file-system lookup;
        // an entry naming the peer itself is refused before it.
        {tmMsgRevoke, [](const PeerView& v) { return request(v, 0, 0); }},
        // A query and a cleanup for a file system no node has: 2.
        {tmMsgQueryServer, [](const PeerView& v) { return request(v, 0, 0); }},
        {tmMsgCleanup, [](const PeerView& v) { return request(v, 0, 0); }},
        // A transfer record of a file system no node has: 666.
        {tmMsgMultiTellServer,
         [](const PeerView& v) { return transferRecord(v, 0x7A00000000000001ll, -1, false, 0, 0); }},
    });

// A byte-range request (type 7) for a file of the file system whose id is
// fsId (word 0 in the high half), in the peer's name as a member.
std::vector<char> rangeRequest(const PeerView& v, int64_t fsId, int mode, uint32_t flags,
                               int nRevokes, int64_t holderSeq, uint32_t file = 7) {
  RangeRequest r{};
  r.req = head(v, flags, nRevokes);
  r.req.node = static_cast<int16_t>(v.myIndex);
  r.req.domain.words[0] = htonl(uint32_t(uint64_t(fsId) >> 32));
  r.req.domain.words[1] = htonl(uint32_t(fsId));
  r.req.tokenId.key[0] = r.req.domain.words[0];
  r.req.tokenId.key[1] = r.req.domain.words[1];
  r.req.tokenId.key[2] = file;
  r.req.tokenId.tokType = 7;
  r.req.mode = static_cast<int16_t>(mode);
  r.required = {0, 4095};
  r.desired = {0, -1};
  std::vector<char> b(sizeof r);
  memcpy(b.data(), &r, sizeof r);
  // The holders are nodes 0 to nRevokes - 1, the receiver among them.
  for (int i = 0; i < nRevokes; i++) {
    revokeEntry e{};
    e.node = static_cast<int16_t>(i);
    e.mode = 1;
    e.seqNum = holderSeq;
    const size_t at = b.size();
    b.resize(at + sizeof e);
    memcpy(b.data() + at, &e, sizeof e);
  }
  return b;
}

// A whole-object request in fs1's domain (fsId) for the test object of key
// word 2 w2, in the name of node (the peer's own index when -1).
std::vector<char> fsRequest(const PeerView& v, int64_t fsId, uint32_t w2, int node) {
  Request r = head(v, 0, 0);
  r.node = static_cast<int16_t>(node >= 0 ? node : int(v.myIndex));
  r.domain.words[0] = htonl(uint32_t(uint64_t(fsId) >> 32));
  r.domain.words[1] = htonl(uint32_t(fsId));
  r.tokenId.key[0] = r.domain.words[0];
  r.tokenId.key[1] = r.domain.words[1];
  r.tokenId.key[2] = w2;
  r.tokenId.tokType = 1;
  return bytesOf(r);
}

// Named messages of --steps.
const HostileStepList tmSteps({
    // Byte-range tells and revokes that no peer may send: an exact tell
    // for xw, a tell and a revoke for no byte-range mode, a revoke that
    // names sequence number 0 for every holder.
    {"brtellexact", TM_SERVICE, tmMsgTellServer,
     [](const PeerView& v, int64_t fsId) { return rangeRequest(v, fsId, 2, CTM_A_EXACT, 0, 0); }},
    {"brtellmode", TM_SERVICE, tmMsgTellServer,
     [](const PeerView& v, int64_t fsId) { return rangeRequest(v, fsId, 4, 0, 0, 0); }},
    // Share-exclusive (3) is no mode of the wire: a tell of it over the
    // range a node holds of the first file tokenperf keeps cached.
    {"brtellsx", TM_SERVICE, tmMsgTellServer,
     [](const PeerView& v, int64_t fsId) { return rangeRequest(v, fsId, 3, 0, 0, 0, 0x40000000u); }},
    {"brrevokemode", TM_SERVICE, tmMsgRevoke,
     [](const PeerView& v, int64_t fsId) { return rangeRequest(v, fsId, 3, 0, 0, 0); }},
    {"brrevokeseq", TM_SERVICE, tmMsgRevoke,
     [](const PeerView& v, int64_t fsId) { return rangeRequest(v, fsId, 2, 0, 64, 0); }},
    // Cache-size changes that only the file system's manager sends, and
    // that one only well formed: a count past the body, a node id out of
    // range, no entry for the receiver, and a well-formed one from the peer.
    {"ccsizecount", TM_SERVICE, tmMsgChangeCacheSize,
     [](const PeerView&, int64_t fsId) { return cacheSizeChange(fsId, 65, firstNodes()); }},
    {"ccsizenode", TM_SERVICE, tmMsgChangeCacheSize,
     [](const PeerView&, int64_t fsId) {
       std::vector<uint16_t> n = firstNodes();
       n.push_back(4096);
       return cacheSizeChange(fsId, 65, n);
     }},
    {"ccsizenotme", TM_SERVICE, tmMsgChangeCacheSize,
     [](const PeerView&, int64_t fsId) { return cacheSizeChange(fsId, 1, {4095}); }},
    {"ccsizepeer", TM_SERVICE, tmMsgChangeCacheSize,
     [](const PeerView&, int64_t fsId) { return cacheSizeChange(fsId, 64, firstNodes()); }},
    // The configuration manager's new-home query that asks for token
    // space first (kind 2).
    {"newhomespace", CC_SERVICE, ccMsgNewHomeLocate,
     [](const PeerView&, int64_t) {
       const uint32_t kind = 2;
       std::vector<char> b(4);
       memcpy(b.data(), &kind, 4);
       return b;
     }},
    // Who holds test object 9, asked in the peer's name and in node 0's;
    // node 0's tokens cleaned up in its name, then the peer's own.
    {"query9", TM_SERVICE, tmMsgQueryServer,
     [](const PeerView& v, int64_t fsId) { return fsRequest(v, fsId, 9, -1); }},
    {"query9for0", TM_SERVICE, tmMsgQueryServer,
     [](const PeerView& v, int64_t fsId) { return fsRequest(v, fsId, 9, 0); }},
    {"cleanupfor0", TM_SERVICE, tmMsgCleanup,
     [](const PeerView& v, int64_t fsId) { return fsRequest(v, fsId, 0, 0); }},
    {"cleanup", TM_SERVICE, tmMsgCleanup,
     [](const PeerView& v, int64_t fsId) { return fsRequest(v, fsId, 0, -1); }},
    // Token transfers to fs1's server, which does not recover: a record in
    // node 0's name, one in the peer's own, a reversed range (74 at import).
    {"transferfor0", TM_SERVICE, tmMsgMultiTellServer,
     [](const PeerView& v, int64_t fsId) { return transferRecord(v, fsId, 0, false, 0, 0); }},
    {"transfer", TM_SERVICE, tmMsgMultiTellServer,
     [](const PeerView& v, int64_t fsId) { return transferRecord(v, fsId, -1, false, 0, 0); }},
    {"transferreversed", TM_SERVICE, tmMsgMultiTellServer,
     [](const PeerView& v, int64_t fsId) { return transferRecord(v, fsId, -1, true, 100, 50); }},
    // Transfer records in the peer's own name of modes the server's tables
    // have no row for, sent during a takeover (--transfer-seeds): a
    // whole-object mode between xw and the share modes, a byte-range mode
    // above xw.
    {"transfermode20", TM_SERVICE, tmMsgMultiTellServer,
     [](const PeerView& v, int64_t fsId) { return transferRecord(v, fsId, -1, false, 0, 0, 0x20); }},
    {"transferbrmode5", TM_SERVICE, tmMsgMultiTellServer,
     [](const PeerView& v, int64_t fsId) { return transferRecord(v, fsId, -1, true, 0, 4095, 5); }},
    // A revoke of a test object's token in xw, in the domain of the file
    // system whose id is arg (word 0 in the high half), for a key that names
    // another file system.
    {"revokeotherfs", TM_SERVICE, tmMsgRevoke,
     [](const PeerView& v, int64_t fsId) {
       Request r = head(v, 0, 0);
       // A member's messages come from its node index.
       r.node = static_cast<int16_t>(v.myIndex);
       // The id's words lie in big-endian order, as its text shows them.
       r.domain.words[0] = htonl(uint32_t(uint64_t(fsId) >> 32));
       r.domain.words[1] = htonl(uint32_t(fsId));
       r.tokenId.key[0] = r.domain.words[0];
       r.tokenId.key[1] = r.domain.words[1] + 1;
       r.tokenId.tokType = 1;
       r.mode = lmXW;
       return bytesOf(r);
     }},
});

}  // namespace
