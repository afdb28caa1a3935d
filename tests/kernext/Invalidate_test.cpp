// The daemon's invalidation calls and the vfs-use transition, with the
// module loaded in-process, a test mount and its node cache behind the
// catalogue, and a test record for the daemon's file system.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "kernext/kxInvalidate.h"
#include "kernext/kxRecLock.h"
#include "kernext/kxTestMounts.h"
#include "kernext/vlexMount.h"
#include "tests/kernext/MailboxWorld.h"
#include "tests/kernext/MountedFs1.h"
#include "tests/support/ProcessWait.h"

namespace {

using namespace mbtest;
using namespace kext;

// A kernel operation on the mount, held on its own kernel thread until
// released.
class HeldOp {
 public:
  // Construction returns without waiting for kBegin, so a test waits for begun before it reads rc
  // or counts on the operation being on.
  explicit HeldOp(orvoVfsData_t* v)
      : k_([this, v] {
          KernelOperation op;
          // rc is stored before begun is set: whoever sees begun true also sees the final result
          // of kBegin.
          rc = op.kBegin(v, 1, PudDeclNone, 0);
          begun = true;
          // op is a local of this thread, so the operation stays on for as long as this wait
          // lasts.
          waitUntil(release);
        }) {}
  // A test may have called done() already; it then runs a second time here, setting release again
  // and joining once more.
  ~HeldOp() { done(); }
  void done() {
    release = true;
    k_.join();
  }
  // Holds -1 until kBegin has returned.
  std::atomic<Errno> rc{-1};
  std::atomic<bool> begun{false};
  std::atomic<bool> release{false};

