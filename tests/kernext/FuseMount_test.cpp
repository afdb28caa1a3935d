// The FUSE session of a mount, with this process as the kernel side serving
// its device over the real socket and mbdaemon as the daemon answering the
// mount and unmount requests through the mailboxes: the layer's mount call,
// the operating system's mount it makes, statfs through it, and the ways a
// mount ends (device call 123, the kernel's own unmount, a refusal).

#include "platform/cxi/cxiFuse.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classes/basic/ErrnoConv.h"
#include "kernext/vlexMount.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiKernel.h"
#include "tests/kernext/MailboxProto.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/VlexKernelProcess.h"

namespace {

using namespace mbproto;

// The test's mounts stay in a mount namespace of its own.
[[maybe_unused]] ::testing::Environment* const privateMounts =
    ::testing::AddGlobalTestEnvironment(new PrivateMounts);

// The device under a root of the test's own, where this process's calls
// look for it too.
std::string devicePath() {
  static const std::string path = [] {
    static ScratchDir dir("fuseroot", 0755);
    mkdir((dir / "dev").c_str(), 0755);
    setSysRoot(dir.path());
    return sysPaths().device;
  }();
  return path;
}


struct CallResult {
  int rc;
  int err;
};

CallResult mountCall(const char* fsName, const std::string& point, int mountId, bool readOnly = false) {
  DevArgBlock b{};
  b.w[0] = reinterpret_cast<uint64_t>(fsName);
  b.w[1] = reinterpret_cast<uint64_t>(point.c_str());
  b.w[2] = reinterpret_cast<uint64_t>("rw");
  b.w[3] = static_cast<uint32_t>(mountId) | (uint64_t(readOnly) << 32);
  b.w[4] = static_cast<uint64_t>(-1);
  errno = 0;
  const int rc = cxiDevCallBlock(CXI_OP_MOUNT, b);
  return {rc, rc < 0 ? errno : 0};
}

CallResult unmountCall(const std::string& point, bool force) {
  DevArgBlock b{};
  b.w[0] = reinterpret_cast<uint64_t>(point.c_str());
  b.w[1] = force;
  // The call's result is minus the errno word.
  const int rc = cxiDevCallBlock(123, b);
  return {rc, rc < 0 ? -rc : 0};
}

bool moduleHasMounts() {
  kext::vlex_mounts_lock();
  const bool any = kext::vlex_mount_list != nullptr;
  kext::vlex_mounts_unlock();
  return any;
}

// The module's one mount is live: mounted, and no unmount stage ran.
bool moduleMountLive() {
  kext::vlex_mounts_lock();
  const bool live = kext::vlex_mount_list != nullptr && kext::vlex_mount_list->fullyMounted();
  kext::vlex_mounts_unlock();
  return live;
}

// The unmount stages as the module runs them, watched: slot 41's first call
// waits until the test lets it go, as a daemon slow to answer the unmount
// request makes it, and then runs or refuses (refuseWith); atFirst runs at
// its entry. Slot 42's calls are counted.
class WatchedUnmountStages {
 public:
  WatchedUnmountStages() {
    std::unique_lock<std::shared_timed_mutex> tables(qkTableLock);
    unmount_ = reinterpret_cast<OrvoUnmountFn>(orvo_ops[OrvoSlotUnmount]);
    finish_ = reinterpret_cast<OrvoVfsFn>(orvo_ops[OrvoSlotFinishUnmount]);
    orvo_ops[OrvoSlotUnmount] = reinterpret_cast<void*>(&firstStage);
    orvo_ops[OrvoSlotFinishUnmount] = reinterpret_cast<void*>(&lastStage);
    entries_ = 0;
    forced_ = 0;
    finishes_ = 0;
    released_ = false;
  }
  ~WatchedUnmountStages() {
    release();
    std::unique_lock<std::shared_timed_mutex> tables(qkTableLock);
    orvo_ops[OrvoSlotUnmount] = reinterpret_cast<void*>(unmount_);
    orvo_ops[OrvoSlotFinishUnmount] = reinterpret_cast<void*>(finish_);
    atFirst = nullptr;
    refuseWith = E_OK;
  }
  void release() { released_ = true; }
  int entries() const { return entries_; }
  int forcedEntries() const { return forced_; }
  int finishes() const { return finishes_; }
  static inline Errno refuseWith = E_OK;
  static inline std::function<void()> atFirst;

