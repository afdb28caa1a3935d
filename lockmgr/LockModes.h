#pragma once
// The lock modes shared by tokens and local locks, the 64-bit local
// lock-state word that counts a lock object's holders, and the constant mode
// tables in their two versions. One version is selected at start-up (the
// configuration's lockTableVersion) and handed to the kernel side, which
// holds the same tables; the pointers without a version suffix point at the
// selected one. Constant data and pure tests: no locks.

#include <cstddef>
#include <cstdint>

enum LockModeEnum : int32_t {
  lmNL = 0,  // no lock
  lmRO = 1,  // read only; shared
  lmWO = 2,  // write only; shared
  lmRF = 3,  // read, file-level shared
  lmWF = 4,  // write, file-level shared
  lmWW = 5,  // one writer at a time
  lmWA = 6,  // write-all
  lmRS = 7,  // read-shared, compatible with ww and rf
  lmXW = 8,  // exclusive write
  lmLX = 9,  // local exclusive: any token permits it; used to revalidate
};
constexpr int LockModeCount = 10;  // nl .. lx
constexpr int TokenModeCount = 9;  // nl .. xw: the modes a token is held in

// SMB share modes: 0x40 | access bits << 3 | deny bits (R 4, M 2, A 1).
constexpr int ShareModeBit = 0x40;
constexpr bool isShareMode(int m) { return (m & ShareModeBit) != 0; }

// A file lock in this mode may change the inode (the write modes and lx).
constexpr bool modeChangesInode(LockModeEnum m) {
  return m == lmWO || m == lmWF || m == lmWW || m == lmWA || m == lmXW || m == lmLX;
}
constexpr int shareAccess(int m) { return (m >> 3) & 7; }
constexpr int shareDeny(int m) { return m & 7; }

// "nl" .. "lx", the share-mode form for 64 to 127, else "??".
const char* lmName(int mode);

// ---- The local lock-state word ----------------------------------------------
//
//   bits  0- 8  rs holders (bit 8 the count's top bit)
//   bits  9-19  wf holders (bit 19)
//   bits 20-30  rf holders (bit 30)
//   bit     31  reserved, 0
//   bits 32-42  wo holders (bit 42)
//   bits 43-53  ro holders (bit 53)
//   bits 54-58  revoke-pending bits of a token reduction in progress
//   bit     59  a ww holder      bit 60  a wa holder
//   bit     61  an xw holder (also the pending bit of a reduction to nl)
//   bit     62  an lx holder     bit 63  lsAcqPend: a token change is running
//
// A count whose top bit is set is full: the conflict masks make the next
// holder of that mode wait.
constexpr uint64_t lsWwLock = 1ull << 59;
constexpr uint64_t lsWaLock = 1ull << 60;
constexpr uint64_t lsXwLock = 1ull << 61;
constexpr uint64_t lsLxLock = 1ull << 62;
constexpr uint64_t lsAcqPend = 1ull << 63;
constexpr uint64_t lsPendingBits = 0x1Full << 54;

// Each mode's increment for one holder (0 for nl).
extern const uint64_t ls_update_table[LockModeCount];
// ww, wa, xw and lx: the taker is recorded as the lock object's writer.
extern const uint8_t lmIsSemiExclusive[LockModeCount];

// The wait of a lock in a mode: the thread-wait code and its text.
struct LockWaitReason {
  int code;
  const char* text;
};
extern const LockWaitReason wait_reason_tab[LockModeCount];

// ---- Mode tables --------------------------------------------------------------
//
// Square tables are rows of 16 bytes of which the first 10 are used (row =
// first index, column = second); 1 means yes. TokenPermits has 9 rows (token
// modes nl to xw) and 10 columns (lock modes nl to lx).

using ModeRow = uint8_t[16];
using ModeTable = ModeRow[LockModeCount];
using TokenTable = ModeRow[TokenModeCount];

