// Shared with the kernel side: built for the daemon, and with _KERNEL for the
// module, which keeps the same tables and follows the daemon's selection.

#include "lockmgr/LockModes.h"

#include <cstdio>
#include <cstring>

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"

const char* lmName(int mode) {
  if ((mode >= lmNL && mode <= lmLX) || (mode >= ShareModeBit && mode < 2 * ShareModeBit))
    return lockmodeToString(mode);
  return "??";
}

const uint64_t ls_update_table[LockModeCount] = {
    0x0000000000000000ull,  // nl
    0x0000080000000000ull,  // ro
    0x0000000100000000ull,  // wo
    0x0000000000100000ull,  // rf
    0x0000000000000200ull,  // wf
    0x0800000000000000ull,  // ww
    0x1000000000000000ull,  // wa
    0x0000000000000001ull,  // rs
    0x2000000000000000ull,  // xw
    0x4000000000000000ull,  // lx
};

const uint8_t lmIsSemiExclusive[LockModeCount] = {0, 0, 0, 0, 0, 1, 1, 0, 1, 1};

const LockWaitReason wait_reason_tab[LockModeCount] = {
    {4112, "impossible lock wait case"}, {4113, "waiting for RO lock"},
    {4114, "waiting for WO lock"},       {4115, "waiting for RF lock"},
    {4116, "waiting for WF lock"},       {4117, "waiting for WW lock"},
    {4118, "waiting for WA lock"},       {4119, "waiting for RS lock"},
    {4120, "waiting for XW lock"},       {4121, "waiting for LX lock"},
};

// ---- Base tables. Columns: nl ro wo rf wf ww wa rs xw lx.

