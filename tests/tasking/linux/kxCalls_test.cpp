/*
 * Checks that the kx wrappers turn their arguments into the right device request and hand the
 * module's answer back. Two tables pair a call with the operation number and words it must send.
 * One fixture routes requests to a recorder inside the process, the other lets them go over a
 * socket to a fake device below a scratch root. The recorder's data and the device's open state
 * are shared by the whole process, so the fixtures reset them around each test. Calls of the first
 * table need kxOpenORVO beforehand, those of the second do not.
 */
#include "kernext/kxDiskIO.h"
#include "tasking/linux/kxCalls.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classes/basic/HiResTime.h"
#include "classes/basic/SysPaths.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiDiskIO.h"
#include "tasking/linux/FakeDevice.h"
#include "tasking/linux/VfsStats.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScratchDir.h"

namespace {

// Requests in the order they were sent. A test that checks for a single request, or for none,
// relies on this having been cleared first.
std::vector<DevRequest> seen;
// Not zero on purpose of the checks: wrappers return 0 when the device is closed, so a 7 can only
// have come through the recorder.
int replyResult = 7;

// Plays the module's part: it keeps a copy of the request and answers with replyResult. The error
// word is filled only for an answer of -1, the case in which a wrapper must carry it into errno.
void recordCall(const DevRequest& req, DevReply& rep) {
  seen.push_back(req);
  rep.result = replyResult;
  rep.errnoWord = replyResult == -1 ? 38 : 0;
}

// Makes a pointer out of a plain number, so a row can compare the very same value in the request.
// The recorder never follows such an address, and it must not be given to a call that reads or
// writes through it in this process.
void* P(uint64_t v) { return reinterpret_cast<void*>(v); }
const char* S(uint64_t v) { return reinterpret_cast<const char*>(v); }

// One expected request. Without isBlock, words must hold exactly one value, compared with the
// request's argument. With it, words lists the leading block words, five at most, and those not
// listed must be zero.
struct Row {
  const char* name;
  std::function<int()> call;
  unsigned op;
  bool isBlock;
  std::vector<uint64_t> words;  // the argument word alone, or the block's words
};

const std::vector<Row>& rows() {
  // Built once, on first use. Words are 64 bits wide, so a negative argument is expected
  // sign-extended: -2 in RegisterSessionId becomes 0xFFFFFFFFFFFFFFFE. A listed zero after the
  // arguments, as in AttachSharedMemory, documents a word the wrapper adds itself; expectRequest
  // would demand it even if it were left out.
  static const std::vector<Row> r = {
      {"RegisterVLEXDaemon", [] { return kxRegisterVLEXDaemon(4321); }, 1, false, {4321}},
      {"WaitCondvar", [] { return kxWaitCondvar(P(0x5000)); }, 2, false, {0x5000}},
      {"ThreadInitOrTerm", [] { return kxThreadInitOrTerm(2); }, 3, false, {2}},
      {"SignalOrBroadcast", [] { return kxSignalOrBroadcastCondvar(P(0x5000), 1, 307); }, 4, true,
       {0x5000, 1, 307}},
      {"GetCondWaiters", [] { return kxGetCondWaiters(3, P(0x6000)); }, 5, true, {3, 0x6000}},
      {"AllocEventWords", [] { return kxAllocEventWords(8, P(0x6000)); }, 6, true, {8, 0x6000}},
      {"InitKernelMailboxes", [] { return kxInitKernelMailboxes(); }, 7, false, {0}},
      {"EnableIO", [] { return kxEnableIO(1); }, 8, false, {1}},
      {"TerminateMailboxes", [] { return kxTerminateMailboxes(); }, 9, false, {0}},
      {"StackAddrToThreadID",
       [] { return kxStackAddrToThreadID(P(0xA8001000), static_cast<uint32_t*>(P(0x6000))); }, 10,
       true, {0xA8001000, 0x6000}},
      {"Trace", [] { return kxTrace(1); }, 11, true, {1, 0, 0, 0, 0}},
      {"RegisterSessionId", [] { return kxRegisterVLEXSessionId(-2); }, 13, false,
       {static_cast<uint64_t>(-2)}},
      {"RecLockReset", [] { return kxRecLockReset(); }, 14, false, {0}},
      {"SetCommState", [] { return kxSetCommState(0); }, 15, false, {0}},
      {"AcquireMutex", [] { return kxAcquireMutex(P(0x5000), 0xA8001002u); }, 16, true,
       {0x5000, 0xA8001002u}},
      {"ReleaseMutex", [] { return kxReleaseMutex(P(0x5000)); }, 17, false, {0x5000}},
      {"RegisterNodeAddr", [] { return kxRegisterNodeAddr(static_cast<uint32_t*>(P(0x6000))); },
       18, false, {0x6000}},
      {"InitializeRevokeTab", [] { return kxInitializeRevokeTab(P(0x5000)); }, 19, false,
       {0x5000}},
      {"RegisterObjType", [] { return kxRegisterObjType(9, 3, 88, 0); }, 20, true, {9, 3, 88, 0}},
      {"SetTraceLevel", [] { return kxSetTraceLevel(25, 9); }, 21, true, {25, 9}},
      {"Poll", [] { return kxPoll(1, 2, 3); }, 23, true, {1, 2, 3}},
      {"GetLocalSGIdCounter",
       [] { return kxGetLocalSGIdCounter(S(0x6000), static_cast<uint64_t*>(P(0x7000))); }, 24,
       true, {0x6000, 0x7000}},
      {"GetSimpleLock", [] { return kxGetSimpleLock(0x5000, static_cast<uint32_t*>(P(0x6000))); },
       28, true, {0x5000, 0x6000}},
      {"MapPrivate",
       [] { return kxMapPrivate(P(0x44000000), 1 << 20, 3, static_cast<uint32_t*>(P(0x6000))); },
       29, true, {0x44000000, 1 << 20, 3, 0x6000}},
      {"SetMountInfoByID",
       [] {
         // Fills all five block words: the id first, then the four addresses in argument order.
         // Distinct addresses make a swapped pair show up.
         return kxSetMountInfoByID(4, static_cast<const uint64_t*>(P(0x6000)),
                                   static_cast<const DiskUID*>(P(0x7000)),
                                   static_cast<const KxMountInfoIn*>(P(0x8000)),
                                   static_cast<const BlockSizeInfo*>(P(0x9000)));
       },
       30, true, {4, 0x6000, 0x7000, 0x8000, 0x9000}},
      {"FreeMailboxStorage", [] { return kxFreeMailboxStorage(); }, 31, false, {0}},
      {"RegisterVLEXSeg", [] { return kxRegisterVLEXSeg(1); }, 32, false, {1}},
      {"BreakOplockM", [] { return kxBreakOplockM(1, 2, 3, 4); }, 33, true, {1, 2, 3, 4}},
      {"GetStructSize", [] { return kxGetStructSize(16); }, 34, false, {16}},
      {"GetMapCount", [] { return kxGetMapCount(); }, 35, false, {0}},
      {"DefineShSeg", [] { return kxDefineShSeg(P(0xB0000000), 4096); }, 36, true,
       {0xB0000000, 4096}},
      {"SendFlock",
       [] {
         // The four arguments take words 0 to 3 and word 4 must stay zero. WaitForFlock below also
         // has four arguments, but its last one, 5, belongs in word 4 with a zero before it.
         return kxSendFlock(1, static_cast<int32_t*>(P(0x6000)), static_cast<cxiFlock_t*>(P(0x7000)),
                            static_cast<int32_t*>(P(0x8000)));
       },
       38, true, {1, 0x6000, 0x7000, 0x8000}},
      {"WaitForFlock",
       [] { return kxWaitForFlock(static_cast<RecLockSleeper*>(P(0x6000)), 2, 0, 5); }, 39, true,
       {0x6000, 2, 0, 0, 5}},
      {"CommonReclock: the four zero words are the module's",
       [] {
         // The five arguments go into the five words in order, addresses and plain values mixed,
         // so the row would catch an argument that slipped by one place.
         return kxCommonReclock(1, 2, static_cast<cxiFlock_t*>(P(0x7000)), 6,
                                static_cast<uint64_t*>(P(0x8000)));
       },
       40, true, {1, 2, 0x7000, 6, 0x8000}},
      {"DoTraceDump", [] { return kxDoTraceDump(2); }, 41, true, {2}},
      {"SetNPagesAvailable", [] { return kxSetNPagesAvailable(100); }, 42, false, {100}},
      {"CoreDump", [] { return kxCoreDump(1, 2, 3, 4); }, 43, true, {1, 2, 3, 4}},
      {"PinKernelIOBuffer", [] { return kxPinKernelIOBuffer(P(0x5000), 4096, P(0x6000)); }, 44,
       true, {0x5000, 4096, 0x6000}},
      {"UnpinKernelIOBuffer", [] { return kxUnpinKernelIOBuffer(9); }, 45, false, {9}},
      {"ClearMountInfo", [] { return kxClearMountInfo(static_cast<const DiskUID*>(P(0x6000))); }, 46,
       true, {0x6000}},
      {"RetryRecover", [] { return kxRetryRecover(3); }, 47, true, {3}},
      {"UnpinAllKernelIOBuffers", [] { return kxUnpinAllKernelIOBuffers(); }, 48, false, {0}},
      {"RLlockRevoke", [] { return kxRLlockRevoke(3); }, 49, true, {3}},
      {"RLunLockRevoke", [] { return kxRLunLockRevoke(3); }, 50, true, {3}},
      {"SetPageoutThread", [] { return kxSetPageoutThread(); }, 51, false, {0}},
      {"ClearPageoutThread", [] { return kxClearPageoutThread(); }, 52, false, {0}},
      {"AtomvarInit", [] { return kxAtomvarInit(P(0x5000)); }, 60, false, {0x5000}},
      {"MmapControl", [] { return kxMmapControl(4, 9); }, 62, true, {4, 9, 0}},
      {"MmapInfo", [] { return kxMmapInfo(1, 2, 3, 4); }, 63, true, {1, 2, 3, 4}},
      {"CatalogGetMounts", [] { return kxCatalogGetMounts(static_cast<KxMountList*>(P(0x6000))); }, 64,
       false, {0x6000}},
      {"GetMountInfoByID", [] { return kxGetMountInfoByID(1, 2); }, 65, true, {1, 2}},
      {"Unmount", [] { return kxUnmount(7, 1, 0); }, 66, true, {7, 1, 0}},
      {"SaveThreadInfo", [] { return kxSaveThreadInfo(1, 2); }, 67, true, {1, 2}},
      {"MmapFlush", [] { return kxMmapFlush(3); }, 68, true, {3}},
      {"InvalidateOSNode",
       [] {
         // The two typed pointers travel as bare addresses, followed by the number; words 3 and 4
         // stay zero.
         return kxInvalidateOSNode(static_cast<const StripeGroup*>(P(0x5000)),
                                   static_cast<const FileUID*>(P(0x6000)), 3);
       },
       69, true, {0x5000, 0x6000, 3}},
      {"AllocVinfo", [] { return kxAllocVinfo(5); }, 72, false, {5}},
      {"CleanupVinfo", [] { return kxCleanupVinfo(0, static_cast<uint64_t>(-1)); }, 73, true,
       {0, static_cast<uint64_t>(-1)}},
      {"Madvise", [] { return kxMadvise(P(0x44000000), 4096, 4); }, 74, true,
       {0x44000000, 4096, 4}},
      {"UpdateOSNode", [] { return kxUpdateOSNode(P(0x5000), 2); }, 75, true, {0x5000, 2}},
      {"CalcMaxSharedSegment",
       [] { return kxCalcMaxSharedSegment(1u << 30, static_cast<uint32_t*>(P(0x6000))); }, 82,
       true, {1u << 30, 0x6000}},
      {"AllocSharedMemory",
       [] { return kxAllocSharedMemory(static_cast<cxiMemoryMapping_t*>(P(0x6000)), 1, 1); }, 83,
       true, {0x6000, 1, 1, 0}},
      {"FreeSharedMemory",
       [] { return kxFreeSharedMemory(static_cast<cxiMemoryMapping_t*>(P(0x6000)), 1); }, 84,
       true, {0x6000, 1}},
      {"FreeAllSharedMemory", [] { return kxFreeAllSharedMemory(); }, 85, false, {0}},
      {"InitializeNodeHashTab", [] { return kxInitializeNodeHashTab(1024); }, 87, false, {1024}},
      {"NoOp", [] { return kxNoOp(1, 2); }, 91, true, {1, 2}},
      {"InvalidateSnapshot",
       [] { return kxInvalidateSnapshot(static_cast<const StripeGroup*>(P(0x5000)), 2); }, 92, true,
       {0x5000, 2}},
      {"CleanupStaleNFS", [] { return kxCleanupStaleNFS(); }, 93, false, {0}},
      {"GetKernelBoundary", [] { return kxGetKernelBoundary(static_cast<uint32_t*>(P(0x6000))); },
       94, false, {0x6000}},
      {"SetMultiNode", [] { return kxSetMultiNode(1, 2); }, 95, true, {1, 2}},
      {"BlockingMutexStatsCtl", [] { return kxBlockingMutexStatsCtl(1, 2, 3); }, 96, true,
       {1, 2, 3}},
      {"FindCloseNFS", [] { return kxFindCloseNFS(3); }, 97, true, {3}},
      {"GetPrivLevel", [] { return cxiGetPrivLevel(); }, 99, true, {}},
      {"InvalidateVolatileOSNodes",
       [] { return kxInvalidateVolatileOSNodes(static_cast<const StripeGroup*>(P(0x5000)), 2); }, 100,
       true, {0x5000, 2}},
      {"ThreadPtrToThreadID", [] { return kxThreadPtrToThreadID(1, 2); }, 101, true, {1, 2}},
      {"DmRemoveSession", [] { return kxDmRemoveSession(3); }, 103, true, {3}},
      {"DmGetSessions", [] { return kxDmGetSessions(1, 2, 3); }, 104, true, {1, 2, 3}},
      {"DmUpdateSessions", [] { return kxDmUpdateSessions(1, 2, 3); }, 105, true, {1, 2, 3}},
      {"AttachSharedMemory",
       [] { return kxAttachSharedMemory(static_cast<cxiMemoryMapping_t*>(P(0x6000)), 1); }, 106,
       true, {0x6000, 1, 0}},
      {"DetachSharedMemory",
       [] { return kxDetachSharedMemory(static_cast<cxiMemoryMapping_t*>(P(0x6000)), 1); }, 107,
       true, {0x6000, 1}},
      {"XmemXfer",
       [] {
         // Another call that uses the whole block, with the result address in word 3 and the last
         // argument in word 4.
         return kxXmemXfer(P(0x5000), 512, P(0x6000), static_cast<uint32_t*>(P(0x7000)), 1);
       },
       108, true, {0x5000, 512, 0x6000, 0x7000, 1}},
      {"StartDMS", [] { return kxStartDMS(3, 45000); }, 109, true, {3, 45000}},
      {"StopDMS: zero second word", [] { return kxStopDMS(3); }, 109, true, {3, 0}},
      {"QuiesceOperations", [] { return kxQuiesceOperations(4); }, 110, true, {4}},
      {"ResumeOperations", [] { return kxResumeOperations(4); }, 111, true, {4}},
      {"OplockInit", [] { return kxOplockInit(); }, 115, true, {0}},
      {"OplockTerm", [] { return kxOplockTerm(); }, 116, true, {0}},
      {"OplockNotify", [] { return kxOplockNotify(0x5000); }, 117, true, {0x5000}},
      {"GetThreadID", [] { return kxGetThreadID(); }, 119, false, {0}},
      {"GetTimeOfDay", [] { return kxGetTimeOfDay(static_cast<HiResTime*>(P(0x6000))); }, 120,
       false, {0x6000}},
      {"SetLockTables", [] { return kxSetLockTables(2); }, 124, true, {2, 0}},
  };
  return r;
}

// The device-opening calls: they go out even with the device not held open.
const std::vector<Row>& openingRows() {
  // Kept apart from rows() because the closed-device test expects 0 and no request from everything
  // listed there, which does not hold for these calls.
  static const std::vector<Row> r = {
      {"Fattr", [] { return kxFattr(1, 2, 3, 4); }, 53, true, {1, 2, 3, 4}},
      {"Fsattr", [] { return kxFsattr(1, 2); }, 54, true, {1, 2}},
      {"Attr", [] { return kxAttr(1, 2, 3, 4); }, 55, true, {1, 2, 3, 4}},
      {"GetACL", [] { return kxGetACL(1, 2, 3); }, 56, true, {1, 2, 3}},
      {"PutACL", [] { return kxPutACL(1, 2, 3); }, 57, true, {1, 2, 3}},
      {"Fstat", [] { return kxFstat(1, 2); }, 58, true, {1, 2}},
      {"Stat", [] { return kxStat(1, 2); }, 59, true, {1, 2}},
      {"VFSStatCtl", [] { return kxVFSStatCtl(1, 2, 3); }, 61, true, {1, 2, 3}},
      {"CheckBuildTime", [] { return kxCheckBuildTime(S(0x6000), S(0x7000)); }, 122, true,
       {0x6000, 0x7000}},
      {"UMount", [] { return kxUMount(1, 2, 3, 4); }, 123, true, {1, 2, 3, 4}},
  };
  return r;
}

void expectRequest(const Row& row, const DevRequest& req) {
  EXPECT_EQ(req.op, row.op);
  // Only the block flag is compared, so other flags in the request do not matter here.
  EXPECT_EQ(req.flags & DEV_REQ_BLOCK, row.isBlock ? DEV_REQ_BLOCK : 0u);
  if (!row.isBlock) {
    // Guards the access to words[0] below. It leaves only this function, so the calling loop goes
    // on with the next row.
    ASSERT_EQ(row.words.size(), 1u);
    EXPECT_EQ(req.arg, row.words[0]);
    return;
  }
  // Checks all five words even for short rows, so leftovers in unused words are caught. For
  // Fsattr, with words 1 and 2, the last three must be 0; GetPrivLevel lists none and needs five
  // zeros.
  for (size_t i = 0; i < 5; i++)
    EXPECT_EQ(req.block.w[i], i < row.words.size() ? row.words[i] : 0) << "word " << i;
}

class KxCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    replyResult = 7;
    // From here on requests go to the recorder in this process, so no device or socket is needed.
    cxiSetInProcessEntry(recordCall);
  }
  void TearDown() override {
    // The open state outlives the fixture object, so it is closed here and the next test starts
    // from a closed device.
    kxCloseORVO();
    cxiSetInProcessEntry(nullptr);
  }
};