 private:
  static Errno firstStage(orvoVfsData_t* vfs, int force) {
    if (force) forced_++;
    if (entries_++ == 0) {
      if (atFirst) atFirst();
      waitUntil([] { return released_.load(); });
      if (refuseWith != E_OK) return refuseWith;
    }
    return unmount_(vfs, force);
  }
  static void lastStage(orvoVfsData_t* vfs) {
    finishes_++;
    finish_(vfs);
  }
  static inline OrvoUnmountFn unmount_ = nullptr;
  static inline OrvoVfsFn finish_ = nullptr;
  static inline std::atomic<int> entries_{0}, forced_{0}, finishes_{0};
  static inline std::atomic<bool> released_{false};
};

class FuseMount : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loadKernelSide(devicePath()));
    // The daemon waits on wait records in the region, as vlexd does,
    // unless the test asks otherwise.
    ASSERT_TRUE(daemon_.start(!deviceWaits_));
    kernelAlloc_.initContigPool(reinterpret_cast<char*>(daemon_.area) + KernelPoolOffset,
                                static_cast<int>(KernelPoolBytes));
    kernelPool_.initPool(KernelPoolId, &kernelAlloc_, 256 << 10);
    registerStoragePool(&kernelPool_);
    if (!cxiDevIsOpen()) {
      ASSERT_GE(cxiDevOpen(), 0) << strerror(errno);
    }
    point_ = dir_ / "mnt";
    ASSERT_EQ(mkdir(point_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (cxiFuseMounted(point_.c_str())) unmountCall(point_, true);
    umount2(point_.c_str(), MNT_DETACH);
    unregisterStoragePool(KernelPoolId);
  }
  Area& area() { return *daemon_.area; }
  // The mount has ended everywhere: the layer's session, the module's
  // record and the operating system's mount.
  void expectNothingLeft() {
    EXPECT_TRUE(eventually([] { return cxiFuseMountCount() == 0; }));
    EXPECT_FALSE(moduleHasMounts());
    EXPECT_EQ(osMountAt(point_), "");
  }
  bool deviceWaits_ = false;  // the daemon's waits go through the device
  ScratchDir dir_{"fusemnt", 0755};
  std::string point_;
  Daemon daemon_;
  ContigStoragePoolAllocator kernelAlloc_;
  StoragePool kernelPool_;
};

TEST_F(FuseMount, TheMountCallMountsThroughTheDaemonAndDeviceCall123UnmountsIt) {
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  EXPECT_EQ(area().mounts.load(), 1);
  EXPECT_EQ(osMountAt(point_), "fuse.orvo fs1");
  EXPECT_TRUE(cxiFuseMounted(point_.c_str()));
  // The daemon answered without attaching a file system: slots 2 and 30
  // find the mount stale, and that is what statfs and stat report.
  struct statfs sfs {};
  EXPECT_EQ(statfs(point_.c_str(), &sfs), -1);
  EXPECT_EQ(errno, ESTALE);
  struct stat st {};
  EXPECT_EQ(stat(point_.c_str(), &st), -1);
  EXPECT_EQ(errno, ESTALE);
  // A live point takes no second mount, and the daemon is not asked.
  EXPECT_EQ(mountCall("fs1", point_, 6).err, EBUSY);
  EXPECT_EQ(area().mounts.load(), 1);

  // No file system was attached: the module unmounts without asking.
  ASSERT_EQ(unmountCall(point_, false).err, 0);
  EXPECT_EQ(area().unmounts.load(), 0);
  expectNothingLeft();
  // The point mounts again.
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  EXPECT_EQ(osMountAt(point_), "fuse.orvo fs1");
  ASSERT_EQ(unmountCall(point_, false).err, 0);
  expectNothingLeft();
}

