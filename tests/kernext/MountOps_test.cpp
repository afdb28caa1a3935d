// The operation table's mount-wide entry points with the module in-process:
// sync passes over two mounts, the two unmount stages against the daemon's
// answers, and the readiness query, the daemon's requests answered by the
// test.

#include "kernext/orvoOps.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "classes/basic/SegmentBase.h"
#include "kernext/kxTestMounts.h"
#include "kernext/kxTraceCalls.h"
#include "kernext/vlexMount.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/segment/Shared.h"
#include "tests/kernext/MailboxWorld.h"

namespace {

using namespace mbtest;
using namespace kext;

// The handlers run on the mailbox workers while the test body reads on its own thread, so every
// access to these vectors takes m. The same mutex also guards mountsSeen, which stands outside the
// struct.
struct Seen {
  std::mutex m;
  std::vector<MBSyncParms> syncs;
  std::vector<MBUnmountParms> unmounts;
};
Seen seen;
// Atomic because the test thread sets it between requests and a worker loads it while it answers
// one.
std::atomic<Errno> unmountAnswer{E_OK};

// Registered with freeMailbox where the other two types have sendReply, so it writes no result.
// The request may still be on its way when orvoSyncfs returns, which is why the tests poll
// syncCount() through eventually().
void syncHandler(Mailbox* mb) {
  std::lock_guard<std::mutex> g(seen.m);
  seen.syncs.push_back(*reinterpret_cast<MBSyncParms*>(mb->parms()));
}

// The request is recorded before the handler returns and sendReply answers it. A test can
// therefore read unmountsSeen() right after orvoUnmount comes back, without polling.
void unmountHandler(Mailbox* mb) {
  auto* p = reinterpret_cast<MBUnmountParms*>(mb->parms());
  {
    std::lock_guard<std::mutex> g(seen.m);
    seen.unmounts.push_back(*p);
  }
  p->result = unmountAnswer.load();
}

// The daemon's side of a mount: it sets the mount up with the test's file
// system before it answers, unless it refuses.
struct MountSeen {
  // The strings are copies, so an entry stays readable whatever becomes of the request's name
  // block after the handler returns.
  int32_t mountId, readOnly, pendingMountId;
  std::string devName, options;
};
// Guarded by seen.m, like the vectors inside Seen.
std::vector<MountSeen> mountsSeen;
std::atomic<Errno> mountAnswer{E_OK};
// Points into the fixture object, which gtest makes anew for each test, so SetUp must set it again
// before a mount request can arrive.
KxTestFileSystem* mountFs = nullptr;

// Answers in the order the tests depend on: record the request, take the chosen answer, and on
// E_OK attach the file system before the reply goes out. orvoMount is expected to return a fully
// mounted record, so the attachment can't wait until after the answer.
void mountHandler(Mailbox* mb) {
  auto* p = reinterpret_cast<MBMountParms*>(mb->parms());
  {
    std::lock_guard<std::mutex> g(seen.m);
    mountsSeen.push_back({p->mountId, p->readOnly, p->pendingMountId, p->devNameP, p->optionsP});
  }
  p->result = mountAnswer.load();
  // A refusal leaves before the lookup, so the mount gets no file system and the requester sees
  // the chosen code unchanged.
  if (p->result != E_OK) return;
  orvoVfsData_t* vfs = nullptr;
  int diag = 0;
  // The mount is still in progress here; the lookup by id finds it in that state. A failed lookup
  // becomes the answer to the request.
  p->result = getVfsByMountid(static_cast<unsigned>(p->mountId), &vfs, &diag);
  if (p->result != E_OK) return;
  DiskUID uid;
  // The mount id in words[1] keeps the uids of different mounts apart.
  uid.words[1] = static_cast<uint32_t>(p->mountId);
  p->result = setMountInfo(vfs, 1, uid, 50, reinterpret_cast<StripeGroup*>(mountFs), 0, nullptr, 0);
}

// Passed to start(), which must call it between the two initialize phases. Each size covers the
// mailbox header plus that type's parameters, so a type with larger parameters needs its own
// figure here.
void registerTypes() {
  Mailbox::registerHandler(MBMountType, MBKernelWorker, mountHandler, int(sizeof(Mailbox) + sizeof(MBMountParms)),
                           ThNameTestThread, sendReply);
  Mailbox::registerHandler(MBSyncType, MBKernelSync, syncHandler, int(sizeof(Mailbox) + sizeof(MBSyncParms)),
                           ThNameTestThread, freeMailbox);
  Mailbox::registerHandler(MBUnmountType, MBKernelWorker, unmountHandler,
                           int(sizeof(Mailbox) + sizeof(MBUnmountParms)), ThNameTestThread, sendReply);
}

// Takes the lock because a sync may be recorded at any moment while a test polls.
size_t syncCount() {
  std::lock_guard<std::mutex> g(seen.m);
  return seen.syncs.size();
}
// Returns a copy, so callers can index and compare the requests without holding the lock while
// later ones are added.
std::vector<MBUnmountParms> unmountsSeen() {
  std::lock_guard<std::mutex> g(seen.m);
  return seen.unmounts;
}

// Gives each test two live mounts: id 7 on fs_[0] and id 8 on fs_[1], numbered 20 and 21 for the
// node's caches. Handlers answer as the global answer words say, and the entry points are called
// through onKernel().
class MountOps : public ModuleAndDaemon {
 protected:
  void SetUp() override {
    // The base comes first: it loads the module and registers the daemon and its segment, on which
    // the steps below build.
    ModuleAndDaemon::SetUp();
    ASSERT_TRUE(kernelPool_.ok());
    registerStoragePool(&kernelPool_.pool);
    kxUseTestMounts();
    kxTestLayerReset();
    {
      // These globals outlive a test, and the tests compare absolute counts such as one mount
      // request or two syncs, so what the last test left must go.
      std::lock_guard<std::mutex> g(seen.m);
      seen.syncs.clear();
      seen.unmounts.clear();
      mountsSeen.clear();
    }
    mountAnswer = E_OK;
    mountFs = &fs_[1];
    unmountAnswer = E_OK;
    kxTestFileSystemInit(&fs_[0], "fs1", 7, 1);
    kxTestFileSystemInit(&fs_[1], "fs2", 8, 1);
    vfs_[0] = mountWithFs(7, "/dev/fs1", 0);
    vfs_[1] = mountWithFs(8, "/dev/fs2", 1);
    // Workers start last, when the answers, mountFs and both mounts are already in place for the
    // handlers.
    start(2, registerTypes);
  }
  // The order matters. Mounts go while the module still has its segment; the base then ends the
  // workers and waits for them; the kernel pool is unregistered after that, when no worker is left
  // to use a block in it.
  void TearDown() override {
    // An entry is null once finish() has freed its record. A mount that went through just the
    // first stage is still listed and is dropped here.
    for (orvoVfsData_t* v : vfs_)
      if (v && kxTestListed(v)) kxTestDropMount(v);
    ModuleAndDaemon::TearDown();
    unregisterStoragePool(KernelPoolId);
  }
  // fs is an index into fs_ and also picks the number, so index 0 gives 20 and index 1 gives 21.
  // The statistics test finds that number in fsId[1] and the value 1 in fsId[0].
  orvoVfsData_t* mountWithFs(int id, const char* dev, int fs) {
    orvoVfsData_t* v = nullptr;
    EXPECT_EQ(kxTestMount(id, dev, "rw", false, &v), E_OK);
    DiskUID uid;
    uid.words[1] = static_cast<uint32_t>(id);
    EXPECT_EQ(setMountInfo(v, 1, uid, 20 + fs, reinterpret_cast<StripeGroup*>(&fs_[fs]), 0, nullptr, 0), E_OK);
    return v;
  }
  // Runs body on a fresh thread marked as the module's and joins it before returning, so the body
  // may capture locals by reference. The result is kept in a variable of the body's own type,
  // which is why bodies with nothing to report end in return 0.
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
    // The record is freed, so the entry is cleared to keep TearDown from looking at it again.
    vfs_[i] = nullptr;
  }
  // Reads the count of operations holding the file system under SegmentLock. Zero after a call
  // means that the call gave its hold back, on its error paths too.
  int users(int fs) {
    cxiBlockingMutexAcquire(&SegmentLock);
    const int n = fs_[fs].use.vfsUserCount;
    cxiBlockingMutexRelease(&SegmentLock);
    return n;
  }
  // Handed to the module as StripeGroup pointers by a cast, so these records must stay in place
  // while a mount refers to them.
  KxTestFileSystem fs_[2];
  orvoVfsData_t* vfs_[2] = {nullptr, nullptr};
  MappedPool kernelPool_{KernelPoolId, 16 << 20, 1 << 20};  // the mount request's name block
};

