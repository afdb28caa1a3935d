// The mode algebra: the derived tables follow from the two base tables in
// both versions, the selection by version, the conflict and upgrade tests
// and the dump texts.

#include "lockmgr/LockModes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The top bit of each counted mode's field, and the holder bits of a mode.
uint64_t topBit(int m) {
  // The counted fields are rs in bits 0 to 8, wf 9 to 19, rf 20 to 30, wo 32 to 42 and ro 43 to
  // 53. The top bit is a guard, reached at 256 holders for rs and 1024 for the others; a request
  // then conflicts with its own counter. Modes without a counter give 0.
  switch (m) {
    case lmRS: return 1ull << 8;
    case lmWF: return 1ull << 19;
    case lmRF: return 1ull << 30;
    case lmWO: return 1ull << 42;
    case lmRO: return 1ull << 53;
    default: return 0;
  }
}
// Takes the whole field, guard bit included, so that a count of one or more meets the mask. The
// other modes use what ls_update_table adds for one holder.
uint64_t holderBits(int m) {
  switch (m) {
    case lmRS: return 0x1FFull;
    case lmWF: return 0x7FFull << 9;
    case lmRF: return 0x7FFull << 20;
    case lmWO: return 0x7FFull << 32;
    case lmRO: return 0x7FFull << 43;
    default: return ls_update_table[m];
  }
}

// One version's tables side by side, held by reference and pointer so that the selection test can
// compare addresses.
struct Version {
  int v;
  const ModeTable& compatible;
  const ModeTable& stronger;
  const ModeTable& weaker;
  const TokenTable& permits;
  const uint64_t* conflict;
  const uint64_t* conflictNoOverflow;
  const uint64_t* revokeConflict;
  const uint64_t* revokePending;
};

const Version versions[] = {
    {1, lmCompatible1, lmStrictlyStrongerOrEqual1, lmStrictlyWeakerOrEqual1, TokenPermits1,
     ConflictMask1, ConflictMaskNoOverflow1, RevokeConflictMask1, RevokePendingMask1},
    {2, lmCompatible2, lmStrictlyStrongerOrEqual2, lmStrictlyWeakerOrEqual2, TokenPermits2,
     ConflictMask2, ConflictMaskNoOverflow2, RevokeConflictMask2, RevokePendingMask2},
};

TEST(LockModes, DerivedTablesFollowFromTheBaseTables) {
  for (const Version& x : versions) {
    SCOPED_TRACE(x.v);
    for (int a = 0; a < LockModeCount; a++)
      for (int b = 0; b < LockModeCount; b++) {
        EXPECT_EQ(x.weaker[a][b], x.stronger[b][a]) << a << "," << b;
        EXPECT_EQ(x.compatible[a][b], x.compatible[b][a]) << "symmetric " << a << "," << b;
      }
    for (int t = 0; t < TokenModeCount; t++)
      for (int m = 0; m < LockModeCount; m++)
        EXPECT_EQ(x.permits[t][m], m == lmLX ? 1 : x.stronger[t][m]) << t << "," << m;

    for (int m = 0; m < LockModeCount; m++) {
      // Rebuilds the mask that a request for m is tested against: the holder bits of each mode it
      // cannot coexist with, then the pending bits that block it.
      uint64_t mask = 0;
      for (int h = 1; h < LockModeCount; h++)
        if (!x.compatible[m][h]) mask |= holderBits(h);
      // A pending bit blocks m when no reduction that sets it permits m.
      for (int bit = 54; bit <= 61; bit++) {
        // Several target tokens may share a bit. If even one of them permits m, the bit must not
        // block m, and another bit has to do so for the stricter targets. A bit that no target
        // sets stays out of the mask.
        bool used = false, nonePermits = true;
        for (int t = 0; t < TokenModeCount; t++)
          if (x.revokePending[t] & (1ull << bit)) {
            used = true;
            if (x.permits[t][m]) nonePermits = false;
          }
        if (used && nonePermits) mask |= 1ull << bit;
      }
      // The lx mask does not follow the compatibility table: every bit but 31 and 63 stops lx,
      // pending bits included.
      if (m == lmLX) mask = 0x7FFFFFFF7FFFFFFFull;
      EXPECT_EQ(x.conflictNoOverflow[m], mask) << lmName(m);
      EXPECT_EQ(x.conflict[m], mask | topBit(m)) << lmName(m);
    }
    for (int t = 0; t < TokenModeCount; t++) {
      // The permits table allows lx under every token, so the loop below never adds it; an lx
      // holder still conflicts with a reduction, hence the start value. With xw as the target
      // there is no conflict from lx.
      uint64_t mask = t == lmXW ? 0 : lsLxLock;
      for (int m = 1; m < LockModeCount; m++)
        if (!x.permits[t][m]) mask |= holderBits(m);
      EXPECT_EQ(x.revokeConflict[t], mask) << lmName(t);
      // Every set of pending bits blocks exactly what its target token
      // does not permit.
      for (int m = 1; m < lmLX; m++)
        EXPECT_EQ((x.revokePending[t] & x.conflict[m]) != 0, t != lmXW && !x.permits[t][m])
            << "target " << lmName(t) << " mode " << lmName(m);
    }
  }
}

