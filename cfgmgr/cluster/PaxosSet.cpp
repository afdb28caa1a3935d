// The set of Paxos disks of the disk-quorum election: the quorum nodes'
// ballot files first, then the tiebreaker disks; the disk-quorum rule, the
// merged read of every voter's sector and the quorum writes of this node's
// sector. All sector I/O of the set runs under diskPaxosMutex.
//
// Disks are visited with this node's ballot file first, then the tiebreaker
// disks, then the other ballot files: the local ones answer at once, so a
// quorum is usually read before any other node is asked.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/PaxosDisk.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"

namespace {

// The visiting order described at the top.
int visitOrder(const GroupLeader& gl, int order[MAX_PAXOS_DISKS]) {
  int n = 0;
  for (int pass = 0; pass < 3; pass++)
    for (int i = 0; i < gl.nQuorumDisks; i++) {
      const PaxosDisk* d = gl.qdP[i];
      const int p = d->kind == PaxosDisk::KindFile ? (d->isLocal() ? 0 : 2) : 1;
      if (p == pass) order[n++] = i;
    }
  return n;
}

}  // namespace

bool GroupLeader::isQuorum(unsigned mask) const {
  const int n = nQuorumDisks;
  unsigned files = 0;
  for (int i = 0; i < n; i++)
    if (qdP[i]->kind == PaxosDisk::KindFile) files |= 1u << i;
  return paxosDiskQuorum(mask, files, n < 0 ? 0 : n, minQuorumNodes);
}

void GroupLeader::closeQuorumDisksM() {
  for (int i = 0; i < MAX_PAXOS_DISKS; i++) {
    delete qdP[i];
    qdP[i] = nullptr;
  }
  nQuorumDisks = nFiles = nDisks = 0;
}

Errno GroupLeader::readQuorumDiskInfo() {
  closeQuorumDisksM();
  int32_t nodes[PAXOS_VOTERS];
  int n = 0;
  if (Errno rc = getDiskQuorumNodes(ccP, nodes, &n)) return rc;
  Errno rc = E_OK;
  // Takes a new disk, or its constructor's error.
  auto add = [&](PaxosDisk* d, std::atomic<int>& count) {
    if (d == nullptr && rc == E_OK) rc = E_NOMEM;
    if (rc != E_OK) {
      delete d;
      return;
    }
    LOGASSERT(nQuorumDisks < MAX_PAXOS_DISKS);
    qdP[nQuorumDisks++] = d;
    count++;
  };
  for (int k = 0; k < n && rc == E_OK; k++)
    add(new (std::nothrow) PaxosDiskFile(ccP, nodes[k], &rc), nFiles);
  const std::string list = cfgValues.tiebreakerdisks.get();
  for (size_t at = 0; rc == E_OK && at < list.size();) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    // More disks than the set holds: refused, not cut short.
    if (nQuorumDisks == MAX_PAXOS_DISKS) {
      rc = E_INVAL;
      break;
    }
    add(new (std::nothrow) PaxosDiskDisk(name.c_str(), paxosIoBuf, &rc), nDisks);
  }
  // "minQuorumNodes": the fewest ballot files in a disk quorum, at most half
  // of them and one more.
  const int half = nFiles / 2 + 1;
  minQuorumNodes = half < cfgValues.minQuorumNodes ? half : cfgValues.minQuorumNodes;
  if (rc != E_OK) closeQuorumDisksM();
  return rc;
}

Errno GroupLeader::openAndInitializeQuorumDisks(unsigned fence) {
  if (paxosBuf == nullptr) paxosBuf = static_cast<char*>(aligned_alloc(4096, PAXOS_DATA_SIZE));
  if (paxosBuf == nullptr) return E_NOMEM;
  unsigned mask = 0;
  // An open reads its disk's label through the set's buffer.
  ThMutexHolder h(&diskPaxosMutex);
  for (int i = 0; i < nQuorumDisks; i++) {
    const Errno rc = qdP[i]->pxOpen(fence);
    if (rc == E_NOMEM || rc == E_NOT_FORMATTED) return rc;
    if (rc == E_OK) mask |= 1u << i;
  }
  return isQuorum(mask) ? Errno(E_OK) : Errno(E_NO_QUORUM);
}

