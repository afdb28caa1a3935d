// Service 16 (network shared disks) for the hostile peer: well-formed
// requests for the NSD that the attacked cluster serves (HostileNsdId, on
// its first node, the second its backup), so that the mutations reach the
// server's queues, its disk and its hand-over between the two servers.

#include <vector>

#include "cluster/HostileTypes.h"
#include "nsd/NsdMsgs.h"

namespace {

// Sector 16, one 4 KiB block: inside any disk the tests attach.
std::vector<char> request(const PeerView&) {
  NsdRequestRec r;
  NsdId::parse(HostileNsdId, &r.id);
  r.sector = 16;
  r.nBytes = 4096;
  std::vector<char> b(NSD_REQ_LEN);
  encodeNsdRequest(r, reinterpret_cast<uint8_t*>(b.data()));
  return b;
}

// A Write with its data in the request; a mutated length leaves it to the
// server's pull.
std::vector<char> writeWithData(const PeerView& v) {
  std::vector<char> b = request(v);
  b.resize(NSD_REQ_LEN + 4096, 'w');
  return b;
}

std::vector<char> id(const PeerView&) {
  NsdId i;
  NsdId::parse(HostileNsdId, &i);
  return std::vector<char>(i.b, i.b + NSD_ID_REC_LEN);
}

// The disk handed to `node` (a node index of the cluster).
std::vector<char> serverReq(uint32_t node) {
  NsdServerReqRec r;
  NsdId::parse(HostileNsdId, &r.id);
  r.node = NodeAddr(node);
  std::vector<char> b(NSD_SERVER_REQ_LEN);
  encodeNsdServerReq(r, reinterpret_cast<uint8_t*>(b.data()));
  return b;
}

std::vector<char> fence(const PeerView& v) {
  NsdId i;
  NsdId::parse(HostileNsdId, &i);
  const NodeAddr admit(v.myIndex);
  std::vector<char> b(nsdFenceReqLen(1, 1));
  encodeNsdFenceReq(&i, 1, &admit, 1, reinterpret_cast<uint8_t*>(b.data()));
  return b;
}

const HostileService nsdTypes(
    NSD_SERVICE, NSD_NTYPES,
    {
        {nsdMsgRead, request},
        {nsdMsgWrite, writeWithData},
        {nsdMsgGetInfo, id},
        {nsdMsgIOVerify, request},
        // To the backup, which is up: only a server of the disk may move it.
        {nsdMsgStartServer, [](const PeerView&) { return serverReq(1); }},
        {nsdMsgStopServer, id},
        {nsdMsgQueryServer, id},
        {nsdMsgUnfenceServer, [](const PeerView& v) { return serverReq(v.myIndex); }},
        {nsdMsgFence, fence},
    });

}  // namespace