TEST(LockModes, TheVersionSelectsEveryTable) {
  for (const Version& x : versions) {
    SetLockTables(x.v);
    SetRevokeDowngradeTable(x.v);
    EXPECT_EQ(lockTablesVersion(), x.v);
    EXPECT_EQ(lmCompatible, x.compatible);
    EXPECT_EQ(lmStrictlyStrongerOrEqual, x.stronger);
    EXPECT_EQ(lmStrictlyWeakerOrEqual, x.weaker);
    EXPECT_EQ(TokenPermits, x.permits);
    EXPECT_EQ(ConflictMask, x.conflict);
    EXPECT_EQ(ConflictMaskNoOverflow, x.conflictNoOverflow);
    EXPECT_EQ(RevokeConflictMask, x.revokeConflict);
    EXPECT_EQ(RevokePendingMask, x.revokePending);
    EXPECT_EQ(RevokeDowngradeMode[2], x.v == 1 ? &InodeRevokeDowngradeMode1 : &InodeRevokeDowngradeMode2);
    EXPECT_EQ(RevokeDowngradeMode[11], x.v == 1 ? &AllocRevokeDowngradeMode1 : &AllocRevokeDowngradeMode2);
    for (int type : {0, 1, 5, 7, 8, 9, 12}) EXPECT_EQ(RevokeDowngradeMode[type], nullptr) << type;
    // The lock code tells the version by this entry.
    EXPECT_EQ(TokenPermits[lmWA][lmRS], x.v == 2 ? 1 : 0);
  }
  // The selection is global to the process, so version 1 is put back for the tests that follow.
  SetLockTables(1);
  SetRevokeDowngradeTable(1);
}

TEST(LockModesDeathTest, AnyOtherVersionIsFatal) {
  EXPECT_DEATH(SetLockTables(3), "unexpected lock table version");
  EXPECT_DEATH(SetRevokeDowngradeTable(0), "unexpected lock table version");
}

// Conflict and upgrade tests, with the version they hold in (0 both).
TEST(LockModes, ConflictAndUpgradeCases) {
  // A value with 64 set is a pair of share bits: access in bits 3 to 5, deny in bits 0 to 2, in
  // the same order. Access on either side conflicts with the matching deny on the other: 96
  // (access 4) against 68 (deny 4) gives 1, against 66 (deny 2) gives 0. For UpgradeTest a is
  // wanted and b held, and 1 means that b does not cover a.
  struct Case {
    const char* what;
    int version;
    int (*test)(int, int);
    int a, b;
    int expect;
  } cases[] = {
      {"read access against deny read", 0, IsConflict, 64 | (4 << 3), 64 | 4, 1},
      {"read access against deny modify", 0, IsConflict, 64 | (4 << 3), 64 | 2, 0},
      {"deny read against read access", 0, IsConflict, 64 | 4, 64 | (4 << 3), 1},
      {"ro against xw", 0, IsConflict, lmRO, lmXW, 1},
      {"ro against ro", 0, IsConflict, lmRO, lmRO, 0},
      {"wo against wa, version 1", 1, IsConflict, lmWO, lmWA, 0},
      {"wo against wa, version 2", 2, IsConflict, lmWO, lmWA, 1},
      {"lx against nl", 0, IsConflict, lmLX, lmNL, 0},
      {"rs wanted, wa held, version 1", 1, UpgradeTest, lmRS, lmWA, 1},
      {"rs wanted, wa held, version 2", 2, UpgradeTest, lmRS, lmWA, 0},
      {"ro wanted, xw held", 0, UpgradeTest, lmRO, lmXW, 0},
      {"xw wanted, ro held", 0, UpgradeTest, lmXW, lmRO, 1},
      {"share bit missing", 0, UpgradeTest, 64 | 8 | 1, 64 | 8, 1},
      {"share bits held", 0, UpgradeTest, 64 | 1, 64 | 8 | 1, 0},
      {"byte ranges ro and xw", 0, IsBRConflict, brRO, brXW, 1},
      {"byte ranges ro and ro", 0, IsBRConflict, brRO, brRO, 0},
      {"byte ranges xw and xw", 0, IsBRConflict, brXW, brXW, 1},
      {"byte ranges nl and xw", 0, IsBRConflict, brNL, brXW, 0},
  };
  for (const Case& c : cases) {
    for (int v : {1, 2}) {
      if (c.version != 0 && c.version != v) continue;
      // IsConflict and UpgradeTest answer from the selected tables, so the version is set before
      // the call.
      SetLockTables(v);
      EXPECT_EQ(c.test(c.a, c.b), c.expect) << c.what << " (version " << v << ")";
    }
  }
  SetLockTables(1);
}

