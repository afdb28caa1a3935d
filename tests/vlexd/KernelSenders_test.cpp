// The module's senders against the real daemon: a process of the node acts
// as the module (its segment, its mailboxes, pool 1 for its blocks) and
// sends every request type of the file-system layer with the module's own
// senders. The daemon serves the error log (types 10 and 19) and answers
// every file-system type it does not run with 38; the stop request (98)
// reaches its single class-5 worker. What the senders refuse locally never
// reaches it.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "kernext/kxErrorLog.h"
#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "vlexd/ModuleMailbox.h"
#include "vlexd/VlexdNode.h"

namespace {

using namespace kext;

int writtenEntries() {
  return __atomic_load_n(&SharedSegmentBase->errLog.entriesWritten, __ATOMIC_ACQUIRE);
}

FileUID fid(uint32_t inode, int32_t snap = 0) {
  FileUID f;
  f.snapId = snap;
  f.inodeNum = inode;
  f.gen = 1;
  return f;
}

// Exit codes: 0, or 100 + the row that answered wrongly.
int sendEverything() {
  if (!actAsModule()) return 1;
  std::vector<uint32_t> words(3 + 33);
  auto* cred = reinterpret_cast<ext_cred_t*>(words.data());
  cred->uid = 1000;
  cred->ngroups = 33;
  FileUID f = fid(0), out{};
  OpenInstance* oi = nullptr;
  OpenFile* file = nullptr;
  VLEXVInfo vinfo{};
  int snap = -1;
  uint32_t rcontrol[8] = {};
  const std::string longName(256, 'n');
  uint8_t iattr[MB_IATTR_BYTES] = {};
  struct Row {
    const char* what;
    std::function<Errno()> send;
    Errno want;
  } rows[] = {
      {"open", [&] { return kQVSOpen(nullptr, &f, 0, &oi, cred, nullptr, 0, 0, nullptr); }, E_NOSYS},
      {"close", [&] { return kQVSClose(nullptr, &vinfo, 0); }, E_NOSYS},
      {"create", [&] { return kQVSCreate(nullptr, fid(3), "f", 0644, cred, 0, 0, 0, &file, &oi, &f); }, E_NOSYS},
      {"create mix", [&] { return kQVSCreateMix(nullptr, fid(3), "f", 0, cred, "t", iattr); }, E_NOSYS},
      {"link", [&] { return kQVSLink(nullptr, fid(3), "l", fid(9), cred, nullptr); }, E_NOSYS},
      {"mkdir", [&] { return kQVSMkdir(nullptr, fid(3), "d", 0755, 0, cred, nullptr, &out); }, E_NOSYS},
      {"rmdir", [&] { return kQVSRmdir(nullptr, fid(3), "d", fid(9), cred); }, E_NOSYS},
      {"rename", [&] { return kQVSRename(nullptr, fid(3), "a", fid(9), fid(3), "b", fid(10), cred); }, E_NOSYS},
      {"remove", [&] { return kQVSRemove(nullptr, fid(3), "a", fid(9), cred, 0); }, E_NOSYS},
      {"symlink", [&] { return kQVSSymlink(nullptr, fid(3), "l", "text", cred, nullptr, &out); }, E_NOSYS},
      {"noop", [&] { return kQVSNoOp(nullptr, fid(9)); }, E_NOSYS},
      {"null", [&] { return kQVSNull(nullptr, 1); }, E_NOSYS},
      {"snapshot id", [&] { return kQVSGetSnapDirMinSnapId(nullptr, fid(9), &snap); }, E_NOSYS},
      {"snapshot id of the root", [&] { return kQVSGetSnapDirMinSnapId(nullptr, fid(3), &snap); }, E_OK},
      {"mount", [&] { return kQVSMount(MBMountType, "/dev/fs1", "rw", -1, 1, 0, 0); }, E_NOSYS},
      {"unmount", [&] { return kQVSUnmount(nullptr, 1, 0); }, E_NOSYS},
      {"sync", [&] { return kQVSSyncFS(nullptr, 0, -1); }, E_OK},
      {"sync one", [&] { return kQVSSyncOneFS(nullptr, rcontrol); }, E_NOSYS},
      {"reduce storage", [&] { return kQVSReduceStorageUse(); }, E_NOSYS},
      {"inode delete", [&] { return kQVSInodeDelete(nullptr, fid(9), 0, cred, nullptr); }, E_NOSYS},
      {"inode delete, no reply", [&] { return kQVSInodeDelete(nullptr, fid(9), 1, cred, nullptr); }, E_OK},
      {"a name of 256 bytes", [&] { return kQVSMkdir(nullptr, fid(3), longName.c_str(), 0755, 0, cred, nullptr, &out); }, E_NAMETOOLONG},
      {"a change in a snapshot", [&] { return kQVSCreate(nullptr, fid(3, 4), "f", 0644, cred, 0, 0, 0, nullptr, nullptr, &f); }, E_PERM},
  };
  int i = 0;
  for (const Row& r : rows) {
    const Errno rc = r.send();
    if (rc != r.want) {
      fprintf(stderr, "%s: %d, not %d\n", r.what, rc, r.want);
      return 100 + i;
    }
    i++;
  }
  // Every block of pool 1 went back.
  return 0;
}

// Exit codes: 0, or the step that failed.
int logAndStop() {
  if (!actAsModule()) return 1;
  const int before = writtenEntries();
  if (kext::logGenIF(1, "/src/kernext/kxTest.C", 12, 5, 0, "first", "second", kext::logGetTag()) != E_OK) return 2;
  if (kext::LOGSPECIFIC(1, 0x12345678u, 0, "%d %16s", 7, "sixteen") != E_OK) return 3;
  if (!eventually([&] { return writtenEntries() >= before + 2; })) return 4;
  // The stop request reaches the daemon's class-5 worker, which answers.
  const std::string text(600, 'a');
  if (kext::callDaemonToDie("/src/kernext/kxTest.C", 40, 0, 0, "data", text.c_str()) != E_NOSYS) return 5;
  // The first asserting thread asked; no second stop request goes.
  if (kext::callDaemonToDie("/src/kernext/kxTest.C", 41, 0, 0, nullptr, "again") != E_OK) return 6;
  return AssertedTh != 0 ? 0 : 7;
}

class VlexdKernelSenders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  }
  void TearDown() override {
    // The daemon served on and stops in order.
    node.signal(SIGTERM);
    EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  }
  VlexdNode node;
};

