// The shared segment with the module loaded into the test process: header
// identity, the attach check, registration and deregistration, the take-over
// of an old segment, trace levels, the fixed ranges and the users' wait.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kernext/InProcessModule.h"
#include "kernext/KernelSync.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxIoctl.h"
#include "kernext/kxSharedSegment.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/segment/SharedSegment.h"

namespace {

// Drives the daemon's segment calls and the module's state in one process, so a test can call
// CreateSharedMemory or kxRegisterVLEXSeg and then read the kext counters directly. Segment tests
// mostly start from create(), which leaves a laid-out and registered header, and then change
// header fields, take holds or deregister. Much of what they touch is process-wide: the segment
// base and valid flag, the trace level pointer, the mutex list heads and the shutdown flag. The
// fixture therefore puts these back after each test. The FixedRanges tests need no segment and
// instead place small mappings in the way of the layout code.
class SegmentTest : public InProcessModule {
 protected:
  void SetUp() override {
    InProcessModule::SetUp();
    // Saved before a test creates a segment, while TraceFlagsP still points at the process's own
    // array.
    memcpy(savedLevels_, TraceFlagsP, sizeof savedLevels_);
  }
  void TearDown() override {
    // Goes before the memcpy: the saved levels belong in the process's own array, so TraceFlagsP
    // must no longer point into a segment header when they are written.
    traceLevelsFromSegment(nullptr);
    memcpy(TraceFlagsP, savedLevels_, sizeof savedLevels_);
    // From here the remaining pointers into the segment are dropped before the base class takes
    // the module down, so the next test starts with none of them.
    KernelSynch::detachShared();
    BaseMutexClass::listHeadsP = nullptr;
    SharedSegmentValid = 0;
    SharedSegmentBase = nullptr;
    DaemonShuttingDown = 0;
    logCleanupStateHook = nullptr;
    InProcessModule::TearDown();
  }

  // Checks with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value. A failed creation therefore still returns, and callers that read the header first
  // assert that the pointer is not null.
  Shared* create() {
    uint32_t remaining = 0;
    EXPECT_EQ(CreateSharedMemory(&remaining), E_OK);
    EXPECT_GT(remaining, 0u);
    return SharedSegmentBase;
  }

