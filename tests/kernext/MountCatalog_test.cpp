// The mount catalogue. This process is the kernel side: the module loaded
// and serving its device over the real socket, as vlexkernel does, with test
// mounts behind the catalogue; the daemon's mount calls come from catdaemon,
// a real second process (as root and registered, or as nobody). The last
// test runs the daemon's restart against vlexkernel itself, its mounts made
// by its test setting.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classes/basic/ErrnoConv.h"
#include "classes/basic/ExtCred.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxDaemonCalls.h"
#include "kernext/kxInvalidate.h"
#include "kernext/kxRequests.h"
#include "kernext/kxTestMounts.h"
#include "kernext/vlexMount.h"
#include "tests/kernext/CatalogProcess.h"
#include "tests/kernext/MailboxProto.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/VlexKernelProcess.h"

namespace {

using namespace kext;

std::string devicePath() {
  static ScratchDir dir("catdev", 0755);
  return dir / "qk0";
}

orvoVfsData_t* firstMount() {
  vlex_mounts_lock();
  orvoVfsData_t* v = vlex_mount_list;
  vlex_mounts_unlock();
  return v;
}

void dropAllMounts() {
  while (orvoVfsData_t* v = firstMount()) kxTestDropMount(v);
}

DiskUID uidOf(uint32_t hi, uint32_t lo) {
  DiskUID u;
  u.words[0] = hi;
  u.words[1] = lo;
  return u;
}

// A word of the mount as SegmentLock, under which the serving threads
// change it, lets it be read.
template <typename T>
T locked(const T& word) {
  cxiBlockingMutexAcquire(&SegmentLock);
  const T v = word;
  cxiBlockingMutexRelease(&SegmentLock);
  return v;
}

// A mount version, which its readers compare without a lock.
uint32_t version(const orvoVfsData_t* v, int slot) {
  return __atomic_load_n(&v->mountVersion[slot], __ATOMIC_ACQUIRE);
}

// A file operation's begin on the mount: 0, or 116 while it has no file
// system (through the death of the daemon, 307).
Errno fileOp(orvoVfsData_t* v) {
  KernelOperation op;
  return op.kBegin(v, 1, PudDeclNone, 0);
}

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mbproto::loadKernelSide(devicePath()));
    kxUseTestMounts();
    kxTestLayerReset();
    dropAllMounts();
    ASSERT_TRUE(eventually([] { return DaemonPID.load() == -2; }));
    // The segment is there to hold, as a daemon's registration leaves it.
    cxiBlockingMutexAcquire(&SegmentLock);
    segRegisterM();
    cxiBlockingMutexRelease(&SegmentLock);
  }
  void TearDown() override {
    daemon_.kill9();
    EXPECT_TRUE(eventually([] { return DaemonPID.load() == -2; }));
    dropAllMounts();
  }
  orvoVfsData_t* mount(int id, const char* dev, bool ro = false) {
    orvoVfsData_t* v = nullptr;
    EXPECT_EQ(kxTestMount(id, dev, ro ? "ro" : "rw", ro, &v), E_OK);
    return v;
  }
  CatDaemon daemon_;
};

// ---- In this process: the lookups, the list, the versions and the names.

