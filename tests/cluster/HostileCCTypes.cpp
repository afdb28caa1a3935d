// Services 1 (cluster configuration) and 18 (election) for the hostile peer:
// a well-formed body for each type whose handler reads one, as a listed
// node of the cluster would send it with the group's current ballot.

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/CCService.h"
#include "cfgmgr/cluster/GLService.h"
#include "cfgmgr/cluster/PaxosSector.h"
#include "cfgmgr/cluster/RemoteCmd.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "cluster/HostileTypes.h"
#include "tasking/ipc/MsgQueue.h"

namespace {

struct Body {
  // Built in a string, whose append GCC 12 does not misread as overflowing the
  // way it does a vector's insert or resize of a few bytes.
  std::string s;
  Body& word(uint32_t w) {
    char x[4];
    wr32(x, w);
    return raw(x, 4);
  }
  Body& raw(const void* p, size_t n) {
    s.append(static_cast<const char*>(p), n);
    return *this;
  }
  Body& text(const std::string& t) { return raw(t.c_str(), t.size() + 1); }
  Body& zeros(size_t n) {
    s.append(n, '\0');
    return *this;
  }
  Body& pad4() { return zeros((4 - s.size() % 4) % 4); }
  std::vector<char> bytes() const { return std::vector<char>(s.begin(), s.end()); }
};

GroupChange groupChange(const PeerView& v, int32_t phase, int32_t nSame, int32_t nChange) {
  GroupChange gc{};
  gc.gid[0] = v.gid[0];
  gc.gid[1] = v.gid[1];
  gc.ballot = BallotNum{v.ballotNum, v.ballotSeq};
  gc.seq = 1000;
  gc.quorumOverride = 0;
  gc.phase = phase;
  gc.nSame = nSame;
  gc.nChange = nChange;
  return gc;
}

std::vector<char> fsName(int words) {
  Body b;
  for (int i = 0; i < words; i++) b.word(0);
  return b.text("fs1").bytes();
}

std::vector<char> joinPhase0(const PeerView& v) {
  GroupChange gc = groupChange(v, 0, 0, 1);
  Body settings;
  settings.word(uint32_t(v.clusterId >> 32)).word(uint32_t(v.clusterId)).word(0).word(0);
  settings.word(35).word(35).word(23).text("orvo.test").text("EMPTY").text("").pad4();
  char crec[clusterRecMax(0)];
  const int cl = encodeClusterRec(crec, v.clusterId, 1191, "orvotest");
  NodeInfo ni;
  ni.iaddr = IpAddr(v.myIp);
  ni.nodeNumber = v.myNodeNumber;
  ni.clusterId = v.clusterId;
  snprintf(ni.name, sizeof ni.name, "node%d", v.myNodeNumber);
  char nrec[NODE_REC_MAX];
  const int nl = encodeNodeRec(nrec, &ni, NodeAddr(v.myIndex), JNIF_LOCAL);
  Body b;
  b.raw(&gc, sizeof gc).word(uint32_t(settings.s.size())).raw(settings.s.data(), settings.s.size());
  b.word(uint32_t(cl)).raw(crec, size_t(cl)).word(uint32_t(nl)).raw(nrec, size_t(nl));
  return b.bytes();
}

std::vector<char> groupMessage(const PeerView& v, bool withAge, int32_t phase, int nAddrs) {
  GroupChange gc = groupChange(v, phase, 0, nAddrs);
  Body b;
  if (withAge) b.word(3);
  b.raw(&gc, sizeof gc);
  for (int i = 0; i < nAddrs; i++) b.word(1);
  return b.bytes();
}

// A probe claiming node number `number`, with its extra addresses (the
// sender's own address once, when withX) and its cluster record, whose
// length and key length are fields of their own.
std::vector<char> probeOf(const PeerView& v, int32_t number, bool withX, uint32_t gidHi,
                          uint32_t gidLo) {
  char crec[clusterRecMax(0)];
  const int cl = encodeClusterRec(crec, v.clusterId, 1191, "orvotest");
  Body b;
  b.word(gidHi).word(gidLo).raw(&v.targetIp, 4);
  const char nX = withX ? 1 : 0, flags = 1;
  const uint16_t recLen = uint16_t(cl);
  b.raw(&nX, 1).raw(&flags, 1).raw(&recLen, 2).word(uint32_t(number));
  if (withX) b.raw(&v.myIp, 4);
  return b.raw(crec, size_t(cl)).text("node").bytes();
}

std::vector<char> probe(const PeerView& v) {
  return probeOf(v, v.myNodeNumber, true, v.gid[0], v.gid[1]);
}

std::vector<char> ballotSector(const PeerView& v, int32_t owner, uint32_t magic = PAXOS_MAGIC) {
  PaxosSector s = freshPaxosSector(owner);
  s.magic = magic;
  s.committed.mbal = BallotNum{v.ballotNum, v.ballotSeq + 1};
  char sector[PAXOS_SECTOR_SIZE] = {};
  encodePaxosSector(s, sector);
  Body b;
  b.word(uint32_t(owner)).raw(sector, sizeof sector);
  return b.bytes();
}

const HostileService ccTypes(
    CC_SERVICE, CC_NTYPES,
    {
        {ccMsgQuerySGMgr, [](const PeerView&) { return fsName(1); }},
        {ccMsgResignSGMgr, [](const PeerView&) { return fsName(2); }},
        {ccMsgNoMgr, [](const PeerView&) { return fsName(3); }},
        {ccMsgSGMgrRecovered, [](const PeerView&) { return fsName(0); }},
        {ccMsgUpdateSgId, [](const PeerView&) { return fsName(2); }},
        {ccMsgNewHomeForSg,
         [](const PeerView&) { return std::vector<char>(sizeof(SgNewHomeStats)); }},
        {ccMsgNewHomeLocate, [](const PeerView&) { return Body().word(1).bytes(); }},
        {ccMsgCfgClientCmd, [](const PeerView&) { return std::vector<char>(InitMessageFixed); }},
        {ccMsgUpdateSgStats,
         [](const PeerView&) {
           return Body().word(3).zeros(sizeof(SgNewHomeStats) + sizeof(newHomeStats)).bytes();
         }},
        {ccMsgQERemote, [](const PeerView&) { return Body().word(0).text("/bin/true").bytes(); }},
        {ccMsgUpdateHTInfo, [](const PeerView&) { return std::vector<char>(168); }},
        {ccMsgDiskLease, [](const PeerView&) { return Body().word(0).bytes(); }},
        {ccMsgChangeDiskLease, [](const PeerView&) { return Body().word(0).bytes(); }},
        {ccMsgSetPyxolonExport, [](const PeerView&) { return Body().word(0).bytes(); }},
        {ccMsgSetwait4RQLD, [](const PeerView&) { return Body().word(0).bytes(); }},
        {ccMsgSetmaxFeatureLevelAllowed, [](const PeerView&) { return Body().word(0).bytes(); }},
        {ccMsgAssert,
         [](const PeerView&) {
           return Body().word(0).word(22).word(0).word(7).text("peer.cpp").text("x != 0").bytes();
         }},
        {ccMsgProbeCluster, probe},
        {ccMsgExpelRequest,
         [](const PeerView& v) {
           return Body().word(0).word(v.gid[0]).word(0).word(1).word(1).bytes();
         }},
        {ccMsgFailureNotify, [](const PeerView& v) { return groupMessage(v, true, 0, 1); }},
        {ccMsgGroupNull, [](const PeerView& v) { return groupMessage(v, false, 0, 0); }},
        {ccMsgGroupJoinPhase0, joinPhase0},
        {ccMsgGroupJoinPhaseN,
         [](const PeerView& v) {
           GroupChange gc = groupChange(v, 1, 0, 0);
           return Body().raw(&gc, sizeof gc).word(1).bytes();
         }},
        {ccMsgGroupLeave, [](const PeerView& v) { return groupMessage(v, true, 0, 1); }},
        {ccMsgNodeChange, [](const PeerView&) { return Body().word(1).word(1).word(4).bytes(); }},
        {ccMsgExpelPrintMsg, [](const PeerView&) { return Body().word(1).bytes(); }},
    });

const HostileService glTypes(
    GL_SERVICE, GL_NTYPES,
    {
        {GroupLeaderStartMsg,
         [](const PeerView& v) {
           return Body().word(uint32_t(v.ballotNum)).word(v.ballotSeq + 1)
               .word(uint32_t(v.myNodeNumber)).bytes();
         }},
        {GroupLeaderAcceptMsg,
         [](const PeerView& v) {
           return Body().word(1).word(uint32_t(v.ballotNum)).word(v.ballotSeq)
               .word(uint32_t(v.ballotNum)).word(v.ballotSeq).bytes();
         }},
        {GroupLeaderJoinMsg,
         [](const PeerView& v) {
           return Body().word(uint32_t(v.ballotNum)).word(v.ballotSeq).bytes();
         }},
        // The sector of another node, as the sender check must refuse it.
        {GroupLeaderPaxosWrite, [](const PeerView& v) { return ballotSector(v, 1); }},
    });

// A file system's figures as its manager's monitor reports them, for the
// file system whose id is fsId (word 0 in the high half).
SgNewHomeStats fsFigures(int64_t fsId) {
  SgNewHomeStats s{};
  // The id's words lie in big-endian order, as its text shows them.
  s.sgId[0] = htonl(uint32_t(uint64_t(fsId) >> 32));
  s.sgId[1] = htonl(uint32_t(fsId));
  s.tmSpace = 4242;
  s.freeSpace = 1;
  s.cpuUsage = 99;
  return s;
}

// Named messages of --steps.
const HostileStepList ccSteps({
    // A file system's figures (flags 1) and a new home asked for it, from
    // the peer, which does not manage it.
    {"sgstatsfs", CC_SERVICE, ccMsgUpdateSgStats,
     [](const PeerView&, int64_t fsId) {
       const SgNewHomeStats s = fsFigures(fsId);
       return Body().word(1).raw(&s, sizeof s).zeros(sizeof(newHomeStats)).bytes();
     }},
    {"newhomefor", CC_SERVICE, ccMsgNewHomeForSg,
     [](const PeerView&, int64_t fsId) {
       const SgNewHomeStats s = fsFigures(fsId);
       return Body().raw(&s, sizeof s).bytes();
     }},
    // A probe of a node outside any group, claiming node number arg.
    {"probe", CC_SERVICE, ccMsgProbeCluster,
     [](const PeerView& v, int64_t number) { return probeOf(v, int32_t(number), false, 0, 0); }},
    // A lease request, served before a join.
    {"lease", CC_SERVICE, ccMsgDiskLease,
     [](const PeerView&, int64_t) { return Body().word(0).bytes(); }},
    // A join as the group's leader would send it, with the current ballot.
    {"join0", CC_SERVICE, ccMsgGroupJoinPhase0,
     [](const PeerView& v, int64_t) { return joinPhase0(v); }},
    // Failure notices of phase arg with the current ballot, naming the
    // node of index arg / 10.
    {"failure", CC_SERVICE, ccMsgFailureNotify,
     [](const PeerView& v, int64_t arg) {
       GroupChange gc = groupChange(v, int32_t(arg % 10), 0, 1);
       gc.seq = 0;
       return Body().word(3).raw(&gc, sizeof gc).word(uint32_t(arg / 10)).bytes();
     }},
    // An expel notice naming the node of index arg as the requester.
    {"expelnotice", CC_SERVICE, ccMsgExpelPrintMsg,
     [](const PeerView&, int64_t node) { return Body().word(uint32_t(node)).bytes(); }},
    // The cluster's Pyxolon export setting, arg.
    {"pyxexport", CC_SERVICE, ccMsgSetPyxolonExport,
     [](const PeerView&, int64_t v) { return Body().word(uint32_t(v)).bytes(); }},
    // A remote command that leaves a mark in the node's /tmp.
    {"remotecmd", CC_SERVICE, ccMsgQERemote,
     [](const PeerView&, int64_t) { return Body().word(0).text("/bin/touch /tmp/remotecmd-ran").bytes(); }},
    // The ballot-file sector of voter arg.
    {"paxoswrite", GL_SERVICE, GroupLeaderPaxosWrite,
     [](const PeerView& v, int64_t owner) { return ballotSector(v, int32_t(owner)); }},
    // The same with a wrong magic.
    {"badmagic", GL_SERVICE, GroupLeaderPaxosWrite,
     [](const PeerView& v, int64_t owner) { return ballotSector(v, int32_t(owner), 0x12345678u); }},
});

}  // namespace