  unsigned char savedLevels_[TRC_NCLASSES];
};

TEST_F(SegmentTest, CreationWritesTheHeaderIdentityAndRegistersIt) {
  Shared* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(kAddrMap.sharedWindow.contains(reinterpret_cast<uint64_t>(s), SharedHeaderBytes));
  EXPECT_EQ(s->magic, SharedMagic);
  EXPECT_EQ(s->version, 7u);
  EXPECT_EQ(s->ownAddress, reinterpret_cast<char*>(s));
  EXPECT_EQ(s->memMapping[0].vaddr, reinterpret_cast<char*>(s));
  EXPECT_EQ(s->memMapping[0].kBytes, 3u);
  EXPECT_EQ(s->memMapping[0].vindex, 0);
  // Only slot 0 describes memory after creation. An unused slot carries vindex -1, since 0 is the
  // valid index of the first slot.
  for (int i = 1; i < SharedMemMappings; i++) {
    EXPECT_EQ(s->memMapping[i].vaddr, nullptr) << i;
    EXPECT_EQ(s->memMapping[i].kBytes, 0u) << i;
    EXPECT_EQ(s->memMapping[i].vindex, -1) << i;
  }
  EXPECT_EQ(s->pinState, -1);
  EXPECT_EQ(s->serverReady, 0);
  EXPECT_EQ(SharedSegmentValid.load(), 1);
  EXPECT_EQ(BaseMutexClass::listHeadsP, s->mutexLists);
  // The module recorded it, checked it and serves the window's waits on the
  // records the daemon laid out.
  EXPECT_EQ(SharedSegmentBase.load(), s);
  EXPECT_EQ(kext::CanMapSharedSeg, 1);
  ASSERT_NE(s->synchRegionP, nullptr);
  EXPECT_EQ(KernelSynch::regionFor(s), s->synchRegionP);
}

TEST_F(SegmentTest, AModuleThatRefusesTheSegmentEndsTheCreationWith128) {
  // The stub replaces call 32 before creation runs and fails it with E_NOMEM. CreateSharedMemory
  // must answer with its own code, not pass that errno on.
  ASSERT_EQ(kext::kxSetDirect(32, "refuse", [](uint64_t) {
              cxiSetErrno(E_NOMEM);
              return -1;
            }, kext::KX_SU, kext::KX_REFUSE_SYSCALL),
            E_OK);
  // Taken before creation, so the later comparison shows that a failed creation leaves the trace
  // pointer on the private array, not in the dead header.
  unsigned char* priv = TraceFlagsP;
  uint32_t remaining = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(CreateSharedMemory(&remaining), E_SHSEG_KERNEL_REFUSED);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Could not map shared segment in kernel extension: "), std::string::npos)
      << err;
  // The base pointer outlives the failure and the header stays readable, but the deleted magic and
  // the cleared valid flag keep later attaches out.
  ASSERT_NE(SharedSegmentBase, nullptr);
  EXPECT_EQ(SharedSegmentBase->magic, SharedMagicDeleted);
  EXPECT_EQ(SharedSegmentValid.load(), 0);
  EXPECT_EQ(DaemonShuttingDown.load(), 1);
  EXPECT_EQ(TraceFlagsP, priv);
  EXPECT_EQ(cxiMapShSeg(), -1) << "a command sees no valid segment";
}

TEST_F(SegmentTest, AttachAcceptsOnlyAValidHeader) {
  Shared* s = create();
  ASSERT_NE(s, nullptr);
  // Each case after the first spoils one property of an otherwise valid header, so a refusal can
  // be traced to that property alone.
  struct Case {
    const char* what;
    void (*spoil)(Shared*);
    int want;
  } cases[] = {
      {"valid", [](Shared*) {}, 0},
      {"first descriptor elsewhere",
       [](Shared* h) { h->memMapping[0].vaddr += 4096; }, -1},
      {"wrong magic", [](Shared* h) { h->magic = 0x12345678; }, -1},
      {"wrong version", [](Shared* h) { h->version = 6; }, -1},
      {"deleted", [](Shared*) { cxiDeleteSharedMemory(); }, -1},
  };
  for (const Case& c : cases) {
    // The cases alter the live header in place, so it is copied whole and written back at the end
    // of the round. Otherwise one case's damage would make the next one fail for the wrong reason.
    Shared saved;
    memcpy(static_cast<void*>(&saved), s, sizeof saved);
    // A refused attach in the round before left the base null, and cxiDeleteSharedMemory is given
    // no pointer of its own.
    SharedSegmentBase = s;
    c.spoil(s);
    // Detaching after the spoiling makes cxiMapShSeg check the header afresh instead of starting
    // from the base set above.
    cxiUnmapShSeg();
    EXPECT_EQ(cxiMapShSeg(), c.want) << c.what;
    EXPECT_EQ(SharedSegmentBase, c.want == 0 ? s : nullptr) << c.what;
    memcpy(static_cast<void*>(s), &saved, sizeof saved);
  }
}

TEST_F(SegmentTest, RegistrationRefusesAHeaderOfAnotherMagicOrVersion) {
  Shared* s = create();
  ASSERT_NE(s, nullptr);
  // The match is exact: a magic one above SharedMagic is refused, and so is a newer version, 8,
  // not just an older one.
  struct Case {
    uint32_t magic, version;
    int rc, err;
  } cases[] = {
      {SharedMagic, 7, 0, 0},
      {0x62F30B4D, 7, -1, EINVAL},
      {SharedMagic, 8, -1, EINVAL},
      {SharedMagicDeleted, 7, -1, EINVAL},
  };
  for (const Case& c : cases) {
    s->magic = c.magic;
    s->version = c.version;
    // Cleared so that an EINVAL left by the previous round cannot satisfy the check. errno is
    // compared only on failure, as it says nothing after a success.
    errno = 0;
    EXPECT_EQ(kxRegisterVLEXSeg(1), c.rc) << std::hex << c.magic << " " << c.version;
    if (c.rc) {
      EXPECT_EQ(errno, c.err);
    }
  }
  s->magic = SharedMagic;
  s->version = SharedVersion;
}

TEST_F(SegmentTest, DeregistrationWithHoldsRefusesNewHoldsUntilTheNextRegistration) {
  create();
  kext::SegMapStatus st1, st2;
  int cookie = 0;
  // The status and cookie filled in here must go back to ReleaseDaemonSeg, which is why st1 is
  // kept apart from the st2 of later attempts.
  ASSERT_EQ(kext::HoldDaemonSeg(&st1, &cookie), E_OK);
  EXPECT_EQ(kxGetMapCount(), 1);

  // With one hold out, deregistration reports success but only marks the segment: CanMapSharedSeg
  // stays 1 and NeedToUnmapSharedSeg becomes 1.
  EXPECT_EQ(kxRegisterVLEXSeg(0), 0);
  EXPECT_EQ(kext::CanMapSharedSeg, 1);
  EXPECT_EQ(kext::NeedToUnmapSharedSeg, 1);
  EXPECT_EQ(kext::HoldDaemonSeg(&st2, &cookie), E_DAEMON_DEATH);
  EXPECT_EQ(st2, kext::SegNotMapped);
  // The count goes from 1 to 0 with this one release, so the refused attempt above added nothing
  // to it.
  kext::ReleaseDaemonSeg(st1, cookie);
  EXPECT_EQ(kxGetMapCount(), 0);
  EXPECT_EQ(kext::HoldDaemonSeg(&st2, &cookie), E_DAEMON_DEATH) << "still deregistering";

  // Registering again is what lifts the refusal; the count reaching 0 did not.
  ASSERT_EQ(kxRegisterVLEXSeg(1), 0);
  EXPECT_EQ(kext::SegmentHoldCount, 0);
  EXPECT_EQ(kext::HoldDaemonSeg(&st2, &cookie), E_OK);
  kext::ReleaseDaemonSeg(st2, cookie);
}

TEST_F(SegmentTest, DeregistrationWithoutHoldsDetachesAndLetsGoOfTheWaitRecords) {
  Shared* s = create();
  // With no hold out the detach is immediate, so both flags read 0 at once and lookups for the
  // segment's address fall back to the local wait records.
  EXPECT_EQ(kxRegisterVLEXSeg(0), 0);
  EXPECT_EQ(kext::CanMapSharedSeg, 0);
  EXPECT_EQ(kext::NeedToUnmapSharedSeg, 0);
  EXPECT_EQ(KernelSynch::regionFor(s), KernelSynch::localRegion());
  // Again, with nothing registered: nothing changes.
  EXPECT_EQ(kxRegisterVLEXSeg(0), 0);
  EXPECT_EQ(kext::CanMapSharedSeg, 0);
  EXPECT_EQ(kext::NeedToUnmapSharedSeg, 0);
}

TEST_F(SegmentTest, FreeingTheDaemonsMemoryEndsTheUseOfItsWaitRecords) {
  Shared* s = create();
  kext::SegMapStatus st;
  int cookie = 0;
  ASSERT_EQ(kext::HoldDaemonSeg(&st, &cookie), E_OK);
  EXPECT_EQ(kxRegisterVLEXSeg(0), 0);
  EXPECT_EQ(KernelSynch::regionFor(s), s->synchRegionP) << "held: still registered";
  // As the cleanup leaves it: nothing of this process points into the segment.
  traceLevelsFromSegment(s);
  BaseMutexClass::listHeadsP = nullptr;
  // The memory goes only once its last hold is given back.
  kext::ReleaseDaemonSeg(st, cookie);
  kxFreeAllSharedMemory();  // what the next daemon's start does first
  EXPECT_EQ(KernelSynch::regionFor(s), KernelSynch::localRegion());
  // The memory behind this pointer has been freed, so it is cleared here and the header is not
  // read again.
  SharedSegmentBase = nullptr;
}

// Yields the pid of a child that has exited and been reaped, so no zombie keeps it looking alive.
// The child leaves through _exit, which skips the exit handlers and buffered output inherited from
// the test.
pid_t deadPid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

// At namespace scope so that the hook, a lambda without captures, can write to it.
std::string cleanupReason;

TEST_F(SegmentTest, OldSegmentOfALiveDaemonIsLeftAlone) {
  Shared* s = create();
  // The test's own pid is one that is certain to be running.
  s->daemonPid = getpid();
  ASSERT_EQ(kxRegisterVLEXDaemon(getpid()), 0);
  // Makes CleanOldSharedMemory find the segment for itself. Only the attachment is dropped: s
  // stays mapped here, and the checks below still read through it.
  cxiUnmapShSeg();
  testing::internal::CaptureStderr();
  EXPECT_EQ(CleanOldSharedMemory(), E_OLD_DAEMON_RUNNING);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Old server with pid " + std::to_string(getpid()) + " still running."),
            std::string::npos)
      << err;
  EXPECT_EQ(DaemonShuttingDown.load(), 1);
  EXPECT_EQ(s->magic, SharedMagic);
  EXPECT_EQ(s->daemonPid, getpid());
  EXPECT_EQ(SharedSegmentBase, nullptr);
}

