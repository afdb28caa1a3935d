// The device-call dispatcher and its table. One row per op; the rows of this
// file are filled at load, the others by their owners' set-up.

#include "kernext/kxIoctl.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "kernext/SegmentHold.h"
#include "kernext/kxDaemonCalls.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxInvalidate.h"
#include "kernext/kxSharedSegment.h"
#include "kernext/kxTraceCalls.h"
#include "kernext/vlexMount.h"
#include "platform/cxi/cxiDevServer.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/cxi/cxiLayerCalls.h"

namespace kext {

namespace {

// Row flag: the op's case takes no argument block (the call's argument is
// not read at all).
constexpr uint8_t KX_NO_BLOCK = 1;

// One line of the load-time table; qk_set_ioctl copies call and flags into the two arrays below,
// indexed by op.
struct Row {
  unsigned op;
  KxCall call;
  uint8_t flags;
};

// Indexed by op directly, hence the extra element that makes QK_MAX_OP itself a valid index. An
// entry whose caseFn and directFn are both null is an op nobody answers.
KxCall calls[QK_MAX_OP + 1];
// Kept apart from the calls, because kxSetCase and kxSetDirect do not set flags: an op they
// install keeps what its module row gave it, or 0 when it has none.
uint8_t rowFlags[QK_MAX_OP + 1];
// Calls made per op since load or the last reset, for the daemon's
// "iocounters" dump; counted without a lock, so a count may lag a little.
std::atomic<uint32_t> callCounts[QK_MAX_OP + 1];

// Called after admission and the range check, so refused calls do not show in the counts. The
// bound keeps an op outside the table from writing past it.
void countCall(unsigned op) {
  if (op <= QK_MAX_OP) callCounts[op].fetch_add(1, std::memory_order_relaxed);
}

// Op 91: what 1 zeroes every count (the daemon's or root's to do); what 0
// answers the count of op; what 2 answers one of the counts of the call
// pages of users other than root (0 requests taken, 1 looks, 2 wake-ups),
// which run on from the start.
int noOpCase(uint64_t what, uint64_t op) {
  if (what == 2) {
    const DevPageCounts c = DevServer::pageCountsOfOtherUsers();
    const uint32_t counts[] = {c.taken, c.looks, c.wakeups};
    // The mask keeps the answer from looking like a negative error: a count of 0x80000005 is
    // answered as 5. An op above 2 names no count and gets 0.
    return op < 3 ? static_cast<int>(counts[op] & INT32_MAX) : 0;
  }
  if (what == 1) {
    // The row admits anybody, so that everyone can read counts; zeroing them needs this check of
    // its own.
    if (!kxCallerAdmitted(KX_DAEMON_OR_SU)) return E_PERM;
    // The call doing this was counted before it got here, so its own count is wiped too. A query
    // for op 91 made next through the case answers 1, having counted itself.
    for (std::atomic<uint32_t>& c : callCounts) c.store(0, std::memory_order_relaxed);
    return 0;
  }
  // An unknown what or an op beyond the table is answered with 0, which the caller cannot tell
  // from an op that was never called.
  if (what != 0 || op > QK_MAX_OP) return 0;
  return static_cast<int>(callCounts[op].load(std::memory_order_relaxed));
}

// Changes the type and nothing else: the result is still an address the caller supplied, neither
// checked nor read. caseGetLocalSGIdCounter shows the way to fetch what lies there, through
// cxiCopyIn.
template <typename T>
T* ptr(uint64_t w) {
  return reinterpret_cast<T*>(w);
}
// Keeps the low 32 bits as a signed number, so 0xFFFFFFFF and the sign-extended 0xFFFFFFFFFFFFFFFF
// both become -1. For the words a row marks in numWords, outOfRange has made sure that nothing is
// lost here.
int i32(uint64_t w) { return static_cast<int>(static_cast<int64_t>(w)); }
uint32_t u32(uint64_t w) { return static_cast<uint32_t>(w); }

// The system-call style of refusal: the code goes into the module's error word and the caller sees
// -1.
int sysRefuse() {
  cxiSetErrno(E_PERM);
  return -1;
}

// A negative result becomes minus the module's error word.
int minusErrno(int rc) { return rc < 0 ? -cxiGetErrno() : rc; }

int caseGetLocalSGIdCounter(const DevArgBlock& b) {
  uint64_t fsValue;
  // The second word is the address of a 64-bit value, not the value itself. A failed copy ends the
  // call with the copy's code before the handler runs.
  if (Errno rc = cxiCopyIn(ptr<const void>(b.w[1]), &fsValue, sizeof fsValue)) return rc;
  return kxGetLocalSGIdCounter(ptr<const char>(b.w[0]), fsValue);
}

// A file system the daemon names by its shared-segment address: one the
// module cannot reach is no file system (22).
template <typename F>
Errno withNamedSG(uint64_t addr, F body) {
  // An address of 0 is passed on as a null file system for the body to interpret. It is kept
  // distinct from an address that cannot be resolved, which ends in E_INVAL without running the
  // body.
  if (addr == 0) return body(nullptr);
  return withSGOfCaller(addr, [&](StripeGroup* sg) { return sg ? body(sg) : E_INVAL; });
}

// Makes a case out of any handler that takes a file system and one number; the handler is a
// template argument, so the result is a plain function that fits a table row. Rows using it mark
// word 1 as a number.
template <Errno (*call)(StripeGroup*, int)>
int sgCall(const DevArgBlock& b) {
  return withNamedSG(b.w[0], [&](StripeGroup* sg) { return call(sg, i32(b.w[1])); });
}

// Word 0 names the file system, word 1 points to the file's identifier and word 2 is a number. The
// handler is called inside the body, where sg has been resolved.
int caseInvalidateOSNode(const DevArgBlock& b) {
  return withNamedSG(b.w[0], [&](StripeGroup* sg) {
    return kxInvalidateOSNode(sg, ptr<const FileUID>(b.w[1]), i32(b.w[2]));
  });
}

int caseDMS(const DevArgBlock& b) {
  // The second word picks the action. Words 5 and 1 call kxStartDMS(5, 1) and pass its result on,
  // while 5 and 0 call kxStopDMS(5).
  if (b.w[1] != 0) return kxStartDMS(i32(b.w[0]), i32(b.w[1]));
  kxStopDMS(i32(b.w[0]));
  return 0;  // a stop's result is dropped
}

// Each row gives the op, then name, case function, direct function, who is admitted, how others
// are refused, and which words must fit 32 bits, then the row flags. A case function receives the
// copied-in block of words; a direct function receives the bare argument. Ops 1 to 3 can only be
// direct, because qk_ioctl looks for cases from 4 up. The order of rows does not matter, but of
// two rows with the same op the later would win.
const Row moduleRows[] = {
    {1, {"kxRegisterVLEXDaemon", nullptr, [](uint64_t a) { return kxRegisterVLEXDaemon(i32(a)); },
         KX_SU, KX_REFUSE_EPERM, KX_NUM_ARG}, 0},
    {11, {"kxTrace", [](const DevArgBlock& b) { return kxTrace(i32(b.w[0])); }, nullptr,
          KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(0)}, 0},
    {13, {"kxRegisterVLEXSessionId", nullptr,
          [](uint64_t a) { return kxRegisterVLEXSessionId(i32(a)); }, KX_SU, KX_REFUSE_SYSCALL, KX_NUM_ARG}, 0},
    {18, {"kxRegisterNodeAddr", nullptr,
          [](uint64_t a) { return kxRegisterNodeAddr(ptr<const uint32_t>(a)); }, KX_SU,
          KX_REFUSE_SYSCALL}, 0},
    {19, {"kxInitializeRevokeTab", nullptr,
          [](uint64_t a) { return kxInitializeRevokeTab(ptr<void>(a)); }, KX_DAEMON_OR_SU,
          KX_REFUSE_EPERM}, 0},
    // The daemon's token-type registrations: where each type's lock object
    // lies in its class's cached objects.
    {20, {"kxRegisterObjType",
          [](const DevArgBlock& b) {
            return kxRegisterObjType(u32(b.w[0]), u32(b.w[1]), i32(b.w[2]), u32(b.w[3]));
          },
          nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM}, 0},
    {21, {"kxSetTraceLevel",
          [](const DevArgBlock& b) { return kxSetTraceLevel(i32(b.w[0]), i32(b.w[1])); }, nullptr,
          KX_DAEMON_OR_SU, KX_REFUSE_SYSCALL, kxNum(0) | kxNum(1)}, 0},
    {23, {"kxPoll", [](const DevArgBlock& b) { return kxPoll(b.w[0], b.w[1], b.w[2]); }, nullptr,
          KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {24, {"kxGetLocalSGIdCounter", caseGetLocalSGIdCounter, nullptr, KX_DAEMON_OR_SU,
          KX_REFUSE_SYSCALL}, 0},
    {28, {"kxGetSimpleLock",
          [](const DevArgBlock& b) { return kxGetSimpleLock(u32(b.w[0]), ptr<uint32_t>(b.w[1])); },
          nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(0)}, 0},
    // The daemon's page pool: memory of its own, mapped by its side.
    {29, {"kxMapPrivate",
          [](const DevArgBlock& b) { return kxMapPrivate(b.w[0], b.w[1], b.w[2], b.w[3]); }, nullptr,
          KX_DAEMON_OR_SU, KX_REFUSE_SYSCALL}, 0},
    {30, {"kxSetMountInfoByID",
          [](const DevArgBlock& b) {
            // Word 0 is the mount id; the other four are addresses, so word 0 alone is marked as a
            // number for this row.
            return kxSetMountInfoByID(i32(b.w[0]), ptr<const uint64_t>(b.w[1]), ptr<const DiskUID>(b.w[2]),
                                      ptr<const KxMountInfoIn>(b.w[3]), ptr<const BlockSizeInfo>(b.w[4]));
          },
          nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(0)}, 0},
    {32, {"kxRegisterVLEXSeg", nullptr, [](uint64_t a) { return kxRegisterVLEXSeg(i32(a)); },
          KX_SU, KX_REFUSE_SYSCALL, KX_NUM_ARG}, 0},
    {34, {"kxGetStructSize", nullptr, [](uint64_t a) { return kxGetStructSize(i32(a)); },
          KX_ANYBODY, KX_REFUSE_EPERM, KX_NUM_ARG}, 0},
    {35, {"kxGetMapCount", nullptr, [](uint64_t) { return kxGetMapCount(); }, KX_DAEMON_OR_SU,
          KX_REFUSE_SYSCALL}, 0},
    {36, {"kxDefineShSeg",
          [](const DevArgBlock& b) {
            return kxDefineShSeg(ptr<char>(b.w[0]), ptr<uint32_t>(b.w[1]));
          },
          nullptr, KX_SU, KX_REFUSE_EPERM}, 0},
    {41, {"kxDoTraceDump", [](const DevArgBlock& b) { return kxDoTraceDump(i32(b.w[0])); },
          nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(0)}, 0},
    {44, {"kxPinKernelIOBuffer",
          [](const DevArgBlock& b) {
            return kxPinKernelIOBuffer(ptr<void>(b.w[0]), i32(b.w[1]), ptr<uint32_t>(b.w[2]));
          },
          nullptr, KX_SU, KX_REFUSE_EPERM, kxNum(1)}, 0},
    {45, {"kxUnpinKernelIOBuffer", nullptr,
          [](uint64_t a) { return kxUnpinKernelIOBuffer(u32(a)); }, KX_SU, KX_REFUSE_EPERM, KX_NUM_ARG}, 0},
    {46, {"kxClearMountInfo",
          [](const DevArgBlock& b) { return kxClearMountInfo(ptr<const DiskUID>(b.w[0])); }, nullptr,
          KX_DAEMON_OR_SU, KX_REFUSE_EPERM}, 0},
    {48, {"kxUnpinAllKernelIOBuffers", nullptr,
          [](uint64_t) { return kxUnpinAllKernelIOBuffers(); }, KX_SU, KX_REFUSE_EPERM}, 0},
    // Admission is the handlers' own: other callers get 0 and change nothing.
    {51, {"kxSetPageoutThread", nullptr, [](uint64_t) { return kxSetPageoutThread(); },
          KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {52, {"kxClearPageoutThread", nullptr, [](uint64_t) { return kxClearPageoutThread(); },
          KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {53, {"zvfattr", [](const DevArgBlock& b) { return zvfattr(b.w[0], b.w[1], b.w[2], b.w[3]); },
          nullptr, KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {54, {"zvfsattr", [](const DevArgBlock& b) { return zvfsattr(b.w[0], b.w[1]); }, nullptr,
          KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {55, {"zvattr", [](const DevArgBlock& b) { return zvattr(b.w[0], b.w[1], b.w[2], b.w[3]); },
          nullptr, KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {56, {"kxGetACL", [](const DevArgBlock& b) { return kxGetACL(b.w[0], b.w[1], b.w[2]); },
          nullptr, KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {57, {"kxPutACL", [](const DevArgBlock& b) { return kxPutACL(b.w[0], b.w[1], b.w[2]); },
          nullptr, KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {58, {"zvfstat", [](const DevArgBlock& b) { return zvfstat(b.w[0], b.w[1]); }, nullptr,
          KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {59, {"zvstat", [](const DevArgBlock& b) { return zvstat(b.w[0], b.w[1]); }, nullptr,
          KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {60, {"kxAtomvarInit", nullptr, [](uint64_t a) { return kxAtomvarInit(ptr<void>(a)); },
          KX_DAEMON_OR_SU, KX_REFUSE_EPERM}, 0},
    // Anybody may read the statistics; what changes them, or runs the
    // debug hook, is the daemon's or root's.
    {61, {"kxVFSStatCtl",
          [](const DevArgBlock& b) {
            const int cmd = i32(b.w[0]);
            // The comparison is with the whole command, not a bit test. VFS_STAT_COPY (8) alone is
            // open to anybody, but copy with reset, 8 + 4 = 12, differs from it and needs the
            // daemon or root.
            if (cmd != VFS_STAT_COPY && !kxCallerAdmitted(KX_DAEMON_OR_SU)) return int{E_PERM};
            return kxVFSStatCtl(cmd, ptr<void>(b.w[1]), i32(b.w[2]));
          },
          nullptr, KX_ANYBODY, KX_REFUSE_EPERM, kxNum(0) | kxNum(2)}, 0},
    {64, {"kxCatalogGetMounts", nullptr,
          [](uint64_t a) { return kxCatalogGetMounts(ptr<KxMountList>(a)); }, KX_DAEMON_OR_SU,
          KX_REFUSE_EPERM}, 0},
    {65, {"kxGetMountInfoByID",
          [](const DevArgBlock& b) { return kxGetMountInfoByID(i32(b.w[0]), ptr<void>(b.w[1])); },
          nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(0)}, 0},
    {66, {"kxUnmount",
          [](const DevArgBlock& b) { return kxUnmount(i32(b.w[0]), i32(b.w[1]), i32(b.w[2])); }, nullptr,
          KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(0) | kxNum(1) | kxNum(2)}, 0},
    {69, {"kxInvalidateOSNode", caseInvalidateOSNode, nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM,
          kxNum(2)}, 0},
    // The pages of the daemon's pool go back to the system.
    {74, {"kxMadvise", [](const DevArgBlock& b) { return kxMadvise(b.w[0], b.w[1], b.w[2]); },
          nullptr, KX_DAEMON_OR_SU, KX_REFUSE_SYSCALL}, 0},
    // Others hear -1: the node cache's result is never passed on.
    {75, {"kxUpdateOSNode",
          [](const DevArgBlock& b) { return int{kxUpdateOSNode(ptr<OpenFile>(b.w[0]), i32(b.w[1]))}; },
          nullptr, KX_DAEMON_OR_SU, KX_REFUSE_SYSCALL, kxNum(1)}, 0},
    {82, {"kxCalcMaxSharedSegment",
          [](const DevArgBlock& b) {
            return kxCalcMaxSharedSegment(u32(b.w[0]), ptr<uint32_t>(b.w[1]));
          },
          nullptr, KX_SU, KX_REFUSE_EPERM, kxNum(0)}, 0},
    {83, {"kxAllocSharedMemory",
          [](const DevArgBlock& b) {
            return kxAllocSharedMemory(ptr<cxiMemoryMapping_t>(b.w[0]), i32(b.w[1]), i32(b.w[2]));
          },
          nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(1) | kxNum(2)}, 0},
    {84, {"kxFreeSharedMemory",
          [](const DevArgBlock& b) {
            return kxFreeSharedMemory(ptr<cxiMemoryMapping_t>(b.w[0]), i32(b.w[1]));
          },
          nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(1)}, 0},
    {85, {"kxFreeAllSharedMemory",
          [](const DevArgBlock&) {
            // The handler returns nothing, so the case supplies the 0. With KX_NO_BLOCK the
            // argument is not read, and KX_REFUSE_SILENT gives a refused caller the same 0
            // although nothing was freed.
            kxFreeAllSharedMemory();
            return 0;
          },
          nullptr, KX_DAEMON_OR_SU, KX_REFUSE_SILENT}, KX_NO_BLOCK},
    {91, {"kxNoOp", [](const DevArgBlock& b) { return noOpCase(b.w[0], b.w[1]); }, [](uint64_t) { return kxNoOp(); },
          KX_ANYBODY, KX_REFUSE_EPERM, kxNum(0) | kxNum(1)}, 0},
    {92, {"kxInvalidateSnapshot", sgCall<kxInvalidateSnapshot>, nullptr, KX_DAEMON_OR_SU,
          KX_REFUSE_EPERM, kxNum(1)}, 0},
    {93, {"kxCleanupStaleNFS", nullptr, [](uint64_t) { return int{kxCleanupStaleNFS()}; },
          KX_DAEMON_OR_SU, KX_REFUSE_EPERM}, 0},
    {94, {"kxGetKernelBoundary", nullptr,
          [](uint64_t a) { return kxGetKernelBoundary(ptr<uint32_t>(a)); }, KX_SU,
          KX_REFUSE_EPERM}, 0},
    {95, {"kxSetMultiNode",
          [](const DevArgBlock& b) { return kxSetMultiNode(i32(b.w[0]), i32(b.w[1])); }, nullptr,
          KX_SU, KX_REFUSE_SYSCALL, kxNum(0) | kxNum(1)}, 0},
    {96, {"kxBlockingMutexStatsCtl", [](const DevArgBlock&) { return kxBlockingMutexStatsCtl(); },
          nullptr, KX_ANYBODY, KX_REFUSE_EPERM}, KX_NO_BLOCK},
    {100, {"kxInvalidateVolatileOSNodes", sgCall<kxInvalidateVolatileOSNodes>, nullptr,
           KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(1)}, 0},
    {106, {"kxAttachSharedMemory",
           [](const DevArgBlock& b) {
             return kxAttachSharedMemory(ptr<cxiMemoryMapping_t>(b.w[0]), i32(b.w[1]));
           },
           nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(1)}, 0},
    {107, {"kxDetachSharedMemory",
           [](const DevArgBlock& b) {
             return kxDetachSharedMemory(ptr<cxiMemoryMapping_t>(b.w[0]), i32(b.w[1]));
           },
           nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(1)}, 0},
    {108, {"kxXmemXfer",
           [](const DevArgBlock& b) {
             // Words 1 and 4 are numbers and range-checked; words 0, 2 and 3 are addresses and
             // have to keep all 64 bits.
             return kxXmemXfer(ptr<char>(b.w[0]), i32(b.w[1]), ptr<char>(b.w[2]),
                               ptr<uint32_t>(b.w[3]), i32(b.w[4]));
           },
           nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(1) | kxNum(4)}, 0},
    // Admission is the handlers' own: a refused stop still answers 0.
    {109, {"kxStartDMS", caseDMS, nullptr, KX_ANYBODY, KX_REFUSE_EPERM, kxNum(0) | kxNum(1)}, 0},
    {112, {"kxGetShare", [](const DevArgBlock& b) { return kxGetShare(b.w[0], b.w[1], b.w[2]); },
           nullptr, KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {113, {"kxGetDelegation",
           [](const DevArgBlock& b) { return kxGetDelegation(b.w[0], b.w[1], b.w[2], b.w[3]); },
           nullptr, KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {115, {"kxOplockInit", [](const DevArgBlock&) { return kxOplockInit(); }, nullptr,
           KX_DAEMON_OR_SU, KX_REFUSE_EPERM}, 0},
    {116, {"kxOplockTerm", [](const DevArgBlock&) { return kxOplockTerm(); }, nullptr,
           KX_DAEMON_OR_SU, KX_REFUSE_EPERM}, 0},
    {117, {"kxOplockNotify", [](const DevArgBlock& b) { return kxOplockNotify(ptr<void>(b.w[0])); },
           nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM}, 0},
    {119, {"kxGetThreadID", nullptr, kxGetThreadID, KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {122, {"kxCheckBuildTime",
           [](const DevArgBlock& b) {
             // A negative result is replaced by minus the error word: with the word at 22 the
             // caller gets -22 rather than a bare -1. Results of 0 and above pass unchanged.
             return minusErrno(kxCheckBuildTime(ptr<const char>(b.w[0]), ptr<const char>(b.w[1])));
           },
           nullptr, KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {123, {"kxUMount",
           [](const DevArgBlock& b) {
             return minusErrno(kxUMount(b.w[0], b.w[1], b.w[2], b.w[3]));
           },
           nullptr, KX_ANYBODY, KX_REFUSE_EPERM}, 0},
    {124, {"kxSetLockTables", [](const DevArgBlock& b) { return kxSetLockTables(i32(b.w[0])); },
           nullptr, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(0)}, 0},
};

// Turns a row's refusal style into the caller's answer: -1 with the error word set, a silent 0, or
// E_PERM as the return value. A style not listed falls to E_PERM.
int refuse(KxRefusal r) {
  switch (r) {
    case KX_REFUSE_SYSCALL:
      return sysRefuse();
    case KX_REFUSE_SILENT:
      return 0;
    default:
      return E_PERM;
  }
}

// A number of 32 bits, signed (and sign-extended) or not.
bool fits32(uint64_t w) {
  // Accepts what either a signed or an unsigned 32-bit number can look like in a 64-bit word.
  // 0xFFFFFFFF passes, and so does 0xFFFFFFFF80000000, which is INT32_MIN sign-extended.
  // 0x100000000 fails, as does 0xFFFFFFFF7FFFFFFF, one below INT32_MIN. Without this check the
  // narrowing in i32 and u32 would quietly turn 0x100000001 into 1.
  const int64_t v = static_cast<int64_t>(w);
  return w <= 0xFFFFFFFFull || (v < 0 && v >= INT32_MIN);
}

// 0 when every word that holds a number fits it; else the refusal (22).
int outOfRange(const KxCall& c, const DevArgBlock* b, uint64_t arg) {
  bool bad = (c.numWords & KX_NUM_ARG) && !fits32(arg);
  // A direct call passes no block, which ends the loop at once and leaves the check of arg alone.
  // Each word is looked at only when the row marks it as a number, so addresses are never refused
  // here.
  for (int i = 0; b && i < 5; i++) bad = bad || ((c.numWords & kxNum(i)) && !fits32(b->w[i]));
  if (!bad) return 0;
  // The refusal follows the row's style, except that a silent row also answers E_INVAL: staying
  // quiet is for callers who are not admitted, not for bad numbers.
  if (c.refusal != KX_REFUSE_SYSCALL) return E_INVAL;
  cxiSetErrno(E_INVAL);
  return -1;
}

// The one function placed in every direct slot; op tells it which entry to run. It indexes calls
// without a bound of its own, relying on the slots being filled for table ops and on qk_ioctl
// checking op before it looks at a slot.
int directThunk(unsigned op, uint64_t arg) {
  const KxCall& c = calls[op];
  if (!c.directFn) {
    cxiSetErrno(E_NOSYS);
    return -1;
  }
  // Same order as for cases: admission first, then the range, then the count, then the call.
  if (!kxCallerAdmitted(c.admit)) return refuse(c.refusal);
  if (int rc = outOfRange(c, nullptr, arg)) return rc;
  countCall(op);
  return c.directFn(arg);
}

}  // namespace

bool kxCallerAdmitted(KxAdmit admit) {
  switch (admit) {
    case KX_ANYBODY:
      return true;
    case KX_DAEMON_OR_SU:
      // Root passes without regard to the process; otherwise the caller's pid must equal the
      // registered daemon's, read afresh on every call.
      return cxiIsSuperUser() || cxiGetCallerPid() == DaemonPID.load();
    case KX_SU:
      return cxiIsSuperUser();
  }
  // Reached by a value outside the enumeration, which admits nobody.
  return false;
}

// Tells the layer, through qk_wants_block, whether qk_ioctl would read an argument block for this
// op and caller. The conditions repeat those in qk_ioctl and have to change together with them. A
// caller who would be refused gets false, since qk_ioctl answers such a caller without reading the
// block.
bool kxWantsBlock(unsigned op) {
  return op >= 4 && op <= QK_MAX_OP && calls[op].caseFn && !(rowFlags[op] & KX_NO_BLOCK) &&
         kxCallerAdmitted(calls[op].admit);
}

int qk_ioctl(unsigned op, uint64_t arg) {
  // A case takes precedence: an op with both kinds, such as 91, runs its case when it comes in
  // here and its direct function when it is called through its own slot.
  if (op >= 4 && op <= QK_MAX_OP && calls[op].caseFn) {
    const KxCall& c = calls[op];
    // Who calls is known before anything of the caller's is read.
    if (!kxCallerAdmitted(c.admit)) return refuse(c.refusal);
    // Zeroed, so a case whose row has KX_NO_BLOCK sees words of 0 and never leftover stack
    // contents.
    DevArgBlock b{};
    if (!(rowFlags[op] & KX_NO_BLOCK))
      if (Errno rc = cxiCopyInArgBlock(arg, &b)) return rc;
    // Runs on the copied words, the same ones the case then uses, so the caller cannot change a
    // number between the check and its use.
    if (int rc = outOfRange(c, &b, arg)) return rc;
    countCall(op);
    return c.caseFn(b);
  }
  // Slot 0 is left out because it holds qk_ioctl itself, and calling it from here would recurse
  // without end. The bound differs from the one above: the slot array has its own size.
  if (op >= 1 && op < QK_IOCTL_SLOTS && qk_ioctl_op[op]) return qk_ioctl_op[op](op, arg);
  cxiSetErrno(E_NOSYS);
  return -1;
}

// Empties the slots, the calls and the flags, including entries installed by other owners. The
// call counts are not touched. Afterwards kxSetCase and kxSetDirect refuse everything until
// qk_set_ioctl has run again.
void qk_reset_ioctl() {
  qk_wants_block = nullptr;
  for (QkIoctlFn& slot : qk_ioctl_op) slot = nullptr;
  for (KxCall& c : calls) c = KxCall{};
  memset(rowFlags, 0, sizeof rowFlags);
}

void qk_set_ioctl() {
  // Starts from an empty table, so owners have to install their ops after this function; anything
  // they set earlier is lost.
  qk_reset_ioctl();
  // Slot 0 is the general entry and also the sign that the table is set up, which kxSetCase and
  // kxSetDirect test.
  qk_ioctl_op[0] = qk_ioctl;
  qk_wants_block = kxWantsBlock;
  for (const Row& r : moduleRows) {
    calls[r.op] = r.call;
    rowFlags[r.op] = r.flags;
    // A direct function is reached through a slot, so an op at or past QK_IOCTL_SLOTS gets none
    // even if its row names one.
    if (r.call.directFn && r.op < QK_IOCTL_SLOTS) qk_ioctl_op[r.op] = directThunk;
  }
}

Errno kxSetCase(unsigned op, const char* name, KxCaseFn fn, KxAdmit admit, KxRefusal refusal,
                KxNumWords numWords) {
  // Ops below 4 are refused because qk_ioctl never looks for a case there, and an empty slot 0
  // means the table is not set up yet.
  if (op < 4 || op > QK_MAX_OP || !qk_ioctl_op[0]) return E_INVAL;
  calls[op].name = name;
  calls[op].caseFn = fn;
  // Admission, refusal and number words belong to the op, not to the function. Setting a case on
  // an op that also has a direct function changes them for both, and the last setter wins. A null
  // fn takes the case away and leaves directFn alone.
  calls[op].admit = admit;
  calls[op].refusal = refusal;
  calls[op].numWords = numWords;
  return E_OK;
}

Errno kxSetDirect(unsigned op, const char* name, KxDirectFn fn, KxAdmit admit,
                  KxRefusal refusal, KxNumWords numWords) {
  // The upper bound is the slot count and not QK_MAX_OP, since a direct function without a slot
  // could not be reached. Unlike cases, ops 1 to 3 are allowed.
  if (op < 1 || op >= QK_IOCTL_SLOTS || !qk_ioctl_op[0]) return E_INVAL;
  calls[op].name = name;
  calls[op].directFn = fn;
  calls[op].admit = admit;
  calls[op].refusal = refusal;
  calls[op].numWords = numWords;
  // The slot is filled after the entry, so by the time directThunk can be reached this way the
  // admission rule has been stored. A null fn empties the slot, and the op is then answered as
  // unknown unless it has a case.
  qk_ioctl_op[op] = fn ? directThunk : nullptr;
  return E_OK;
}

// Points into the live table, so later installs and resets show through it. An op in range that
// nobody installed gives an entry with null functions, not a null pointer.
const KxCall* kxCallEntry(unsigned op) { return op <= QK_MAX_OP ? &calls[op] : nullptr; }

}  // namespace kext