TEST_F(KxCallsTest, EachWrapperSendsItsOpAndWords) {
  ASSERT_GE(kxOpenORVO(), 0);
  for (const Row& row : rows()) {
    // Adds the row's name to any failure message, since the checks themselves are the same lines
    // for each row.
    SCOPED_TRACE(row.name);
    seen.clear();
    EXPECT_EQ(row.call(), 7);  // the module's answer, unchanged
    // Exactly one request per call: a wrapper that sent a second one would fail here, and the
    // check also protects the access to seen[0].
    ASSERT_EQ(seen.size(), 1u);
    expectRequest(row, seen[0]);
  }
  for (const Row& row : openingRows()) {
    SCOPED_TRACE(row.name);
    seen.clear();
    EXPECT_EQ(row.call(), 7);
    ASSERT_EQ(seen.size(), 1u);
    expectRequest(row, seen[0]);
  }
}

TEST_F(KxCallsTest, MinusOneCarriesTheModulesErrorWord) {
  ASSERT_GE(kxOpenORVO(), 0);
  replyResult = -1;
  // Cleared so that the 38 found afterwards must come from this call.
  errno = 0;
  EXPECT_EQ(kxGetMapCount(), -1);
  EXPECT_EQ(errno, 38);
}

// With the device closed a wrapper reports 0 and not an error, so its result alone does not tell a
// caller that the module did the work.
TEST_F(KxCallsTest, DeviceClosedEveryWrapperReturnsZeroAndSendsNothing) {
  kxCloseORVO();
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // This call is answered even with the device closed and writes its result, and the row's
    // address is a made-up number. It is called below with a real HiResTime instead.
    if (row.op == 120) continue;  // served from the local clock
    EXPECT_EQ(row.call(), 0);
  }
  EXPECT_TRUE(seen.empty());
  HiResTime t;
  EXPECT_EQ(kxGetTimeOfDay(&t), 0);
  // A lower bound in seconds is enough to show that the structure was filled from the wall clock
  // and not left at a small value.
  EXPECT_GT(t.seconds, 1700000000u);
}

