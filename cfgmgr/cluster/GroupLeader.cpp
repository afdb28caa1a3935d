// The network election: a candidate proposes a ballot, the others accept the
// highest ballot they have seen, and a candidate that gathers a quorum of
// acceptances leads. Handlers take only the GroupLeader mutex and never send
// while holding it, so two nodes proposing at once cannot wait on each other.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/PaxosDisk.h"
#include "disk/Buffer.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"

namespace {

// Every message of the election is taken before this node has joined and
// from an earlier incarnation of its sender.
constexpr uint32_t ANY_LIFE = ZVC_FLAG_FAILED_OK | ZVC_FLAG_BEFORE_JOIN;
constexpr ZvcMsgTable<GL_NTYPES> groupLeaderHandlers = zvcMsgTable<GL_NTYPES>({
    ZVC_MSG(GroupLeaderStartMsg, GroupLeader::StartMsgHandler, ANY_LIFE),
    ZVC_MSG(GroupLeaderAcceptMsg, GroupLeader::AcceptMsgHandler, ANY_LIFE),
    ZVC_MSG(GroupLeaderJoinMsg, GroupLeader::JoinMsgHandler, ANY_LIFE),
    ZVC_MSG(GroupLeaderPaxosRead, PaxosDiskFile::pxReadHandler, ANY_LIFE),
    ZVC_MSG(GroupLeaderPaxosWrite, PaxosDiskFile::pxWriteHandler, ANY_LIFE),
});

// Sends one election message and forgets the replies.
void sendGL(ClusterConfiguration* cc, GLMsgType type, int n, NodeAddr* dests, char* data,
            int len) {
  if (n <= 0) return;
  HiResTime limit(uint32_t(cfgValues.sendTimeout > 0 ? cfgValues.sendTimeout : 10), 0u);
  ZvcReply* replies = new ZvcReply[n];
  zvcSendVa(cc, zvcServiceVersion(GL_SERVICE, 1), type, n, dests, replies, &limit, len, data, -1);
  zvcFreeReplyData(n, replies);
  delete[] replies;
}

void putBallot(char* p, const BallotNum& b) {
  wr32(p, uint32_t(b.num));
  wr32(p + 4, b.seq);
}

BallotNum getBallot(const char* p, bool swap) {
  return BallotNum{int32_t(sw32(rd32(p), swap)), sw32(rd32(p + 4), swap)};
}

}  // namespace

Errno NextDiskBallotAt(const char* path, BallotNum& b, bool increment) {
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  char text[16] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got >= 4) {
    // A four-character file, or a longer counter written whole.
    const unsigned long n = strtoul(text, nullptr, 10);
    if (n > b.seq && n <= 0xFFFFFFFFul) b.seq = uint32_t(n);
  }
  if (increment) b.seq++;
  char out[16] = {};
  int len = snprintf(out, sizeof out, "%u", b.seq);
  if (len < 4) len = 4;  // the bytes after a short number are 0
  Errno rc = E_OK;
  if (pwrite(fd, out, size_t(len), 0) != len || fsync(fd) != 0) rc = errno != 0 ? errno : E_IO;
  close(fd);
  return rc;
}

Errno NextDiskBallot(BallotNum& b, bool increment) {
  return NextDiskBallotAt(sysPaths().gen("BallotNum").c_str(), b, increment);
}

void GroupLeader::initLocks() {
  mutex.init(MutexNameGroupLeader);
  cond.init(&mutex, CondvarNameGroupLeader);
  diskPaxosMutex.init(MutexNameDiskPaxos);
  paxosThMutex.init(MutexNamePaxosTh);
  paxosThCond.init(&paxosThMutex, CondvarNamePaxosTh);
}

Errno GroupLeader::init() {
  minQ = cfgValues.diskQuorum != 0;
  if (paxosIoBuf == nullptr) paxosIoBuf = Buffer::newBuffer(PAXOS_DATA_SIZE, BufDiskDesc);
  if (paxosIoBuf == nullptr) return E_NOMEM;
  return zvcRegisterService(GL_SERVICE, 1, groupLeaderHandlers);
}

BallotNum GroupLeader::getWonGid() {
  ThMutexHolder h(&mutex);
  return wonGid;
}

BallotNum GroupLeader::getGid() {
  ThMutexHolder h(&mutex);
  return gid;
}

void GroupLeader::join(const BallotNum& b, bool isLocal) {
  prevGid = gid;
  gid = maxGid = b;
  joined = true;
  winningNum = b.num;
  if (isLocal && b.num == MyNodeNumber) wonGid = b;
}

