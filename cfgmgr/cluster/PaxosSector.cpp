/*
 * Converts voter sectors between host structs and their 512-byte form, folds the sectors read from
 * several disks into one view per voter, and decides whether a group of disks makes a quorum.
 * mergePaxosSectors runs once per disk on decoded sectors and accumulates into the same array, so
 * the caller fills that array with fresh sectors before the first disk. The functions keep no
 * state between calls and take no lock.
 */
#include "cfgmgr/cluster/PaxosSector.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Trace.h"

namespace {

void putBlock(char* p, const DBlock& b) {
  using namespace paxos_layout;
  putBE32(p + BlockVote, uint32_t(b.vote));
  putBE32(p + BlockSeq, uint32_t(b.seq));
  putBE32(p + BlockMbal, uint32_t(b.mbal.num));
  putBE32(p + BlockMbal + 4, b.mbal.seq);
  putBE32(p + BlockBal, uint32_t(b.bal.num));
  putBE32(p + BlockBal + 4, b.bal.seq);
}

DBlock getBlock(const char* p) {
  using namespace paxos_layout;
  DBlock b;
  b.vote = int32_t(getBE32(p + BlockVote));
  b.seq = int32_t(getBE32(p + BlockSeq));
  b.mbal = BallotNum{int32_t(getBE32(p + BlockMbal)), getBE32(p + BlockMbal + 4)};
  b.bal = BallotNum{int32_t(getBE32(p + BlockBal)), getBE32(p + BlockBal + 4)};
  return b;
}

// Which block is later: the higher instance, on a tie the higher ballot.
bool later(const DBlock& a, const DBlock& b) {
  // Ballots are compared only within one instance: seq 5 beats seq 4 whatever their mbal. Equal
  // blocks are not later, so the merged one stays.
  return a.seq > b.seq || (a.seq == b.seq && a.mbal > b.mbal);
}

}  // namespace

void encodePaxosSector(const PaxosSector& s, char* out) {
  using namespace paxos_layout;
  memset(out, 0, PAXOS_SECTOR_SIZE);
  putBE32(out + Magic, s.magic);
  putBE32(out + Nn, uint32_t(s.nn));
  putBlock(out + Pending, s.pending);
  putBlock(out + Committed, s.committed);
  putBE32(out + ChallengeResp, uint32_t(s.cr.challengeResponse));
  putBE32(out + ChallengeNode, uint32_t(s.cr.challengeNode));
  putBE32(out + Response, uint32_t(s.cr.response));
}

PaxosSector decodePaxosSector(const char* in) {
  using namespace paxos_layout;
  PaxosSector s;
  s.magic = getBE32(in + Magic);
  s.nn = int32_t(getBE32(in + Nn));
  s.pending = getBlock(in + Pending);
  s.committed = getBlock(in + Committed);
  s.cr.challengeResponse = int32_t(getBE32(in + ChallengeResp));
  s.cr.challengeNode = int32_t(getBE32(in + ChallengeNode));
  s.cr.response = int32_t(getBE32(in + Response));
  return s;
}

PaxosSector freshPaxosSector(int32_t nn) {
  PaxosSector s;
  s.nn = nn;
  return s;
}

bool ballotStarted(const BallotNum& b) { return b.seq != 0xFFFFFFFFu && b.num != -1; }

bool paxosTraceOn(int level) { return traceOn(TRC_DISKLEASE, level); }

void DBlock::dump() const {
  char m[32], b[32];
  _XTrace(TRC_PAXOS, "vote %d, seq %d, mbal %s, bal %s", vote, seq, mbal.tostring(m),
          bal.tostring(b));
}

void PaxosSector::dump() const {
  if (!paxosTraceOn(PaxosTraceLevel + 1)) return;
  _XTrace(TRC_PAXOS, "PaxosSector: nn %d", nn);
  if (!owned()) return;
  _XTrace(TRC_PAXOS, "PaxosSector: pending block");
  pending.dump();
  _XTrace(TRC_PAXOS, "PaxosSector: commited block");
  committed.dump();
  _XTrace(TRC_PAXOS, "PaxosSector: heartbeat block");
  _XTrace(TRC_PAXOS, "challengeResponse %d, challengeNode %d, response %d", cr.challengeResponse,
          cr.challengeNode, cr.response);
}

Errno mergePaxosSectors(PaxosSector merged[PAXOS_VOTERS], const PaxosSector disk[PAXOS_VOTERS],
                        int32_t me, int* myIndex) {
  for (int i = 0; i < PAXOS_VOTERS; i++) {
    const PaxosSector& d = disk[i];
    // A zeroed sector would decode as nn 0, a valid node number, so the magic has to be tested as
    // well as the owner.
    if (d.magic != PAXOS_MAGIC || !d.owned()) continue;
    int j = 0;
    while (j < PAXOS_VOTERS && merged[j].nn != d.nn) j++;
    // A voter not seen on an earlier disk takes the first free slot. Slots therefore follow the
    // order of discovery, and *myIndex is an index into merged, not a position on this disk.
    if (j == PAXOS_VOTERS) {
      j = 0;
      while (j < PAXOS_VOTERS && merged[j].owned()) j++;
    }
    // More voters than a disk has sectors: a set this node cannot vote in.
    if (j == PAXOS_VOTERS) return E_INVAL;
    PaxosSector& m = merged[j];
    // Must be read before nn is stored, because owned() tests nn.
    const bool fresh = !m.owned();
    m.nn = d.nn;
    if (d.nn == me) *myIndex = j;
    // The two blocks are chosen independently, so a merged sector can hold the pending block of
    // one disk and the committed block of another.
    if (fresh || later(d.pending, m.pending)) m.pending = d.pending;
    if (fresh || later(d.committed, m.committed)) m.committed = d.committed;
    // Taken before m.cr is overwritten below. With 5 merged and 3 on this disk, the response stays
    // 5 while the challenge words become this disk's.
    const int32_t response = fresh || d.cr.response > m.cr.response ? d.cr.response : m.cr.response;
    m.cr = d.cr;
    m.cr.response = response;
  }
  return E_OK;
}

bool paxosDiskQuorum(unsigned mask, unsigned fileMask, int nDisks, int minQuorumNodes) {
  int filesIn = 0, filesOut = 0, disksIn = 0, disks = 0;
  for (int i = 0; i < nDisks; i++) {
    const bool in = (mask >> i) & 1u, file = (fileMask >> i) & 1u;
    if (file) (in ? filesIn : filesOut)++;
    else {
      disks++;
      if (in) disksIn++;
    }
  }
  // With three files and a minimum of 2, two files in leave one out, which decides it without the
  // disks. With two files and a minimum of 1, one in and one out leave the choice to the disks.
  if (filesIn < minQuorumNodes) return false;
  // No other group of ballot files could reach the minimum.
  if (filesOut < minQuorumNodes) return true;
  // A strict majority: one disk of two is not enough, nor is a set without disks. This keeps a
  // mask and its complement from both being quorums.
  return 2 * disksIn > disks;
}