TEST_F(KxCallsTest, DiskIOCallsRunHereWithoutTheDevice) {
  // The device is open on purpose: an empty list of requests at the end then shows that these
  // calls were served in the process and not merely dropped for want of a device.
  ASSERT_GE(kxOpenORVO(), 0);
  // No segment is attached to this process: the module's answer is 307.
  MBIOParms* parent = nullptr;
  MBDoDiskIOParms* req = nullptr;
  EXPECT_EQ(kxAwaitIOCompletion(parent, &req), 307);
  EXPECT_EQ(kxQueueCompletedIO(req, parent), 307);
  EXPECT_EQ(kxStartIO(req, 1), 307);
  uint64_t dev = 0x700;
  cxiDiskInfo_t info{};
  // This one returns the error number itself, not -1 with errno set.
  EXPECT_EQ(kxGetDiskInfo(&dev, &info), ENXIO) << "no such device here";
  EXPECT_TRUE(seen.empty());
}

// Nothing is sent in either state, yet the answer depends on it: kxSetMaxspin and kxSetDumpInfo
// give 0 while the device is closed and -1 while it is open. kxVfsUseTransition gives -1 both
// times.
TEST_F(KxCallsTest, NoModuleOperationCalls) {
  kxCloseORVO();
  EXPECT_EQ(kxVfsUseTransition(), -1);
  EXPECT_EQ(kxSetMaxspin(5), 0);
  EXPECT_EQ(kxSetDumpInfo(1, 2), 0);
  ASSERT_GE(kxOpenORVO(), 0);
  EXPECT_EQ(kxVfsUseTransition(), -1);
  EXPECT_EQ(kxSetMaxspin(5), -1);
  EXPECT_EQ(kxSetDumpInfo(1, 2), -1);
  EXPECT_TRUE(seen.empty());
}