TEST_F(SegmentTest, OldSegmentOfADeadDaemonIsTakenOverAndCleaned) {
  // One round leaves the module's deregistration to the hook, the other has no hook and expects
  // the cleanup to do it. Both must mark the old header with pid -3, while the module's own record
  // becomes -2.
  for (bool withHook : {true, false}) {
    Shared* s = create();
    s->daemonPid = deadPid();
    cxiUnmapShSeg();
    cleanupReason.clear();
    logCleanupStateHook = nullptr;
    if (withHook)
      logCleanupStateHook = [](const char* r) {
        cleanupReason = r;
        kxRegisterVLEXDaemon(-2);  // as the full cleanup does
      };
    EXPECT_EQ(CleanOldSharedMemory(), E_OK) << withHook;
    EXPECT_EQ(s->daemonPid, -3) << withHook;
    EXPECT_EQ(DaemonShuttingDown.load(), 0);
    EXPECT_EQ(SharedSegmentBase, nullptr);
    if (withHook) {
      EXPECT_EQ(cleanupReason, "Reset old shared segment");
    } else {
      // The module let go of the old daemon and its segment.
      EXPECT_EQ(s->magic, SharedMagicDeleted);
      EXPECT_EQ(kext::DaemonPID.load(), -2);
      EXPECT_EQ(kext::CanMapSharedSeg, 0);
    }
    // The next round creates another segment in the same process, so the wait records and trace
    // levels must first leave this one.
    KernelSynch::detachShared();
    traceLevelsFromSegment(nullptr);
  }
}

