// Mounts of fs1 on a running daemon against the module's catalogue: the
// kernel side keeps two test mounts (/dev/fs1 as mount 1, /dev/fs9, which
// no file system of the cluster names, as mount 2), and a process of the
// node acts as the module, sending the kernel's mount and unmount requests,
// and as the mount helper, sending command 16 and making the kernel's mount
// request on its callback step.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cfgmgr/cmdclient/CmdClient.h"
#include "cfgmgr/cmdproto/CmdCodes.h"
#include "fs/InodeFormat.h"
#include "fs/inodcksm.h"
#include "kernext/kxRequests.h"
#include "kernext/kxSharedSegment.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/linux/kxCalls.h"
#include "tests/fs/InodeReplicas.h"
#include "tests/vlexd/Fs1Node.h"
#include "vlexd/ModuleMailbox.h"

namespace {

using namespace kext;

constexpr int Fs1MountId = 1;
constexpr int RootInodeNum = 3;
constexpr int RootInodeSize = 512;

// The kernel's mount request of dev for mountId; pending is the helper's
// pid, or -1.
Errno sendMount(int mountId, const char* dev, int pending) {
  char* text = static_cast<char*>(storagePool(KernelPoolId)->shAlloc(64, mdShort, muGeneral));
  if (text == nullptr) return E_NOMEM;
  strcpy(text, dev);
  char* options = text + strlen(dev) + 1;
  strcpy(options, "rw");
  const Errno rc = sendMountRecord(MBMountType, mountId, text, options, pending);
  storagePool(KernelPoolId)->shFree(text, muGeneral);
  return rc;
}

Errno sendUnmount(int mountId, int flags) {
  KernelMailbox* mb = nullptr;
  if (Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MBUnmountType)) return rc;
  auto* p = reinterpret_cast<MBUnmountParms*>(mb->parms());
  p->fsId = mountId;
  p->flags = flags;
  p->result = E_OK;
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = p->result;
  mb->kFree();
  return rc;
}

// What the helper does on its callback step.
enum class Step { Mount, Exit, Nothing };
Step helperStep = Step::Mount;

int callbackStep(uint32_t) {
  if (helperStep == Step::Exit) _exit(0);
  if (helperStep == Step::Nothing) return 0;
  return sendMount(Fs1MountId, "/dev/fs1", getpid());
}

// Command 16 for fs1 as the mount helper: the command's result.
int mountCommand(Step step) {
  helperStep = step;
  CmdClient c;
  // The module's hold on the segment stays: the queue and the session are
  // read there.
  static MsgQueueWords words;
  Shared* seg = SharedSegmentBase;
  words = MsgQueueWords{&seg->msgQueueKey, &seg->msgQueueId, &seg->daemonSessionId};
  MsgQueueWordsP = &words;
  c.sessionNow = [] { return SharedSegmentBase->daemonSessionId; };
  std::string pid = std::to_string(getpid());
  char prog[] = "mount", dev[] = "fs1";
  char* argv[] = {prog, dev, pid.data(), nullptr};
  return runCommand(&c, CmdCodeMount, "fs1", 3, argv, callbackStep);
}

// Exit codes: 0, or 100 + the step that answered wrongly.
int expect(int step, int got, int want) {
  if (got == want) return 0;
  fprintf(stderr, "step %d: %d, expected %d\n", step, got, want);
  return 100 + step;
}

int mountTwiceThenUnmount() {
  if (!actAsModule()) return 1;
  if (int bad = expect(0, sendUnmount(Fs1MountId, 1), 0)) return bad;
  if (int bad = expect(1, mountCommand(Step::Mount), 0)) return bad;
  // Mounted here: the command and the kernel's own request both find it so.
  if (int bad = expect(2, mountCommand(Step::Mount), E_BUSY)) return bad;
  if (int bad = expect(3, sendMount(Fs1MountId, "/dev/fs1", -1), E_BUSY)) return bad;
  if (int bad = expect(4, sendUnmount(Fs1MountId, 0), 0)) return bad;
  // A mount whose helper the daemon never heard of: its socket never comes.
  if (int bad = expect(5, sendMount(Fs1MountId, "/dev/fs1", 1), E_CHILD)) return bad;
  if (int bad = expect(6, sendMount(Fs1MountId, "/dev/fs1", -1), 0)) return bad;
  return expect(7, sendUnmount(Fs1MountId, 1), 0);
}