TEST_F(KxCallsTest, KtraceCutsTextTo511Characters) {
  ASSERT_GE(kxOpenORVO(), 0);
  replyResult = 0;
  // Longer than the limit, so the cut must happen: 600 characters become 511 plus the terminator,
  // and word 0 carries that length of 512.
  std::string text(600, 'x');
  EXPECT_EQ(ktrace("%s", text.c_str()), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].op, 22u);
  EXPECT_EQ(seen[0].block.w[0], 512u);  // 511 characters and the terminator
  // Word 2 is a running number that rises by one with each trace call. Only the difference is
  // tested, as its start depends on the calls made earlier in the process.
  uint64_t firstSeq = seen[0].block.w[2];
  ktrace("again");
  EXPECT_EQ(seen[1].block.w[2], firstSeq + 1);
  // Five characters of "again" and the terminator, so short text is sent at its own length.
  EXPECT_EQ(seen[1].block.w[0], 6u);
}

TEST_F(KxCallsTest, KtraceWithoutDevicePrintsThePidAndTheTextUnformatted) {
  kxCloseORVO();
  testing::internal::CaptureStdout();
  // The argument itself contains a %s. It must come out as it is, which shows that the finished
  // text is not used as a format a second time.
  ktrace("%s", "50%s done\n");
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  char want[64];
  // The pid is printed in upper-case hex, so 4321 would appear as 10E1. The doubled percent sign
  // yields the single one expected in the output.
  snprintf(want, sizeof want, "dp %X:50%%s done\n", static_cast<unsigned>(getpid()));
  EXPECT_EQ(out, want);
}

class KxSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before a FakeDevice is built, since binding its socket creates a file
    // at the device path but no directories.
    mkdir((root_ / "dev").c_str(), 0755);
    setSysRoot(root_.path());
    // Without an in-process entry the wrappers go to the device path, where the fake device
    // listens.
    cxiSetInProcessEntry(nullptr);
  }
  void TearDown() override {
    kxCloseORVO();
    setSysRoot("");
  }
  ScratchDir root_{"kxcalls"};
};

// A reply's pieces are written only where the call was allowed to write:
// the answer lands in its buffer, and a piece aimed anywhere else is dropped.
TEST_F(KxSocketTest, ReplyPiecesLandOnlyWhereTheCallMayWrite) {
  alignas(8) static unsigned char record[VfsStatRecordBytes];
  alignas(8) static unsigned char elsewhere[8];
  // Both buffers are static and keep their contents if the test is repeated in one process, so
  // they are cleared before each run.
  memset(record, 0, sizeof record);
  memset(elsewhere, 0, sizeof elsewhere);
  const std::vector<unsigned char> ones(16, 1);
  // The reply carries three pieces. The first covers bytes 8 to 23 of the record and fits. The
  // second aims at a buffer the call never named. The third starts 4 bytes before the record's end
  // but is 16 long, so it would run 12 bytes past it.
  FakeDevice dev(sysPaths().device, 0, false,
                 {{reinterpret_cast<uint64_t>(record + 8), ones},
                  {reinterpret_cast<uint64_t>(elsewhere), std::vector<unsigned char>(8, 2)},
                  {reinterpret_cast<uint64_t>(record + sizeof record - 4), ones}});
  EXPECT_EQ(kxVFSStatCtl(VfsStatCopyBit, reinterpret_cast<uint64_t>(record), sizeof record), 0);
  EXPECT_EQ(std::vector<unsigned char>(record + 8, record + 24), ones);
  // The bytes on either side of the accepted piece, 7 and 24, must be untouched.
  EXPECT_EQ(record[7], 0);
  EXPECT_EQ(record[24], 0);
  // The piece is dropped whole: even its first 4 bytes, which would have fitted, are not written.
  EXPECT_EQ(record[sizeof record - 4], 0) << "a piece that runs past the buffer";
  EXPECT_EQ(elsewhere[0], 0);
}