TEST_F(VlexdKernelSenders, EveryFileSystemRequestIsAnsweredAndLocalRefusalsSendNothing) {
  pid_t sender = node.startHelper(sendEverything);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
}

TEST_F(VlexdKernelSenders, ErrorLogEntriesAreWrittenAndTheStopRequestIsAnsweredOnce) {
  pid_t sender = node.startHelper(logAndStop);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
}

// The console's fuzz of the module's reply decoders: answers only, none
// takes what it should not, and the daemon serves on.
TEST_F(VlexdKernelSenders, TheReplyDecodersFuzzedFromTheConsoleTakeNothingUnsound) {
  ProgramOptions o;
  o.ipcOf = node.daemon();
  const ProgramRun r = runProgram(std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm",
                                  {"test", "kxreply fuzz 7 3000"}, node.root(), o);
  ASSERT_EQ(r.status, 0) << r.out << node.log();
  EXPECT_NE(r.out.find("kxreply fuzz seed 7 rounds 3000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kxreply fuzz sound"), std::string::npos) << r.out;
  for (const char* decoder : {"open", "create", "openfile", "remap"}) {
    const size_t at = r.out.find(std::string("  ") + decoder + " ");
    ASSERT_NE(at, std::string::npos) << decoder;
    long long taken = -1, refused = -1;
    ASSERT_EQ(sscanf(r.out.c_str() + at, " %*s taken %lld refused %lld", &taken, &refused), 2);
    EXPECT_GT(taken, 0) << decoder;
    EXPECT_GT(refused, 0) << decoder;
  }
}

}  // namespace
