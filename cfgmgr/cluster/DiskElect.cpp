// The disk-quorum election: one Disk Paxos instance per election, whose
// decided value is the leader's node number; a live leader is challenged on
// the disks before it is replaced, and the leader's challenge thread answers
// challenges and renews its own lease while it reads a disk quorum.
//
// gpdMutex is taken only around lease updates, never with paxosThMutex held
// (locks: cfgmgr/ClusterLocks.h).

#include <cstdio>
#include <cstdlib>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "cfgmgr/cluster/PaxosDisk.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

namespace {

int findVoter(const PaxosSector* s, int32_t node) {
  for (int i = 0; i < PAXOS_VOTERS; i++)
    if (s[i].magic == PAXOS_MAGIC && s[i].nn == node) return i;
  return -1;
}

// The leader's response counter as the sectors show it; -1 for no leader.
void leaderResponse(const PaxosSector* s, int32_t leader, int& response) {
  if (leader == -1) {
    response = -1;
    return;
  }
  const int k = findVoter(s, leader);
  if (k >= 0) response = s[k].cr.response;
}

// Waits up to secs on cond, in steps of at most 5 seconds, while keep holds.
// Caller holds the condition's mutex; a broadcast only rechecks keep.
template <typename Keep>
void waitSeconds(ThCond& cond, double secs, const char* why, Keep keep) {
  const TickTime end = tickPlus(TickTime::now(), secs);
  for (;;) {
    const double left = tickSeconds(end, TickTime::now());
    if (left <= 0 || !keep()) return;
    HiResTime t(left > 5 ? 5.0 : left);
    cond.waitTimed(0, why, &t);
  }
}

}  // namespace

int GroupLeader::challengeWait() const {
  const MyLeaseState* ls = ccP != nullptr ? ccP->leaseState : nullptr;
  if (ls == nullptr || !ls->useDiskLease) return 0;
  return ls->t.leaseDuration + ls->t.recoveryWait;
}

int GroupLeader::challengePeriod() const {
  const int d = ccP != nullptr && ccP->leaseState != nullptr ? ccP->leaseState->t.leaseDuration
                                                             : cfgValues.leaseDuration;
  return d <= 9 ? (d / 2 > 0 ? d / 2 : 1) : d - 5;
}

Errno GroupLeader::diskPaxos(int instance, int value, int& leader, int& response,
                             int& outInstance) {
  PaxosSector s[PAXOS_VOTERS];
  int me = -1;
  if (Errno rc = readPaxos(s, &me)) return rc;
  // No sector of this node on the disks read: it cannot vote.
  if (unsigned(me) >= unsigned(PAXOS_VOTERS)) return E_INVAL;
  int maxSeq = -1;
  for (const PaxosSector& x : s)
    if (x.magic == PAXOS_MAGIC && x.owned() && x.pending.seq > maxSeq) maxSeq = x.pending.seq;

  DBlock b;
  b.mbal = BallotNum{MyNodeNumber, 0};
  const DBlock mine = s[me].pending;
  bool remembered = false;
  if (ballotStarted(mine.mbal) && mine.mbal > BallotNum{MyNodeNumber, 0}) {
    b.mbal.seq = mine.mbal.seq + 1;
    remembered = true;
  }
  int i, vote = -1, proposal = value;
  if (maxSeq == -1) {
    i = 0;
  } else if (s[me].committed.seq == maxSeq) {
    if (instance == -1) {
      outInstance = maxSeq;
      leader = s[me].committed.vote;
      leaderResponse(s, leader, response);
      return E_OK;
    }
    i = maxSeq + 1;
  } else if (remembered && mine.seq == maxSeq) {
    i = maxSeq;
    vote = proposal = mine.vote;
  } else {
    i = maxSeq;
  }
  if (instance != -1 && instance != i) return E_STALE;

  b.vote = vote;
  b.seq = i;
  int phase = 1, chosen = -1;
  for (;;) {
    if (phase == 2) {
      b.vote = chosen;
      b.bal = b.mbal;
    }
    if (Errno rc = writeBallot(0, &b)) return rc;
    BallotNum highest = b.bal;
    chosen = b.vote;
    if (Errno rc = readPaxos(s, &me)) return rc;
    if (unsigned(me) >= unsigned(PAXOS_VOTERS)) return E_INVAL;
    bool restart = false;
    for (int k = 0; k < PAXOS_VOTERS && !restart; k++) {
      const PaxosSector& x = s[k];
      if (k == me || x.magic != PAXOS_MAGIC || !x.owned()) continue;
      if (x.pending.seq < i) continue;
      if (x.pending.seq > i) return E_STALE;
      if (ballotStarted(x.pending.mbal) && x.pending.mbal > b.mbal) {
        b.mbal.seq++;
        phase = 1;
        restart = true;
      } else if (x.pending.vote != -1 && x.pending.bal > highest) {
        chosen = x.pending.vote;
        highest = x.pending.bal;
      }
    }
    if (restart) continue;
    if (phase == 2) break;
    phase = 2;
    if (chosen == -1) chosen = proposal;
  }
  if (Errno rc = writeBallot(1, &b)) return rc;
  leader = b.vote;
  outInstance = b.seq;
  leaderResponse(s, leader, response);
  return E_OK;
}

