// The prefetch (request) and release tables of the token domains.

#include <cstdio>

#include "classes/basic/NameTable.h"
#include "lockmgr/LockModes.h"
#include "tm/TokenClass.h"

namespace {

constexpr uint8_t SH = 0x50;  // the SMB share mode "(A: M  D:   )"
// Byte-range modes.
constexpr uint8_t BNL = 0, BRO = 1, BXW = 2;

constexpr uint8_t NL = lmNL, RO = lmRO, RF = lmRF, WF = lmWF, WW = lmWW, WA = lmWA, XW = lmXW;

// The mode asked for first and the one that is acceptable in its place.
struct Pair {
  uint8_t preferred, fallback;
};
constexpr Pair N{NL, NL};

// One entry: Inode, Mnode, DMAPI, SMBOpen, SMBOpLk, BR.
struct Row {
  Pair p[6];
};

// Indexed by operation number, in the same order as OperationNames: row 1 is READ and asks for
// Inode in RF with RO as the fallback. Row 13 carries an SMBOpLk pair although its name is
// UNUSED13. The empty rows are all zeros.
constexpr Row normal[16] = {
    {},
    {{{RF, RO}, {WW, RO}, {RF, NL}, N, {RO, RO}, {BRO, BNL}}},
    {{{WA, RO}, {XW, RO}, {RF, NL}, {SH, SH}, {WF, RO}, {BXW, BNL}}},
    {{{WA, RO}, {XW, RO}, {RF, NL}, {SH, SH}, {WF, RO}, {BXW, BNL}}},
    {{{XW, NL}, {XW, WW}, {RF, NL}, {SH, SH}, {WF, RO}, {BXW, BNL}}},
    {{{XW, NL}, {XW, WW}, {RF, NL}, {SH, SH}, {WF, RO}, {BXW, BNL}}},
    {{{XW, NL}, {XW, NL}, {RF, NL}, N, N, {BXW, BNL}}},
    {{{RF, NL}, {WW, RO}, {RF, NL}, N, {WF, RO}, {BRO, BNL}}},
    {{{RF, NL}, {WW, RO}, {RF, NL}, N, {WF, RO}, N}},
    {{{XW, NL}, {WW, RO}, {RF, NL}, N, {WF, RO}, N}},
    {{{WA, RF}, {WW, RO}, {RF, NL}, N, N, {BRO, BNL}}},
    {{{WA, WF}, {WW, RO}, {RF, NL}, N, N, {BXW, BNL}}},
    {{{RF, RO}, {WW, RO}, N, N, N, {BXW, BNL}}},
    {{N, N, N, N, {XW, RO}, N}},
    {},
    {},
};

constexpr const char* OperationNames[16] = {
    "UNUSED0", "READ",    "WRITE",  "APPEND",    "TRUNC",  "CREATE",   "DESTROY",  "STAT",
    "GETATTR", "SETATTR", "LOOKUP", "DIRUPDATE", "REPAIR", "UNUSED13", "UNUSED14", "UNUSED15"};
static_assert(everyNameGiven(OperationNames));

// The column number fixes the token type as 2 + i, so Inode becomes 2 and BR becomes 7. Reordering
// the columns of Row would therefore attach modes to the wrong types.
void fill(opt_list* t, int e, const Row& r) {
  for (int i = 0; i < 6; i++) t->entry[e][i] = OptTriple{uint8_t(2 + i), r.p[i].preferred, r.p[i].fallback};
}

// Clears all 16 entries first, so 0, 14 and 15 stay empty. Operations 2 to 5 get the share mode,
// and 1 to 5, 7 and 9 the oplock pair: STAT (7) has an oplock but no share, DESTROY (6) has
// neither.
void buildAggressive(opt_list* t) {
  for (int e = 0; e < 16; e++) fill(t, e, Row{});
  for (int e = 1; e <= 12; e++) {
    const bool share = e >= 2 && e <= 5;
    const bool oplock = e <= 5 || e == 7 || e == 9;
    fill(t, e, Row{{{XW, WA}, {XW, WW}, {XW, NL}, share ? Pair{SH, SH} : N,
                    oplock ? Pair{WF, RO} : N, {BXW, BRO}}});
  }
  fill(t, 13, normal[13]);
}

// Entries 16 to 63 from 0 to 15: + 16 without BR, + 32 without DMAPI.
void derive(opt_list* t) {
  // This loop has to come first, because the next one copies its results as well. Entry 1 thus
  // leads to 17 without BR, 33 without DMAPI and 49 without both.
  for (int e = 0; e < 16; e++) {
    for (int i = 0; i < 6; i++) t->entry[e + 16][i] = t->entry[e][i];
    t->entry[e + 16][5].preferred = t->entry[e + 16][5].fallback = NL;
  }
  for (int e = 0; e < 32; e++) {
    for (int i = 0; i < 6; i++) t->entry[e + 32][i] = t->entry[e][i];
    t->entry[e + 32][2].preferred = t->entry[e + 32][2].fallback = NL;
  }
}

constexpr uint8_t K = ReleaseKeep;
// One row per release kind, with the columns of Row. Kind 2, for example, takes Inode to NL, Mnode
// to RO and BR to BNL, and has the keep mark in the other three.
constexpr uint8_t ReleaseModes[ReleaseKinds][6] = {
    {K, K, K, K, K, K},     {NL, NL, NL, NL, NL, NL}, {NL, RO, K, K, K, BNL},
    {K, K, K, K, K, BNL},   {K, K, K, K, K, BRO},     {NL, NL, K, K, K, BNL},
};

req_list makeRelease() {
  req_list r{};
  for (int k = 0; k < ReleaseKinds; k++)
    for (int i = 0; i < 6; i++) r.kind[k][i] = ReleasePair{uint8_t(2 + i), ReleaseModes[k][i]};
  return r;
}

}  // namespace

opt_list multi_req, multi_req_agr, multi_req_none;
// Filled by its own initializer, whereas the three request tables above get their entries only
// when InitOptReqTab runs.
req_list multi_rel = makeRelease();

// Entries 0 to 15 of a table must be complete before derive, which builds the other 48 from them.
void InitOptReqTab() {
  for (int e = 0; e < 16; e++) {
    fill(&multi_req, e, normal[e]);
    fill(&multi_req_none, e, Row{});
  }
  buildAggressive(&multi_req_agr);
  derive(&multi_req);
  derive(&multi_req_agr);
  derive(&multi_req_none);
}

// The low four bits are the operation and bits 16 and 32 the variants: 49 gives "READ NO_BR
// NO_DM", and 29 (operation 13) gives "UNUSED29". A name longer than buf is cut off at len.
void optEntryName(int entry, char* buf, int len) {
  const int op = entry & 15;
  if (op == 0 || op >= 13) {
    snprintf(buf, len, "UNUSED%d", entry);
    return;
  }
  snprintf(buf, len, "%s%s%s", OperationNames[op], entry & 16 ? " NO_BR" : "",
           entry & 32 ? " NO_DM" : "");
}
