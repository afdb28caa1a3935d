// The operation table's mount-wide entry points with the module in-process:
// sync passes over two mounts, the two unmount stages against the daemon's
// answers, and the readiness query, the daemon's requests answered by the
// test.

#include "kernext/orvoOps.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "classes/basic/SegmentBase.h"
#include "kernext/kxTestMounts.h"
#include "kernext/vlexMount.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/segment/Shared.h"
#include "tests/kernext/MailboxWorld.h"

namespace {

using namespace mbtest;
using namespace kext;

struct Seen {
  std::mutex m;
  std::vector<MBSyncParms> syncs;
  std::vector<MBUnmountParms> unmounts;
};
Seen seen;
std::atomic<Errno> unmountAnswer{E_OK};

void syncHandler(Mailbox* mb) {
  std::lock_guard<std::mutex> g(seen.m);
  seen.syncs.push_back(*reinterpret_cast<MBSyncParms*>(mb->parms()));
}

void unmountHandler(Mailbox* mb) {
  auto* p = reinterpret_cast<MBUnmountParms*>(mb->parms());
  {
    std::lock_guard<std::mutex> g(seen.m);
    seen.unmounts.push_back(*p);
  }
  p->result = unmountAnswer.load();
}

void registerTypes() {
  Mailbox::registerHandler(MBSyncType, MBKernelSync, syncHandler, int(sizeof(Mailbox) + sizeof(MBSyncParms)),
                           ThNameTestThread, freeMailbox);
  Mailbox::registerHandler(MBUnmountType, MBKernelWorker, unmountHandler,
                           int(sizeof(Mailbox) + sizeof(MBUnmountParms)), ThNameTestThread, sendReply);
}

size_t syncCount() {
  std::lock_guard<std::mutex> g(seen.m);
  return seen.syncs.size();
}
std::vector<MBUnmountParms> unmountsSeen() {
  std::lock_guard<std::mutex> g(seen.m);
  return seen.unmounts;
}

class MountOps : public ModuleAndDaemon {
 protected:
  void SetUp() override {
    ModuleAndDaemon::SetUp();
    kxUseTestMounts();
    kxTestLayerReset();
    {
      std::lock_guard<std::mutex> g(seen.m);
      seen.syncs.clear();
      seen.unmounts.clear();
    }
    unmountAnswer = E_OK;
    kxTestFileSystemInit(&fs_[0], "fs1", 7, 1);
    kxTestFileSystemInit(&fs_[1], "fs2", 8, 1);
    vfs_[0] = mountWithFs(7, "/dev/fs1", 0);
    vfs_[1] = mountWithFs(8, "/dev/fs2", 1);
    start(2, registerTypes);
  }
  void TearDown() override {
    for (orvoVfsData_t* v : vfs_)
      if (v && kxTestListed(v)) kxTestDropMount(v);
    ModuleAndDaemon::TearDown();
  }
  orvoVfsData_t* mountWithFs(int id, const char* dev, int fs) {
    orvoVfsData_t* v = nullptr;
    EXPECT_EQ(kxTestMount(id, dev, "rw", false, &v), E_OK);
    DiskUID uid;
    uid.words[1] = static_cast<uint32_t>(id);
    EXPECT_EQ(setMountInfo(v, 1, uid, 20 + fs, reinterpret_cast<StripeGroup*>(&fs_[fs]), 0, nullptr, 0), E_OK);
    return v;
  }
  template <typename F>
  auto onKernel(F body) {
    decltype(body()) rc{};
    KernelThread k([&] { rc = body(); });
    k.join();
    return rc;
  }
  // The last stage of mount i, whose record it frees.
  void finish(int i) {
    kxTestReleaseOSVfs(vfs_[i]);
    onKernel([&] {
      orvoFinishUnmount(vfs_[i]);
      return 0;
    });
    EXPECT_FALSE(kxTestListed(vfs_[i]));
    vfs_[i] = nullptr;
  }
  int users(int fs) {
    cxiBlockingMutexAcquire(&SegmentLock);
    const int n = fs_[fs].use.vfsUserCount;
    cxiBlockingMutexRelease(&SegmentLock);
    return n;
  }
  KxTestFileSystem fs_[2];
  orvoVfsData_t* vfs_[2] = {nullptr, nullptr};
};

TEST_F(MountOps, OneDaemonSyncPerPassOverTheMountsFromTheSecondPassOn) {
  auto sync = [this](int i) { return onKernel([&] { return orvoSyncfs(vfs_[i]); }); };
  EXPECT_EQ(sync(0), E_OK);
  EXPECT_EQ(sync(1), E_OK);
  EXPECT_EQ(syncCount(), 0u) << "the first pass only marks the mounts";
  EXPECT_EQ(sync(0), E_OK);
  ASSERT_TRUE(eventually([] { return syncCount() == 1; }));
  EXPECT_EQ(sync(1), E_OK);
  EXPECT_EQ(sync(0), E_OK);
  ASSERT_TRUE(eventually([] { return syncCount() == 2; }));
  {
    std::lock_guard<std::mutex> g(seen.m);
    for (const MBSyncParms& p : seen.syncs) {
      EXPECT_EQ(p.fsId, -1) << "every file system";
      EXPECT_EQ(p.syncArg, 1) << "not the flush thread";
    }
  }
  // The flush thread's pass asks with word 0.
  const Errno rc = onKernel([&] {
    cxiMarkKupdateThread();
    orvoSyncfs(vfs_[1]);
    return orvoSyncfs(vfs_[1]);
  });
  EXPECT_EQ(rc, E_OK);
  ASSERT_TRUE(eventually([] { return syncCount() == 3; }));
  {
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.syncs.back().syncArg, 0);
  }
  EXPECT_EQ(users(0), 0);
  EXPECT_EQ(users(1), 0) << "the holds are given back";
}