namespace {

// Stops the challenge thread. Caller holds paxosThMutex.
void stopChallengeThreadM(GroupLeader& gl) {
  if (!gl.chgRunning) return;
  gl.chgStopReq = true;
  gl.paxosThCond.broadcast(0);
  while (gl.chgRunning) gl.paxosThCond.wait(0, "waiting for challenge thread to stop");
}

// Before an election: the disk set open and the nodes that may vote on it,
// and a fresh challenge thread past its first round.
Errno beginDiskElect(GroupLeader& gl, bool joinedGroup, NodeArray& nodes) {
  {
    ThMutexHolder h(&gl.paxosThMutex);
    while (gl.quorumChangePending || gl.diskElectRunning)
      gl.paxosThCond.wait(0, "diskElect waiting for pending quorum change to complete");
    gl.diskElectRunning = true;
  }
  Errno rc = E_OK;
  if (!minQ) {
    rc = E_CONFIG_INVALID;
  } else if (gl.nQuorumDisks <= 0) {
    rc = gl.readQuorumDiskInfo();
    if (rc == E_OK && gl.nQuorumDisks == 0) rc = E_CONFIG_INVALID;
    if (rc == E_OK) rc = gl.quorumDiskError = gl.openAndInitializeQuorumDisks(joinedGroup ? 0 : 1);
  } else if (gl.quorumDiskError != E_OK) {
    rc = gl.quorumDiskError = gl.openAndInitializeQuorumDisks(joinedGroup ? 0 : 1);
  }
  if (rc != E_OK) return rc;
  {
    ThMutexHolder d(&gl.diskPaxosMutex);
    for (int k = 0; k < gl.nQuorumDisks; k++) gl.qdP[k]->setActive(nodes);
  }
  ThMutexHolder h(&gl.paxosThMutex);
  stopChallengeThreadM(gl);
  gl.chgStopReq = false;
  gl.chgFirstIterDone = false;
  gl.startChallengeThread();
  while (gl.chgRunning && !gl.chgFirstIterDone)
    gl.paxosThCond.wait(0, "waiting for first challenge thread iteration to complete");
  return gl.chgRunning ? E_OK : E_AGAIN;
}

// A live leader of instance i is challenged on the disks: 0 when it did not
// answer in time, E_AGAIN when it did, E_STALE when this node joined a
// group meanwhile.
Errno challengeLeader(GroupLeader& gl, bool joinedGroup, int leader, int response) {
  ClusterConfiguration* cc = gl.ccP;
  const ChallengeResponse cr{response, leader, -1};
  gl.writeChallenge(&cr);
  if (joinedGroup) {
    ThMutexHolder g(&cc->gpdMutex);
    cc->leaseState->leaseTakeover(TickTime::now());
  } else if (cc->joined) {
    return E_STALE;
  }
  consprintf(stdout, "%s",
             CatGets(1, 322, "Waiting for challenge to be responded during disk election\n"));
  {
    ThMutexHolder h(&gl.paxosThMutex);
    waitSeconds(gl.paxosThCond, gl.challengeWait(),
                "waiting for response to challenge during disk election", [] { return true; });
  }
  if (!joinedGroup && cc->joined) return E_STALE;
  PaxosSector s[PAXOS_VOTERS];
  int me = -1;
  if (Errno rc = gl.readPaxos(s, &me)) return rc;
  const int ind = findVoter(s, leader);
  // The leader answered: it lives.
  return ind < 0 || s[ind].cr.response != response ? Errno(E_AGAIN) : Errno(E_OK);
}

// After an election: a lost one stops the challenge thread and closes the
// disks. The election's result.
Errno endDiskElect(GroupLeader& gl, Errno rc) {
  ThMutexHolder h(&gl.paxosThMutex);
  if (rc == E_OK && (gl.quorumChangePending || !gl.chgRunning)) rc = E_AGAIN;
  if (rc != E_OK) stopChallengeThreadM(gl);
  gl.diskElectRunning = false;
  gl.paxosThCond.broadcast(0);
  if (rc != E_OK && minQ && gl.nQuorumDisks > 0) {
    ThMutexHolder d(&gl.diskPaxosMutex);
    for (int k = 0; k < gl.nQuorumDisks; k++) gl.qdP[k]->pxClose();
    gl.quorumDiskError = E_DISK_STOPPED;
    free(gl.paxosBuf);
    gl.paxosBuf = nullptr;
  }
  return rc;
}

}  // namespace

