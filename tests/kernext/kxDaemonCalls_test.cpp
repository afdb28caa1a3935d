/*
 * Calls the module's daemon entry points in the process that has the module loaded, then compares
 * the return code and the module's own globals with what the call should leave. That state belongs
 * to the whole process and outlives a test body, so tests that install hooks, a mount lookup, a
 * segment pointer or revoke state take them out again at the end. For the daemon's pid, -2 is both
 * the argument that deregisters and the value that stands for no daemon. Where cases sit in a
 * table, they run in order and later rows may depend on what earlier ones left.
 */
#include "kernext/kxDaemonCalls.h"

#include <cstring>
#include <string>

#include "classes/basic/SegmentBase.h"
#include "kernext/InProcessModule.h"
#include "kernext/vlexModule.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/RevokeQueue.h"
#include "lockmgr/RevokeTabCalls.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/segment/Shared.h"
#include "tasking/sync/ThMutex.h"

using kext::DaemonPID;
using kext::VLEXSessionId;
using kext::kxAddHook;
using kext::KXH_MARK_ALL_UNMOUNTED;
using kext::kxClearHooks;
using kext::myNodeAddr;
using kext::multiNode;
using kext::clusterType;
using kext::AVP;
using kext::kxSetMountLookup;
using kext::lockTableVersion;