TEST_F(SegmentTest, NoValidSegmentMeansNothingToClean) {
  EXPECT_EQ(CleanOldSharedMemory(), E_OK);
  EXPECT_EQ(SharedSegmentBase, nullptr);
}

TEST_F(SegmentTest, TraceLevelsMoveIntoTheHeaderAndBack) {
  unsigned char* priv = TraceFlagsP;
  priv[TRC_IO] = 5;
  priv[TRC_TM] = 9;
  Shared* s = create();
  EXPECT_EQ(TraceFlagsP, s->traceLevels);
  EXPECT_EQ(s->traceLevels[TRC_IO], 5);
  EXPECT_EQ(s->traceLevels[TRC_TM], 9);
  s->traceLevels[TRC_IO] = 7;  // a change made while the segment is in use

  // The levels are copied back from a live or a deleted header, but not when the version or magic
  // is foreign. Reading 7 afterwards means copied; 5 means the private value was kept.
  struct Case {
    uint32_t magic, version;
    bool copied;
  } cases[] = {
      {SharedMagic, 7, true},
      {SharedMagicDeleted, 7, true},
      {SharedMagic, 6, false},
      {0, 7, false},
  };
  for (const Case& c : cases) {
    priv[TRC_IO] = 5;
    s->magic = c.magic;
    s->version = c.version;
    // The previous round moved the pointer to the private array. Putting it back lets each case
    // show that it returns there, even when the levels are not copied.
    TraceFlagsP = s->traceLevels;
    traceLevelsFromSegment(s);
    EXPECT_EQ(TraceFlagsP, priv);
    EXPECT_EQ(priv[TRC_IO], c.copied ? 7 : 5) << std::hex << c.magic << " " << c.version;
  }
  s->magic = SharedMagic;
  s->version = SharedVersion;
}