// The start-up's remount undone.
int unmountOnly() {
  if (!actAsModule()) return 1;
  return expect(1, sendUnmount(Fs1MountId, 1), 0);
}

int helperExitsEarly() {
  if (!actAsModule()) return 1;
  (void)mountCommand(Step::Exit);
  return 99;
}

int requestNeverComes() {
  if (!actAsModule()) return 1;
  return expect(1, mountCommand(Step::Nothing), E_PIPE);
}

int unmountWithFailingSync() {
  if (!actAsModule()) return 1;
  // Mounted at start-up.
  if (int bad = expect(2, sendUnmount(Fs1MountId, 0), E_IO)) return bad;
  if (int bad = expect(3, sendMount(Fs1MountId, "/dev/fs1", -1), E_BUSY)) return bad;
  if (int bad = expect(4, sendUnmount(Fs1MountId, 1), 0)) return bad;
  return expect(5, sendMount(Fs1MountId, "/dev/fs1", -1), 0);
}

int mountOnly() {
  if (!actAsModule()) return 1;
  return expect(1, sendMount(Fs1MountId, "/dev/fs1", -1), 0);
}

// The module's catalogue after the restart: only fs1's mount is left, and
// mounted again (a second mount is 16).
int remountedState() {
  if (!actAsModule()) return 1;
  KxMountList list{};
  if (int bad = expect(1, kxCatalogGetMounts(&list), 0)) return bad;
  if (int bad = expect(2, list.count, 1)) return bad;
  if (int bad = expect(3, list.mountId[0], Fs1MountId)) return bad;
  return expect(4, sendMount(Fs1MountId, "/dev/fs1", -1), E_BUSY);
}

class Mount : public Fs1Node {
 protected:
  Mount() { node.kernel.env["ORVO_KX_TEST_MOUNTS"] = "fs1,fs9"; }
  // The error log's entries go to a file of the node.
  std::map<std::string, std::string> daemonEnv() const override {
    return {{"ORVO_TEST_SYSLOG", syslogPath()}};
  }
  std::string syslogPath() const { return node.root() + "/syslog"; }
  // The kernel's mounts are as after a daemon that went away: the start-up
  // mounts fs1 again and unmounts fs9, which it cannot mount.
  void SetUp() override {
    Fs1Node::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(node.waitForLog("Remounted /dev/fs1\n", ReadyMs)) << node.log();
  }
  int run(int (*body)(), int ms = ProcessStartMs) {
    return exitCodeWithin(node.startHelper(body), ms);
  }
};

TEST_F(Mount, TheHelpersMountIsSetInTheModuleASecondIs16AndUnmountLetsItGo) {
  EXPECT_EQ(run(mountTwiceThenUnmount, 5 * ProcessStartMs), 0) << node.log();
  const std::string log = node.log();
  EXPECT_NE(log.find("Command: unmount :fs1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Command: err 0: unmount :fs1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Command: unmount :fs1 forced\n"), std::string::npos) << log;
}

TEST_F(Mount, AHelperGoneBeforeTheKernelsRequestEndsTheCommandWithItsConnectionStatus) {
  ASSERT_EQ(run(unmountOnly), 0) << node.log();
  EXPECT_EQ(run(helperExitsEarly), 0) << node.log();
  EXPECT_TRUE(node.waitForLog("err 127: mount fs1", ProcessStartMs)) << node.log();
  // Nothing stays pending: the kernel's request still mounts.
  EXPECT_EQ(run(mountOnly), 0) << node.log();
}

TEST_F(Mount, AKernelRequestThatNeverComesEndsTheCommandAfterItsPollsWith32) {
  ASSERT_EQ(run(unmountOnly), 0) << node.log();
  EXPECT_EQ(run(requestNeverComes, 10 * ProcessStartMs), 0) << node.log();
  EXPECT_EQ(run(mountOnly), 0) << node.log();
}

class MountFailingSync : public Mount {
 protected:
  std::map<std::string, std::string> daemonEnv() const override {
    return {{"ORVO_TEST_FAIL_STEP", "syncFS"}, {"ORVO_TEST_FAIL_CODE", "5"}};
  }
};