const ModeTable lmCompatible1 = {
    /* nl */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    /* ro */ {1, 1, 1, 1, 1, 1, 1, 1, 0, 0},
    /* wo */ {1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
    /* rf */ {1, 1, 1, 1, 0, 1, 0, 1, 0, 0},
    /* wf */ {1, 1, 1, 0, 1, 0, 0, 0, 0, 0},
    /* ww */ {1, 1, 1, 1, 0, 0, 0, 1, 0, 0},
    /* wa */ {1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    /* rs */ {1, 1, 0, 1, 0, 1, 0, 1, 0, 0},
    /* xw */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* lx */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Version 2: wo and wa exclude each other.
const ModeTable lmCompatible2 = {
    /* nl */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    /* ro */ {1, 1, 1, 1, 1, 1, 1, 1, 0, 0},
    /* wo */ {1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
    /* rf */ {1, 1, 1, 1, 0, 1, 0, 1, 0, 0},
    /* wf */ {1, 1, 1, 0, 1, 0, 0, 0, 0, 0},
    /* ww */ {1, 1, 1, 1, 0, 0, 0, 1, 0, 0},
    /* wa */ {1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    /* rs */ {1, 1, 0, 1, 0, 1, 0, 1, 0, 0},
    /* xw */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* lx */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

const ModeTable lmStrictlyStrongerOrEqual1 = {
    /* nl */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* ro */ {1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    /* wo */ {1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    /* rf */ {1, 1, 0, 1, 0, 0, 0, 0, 0, 0},
    /* wf */ {1, 1, 1, 0, 1, 0, 0, 0, 0, 0},
    /* ww */ {1, 1, 0, 1, 0, 1, 0, 0, 0, 0},
    /* wa */ {1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
    /* rs */ {1, 1, 0, 1, 0, 0, 0, 1, 0, 0},
    /* xw */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 0},
    /* lx */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

// Version 2: wa is also at least as strong as rs.
const ModeTable lmStrictlyStrongerOrEqual2 = {
    /* nl */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* ro */ {1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    /* wo */ {1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    /* rf */ {1, 1, 0, 1, 0, 0, 0, 0, 0, 0},
    /* wf */ {1, 1, 1, 0, 1, 0, 0, 0, 0, 0},
    /* ww */ {1, 1, 0, 1, 0, 1, 0, 0, 0, 0},
    /* wa */ {1, 1, 1, 1, 1, 1, 1, 1, 0, 0},
    /* rs */ {1, 1, 0, 1, 0, 0, 0, 1, 0, 0},
    /* xw */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 0},
    /* lx */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

// ---- Tables that follow from the base tables (the tests derive them again).

const ModeTable lmStrictlyWeakerOrEqual1 = {
    /* nl */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    /* ro */ {0, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    /* wo */ {0, 0, 1, 0, 1, 0, 1, 0, 1, 1},
    /* rf */ {0, 0, 0, 1, 0, 1, 1, 1, 1, 1},
    /* wf */ {0, 0, 0, 0, 1, 0, 1, 0, 1, 1},
    /* ww */ {0, 0, 0, 0, 0, 1, 1, 0, 1, 1},
    /* wa */ {0, 0, 0, 0, 0, 0, 1, 0, 1, 1},
    /* rs */ {0, 0, 0, 0, 0, 0, 0, 1, 1, 1},
    /* xw */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
    /* lx */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
};

const ModeTable lmStrictlyWeakerOrEqual2 = {
    /* nl */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    /* ro */ {0, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    /* wo */ {0, 0, 1, 0, 1, 0, 1, 0, 1, 1},
    /* rf */ {0, 0, 0, 1, 0, 1, 1, 1, 1, 1},
    /* wf */ {0, 0, 0, 0, 1, 0, 1, 0, 1, 1},
    /* ww */ {0, 0, 0, 0, 0, 1, 1, 0, 1, 1},
    /* wa */ {0, 0, 0, 0, 0, 0, 1, 0, 1, 1},
    /* rs */ {0, 0, 0, 0, 0, 0, 1, 1, 1, 1},
    /* xw */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
    /* lx */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
};

// The stronger table's rows nl to xw, with 1 in the lx column.
const TokenTable TokenPermits1 = {
    /* nl */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    /* ro */ {1, 1, 0, 0, 0, 0, 0, 0, 0, 1},
    /* wo */ {1, 1, 1, 0, 0, 0, 0, 0, 0, 1},
    /* rf */ {1, 1, 0, 1, 0, 0, 0, 0, 0, 1},
    /* wf */ {1, 1, 1, 0, 1, 0, 0, 0, 0, 1},
    /* ww */ {1, 1, 0, 1, 0, 1, 0, 0, 0, 1},
    /* wa */ {1, 1, 1, 1, 1, 1, 1, 0, 0, 1},
    /* rs */ {1, 1, 0, 1, 0, 0, 0, 1, 0, 1},
    /* xw */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

const TokenTable TokenPermits2 = {
    /* nl */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    /* ro */ {1, 1, 0, 0, 0, 0, 0, 0, 0, 1},
    /* wo */ {1, 1, 1, 0, 0, 0, 0, 0, 0, 1},
    /* rf */ {1, 1, 0, 1, 0, 0, 0, 0, 0, 1},
    /* wf */ {1, 1, 1, 0, 1, 0, 0, 0, 0, 1},
    /* ww */ {1, 1, 0, 1, 0, 1, 0, 0, 0, 1},
    /* wa */ {1, 1, 1, 1, 1, 1, 1, 1, 0, 1},
    /* rs */ {1, 1, 0, 1, 0, 0, 0, 1, 0, 1},
    /* xw */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

//                                          nl                     ro
const uint64_t ConflictMask1[LockModeCount] = {0x0000000000000000ull, 0x6020000000000000ull,
    /* wo */ 0x65000400000001FFull, /* rf */ 0x70C00000400FFE00ull,
    /* wf */ 0x7D4000007FF801FFull, /* ww */ 0x7CC00000000FFE00ull,
    /* wa */ 0x7DC000007FFFFFFFull, /* rs */ 0x73C007FF000FFF00ull,
    /* xw */ 0x7FFFFFFF7FFFFFFFull, /* lx */ 0x7FFFFFFF7FFFFFFFull};
const uint64_t ConflictMask2[LockModeCount] = {0x0000000000000000ull, 0x6020000000000000ull,
    /* wo */ 0x75000400000001FFull, /* rf */ 0x70C00000400FFE00ull,
    /* wf */ 0x7D4000007FF801FFull, /* ww */ 0x7CC00000000FFE00ull,
    /* wa */ 0x7DC007FF7FFFFFFFull, /* rs */ 0x71C007FF000FFF00ull,
    /* xw */ 0x7FFFFFFF7FFFFFFFull, /* lx */ 0x7FFFFFFF7FFFFFFFull};
const uint64_t ConflictMaskNoOverflow1[LockModeCount] = {0x0000000000000000ull,
    0x6000000000000000ull,
    /* wo */ 0x65000000000001FFull, /* rf */ 0x70C00000000FFE00ull,
    /* wf */ 0x7D4000007FF001FFull, /* ww */ 0x7CC00000000FFE00ull,
    /* wa */ 0x7DC000007FFFFFFFull, /* rs */ 0x73C007FF000FFE00ull,
    /* xw */ 0x7FFFFFFF7FFFFFFFull, /* lx */ 0x7FFFFFFF7FFFFFFFull};
const uint64_t ConflictMaskNoOverflow2[LockModeCount] = {0x0000000000000000ull,
    0x6000000000000000ull,
    /* wo */ 0x75000000000001FFull, /* rf */ 0x70C00000000FFE00ull,
    /* wf */ 0x7D4000007FF001FFull, /* ww */ 0x7CC00000000FFE00ull,
    /* wa */ 0x7DC007FF7FFFFFFFull, /* rs */ 0x71C007FF000FFE00ull,
    /* xw */ 0x7FFFFFFF7FFFFFFFull, /* lx */ 0x7FFFFFFF7FFFFFFFull};

// By the target token mode nl .. xw.
const uint64_t RevokeConflictMask1[TokenModeCount] = {
    0x783FFFFF7FFFFFFFull, 0x780007FF7FFFFFFFull, 0x780000007FFFFFFFull,
    0x780007FF000FFFFFull, 0x780000007FF001FFull, 0x700007FF000FFFFFull,
    0x60000000000001FFull, 0x780007FF000FFE00ull, 0x0000000000000000ull};
const uint64_t RevokeConflictMask2[TokenModeCount] = {
    0x783FFFFF7FFFFFFFull, 0x780007FF7FFFFFFFull, 0x780000007FFFFFFFull,
    0x780007FF000FFFFFull, 0x780000007FF001FFull, 0x700007FF000FFFFFull,
    0x6000000000000000ull, 0x780007FF000FFE00ull, 0x0000000000000000ull};
const uint64_t RevokePendingMask1[TokenModeCount] = {
    0x2000000000000000ull, 0x0440000000000000ull, 0x0040000000000000ull,
    0x0600000000000000ull, 0x0080000000000000ull, 0x0100000000000000ull,
    0x0200000000000000ull, 0x0400000000000000ull, 0x0000000000000000ull};
const uint64_t RevokePendingMask2[TokenModeCount] = {
    0x2000000000000000ull, 0x0440000000000000ull, 0x0040000000000000ull,
    0x0500000000000000ull, 0x0080000000000000ull, 0x0100000000000000ull,
    0x0200000000000000ull, 0x0400000000000000ull, 0x0000000000000000ull};

const ModeRow* lmCompatible = lmCompatible1;
const ModeRow* lmStrictlyWeakerOrEqual = lmStrictlyWeakerOrEqual1;
const ModeRow* lmStrictlyStrongerOrEqual = lmStrictlyStrongerOrEqual1;
const ModeRow* TokenPermits = TokenPermits1;
const uint64_t* ConflictMask = ConflictMask1;
const uint64_t* ConflictMaskNoOverflow = ConflictMaskNoOverflow1;
const uint64_t* RevokeConflictMask = RevokeConflictMask1;
const uint64_t* RevokePendingMask = RevokePendingMask1;

// ---- Revoke downgrade tables. Columns: the mode wanted, nl .. xw.

namespace {
constexpr uint32_t D = DowngradeNever;
constexpr uint32_t nl = lmNL, ro = lmRO, wo = lmWO, rf = lmRF, wf = lmWF, ww = lmWW, wa = lmWA,
                   rs = lmRS, xw = lmXW;
}  // namespace

const DowngradeTable InodeRevokeDowngradeMode1 = {
    /* nl */ {nl, nl, nl, nl, nl, nl, nl, nl, nl},
    /* ro */ {ro, ro, ro, ro, ro, ro, ro, ro, nl},
    /* wo */ {wo, wo, wo, wo, wo, wo, wo, ro, nl},
    /* rf */ {rf, rf, rf, rf, ro, rf, ro, rf, nl},
    /* wf */ {wf, wf, wf, wo, wf, ro, wo, ro, nl},
    /* ww */ {ww, ww, ww, ww, ro, ro, ro, ro, nl},
    /* wa */ {wa, wa, wa, rf, wf, ro, wo, rf, nl},
    /* rs */ {rs, rs, rf, rs, ro, ro, ro, rs, nl},
    /* xw */ {xw, wa, wa, rs, wf, ro, wo, rs, nl},
};

const DowngradeTable InodeRevokeDowngradeMode2 = {
    /* nl */ {nl, nl, nl, nl, nl, nl, nl, nl, nl},
    /* ro */ {ro, ro, ro, ro, ro, ro, ro, ro, nl},
    /* wo */ {wo, wo, wo, wo, wo, wo, ro, ro, nl},
    /* rf */ {rf, rf, rf, rf, ro, rf, ro, rf, nl},
    /* wf */ {wf, wf, wf, wo, wf, ro, ro, ro, nl},
    /* ww */ {ww, ww, ww, ww, ro, ro, ro, ww, nl},
    /* wa */ {wa, wa, wf, rf, wf, ro, ro, rs, nl},
    /* rs */ {rs, rs, rf, rs, ro, ro, ro, rs, nl},
    /* xw */ {xw, wa, wf, rs, wf, ro, ro, rs, nl},
};

const DowngradeTable AllocRevokeDowngradeMode1 = {
    /* nl */ {nl, nl, D, D, D, D, D, D, nl},
    /* ro */ {ro, ro, D, D, D, D, D, D, nl},
    /* wo */ {D, D, D, D, D, D, D, D, D},
    /* rf */ {D, D, D, D, D, D, D, D, D},
    /* wf */ {D, D, D, D, D, D, D, D, D},
    /* ww */ {D, D, D, D, D, D, D, D, D},
    /* wa */ {D, D, D, D, D, D, D, D, D},
    /* rs */ {D, D, D, D, D, D, D, D, D},
    /* xw */ {xw, ro, D, D, D, D, D, D, nl},
};
const DowngradeTable& AllocRevokeDowngradeMode2 = AllocRevokeDowngradeMode1;

// Rows and columns nl, ro, ww and xw.
const DowngradeTable MnodeRevokeDowngradeMode1 = {
    /* nl */ {nl, nl, D, D, D, nl, D, D, nl},
    /* ro */ {ro, ro, D, D, D, ro, D, D, nl},
    /* wo */ {D, D, D, D, D, D, D, D, D},
    /* rf */ {D, D, D, D, D, D, D, D, D},
    /* wf */ {D, D, D, D, D, D, D, D, D},
    /* ww */ {ww, ww, D, D, D, ro, D, D, nl},
    /* wa */ {D, D, D, D, D, D, D, D, D},
    /* rs */ {D, D, D, D, D, D, D, D, D},
    /* xw */ {xw, ww, D, D, D, ro, D, D, nl},
};
const DowngradeTable& MnodeRevokeDowngradeMode2 = MnodeRevokeDowngradeMode1;

// Rows and columns nl, ro, rf, wf, wa and xw.
const DowngradeTable DmapiRevokeDowngradeMode1 = {
    /* nl */ {nl, nl, D, nl, nl, D, nl, D, nl},
    /* ro */ {ro, ro, D, ro, ro, D, ro, D, nl},
    /* wo */ {D, D, D, D, D, D, D, D, D},
    /* rf */ {rf, rf, D, rf, ro, D, ro, D, nl},
    /* wf */ {wf, wf, D, ro, wf, D, ro, D, nl},
    /* ww */ {D, D, D, D, D, D, D, D, D},
    /* wa */ {wa, wa, D, rf, wf, D, ro, D, nl},
    /* rs */ {D, D, D, D, D, D, D, D, D},
    /* xw */ {xw, wa, D, rf, wf, D, ro, D, nl},
};
const DowngradeTable& DmapiRevokeDowngradeMode2 = DmapiRevokeDowngradeMode1;

// The Dmapi table but [nl][wa], which cannot occur, and [xw][ro] rf.
const DowngradeTable OplockRevokeDowngradeMode1 = {
    /* nl */ {nl, nl, D, nl, nl, D, D, D, nl},
    /* ro */ {ro, ro, D, ro, ro, D, ro, D, nl},
    /* wo */ {D, D, D, D, D, D, D, D, D},
    /* rf */ {rf, rf, D, rf, ro, D, ro, D, nl},
    /* wf */ {wf, wf, D, ro, wf, D, ro, D, nl},
    /* ww */ {D, D, D, D, D, D, D, D, D},
    /* wa */ {wa, wa, D, rf, wf, D, ro, D, nl},
    /* rs */ {D, D, D, D, D, D, D, D, D},
    /* xw */ {xw, rf, D, rf, wf, D, ro, D, nl},
};
const DowngradeTable& OplockRevokeDowngradeMode2 = OplockRevokeDowngradeMode1;

const DowngradeTable* RevokeDowngradeMode[RevokeDowngradeTypes] = {};

const uint8_t BRConflictTable[3][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}};

namespace {

int selectedVersion = 1;

[[noreturn]] void badVersion(int version) {
  logAssertFailed(2, __FILE__, __LINE__, version, 0, 0, nullptr, "unexpected lock table version");
}

// The token types that have downgrade tables, with theirs in each version.
struct DowngradeRow {
  int type;
  const DowngradeTable* v1;
  const DowngradeTable* v2;
};
const DowngradeRow downgradeRows[] = {
    {2, &InodeRevokeDowngradeMode1, &InodeRevokeDowngradeMode2},    // Inode
    {3, &MnodeRevokeDowngradeMode1, &MnodeRevokeDowngradeMode2},    // Mnode
    {4, &DmapiRevokeDowngradeMode1, &DmapiRevokeDowngradeMode2},    // DMAPI
    {6, &OplockRevokeDowngradeMode1, &OplockRevokeDowngradeMode2},  // SMBOpLk
    {10, &AllocRevokeDowngradeMode1, &AllocRevokeDowngradeMode2},   // Alloc
    {11, &AllocRevokeDowngradeMode1, &AllocRevokeDowngradeMode2},   // InodeAlloc
};

}  // namespace

void SetLockTables(int version) {
  if (version != 1 && version != 2) badVersion(version);
  const bool one = version == 1;
  lmCompatible = one ? lmCompatible1 : lmCompatible2;
  lmStrictlyWeakerOrEqual = one ? lmStrictlyWeakerOrEqual1 : lmStrictlyWeakerOrEqual2;
  lmStrictlyStrongerOrEqual = one ? lmStrictlyStrongerOrEqual1 : lmStrictlyStrongerOrEqual2;
  TokenPermits = one ? TokenPermits1 : TokenPermits2;
  ConflictMask = one ? ConflictMask1 : ConflictMask2;
  ConflictMaskNoOverflow = one ? ConflictMaskNoOverflow1 : ConflictMaskNoOverflow2;
  RevokeConflictMask = one ? RevokeConflictMask1 : RevokeConflictMask2;
  RevokePendingMask = one ? RevokePendingMask1 : RevokePendingMask2;
  selectedVersion = version;
}

void SetRevokeDowngradeTable(int version) {
  if (version != 1 && version != 2) badVersion(version);
  for (const DowngradeRow& r : downgradeRows) RevokeDowngradeMode[r.type] = version == 1 ? r.v1 : r.v2;
}

int lockTablesVersion() { return selectedVersion; }

int IsConflict(int a, int b) {
  if (isShareMode(a) || isShareMode(b))
    return (shareAccess(a) & shareDeny(b)) != 0 || (shareAccess(b) & shareDeny(a)) != 0;
  return lmCompatible[a][b] == 0;
}

int UpgradeTest(int want, int have) {
  if (isShareMode(want) || isShareMode(have)) return (want | have) != have;
  return lmStrictlyWeakerOrEqual[want][have] == 0;
}

int IsBRConflict(int a, int b) { return BRConflictTable[a][b]; }

char* lockStateToString(uint64_t state, char* buf) {
  size_t n = 0;
  auto put = [&](const char* text) {
    n += snprintf(buf + n, n < LockStateTextSize ? LockStateTextSize - n : 0, "%s", text);
  };
  put("[");
  if (state == 0) put(" (no locks)");
  if (state & lsAcqPend) put(" acq");
  if (state & lsLxLock) put(" lx");
  if (state & lsXwLock) put(" xw");
  if (state & lsWaLock) put(" wa");
  if (state & lsWwLock) put(" ww");
  // Each count with its top bit: a shift and width per field.
  struct Field {
    const char* format;
    int shift, width;
  };
  static constexpr Field fields[] = {{" ro: %lld", 43, 11}, {" rf: %lld", 20, 11},
                                     {" wo: %lld", 32, 11}, {" wf: %lld", 9, 11},
                                     {" rs: %lld", 0, 9}};
  for (const Field& f : fields) {
    const long long count = static_cast<long long>((state >> f.shift) & ((1ull << f.width) - 1));
    if (count != 0 && n < LockStateTextSize)
      n += snprintf(buf + n, LockStateTextSize - n, f.format, count);
  }
  put(" ]");
  return buf;
}

char* lockFlagsToString(unsigned flags, char* buf) {
  snprintf(buf, LockStateTextSize, "[%s%s%s%s ]", (flags & 1) ? " dmn" : "",
           (flags & 2) ? " rvk" : "", (flags & 4) ? " pro" : "", (flags & 8) ? " frv" : "");
  return buf;
}