TEST_F(SegmentTest, CleanupWaitsUntilTheModuleCountsNoUser) {
  create();
  // Static because the callback below captures nothing and could not reach locals of the test.
  static kext::SegMapStatus st[2];
  static int sleeps;
  int cookie = 0;
  ASSERT_EQ(kext::HoldDaemonSeg(&st[0], &cookie), E_OK);
  ASSERT_EQ(kext::HoldDaemonSeg(&st[1], &cookie), E_OK);
  sleeps = 0;
  testing::internal::CaptureStderr();
  // The callback runs once per wait while users remain. Its third call gives both holds back, so
  // the wait must end with sleeps at exactly 3.
  waitForSegmentUsers([] {
    if (++sleeps == 3) {
      kext::ReleaseDaemonSeg(st[0], 0);
      kext::ReleaseDaemonSeg(st[1], 0);
    }
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sleeps, 3);
  EXPECT_NE(err.find("Waiting for 2 user(s) of shared segment to release it."), std::string::npos)
      << err;
}

// ---- The module's memory calls ----------------------------------------------

TEST_F(SegmentTest, PinsNeedARegisteredSegmentAndGiveTheirHoldBack) {
  char buf[256];
  uint32_t handle = 0;
  EXPECT_EQ(kxPinKernelIOBuffer(buf, sizeof buf, &handle), E_DAEMON_DEATH) << "no segment yet";
  EXPECT_EQ(kxUnpinKernelIOBuffer(1), E_DAEMON_DEATH);

  create();
  ASSERT_EQ(kxPinKernelIOBuffer(buf, sizeof buf, &handle), 0);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(cxiKibdPinCount(), 1);
  EXPECT_EQ(kxGetMapCount(), 0) << "the hold ends with the call";
  // A null buffer is an invalid argument, while 16 is a non-null address with nothing mapped
  // there, hence the different codes.
  EXPECT_EQ(kxPinKernelIOBuffer(nullptr, 4096, &handle), E_INVAL);
  EXPECT_EQ(kxPinKernelIOBuffer(reinterpret_cast<void*>(16), 4096, &handle), E_FAULT);
  EXPECT_EQ(kxUnpinKernelIOBuffer(handle), 0);
  EXPECT_EQ(cxiKibdPinCount(), 0);
  EXPECT_EQ(kxUnpinKernelIOBuffer(handle), 0) << "an unknown handle is no failure";

  ASSERT_EQ(kxPinKernelIOBuffer(buf, sizeof buf, &handle), 0);
  EXPECT_EQ(kxUnpinAllKernelIOBuffers(), 0);
  EXPECT_EQ(cxiKibdPinCount(), 0);
  EXPECT_EQ(kxRegisterVLEXSeg(0), 0);
  EXPECT_EQ(kxPinKernelIOBuffer(buf, sizeof buf, &handle), E_DAEMON_DEATH);
}

TEST_F(SegmentTest, PageoutThreadIsMarkedAndCleared) {
  EXPECT_EQ(kxSetPageoutThread(), 0);
  EXPECT_NE(cxiPageoutThread(), 0u);
  EXPECT_EQ(kxClearPageoutThread(), 0);
  EXPECT_EQ(cxiPageoutThread(), 0u);
}

TEST_F(SegmentTest, MountInfoComesFromTheCatalogue) {
  // Id 0 is rejected as an argument, whereas id 3 gets as far as the lookup and finds nothing.
  EXPECT_EQ(kxGetMountInfoByID(0, 0), E_INVAL);
  EXPECT_EQ(kxGetMountInfoByID(3, 0), E_NOENT) << "no catalogue: no mount";
  kext::kxSetMountInfoSource([](int id, KxMountInfo* out) -> Errno {
    if (id == 7) return E_STALE;
    if (id != 3) return E_NOENT;
    out->readOnly = 1;
    out->fsNumber = 12;
    out->clusterValue = 0x1122334455667788ull;
    // Fills the field to its last byte with no terminator; the caller must still receive a
    // terminated string, 1024 characters long.
    memset(out->devName, 'd', sizeof out->devName);  // too long: cut
    strcpy(out->options, "dev=fs1,ldev=fs1");
    return E_OK;
  });
  EXPECT_EQ(kxGetMountInfoByID(7, 0), E_STALE);
  EXPECT_EQ(kxGetMountInfoByID(4, 0), E_NOENT);
  // A destination of 0 asks only whether the mount exists, and nothing is copied out.
  EXPECT_EQ(kxGetMountInfoByID(3, 0), 0) << "existence test";
  KxMountInfo info;
  ASSERT_EQ(kxGetMountInfoByID(3, reinterpret_cast<uint64_t>(&info)), 0);
  EXPECT_EQ(info.readOnly, 1);
  EXPECT_EQ(info.fsNumber, 12);
  EXPECT_EQ(info.clusterValue, 0x1122334455667788ull);
  EXPECT_EQ(strlen(info.devName), 1024u);
  EXPECT_STREQ(info.options, "dev=fs1,ldev=fs1");
  // The source is module-wide state, so it is removed before another test runs.
  kext::kxSetMountInfoSource(nullptr);
}

TEST_F(SegmentTest, BlockingMutexStatisticsAreNotSupported) {
  EXPECT_EQ(kxBlockingMutexStatsCtl(1, 2, 3), 38);
}

// ---- Fixed ranges -----------------------------------------------------------

bool rangeFree(uint64_t base, uint64_t len) {
  void* want = reinterpret_cast<void*>(base);
  // MAP_FIXED_NOREPLACE fails on an occupied range instead of replacing it, and PROT_NONE with
  // MAP_NORESERVE claims addresses without committing memory. Kernels that do not know the flag
  // treat the address as a hint, so the result is compared with the wanted one.
  void* p = mmap(want, len, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (p != MAP_FAILED) munmap(p, len);
  return p == want;
}

void* block(uint64_t at) {
  return mmap(reinterpret_cast<void*>(at), 4096, PROT_READ,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}

TEST(FixedRanges, TokenMemoryIsMappedAtItsAddressOrTheTakenRangeIsNamed) {
  const AddrRange& t = kAddrMap.tokenMem;
  ASSERT_TRUE(rangeFree(t.base, t.size)) << "the token range is not free in this process";
  // Something in the second 64 MiB piece.
  void* blocker = block(t.base + 0x4000000 + 4096);
  ASSERT_NE(blocker, MAP_FAILED);
  PoolLayout l;
  testing::internal::CaptureStderr();
  // 0x10000000 bytes are four pieces of 64 MiB. The first can be mapped before the blocker stops
  // the second, so the failure has something to undo.
  EXPECT_EQ(LayoutStoragePools(nullptr, 1 << 20, 0x10000000, &l), E_EXIST);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("token memory"), std::string::npos) << err;
  munmap(blocker, 4096);
  EXPECT_TRUE(rangeFree(t.base, t.size)) << "the first piece is given back";

  // The same request succeeds once the blocker is gone.
  ASSERT_EQ(LayoutStoragePools(nullptr, 1 << 20, 0x10000000, &l), E_OK);
  EXPECT_EQ(l.tokenStart, reinterpret_cast<char*>(t.base));
  EXPECT_EQ(l.tokenLen, 0x10000000u);
  EXPECT_EQ(l.sharedMemLimit, 1u << 20);
  EXPECT_EQ(l.firstFreeWord, 0);
  EXPECT_EQ(l.pagePoolStart, reinterpret_cast<char*>(kAddrMap.pagePool.base));
  EXPECT_EQ(l.pagePoolEnd, reinterpret_cast<char*>(kAddrMap.pagePool.end()));
  if (kAddrMapIsProduction) {
    EXPECT_EQ(reinterpret_cast<uint64_t>(l.tokenStart), 0x30000000u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(l.pagePoolStart), 0x44000000u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(l.pagePoolEnd), 0xA7FFF000u);
  }
  l.tokenStart[0] = 1;  // every piece is there and writable
  l.tokenStart[0x4000000] = 1;
  // The last byte of the 0x10000000 requested, so the mapping reaches its full length.
  l.tokenStart[0xFFFFFFF] = 1;
  // No fixture cleans up here, and a range left mapped would look taken to later tests in this
  // process.
  munmap(l.tokenStart, t.size);
}

TEST(FixedRanges, ATakenPagePoolRangeIsNamed) {
  void* blocker = block(kAddrMap.pagePool.base + 0x100000);
  ASSERT_NE(blocker, MAP_FAILED);
  PoolLayout l;
  testing::internal::CaptureStderr();
  // Token length 0 keeps token memory out of the request, so the error has to come from the page
  // pool.
  EXPECT_EQ(LayoutStoragePools(nullptr, 1 << 20, 0, &l), E_EXIST);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("page pool"), std::string::npos) << err;
  munmap(blocker, 4096);
}

TEST_F(SegmentTest, ATakenStackRangeFailsTheDeviceOpenWithItsName) {
  void* blocker = block(kAddrMap.threadStacks.base + 0x40000);
  ASSERT_NE(blocker, MAP_FAILED);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cxiInitDaemon(), E_EXIST);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thread-stack"), std::string::npos) << err;
  EXPECT_LT(kxDeviceFd(), 0) << "the device is closed again";
  munmap(blocker, 4096);
  // The failed start closed the device, so it is opened again before the fixture's teardown.
  ASSERT_GE(kxOpenORVO(), 0);
}

}  // namespace