TEST_F(MountFailingSync, AForcedUnmountStillUnmountsAnUnforcedOneStaysMounted) {
  EXPECT_EQ(run(unmountWithFailingSync), 0) << node.log();
  EXPECT_NE(node.log().find("Command: err 5: unmount :fs1\n"), std::string::npos) << node.log();
}

TEST_F(Mount, AfterAKillTheRestartedDaemonRemountsFs1AndUnmountsWhatItCannotMount) {
  // The first start found both of the kernel's mounts without a daemon.
  const std::string first = node.log();
  EXPECT_NE(first.find("Remount failed for device /dev/fs9: "), std::string::npos) << first;
  // Two error-log entries of the failed remount, with its error.
  const std::string remountEntry = "Failure Reason Remount failed for /dev/fs9 after daemon restart.\n";
  const std::string adviceEntry = "Failure Reason Perform qelsdisk for any disk failures and re-mount.\n";
  const std::string logged = readFile(syslogPath());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(logged, m, std::regex("ID=0xAB429E38, Tag=[0-9]+:   Reason code ([0-9]+) " +
                                                      remountEntry)))
      << logged;
  const std::string code = m[1].str();
  EXPECT_NE(code, "0") << logged;
  EXPECT_TRUE(std::regex_search(logged, std::regex("ID=0xAB429E38, Tag=[0-9]+:   Reason code " + code + " " +
                                                   adviceEntry)))
      << logged;
  node.killDaemon();
  node.startDaemon({}, daemonEnv());
  ASSERT_TRUE(node.waitForLog("Remounted /dev/fs1\n", ReadyMs)) << node.log();
  const std::string again = node.log();
  EXPECT_EQ(again.find("Remount failed"), std::string::npos) << again;
  const std::string loggedAgain = readFile(syslogPath());
  EXPECT_EQ(loggedAgain.find(remountEntry), loggedAgain.rfind(remountEntry)) << loggedAgain;
  EXPECT_EQ(loggedAgain.find(adviceEntry), loggedAgain.rfind(adviceEntry)) << loggedAgain;
  // The killed daemon's log was replayed before this one appends to it: the
  // open did not fail (which a remount also counts as mounted, 16).
  EXPECT_EQ(again.find("unmounted by the system"), std::string::npos) << again;
  EXPECT_EQ(run(remountedState), 0) << node.log();
  // Mounted here for real: the unmount syncs and ends it.
  EXPECT_EQ(run(unmountOnly), 0) << node.log();
  EXPECT_TRUE(node.waitForLog("Command: err 0: unmount :fs1\n", ReadyMs)) << node.log();
  EXPECT_EQ(node.log().find("internal\n"), std::string::npos) << node.log();
}

// A snapshot of fs1 marked as being restored to it, as the module's one
// catalogued mount of fs1 finds it when the daemon starts and mounts it
// again: every mount but a restricted one is refused with 312, a
// restricted one goes on with a warning. Messages go to the console log.
struct RestoreRow {
  const char* name;
  const char* layout;  // the layout tool's options
  const char* mount;   // the module's test mount of fs1
  bool mounts;
  const char* message;  // null: none of the restore's messages
};

const RestoreRow RestoreRows[] = {
    {"ReadWriteIsRefused", "-s -r", "fs1", false,
     "Mount of :fs1 failed: snapshot snap1 must be restored before it can be mounted.\n"},
    {"ReadOnlyIsRefused", "-s -r", "fs1:ro", false,
     "Mount of :fs1 failed: snapshot snap1 must be restored before it can be mounted.\n"},
    {"RestrictedGoesOnWithAWarning", "-s -r", "fs1:rs", true, "Warning: snapshot snap1 was being restored to :fs1.\n"},
    {"ASnapshotWithoutANameIsNamedByItsId", "-s -R", "fs1", false,
     "Mount of :fs1 failed: snapshot Snapshot Id 1 must be restored before it can be mounted.\n"},
    {"NoRestoreMountsQuietly", "-s", "fs1", true, nullptr},
};