bool GroupLeader::leave(bool mine, bool isLocal) {
  const bool led = joined && mine && isLocal && winningNum == MyNodeNumber;
  joined = false;
  return led;
}

void GroupLeader::quorumLoss(bool isLocal) {
  ThMutexHolder h(&mutex);
  joined = false;
  if (!isLocal) {
    gid = maxGid = prevGid = wonGid = BallotNum{};
    winningNum = -1;
  }
}

bool GroupLeader::latestElectedGid(const BallotNum& in, bool* lost, bool isLocal) {
  ThMutexHolder h(&mutex);
  *lost = false;
  if (in > gid && !(in < maxGid)) {
    *lost = leave(true, isLocal);
    join(in, isLocal);
    return true;
  }
  return in == gid && in == maxGid;
}

Errno GroupLeader::netElect(NodeArray& nodes) {
  mutex.acquire();
  BallotNum b{MyNodeNumber, gid.seq > maxGid.seq ? gid.seq : maxGid.seq};
  Errno rc = NextDiskBallot(b, true);
  if (rc != E_OK) {
    mutex.release();
    return rc;
  }
  maxGid = b;
  winningNum = MyNodeNumber;
  if (acceptNodes == nullptr) acceptNodes = new NodeArray;
  if (askedNodes == nullptr) askedNodes = new NodeArray;
  acceptNodes->clear();
  acceptNodes->add(ccP->myAddr);
  askedNodes->clear();
  leave(false, true);
  NodeAddr* dests = new NodeAddr[nodes.count > 0 ? nodes.count : 1];
  int n = 0;
  for (int i = 0; i < nodes.count; i++)
    if (nodes.addrAt(i) != ccP->myAddr && askedNodes->add(nodes.addrAt(i)) == E_OK)
      dests[n++] = nodes.addrAt(i);
  expectedCalls = n;
  if (n > 0) {
    mutex.release();
    const uint32_t joinTimeout = uint32_t(cfgValues.joinTimeout > 0 ? cfgValues.joinTimeout : 60);
    const HiResTime deadline = HiResTime::now() + HiResTime(joinTimeout, 0u);
    char msg[GL_START_SIZE];
    putBallot(msg, b);
    wr32(msg + BALLOT_SIZE, uint32_t(MyNodeNumber));
    sendGL(ccP, GroupLeaderStartMsg, n, dests, msg, sizeof msg);
    mutex.acquire();
    // Acceptances and higher proposals wake the wait.
    while (acceptNodes->count < expectedCalls + 1 && maxGid == b &&
           double(HiResTime::now()) < double(deadline)) {
      HiResTime step(3u, 0u);
      cond.waitTimed(0, "waiting to elect leader", &step);
    }
  }
  rc = E_NO_QUORUM;
  if (maxGid == b && ccP->isQuorum(*acceptNodes, false)) {
    join(b, true);
    int m = 0;
    for (int i = 0; i < acceptNodes->count; i++)
      if (acceptNodes->addrAt(i) != ccP->myAddr) dests[m++] = acceptNodes->addrAt(i);
    mutex.release();
    char msg[GL_JOIN_SIZE];
    putBallot(msg, b);
    sendGL(ccP, GroupLeaderJoinMsg, m, dests, msg, sizeof msg);
    mutex.acquire();
    rc = E_OK;
  }
  mutex.release();
  delete[] dests;
  return rc;
}

bool proposalFromQuorum(ClusterConfiguration& cc, uint32_t sender, const BallotNum& b,
                        int32_t proposer) {
  if (!cc.isLocal() || b.num != proposer) return false;
  auto quorumNode = [](const NodeInfo* ni) {
    return ni != nullptr && ni->quorum && !ni->newNode && ni->local;
  };
  ThMutexHolder c(&cc.ccMutex);
  if (!quorumNode(cc.addr2NodeInfo(sender))) return false;
  // Another cluster's node may carry the same number.
  for (const NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next)
    if (ni->local && ni->nodeNumber == proposer) return quorumNode(ni);
  return false;
}

