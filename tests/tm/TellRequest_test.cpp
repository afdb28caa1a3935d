// The token server's answers to whole-object tell requests: grants, the
// copyset of conflicting holders and the second tell that settles it, the
// sequence rule, releases and resets, the recovery queue for requests that
// conflict with a failed holder, multi-acquire and multi-release by the
// domain's tables, and the oplock and metanode rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "classes/zvcomm/RpcContext.h"
#include "lockmgr/LockModes.h"
#include "tm/Copyset.h"
#include "tm/TellRequest.h"
#include "tm/TmWorld.h"

namespace {

using namespace tmtest;

struct Answer {
  int len = 0;
  Errno err = E_OK;
  int mode = -1;
  NodeAddr node = NODE_NONE;
  std::vector<int16_t> holders;  // a copyset's
  std::vector<std::pair<int, int64_t>> held;  // each holder's mode and sequence number
  ReturnableMultiAcquire multi;
};

class TellRequest : public DomainTest {
 protected:
  // One tell from node for the inode (w2) of type, with a trailer.
  Answer tell(int16_t node, int mode, uint32_t flags, int64_t seq, uint32_t w2 = 7,
              uint8_t type = 2, const std::vector<char>& trailer = {}) {
    const RangeRequest rr = request(node, mode, flags, seq, w2, type);
    std::vector<char> body(TmRequestBytes);
    tmExportRequest(rr, body.data());
    body.insert(body.end(), trailer.begin(), trailer.end());
    std::vector<char> reply;
    Answer a;
    a.len = serverTell(node, rr.req, body.data(), static_cast<int>(body.size()), &reply);
    if (a.len > 0) decode(reply.data(), a.len, &a);
    return a;
  }
  static void decode(const char* reply, int len, Answer* a) {
    NodeChar nc;
    int used = 0;
    ReturnableObject ro;
    ASSERT_EQ(ro.roImport(&nc, reply, len, &used), E_OK);
    a->err = ro.err;
    a->mode = ro.mode;
    a->node = ro.node;
    if (ro.retObjType == COPYSET_OBJECT) {
      Copyset* cs = Copyset::csNew();
      ASSERT_EQ(cs->csImport(&nc, reply, len, &used), E_OK);
      for (int i = 0; i < cs->csCount; i++) {
        a->holders.push_back(cs->entries[i].node);
        a->held.emplace_back(cs->entries[i].mode, cs->entries[i].seqNum);
      }
      delete cs;
    } else if (ro.retObjType == RETURNABLE_MULTIACQUIRE) {
      ASSERT_EQ(a->multi.rmaImport(&nc, reply, len, &used), E_OK);
    }
  }
  // A second tell's trailer: each holder and the mode it kept.
  static std::vector<char> revoked(std::vector<std::pair<int16_t, int>> kept) {
    CopysetRevoke* csr = CopysetRevoke::csrNew();
    for (auto [node, mode] : kept) {
      CopysetRevokeEntry& e = csr->entries[csr->csCount++];
      e = CopysetRevokeEntry{};
      e.node = node;
      e.mode = static_cast<uint8_t>(mode);
    }
    std::vector<char> out(csr->csrWireBytes());
    csr->csrExport(out.data());
    delete csr;
    return out;
  }
};

TEST_F(TellRequest, ConflictGivesTheCopysetAndTheSecondTellGrants) {
  // Each step: requester, mode, flags, sequence, trailer; then the answer.
  struct Step {
    int16_t node;
    int mode;
    uint32_t flags;
    int64_t seq;
    std::vector<std::pair<int16_t, int>> kept;
    Errno err;
    int mode_out;
    std::vector<int16_t> holders;
  };
  const Step steps[] = {
      {2, lmRO, 0, 1, {}, E_OK, lmRO, {}},
      {3, lmRO, 0, 1, {}, E_OK, lmRO, {}},
      {4, lmXW, 0, 1, {}, E_COPYSET, lmNL, {3, 2}},
      // While node 4 revokes, a holder's repeat of its last sequence is stale.
      {2, lmRO, 0, 1, {}, E_STALE_SEQ, lmNL, {}},
      {4, lmXW, CTM_A_SECOND_TELL_REQUEST, 2, {{2, lmNL}, {3, lmNL}}, E_OK, lmXW, {}},
      {2, lmRO, 0, 2, {}, E_COPYSET, lmNL, {4}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "node " << s.node << " mode " << s.mode << " seq " << s.seq);
    const Answer a = tell(s.node, s.mode, s.flags, s.seq, 7, 2,
                          s.kept.empty() ? std::vector<char>{} : revoked(s.kept));
    EXPECT_EQ(a.err, s.err);
    if (s.err == E_OK) {
      EXPECT_EQ(a.mode, s.mode_out);
    }
    std::vector<int16_t> got = a.holders;
    std::vector<int16_t> want = s.holders;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(recorded(2), lmNL);  // asking again, with a copyset out
  EXPECT_EQ(recorded(3), -1);    // gave everything up
  EXPECT_EQ(recorded(4), lmXW);
}

// The holder is revoked from the mode and the sequence number the server
// recorded for it, also for a token type that shares the first index.
TEST_F(TellRequest, TheCopysetNamesTheHoldersModeAndSequence) {
  for (const uint8_t type : {uint8_t(2), uint8_t(1)}) {
    SCOPED_TRACE(testing::Message() << "type " << int(type));
    const uint32_t w2 = 40 + type;
    EXPECT_EQ(tell(2, lmXW, 0, 5, w2, type).mode, lmXW);
    const Answer a = tell(3, lmXW, 0, 1, w2, type);
    EXPECT_EQ(a.err, E_COPYSET);
    EXPECT_EQ(a.holders, std::vector<int16_t>{2});
    EXPECT_EQ(a.held, (std::vector<std::pair<int, int64_t>>{{lmXW, 5}}));
  }
}

TEST_F(TellRequest, ReleasesResetsAndTheServerRole) {
  // A release of a token that the server does not know creates nothing.
  Answer a = tell(2, lmNL, CTM_A_EXACT, 1, 99);
  EXPECT_EQ(a.err, E_OK);
  EXPECT_EQ(a.mode, 0);
  EXPECT_EQ(recorded(2, 99), -1);

  // The only client is granted without a scan; a compatible stronger holder
  // ends the scan.
  EXPECT_EQ(tell(2, lmXW, 0, 1).mode, lmXW);
  EXPECT_EQ(tell(2, lmRO, 0, 2).mode, lmRO);
  // A give-up never raises the mode the server granted.
  EXPECT_EQ(tell(2, lmXW, CTM_A_GIVEUP, 0).err, E_INVAL);
  EXPECT_EQ(tell(3, lmXW, CTM_A_GIVEUP, 0).err, E_INVAL);
  EXPECT_EQ(recorded(2), lmRO);
  EXPECT_EQ(recorded(3), -1);
  // The give-up report records the new mode without a sequence test.
  a = tell(2, lmNL, CTM_A_GIVEUP, 0);
  EXPECT_EQ(a.err, E_OK);
  EXPECT_EQ(recorded(2), -1);

  // A reset ends node 3's copyset transition: the next request of node 4 is
  // not held up by it.
  EXPECT_EQ(tell(2, lmXW, 0, 3).mode, lmXW);
  EXPECT_EQ(tell(3, lmXW, 0, 1).err, E_COPYSET);
  EXPECT_EQ(tell(3, lmXW, CTM_A_RESET_STATE, 1).err, E_OK);
  EXPECT_EQ(tell(4, lmXW, 0, 1).err, E_COPYSET);

  // Recovery answers 85; a domain of another server answers 301.
  tc->tcLock();
  tc->tcRecoveryState = tcRecovering;
  tc->tcUnlock();
  EXPECT_EQ(tell(2, lmRO, 0, 9).err, E_RESTART);
  tc->tcLock();
  tc->tcRecoveryState = tcActive;
  tc->server = 2;
  tc->tcUnlock();
  EXPECT_EQ(tell(2, lmRO, 0, 9).err, E_NOT_TOKEN_SERVER);
}

TEST_F(TellRequest, ASecondTellKeepsAWeakerModeTheHolderReachedMeanwhile) {
  EXPECT_EQ(tell(2, lmXW, 0, 1).mode, lmXW);
  EXPECT_EQ(tell(3, lmXW, 0, 1).err, E_COPYSET);
  // Node 2 released on its own before node 3's second tell reports ro.
  EXPECT_EQ(tell(2, lmNL, CTM_A_EXACT, 2).err, E_OK);
  EXPECT_EQ(tell(3, lmXW, CTM_A_SECOND_TELL_REQUEST, 2, 7, 2, revoked({{2, lmRO}})).mode, lmXW);
  EXPECT_EQ(recorded(2), -1);
}

TEST_F(TellRequest, ConflictsWithAFailedHolderWaitOnTheRecoveryQueue) {
  EXPECT_EQ(tell(3, lmXW, 0, 1).mode, lmXW);
  EXPECT_EQ(tell(2, lmRO, 0, 1, 8).mode, lmRO);
  tc->tcLock();
  tc->recoveringNodes[3] = true;
  tc->tcUnlock();
  // Node 2's conflicting request is queued, with no answer yet.
  Answer a = tell(2, lmRO, 0, 1);
  EXPECT_EQ(a.len, MSG_QUEUED);
  tc->tcLock();
  EXPECT_FALSE(tc->recoveryQueue.empty());
  tc->tcUnlock();
  // Other tokens of node 2 and node 4 are untouched by the failure.
  EXPECT_EQ(tell(4, lmRO, 0, 1, 8).mode, lmRO);
  EXPECT_EQ(recorded(2, 8), lmRO);
  // The failed node's own requests get 5.
  EXPECT_EQ(tell(3, lmRO, 0, 5, 9).err, E_IO);
  tc->tcLock();
  tc->recoveringNodes[3] = false;
  while (tmMsgQElement_t* e = tc->recoveryQueue.tmDequeue()) tmMsgQElement_t::destroy(e);
  tc->tcUnlock();
}

TEST_F(TellRequest, MultiAcquireOfTheReadRowAndMultiRelease) {
  prefetchRequest pr{};
  for (int i = 0; i < 6; i++) pr.seqNum[i] = i == 3 ? 0 : 1;  // SMBOpen not asked
  std::vector<char> trailer(TmPrefetchBytes);
  memcpy(trailer.data(), &pr, sizeof pr);
  const uint32_t read = 1u << 24;
  Answer a = tell(2, lmRO, CTM_A_MULTIACQUIRE | read, 1, 7, 2, trailer);
  ASSERT_EQ(a.err, E_OK);
  const uint8_t want[6] = {lmRF, lmWW, lmRF, 0, lmRO, brRO};
  for (int i = 0; i < 6; i++) EXPECT_EQ(a.multi.entries[i].mode, want[i]) << "entry " << i;
  EXPECT_EQ(recorded(2, 7, 1), lmWW);

  // Another node's multi-acquire for the same row: its mnode meets the ww
  // holder and gets ro, with node 2's address as the metanode's.
  a = tell(3, lmRO, CTM_A_MULTIACQUIRE | read, 1, 7, 2, trailer);
  ASSERT_EQ(a.err, E_OK);
  EXPECT_EQ(a.multi.entries[1].mode, lmRO);
  EXPECT_EQ(a.multi.node, tc->id2NodeAddr(2));

  // A slot already held as strong is not changed.
  a = tell(2, lmRO, CTM_A_MULTIACQUIRE | read, 2, 7, 2, trailer);
  EXPECT_EQ(a.multi.entries[1].mode, 0);

  // Multi-release of row 1 gives every sub-token up.
  EXPECT_EQ(tell(2, lmNL, CTM_A_MULTIRELEASE | (1u << 24), 0).err, E_OK);
  EXPECT_EQ(recorded(2), -1);
  EXPECT_NE(recorded(3), -1);
}

// The byte-range slot of a multi-acquire takes the whole file in the
// entry's mode (else its fallback) when no other node's ranges conflict and
// the requester's sequence number is new; the asked-for removal of the
// requester's old ranges comes first; a multi-release gives the slot up.
TEST_F(TellRequest, MultiAcquireTakesTheWholeFileInTheByteRangeSlot) {
  constexpr uint32_t file = 21;
  const uint32_t read = 1u << 24, write = 2u << 24;
  int64_t inodeSeq[4] = {};
  auto multi = [&](int16_t node, uint32_t flags, int64_t brSeq) {
    prefetchRequest pr{};
    pr.seqNum[5] = brSeq;
    std::vector<char> trailer(TmPrefetchBytes);
    memcpy(trailer.data(), &pr, sizeof pr);
    Answer a = tell(node, lmRO, CTM_A_MULTIACQUIRE | flags, ++inodeSeq[node], file, 2, trailer);
    EXPECT_EQ(a.err, E_OK);
    return a.multi.entries[5];
  };
  using Held = std::vector<std::pair<ByteRange, int>>;
  auto whole = [](int mode) { return Held{{ByteRange{0, ByteRangeInf}, mode}}; };
  auto held = [&](int16_t node) { return serverRanges(node, file); };
  auto same = [](const Held& a, const Held& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (a[i].first.start != b[i].first.start || a[i].first.end != b[i].first.end ||
          a[i].second != b[i].second)
        return false;
    return true;
  };

  multiEntry e = multi(2, write, 1);
  EXPECT_EQ(e.mode, brXW);
  EXPECT_EQ(e.seqNum, 1);
  EXPECT_TRUE(same(held(2), whole(brXW)));
  // Node 3's xw meets node 2's, and the write row has no fallback.
  EXPECT_EQ(multi(3, write, 1).mode, 0);
  EXPECT_TRUE(held(3).empty());
  // A sequence number not above the one recorded takes nothing.
  EXPECT_EQ(multi(2, read, 1).mode, 0);
  EXPECT_TRUE(same(held(2), whole(brXW)));
  // Node 2 forgets its old ranges first: ro then fits beside node 3's.
  EXPECT_EQ(multi(2, read | CTM_A_BR_DELETE_OLD_BR, 2).mode, brRO);
  EXPECT_TRUE(same(held(2), whole(brRO)));
  EXPECT_EQ(multi(3, read, 2).mode, brRO);
  EXPECT_TRUE(same(held(3), whole(brRO)));

  EXPECT_EQ(tell(2, lmNL, CTM_A_MULTIRELEASE | read, 0, file).err, E_OK);
  EXPECT_TRUE(held(2).empty());
  EXPECT_TRUE(same(held(3), whole(brRO)));
}

// Random acquires, multi-acquires of the read, write and stat rows,
// releases and multi-releases of three nodes on a few inodes, each conflict
// settled as a requester would settle it (the holders give up to nl, the
// second tell reports so): no two nodes ever hold conflicting modes of any
// sub-token, and the server's record is what each node holds.
TEST_F(TellRequest, RandomOperationsKeepHoldersCompatible) {
  constexpr int16_t nodes[] = {2, 3, 4};
  constexpr int modes[] = {lmRO, lmRF, lmWF, lmWW, lmWA, lmRS, lmXW};
  constexpr uint32_t rows[] = {1, 2, 7};
  constexpr uint32_t objects = 3;
  constexpr int Subs = 5;  // the whole-object sub-tokens; byte ranges are not prefetched
  int held[5][objects][Subs] = {};
  int64_t seq[5][Subs] = {};
  int copysets = 0, prefetched = 0;
  uint32_t rnd = 12345;
  auto next = [&](uint32_t n) {
    rnd = rnd * 1103515245u + 12345u;
    return (rnd >> 16) % n;
  };
  for (int op = 0; op < 2000; op++) {
    const int16_t node = nodes[next(3)];
    const uint32_t obj = next(objects);
    const uint32_t w2 = 100 + obj;
    SCOPED_TRACE(testing::Message() << "op " << op << " node " << node << " object " << obj);
    const uint32_t what = next(12);
    if (what < 3) {
      ASSERT_EQ(tell(node, lmNL, CTM_A_EXACT, ++seq[node][0], w2).err, E_OK);
      held[node][obj][0] = lmNL;
    } else if (what == 3) {
      ASSERT_EQ(tell(node, lmNL, CTM_A_MULTIRELEASE | (1u << 24), 0, w2).err, E_OK);
      for (int& m : held[node][obj]) m = lmNL;
    } else {
      const int want = modes[next(7)];
      if (!UpgradeTest(want, held[node][obj][0])) continue;  // cached: no message
      const bool multi = what >= 9;
      const uint32_t row = rows[next(3)];
      const uint32_t flags = multi ? (CTM_A_MULTIACQUIRE | row << 24) : 0;
      const int64_t s = ++seq[node][0];
      std::vector<char> trailer;
      if (multi) {
        // As the client marks them: each prefetched sub-token a new number.
        prefetchRequest pr{};
        for (int i = 0; i < 6; i++) {
          const OptTriple& t = tc->prefetchTable->entry[row][i];
          if (t.preferred == 0 || t.type >= 7) continue;
          const int idx = subTokIndex(t.type);
          pr.seqNum[i] = idx == 0 ? s : ++seq[node][idx];
        }
        trailer.resize(TmPrefetchBytes);
        memcpy(trailer.data(), &pr, sizeof pr);
      }
      Answer a = tell(node, want, flags, s, w2, 2, trailer);
      if (a.err == E_COPYSET) {
        copysets++;
        std::vector<std::pair<int16_t, int>> kept;
        for (int16_t h : a.holders) {
          held[h][obj][0] = lmNL;
          kept.push_back({h, lmNL});
        }
        std::vector<char> second = trailer;
        const std::vector<char> cs = revoked(kept);
        second.insert(second.end(), cs.begin(), cs.end());
        a = tell(node, want, flags | CTM_A_SECOND_TELL_REQUEST, s, w2, 2, second);
      }
      ASSERT_EQ(a.err, E_OK);
      held[node][obj][0] = a.mode;
      for (int i = 0; multi && i < 6; i++) {
        const OptTriple& t = tc->prefetchTable->entry[row][i];
        if (t.preferred == 0 || t.type >= 7 || a.multi.entries[i].mode == 0) continue;
        held[node][obj][subTokIndex(t.type)] = a.multi.entries[i].mode;
        prefetched++;
      }
    }
    for (int16_t x : nodes)
      for (int idx = 0; idx < Subs; idx++) {
        ASSERT_EQ(std::max(recorded(x, w2, idx), 0), held[x][obj][idx])
            << "server record of node " << x << " sub-token " << idx;
        for (int16_t y : nodes)
          if (x < y) {
            ASSERT_FALSE(IsConflict(held[x][obj][idx], held[y][obj][idx]))
                << x << " and " << y << " sub-token " << idx;
          }
      }
  }
  EXPECT_GT(copysets, 100);
  EXPECT_GT(prefetched, 100);
}

// An oplock reader's grant after its copyset fits every holder that kept
// its mode, whatever order the holders are scanned in: the weakest of what
// each holder allows.
TEST_F(TellRequest, AnOplockReadersGrantFitsEveryHolderInAnyOrder) {
  constexpr uint32_t R = CTM_A_OPLOCK_READER;
  struct Case {
    int want;
    std::vector<int> holders;
    int grant;
  } cases[] = {
      {lmXW, {lmWF, lmRO}, lmRO},
      {lmWF, {lmRO, lmRF}, lmRO},
      {lmXW, {lmRO, lmRF, lmWW}, lmRF},
      {lmXW, {lmRO, lmRO, lmWF}, lmRO},
  };
  uint32_t w2 = 500;
  int64_t seq = 0;
  for (const Case& c : cases) {
    std::vector<int> order = {0, 1};
    if (c.holders.size() == 3) order.push_back(2);
    do {
      SCOPED_TRACE(testing::Message() << "want " << c.want << " holders in order " << order[0]
                                      << order[1] << (order.size() > 2 ? order[2] : 0));
      w2++;
      std::vector<std::pair<int16_t, int>> kept;
      for (int i : order) {
        const int16_t node = static_cast<int16_t>(2 + i);
        ASSERT_EQ(tell(node, c.holders[size_t(i)], 0, ++seq, w2).err, E_OK);
        kept.push_back({node, c.holders[size_t(i)]});
      }
      const int64_t s = ++seq;
      ASSERT_EQ(tell(1, c.want, R, s, w2).err, E_COPYSET);
      const Answer a = tell(1, c.want, R | CTM_A_SECOND_TELL_REQUEST, s, w2, 2, revoked(kept));
      ASSERT_EQ(a.err, E_OK);
      EXPECT_EQ(a.mode, c.grant);
      for (int h : c.holders) EXPECT_FALSE(IsConflict(a.mode, h)) << "holder in " << h;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(HolderRules, OplockAndMetanodeCases) {
  constexpr uint32_t S = CTM_A_SECOND_TELL_REQUEST;
  constexpr uint32_t M = CTM_A_METANODE_ACQUIRE, R = CTM_A_OPLOCK_READER, W = CTM_A_OPLOCK_WRITER;
  struct Case {
    uint32_t flags;
    int pending;
    int want, other;
    HolderRule rule;
    int grant;
    bool metanode;
  };
  const Case cases[] = {
      // Metanode acquire after a copyset.
      {S | M, ST_COPYSET, lmXW, lmRO, HolderRule::Skip, lmWW, false},
      {S | M, ST_COPYSET, lmXW, lmWW, HolderRule::Skip, lmRO, true},
      {S | M, ST_COPYSET, lmXW, lmXW, HolderRule::Refuse, lmXW, false},
      {S | M, ST_COPYSET, lmXW, lmWA, HolderRule::Add, lmXW, false},
      // Oplock reader.
      {S | R, ST_COPYSET, lmXW, lmXW, HolderRule::Refuse, lmXW, false},
      {S | R, ST_COPYSET, lmXW, lmRO, HolderRule::Skip, lmRF, false},
      {S | R, ST_COPYSET, lmWF, lmRO, HolderRule::Skip, lmWF, false},
      {S | R, ST_COPYSET, lmWW, lmRO, HolderRule::Skip, lmRO, false},
      // Oplock writer.
      {S | W, ST_COPYSET, lmXW, lmXW, HolderRule::Refuse, lmXW, false},
      {S | W, ST_COPYSET, lmXW, lmRO, HolderRule::Skip, lmWF, false},
      // Both oplock flags are no request.
      {S | R | W, ST_COPYSET, lmXW, lmRO, HolderRule::Invalid, lmXW, false},
      // Without a copyset out the rules stay out, but for the metanode ww.
      {R, ST_STABLE, lmXW, lmRO, HolderRule::Add, lmXW, false},
      {M, ST_STABLE, lmWW, lmWW, HolderRule::Skip, lmRO, false},
      {M | CTM_A_METANODE_DO_REVOKE, ST_STABLE, lmWW, lmWW, HolderRule::Add, lmWW, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << std::dec << " want "
                                    << c.want << " other " << c.other);
    int grant = c.want;
    bool metanode = false;
    EXPECT_EQ(tmHolderRule(c.flags, c.pending, c.want, c.other, &grant, &metanode), c.rule);
    EXPECT_EQ(grant, c.grant);
    EXPECT_EQ(metanode, c.metanode);
  }
}

}  // namespace