TEST_F(FuseMount, ARefusedMountLeavesNothingMounted) {
  area().mountAnswer = E_NOSYS;
  EXPECT_EQ(mountCall("fs1", point_, 5).err, ENOSYS);
  // A code of the system's own reaches the caller mapped.
  area().mountAnswer = E_DAEMON_DEATH;
  EXPECT_EQ(mountCall("fs1", point_, 5).err, VorleToUlmoErrno(E_DAEMON_DEATH));
  EXPECT_EQ(area().mounts.load(), 2);
  expectNothingLeft();
  EXPECT_EQ(area().unmounts.load(), 0);
}

TEST_F(FuseMount, AFailedOperatingSystemMountUndoesTheModulesMount) {
  const std::string missing = point_ + "/none";
  EXPECT_EQ(mountCall("fs1", missing, 5).err, ENOENT);
  EXPECT_EQ(area().mounts.load(), 1);
  // Both unmount stages ran: the record is gone.
  EXPECT_FALSE(moduleHasMounts());
  EXPECT_EQ(cxiFuseMountCount(), 0);
}

TEST_F(FuseMount, AnUnmountByHandIsTheKernelsAndEndsTheMountThroughDestroy) {
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  // Busy: the kernel refuses, and no slot runs.
  const int fd = open(point_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(umount2(point_.c_str(), 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(cxiFuseMounted(point_.c_str()));
  EXPECT_TRUE(moduleHasMounts());
  close(fd);
  // Idle: the session's end runs the unmount stages.
  ASSERT_EQ(umount2(point_.c_str(), 0), 0) << strerror(errno);
  expectNothingLeft();
  EXPECT_EQ(unmountCall(point_, false).err, EINVAL);
}

TEST_F(FuseMount, WithTheDaemonKilledTheMountIsStaleAndStillUnmounts) {
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  daemon_.kill9();
  ASSERT_TRUE(eventually([] { return kext::DaemonPID.load() == -2; }));
  struct statfs sfs {};
  EXPECT_EQ(statfs(point_.c_str(), &sfs), -1);
  EXPECT_EQ(errno, ESTALE);
  ASSERT_EQ(unmountCall(point_, false).err, 0);
  expectNothingLeft();
}

TEST_F(FuseMount, OnlyTheDaemonOrRootMountsAndUnmounts) {
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  const std::string point = point_;
  const auto rc = callsAsUser<2>(1, [&] {
    return std::array<int, 2>{mountCall("fs1", point + "x", 6).err, unmountCall(point, true).err};
  });
  EXPECT_EQ(rc[0], EPERM);
  EXPECT_EQ(rc[1], EPERM);
  EXPECT_EQ(area().mounts.load(), 1);
  EXPECT_EQ(osMountAt(point_), "fuse.orvo fs1");
  ASSERT_EQ(unmountCall(point_, false).err, 0);
}

// The daemon's own unmount of a mount (call 66, as after a failed set-up
// at its restart) goes through the layer: the operating system's mount is
// detached and both stages run, as call 123 does it.
TEST_F(FuseMount, TheDaemonsUnmountCallDetachesTheMountThroughTheLayer) {
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  EXPECT_EQ(daemon_.unmountById(6, 1, 0), E_NOENT);
  EXPECT_EQ(osMountAt(point_), "fuse.orvo fs1");

  ASSERT_EQ(daemon_.unmountById(5, 1, 0), 0);
  EXPECT_EQ(area().unmounts.load(), 0);  // the daemon never set it up
  expectNothingLeft();

  // Forced, it goes while the kernel's mount is busy.
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  const int fd = open(point_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(daemon_.unmountById(5, 1, 1), 0);
  expectNothingLeft();
  // The detached mount still reaches its session through the descriptor,
  // and the module's record is gone: stale, and nothing freed is used.
  struct statfs sfs {};
  EXPECT_EQ(fstatfs(fd, &sfs), -1);
  EXPECT_EQ(errno, ESTALE);
  close(fd);

  // Unforced, the kernel's busy mount stays; its own end finishes it.
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  const int busy = open(point_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(busy, 0) << strerror(errno);
  EXPECT_EQ(daemon_.unmountById(5, 1, 0), E_BUSY);
  EXPECT_EQ(osMountAt(point_), "fuse.orvo fs1");
  close(busy);
  ASSERT_EQ(umount2(point_.c_str(), 0), 0) << strerror(errno);
  expectNothingLeft();
}

// An unmount call and the kernel's own end of the mount (an unmount by
// hand) at once: the kernel ends the session while the call's first stage
// waits for the daemon, and the call, which owns the end, finishes it
// however its first stage went. The last stage runs once, nothing is
// left, and the point mounts again.
TEST_F(FuseMount, AnUnmountCallRacingAnUnmountByHandEndsTheMountOnce) {
  struct Case {
    const char* name;
    bool force;
    Errno firstStage;  // what the first stage answers after its wait
  } cases[] = {{"unforced", false, E_OK}, {"forced", true, E_OK}, {"refused first stage", false, E_IO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedUnmountStages stages;
    WatchedUnmountStages::refuseWith = c.firstStage;
    ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
    CallResult call{-1, -1};
    std::thread caller([&] { call = unmountCall(point_, c.force); });
    const bool waiting = eventually([&] { return stages.entries() > 0; });
    EXPECT_TRUE(waiting);
    if (waiting) {
      EXPECT_EQ(umount2(point_.c_str(), 0), 0) << strerror(errno);
      // The session's end has come (and gone) while the call waits.
      EXPECT_TRUE(eventually([&] { return !cxiFuseServing(point_.c_str()); }));
    }
    stages.release();
    caller.join();
    if (!waiting) return;
    EXPECT_EQ(call.err, 0);
    expectNothingLeft();
    EXPECT_EQ(stages.finishes(), 1);
    ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
    ASSERT_EQ(unmountCall(point_, false).err, 0);
    expectNothingLeft();
    EXPECT_EQ(stages.finishes(), 2);
  }
}

// Unforced, a mount the kernel's users hold is refused before the daemon
// is told to unmount: the module's mount stays live and serves on, through
// both unmount calls. Once idle it unmounts.
TEST_F(FuseMount, AnUnforcedUnmountOfAMountInUseLeavesItServing) {
  struct Case {
    const char* name;
    std::function<int(Daemon&, const std::string&)> unmount;
  } cases[] = {
      {"call 123", [](Daemon&, const std::string& point) { return unmountCall(point, false).err; }},
      {"call 66", [](Daemon& d, const std::string&) { return static_cast<int>(d.unmountById(5, 1, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedUnmountStages stages;
    stages.release();
    ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
    ASSERT_TRUE(moduleMountLive());
    const int fd = open(point_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(c.unmount(daemon_, point_), EBUSY);
    EXPECT_EQ(stages.entries(), 0);
    EXPECT_TRUE(moduleMountLive());
    EXPECT_TRUE(cxiFuseServing(point_.c_str()));
    EXPECT_EQ(osMountAt(point_), "fuse.orvo fs1");
    // Asked again, it is refused again: the question unmounts nothing.
    EXPECT_EQ(c.unmount(daemon_, point_), EBUSY);
    EXPECT_TRUE(moduleMountLive());
    close(fd);
    ASSERT_EQ(c.unmount(daemon_, point_), 0);
    EXPECT_EQ(stages.entries(), 1);
    expectNothingLeft();
  }
}

// A first stage that refuses (the daemon's refusal) leaves the mount
// serving, and an unmount asked again asks the first stage again, unforced.
TEST_F(FuseMount, AFirstStageThatRefusesLeavesTheMountServingAndIsAskedAgain) {
  WatchedUnmountStages stages;
  WatchedUnmountStages::refuseWith = E_IO;
  stages.release();
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  EXPECT_EQ(unmountCall(point_, false).err, EIO);
  EXPECT_TRUE(cxiFuseServing(point_.c_str()));
  EXPECT_EQ(osMountAt(point_), "fuse.orvo fs1");
  ASSERT_EQ(unmountCall(point_, false).err, 0);
  expectNothingLeft();
  EXPECT_EQ(stages.entries(), 2);
  EXPECT_EQ(stages.forcedEntries(), 0);
  EXPECT_EQ(stages.finishes(), 1);
}

// Slot 2's calls counted while it lives.
class CountedStatfs {
 public:
  CountedStatfs() {
    std::unique_lock<std::shared_timed_mutex> tables(qkTableLock);
    statfs_ = reinterpret_cast<OrvoStatfsFn>(orvo_ops[OrvoSlotStatfs]);
    orvo_ops[OrvoSlotStatfs] = reinterpret_cast<void*>(&counted);
    calls_ = 0;
  }
  ~CountedStatfs() {
    std::unique_lock<std::shared_timed_mutex> tables(qkTableLock);
    orvo_ops[OrvoSlotStatfs] = reinterpret_cast<void*>(statfs_);
  }
  int calls() const { return calls_; }

 private:
  static Errno counted(orvoVfsData_t* vfs, cxiStatfs_t* out) {
    calls_++;
    return statfs_(vfs, out);
  }
  static inline OrvoStatfsFn statfs_ = nullptr;
  static inline std::atomic<int> calls_{0};
};

// The daemon has unmounted (slot 41), and then the kernel refuses the
// detach: the mount point's path no longer leads to the mount, its parent
// renamed. The daemon's side is never asked again, neither by a second
// call nor by the kernel's end; requests find the mount stale without
// reaching the daemon; the kernel's end runs the last stage, once.
TEST_F(FuseMount, ADetachRefusedAfterTheDaemonUnmountedLeavesOnlyTheLastStage) {
  const std::string parent = dir_ / "parent", moved = dir_ / "moved";
  const std::string point = parent + "/mnt", reached = moved + "/mnt";
  ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  WatchedUnmountStages stages;
  stages.release();
  ASSERT_EQ(mountCall("fs1", point, 5).err, 0);
  CountedStatfs slot2;
  struct statfs sfs {};
  // The kernel asks again once after a stale answer.
  EXPECT_EQ(statfs(point.c_str(), &sfs), -1);
  const int reachedSlot2 = slot2.calls();
  EXPECT_GE(reachedSlot2, 1);
  ASSERT_EQ(rename(parent.c_str(), moved.c_str()), 0) << strerror(errno);
  ASSERT_EQ(osMountAt(reached), "fuse.orvo fs1");

  EXPECT_EQ(unmountCall(point, true).err, ENOENT);
  EXPECT_EQ(stages.entries(), 1);
  EXPECT_EQ(stages.finishes(), 0);
  EXPECT_EQ(osMountAt(reached), "fuse.orvo fs1");
  EXPECT_EQ(statfs(reached.c_str(), &sfs), -1);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(slot2.calls(), reachedSlot2);
  // Asked again, forced or not: refused, and the daemon is not asked.
  for (bool force : {true, false}) EXPECT_EQ(unmountCall(point, force).err, EBUSY) << force;
  EXPECT_EQ(stages.entries(), 1);

  ASSERT_EQ(umount2(reached.c_str(), 0), 0) << strerror(errno);
  EXPECT_TRUE(eventually([] { return cxiFuseMountCount() == 0; }));
  EXPECT_FALSE(moduleHasMounts());
  EXPECT_EQ(osMountAt(reached), "");
  EXPECT_EQ(stages.entries(), 1);
  EXPECT_EQ(stages.finishes(), 1);
  umount2(reached.c_str(), MNT_DETACH);
}

// A user that comes after the question, while the daemon unmounts: the
// daemon's side is gone, so the mount goes, detached lazily, and what still
// reaches it through the user's descriptor is stale.
TEST_F(FuseMount, AUserThatComesWhileTheDaemonUnmountsFindsTheMountDetached) {
  WatchedUnmountStages stages;
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  int fd = -1;
  WatchedUnmountStages::atFirst = [&] { fd = open(point_.c_str(), O_RDONLY | O_DIRECTORY); };
  stages.release();
  ASSERT_EQ(unmountCall(point_, false).err, 0);
  ASSERT_GE(fd, 0) << strerror(errno);
  expectNothingLeft();
  EXPECT_EQ(stages.finishes(), 1);
  struct statfs sfs {};
  EXPECT_EQ(fstatfs(fd, &sfs), -1);
  EXPECT_EQ(errno, ESTALE);
  close(fd);
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  ASSERT_EQ(unmountCall(point_, false).err, 0);
}

// The daemon's invalidation of a file reaches the module's node cache,
// which has no node of it: 2, and the mount goes on serving.
TEST_F(FuseMount, TheDaemonsInvalidationOfAFileReachesTheNodeCache) {
  ASSERT_EQ(mountCall("fs1", point_, 5).err, 0);
  EXPECT_EQ(daemon_.invalidateInode(40, 0x30003), E_NOENT);
  EXPECT_EQ(daemon_.invalidateInode(3, 0x1), E_NOENT);
  EXPECT_EQ(osMountAt(point_), "fuse.orvo fs1");
  ASSERT_EQ(unmountCall(point_, false).err, 0);
  expectNothingLeft();
}

TEST(FuseAnswers, CodesOfTheSystemsOwnAreMappedBeforeFuseIsAnswered) {
  struct Case {
    int rc, want;
  } cases[] = {{E_OK, 0}, {E_STALE, ESTALE}, {E_NOSYS, ENOSYS}, {E_BUSY, EBUSY},
               {E_DAEMON_DEATH, VorleToUlmoErrno(E_DAEMON_DEATH)}, {E_STALE_SEQ, VorleToUlmoErrno(E_STALE_SEQ)}};
  for (const Case& c : cases) {
    EXPECT_EQ(cxiSlotErrno(2, c.rc), c.want) << c.rc;
    EXPECT_LT(cxiSlotErrno(2, c.rc), 200) << c.rc;
  }
}

// A caller's credential keeps every supplementary group the read counts,
// asking again with room for the total; a read that fails, or a total no
// credential counts, is refused with 13 rather than a credential cut short.
TEST(FuseAnswers, ACallersCredentialHoldsAllItsGroupsOrIsRefused) {
  struct Case {
    const char* what;
    std::vector<int> totals;  // what each read answers, in turn (the last one repeats)
    Errno rc;
    int asked;  // reads made
  } cases[] = {
      {"none", {0}, E_OK, 1},
      {"as many as the record holds", {EXT_CRED_MAX_GROUPS}, E_OK, 1},
      {"forty: asked again with room for them", {40}, E_OK, 2},
      {"more come between the reads: asked once more", {33, 40}, E_OK, 3},
      {"fewer come between the reads", {40, 35}, E_OK, 2},
      {"the read fails", {-EIO}, E_ACCES, 1},
      {"the second read fails", {40, -ENOMEM}, E_ACCES, 2},
      {"more than a credential counts", {65536}, E_ACCES, 1},
      {"more than a credential counts at the second read", {40, 65536}, E_ACCES, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    int last = 0;
    cxiCallerCred cred(1000, 100, [&](int room, gid_t* list) {
      const int n = c.totals[std::min(size_t(asked), c.totals.size() - 1)];
      asked++;
      for (int i = 0; i < n && i < room; i++) list[i] = gid_t(2000 + i);
      last = n;
      return n;
    });
    EXPECT_EQ(cred.rc(), c.rc);
    EXPECT_EQ(asked, c.asked);
    if (c.rc != E_OK) continue;
    const ext_cred_t* got = cred.get();
    EXPECT_EQ(got->uid, 1000u);
    EXPECT_EQ(got->gid, 100u);
    ASSERT_EQ(got->ngroups, last);
    for (int i = 0; i < last; i++) EXPECT_TRUE(cxiIsGroupmember(2000 + i, nullptr, got)) << i;
    EXPECT_FALSE(cxiIsGroupmember(2000 + last, nullptr, got));
  }
}

TEST(FuseAnswers, StatfsCarriesTheBlockSizeAsFragmentSizeAndTheFiguresAsTheyStand) {
  cxiStatfs_t s{};
  s.totalBlocks = 1000;
  s.freeBlocks = 400;
  s.availBlocks = 300;
  s.blockSize = 262144;
  s.fragSize = 8192;
  s.totalInodes = 5000;
  s.freeInodes = 4000;
  s.nameMax = 255;
  const struct statvfs v = cxiStatfsToStatvfs(s);
  EXPECT_EQ(v.f_bsize, 262144u);
  EXPECT_EQ(v.f_frsize, 262144u);
  EXPECT_EQ(v.f_blocks, 1000u);
  EXPECT_EQ(v.f_bfree, 400u);
  EXPECT_EQ(v.f_bavail, 300u);
  EXPECT_EQ(v.f_files, 5000u);
  EXPECT_EQ(v.f_ffree, 4000u);
  EXPECT_EQ(v.f_favail, 4000u);
  EXPECT_EQ(v.f_namemax, 255u);
  EXPECT_EQ(v.f_fsid, 0u);
}

// The module's device number is major x 256 + minor: the kernel gets the
// two apart again; the inode number is the external one as it stands.
TEST(FuseAnswers, AttributesCarryTheExternalInodeNumberAndTheDeviceNumberSplit) {
  cxiVattr_t va{};
  va.nodeType = 4;
  va.mode = 020640;
  va.uid = 1001;
  va.gid = 1002;
  va.inodeNum = 0xFFFF0005u;
  va.nlink = 3;
  va.size = (uint64_t{5} << 32) + 7;
  va.blockSize = 262144;
  va.blocks = 1304;
  va.atime = {1600000001, 11};
  va.mtime = {1600000002, 22};
  va.ctime = {1600000003, 33};
  va.rdev = 300 * 256 + 64;
  const struct stat st = cxiVattrToStat(va);
  EXPECT_EQ(st.st_ino, 0xFFFF0005u);
  EXPECT_EQ(st.st_mode, 020640u);
  EXPECT_EQ(st.st_nlink, 3u);
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_gid, 1002u);
  EXPECT_EQ(st.st_size, static_cast<off_t>((uint64_t{5} << 32) + 7));
  EXPECT_EQ(st.st_blksize, 262144);
  EXPECT_EQ(st.st_blocks, 1304);
  EXPECT_EQ(major(st.st_rdev), 300u);
  EXPECT_EQ(minor(st.st_rdev), 64u);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000001);
  EXPECT_EQ(st.st_atim.tv_nsec, 11);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000002);
  EXPECT_EQ(st.st_mtim.tv_nsec, 22);
  EXPECT_EQ(st.st_ctim.tv_sec, 1600000003);
  EXPECT_EQ(st.st_ctim.tv_nsec, 33);
}

}  // namespace

// The daemon waits through the device instead: the module wakes it from
// this process, which is a caller of the device as well, and its wake of a
// waiting worker must reach the worker after FUSE requests were served.
class FuseMountDeviceWaits : public FuseMount {
 protected:
  void SetUp() override {
    deviceWaits_ = true;
    FuseMount::SetUp();
  }
};

TEST_F(FuseMountDeviceWaits, ADaemonWaitingThroughTheDeviceTakesTheRequestsThatFollowFuseRequests) {
  for (int round = 1; round <= 3; round++) {
    ASSERT_EQ(mountCall("fs1", point_, 5).err, 0) << round;
    EXPECT_EQ(area().mounts.load(), round);
    struct statfs sfs {};
    EXPECT_EQ(statfs(point_.c_str(), &sfs), -1);
    EXPECT_EQ(errno, ESTALE);
    ASSERT_EQ(unmountCall(point_, false).err, 0) << round;
    expectNothingLeft();
  }
}