TEST_F(KxSocketTest, OpeningWrappersConnectForTheCallAlone) {
  {
    // The inner scope matters: at its end the fake device removes its socket file, which sets up
    // the check without any device that follows.
    FakeDevice dev(sysPaths().device, 0);
    EXPECT_EQ(kxGetACL(1, 2, 3), 0);
    EXPECT_EQ(kxStat(1, 2), 0);
    // Two calls make two connections, so neither call left one open for the other. The fake counts
    // a connection before it answers, so the number is settled once the calls return.
    EXPECT_EQ(dev.connections.load(), 2);
    EXPECT_EQ(dev.lastOp.load(), 59u);
    EXPECT_EQ(kxNoOp(0, 0), 0);  // not open: nothing sent
    EXPECT_EQ(dev.connections.load(), 2);
  }
  errno = 0;
  EXPECT_EQ(kxGetACL(1, 2, 3), -1);  // no device at all
  // With no socket to connect to, an opening call fails with -1 and ENOSYS, unlike kxNoOp above,
  // which quietly returns 0 when the device is not open.
  EXPECT_EQ(errno, ENOSYS);
}

// Does nothing, but has to be installed: the default action of SIGUSR2 would end the process, and
// an ignored signal would not interrupt a blocked call.
void onSignal(int) {}