Errno GroupLeader::diskElect(bool joinedGroup, NodeArray& nodes) {
  Errno rc = beginDiskElect(*this, joinedGroup, nodes);
  while (rc == E_OK) {
    // The instance decided last, and the leader it chose.
    int leader = -1, response = -1, i = -1;
    if ((rc = diskPaxos(-1, MyNodeNumber, leader, response, i)) != E_OK) break;
    if (leader != -1 && leader != MyNodeNumber &&
        (rc = challengeLeader(*this, joinedGroup, leader, response)) != E_OK)
      break;
    // This node proposes itself for the next instance.
    const TickTime t = TickTime::now();
    int next = -1, r2 = -1, i2 = -1;
    rc = diskPaxos(i + 1, MyNodeNumber, next, r2, i2);
    if (rc == E_STALE) {
      rc = E_OK;
      continue;
    }
    if (rc != E_OK) break;
    if (next == MyNodeNumber) {
      {
        ThMutexHolder g(&ccP->gpdMutex);
        ccP->leaseState->updateMyLease(t, TickTime::now());
      }
      myInstance = i + 1;
      // The group's messages carry the ballot <leader:instance>, so that a
      // receiver takes them from the decided leader alone.
      ThMutexHolder h(&mutex);
      join(BallotNum{MyNodeNumber, uint32_t(i + 1)}, true);
    } else {
      rc = E_AGAIN;
    }
    break;
  }
  return endDiskElect(*this, rc);
}

// The instance that gives the leadership up is this node's own run of Disk
// Paxos: it waits for an election or a change of the disk set to end, and
// holds both off while it runs, as each of them holds off the other.
void GroupLeader::stopChgThread() {
  {
    ThMutexHolder h(&paxosThMutex);
    while (diskElectRunning || quorumChangePending)
      paxosThCond.wait(0, "giving up the disk leadership waiting for disk election");
    if (!chgRunning) return;
    diskElectRunning = true;
  }
  int leader = -1, response = -1, out = -1;
  diskPaxos(myInstance + 1, -1, leader, response, out);
  ThMutexHolder h(&paxosThMutex);
  diskElectRunning = false;
  paxosThCond.broadcast(0);
}

// Caller holds paxosThMutex.
void GroupLeader::startChallengeThread() {
  if (chgRunning) return;
  chgRunning = true;
  startClusterThread(ThNamePaxosChallenge, startChallengeThreadBody, this);
}

void GroupLeader::startChallengeThreadBody(void* arg) {
  GroupLeader* gl = static_cast<GroupLeader*>(arg);
  char* buffers[MAX_PAXOS_DISKS] = {};
  bool ok = true;
  for (int k = 0; k < MAX_PAXOS_DISKS && ok; k++) {
    buffers[k] = static_cast<char*>(aligned_alloc(4096, PAXOS_DATA_SIZE));
    ok = buffers[k] != nullptr;
  }
  TickTime start;
  bool first = true;
  while (ok) {
    const TickTime prev = first ? TickTime::now() : start;
    start = TickTime::now();
    bool responded = false;
    const Errno rc = gl->checkAndRespondChallenge(start, responded, buffers);
    const bool leader = gl->ccP->iAmGroupLeader;
    {
      ThMutexHolder h(&gl->paxosThMutex);
      if (rc != E_OK || gl->chgStopReq) break;
      // An answer this late may come after a challenger gave up waiting.
      if (leader && responded && tickSeconds(TickTime::now(), prev) > gl->challengeWait() - 10)
        break;
      if (!gl->chgFirstIterDone) {
        gl->chgFirstIterDone = true;
        gl->paxosThCond.broadcast(0);
      }
    }
    first = false;
    {
      ThMutexHolder g(&gl->ccP->gpdMutex);
      if (gl->ccP->iAmGroupLeader) gl->ccP->leaseState->updateMyLease(start, TickTime::now());
    }
    ThMutexHolder h(&gl->paxosThMutex);
    waitSeconds(gl->paxosThCond, gl->challengePeriod() - tickSeconds(TickTime::now(), start),
                "waiting for challenge", [gl] { return !gl->chgStopReq; });
  }
  ThMutexHolder h(&gl->paxosThMutex);
  gl->chgRunning = false;
  gl->paxosThCond.broadcast(0);
  for (char* b : buffers) free(b);
}