// The kernel's own request for the refused mount: the same answer.
int mountRefusedForRestore() {
  if (!actAsModule()) return 1;
  return expect(1, sendMount(Fs1MountId, "/dev/fs1", -1), E_RESTORE_PENDING);
}

class MountRestoring : public Fs1Node, public testing::WithParamInterface<RestoreRow> {
 protected:
  MountRestoring() { node.kernel.env["ORVO_KX_TEST_MOUNTS"] = GetParam().mount; }
  std::string layoutFlags() const override { return GetParam().layout; }
};

TEST_P(MountRestoring, OnlyARestrictedMountOfAFileSystemBeingRestoredGoesOn) {
  const RestoreRow& row = GetParam();
  const char* outcome = row.mounts ? "Remounted /dev/fs1\n" : "Remount failed for device /dev/fs1: ";
  ASSERT_TRUE(node.waitForLog(outcome, ReadyMs)) << node.log();
  const std::string log = node.log();
  for (const char* m : {"must be restored before it can be mounted", "was being restored to"})
    EXPECT_EQ(log.find(m) != std::string::npos, row.message != nullptr && strstr(row.message, m) != nullptr)
        << m << "\n" << log;
  if (row.message != nullptr) {
    const size_t at = log.find(row.message);
    ASSERT_NE(at, std::string::npos) << log;
    // Told before the mount's outcome.
    EXPECT_LT(at, log.find(outcome)) << log;
  }
  EXPECT_EQ(log.find(row.mounts ? "Remount failed" : "Remounted"), std::string::npos) << log;
  if (!row.mounts) {
    EXPECT_EQ(exitCodeWithin(node.startHelper(mountRefusedForRestore), ProcessStartMs), 0) << node.log();
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

INSTANTIATE_TEST_SUITE_P(Restore, MountRestoring, testing::ValuesIn(RestoreRows),
                         [](const testing::TestParamInfo<RestoreRow>& i) { return std::string(i.param.name); });

// The root directory's inode changed on disk, then the daemon killed and
// started again: its mount of fs1 again reads the root under the root's
// lock, never cached before, and fails with the read's error; the open
// before it does not read the root.
enum class RootEdit { None, Deleted, BadChecksums };

struct RootRow {
  const char* name;
  RootEdit edit;
  const char* outcome;
};

const RootRow RootRows[] = {
    {"AReadableRootMounts", RootEdit::None, "Remounted /dev/fs1\n"},
    {"ADeletedRootIsGone", RootEdit::Deleted,
     "Remount failed for device /dev/fs1: No such file or directory\n"},
    {"ARootWhoseReplicasFailTheirChecksumIsRefused", RootEdit::BadChecksums,
     "Remount failed for device /dev/fs1: Unknown error 214\n"},
};

class MountRoot : public Mount, public testing::WithParamInterface<RootRow> {};

TEST_P(MountRoot, TheMountReadsTheRootUnderItsLock) {
  const RootRow& row = GetParam();
  const std::vector<inodereplicas::Replica> reps = inodereplicas::block0(
      adm("test readdesc " + node.root() + "/disks/fs1.d1").out,
      [this](int k) { return node.root() + "/disks/fs1.d" + std::to_string(k); }, RootInodeNum);
  ASSERT_EQ(reps.size(), 2u);
  node.killDaemon();
  for (const inodereplicas::Replica& r : reps) {
    std::string s = inodereplicas::get(r, RootInodeSize);
    auto* h = reinterpret_cast<InodeHeaderRec*>(s.data());
    if (row.edit == RootEdit::Deleted) {
      h->levelStatus &= 0xF8;
      h->checksum.set(Inode::checksumOf(s.data(), RootInodeSize));
    } else if (row.edit == RootEdit::BadChecksums) {
      h->mode.set(0x81A4);
    }
    inodereplicas::put(r, s);
  }
  node.startDaemon({}, daemonEnv());
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
  ASSERT_TRUE(node.waitForLog(row.outcome, ReadyMs)) << node.log();
  const std::string log = node.log();
  EXPECT_EQ(log.find("Failed to open"), std::string::npos) << log;
  EXPECT_EQ(log.find("Assert"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Root, MountRoot, testing::ValuesIn(RootRows),
                         [](const testing::TestParamInfo<RootRow>& i) { return std::string(i.param.name); });

}  // namespace