TEST_F(KxSocketTest, SignalDuringACallSendsAnInterruptFrame) {
  // This fake holds its reply until an interrupt frame with the call's own sequence number
  // arrives, and then answers 4. Without that frame the call would not return.
  FakeDevice dev(sysPaths().device, 0, true);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;  // the frame goes out even where calls restart
  sigaction(SIGUSR2, &sa, nullptr);
  int rc = -100;
  std::atomic<bool> started{false};
  std::thread caller([&] {
    ASSERT_GE(kxOpenORVO(), 0);
    // Set before the call and not during it, so the main thread knows only that the call is about
    // to begin.
    started = true;
    rc = kxAcquireMutex(reinterpret_cast<void*>(0x5000), 2);
  });
  waitUntil(started);
  // A signal may land before the caller is blocked in its call, so it is repeated, up to 200 times
  // at 5 ms, about a second in all. The loop ends as soon as the fake has counted the interrupt.
  for (int i = 0; i < 200 && dev.interrupts.load() == 0; i++) {
    pthread_kill(caller.native_handle(), SIGUSR2);
    usleep(5000);
  }
  caller.join();
  EXPECT_EQ(rc, 4);
  // The fake counts once per held call, however many signals were sent, and counts before it
  // replies, so the value is final after the join.
  EXPECT_EQ(dev.interrupts.load(), 1);
  // Put back only after the join, when no more signals are on their way to the caller; with the
  // default action a late one would end the process.
  signal(SIGUSR2, SIG_DFL);
}

}  // namespace