TEST_F(MountOps, SyncOfAMountNotLiveIs116AndMarksNothing) {
  orvoVfsData_t* in = nullptr;
  ASSERT_EQ(kxTestMountIn(9, "/dev/fs9", KX_TEST_MOUNTING, &in), E_OK);
  EXPECT_EQ(onKernel([&] { return orvoSyncfs(in); }), E_STALE);
  EXPECT_EQ(in->syncSeen, 0);
  kxTestDropMount(in);
}

TEST_F(MountOps, TheDaemonsUnmountAnswerDecidesTheFirstStage) {
  struct Row {
    const char* what;
    Errno answer;
    int force;
    Errno want;
  } rows[] = {
      {"done", E_OK, 0, E_OK},
      {"not mounted there", E_NOTMOUNTED, 0, E_OK},
      {"daemon died", E_DAEMON_DEATH, 0, E_OK},
      {"file system panicked", E_PANIC, 1, E_OK},
      {"busy", E_BUSY, 0, E_BUSY},
      {"a refusal in the system's own codes comes mapped", 251, 0, E_IO},
  };
  int id = 30;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    unmountAnswer = r.answer;
    kxTestFileSystemInit(&fs_[0], "fsx", id, 1);
    orvoVfsData_t* v = mountWithFs(id, "/dev/fsx", 0);
    const uint32_t version = v->mountVersion[3];
    const size_t before = unmountsSeen().size();
    EXPECT_EQ(onKernel([&] { return orvoUnmount(v, r.force); }), r.want);
    const auto asked = unmountsSeen();
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back().fsId, id);
    EXPECT_EQ(asked.back().flags, r.force);
    const uint32_t f = v->stateFlags();
    if (r.want == E_OK) {
      EXPECT_EQ(f & VFS_MOUNTED, 0u);
      EXPECT_NE(f & VFS_UNMOUNT_IN_PROGRESS, 0u);
      EXPECT_EQ((f & VFS_UNMOUNTED) != 0, r.force != 0) << "the kind of unmount";
      EXPECT_EQ(v->mountVersion[3], version + 1);
      EXPECT_FALSE(v->fullyMounted());
    } else {
      EXPECT_TRUE(v->fullyMounted()) << "a refused unmount leaves the mount usable";
      EXPECT_EQ(v->mountVersion[3], version);
    }
    EXPECT_EQ(users(0), 0);
    kxTestDropMount(v);
    id++;
  }
}