TEST_F(MountOps, OneDaemonSyncPerPassOverTheMountsFromTheSecondPassOn) {
  // A call on a mount already marked in the current pass starts a new pass and sends one request.
  // Calls 0, 1 mark both mounts; 0 again sends the first request; 1 is then merely marked; 0 once
  // more sends the second.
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
    // The marking is done inside the body because every onKernel() call runs on a new thread.
    cxiMarkKupdateThread();
    // The second request left mount 0 marked and mount 1 not. This first call therefore just marks
    // mount 1, and the next one finds the mark and sends the third request.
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
  // This mount is not in vfs_, so TearDown would not drop it.
  kxTestDropMount(in);
}

TEST_F(MountOps, TheDaemonsUnmountAnswerDecidesTheFirstStage) {
  // Answers meaning that the daemon no longer has the mount count as success: not mounted, daemon
  // death and a panicked file system. E_BUSY comes back as it is, and 251 comes back as E_IO.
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
  // Ids start clear of the fixture's 7 and 8, since an id in use is refused. Each row takes a new
  // mount because a completed first stage leaves the old one unusable.
  int id = 30;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    unmountAnswer = r.answer;
    // Resets the record for the row and gives it the row's id, which the request must then carry
    // as fsId.
    kxTestFileSystemInit(&fs_[0], "fsx", id, 1);
    orvoVfsData_t* v = mountWithFs(id, "/dev/fsx", 0);
    // Taken before the call: a completed stage advances the version by exactly one, so that stored
    // copies stop matching, and a refused stage must leave it alone.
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
      // VFS_UNMOUNTED tells a forced unmount from an ordinary one. The panicked row, with force 1,
      // has it set; the done row, with force 0, has just the in-progress flag.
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

TEST_F(MountOps, DMAPIRightsHeldKeepTheFileSystemUnlessTheUnmountIsForced) {
  // Two rights stand against the unforced unmount, which ends with E_BUSY before the daemon is
  // asked. The mount stays live, so the forced call can then be tried on the same mount.
  fs_[0].dmapiRights = 2;
  EXPECT_EQ(onKernel([&] { return orvoUnmount(vfs_[0], 0); }), E_BUSY);
  EXPECT_TRUE(unmountsSeen().empty());
  EXPECT_TRUE(vfs_[0]->fullyMounted());
  EXPECT_EQ(onKernel([&] { return orvoUnmount(vfs_[0], 1); }), E_OK);
  ASSERT_EQ(unmountsSeen().size(), 1u);
  EXPECT_EQ(unmountsSeen()[0].flags, 1);
  EXPECT_NE(vfs_[0]->stateFlags() & VFS_UNMOUNTED, 0u);
  EXPECT_EQ(users(0), 0);
}

TEST_F(MountOps, AMountTheDaemonNeverSetUpUnmountsWithoutARequest) {
  vlex_mounts_lock();
  // Just the catalogued bit is cleared. The mount keeps its file system, so the absence of a
  // request comes from the bit and not from a failed hold.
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
  // The first entry is the refused first stage and the second comes from orvoFinishUnmount. The
  // last stage has no way to refuse, so the E_IO answer changes nothing and the record still goes.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].flags, 1) << "forced";
  // A good first stage: nothing more is sent.
  unmountAnswer = E_OK;
  EXPECT_EQ(onKernel([&] { return orvoUnmount(vfs_[1], 0); }), E_OK);
  finish(1);
  // Two requests from mount 0 and one from the first stage of mount 1; its last stage adds none.
  EXPECT_EQ(unmountsSeen().size(), 3u);
  EXPECT_EQ(users(0) + users(1), 0);
}

TEST_F(MountOps, WithTheDaemonGoneTheUnmountCompletesLocally) {
  // The mount lost its file system: the hold fails, nothing is asked.
  markAllDaemonUnmounted();
  // A failed hold gives E_STALE in the statistics call, but here it counts as success, because
  // without the daemon's file system there is nothing to ask for.
  EXPECT_EQ(onKernel([&] { return orvoUnmount(vfs_[0], 0); }), E_OK);
  EXPECT_TRUE(unmountsSeen().empty());
  EXPECT_EQ(vfs_[0]->stateFlags() & VFS_MOUNTED, 0u);
}

TEST_F(MountOps, StatisticsComeFromTheFileSystemsFiguresWithinTheirBounds) {
  // Free blocks are the free subblocks divided by 32. In the plain row (3200 + 800) / 32 is 125.
  // In the second, 4800 / 32 is 150, above the total of 100, so the first figure alone counts:
  // 1600 / 32 is 50. In the third even that gives 200, so the total of 100 is reported.
  struct Row {
    const char* what;
    bool map, ialloc;
    uint64_t total, free0, free1;
    uint32_t limit, allocated;
    // Free inodes are the limit less the allocated ones plus both free counts, kept between 0 and
    // the limit. The plain row gives 5000 - 1200 + 10 + 40, or 3850; 100 - 300 gives 0; 100 + 50 +
    // 70 is cut to 100. Without an allocation map the inode figure is 0 as well, though the limit
    // is 10.
    int64_t local, mapFree;
    uint64_t wantFree;
    uint32_t wantInodes;
  } rows[] = {
      {"plain", true, true, 1000, 3200, 800, 5000, 1200, 10, 40, 125, 3850},
      {"both totals pass the whole: the first alone", true, true, 100, 1600, 3200, 10, 0, 0, 0, 50, 10},
      {"the first alone passes it too: the total", true, true, 100, 6400, 0, 10, 0, 0, 0, 100, 10},
      {"no allocation map", false, true, 100, 320, 0, 10, 0, 0, 0, 0, 0},
      {"more inodes allocated than the limit: 0", true, true, 100, 0, 0, 100, 300, 0, 0, 0, 0},
      {"more free inodes than the limit: the limit", true, true, 100, 0, 0, 100, 0, 50, 70, 0, 100},
      {"no inode-allocation data", true, false, 100, 0, 0, 100, 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    KxSGStatfs f{};
    f.hasAllocMap = r.map;
    f.hasInodeAlloc = r.ialloc;
    f.totalBlocks = r.total;
    f.freeSubblocks[0] = r.free0;
    f.freeSubblocks[1] = r.free1;
    f.subblocksPerBlock = 32;
    f.blockSize = 262144;
    f.subblockSize = 8192;
    f.inodeLimit = r.limit;
    f.inodesAllocated = r.allocated;
    f.localFreeInodes = r.local;
    f.mapFreeInodes = r.mapFree;
    f.fullName = "/dev/fs1";
    kxTestSetStatfs(reinterpret_cast<StripeGroup*>(&fs_[0]), f);
    cxiStatfs_t st;
    // Filled with a pattern so that a field orvoStatfs leaves unwritten fails its comparison
    // instead of passing as zero.
    memset(&st, 0xA5, sizeof st);
    ASSERT_EQ(onKernel([&] { return orvoStatfs(vfs_[0], &st); }), E_OK);
    EXPECT_EQ(st.totalBlocks, r.total);
    EXPECT_EQ(st.freeBlocks, r.wantFree);
    EXPECT_EQ(st.availBlocks, r.wantFree);
    EXPECT_EQ(st.totalInodes, r.limit);
    EXPECT_EQ(st.freeInodes, r.wantInodes);
    EXPECT_EQ(st.blockSize, 262144u);
    EXPECT_EQ(st.fragSize, 8192u);
    EXPECT_EQ(st.nameMax, 255u);
    EXPECT_EQ(st.fsId[0], 1u) << "the low word of the file system's value";
    EXPECT_EQ(st.fsId[1], 20u) << "its number in the node's caches";
    EXPECT_STREQ(st.pack, "fs1");
  }
  // One read of the figures for each of the seven rows.
  EXPECT_EQ(kxTestStatfsReads(reinterpret_cast<StripeGroup*>(&fs_[0])), 7);
  EXPECT_EQ(users(0), 0);
}

TEST_F(MountOps, TheStatisticsNameTheMountPointAndTheFileSystemsLastNameCharacters) {
  // Lengths chosen around the two fields. The 40-character mount point keeps its first 32
  // characters and fills its field. The 40-character file system name, nine x and 31 b, keeps its
  // last 31, the b's, with room for a terminator.
  const std::string point40 = "/" + std::string(39, 'p');
  const std::string name31(31, 'a'), name40 = std::string(9, 'x') + std::string(31, 'b');
  struct Row {
    const char* what;
    std::string mountPoint, fullName;
    std::string wantName, wantPack;
  } rows[] = {
      {"short", "/orvo/fs1", "/dev/fs1", "/orvo/fs1", "fs1"},
      {"no slash in the name", "/m", "fs2", "/m", "fs2"},
      {"31 characters kept", "/m", "/dev/" + name31, "/m", name31},
      {"40 cut to the last 31", point40, "/dev/" + name40, point40.substr(0, 32), std::string(31, 'b')},
  };
  int id = 40;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    orvoVfsData_t* v = nullptr;
    ASSERT_EQ(kxTestMountAt(id, "/dev/fsx", r.mountPoint.c_str(), &v), E_OK);
    kxTestFileSystemInit(&fs_[0], "fsx", id, 1);
    DiskUID uid;
    ASSERT_EQ(setMountInfo(v, 1, uid, 30, reinterpret_cast<StripeGroup*>(&fs_[0]), 0, nullptr, 0), E_OK);
    KxSGStatfs f{};
    f.fullName = r.fullName.c_str();
    kxTestSetStatfs(reinterpret_cast<StripeGroup*>(&fs_[0]), f);
    cxiStatfs_t st;
    memset(&st, 0xA5, sizeof st);
    ASSERT_EQ(onKernel([&] { return orvoStatfs(v, &st); }), E_OK);
    // Compared over the whole field as bytes: that checks the zero padding too and also works for
    // a name with no terminator.
    char wantName[CXI_STATFS_NAME] = {};
    memcpy(wantName, r.wantName.data(), r.wantName.size());
    EXPECT_EQ(memcmp(st.name, wantName, CXI_STATFS_NAME), 0) << "zero-filled; no terminator when full";
    EXPECT_STREQ(st.pack, r.wantPack.c_str());
    kxTestDropMount(v);
    id++;
  }
}

TEST_F(MountOps, StatisticsOfAMountNotLiveOrWithoutItsFileSystemFail) {
  orvoVfsData_t* in = nullptr;
  ASSERT_EQ(kxTestMountIn(9, "/dev/fs9", KX_TEST_UNMOUNTING, &in), E_OK);
  cxiStatfs_t st{};
  EXPECT_EQ(onKernel([&] { return orvoStatfs(in, &st); }), E_STALE);
  kxTestDropMount(in);
  // Mounted, but the daemon has not set the file system up: the hold's 116.
  orvoVfsData_t* bare = nullptr;
  ASSERT_EQ(kxTestMount(10, "/dev/fs10", "rw", false, &bare), E_OK);
  EXPECT_EQ(onKernel([&] { return orvoStatfs(bare, &st); }), E_STALE);
  kxTestDropMount(bare);
  EXPECT_EQ(kxTestStatfsReads(reinterpret_cast<StripeGroup*>(&fs_[0])), 0);
}

// The console's vfsstats and the statfs benchmark read the count: a call
// counts while counting is on, a refused one as well, none while it is off.
TEST_F(MountOps, EachStatisticsCallCountsAtItsPointWhileCountingIsOn) {
  orvoVfsData_t* in = nullptr;
  ASSERT_EQ(kxTestMountIn(9, "/dev/fs9", KX_TEST_UNMOUNTING, &in), E_OK);
  cxiStatfs_t st{};
  const auto calls = [] { return vfsStats.entries[VFS_STAT_STATFS].calls; };
  // The counters belong to the whole process, so the test starts them from zero and at its end
  // leaves them cleared with counting off.
  VFSStats_reset();
  EXPECT_EQ(onKernel([&] { return orvoStatfs(vfs_[0], &st); }), E_OK);
  EXPECT_EQ(calls(), 0u) << "counted while off";
  VFSStats_enable();
  EXPECT_EQ(onKernel([&] { return orvoStatfs(vfs_[0], &st); }), E_OK);
  EXPECT_EQ(onKernel([&] { return orvoStatfs(vfs_[1], &st); }), E_OK);
  EXPECT_EQ(onKernel([&] { return orvoStatfs(in, &st); }), E_STALE);
  // Two successful calls and the refused one; the call made before counting was enabled is not
  // among them.
  EXPECT_EQ(calls(), 3u);
  VFSStats_disable();
  EXPECT_EQ(onKernel([&] { return orvoStatfs(vfs_[0], &st); }), E_OK);
  EXPECT_EQ(calls(), 3u) << "counted after counting stopped";
  VFSStats_reset();
  kxTestDropMount(in);
}

struct MountOut {
  Errno rc;
  orvoVfsData_t* vfs;
  orvoNode_t* root;
  int64_t rootInode;
};

TEST_F(MountOps, AMountIsSetUpByTheDaemonBeforeItsAnswerAndARefusedOneLeavesNothing) {
  std::vector<void*> osVfs;
  auto mount = [&](const char* point, int id) {
    // The outputs start as values that orvoMount does not return on failure, so the null pointers
    // and the -1 expected after a refusal must have been written by it.
    MountOut o{-1, reinterpret_cast<orvoVfsData_t*>(1), reinterpret_cast<orvoNode_t*>(1), 0};
    void* os = kxTestNewOSVfs();
    osVfs.push_back(os);
    o.rc = onKernel([&] {
      // The null pointer means that no other mount's file system is shared. Then come the pending
      // mount id 12, the mount id and the read-only argument 1. The mount ends up read-only
      // although its option text says rw.
      return orvoMount(os, 4096, "fs2", point, "rw,x", &o.vfs, &o.root, &o.rootInode, nullptr, 12, id, 1, 0);
    });
    return o;
  };
  // A live mount holds one reference on the module. The count rises by one for the first mount,
  // stays there through the busy and the refused attempts, and is back here once both mounts are
  // finished.
  const int count = cxiModuleCount();
  MountOut m = mount("/orvo/a", 70);
  ASSERT_EQ(m.rc, E_OK);
  ASSERT_NE(m.vfs, nullptr);
  EXPECT_TRUE(kxTestListed(m.vfs));
  EXPECT_NE(m.root, nullptr);
  EXPECT_EQ(m.root, m.vfs->rootNode);
  EXPECT_EQ(m.rootInode, 3);
  EXPECT_TRUE(m.vfs->fullyMounted());
  EXPECT_TRUE(m.vfs->readOnly());
  EXPECT_STREQ(m.vfs->mountPoint, "/orvo/a");
  EXPECT_EQ(m.vfs->pageDeclSize, 8 + 256) << "32 KiB and a 1 MiB block in 4 KiB pages";
  EXPECT_EQ(cxiModuleCount(), count + 1);
  {
    std::lock_guard<std::mutex> g(seen.m);
    ASSERT_EQ(mountsSeen.size(), 1u);
    EXPECT_EQ(mountsSeen[0].mountId, 70);
    EXPECT_EQ(mountsSeen[0].readOnly, 1);
    EXPECT_EQ(mountsSeen[0].pendingMountId, 12);
    EXPECT_EQ(mountsSeen[0].devName, "fs2");
    EXPECT_EQ(mountsSeen[0].options, "rw,x");
  }
  // A live mount holds its point: no request.
  MountOut again = mount("/orvo/a", 71);
  EXPECT_EQ(again.rc, E_BUSY);
  EXPECT_EQ(again.vfs, nullptr);
  EXPECT_EQ(again.root, nullptr);
  EXPECT_EQ(again.rootInode, -1);
  // A refusal of the daemon's, in its own codes: mapped, nothing left.
  mountAnswer = 251;
  MountOut refused = mount("/orvo/b", 72);
  EXPECT_EQ(refused.rc, E_IO);
  EXPECT_EQ(refused.vfs, nullptr);
  EXPECT_EQ(refused.root, nullptr);
  EXPECT_EQ(refused.rootInode, -1);
  orvoVfsData_t* found = nullptr;
  int diag = 0;
  EXPECT_EQ(getVfsByMountid(72, &found, &diag), E_NOENT) << "no list entry";
  EXPECT_EQ(cxiModuleCount(), count + 1);
  {
    std::lock_guard<std::mutex> g(seen.m);
    // The first mount and the refused one; the attempt on the busy point added nothing.
    EXPECT_EQ(mountsSeen.size(), 2u);
  }
  // Unmounted, the point takes a mount again; a new id when asked.
  mountAnswer = E_OK;
  // The first stage alone frees the mount point. The old record is still unfinished when the next
  // mount takes the same point, and it is finished further down.
  EXPECT_EQ(onKernel([&] { return orvoUnmount(m.vfs, 0); }), E_OK);
  // With -1 the module picks the mount id itself, and it must be positive.
  MountOut next = mount("/orvo/a", -1);
  EXPECT_EQ(next.rc, E_OK);
  ASSERT_NE(next.vfs, nullptr);
  EXPECT_GT(next.vfs->mountId, 0);
  onKernel([&] {
    orvoFinishUnmount(m.vfs);
    EXPECT_EQ(orvoUnmount(next.vfs, 0), E_OK);
    orvoFinishUnmount(next.vfs);
    return 0;
  });
  EXPECT_EQ(cxiModuleCount(), count);
  EXPECT_EQ(users(1), 0);
  // The OS records are kept until the mounts made on them are finished.
  for (void* os : osVfs) kxTestFreeOSVfs(os);
}

TEST_F(MountOps, ASharedMountTakesAnotherMountsFileSystemAndNeverAsksTheDaemon) {
  const int count = cxiModuleCount();
  std::vector<void*> osVfs;
  auto share = [&](const char* point, orvoVfsData_t* of) {
    MountOut o{-1, reinterpret_cast<orvoVfsData_t*>(1), reinterpret_cast<orvoNode_t*>(1), 0};
    void* os = kxTestNewOSVfs();
    osVfs.push_back(os);
    o.rc = onKernel([&] {
      // The non-null mount passed after the outputs makes this a shared mount: its value, uid,
      // number and file system are taken from that one. Both ids are -1, so it gets a mount id of
      // its own.
      return orvoMount(os, 4096, "fs1", point, "rw", &o.vfs, &o.root, &o.rootInode, of, -1, -1, 0, 0);
    });
    return o;
  };
  MountOut s = share("/orvo/shared", vfs_[0]);
  ASSERT_EQ(s.rc, E_OK);
  ASSERT_NE(s.vfs, nullptr);
  EXPECT_EQ(s.root, nullptr) << "no root node of its own";
  EXPECT_EQ(s.rootInode, -1);
  EXPECT_TRUE(s.vfs->fullyMounted());
  EXPECT_NE(s.vfs->stateFlags() & VFS_SHARED, 0u);
  EXPECT_FALSE(s.vfs->catalogued()) << "not the daemon's to set up again";
  EXPECT_EQ(s.vfs->fsValue, vfs_[0]->fsValue);
  EXPECT_TRUE(s.vfs->uid == vfs_[0]->uid);
  EXPECT_EQ(s.vfs->fsNumber, vfs_[0]->fsNumber);
  EXPECT_EQ(s.vfs->fileSystem(), vfs_[0]->fileSystem());
  EXPECT_NE(s.vfs->mountId, vfs_[0]->mountId);
  EXPECT_EQ(cxiModuleCount(), count + 1);
  EXPECT_EQ(users(0), 0) << "the hold of the shared file system is given back";
  cxiStatfs_t st{};
  ASSERT_EQ(onKernel([&] { return orvoStatfs(s.vfs, &st); }), E_OK);
  EXPECT_EQ(st.fsId[1], 20u) << "the shared file system's number";
  // A shared mount does not hold its point: a first mount there is made.
  MountOut first{};
  void* os = kxTestNewOSVfs();
  osVfs.push_back(os);
  first.rc = onKernel([&] {
    // A null sharing argument makes this an ordinary mount, so the request goes to mountHandler,
    // which attaches fs_[1].
    return orvoMount(os, 4096, "fs2", "/orvo/shared", "rw", &first.vfs, &first.root, &first.rootInode,
                     nullptr, -1, -1, 0, 0);
  });
  ASSERT_EQ(first.rc, E_OK);
  {
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(mountsSeen.size(), 1u) << "the first mount's request alone";
  }
  // Its unmount asks nothing either, and leaves the other mount live.
  EXPECT_EQ(onKernel([&] { return orvoUnmount(s.vfs, 0); }), E_OK);
  onKernel([&] {
    orvoFinishUnmount(s.vfs);
    return 0;
  });
  EXPECT_TRUE(unmountsSeen().empty());
  EXPECT_TRUE(vfs_[0]->fullyMounted());
  // The shared mount's module reference is gone and the first mount's remains.
  EXPECT_EQ(cxiModuleCount(), count + 1);
  onKernel([&] {
    EXPECT_EQ(orvoUnmount(first.vfs, 0), E_OK);
    orvoFinishUnmount(first.vfs);
    return 0;
  });
  EXPECT_EQ(unmountsSeen().size(), 1u);
  // Sharing a mount that lost its file system: the hold's 116, nothing left.
  markAllDaemonUnmounted();
  MountOut stale = share("/orvo/stale", vfs_[0]);
  EXPECT_EQ(stale.rc, E_STALE);
  EXPECT_EQ(stale.vfs, nullptr);
  EXPECT_EQ(stale.rootInode, -1);
  // The failed attempt gave back its module reference, and both earlier mounts are finished, so
  // the count is where the test began.
  EXPECT_EQ(cxiModuleCount(), count);
  {
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(mountsSeen.size(), 1u);
  }
  for (void* v : osVfs) kxTestFreeOSVfs(v);
}

TEST_F(MountOps, ReadyOnlyWithAValidSegmentWhoseDaemonAcceptsRequests) {
  Shared* const saved = SharedSegmentBase.load();
  // A zeroed block serves as the segment; the rows fill in just its magic and its accepting word.
  void* mem = calloc(1, sizeof(Shared));
  ASSERT_NE(mem, nullptr);
  auto* s = static_cast<Shared*>(mem);
  // Each of the first three rows breaks one condition and keeps the others. The result is 0 for
  // ready and 1 for not ready.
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
  // The last row left a valid, accepting segment in place, so the 1 expected next comes from the
  // lost registration alone.
  segDeregisterM();
  segDetachedM();
  cxiBlockingMutexRelease(&SegmentLock);
  EXPECT_EQ(onKernel([] { return orvoReady(); }), 1);
  cxiBlockingMutexAcquire(&SegmentLock);
  // Registered again because the base's TearDown deregisters the segment once more.
  segRegisterM();
  cxiBlockingMutexRelease(&SegmentLock);
  SharedSegmentBase = saved;
  free(mem);
}

}  // namespace