namespace {

using DaemonCalls = InProcessModule;

TEST_F(DaemonCalls, RegistrationRefusesASecondDaemonAndDeregistersWithoutOwnerCheck) {
  // Storing the pid directly stands for a daemon that registered earlier. Nothing in the later
  // call with -2 names 5678, yet it is accepted, so deregistering needs no matching pid, while
  // registering 1234 over 5678 is refused.
  DaemonPID = 5678;
  EXPECT_EQ(kxRegisterVLEXDaemon(1234), E_BUSY);
  EXPECT_EQ(DaemonPID.load(), 5678);
  EXPECT_EQ(kxRegisterVLEXDaemon(-2), 0);
  EXPECT_EQ(DaemonPID.load(), -2);
  EXPECT_EQ(kxRegisterVLEXDaemon(getpid()), 0);
  EXPECT_EQ(DaemonPID.load(), getpid());
  EXPECT_EQ(kxRegisterVLEXDaemon(-2), 0);
}

// Keeps its value between tests, so a test sets it to 0 before it adds the hook.
int hookRuns = 0;
void countHook() { hookRuns++; }

TEST_F(DaemonCalls, DeregistrationRunsTheCleanupSteps) {
  hookRuns = 0;
  ASSERT_EQ(kxAddHook(KXH_MARK_ALL_UNMOUNTED, countHook), E_OK);
  ASSERT_EQ(kxRegisterVLEXDaemon(getpid()), 0);
  // Registering must not run the hook; the count moves from 0 to 1 only with the -2 that follows.
  EXPECT_EQ(hookRuns, 0);
  EXPECT_EQ(kxRegisterVLEXDaemon(-2), 0);
  EXPECT_EQ(hookRuns, 1);
  kxClearHooks();
}

// Shared by the two tests of KXH_DAEMON_GONE, each of which zeroes it first.
int goneRuns = 0;
void countGone() { goneRuns++; }

TEST_F(DaemonCalls, DeathOfTheRegisteredDaemonRunsItsCleanupOnce) {
  goneRuns = 0;
  ASSERT_EQ(kxAddHook(kext::KXH_DAEMON_GONE, countGone), E_OK);
  DaemonPID = 4242;
  kext::kxDaemonGone(4343);  // an earlier daemon's end changes nothing
  EXPECT_EQ(goneRuns, 0);
  EXPECT_EQ(DaemonPID.load(), 4242);
  kext::kxDaemonGone(4242);
  // The first call has already set the pid to -2, so 4242 is now as foreign as 4343 was and the
  // hook does not run again.
  kext::kxDaemonGone(4242);
  EXPECT_EQ(goneRuns, 1);
  EXPECT_EQ(DaemonPID.load(), -2);
  kxClearHooks();
}

// Slot 55, the daemon-gone entry: with no daemon it does nothing; with one
// it runs the cleanup once, leaves no daemon and marks the daemon's
// segment as nobody's.
TEST_F(DaemonCalls, TheCleanupSlotEndsTheRegisteredDaemonOnce) {
  goneRuns = 0;
  ASSERT_EQ(kxAddHook(kext::KXH_DAEMON_GONE, countGone), E_OK);
  // Taken from the orvo_ops table and not called by name, so the slot's wiring is tested too. The
  // cast has to match the entry's real signature, because a call through a wrong function type is
  // undefined.
  const auto cleanup = reinterpret_cast<int (*)()>(orvo_ops[OrvoSlotCleanup]);
  ASSERT_NE(cleanup, nullptr);
  cxiMemoryMapping_t seg{nullptr, 64, -1, 0};
  ASSERT_EQ(kxAllocSharedMemory(&seg, 1, 1), 0);
  auto* shared = reinterpret_cast<Shared*>(seg.vaddr);
  shared->daemonPid = 4242;
  // The cleanup takes no argument, so the segment it has to mark is handed to it through this
  // global.
  SharedSegmentBase = shared;
  // The rows build on each other: runs is a running total and segmentPid is what the rows so far
  // have left. Row one keeps 4242 because no daemon is registered, row two runs the hook and
  // writes -3, and row three changes neither.
  struct Row {
    const char* what;
    int daemon;
    int runs;  // the cleanup's runs so far
    int32_t segmentPid;
  } rows[] = {
      {"no daemon", -2, 0, 4242},
      {"the registered daemon", 4242, 1, -3},
      {"gone already", -2, 1, -3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    DaemonPID = r.daemon;
    EXPECT_EQ(cleanup(), 0);
    EXPECT_EQ(DaemonPID.load(), -2);
    EXPECT_EQ(goneRuns, r.runs);
    EXPECT_EQ(shared->daemonPid, r.segmentPid);
  }
  // Cleared before the memory is freed, so the global never points at a segment that is gone.
  SharedSegmentBase = nullptr;
  EXPECT_EQ(kxFreeSharedMemory(&seg, 1), 0);
  kxClearHooks();
}

// A dead-man timer armed by a daemon that is killed would fire on the one
// started after it: the daemon's end disarms every timer.
TEST_F(DaemonCalls, DeathOfTheDaemonDisarmsItsDeadManTimers) {
  ASSERT_EQ(cxiInitDMS(), E_OK);
  DaemonPID = 4242;
  ASSERT_EQ(kxStartDMS(3, 600000), E_OK);
  ASSERT_EQ(kxStartDMS(31, 600000), E_OK);
  // Shows that the timer really was armed; without this the false after the daemon's end would
  // also pass if the start had done nothing.
  ASSERT_TRUE(cxiDMSArmed(3));
  kext::kxDaemonGone(4242);
  EXPECT_FALSE(cxiDMSArmed(3));
  EXPECT_FALSE(cxiDMSArmed(31));
  cxiShutdownDMS();
}

TEST_F(DaemonCalls, SessionIdTakesAndDropsOneModuleUse) {
  // Only differences are checked, as the module may already be in use. The count goes to before +
  // 1 with a real id, stays there with -2, which only replaces the stored id, and returns to
  // before with -1.
  int before = cxiModuleCount();
  ASSERT_EQ(kxRegisterVLEXSessionId(0x1234abcd), 0);
  EXPECT_EQ(cxiModuleCount(), before + 1);
  ASSERT_EQ(kxRegisterVLEXSessionId(-2), 0);
  EXPECT_EQ(cxiModuleCount(), before + 1);
  EXPECT_EQ(VLEXSessionId.load(), -2);
  ASSERT_EQ(kxRegisterVLEXSessionId(-1), 0);
  EXPECT_EQ(cxiModuleCount(), before);
}

TEST_F(DaemonCalls, NodeAddressMultiNodeAndAtomicVariableMutex) {
  uint32_t addr = 0x00000007;
  EXPECT_EQ(kxRegisterNodeAddr(&addr), 0);
  EXPECT_EQ(myNodeAddr.load(), 7u);
  EXPECT_EQ(kxSetMultiNode(0, 3), 0);
  EXPECT_EQ(multiNode.load(), 0);
  EXPECT_EQ(clusterType.load(), 3);
  // Lives on this test's stack, so AVP has to be set back to null before the test returns.
  ThMutex m;
  EXPECT_EQ(kxAtomvarInit(&m), 0);
  EXPECT_EQ(AVP.load(), &m);
  EXPECT_EQ(kxAtomvarInit(nullptr), 0);
  EXPECT_EQ(AVP.load(), nullptr);
}

TEST_F(DaemonCalls, SimpleLockIsTheValueItself) {
  uint32_t lock = 0;
  EXPECT_EQ(kxGetSimpleLock(0xB0001234u, &lock), 0);
  EXPECT_EQ(lock, 0xB0001234u);
}

// Knows the device only by its full path, so a caller's "sdq" can come back as 5 only if the
// module tries it with /dev/ in front.
int mountOf(const char* dev, uint64_t fsValue) {
  return strcmp(dev, "/dev/sdq") == 0 && fsValue == 99 ? 5 : 0;
}

TEST_F(DaemonCalls, FileSystemNumbersCountUpAndFindMountsByEitherName) {
  uint64_t v = 12;
  // The start of the counter is not fixed, because earlier calls in the process may have moved it;
  // only the step of one between two calls is.
  int first = kxGetLocalSGIdCounter("sdz", &v);
  int second = kxGetLocalSGIdCounter("/dev/sdz", &v);
  EXPECT_GE(first, 1);
  EXPECT_EQ(second, first + 1);  // nothing mounted: never the same number
  kxSetMountLookup(mountOf);
  v = 99;
  EXPECT_EQ(kxGetLocalSGIdCounter("sdq", &v), 5);
  EXPECT_EQ(kxGetLocalSGIdCounter("/dev/sdq", &v), 5);
  kxSetMountLookup(nullptr);
}

TEST_F(DaemonCalls, BuildCheckTellsBuildsApart) {
  EXPECT_EQ(kxCheckBuildTime(kxBuildDate(), kxBuildTime()), 0);
  // Right date with a wrong time, then the reverse, to show that each half counts on its own.
  EXPECT_EQ(kxCheckBuildTime(kxBuildDate(), "00:00:00 0000000000000000"), E_INVAL);
  EXPECT_EQ(kxCheckBuildTime("1999-01-01", kxBuildTime()), E_INVAL);
  std::string longText(100, 'a');
  // Overlong text must be refused, but the test leaves open with which code.
  EXPECT_NE(kxCheckBuildTime(longText.c_str(), kxBuildTime()), 0);
}

TEST_F(DaemonCalls, LockTablesVersionOneOrTwo) {
  struct Case {
    int version;
    int rc;
  } cases[] = {{0, E_INVAL}, {1, 0}, {2, 0}, {3, E_INVAL}, {-1, E_INVAL}};
  for (const Case& c : cases) EXPECT_EQ(kxSetLockTables(c.version), c.rc) << c.version;
  // A refused version changes nothing: after 1 and 2 were accepted, 3 and -1 fail and 2 stays.
  EXPECT_EQ(lockTableVersion.load(), 2);
  EXPECT_EQ(TokenPermits, TokenPermits2) << "the module's tables follow";
  EXPECT_EQ(kxSetLockTables(1), 0);
  EXPECT_EQ(ConflictMask, ConflictMask1);
}

// The daemon's registration of where a token type's lock object lies.
TEST_F(DaemonCalls, ObjectTypesAreRegisteredOnceAndBounded) {
  resetObjTypeTables();
  // Position 0 and position 0x10000 are both refused. The type 0x10002 has 2 in its low 16 bits,
  // so a range check made after narrowing to 16 bits would let it through.
  struct Case {
    uint32_t type, oclass;
    int position;
    uint32_t isBR;
    Errno rc;
  } cases[] = {
      {otInode, ocFile, 96, 0, E_OK},      {otFcntl, ocFile, 200, 1, E_OK},
      {otInode, ocFile, 500, 0, E_OK},     // already registered: kept
      {otData, ocAlloc, 96, 0, E_INVAL},   // a class without a table
      {13, ocFile, 96, 0, E_INVAL},        {otData, 8, 96, 0, E_INVAL},
      {otData, ocData, 0, 0, E_INVAL},     {otData, ocData, 0x10000, 0, E_INVAL},
      {0x10002, ocFile, 96, 0, E_INVAL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kext::kxRegisterObjType(c.type, c.oclass, c.position, c.isBR), c.rc)
        << c.type << " " << c.oclass << " " << c.position;
  EXPECT_EQ(ObjTypeClassTab[otInode], ocFile);
  EXPECT_EQ(ObjTypeOffsetTab[otInode], 96);
  // Three rows for ocFile return E_OK, yet each count is 1: otFcntl has isBR set and goes to the
  // other table, and the repeat of otInode with 500 adds nothing and leaves 96 in place.
  EXPECT_EQ(LkObjCountTab[ocFile], 1);
  EXPECT_EQ(BrObjCountTab[ocFile], 1);
  EXPECT_EQ(BrObjOffsetsTab[ocFile][0], 200);
  EXPECT_EQ(ObjTypeClassTab[otData], 0);
  resetObjTypeTables();
}

// Only its address matters: it is compared to see whether the installed hand-back was replaced.
void daemonHandBack(void*) {}

// The module learns the revoke mutex and hands parked revoke requests back
// through it; a request outside the shared segment is not followed.
TEST_F(DaemonCalls, TheRevokeMutexIsRecordedAndTheHandBackInstalledOnce) {
  RevokeQueue::RevokeMutex* const savedMutex = RevokeQueue::revokeMutexP;
  const RevokeTabCalls savedCalls = revokeTabCalls;
  RevokeQueue::revokeMutexP = nullptr;
  revokeTabCalls.unpark = nullptr;
  // One byte longer than the mutex, so that bytes + 1 stays inside the array while missing the
  // alignment that alignas gives its start.
  alignas(RevokeQueue::RevokeMutex) char bytes[sizeof(RevokeQueue::RevokeMutex) + 1];
  for (void* bad : {static_cast<void*>(nullptr), static_cast<void*>(bytes + 1)}) {
    EXPECT_EQ(kext::kxInitializeRevokeTab(bad), E_INVAL) << bad;
    EXPECT_EQ(RevokeQueue::revokeMutexP, nullptr);
    EXPECT_EQ(revokeTabCalls.unpark, nullptr);
  }
  RevokeQueue::RevokeMutex m(MutexNameRevokeTable);
  EXPECT_EQ(kext::kxInitializeRevokeTab(&m), E_OK);
  EXPECT_EQ(RevokeQueue::revokeMutexP, &m);
  ASSERT_NE(revokeTabCalls.unpark, nullptr);
  // Lies on the stack and so outside the segment; the unchanged state afterwards is the sign that
  // unpark left it alone.
  RevokeQueueEntry outside{rrLockWait, nullptr, nullptr};
  revokeTabCalls.unpark(&outside);
  EXPECT_EQ(outside.state, rrLockWait);
  // The daemon's own hand-back, in one process with the module, stays.
  revokeTabCalls.unpark = daemonHandBack;
  EXPECT_EQ(kext::kxInitializeRevokeTab(&m), E_OK);
  EXPECT_EQ(revokeTabCalls.unpark, daemonHandBack);
  RevokeQueue::revokeMutexP = savedMutex;
  revokeTabCalls = savedCalls;
}

TEST_F(DaemonCalls, StructSizesAndNoOp) {
  EXPECT_EQ(kxGetStructSize(0), 8);
  EXPECT_EQ(kxGetStructSize(16), static_cast<int>(sizeof(ThMutex)));
  EXPECT_EQ(kxGetStructSize(20), 16);
  EXPECT_EQ(kxGetStructSize(22), -1);
  EXPECT_EQ(kxNoOp(0, 0), 0);
}

TEST_F(DaemonCalls, OplockQueueAndMapCount) {
  EXPECT_EQ(kxOplockNotify(0x100), E_INVAL);  // no queue yet
  EXPECT_EQ(kxOplockInit(), 0);
  EXPECT_EQ(kxOplockNotify(0x100), 0);
  EXPECT_EQ(kxOplockTerm(), 0);
  EXPECT_EQ(kxGetMapCount(), 0);
}

TEST_F(DaemonCalls, KernelBoundaryAndLargestSegment) {
  uint32_t boundary = 0, most = 0;
  EXPECT_EQ(kxGetKernelBoundary(&boundary), 0);
  EXPECT_EQ(boundary, kAddrMap.kernelRegion.base);
  // A size that fits the window comes back as it is, here 67108864 bytes; the request for
  // 0xFFFFFFFF further down is cut to the window's size.
  EXPECT_EQ(kxCalcMaxSharedSegment(64u << 20, &most), 0);
  EXPECT_EQ(most, 64u << 20);
  EXPECT_EQ(kxCalcMaxSharedSegment(0xFFFFFFFFu, &most), 0);
  EXPECT_EQ(most, kAddrMap.sharedWindow.size);
  EXPECT_EQ(kxCalcMaxSharedSegment(1u << 20, reinterpret_cast<uint32_t*>(0x10)), E_FAULT);
}

TEST_F(DaemonCalls, ProductionAddressMap) {
  if (!kAddrMapIsProduction) GTEST_SKIP() << "sanitizer builds use the low table";
  EXPECT_EQ(kAddrMap.tokenMem.base, 0x30000000u);
  EXPECT_EQ(kAddrMap.pagePool.base, 0x44000000u);
  // Ends 0x1000 bytes below the thread stacks at 0xA8000000, whereas the stacks end exactly where
  // the shared window begins.
  EXPECT_EQ(kAddrMap.pagePool.end(), 0xA7FFF000u);
  EXPECT_EQ(kAddrMap.threadStacks.base, 0xA8000000u);
  EXPECT_EQ(kAddrMap.threadStacks.end(), 0xB0000000u);
  EXPECT_EQ(kAddrMap.sharedWindow.base, 0xB0000000u);
}

}  // namespace