// Holders of a and b may coexist.
extern const ModeTable lmCompatible1, lmCompatible2;
// a is at least as strong as b; the weaker table is its transpose.
extern const ModeTable lmStrictlyStrongerOrEqual1, lmStrictlyStrongerOrEqual2;
extern const ModeTable lmStrictlyWeakerOrEqual1, lmStrictlyWeakerOrEqual2;
// A token held in mode t allows local locks in mode m.
extern const TokenTable TokenPermits1, TokenPermits2;
// A lock in mode m waits while the lock state (less its own increment) has
// a bit of ConflictMask[m]; NoOverflow leaves out m's own top count bit.
extern const uint64_t ConflictMask1[LockModeCount], ConflictMask2[LockModeCount];
extern const uint64_t ConflictMaskNoOverflow1[LockModeCount], ConflictMaskNoOverflow2[LockModeCount];
// A token may go down to t once no holder of RevokeConflictMask[t] is left;
// RevokePendingMask[t] is in the lock state while it goes down.
extern const uint64_t RevokeConflictMask1[TokenModeCount], RevokeConflictMask2[TokenModeCount];
extern const uint64_t RevokePendingMask1[TokenModeCount], RevokePendingMask2[TokenModeCount];

// The selected version (version 1 until SetLockTables chooses).
extern const ModeRow* lmCompatible;
extern const ModeRow* lmStrictlyWeakerOrEqual;
extern const ModeRow* lmStrictlyStrongerOrEqual;
extern const ModeRow* TokenPermits;
extern const uint64_t* ConflictMask;
extern const uint64_t* ConflictMaskNoOverflow;
extern const uint64_t* RevokeConflictMask;
extern const uint64_t* RevokePendingMask;

// A token held in mode token allows a local lock in mode; a mode out of
// the tables' range (a word read from shared memory) allows nothing.
inline bool tokenPermits(unsigned token, unsigned mode) {
  return token < unsigned(TokenModeCount) && mode < unsigned(LockModeCount) && TokenPermits[token][mode] != 0;
}

// ---- Revoke downgrade tables ------------------------------------------------
//
// Row = the token mode this node holds, column = the mode another node
// wants, entry = the mode this node keeps; DowngradeNever marks a
// combination that cannot occur.
constexpr uint32_t DowngradeNever = 0xFFFFFFFFu;
using DowngradeTable = uint32_t[TokenModeCount][TokenModeCount];
extern const DowngradeTable InodeRevokeDowngradeMode1, InodeRevokeDowngradeMode2;
// The other tables are the same in both versions.
extern const DowngradeTable MnodeRevokeDowngradeMode1, DmapiRevokeDowngradeMode1;
extern const DowngradeTable OplockRevokeDowngradeMode1, AllocRevokeDowngradeMode1;
extern const DowngradeTable& MnodeRevokeDowngradeMode2;
extern const DowngradeTable& DmapiRevokeDowngradeMode2;
extern const DowngradeTable& OplockRevokeDowngradeMode2;
extern const DowngradeTable& AllocRevokeDowngradeMode2;

constexpr int RevokeDowngradeTypes = 13;  // token types 0 to 12
// By token type; null for a type without a table.
extern const DowngradeTable* RevokeDowngradeMode[RevokeDowngradeTypes];

// ---- Byte-range modes -------------------------------------------------------
enum BRLockMode : int32_t { brNL = 0, brRO = 1, brXW = 2, brSX = 3 };
extern const uint8_t BRConflictTable[3][3];

// ---- Selection and tests -----------------------------------------------------
// Any version but 1 or 2 is a fatal assertion ("unexpected lock table version").
void SetLockTables(int version);
void SetRevokeDowngradeTable(int version);
// The version SetLockTables chose last (1 before any choice).
int lockTablesVersion();

// 1 when two whole-object modes conflict (share modes by their bits).
int IsConflict(int a, int b);
// 1 when want needs more than have.
int UpgradeTest(int want, int have);
int IsBRConflict(int a, int b);

// Dump texts. buf holds at least LockStateTextSize bytes; the result is buf.
constexpr size_t LockStateTextSize = 160;
char* lockStateToString(uint64_t state, char* buf);
char* lockFlagsToString(unsigned flags, char* buf);