Errno GroupLeader::readPaxos(PaxosSector* sectors, int* myIndex) {
  if (nQuorumDisks <= 0) {
    Errno rc = readQuorumDiskInfo();
    if (rc == E_OK) rc = openAndInitializeQuorumDisks(1);
    quorumDiskError = rc;
    // Without a set there is nothing this node could vote on.
    if (rc != E_OK) return E_NO_QUORUM;
  }
  for (int i = 0; i < PAXOS_VOTERS; i++) sectors[i] = freshPaxosSector();
  *myIndex = -1;
  if (paxosTraceOn()) _XTrace(TRC_PAXOS, "readPaxos: nQuorumDisks %d", nQuorumDisks.load());
  int order[MAX_PAXOS_DISKS];
  const int n = visitOrder(*this, order);
  unsigned failed = 0;
  ThMutexHolder h(&diskPaxosMutex);
  for (int k = 0; k < n && !isQuorum(failed); k++) {
    const int i = order[k];
    PaxosSector disk[PAXOS_VOTERS];
    Errno rc = qdP[i]->pxReadAllSectors(paxosBuf);
    if (rc == E_OK) {
      if (paxosTraceOn()) _XTrace(TRC_PAXOS, "dumping from disk %s", qdP[i]->getName());
      for (int s = 0; s < PAXOS_VOTERS; s++) {
        disk[s] = decodePaxosSector(paxosBuf + s * PAXOS_SECTOR_SIZE);
        disk[s].dump();
      }
      rc = mergePaxosSectors(sectors, disk, MyNodeNumber, myIndex);
    }
    if (rc != E_OK) failed |= 1u << i;
  }
  return isQuorum(failed) ? Errno(E_NO_QUORUM) : Errno(E_OK);
}

namespace {

// One write of this node's sector to every disk, changed by apply; stops
// early once the failures alone form a quorum unless every disk is tried.
template <typename Apply>
Errno writeMine(GroupLeader& gl, bool tryAll, const char* what, Apply apply) {
  int order[MAX_PAXOS_DISKS];
  const int n = visitOrder(gl, order);
  unsigned failed = 0, done = 0;
  ThMutexHolder h(&gl.diskPaxosMutex);
  for (int k = 0; k < n && (tryAll || !gl.isQuorum(failed)); k++) {
    const int i = order[k];
    PaxosSector* s = nullptr;
    Errno rc = gl.qdP[i]->pxGetMySector(&s, gl.paxosBuf);
    if (rc == E_OK) {
      apply(*s);
      rc = gl.qdP[i]->pxWriteMySector(gl.paxosBuf);
    }
    if (rc == E_OK && paxosTraceOn())
      _XTrace(TRC_PAXOS, "%s: write Succeeded, dumping ballot written to disk %s", what,
              gl.qdP[i]->getName());
    if (rc == E_OK) s->dump();
    (rc == E_OK ? done : failed) |= 1u << i;
  }
  const Errno rc = gl.isQuorum(done) ? Errno(E_OK) : Errno(E_NO_QUORUM);
  if (paxosTraceOn()) _XTrace(TRC_PAXOS, "%s: returning %d", what, rc);
  return rc;
}

}  // namespace

Errno GroupLeader::writeBallot(int type, const DBlock* block) {
  if (nQuorumDisks <= 0 || paxosBuf == nullptr) return E_NO_QUORUM;
  return writeMine(*this, false, "writeBallot", [&](PaxosSector& s) { (type == 0 ? s.pending : s.committed) = *block; });
}

Errno GroupLeader::writeChallenge(const ChallengeResponse* cr) {
  if (nQuorumDisks <= 0 || paxosBuf == nullptr) return E_NO_QUORUM;
  return writeMine(*this, true, "writeChallenge", [&](PaxosSector& s) { s.cr = *cr; });
}

Errno GroupLeader::diskQuorumChange() {
  ThMutexHolder h(&paxosThMutex);
  quorumChangePending = true;
  while (diskElectRunning)
    paxosThCond.wait(0, "quorum change waiting for pending disk election");
  const bool wasRunning = chgRunning;
  chgStopReq = true;
  paxosThCond.broadcast(0);
  while (chgRunning) paxosThCond.wait(0, "quorum change waiting to stop disk challenge thread");
  chgStopReq = false;
  chgFirstIterDone = false;
  {
    ThMutexHolder d(&diskPaxosMutex);
    closeQuorumDisksM();
  }
  PaxosDiskFile::pxFileQuorumChange();
  Errno rc = E_OK;
  if (wasRunning && minQ) {
    rc = readQuorumDiskInfo();
    if (rc == E_OK && nQuorumDisks == 0) rc = E_CONFIG_INVALID;
    if (rc == E_OK) rc = quorumDiskError = openAndInitializeQuorumDisks(0);
    if (rc == E_OK) startChallengeThread();
  }
  quorumChangePending = false;
  paxosThCond.broadcast(0);
  return rc;
}

void GroupLeader::dumpDiskQuorum() {
  dprintf("minQ: nQuorumDisks: %d files + %d disks = %d, minQuorumNodes %d\n", nFiles.load(),
          nDisks.load(), nQuorumDisks.load(), minQuorumNodes.load());
  dprintf("      %s%spchThread: running %d StopReq %d 1stIterDone %d\n",
          diskElectRunning ? "diskElectRunning, " : "",
          quorumChangePending ? "quorumChangePending, " : "", chgRunning ? 1 : 0,
          chgStopReq ? 1 : 0, chgFirstIterDone ? 1 : 0);
}