Errno GroupLeader::checkAndRespondChallenge(TickTime start, bool& responded, char** buffers) {
  responded = false;
  PaxosSector secs[MAX_PAXOS_DISKS][PAXOS_VOTERS];
  int mine[MAX_PAXOS_DISKS];
  unsigned readMask = 0, failed = 0;
  {
    ThMutexHolder h(&diskPaxosMutex);
    if (nQuorumDisks <= 0) return E_NO_QUORUM;
    // This node's own file and the tiebreaker disks first (PaxosSet.cpp).
    for (int pass = 0; pass < 3; pass++)
      for (int i = 0; i < nQuorumDisks && !isQuorum(readMask) && !isQuorum(failed); i++) {
        PaxosDisk* d = qdP[i];
        const int p = d->kind == PaxosDisk::KindFile ? (d->isLocal() ? 0 : 2) : 1;
        if (p != pass) continue;
        if (d->pxReadAllSectors(buffers[i]) != E_OK) {
          failed |= 1u << i;
          continue;
        }
        bool sane = true;
        for (int k = 0; k < PAXOS_VOTERS; k++) {
          secs[i][k] = decodePaxosSector(buffers[i] + k * PAXOS_SECTOR_SIZE);
          secs[i][k].dump();
          // A second sector of this node: the disk cannot be trusted.
          if (secs[i][k].nn == MyNodeNumber && k != d->myIndex) sane = false;
        }
        mine[i] = d->myIndex;
        (sane ? readMask : failed) |= 1u << i;
      }
  }
  if (!isQuorum(readMask)) return E_NO_QUORUM;
  int v = -1;
  bool agreed = false;
  for (int i = 0; i < nQuorumDisks && !agreed; i++) {
    if (!(readMask >> i & 1u)) continue;
    const int32_t val = secs[i][mine[i]].cr.response;
    unsigned same = 0;
    for (int j = 0; j < nQuorumDisks; j++)
      if ((readMask >> j & 1u) && secs[j][mine[j]].cr.response == val) same |= 1u << j;
    if (isQuorum(same)) {
      v = val;
      agreed = true;
    }
  }
  if (agreed) {
    const bool leader = ccP->iAmGroupLeader;
    for (int i = 0; i < nQuorumDisks && !responded; i++) {
      if (!(readMask >> i & 1u)) continue;
      for (int k = 0; k < PAXOS_VOTERS && !responded; k++) {
        const PaxosSector& x = secs[i][k];
        if (x.magic != PAXOS_MAGIC || !x.owned()) continue;
        // A newer instance decided another leader.
        if (leader && x.committed.seq > myInstance) return E_STALE;
        if (x.cr.challengeResponse >= v && x.cr.challengeNode == MyNodeNumber) {
          responded = true;
          v = x.cr.challengeResponse;
        }
      }
    }
    if (!responded) return E_OK;
  } else {
    v = -1;
    responded = true;
  }
  if (paxosTraceOn())
    _XTrace(TRC_PAXOS, "responding to challenge by setting my response field to %d", v + 1);
  const ChallengeResponse cr{-1, -1, v + 1};
  if (Errno rc = writeChallenge(&cr)) return rc;
  const int lease = ccP->leaseState != nullptr ? ccP->leaseState->t.leaseDuration : 0;
  if (lease > 0 && tickSeconds(TickTime::now(), start) > lease) return E_CHALLENGE_LATE;
  return E_OK;
}
