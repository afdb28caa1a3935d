/*
 * Holds the fixed properties of each command code and the handlers registered for the codes at run
 * time. The rows are constant and checked at compile time, while the handlers sit in an atomic
 * array indexed by code. registerCmdHandler accepts a code just when it has a row, and cmdHandler
 * yields null for a code that nobody has registered. The remaining functions classify codes,
 * partly by row and partly by numeric range, so renumbering codes affects them too.
 */
#include "cfgmgr/cmdconn/CmdTable.h"

#include <atomic>
#include <cstring>

namespace {

using G = CmdGroup;
using F = CmdArgForm;

constexpr CmdRow rows[] = {
    {CmdCodeCreateFS, ThNameZvcrfs, G::A, F::FsPid},
    {CmdCodeDeleteFS, ThNameZvdelfs, G::A, F::Fs},
    {CmdCodeListFS, ThNameZvlsfs, G::B, F::Fs},
    {CmdCodeChangeFS, ThNameZvchfs, G::A, F::Fs},
    {CmdCodeAddDisk, ThNameZvadddisk, G::A, F::FsPid},
    {CmdCodeDelDisk, ThNameZvdeldisk, G::C, F::FsPid},
    {CmdCodeReplaceDisk, ThNameZvrpldisk, G::C, F::Fs},
    {CmdCodeChangeDisk, ThNameZvchdisk, G::C, F::Fs},
    {CmdCodeListDisk, ThNameZvlsdisk, G::B, F::Fs},
    {CmdCodeFsck, ThNameZvfsck, G::C, F::Fs},
    {CmdCodeRestripeFS, ThNameZvrestripefs, G::C, F::Fs},
    {CmdCodeDebug, ThNameVlexadmDump, G::B, F::NoFs},
    {CmdCodeDbFS, ThNameZvdbfs, G::A, F::Fs},
    {CmdCodeMount, ThNameMount, G::C, F::NoFs},
    {CmdCodeDf, ThNameZvdf, G::B, F::Fs},
    {CmdCodeQuotaOn, ThNameZvquotaon, G::A, F::NoFs},
    {CmdCodeQuotaOff, ThNameZvquotaoff, G::A, F::NoFs},
    {CmdCodeListQuota, ThNameZvlsquota, G::B, F::NoFs},
    {CmdCodeReportQuota, ThNameZvrepquota, G::B, F::NoFs},
    {CmdCodeEditQuota, ThNameZvedquota, G::A, F::NoFs},
    {CmdCodeCheckQuota, ThNameZvcheckquota, G::C, F::QuotaCheck},
    {CmdCodeStatus, ThNameZvstatus, G::B, F::Status},
    {CmdCodeControl, ThNameZvctl, G::D, F::NoFs},
    {CmdCodeChangePool, ThNameZvchpool, G::A, F::NoFs},
    {CmdCodeInfect, ThNameZvdbfs, G::C, F::Fs},
    {CmdCodeDefragFS, ThNameZvdefragfs, G::C, F::Fs},
    {CmdCodeListMgr, ThNameZvlsmgr, G::B, F::NoFs},
    {CmdCodeChangeMgr, ThNameZvchmgr, G::A, F::NoFs},
    {CmdCodeRemote, ThNameZvdsh, G::A, F::NoFs},
    {CmdCodeCrSnapshot, ThNameZvcrsnapshot, G::C, F::Fs},
    {CmdCodeDelSnapshot, ThNameZvdelsnapshot, G::C, F::Fs},
    {CmdCodeResSnapshot, ThNameZvressnapshot, G::C, F::Fs},
    {CmdCodeLsSnapshot, ThNameZvlssnapshot, G::B, F::Fs},
    {CmdCodeDefQuotaOn, ThNameZvdefquotaon, G::A, F::NoFs},
    {CmdCodeDefQuotaOff, ThNameZvdefquotaoff, G::A, F::NoFs},
    {CmdCodeDefEditQuota, ThNameZvdefedquota, G::A, F::NoFs},
    {CmdCodeSnapLatest, ThNameZvlssnapshot, G::E, F::Fs},
    {CmdCodeSnapDir, ThNameZvlssnapshot, G::E, F::Fs},
    {CmdCodePyxRepair, ThNamePyxRepair, G::C, F::Fs},
    {CmdCodeFileID, ThNameFileid, G::C, F::FsPid},
    {CmdCodeFsCtl, ThNameZvctlfs, G::A, F::FsPid},
    {CmdCodeAuth, ThNameAuth, G::A, F::Connection},
    {CmdCodeGetAcl, ThNameUidRemapWorker, G::B, F::FsRpc},
    {CmdCodePutAcl, ThNameUidRemapWorker, G::B, F::FsRpc},
    {CmdCodeNsdAccessInfo, ThNameNsdAccessInfo, G::B, F::Fs},
};

// One row a code, in the order of the codes, none past the last.
constexpr bool rowsInCodeOrder() {
  int last = 0;
  for (const CmdRow& r : rows) {
    // Comparing with <= rejects duplicates as well as disorder: codes 1, 2, 2 fail at the third
    // row because 2 <= 2. Starting from 0 also rules out codes below 1.
    if (r.code <= last || r.code > CmdCodeMax) return false;
    last = r.code;
  }
  return true;
}
// A misplaced or repeated row stops the build, and the upper bound keeps every row's code a valid
// index into handlers.
static_assert(rowsInCodeOrder());

// Code 25 has no row but keeps its group.
constexpr int UnusedGroupDCode = 25;

// Static storage starts these out as null, which means no handler. Slot 0 stays unused, as no row
// has code 0.
std::atomic<CmdHandler> handlers[CmdCodeMax + 1];

}  // namespace

const CmdRow* cmdRow(int code) {
  for (const CmdRow& r : rows)
    if (r.code == code) return &r;
  return nullptr;
}

CmdHandler cmdHandler(int code) {
  return code >= 0 && code <= CmdCodeMax ? handlers[code].load() : nullptr;
}

bool registerCmdHandler(int code, CmdHandler handler) {
  // Having a row proves that the code is within the array, so no separate range check is needed. A
  // later registration replaces the earlier one, and null removes it.
  if (cmdRow(code) == nullptr) return false;
  handlers[code] = handler;
  return true;
}

CmdGroup cmdLogGroup(int code, int argc, char** argv) {
  const CmdRow* r = cmdRow(code);
  if (r == nullptr) return code == UnusedGroupDCode ? G::D : G::F;
  if (r->group != G::E) return r->group;
  // Group E is settled by the arguments from argv[2] on. If there are none, or each is -q, the
  // result is B; a single other argument, as in "-q" followed by "x", makes it A.
  for (int i = 2; i < argc; i++)
    if (strcmp(argv[i], "-q") != 0) return G::A;
  return G::B;
}

bool cmdIsQuotaCode(int code) {
  // Both tests are numeric ranges, so a new code numbered inside either one counts as a quota code
  // without further change.
  return (code >= CmdCodeQuotaOn && code <= CmdCodeCheckQuota) ||
         (code >= CmdCodeDefQuotaOn && code <= CmdCodeDefEditQuota);
}

bool cmdAtClusterManager(int code) {
  return code == CmdCodeListMgr || code == CmdCodeChangeMgr || code == CmdCodeGetAcl ||
         code == CmdCodePutAcl;
}
