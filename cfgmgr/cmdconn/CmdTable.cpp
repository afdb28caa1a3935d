#include "cfgmgr/cmdconn/CmdTable.h"

#include <atomic>
#include <cstring>

namespace {

// Thread names the command threads take (the thread-name table's indexes).
enum : ThreadName {
  ThZvctl = 23,
  ThZvlsmgr = 27,
  ThZvdsh = 44,
  ThZvcrfs = 64,
  ThZvdelfs = 67,
  ThZvlsfs = 68,
  ThZvchfs = 69,
  ThZvadddisk = 70,
  ThZvdeldisk = 71,
  ThZvrpldisk = 72,
  ThZvchdisk = 73,
  ThZvlsdisk = 74,
  ThZvfsck = 75,
  ThZvrestripefs = 76,
  ThVlexadmDump = 77,
  ThZvdbfs = 78,
  ThMount = 79,
  ThZvdf = 80,
  ThZvstatus = 81,
  ThZvquotaon = 82,
  ThZvquotaoff = 83,
  ThZvlsquota = 84,
  ThZvrepquota = 85,
  ThZvedquota = 86,
  ThZvcheckquota = 87,
  ThZvctlfs = 93,
  ThZvchmgr = 106,
  ThZvchpool = 111,
  ThZvdefragfs = 135,
  ThZvcrsnapshot = 193,
  ThZvdelsnapshot = 194,
  ThZvressnapshot = 195,
  ThUidRemapWorker = 199,
  ThZvlssnapshot = 201,
  ThZvdefquotaon = 210,
  ThZvdefquotaoff = 211,
  ThZvdefedquota = 213,
  ThPyxRepair = 234,
  ThFileid = 238,
  ThAuth = 241,
  ThNsdAccessInfo = 243,
};

using G = CmdGroup;
using F = CmdArgForm;

constexpr CmdRow rows[] = {
    {1, ThZvcrfs, G::A, F::FsPid},
    {3, ThZvdelfs, G::A, F::Fs},
    {4, ThZvlsfs, G::B, F::Fs},
    {5, ThZvchfs, G::A, F::Fs},
    {6, ThZvadddisk, G::A, F::FsPid},
    {7, ThZvdeldisk, G::C, F::FsPid},
    {8, ThZvrpldisk, G::C, F::Fs},
    {9, ThZvchdisk, G::C, F::Fs},
    {10, ThZvlsdisk, G::B, F::Fs},
    {11, ThZvfsck, G::C, F::Fs},
    {13, ThZvrestripefs, G::C, F::Fs},
    {14, ThVlexadmDump, G::B, F::NoFs},
    {15, ThZvdbfs, G::A, F::Fs},
    {16, ThMount, G::C, F::NoFs},
    {17, ThZvdf, G::B, F::Fs},
    {18, ThZvquotaon, G::A, F::NoFs},
    {19, ThZvquotaoff, G::A, F::NoFs},
    {20, ThZvlsquota, G::B, F::NoFs},
    {21, ThZvrepquota, G::B, F::NoFs},
    {22, ThZvedquota, G::A, F::NoFs},
    {23, ThZvcheckquota, G::C, F::QuotaCheck},
    {24, ThZvstatus, G::B, F::Status},
    {26, ThZvctl, G::D, F::NoFs},
    {27, ThZvchpool, G::A, F::NoFs},
    {28, ThZvdbfs, G::C, F::Fs},
    {29, ThZvdefragfs, G::C, F::Fs},
    {30, ThZvlsmgr, G::B, F::NoFs},
    {31, ThZvchmgr, G::A, F::NoFs},
    {32, ThZvdsh, G::A, F::NoFs},
    {33, ThZvcrsnapshot, G::C, F::Fs},
    {34, ThZvdelsnapshot, G::C, F::Fs},
    {35, ThZvressnapshot, G::C, F::Fs},
    {36, ThZvlssnapshot, G::B, F::Fs},
    {37, ThZvdefquotaon, G::A, F::NoFs},
    {38, ThZvdefquotaoff, G::A, F::NoFs},
    {39, ThZvdefedquota, G::A, F::NoFs},
    {40, ThZvlssnapshot, G::E, F::Fs},
    {41, ThZvlssnapshot, G::E, F::Fs},
    {42, ThPyxRepair, G::C, F::Fs},
    {43, ThFileid, G::C, F::FsPid},
    {44, ThZvctlfs, G::A, F::FsPid},
    {45, ThAuth, G::A, F::Connection},
    {46, ThUidRemapWorker, G::B, F::FsRpc},
    {47, ThUidRemapWorker, G::B, F::FsRpc},
    {48, ThNsdAccessInfo, G::B, F::Fs},
};

// Code 25 has no row but keeps its group.
constexpr int UnusedGroupDCode = 25;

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
  if (cmdRow(code) == nullptr) return false;
  handlers[code] = handler;
  return true;
}

CmdGroup cmdLogGroup(int code, int argc, char** argv) {
  const CmdRow* r = cmdRow(code);
  if (r == nullptr) return code == UnusedGroupDCode ? G::D : G::F;
  if (r->group != G::E) return r->group;
  for (int i = 2; i < argc; i++)
    if (strcmp(argv[i], "-q") != 0) return G::A;
  return G::B;
}

bool cmdIsQuotaCode(int code) { return (code >= 18 && code <= 23) || (code >= 37 && code <= 39); }

bool cmdAtClusterManager(int code) { return code == 30 || code == 31 || code == 46 || code == 47; }