TEST(LockModes, DowngradeTablesKeepWhatTheOtherNodeAllows) {
  struct Case {
    // The entry at [held][wanted] is what a node keeps when another wants a mode. Versions differ:
    // for wa against wa, Inode keeps wo in version 1 and ro in version 2.
    const DowngradeTable& table;
    int held, wanted;
    uint32_t keep;
  } cases[] = {
      {InodeRevokeDowngradeMode1, lmXW, lmRO, lmWA},
      {InodeRevokeDowngradeMode2, lmXW, lmWO, lmWF},
      {InodeRevokeDowngradeMode1, lmWA, lmWA, lmWO},
      {InodeRevokeDowngradeMode2, lmWA, lmWA, lmRO},
      {InodeRevokeDowngradeMode2, lmWW, lmRS, lmWW},
      {MnodeRevokeDowngradeMode1, lmXW, lmRO, lmWW},
      {MnodeRevokeDowngradeMode1, lmWO, lmRO, DowngradeNever},
      {DmapiRevokeDowngradeMode1, lmNL, lmWA, lmNL},
      {OplockRevokeDowngradeMode1, lmNL, lmWA, DowngradeNever},
      {OplockRevokeDowngradeMode1, lmXW, lmRO, lmRF},
      {AllocRevokeDowngradeMode2, lmXW, lmRO, lmRO},
      {AllocRevokeDowngradeMode2, lmRO, lmWO, DowngradeNever},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.table[c.held][c.wanted], c.keep) << lmName(c.held) << " " << lmName(c.wanted);
  // Whatever it keeps the wanted mode may coexist with (version 1 Inode).
  for (int h = 0; h < TokenModeCount; h++)
    for (int w = 0; w < TokenModeCount; w++)
      EXPECT_TRUE(lmCompatible1[InodeRevokeDowngradeMode1[h][w]][w]) << h << "," << w;
}

TEST(LockModes, DumpTexts) {
  char buf[LockStateTextSize];
  const uint64_t twoRo = 2 * ls_update_table[lmRO];
  struct Case {
    uint64_t state;
    const char* text;
  } states[] = {
      {0, "[ (no locks) ]"},
      {twoRo | lsAcqPend, "[ acq ro: 2 ]"},
      {lsLxLock | lsWwLock, "[ lx ww ]"},
      {ls_update_table[lmRF] * 3 + ls_update_table[lmWO] + ls_update_table[lmWF] * 1023 +
           ls_update_table[lmRS] * 256,
       "[ rf: 3 wo: 1 wf: 1023 rs: 256 ]"},
      {lsXwLock | lsWaLock, "[ xw wa ]"},
  };
  // The wf count of 1023 is the largest below its guard bit; 256 for rs is the guard bit alone,
  // which prints as part of the count.
  for (const Case& c : states) EXPECT_STREQ(lockStateToString(c.state, buf), c.text);
  EXPECT_STREQ(lockFlagsToString(0, buf), "[ ]");
  // Five bits are set but four names come out, so one of them has no text.
  EXPECT_STREQ(lockFlagsToString(0x1F, buf), "[ dmn rvk pro frv ]");
  const struct {
    int mode;
    const char* name;
  } names[] = {{lmNL, "nl"}, {lmWA, "wa"}, {lmLX, "lx"}, {10, "??"}, {-1, "??"},
               {64, "(A:    D:   )"}, {67, "(A:    D: MA)"}, {127, "(A:RMA D:RMA)"}, {128, "??"}};
  // Values 64 to 127 print as share pairs: 67 is 64 + 2 + 1, deny bits M and A. 10, -1 and 128 lie
  // just outside the two ranges.
  for (const auto& n : names) EXPECT_STREQ(lmName(n.mode), n.name) << n.mode;
  EXPECT_EQ(wait_reason_tab[lmRS].code, 4119);
  EXPECT_STREQ(wait_reason_tab[lmNL].text, "impossible lock wait case");
}

}  // namespace
