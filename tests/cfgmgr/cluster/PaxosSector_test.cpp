// Ballot sectors: the 512 bytes as a disk holds them, the merge of several
// disks' sectors into one view per voter, and the disk-quorum rule.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cfgmgr/cluster/PaxosDisk.h"
#include "cfgmgr/cluster/PaxosSector.h"
#include "classes/zvcomm/ZvcRpc.h"

namespace {

static_assert(PAXOS_DATA_SIZE == 4096);
// Both offsets follow from the fields before them: the magic and nn take four bytes each, so
// pending starts at 8, and its block of six 32-bit words (24 bytes) puts committed at 32.
static_assert(paxos_layout::Pending == 8 && paxos_layout::Committed == 32);
// Committed ends at 32 + 24 = 56, where three challenge words start. The last ends at 68, which is
// the length of the expected bytes below.
static_assert(paxos_layout::ChallengeResp == 56 && paxos_layout::ChallengeNode == 60 &&
              paxos_layout::Response == 64);

TEST(PaxosSector, BytesAreBigEndianAtTheirOffsets) {
  PaxosSector s = freshPaxosSector(3);
  // Neighbouring words mostly differ, so two of them swapped by the encoder would show in the
  // comparison.
  s.pending = DBlock{2, 7, BallotNum{3, 9}, BallotNum{2, 8}};
  s.committed = DBlock{2, 6, BallotNum{1, 5}, BallotNum{1, 4}};
  s.cr = ChallengeResponse{11, 2, 12};
  char out[PAXOS_SECTOR_SIZE];
  // The buffer starts out nonzero, so the check of the tail passes only if the encoder itself
  // clears every byte from 68 on.
  memset(out, 0x5A, sizeof out);
  encodePaxosSector(s, out);
  const unsigned char want[68] = {
      0x0B, 0xAD, 0xC4, 0xAD, 0, 0, 0, 3,                             // magic, nn
      0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 8,  // pending
      0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 4,  // committed
      0, 0, 0, 11, 0, 0, 0, 2, 0, 0, 0, 12,                           // challenge words
  };
  EXPECT_EQ(memcmp(out, want, sizeof want), 0);
  for (int i = 68; i < PAXOS_SECTOR_SIZE; i++) ASSERT_EQ(out[i], 0) << "byte " << i;
  const PaxosSector back = decodePaxosSector(out);
  EXPECT_EQ(back.nn, 3);
  EXPECT_TRUE(back.pending.mbal == (BallotNum{3, 9}));
  EXPECT_EQ(back.committed.seq, 6);
  EXPECT_EQ(back.cr.response, 12);
}

TEST(PaxosSector, FreshSectorIsFreeWithEmptyBlocks) {
  char out[PAXOS_SECTOR_SIZE];
  encodePaxosSector(freshPaxosSector(), out);
  // Magic, then nn as -1, then the first word of the pending block, also -1.
  const unsigned char head[12] = {0x0B, 0xAD, 0xC4, 0xAD, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(memcmp(out, head, sizeof head), 0);
  // mbal <-1:0>: num -1, seq 0.
  const unsigned char mbal[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(out + paxos_layout::Pending + paxos_layout::BlockMbal, mbal, 8), 0);
  const PaxosSector s = decodePaxosSector(out);
  EXPECT_FALSE(s.owned());
  EXPECT_EQ(s.pending.vote, -1);
  EXPECT_EQ(s.committed.seq, -1);
  EXPECT_EQ(s.cr.challengeNode, -1);
}

// Neither half of a ballot decides alone: <3:0xFFFFFFFF> has a node number but no counter, while
// <0:0> and <5:0> count, so a test for a number or counter above zero would be wrong.
TEST(PaxosSector, EveryVotersBallotCountsAsStartedButAFreshSectors) {
  struct Case {
    BallotNum b;
    bool started;
  } cases[] = {
      {BallotNum{}, false},                // a fresh sector's <-1:0>
      {BallotNum{-1, 0xFFFFFFFFu}, false},  // no counter
      {BallotNum{3, 0xFFFFFFFFu}, false},
      {BallotNum{0, 0}, true},  // node number 0 is a voter like any other
      {BallotNum{0, 7}, true},
      {BallotNum{5, 0}, true},
      {BallotNum{5, 2}, true},
  };
  for (const Case& c : cases) {
    char b[32];
    EXPECT_EQ(ballotStarted(c.b), c.started) << c.b.tostring(b);
  }
}

// Builds a used sector whose two blocks differ only in seq and mbal. Without a challenged node the
// first two challenge words are both -1; with one, the first is 4. The response is set either way.
PaxosSector voter(int nn, int pseq, BallotNum pmbal, int cseq, BallotNum cmbal, int response,
                  int challenged = -1) {
  PaxosSector s = freshPaxosSector(nn);
  s.pending = DBlock{nn, pseq, pmbal, BallotNum{}};
  s.committed = DBlock{nn, cseq, cmbal, BallotNum{}};
  s.cr = ChallengeResponse{challenged == -1 ? -1 : 4, challenged, response};
  return s;
}

TEST(PaxosSector, MergeTakesTheLaterBlocksSeparatelyAndTheHighestResponse) {
  struct Case {
    const char* what;
    // The order matters: a is merged before b, and the challenged node is taken from the later one
    // even when it is -1.
    PaxosSector a, b;  // voter 2 on disk A, read first, and on disk B
    int wantPendingSeq;
    BallotNum wantPendingMbal;
    int wantCommittedSeq;
    int wantResponse;
    int wantChallengeNode;
  };
  // In the first case pending comes from A, since seq 5 beats 4 although B's mbal <2:9> is higher,
  // while committed comes from B, since 4 beats 3. In the third the response stays at A's 9, the
  // higher one, yet the challenged node becomes B's -1.
  const Case cases[] = {
      {"higher pending seq wins, committed from the other disk",
       voter(2, 5, {2, 1}, 3, {2, 1}, 7), voter(2, 4, {2, 9}, 4, {2, 1}, 6), 5, {2, 1}, 4, 7, -1},
      {"equal seq: higher mbal wins", voter(2, 5, {2, 1}, 3, {2, 1}, 1),
       voter(2, 5, {2, 2}, 3, {1, 0}, 2), 5, {2, 2}, 3, 2, -1},
      {"equal blocks keep the first; challenge words of the disk read last",
       voter(2, 5, {2, 1}, 3, {2, 1}, 9, 1), voter(2, 5, {2, 1}, 3, {2, 1}, 8), 5, {2, 1}, 3, 9, -1},
      {"a challenge seen last is kept", voter(2, 1, {2, 0}, 0, {2, 0}, 0),
       voter(2, 1, {2, 0}, 0, {2, 0}, 0, 1), 1, {2, 0}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    PaxosSector merged[PAXOS_VOTERS], a[PAXOS_VOTERS], b[PAXOS_VOTERS];
    // The merged view must start out fresh, as each call adds one disk to what the calls before it
    // left there.
    for (int i = 0; i < PAXOS_VOTERS; i++) merged[i] = a[i] = b[i] = freshPaxosSector();
    // Voter 1 is on disk A only, so its index in the merged view must still be 0 after disk B is
    // merged.
    a[0] = voter(1, 0, {1, 0}, 0, {1, 0}, 0);
    a[3] = c.a;
    b[6] = c.b;  // the same voter in another slot of the other disk
    int me = -1;
    ASSERT_EQ(mergePaxosSectors(merged, a, 1, &me), E_OK) << c.what;
    ASSERT_EQ(mergePaxosSectors(merged, b, 1, &me), E_OK) << c.what;
    EXPECT_EQ(me, 0) << c.what;
    const PaxosSector& m = merged[1];
    EXPECT_EQ(m.nn, 2) << c.what;
    EXPECT_EQ(m.pending.seq, c.wantPendingSeq) << c.what;
    EXPECT_TRUE(m.pending.mbal == c.wantPendingMbal) << c.what;
    EXPECT_EQ(m.committed.seq, c.wantCommittedSeq) << c.what;
    EXPECT_EQ(m.cr.response, c.wantResponse) << c.what;
    EXPECT_EQ(m.cr.challengeNode, c.wantChallengeNode) << c.what;
    // Voter 2 sat in slot 3 of one disk and slot 6 of the other. It is matched by nn, not by slot,
    // so its second copy takes no further entry.
    EXPECT_FALSE(merged[2].owned()) << c.what;
  }
}

TEST(PaxosSector, MergeSkipsFreeAndBadSectorsAndRefusesANinthVoter) {
  PaxosSector merged[PAXOS_VOTERS], d[PAXOS_VOTERS];
  for (int i = 0; i < PAXOS_VOTERS; i++) {
    merged[i] = freshPaxosSector();
    d[i] = freshPaxosSector(i + 1);
  }
  // Voter 8's sector is lost this way, leaving seven voters merged and the last entry free.
  d[7].magic = 0x12345678;  // not a ballot sector: passed over
  int me = -1;
  ASSERT_EQ(mergePaxosSectors(merged, d, 9, &me), E_OK);
  // Voter 9 is on no sector, so the index keeps its initial -1.
  EXPECT_EQ(me, -1);
  EXPECT_FALSE(merged[7].owned());
  // Eight new voters, 10 to 17, meet a view with one free entry, so they cannot all fit and the
  // merge fails.
  for (int i = 0; i < PAXOS_VOTERS; i++) d[i] = freshPaxosSector(i + 10);
  EXPECT_EQ(mergePaxosSectors(merged, d, 9, &me), E_INVAL);
}

// The table fits two ways to a quorum: a majority of the tiebreaker disks with at least
// minQuorumNodes files, or so many files that fewer than minQuorumNodes are left out. With 3 files
// and a minimum of 2, two files suffice alone, since the one left cannot make up the minimum with
// the disk. Quorums of the two kinds therefore share a file.
TEST(PaxosSector, DiskQuorumTable) {
  struct Case {
    const char* what;
    // Bit i stands for the same disk in both masks: 0b1001 with files 0b0111 is file 0 and the
    // tiebreaker in bit 3.
    unsigned mask, files;
    int n, minQuorumNodes;
    bool want;
  };
  // files: the low bits are ballot files, the others tiebreaker disks.
  const Case cases[] = {
      {"3 files + 1 disk: one file and the disk", 0b1001, 0b0111, 4, 1, true},
      {"3 files + 1 disk: all files without the disk", 0b0111, 0b0111, 4, 1, true},
      {"3 files + 1 disk: two files without the disk", 0b0011, 0b0111, 4, 1, false},
      {"3 files + 1 disk: the disk alone", 0b1000, 0b0111, 4, 1, false},
      {"2 files + 1 disk: one file and the disk", 0b101, 0b011, 3, 1, true},
      {"2 files + 1 disk: one file", 0b001, 0b011, 3, 1, false},
      {"2 files + 3 disks: one file and two disks", 0b01101, 0b00011, 5, 1, true},
      {"2 files + 3 disks: one file and one disk", 0b00101, 0b00011, 5, 1, false},
      {"minimum 2 of 3 files: one file and the disk", 0b1001, 0b0111, 4, 2, false},
      {"minimum 2 of 3 files: two files and the disk", 0b1011, 0b0111, 4, 2, true},
      {"minimum 2 of 3 files: the third file cannot reach it", 0b0011, 0b0111, 4, 2, true},
      {"empty mask", 0, 0b0111, 4, 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(paxosDiskQuorum(c.mask, c.files, c.n, c.minQuorumNodes), c.want) << c.what;
}

TEST(PaxosSector, BallotFileReplyOfAnotherLengthIsAnError) {
  // One byte longer than a ballot file, so the reply that is too long still points at as many
  // bytes as it claims. The nonzero fill makes a copy into buf visible.
  std::string data(PAXOS_DATA_SIZE + 1, '\x11');
  struct Case {
    const char* what;
    ZvcMsgStatus status;
    Errno error;
    int len;
    Errno want;
  };
  // The length matters only for a successful reply. A handler's error 5 comes back unchanged, and
  // a failed node gives 233 although its error field is 0.
  const Case cases[] = {
      {"the file's bytes", zvc_success, 0, PAXOS_DATA_SIZE, E_OK},
      {"one byte short", zvc_success, 0, PAXOS_DATA_SIZE - 1, E_INVAL},
      {"one byte more", zvc_success, 0, PAXOS_DATA_SIZE + 1, E_INVAL},
      {"empty", zvc_success, 0, 0, E_INVAL},
      {"the owner's error", zvc_handler_error, 5, 0, 5},
      {"a failed owner", zvc_node_failed, 0, 0, 233},
  };
  for (const Case& c : cases) {
    ZvcReply r;
    r.status = c.status;
    r.error = c.error;
    r.replyLen = c.len;
    r.replyP = c.len > 0 ? data.data() : nullptr;
    char buf[PAXOS_DATA_SIZE] = {};
    EXPECT_EQ(paxosReadReply(r, NodeAddr(2u), buf), c.want) << c.what;
    // A refused reply must leave the caller's buffer untouched, so its first byte is still the
    // zero it began with.
    EXPECT_EQ(buf[0], c.want == E_OK ? '\x11' : 0) << c.what;
  }
}

}  // namespace
