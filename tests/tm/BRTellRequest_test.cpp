// The token server's answers to byte-range tell requests: grants trimmed
// clear of other holders, copysets of the holders that conflict inside the
// required range and the second tell that settles them, the fast track past
// a revoke that is still out, share-exclusive files, give-ups, exact
// releases, the old ranges of a node dropped, and the refusals of what a
// peer may not ask.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classes/zvcomm/RpcContext.h"
#include "lockmgr/BRTree.h"
#include "lockmgr/LockModes.h"
#include "tm/Copyset.h"
#include "tm/TellRequest.h"
#include "tm/TmWorld.h"

namespace {

using namespace tmtest;

constexpr uint64_t Inf = ByteRangeInf;

struct BRAnswer {
  int len = 0;
  Errno err = E_OK;
  int mode = -1;
  ByteRange range{};
  std::vector<int16_t> holders;
  std::vector<int64_t> seqs;
  int conflictMode = -1;
};

struct Kept {
  int16_t node;
  int mode;
  ByteRange range;
  int64_t seq;
};

class BRTell : public DomainTest {
 protected:
  BRAnswer tell(int16_t node, int mode, uint32_t flags, int64_t seq, ByteRange required,
                ByteRange desired, const std::vector<Kept>& kept = {}, uint32_t file = 9) {
    RangeRequest rr = request(node, mode, flags, seq, file, 7);
    rr.required = {static_cast<int64_t>(required.start), static_cast<int64_t>(required.end)};
    rr.desired = {static_cast<int64_t>(desired.start), static_cast<int64_t>(desired.end)};
    std::vector<char> body(TmRangeRequestBytes);
    tmExportRequest(rr, body.data());
    if (!kept.empty()) {
      Copyset* cs = Copyset::csNew();
      for (const Kept& k : kept) {
        CopysetEntry& e = cs->entries[cs->csCount++];
        e = CopysetEntry{};
        e.node = k.node;
        e.mode = static_cast<uint8_t>(k.mode);
        e.range = k.range;
        e.seqNum = k.seq;
      }
      std::vector<char> t(cs->csWireBytes());
      cs->csExport(t.data());
      delete cs;
      body.insert(body.end(), t.begin(), t.end());
    }
    std::vector<char> reply;
    BRAnswer a;
    a.len = serverTell(node, rr.req, body.data(), static_cast<int>(body.size()), &reply);
    if (a.len > 0) decode(reply.data(), a.len, &a);
    return a;
  }
  static void decode(const char* reply, int len, BRAnswer* a) {
    NodeChar nc;
    int used = 0;
    ReturnableRange rr;
    ASSERT_EQ(rr.rrImport(&nc, reply, len, &used), E_OK);
    a->err = rr.err;
    a->mode = rr.mode;
    if (rr.retObjType == RETURNABLE_RANGE)
      a->range = ByteRange{static_cast<uint64_t>(rr.range.start), static_cast<uint64_t>(rr.range.end)};
    if (rr.retObjType == COPYSET_OBJECT) {
      Copyset* cs = Copyset::csNew();
      ASSERT_EQ(cs->csImport(&nc, reply, len, &used), E_OK);
      for (int i = 0; i < cs->csCount; i++) {
        a->holders.push_back(cs->entries[i].node);
        a->seqs.push_back(cs->entries[i].seqNum);
      }
      a->conflictMode = cs->conflictMode;
      delete cs;
    }
  }
  std::vector<std::pair<ByteRange, int>> ranges(int16_t node, uint32_t file = 9) {
    return serverRanges(node, file);
  }
  // node's byte-range slot: mode byte, -1 without a ClientNode.
  int slot(int16_t node, uint32_t file = 9) { return recorded(node, file, 5); }
};

bool same(ByteRange a, ByteRange b) { return a.start == b.start && a.end == b.end; }

// Node 2 holds [500, 599] xw; node 3 asks ro for [100, 199] within
// [0, 999]: granted [0, 499]. A request inside the holding gets the
// copyset, which the second tell settles.
TEST_F(BRTell, AGrantIsTrimmedClearOfAConflictingHoldingAndAConflictInsideGivesTheCopyset) {
  ASSERT_EQ(tell(2, brXW, 0, 1, {500, 599}, {500, 599}).err, E_OK);
  BRAnswer a = tell(3, brRO, 0, 1, {100, 199}, {0, 999});
  EXPECT_EQ(a.err, E_OK);
  EXPECT_TRUE(same(a.range, {0, 499})) << a.range.start << "-" << a.range.end;
  // Beyond the holding on the right, too.
  a = tell(3, brRO, 0, 2, {700, 799}, {0, Inf});
  EXPECT_TRUE(same(a.range, {600, Inf})) << a.range.start << "-" << a.range.end;

  a = tell(4, brXW, 0, 1, {550, 560}, {0, Inf});
  ASSERT_EQ(a.err, E_COPYSET);
  EXPECT_EQ(a.holders, (std::vector<int16_t>{2}));
  EXPECT_EQ(a.seqs, (std::vector<int64_t>{1}));
  EXPECT_EQ(a.conflictMode, brXW);
  // Node 2 gave [500, 599] up; node 4 gets its range, trimmed by node 3's ro.
  a = tell(4, brXW, CTM_A_SECOND_TELL_REQUEST, 2, {550, 560}, {0, Inf},
           {{2, brNL, {500, 599}, 1}});
  ASSERT_EQ(a.err, E_OK);
  EXPECT_TRUE(same(a.range, {500, 599})) << a.range.start << "-" << a.range.end;
  EXPECT_TRUE(ranges(2).empty());
  ASSERT_EQ(ranges(4).size(), 1u);
  EXPECT_EQ(ranges(4)[0].second, brXW);
}

// While a copyset is out for [100, 199]: a request clear of it from a node
// that is not a holder being revoked passes (fast track) and the revoke's
// state stays; the same from a holder waits (queued); a request meeting a
// conflict loses the fast track.
TEST_F(BRTell, TheFastTrackPassesAnOutstandingRevokeOnlyClearOfItAndItsHolders) {
  ASSERT_EQ(tell(2, brXW, 0, 1, {100, 199}, {100, 199}).err, E_OK);
  ASSERT_EQ(tell(2, brXW, 0, 2, {1000, 1099}, {1000, 1099}).err, E_OK);
  BRAnswer cs = tell(3, brXW, 0, 1, {150, 150}, {150, 150});
  ASSERT_EQ(cs.err, E_COPYSET);
  ASSERT_EQ(cs.seqs, (std::vector<int64_t>{2}));
  const uint64_t tried = tc->tryFastTrack, got = tc->gotFastTrack;
  BRAnswer a = tell(4, brXW, 0, 1, {500, 599}, {500, 599});
  EXPECT_EQ(a.err, E_OK);
  EXPECT_EQ(tc->tryFastTrack, tried + 1);
  EXPECT_EQ(tc->gotFastTrack, got + 1);
  // Still in transition: the second tell of node 3 counts.
  a = tell(3, brXW, CTM_A_SECOND_TELL_REQUEST, 2, {150, 150}, {150, 150}, {{2, brNL, {100, 199}, 2}});
  EXPECT_EQ(a.err, E_OK);
  EXPECT_TRUE(same(a.range, {150, 150}));

  ASSERT_EQ(tell(3, brXW, 0, 3, {1050, 1050}, {1050, 1050}).err, E_COPYSET);
  // A holder being revoked does not pass: its request waits for the end.
  EXPECT_EQ(tell(2, brRO, 0, 3, {5000, 5000}, {5000, 5000}).len, MSG_QUEUED);
  // A request that conflicts elsewhere (node 4's [500, 599]) waits too.
  EXPECT_EQ(tell(5, brXW, 0, 1, {550, 550}, {550, 550}).len, MSG_QUEUED);
  // The waiting copies go with the test's domain.
  std::vector<tmMsgQElement_t*> waiting;
  {
    ThMutexHolder h(&GlobalClassTableMutex);
    for (tmMsgQueue_t& q : tc->waitQueues)
      while (tmMsgQElement_t* e = q.tmDequeue()) waiting.push_back(e);
  }
  EXPECT_EQ(waiting.size(), 2u);
  for (tmMsgQElement_t* e : waiting) {
    if (e->token != nullptr) release(e->token);
    tmMsgQElement_t::destroy(e);
  }
}

// Share-exclusive: on an empty tree granted at once; a later ordinary
// request gets every holder; a share-exclusive request on a tree with
// ordinary holders gets every one of them with mode 2.
TEST_F(BRTell, ShareExclusiveOnAnEmptyTreeAndWithHolders) {
  BRAnswer a = tell(2, brRO, CTM_A_BR_SHARE_EXCL, 1, {0, 9}, {0, Inf});
  ASSERT_EQ(a.err, E_OK);
  EXPECT_TRUE(same(a.range, {0, Inf}));
  EXPECT_EQ(tell(3, brRO, CTM_A_BR_SHARE_EXCL, 1, {0, 9}, {0, Inf}).err, E_OK);
  a = tell(4, brRO, 0, 1, {50000, 50000}, {50000, 50000});
  ASSERT_EQ(a.err, E_COPYSET);
  EXPECT_EQ(a.holders.size(), 2u);
  EXPECT_EQ(a.conflictMode, brXW);

  a = tell(2, brXW, 0, 1, {0, 9}, {0, 9}, {}, 10);
  ASSERT_EQ(a.err, E_OK);
  a = tell(3, brRO, CTM_A_BR_SHARE_EXCL, 1, {500, 599}, {500, 599}, {}, 10);
  ASSERT_EQ(a.err, E_COPYSET);
  EXPECT_EQ(a.holders, (std::vector<int16_t>{2}));
  EXPECT_EQ(a.conflictMode, brXW);
}

// A give-up of the whole file to nl clears the holder's slot while others
// remain; an exact release answers the range in nl and records the
// sequence number; a release of an unknown token answers 0.
TEST_F(BRTell, GiveUpsAndExactReleases) {
  ASSERT_EQ(tell(2, brRO, 0, 1, {0, 99}, {0, 99}).err, E_OK);
  ASSERT_EQ(tell(3, brRO, 0, 1, {0, 99}, {0, 99}).err, E_OK);
  EXPECT_EQ(slot(2), 1);
  BRAnswer a = tell(2, brNL, CTM_A_GIVEUP, 2, zero2infinity, zero2infinity);
  EXPECT_EQ(a.err, E_OK);
  EXPECT_TRUE(ranges(2).empty());
  EXPECT_NE(slot(2), 1);
  EXPECT_EQ(ranges(3).size(), 1u);

  a = tell(3, brNL, CTM_A_EXACT, 5, {0, 49}, {0, 49});
  EXPECT_EQ(a.err, E_OK);
  EXPECT_EQ(a.mode, brNL);
  EXPECT_TRUE(same(a.range, {0, 49}));
  ASSERT_EQ(ranges(3).size(), 1u);
  EXPECT_TRUE(same(ranges(3)[0].first, {50, 99}));
  // The release's sequence number counts: an older request is stale.
  EXPECT_EQ(tell(3, brRO, 0, 4, {0, 0}, {0, 0}).err, E_STALE_SEQ);

  EXPECT_EQ(tell(2, brNL, CTM_A_EXACT, 1, {0, 9}, {0, 9}, {}, 77).err, E_OK);
  EXPECT_EQ(slot(2, 77), -1);
}

// A copyset entry whose sequence number is older than the holder's recorded
// one is ignored by the second tell.
TEST_F(BRTell, AStaleCopysetEntryChangesNothing) {
  ASSERT_EQ(tell(2, brXW, 0, 5, {0, 99}, {0, 99}).err, E_OK);
  ASSERT_EQ(tell(3, brXW, 0, 1, {0, 0}, {0, 0}).err, E_COPYSET);
  BRAnswer a = tell(3, brXW, CTM_A_SECOND_TELL_REQUEST, 2, {0, 0}, {0, 0}, {{2, brNL, {0, 99}, 4}});
  EXPECT_EQ(a.err, E_COPYSET);
  EXPECT_EQ(ranges(2).size(), 1u);
}

// Old ranges dropped: the requester's earlier ranges go before its new
// request is checked.
TEST_F(BRTell, DeleteOldDropsTheRequestersRangesFirst) {
  ASSERT_EQ(tell(2, brXW, 0, 1, {0, 99}, {0, 99}).err, E_OK);
  ASSERT_EQ(tell(2, brXW, 0, 2, {1000, 1099}, {1000, 1099}).err, E_OK);
  BRAnswer a = tell(2, brRO, CTM_A_BR_DELETE_OLD_BR, 3, {5000, 5000}, {5000, 5000});
  ASSERT_EQ(a.err, E_OK);
  ASSERT_EQ(ranges(2).size(), 1u);
  EXPECT_TRUE(same(ranges(2)[0].first, {5000, 5000}));
  EXPECT_EQ(ranges(2)[0].second, brRO);
}

// A second tell may only give up ranges of holders this server named to
// the requester in its copyset still out, with valid ranges: a bogus range
// and another node's holding are skipped (and logged).
TEST_F(BRTell, SecondTellEntriesOnlyForHoldersNamedAndWithValidRanges) {
  ASSERT_EQ(tell(2, brXW, 0, 1, {0, 99}, {0, 99}).err, E_OK);
  ASSERT_EQ(tell(5, brXW, 0, 1, {7000, 7099}, {7000, 7099}).err, E_OK);
  ASSERT_EQ(tell(3, brXW, 0, 1, {0, 0}, {0, 0}).err, E_COPYSET);
  BRAnswer a = tell(3, brXW, CTM_A_SECOND_TELL_REQUEST, 2, {0, 0}, {0, 0},
                    {{2, brNL, {99, 0}, 1}, {5, brNL, {7000, 7099}, 1}});
  EXPECT_EQ(a.err, E_COPYSET);
  EXPECT_EQ(ranges(2).size(), 1u);
  EXPECT_EQ(ranges(5).size(), 1u);
  a = tell(3, brXW, CTM_A_SECOND_TELL_REQUEST, 3, {0, 0}, {0, 0}, {{2, brNL, {0, 99}, 1}});
  ASSERT_EQ(a.err, E_OK);
  EXPECT_TRUE(ranges(2).empty());
  // Without a copyset out, no entry counts at all.
  a = tell(4, brRO, CTM_A_SECOND_TELL_REQUEST, 1, {9000, 9000}, {9000, 9000},
           {{5, brNL, {7000, 7099}, 1}});
  EXPECT_EQ(a.err, E_OK);
  EXPECT_EQ(ranges(5).size(), 1u);
}

// What the message handler refuses of a peer's byte-range tell: a mode
// above xw (share-exclusive travels as ro or xw with its flag) and an exact request for a mode other than nl (22, logged); a
// recovery request that meets a conflict gets 22 too.
TEST_F(BRTell, RefusalsOfAPeersTell) {
  struct Case {
    int mode;
    uint32_t flags;
  } cases[] = {{brSX, 0}, {4, 0}, {-1, 0}, {brRO, CTM_A_EXACT}, {brXW, CTM_A_EXACT}};
  for (const Case& c : cases) {
    RangeRequest rr{};
    rr.req.domain = sg->id;
    rr.req.tokenId = tokenId(sg, 9, 0, 7);
    rr.req.mode = static_cast<int16_t>(c.mode);
    rr.req.node = 2;
    rr.req.flags = c.flags;
    rr.req.seqNum = 1;
    rr.required = {0, 9};
    rr.desired = {0, 9};
    std::vector<char> body(TmRangeRequestBytes);
    tmExportRequest(rr, body.data());
    RpcContext ctx;
    ctx.hdr.sender_addr = NodeAddr(2u);
    ctx.hdr.msg_len = static_cast<uint32_t>(body.size());
    ctx.ccP = TmProcess::get().cc;
    EXPECT_EQ(tmHandleTellServer(&ctx, body.data()), E_INVAL) << c.mode << " " << c.flags;
  }
  ASSERT_EQ(tell(2, brXW, 0, 1, {0, 99}, {0, 99}).err, E_OK);
  tc->tcLock();
  tc->tcRecoveryState = tcRecovering;
  tc->tcUnlock();
  EXPECT_EQ(tell(3, brXW, CTM_A_RECOVERY_REQ, 1, {0, 0}, {0, 0}).err, E_INVAL);
  tc->tcLock();
  tc->tcRecoveryState = tcActive;
  tc->tcUnlock();
}

// A tell that reaches the server past the message handler (a queued copy,
// a transfer record) meets the same mode check: a mode above xw over a
// range another node holds is answered 22 and neither tree changes.
TEST_F(BRTell, NoModeAboveXwReachesTheConflictTableOrTheTree) {
  ASSERT_EQ(tell(2, brXW, 0, 1, {0, 99}, {0, 99}).err, E_OK);
  for (int mode : {int(brSX), 4, 5, 255, -1}) {
    BRAnswer a = tell(3, mode, 0, 1, {0, 9}, {0, Inf});
    EXPECT_EQ(a.err, E_INVAL) << mode;
    EXPECT_TRUE(ranges(3).empty()) << mode;
    EXPECT_EQ(slot(3), -1) << mode;
    a = tell(3, mode, CTM_A_RECOVERY_REQ, 1, {200, 299}, {200, 299});
    EXPECT_EQ(a.err, E_INVAL) << mode << " as a recovery request";
    EXPECT_TRUE(ranges(3).empty()) << mode;
  }
  ASSERT_EQ(ranges(2).size(), 1u);
  EXPECT_EQ(ranges(2)[0].second, brXW);
  // Share-exclusive as it travels: ro with its flag, a copyset for node 2.
  EXPECT_EQ(tell(3, brRO, CTM_A_BR_SHARE_EXCL, 1, {0, 9}, {0, Inf}).err, E_COPYSET);
}

}  // namespace