TEST_F(MountOps, AMountTheDaemonNeverSetUpUnmountsWithoutARequest) {
  vlex_mounts_lock();
  __atomic_store_n(&vfs_[0]->flags, vfs_[0]->flags & ~uint32_t(VFS_CATALOGUED), __ATOMIC_RELEASE);
  vlex_mounts_unlock();
  EXPECT_EQ(onKernel([&] { return orvoUnmount(vfs_[0], 0); }), E_OK);
  EXPECT_TRUE(unmountsSeen().empty());
  finish(0);
  EXPECT_TRUE(unmountsSeen().empty());
}

TEST_F(MountOps, TheLastStageForcesTheUnmountOnlyAfterAFailedFirstStage) {
  // A first stage the daemon refused: the last one forces it.
  unmountAnswer = E_BUSY;
  EXPECT_EQ(onKernel([&] { return orvoUnmount(vfs_[0], 0); }), E_BUSY);
  unmountAnswer = E_IO;  // ignored
  finish(0);
  auto asked = unmountsSeen();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].flags, 1) << "forced";
  // A good first stage: nothing more is sent.
  unmountAnswer = E_OK;
  EXPECT_EQ(onKernel([&] { return orvoUnmount(vfs_[1], 0); }), E_OK);
  finish(1);
  EXPECT_EQ(unmountsSeen().size(), 3u);
  EXPECT_EQ(users(0) + users(1), 0);
}

TEST_F(MountOps, WithTheDaemonGoneTheUnmountCompletesLocally) {
  // The mount lost its file system: the hold fails, nothing is asked.
  markAllDaemonUnmounted();
  EXPECT_EQ(onKernel([&] { return orvoUnmount(vfs_[0], 0); }), E_OK);
  EXPECT_TRUE(unmountsSeen().empty());
  EXPECT_EQ(vfs_[0]->stateFlags() & VFS_MOUNTED, 0u);
}

TEST_F(MountOps, ReadyOnlyWithAValidSegmentWhoseDaemonAcceptsRequests) {
  Shared* const saved = SharedSegmentBase.load();
  void* mem = calloc(1, sizeof(Shared));
  ASSERT_NE(mem, nullptr);
  auto* s = static_cast<Shared*>(mem);
  struct Row {
    const char* what;
    bool segment;
    uint32_t magic;
    int32_t accepting;
    int want;
  } rows[] = {
      {"no segment yet", false, SharedMagic, 1, 1},
      {"wrong magic", true, SharedMagicDeleted, 1, 1},
      {"not accepting requests", true, SharedMagic, 0, 1},
      {"ready", true, SharedMagic, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    s->magic = r.magic;
    s->acceptingRequests = r.accepting;
    SharedSegmentBase = r.segment ? s : nullptr;
    EXPECT_EQ(onKernel([] { return orvoReady(); }), r.want);
  }
  // A segment the module no longer maps.
  cxiBlockingMutexAcquire(&SegmentLock);
  segDeregisterM();
  segDetachedM();
  cxiBlockingMutexRelease(&SegmentLock);
  EXPECT_EQ(onKernel([] { return orvoReady(); }), 1);
  cxiBlockingMutexAcquire(&SegmentLock);
  segRegisterM();
  cxiBlockingMutexRelease(&SegmentLock);
  SharedSegmentBase = saved;
  free(mem);
}

}  // namespace