 private:
  // Must stay the last member. Members are initialised in declaration order, and the thread uses
  // rc, begun and release as soon as it starts.
  KernelThread k_;
};

// The generation is fixed at 1, so two calls with the same inode and snapshot give equal ids.
FileUID fid(uint32_t inode, int32_t snap = 0) {
  FileUID f;
  f.snapId = snap;
  f.inodeNum = inode;
  f.gen = 1;
  return f;
}

class Invalidation : public MountedFs1 {
 protected:
  // Reads the count under SegmentLock because held operations change it from their own threads.
  int users() {
    cxiBlockingMutexAcquire(&SegmentLock);
    const int n = fs_.use.vfsUserCount;
    cxiBlockingMutexRelease(&SegmentLock);
    return n;
  }
};

TEST_F(Invalidation, OSNodesOfCachedFilesAreInvalidatedAndUpdatedAndUncachedOnesLeftAlone) {
  // Made-up addresses with no object behind them; they serve as identities and must not be
  // dereferenced.
  auto* cachedFile = reinterpret_cast<OpenFile*>(0x1000);
  auto* otherFile = reinterpret_cast<OpenFile*>(0x2000);
  // Inode 40 gets a node and 41 gets none, which gives each call below a hit and a miss.
  kxTestCacheNode(sg(), fid(40), cachedFile);
  const FileUID f40 = fid(40), f41 = fid(41);
  EXPECT_EQ(kext::kxInvalidateOSNode(sg(), &f40, 0x30003), E_OK);
  EXPECT_EQ(kext::kxInvalidateOSNode(sg(), &f41, 0x30003), E_OK);
  EXPECT_EQ(kxTestNodeInvalidations(sg(), f40), 1);
  EXPECT_EQ(kxTestNodeInvalidations(sg(), f41), -1) << "not cached: nothing";
  EXPECT_EQ(kext::kxUpdateOSNode(cachedFile, 1), E_OK);
  EXPECT_EQ(kext::kxUpdateOSNode(otherFile, 1), E_OK) << "the node cache's answer is not passed on";
  EXPECT_EQ(kxTestNodeVersion(cachedFile), 1);
  EXPECT_EQ(kxTestNodeVersion(otherFile), -1);
  // Two update calls were made, but the one for the uncached file does not count.
  EXPECT_EQ(kxTestLayerCounts().updates, 1);
  EXPECT_EQ(kext::kxInvalidateVolatileOSNodes(sg(), 2), E_OK);
  EXPECT_EQ(kxTestLayerCounts().lastVolatileFs, 12) << "the number of the mount's file system";
  EXPECT_EQ(kext::kxCleanupStaleNFS(), E_OK);
  EXPECT_EQ(kxTestLayerCounts().staleNFS, 1);
}

TEST_F(Invalidation, ASnapshotsCounterAdvancesAloneAndBadIndexesAreRefused) {
  uint32_t before[VFS_MOUNT_VERSIONS];
  memcpy(before, vfs_->mountVersion, sizeof before);
  // 32 is one past the last index; 31 is accepted further down.
  EXPECT_EQ(kext::kxInvalidateSnapshot(sg(), 32), E_INVAL);
  EXPECT_EQ(kext::kxInvalidateSnapshot(sg(), -1), E_INVAL);
  EXPECT_EQ(kext::kxInvalidateSnapshot(nullptr, 3), E_INVAL);
  EXPECT_EQ(memcmp(before, vfs_->mountVersion, sizeof before), 0) << "no counter moved";
  EXPECT_EQ(kext::kxInvalidateSnapshot(sg(), 31), E_OK);
  // The comparison adds 1 for index 31 and 0 for every other, so a neighbour that moved would fail
  // here too.
  for (int i = 0; i < VFS_MOUNT_VERSIONS; i++) EXPECT_EQ(vfs_->mountVersion[i], before[i] + (i == 31)) << i;
  // The record is initialised but has no mount, and index 1 is in range, so the refusal comes from
  // the missing mount.
  KxTestFileSystem unmounted;
  kxTestFileSystemInit(&unmounted, "fs2", 99, 1);
  EXPECT_EQ(kext::kxInvalidateSnapshot(reinterpret_cast<StripeGroup*>(&unmounted), 1), E_NOENT);
}

TEST_F(Invalidation, ATransitionWithNoKernelUserReturnsAtOnce) {
  EXPECT_EQ(kVfsUseTransition(vfs_), E_OK);
  EXPECT_EQ(users(), 0);
  EXPECT_EQ(fs_.use.transitionExemptCount, 0);
  EXPECT_EQ(fs_.use.transitionPending, 0);
  // The same transition by mount id: 7 is the fixture's mount, and 8 has none.
  EXPECT_EQ(kext::kxVfsUseTransition(7), E_OK);
  EXPECT_EQ(kext::kxVfsUseTransition(8), E_NOENT);
}

TEST_F(Invalidation, ATransitionWaitsForTheOperationsBeforeItAndNotForThoseThatStartMeanwhile) {
  auto a = std::make_unique<HeldOp>(vfs_);
  auto b = std::make_unique<HeldOp>(vfs_);
  ASSERT_TRUE(eventually([&] { return a->begun && b->begun; }));
  ASSERT_EQ(a->rc, E_OK);
  std::atomic<bool> over{false};
  std::atomic<Errno> rc{-1};
  KernelThread t([&] {
    rc = kVfsUseTransition(vfs_);
    over = true;
  });
  // The later operations may start once the transition is seen pending. Started sooner, they could
  // count among those it has to wait for.
  ASSERT_TRUE(eventually([&] {
    cxiBlockingMutexAcquire(&SegmentLock);
    const bool pending = fs_.use.transitionPending != 0;
    cxiBlockingMutexRelease(&SegmentLock);
    return pending;
  }));
  // New operations keep starting; they do not hold the transition up.
  std::vector<std::unique_ptr<HeldOp>> later;
  for (int i = 0; i < 3; i++) {
    later.push_back(std::make_unique<HeldOp>(vfs_));
    ASSERT_TRUE(eventually([&] { return later.back()->begun.load(); }));
    EXPECT_EQ(later.back()->rc, E_OK);
  }
  a->done();
  // This one begins after a has left, while b alone still holds the transition up.
  later.push_back(std::make_unique<HeldOp>(vfs_));
  ASSERT_TRUE(eventually([&] { return later.back()->begun.load(); }));
  EXPECT_FALSE(over) << "one operation from before is still on";
  b->done();
  ASSERT_TRUE(eventually([&] { return over.load(); }));
  EXPECT_EQ(rc, E_OK);
  // Three from the loop and one started after a ended make 4; a and b are gone.
  EXPECT_EQ(users(), 4) << "the later ones are still on";
  // Destroying each HeldOp joins its thread, so the count read next is settled.
  later.clear();
  EXPECT_EQ(users(), 0);
  EXPECT_EQ(fs_.use.transitionExemptCount, 0);
}

TEST_F(Invalidation, AnUnmountWaitsForTheOperationsOnTheMountToLeave) {
  auto a = std::make_unique<HeldOp>(vfs_);
  ASSERT_TRUE(eventually([&] { return a->begun.load(); }));
  std::atomic<bool> over{false};
  std::atomic<Errno> rc{-1};
  KernelThread t([&] {
    rc = kext::kxUnmount(7, 1, 0);
    over = true;
  });
  // Until this flag is set, the lookup below could still find the mount in normal use.
  ASSERT_TRUE(eventually([&] { return (vfs_->stateFlags() & VFS_UNMOUNT_IN_PROGRESS) != 0; }));
  orvoVfsData_t* v = nullptr;
  EXPECT_EQ(getVfsByMountid(7, &v, nullptr), E_STALE) << "being unmounted";
  EXPECT_FALSE(over);
  a->done();
  ASSERT_TRUE(eventually([&] { return over.load(); }));
  EXPECT_EQ(rc, E_OK);
  // The answer changes from E_STALE during the unmount to E_NOENT once it is over.
  EXPECT_EQ(getVfsByMountid(7, &v, nullptr), E_NOENT);
  // A forced unmount goes ahead of references that refuse an unforced one.
  orvoVfsData_t* w = nullptr;
  ASSERT_EQ(kxTestMount(9, "/dev/fs9", "rw", false, &w), E_OK);
  kxTestSetBusy(w, 1);
  // The last argument is the force flag: 0 is refused while the mount is busy, 1 goes through.
  EXPECT_EQ(kext::kxUnmount(9, 1, 0), E_BUSY);
  EXPECT_EQ(kext::kxUnmount(9, 1, 1), E_OK);
}

// The record-lock reset of the daemon's clean-up, with fs1 mounted: the
// daemon's locks in every file system still mounted go, and no others.
TEST_F(Invalidation, AResetRemovesTheDaemonsLocksInTheMountedFileSystemsOnly) {
  // The registered daemon's locks are the ones the reset removes.
  const int daemon = DaemonPID.load();
  ASSERT_GT(daemon, 0);
  // fs2 is mounted no more; fs3 has no mount here.
  orvoVfsData_t* gone = nullptr;
  ASSERT_EQ(kxTestMount(8, "/dev/fs2", "rw", false, &gone), E_OK);
  KxTestFileSystem fs2;
  kxTestFileSystemInit(&fs2, "fs2", 8, 1);
  DiskUID uid2;
  uid2.words[1] = 8;
  ASSERT_EQ(setMountInfo(gone, 1, uid2, 13, reinterpret_cast<StripeGroup*>(&fs2), 0, nullptr, 0), E_OK);
  // Clearing by the same uid takes back the mount info just set, while the mount entry itself
  // stays until kxTestDropMount.
  ASSERT_EQ(kext::kxClearMountInfo(&uid2), E_OK);
  // The file system's word fills the high 32 bits and the inode the low ones: (7, 50) gives
  // 0x700000032. The cast comes first because shifting a 32-bit value by 32 is undefined.
  auto gnode = [](uint32_t fsWord, uint32_t inode) { return (uint64_t{fsWord} << 32) | inode; };
  auto lock = [&](uint64_t g, uint32_t pid, uint64_t start) {
    cxiFlock_t l{};
    l.l_type = F_WRLCK_;
    l.l_pid = pid;
    l.l_owner = pid;
    l.l_start = start;
    l.l_len = 10;
    return kxLockListCommand(g, F_SETLK_, &l, nullptr);
  };
  ASSERT_EQ(lock(gnode(7, 50), daemon, 0), E_OK);
  // Covers bytes 100 to 109, clear of the daemon's 0 to 9, so both write locks on the file are
  // granted.
  ASSERT_EQ(lock(gnode(7, 50), 99, 100), E_OK);
  ASSERT_EQ(lock(gnode(8, 50), daemon, 0), E_OK);
  ASSERT_EQ(lock(gnode(9, 50), daemon, 0), E_OK);
  EXPECT_EQ(kext::kxRecLockReset(), E_OK);
  EXPECT_EQ(kxLockListCount(gnode(7, 50)), 1) << "another process's lock stays";
  EXPECT_EQ(kxLockListCount(gnode(8, 50)), 1) << "not mounted";
  EXPECT_EQ(kxLockListCount(gnode(9, 50)), 1) << "no mount";
  kxTestDropMount(gone);
  // The locks that outlived the reset are removed by pid, so that none is left for a later test.
  kxLockListResetPid(daemon);
  kxLockListResetPid(99);
}

}  // namespace