TEST_F(Catalog, LookupsAndTheListTellMountsInProgressAndBeingUnmountedApart) {
  KxMountList list{};
  list.count = -1;
  ASSERT_EQ(kext::kxCatalogGetMounts(&list), E_OK);
  EXPECT_EQ(list.count, 0) << "no mount";

  orvoVfsData_t* done = mount(1, "/dev/fs1");
  orvoVfsData_t* mounting = nullptr;
  orvoVfsData_t* leaving = nullptr;
  ASSERT_EQ(kxTestMountIn(2, "/dev/fs2", KX_TEST_MOUNTING, &mounting), E_OK);
  ASSERT_EQ(kxTestMountIn(3, "/dev/fs3", KX_TEST_UNMOUNTING, &leaving), E_OK);
  const DiskUID uid = uidOf(0x0A000001, 3);
  leaving->uid = uid;

  struct Row {
    unsigned id;
    Errno rc;
    orvoVfsData_t* found;
  } rows[] = {{1, E_OK, done}, {2, E_OK, mounting}, {3, E_STALE, nullptr}, {9, E_NOENT, nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    orvoVfsData_t* v = reinterpret_cast<orvoVfsData_t*>(1);
    int diag = 0;
    EXPECT_EQ(getVfsByMountid(r.id, &v, &diag), r.rc);
    EXPECT_EQ(v, r.found);
    EXPECT_EQ(diag, r.rc ? 14 : 0);
  }
  // By its file system the mount being unmounted is found, as stale.
  orvoVfsData_t* v = nullptr;
  EXPECT_EQ(getVfsBySgUid(uid, &v, nullptr), E_STALE);
  EXPECT_EQ(v, leaving);
  EXPECT_EQ(getVfsBySgUid(uidOf(1, 1), &v, nullptr), E_NOENT);
  EXPECT_EQ(v, nullptr);

  ASSERT_EQ(kext::kxCatalogGetMounts(&list), E_OK);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(list.mountId[0], 1);
}

TEST_F(Catalog, TheListNamesAtMost32AndAThirtyThirdCataloguedMountIsRefused) {
  for (int i = 1; i <= 32; i++) mount(100 + i, ("/dev/n" + std::to_string(i)).c_str());
  orvoVfsData_t* v = nullptr;
  EXPECT_EQ(kxTestMount(200, "/dev/n33", "rw", false, &v), E_NOSPC);
  EXPECT_EQ(kxTestMount(101, "/dev/again", "rw", false, &v), E_EXIST) << "a mount id in use";
  KxMountList list{};
  ASSERT_EQ(kext::kxCatalogGetMounts(&list), E_OK);
  ASSERT_EQ(list.count, 32);
  // Newest first, as the list keeps them.
  EXPECT_EQ(list.mountId[0], 132);
  EXPECT_EQ(list.mountId[31], 101);
}

TEST_F(Catalog, SettingTheInformationAdvancesTheVersionsSoThatAStoredVinfoNoLongerMatches) {
  orvoVfsData_t* v = mount(1, "/dev/fs1");
  KxTestFileSystem fs;
  kxTestFileSystemInit(&fs, "fs1", 1, 0x77);
  auto* sg = reinterpret_cast<StripeGroup*>(&fs);
  ASSERT_EQ(setMountInfo(v, 0x101, uidOf(0x0A000001, 5), 9, sg, 0, nullptr, 0), E_OK);
  FileUID file;
  file.snapId = 0;
  VLEXVInfo vinfo{};
  getMountVersion(v, file, &vinfo);
  EXPECT_EQ(vinfo.snapSlot, 0);
  EXPECT_EQ(vinfo.mountVersion, version(v, 0));

  const uint64_t value = 0x102;
  const DiskUID uid = uidOf(0x0A000001, 5);
  const KxMountInfoIn rec{9, 0, 0, 0, sg};
  const BlockSizeInfo bsi{{3, 4}};
  ASSERT_EQ(kext::kxSetMountInfoByID(1, &value, &uid, &rec, &bsi), E_OK);
  EXPECT_NE(vinfo.mountVersion, version(v, 0));
  EXPECT_EQ(locked(v->clusterValue), 0x77u);
  EXPECT_EQ(locked(v->pageDeclSize), 7);
  EXPECT_EQ(fileOp(v), E_OK);
  // The node cache heard of it, for the mount's file system.
  const KxTestLayerCounts c = kxTestLayerCounts();
  EXPECT_EQ(c.lastInvalidateAllFs, 9);
  EXPECT_EQ(c.lastInvalidateAllFlags, 0x30003);
  // The module let go of the root's OS node, as the layer asked.
  EXPECT_EQ(c.putOSNode, c.setMountInfo);
}

TEST_F(Catalog, ClearingADiskUIDWithTwoMountsClearsBoth) {
  orvoVfsData_t* a = mount(1, "/dev/fs1");
  orvoVfsData_t* b = mount(2, "/dev/fs1", true);
  orvoVfsData_t* other = mount(3, "/dev/fs2");
  KxTestFileSystem fs[2];
  kxTestFileSystemInit(&fs[0], "fs1", 1, 1);
  kxTestFileSystemInit(&fs[1], "fs2", 3, 1);
  const DiskUID uid = uidOf(0x0A000001, 42);
  for (orvoVfsData_t* v : {a, b})
    ASSERT_EQ(setMountInfo(v, 1, uid, 4, reinterpret_cast<StripeGroup*>(&fs[0]), 0, nullptr, 0), E_OK);
  ASSERT_EQ(setMountInfo(other, 1, uidOf(0x0A000001, 43), 5, reinterpret_cast<StripeGroup*>(&fs[1]), 0,
                         nullptr, 0),
            E_OK);
  const uint32_t before[2] = {version(a, 7), version(b, 7)};
  ASSERT_EQ(kext::kxClearMountInfo(&uid), E_OK);
  for (orvoVfsData_t* v : {a, b}) {
    EXPECT_EQ(v->fileSystem(), nullptr);
    EXPECT_FALSE(v->mounted());
    EXPECT_EQ(fileOp(v), E_STALE);
  }
  EXPECT_EQ(version(a, 7), before[0] + 1);
  EXPECT_EQ(version(b, 7), before[1] + 1);
  EXPECT_TRUE(other->mounted()) << "another file system's mount stays";
  EXPECT_EQ(kext::kxClearMountInfo(nullptr), E_INVAL);
  const DiskUID nobody = uidOf(9, 9);
  EXPECT_EQ(kext::kxClearMountInfo(&nobody), E_OK) << "no mount matched";
}

TEST_F(Catalog, ADeviceNamesFileSystemNumberIsItsMountsAndDeregistrationDetachesEveryMount) {
  orvoVfsData_t* a = mount(1, "/dev/fs1");
  orvoVfsData_t* b = mount(2, "/dev/fs2");
  KxTestFileSystem fs;
  kxTestFileSystemInit(&fs, "fs1", 1, 1);
  ASSERT_EQ(setMountInfo(a, 0x1234, uidOf(1, 1), 21, reinterpret_cast<StripeGroup*>(&fs), 0, nullptr, 0), E_OK);
  ASSERT_EQ(setMountInfo(b, 0x5678, uidOf(1, 2), 22, reinterpret_cast<StripeGroup*>(&fs), 0, nullptr, 0), E_OK);
  const uint64_t v1 = 0x1234, v2 = 0x5678;
  // Op 24: with or without the "/dev/" prefix, the mount's number.
  EXPECT_EQ(kext::kxGetLocalSGIdCounter("/dev/fs1", v1), 21);
  EXPECT_EQ(kext::kxGetLocalSGIdCounter("fs1", v1), 21);
  EXPECT_EQ(kext::kxGetLocalSGIdCounter("fs2", v2), 22);
  const int fresh = kext::kxGetLocalSGIdCounter("fs1", v2);
  EXPECT_NE(fresh, 21) << "another file system on that device";
  EXPECT_NE(fresh, 22);
  // The daemon's deregistration detaches every mount from its file systems.
  const uint32_t before = version(a, 0);
  ASSERT_EQ(kext::kxRegisterVLEXDaemon(getpid()), E_OK);
  ASSERT_EQ(kext::kxRegisterVLEXDaemon(-2), E_OK);
  for (orvoVfsData_t* v : {a, b}) {
    EXPECT_EQ(v->fileSystem(), nullptr);
    EXPECT_FALSE(v->mounted());
  }
  EXPECT_EQ(version(a, 0), before + 1);
  EXPECT_TRUE(a->catalogued()) << "listed for the next daemon";
}

TEST_F(Catalog, TheSearchByNameHoldsTheMountItFinds) {
  orvoVfsData_t* a = mount(1, "/dev/fs1");
  orvoVfsData_t* b = mount(2, "/dev/fs2");
  KxTestFileSystem fs[2];
  kxTestFileSystemInit(&fs[0], "fs1", 1, 1);
  kxTestFileSystemInit(&fs[1], "fs2", 2, 1);
  ASSERT_EQ(setMountInfo(a, 1, uidOf(1, 1), 4, reinterpret_cast<StripeGroup*>(&fs[0]), 0, nullptr, 0), E_OK);
  ASSERT_EQ(setMountInfo(b, 1, uidOf(1, 2), 5, reinterpret_cast<StripeGroup*>(&fs[1]), 0, nullptr, 0), E_OK);
  {
    KernelOperation op;
    orvoVfsData_t* v = nullptr;
    ASSERT_EQ(getVfsBySgName("fs1", &v, &op), E_OK);
    EXPECT_EQ(v, a);
    EXPECT_EQ(fs[0].use.vfsUserCount, 1) << "held until the caller ends the operation";
    EXPECT_EQ(fs[1].use.vfsUserCount, 0) << "the mount tried first was let go";
  }
  EXPECT_EQ(fs[0].use.vfsUserCount, 0);
  KernelOperation op;
  orvoVfsData_t* v = nullptr;
  EXPECT_EQ(getVfsBySgName("fs9", &v, &op), E_NOENT);
  EXPECT_EQ(v, nullptr);
}

TEST_F(Catalog, RenamingOntoItselfSendsNothingAndRenamingDotIsRefused) {
  FileUID file, dir;
  file.snapId = dir.snapId = 0;
  file.inodeNum = 50;
  dir.inodeNum = 3;
  ext_cred_t cred{};
  // No daemon is there: a request would fail with 307.
  EXPECT_EQ(RenameFile(nullptr, file, dir, "a", &file, dir, "b", &cred), E_OK);
  EXPECT_EQ(RenameFile(nullptr, file, dir, ".", nullptr, dir, "b", &cred), E_INVAL);
  EXPECT_EQ(RenameFile(nullptr, file, dir, "..", nullptr, dir, "b", &cred), E_INVAL);
  EXPECT_EQ(RenameFile(nullptr, file, dir, "a", nullptr, dir, "b", &cred), E_DAEMON_DEATH);
}

// ---- On the device socket, from a real second process.

TEST_F(Catalog, ACallerNeitherDaemonNorRootIsRefusedEveryMountCall) {
  mount(1, "/dev/fs1");
  const auto out = daemon_.run({"--nobody", "setinfo", "1", "101", "0a000001:1", "4", "null", "none",
                                "clear", "0a000001:1", "list", "unmount", "1", "1", "1"});
  ASSERT_EQ(out.size(), 4u) << daemon_.exitCode();
  for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(resultOf(out, i), E_PERM) << out[i];
  EXPECT_NE(firstMount(), nullptr) << "the mount stays";
}

TEST_F(Catalog, InvalidationCallsAdmitOnlyTheDaemonOrRootAndTheUpdateAnswersOthersMinusOne) {
  const auto refused = daemon_.run({"--nobody", "snap", "0", "1", "ivo", "0", "40", "3", "volatile", "0",
                                    "1", "stalenfs", "update", "1000", "1"});
  ASSERT_EQ(refused.size(), 5u) << daemon_.exitCode();
  EXPECT_EQ(refused[0], "snap 1");
  EXPECT_EQ(refused[1], "ivo 1");
  EXPECT_EQ(refused[2], "volatile 1");
  EXPECT_EQ(refused[3], "stalenfs 1");
  EXPECT_EQ(refused[4], "update -1 1") << "-1 with the error word 1";
  EXPECT_EQ(kxTestLayerCounts().staleNFS, 0);
  const auto root = daemon_.run({"snap", "null", "1", "ivo", "null", "40", "3", "update", "1000", "1",
                                 "stalenfs"});
  ASSERT_EQ(root.size(), 4u);
  EXPECT_EQ(root[0], "snap 22");
  EXPECT_EQ(root[1], "ivo 0");
  EXPECT_EQ(root[2], "update 0 0");
  EXPECT_EQ(root[3], "stalenfs 0");
  EXPECT_EQ(kxTestLayerCounts().staleNFS, 1);
  EXPECT_EQ(kxTestLayerCounts().invalidateByUID, 1);
}

TEST_F(Catalog, TheDaemonsCallsThroughTheSocketChangeTheMountsAsTheyShould) {
  orvoVfsData_t* a = mount(1, "/dev/fs1");
  orvoVfsData_t* b = mount(2, "/dev/fs2");
  const auto out = daemon_.run({
      "daemon", "fs", "fs1", "1", "55", "fs", "fs2", "2", "55",
      "setinfo", "1", "none", "0a000001:7", "4", "0", "none",   // w1 0: no file system
      "setinfo", "0", "101", "0a000001:7", "4", "0", "none",    // w0 0
      "setinfo", "1", "101", "0a000001:7", "4", "none", "none", // w3 0
      "setinfo", "1", "101", "none", "4", "0", "none",          // w2 0
      "setinfo", "1", "101", "0a000001:7", "4", "0", "2+6",
      "setinfo", "2", "101", "0a000001:7", "5", "1", "none",
      "list", "info", "1", "info", "9",
      "clear", "0a000001:7",
      "unmount", "2", "1", "0", "list", "wait"});
  ASSERT_EQ(out.size(), 15u) << daemon_.exitCode();
  EXPECT_EQ(out[0], "daemon 0");
  for (size_t i = 3; i <= 6; i++) EXPECT_EQ(resultOf(out, i), E_INVAL) << out[i];
  EXPECT_EQ(resultOf(out, 7), E_OK);
  EXPECT_EQ(resultOf(out, 8), E_OK);
  EXPECT_EQ(out[9], "list 0 2 2 1");
  EXPECT_EQ(out[10], "info 0 0 4 55 /dev/fs1");
  EXPECT_EQ(resultOf(out, 11), E_NOENT);
  EXPECT_EQ(out[12], "clear 0");
  EXPECT_EQ(out[13], "unmount 0");
  EXPECT_EQ(out[14], "list 0 1 1");
  // Both mounts of the file system lost it; the second went.
  EXPECT_EQ(a->fileSystem(), nullptr);
  EXPECT_FALSE(a->mounted());
  EXPECT_EQ(b->stateFlags() & VFS_UNMOUNTED, VFS_UNMOUNTED);
  EXPECT_EQ(firstMount(), a);
  EXPECT_EQ(locked(a->pageDeclSize), 8);
}

// The test view reads a whole test record at a file system's address: an
// address whose record would run past the end of the daemon's segment is
// no file system (22) for every call that names one, though the part
// checked before it (the record's first words) lies inside; one whose
// record ends with the segment is taken.
TEST_F(Catalog, AFileSystemAddressWhoseTestRecordRunsPastTheDaemonsSegmentIsRefused) {
  orvoVfsData_t* a = mount(1, "/dev/fs1");
  const std::string past = "end-" + std::to_string(sizeof(KxTestFileSystem) - 8);
  const std::string inside = "end-" + std::to_string(sizeof(KxTestFileSystem));
  const auto out = daemon_.run({
      "daemon",
      "setinfo", "1", "101", "0a000001:7", "4", past, "none",
      "setinfo", "1", "101", "0a000001:7", "4", "end-8", "none",
      "snap", past, "1",
      "ivo", past, "40", "3",
      "volatile", past, "1",
      "setinfo", "1", "101", "0a000001:7", "4", inside, "none", "list", "wait"});
  ASSERT_EQ(out.size(), 8u) << daemon_.exitCode();
  EXPECT_EQ(out[0], "daemon 0");
  for (size_t i = 1; i <= 5; i++) EXPECT_EQ(resultOf(out, i), E_INVAL) << out[i];
  EXPECT_EQ(resultOf(out, 6), E_OK) << out[6];
  EXPECT_EQ(out[7], "list 0 1 1");
  EXPECT_NE(a->fileSystem(), nullptr);
}

TEST_F(Catalog, AfterTheDaemonsKillTheRestartedDaemonSetsTheMountsUpAgainAndUnmountsTheOneItCannot) {
  orvoVfsData_t* v1 = mount(1, "/dev/fs1");
  orvoVfsData_t* v2 = mount(2, "/dev/fs2");
  orvoVfsData_t* v3 = mount(3, "/dev/fs3");
  auto first = daemon_.run({"daemon", "remount", "fs1,fs2,fs3", "aa", "wait"});
  ASSERT_EQ(first.size(), 5u);
  for (orvoVfsData_t* v : {v1, v2, v3}) EXPECT_EQ(fileOp(v), E_OK);
  EXPECT_EQ(locked(v1->clusterValue), 0xAAu);

  daemon_.kill9();
  // The mounts stay, without the dead daemon's file systems: file
  // operations hear 116.
  for (orvoVfsData_t* v : {v1, v2, v3}) {
    EXPECT_TRUE(eventually([v] { return v->fileSystem() == nullptr; }));
    EXPECT_EQ(VorleToUlmoErrno(fileOp(v)), E_STALE);
  }
  KxMountList list{};
  ASSERT_EQ(kext::kxCatalogGetMounts(&list), E_OK);
  EXPECT_EQ(list.count, 3);

  auto again = daemon_.run({"daemon", "remount", "fs1,fs3", "bb", "list", "wait"});
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again[0], "daemon 0");
  EXPECT_EQ(again[1], "remount list 0 3");
  EXPECT_EQ(again[2], "remount 3 set 0");
  EXPECT_EQ(again[3], "remount 2 unmounted 0");
  EXPECT_EQ(again[4], "remount 1 set 0");
  EXPECT_EQ(again[5], "list 0 2 3 1");
  EXPECT_EQ(fileOp(v1), E_OK);
  EXPECT_EQ(fileOp(v3), E_OK);
  EXPECT_EQ(locked(v1->clusterValue), 0xBBu) << "set up with the new daemon's data";
  EXPECT_EQ(kxTestLayerCounts().unmounts, 1);
  orvoVfsData_t* gone = nullptr;
  EXPECT_EQ(getVfsByMountid(2, &gone, nullptr), E_NOENT);
}