void GroupLeader::startHandler(RpcContext* ctx, const BallotNum& newGid, int32_t proposer) {
  if (!proposalFromQuorum(*ccP, ctx->hdr.sender_addr, newGid, proposer)) {
    zvcRefuse(ctx, "proposal not of a quorum node");
    return;
  }
  mutex.acquire();
  if (newGid > maxGid) {
    NodeAddr proposerAddr;
    if (ccP->getNodeAddr(proposer, &proposerAddr, false) != E_OK) {
      // A proposer we cannot name gets no acceptance; its election fails.
      mutex.release();
      zvcRefuse(ctx, "unknown proposer");
      return;
    }
    maxGid = newGid;
    winningNum = proposer;
    // Only the counter file is raised: a file ahead of newGid must not lift
    // maxGid above the ballot this node accepts.
    BallotNum counter = newGid;
    NextDiskBallot(counter, false);
    const bool led = leave(true, true);
    const BallotNum mine = gid;
    cond.broadcast(0);
    mutex.release();
    if (led) {
      ThMutexHolder g(&ccP->gpdMutex);
      ccP->StartQuorumLossShutdownM();
      return;
    }
    char msg[GL_ACCEPT_SIZE];
    wr32(msg, 1);
    putBallot(msg + 4, newGid);
    putBallot(msg + 4 + BALLOT_SIZE, mine);
    sendGL(ccP, GroupLeaderAcceptMsg, 1, &proposerAddr, msg, sizeof msg);
    return;
  }
  if (newGid < maxGid) {
    char msg[GL_START_SIZE];
    putBallot(msg, maxGid);
    wr32(msg + BALLOT_SIZE, uint32_t(winningNum));
    mutex.release();
    NodeAddr back = ctx->hdr.sender_addr;
    sendGL(ccP, GroupLeaderStartMsg, 1, &back, msg, sizeof msg);
    return;
  }
  mutex.release();
}

void GroupLeader::acceptHandler(RpcContext* ctx, const BallotNum& newGid) {
  ThMutexHolder h(&mutex);
  if (newGid == maxGid && acceptNodes != nullptr) {
    // An acceptance counts once, and only from a node the proposal asked.
    const NodeAddr from = ctx->hdr.sender_addr;
    if (askedNodes == nullptr || askedNodes->find(from) < 0) {
      zvcRefuse(ctx, "acceptance from a node never asked");
      return;
    }
    LOGASSERT(acceptNodes->add(from) != E_NOMEM);
    cond.broadcast(0);
  }
}

void GroupLeader::joinHandler(const BallotNum& b) {
  ThMutexHolder h(&mutex);
  if (b == maxGid) join(b, true);
}

namespace {

// The election an election message is for, the message answered first (the
// sender waits for nothing but the delivery); null for a message shorter
// than need, whose refusal is only logged, or with no configuration yet
// (*result: what its handler returns).
GroupLeader* takeElectionMsg(RpcContext* ctx, int need, Errno* result) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  *result = cc == nullptr ? E_LATER : E_OK;
  if (cc == nullptr) return nullptr;
  zvcSendReplyVa(ctx, nullptr, -1);
  if (int(ctx->hdr.msg_len) >= need) return &cc->electState;
  zvcRefuse(ctx, "short election message");
  return nullptr;
}

}  // namespace

Errno GroupLeader::StartMsgHandler(RpcContext* ctx, char* data) {
  Errno rc;
  GroupLeader* gl = takeElectionMsg(ctx, GL_START_SIZE, &rc);
  const bool swap = ctx->nodeChar.swap != 0;
  if (gl != nullptr)
    gl->startHandler(ctx, getBallot(data, swap), int32_t(sw32(rd32(data + BALLOT_SIZE), swap)));
  return rc;
}

Errno GroupLeader::AcceptMsgHandler(RpcContext* ctx, char* data) {
  Errno rc;
  GroupLeader* gl = takeElectionMsg(ctx, GL_ACCEPT_SIZE, &rc);
  if (gl != nullptr) gl->acceptHandler(ctx, getBallot(data + 4, ctx->nodeChar.swap != 0));
  return rc;
}

Errno GroupLeader::JoinMsgHandler(RpcContext* ctx, char* data) {
  Errno rc;
  GroupLeader* gl = takeElectionMsg(ctx, GL_JOIN_SIZE, &rc);
  if (gl != nullptr) gl->joinHandler(getBallot(data, ctx->nodeChar.swap != 0));
  return rc;
}

void GroupLeader::dump() {
  if (minQ) {
    ThMutexHolder p(&paxosThMutex);
    dumpDiskQuorum();
    return;
  }
  char b[32];
  ThMutexHolder h(&mutex);
  dprintf("GroupLeader: joined %d gid %s\n", joined ? 1 : 0, gid.tostring(b));
}
