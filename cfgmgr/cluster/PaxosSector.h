#pragma once
// The ballot sector of one voter, as a tiebreaker disk and a ballot file
// hold it: 512 bytes, every word a big-endian u32/i32.
//
//   offset  width  field
//        0      4  magic              0x0BADC4AD
//        4      4  nn                 node number of the owner; -1 free
//        8     24  pending block      DBlock: current ballot and vote
//       32     24  committed block    DBlock: last decided vote
//       56      4  challengeResponse  the leader's response a challenger saw
//       60      4  challengeNode      node number of the leader challenged
//       64      4  response           this voter's answer counter
//       68    444  zero
//
//   DBlock: vote i32 (node voted for, -1 none), seq i32 (instance, -1 none),
//           mbal {i32 num, u32 seq}, bal {i32 num, u32 seq}.
//
// A Paxos disk holds PAXOS_VOTERS sectors, PAXOS_DATA_SIZE bytes.

#include <cstdint>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/Errno.h"

constexpr uint32_t PAXOS_MAGIC = 0x0BADC4AD;
constexpr int PAXOS_SECTOR_SIZE = 512;
constexpr int PAXOS_VOTERS = 8;
constexpr int PAXOS_DATA_SIZE = PAXOS_SECTOR_SIZE * PAXOS_VOTERS;
constexpr int MAX_PAXOS_DISKS = 11;
constexpr int PAXOS_SECTOR_WORDS = 17;  // the words before the zero tail

struct DBlock {
  int32_t vote = -1;
  int32_t seq = -1;
  BallotNum mbal;
  BallotNum bal;
  // "vote %d, seq %d, mbal %s, bal %s" to the trace.
  void dump() const;
};

struct ChallengeResponse {
  int32_t challengeResponse = -1;
  int32_t challengeNode = -1;
  int32_t response = -1;
};

// In host order; encode/decode move it to and from the 512 bytes.
struct PaxosSector {
  uint32_t magic = PAXOS_MAGIC;
  int32_t nn = -1;
  DBlock pending;
  DBlock committed;
  ChallengeResponse cr;

  bool owned() const { return nn != -1; }
  // To the trace (class disklease, level 4).
  void dump() const;
};

namespace paxos_layout {
constexpr int Magic = 0, Nn = 4, Pending = 8, Committed = 32, ChallengeResp = 56,
              ChallengeNode = 60, Response = 64, End = 68;
constexpr int BlockVote = 0, BlockSeq = 4, BlockMbal = 8, BlockBal = 16, BlockSize = 24;
static_assert(Committed - Pending == BlockSize && ChallengeResp - Committed == BlockSize);
static_assert(End == PAXOS_SECTOR_WORDS * 4 && End <= PAXOS_SECTOR_SIZE);
}  // namespace paxos_layout

// The disk-quorum election's trace: class disklease, level 3 and, for whole
// sectors, 4.
constexpr int PaxosTraceLevel = 3;
constexpr uint32_t TRC_PAXOS = 0x31560001u;
bool paxosTraceOn(int level = PaxosTraceLevel);

// Writes 512 bytes at out, the tail zeroed.
void encodePaxosSector(const PaxosSector& s, char* out);
// Reads the words of 512 bytes; the magic is not checked here.
PaxosSector decodePaxosSector(const char* in);
// A free sector: the magic, nn -1, empty blocks and challenge words.
PaxosSector freshPaxosSector(int32_t nn = -1);

// A ballot a voter really started: not the <-1:0> of a fresh sector, nor
// one without a counter. Node number 0 is a voter like any other.
bool ballotStarted(const BallotNum& b);

// Folds the sectors of one Paxos disk into the merged set: per voter the
// pending and the committed block with the higher seq (on a tie the higher
// mbal), the higher response, and the challenge words of this disk. The
// merged slot of node `me` is stored in *myIndex when found. 22 when the
// disks name more than PAXOS_VOTERS voters altogether.
Errno mergePaxosSectors(PaxosSector merged[PAXOS_VOTERS], const PaxosSector disk[PAXOS_VOTERS],
                        int32_t me, int* myIndex);

// The disk-quorum rule over a set of Paxos disks: bit i of mask stands for
// disk i; fileMask marks the ballot files among the nDisks in use.
bool paxosDiskQuorum(unsigned mask, unsigned fileMask, int nDisks, int minQuorumNodes);