// ---- vlexkernel with its test mounts, the daemon killed and restarted.

TEST(CatalogInVlexkernel, TheMountsOutliveTheDaemonAndTheRestartedOneSetsThemUpOrUnmountsThem) {
  VlexKernelProcess kernel;
  kernel.env["ORVO_KX_TEST_MOUNTS"] = "fs1,fs2:ro,fs3";
  ASSERT_TRUE(kernel.start()) << kernel.log();
  const std::map<std::string, std::string> env{{"ORVO_DEVICE", kernel.device()}};
  CatDaemon first;
  const auto listed = first.run({"list", "info", "2", "daemon", "remount", "fs1,fs2,fs3", "1", "wait"}, env);
  ASSERT_EQ(listed.size(), 7u) << kernel.log();
  EXPECT_EQ(listed[0], "list 0 3 3 2 1");
  EXPECT_EQ(listed[1].substr(0, 9), "info 0 1 ") << "fs2 is read-only";
  EXPECT_NE(listed[1].find("/dev/fs2"), std::string::npos);
  first.kill9();

  // The daemon is gone; the kernel keeps its mounts, and another daemon
  // finds them all.
  CatDaemon second;
  const auto again = second.run({"daemon", "remount", "fs1,fs3", "2", "list"}, env);
  ASSERT_EQ(again.size(), 6u) << kernel.log();
  EXPECT_EQ(again[0], "daemon 0");
  EXPECT_EQ(again[1], "remount list 0 3");
  EXPECT_EQ(again[3], "remount 2 unmounted 0");
  EXPECT_EQ(again[5], "list 0 2 3 1");
  CatDaemon third;
  const auto info = third.run({"info", "2", "info", "1"}, env);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(resultOf(info, 0), E_NOENT);
  EXPECT_EQ(resultOf(info, 1), E_OK);
}

}  // namespace
