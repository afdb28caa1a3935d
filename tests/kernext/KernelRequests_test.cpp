// The module's requests to the daemon, with the module loaded in-process and
// the daemon's mailboxes beside it. The daemon's side of each type is a
// handler of the test that keeps what arrived (the record, the credential
// and the texts where the record's pointers name them) and answers as the
// row asks: what the senders put where, what they refuse before any
// request, and what they take of a reply.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "tasking/ipc/KernelReplies.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tests/kernext/MailboxWorld.h"
#include "tests/support/LogWait.h"

namespace {

using namespace mbtest;
using namespace kext;

// What the daemon's side saw of the last request of each type.
struct Seen {
  std::mutex m;
  int calls[N_MAILBOX_MSG_TYPES] = {};
  std::vector<uint8_t> record[N_MAILBOX_MSG_TYPES];
  std::vector<uint8_t> cred;   // the credential where credP named it
  bool credInArea = false;
  std::string text;            // a name or link text where a pointer named it
  bool textInRecord = false;
  int poolBytes = 0;           // pool 1's bytes in use while it was handled
  // Answers.
  Errno answer = E_OK;
  std::atomic<bool> hold{false};  // the handler waits until this is false
  std::atomic<bool> handled{false};
  int remapDelta = 0;          // added to every remapped id
  int remapGroupsOut = -1;     // the group count the daemon leaves; -1 unchanged
  bool remapMovesPointer = false;
} seen;

StoragePool* kernelPool() { return storagePool(KernelPoolId); }

template <typename P>
P last(MailboxMsgType t) {
  std::lock_guard<std::mutex> g(seen.m);
  P p{};
  if (seen.record[t].size() == sizeof p) memcpy(static_cast<void*>(&p), seen.record[t].data(), sizeof p);
  return p;
}

int callsOf(MailboxMsgType t) {
  std::lock_guard<std::mutex> g(seen.m);
  return seen.calls[t];
}

void keepCred(const ext_cred_t* area, const ext_cred_t* credP) {
  seen.credInArea = credP == area;
  const size_t len = extCredLength(credP->ngroups);
  seen.cred.assign(reinterpret_cast<const uint8_t*>(credP), reinterpret_cast<const uint8_t*>(credP) + len);
}

template <typename P>
void keep(Mailbox* mb) {
  std::lock_guard<std::mutex> g(seen.m);
  auto* p = reinterpret_cast<P*>(mb->parms());
  seen.calls[mb->msgType]++;
  seen.record[mb->msgType].assign(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + sizeof *p);
  if constexpr (requires { p->credP; }) keepCred(&p->credArea, p->credP);
  seen.poolBytes = kernelPool()->bytesInUse;
}

// Keeps the record and answers with seen.answer.
template <typename P>
void answer(Mailbox* mb) {
  keep<P>(mb);
  auto* p = reinterpret_cast<P*>(mb->parms());
  if constexpr (requires { p->result; }) p->result = seen.answer;
}

// An instance of the test: its flag byte and oplock mode.
struct TestInstance {
  uint8_t flags = 0;
  int oplock = 0;
};
TestInstance* openInstance = nullptr;

void openHandler(Mailbox* mb) {
  answer<MBOpenFileParms>(mb);
  auto* p = reinterpret_cast<MBOpenFileParms*>(mb->parms());
  p->instanceP = reinterpret_cast<OpenInstance*>(openInstance);
  p->fid.gen = 2;
}

void mkdirHandler(Mailbox* mb) {
  answer<MBMkdirParms>(mb);
  auto* p = reinterpret_cast<MBMkdirParms*>(mb->parms());
  p->newDir = FileUID{0, 4711, 9};
}

void symlinkHandler(Mailbox* mb) {
  answer<MBSymlinkParms>(mb);
  auto* p = reinterpret_cast<MBSymlinkParms*>(mb->parms());
  std::lock_guard<std::mutex> g(seen.m);
  seen.textInRecord = p->linkTextP >= p->text && p->linkTextP < p->text + sizeof p->text;
  seen.text = p->linkTextP;
  p->newLink = FileUID{0, 4712, 3};
}

void mountHandler(Mailbox* mb) {
  answer<MBMountParms>(mb);
  auto* p = reinterpret_cast<MBMountParms*>(mb->parms());
  std::lock_guard<std::mutex> g(seen.m);
  seen.text = std::string(p->devNameP) + "|" + p->optionsP;
  seen.textInRecord = p->optionsP == p->devNameP + strlen(p->devNameP) + 1;
}

void inodeDeleteHandler(Mailbox* mb) {
  keep<MBInodeDeleteParms>(mb);
  waitUntil([] { return !seen.hold.load(); });
  seen.handled = true;
}

void getSnapHandler(Mailbox* mb) {
  answer<MBGetSnapDirMinSnapIdParms>(mb);
  reinterpret_cast<MBGetSnapDirMinSnapIdParms*>(mb->parms())->minSnapId = 17;
}

void remapCredHandler(Mailbox* mb) {
  keep<MBRemapCredentialsParms>(mb);
  auto* p = reinterpret_cast<MBRemapCredentialsParms*>(mb->parms());
  {
    std::lock_guard<std::mutex> g(seen.m);
    seen.text = p->envP ? std::string(p->envP, static_cast<size_t>(p->envLen)) : "(null)";
    seen.textInRecord = p->envLen == 0;
  }
  ext_cred_t* c = p->credP;
  c->uid += seen.remapDelta;
  c->gid += seen.remapDelta;
  for (int i = 0; i < c->ngroups; i++) c->groups[i] += seen.remapDelta;
  if (seen.remapGroupsOut >= 0) c->ngroups = static_cast<uint16_t>(seen.remapGroupsOut);
  // A daemon that points the credential elsewhere: at the record itself.
  if (seen.remapMovesPointer) p->credP = reinterpret_cast<ext_cred_t*>(p);
  p->result = seen.answer;
}

void remapStatHandler(Mailbox* mb) {
  answer<MBRemapStatIDPairParms>(mb);
  auto* p = reinterpret_cast<MBRemapStatIDPairParms*>(mb->parms());
  p->uid += seen.remapDelta;
  p->gid += seen.remapDelta;
}

template <typename P>
constexpr int sizeOf() {
  return static_cast<int>(sizeof(Mailbox) + sizeof(P));
}

void registerTypes() {
  auto reg = [](MailboxMsgType t, MailboxAllocType c, void (*h)(Mailbox*), int size,
                MailboxMsgDisposition d = sendReply) {
    Mailbox::registerHandler(t, c, h, size, ThNameTestThread, d);
  };
  reg(MBOpenFileType, MBKernelWorker, openHandler, sizeOf<MBOpenFileParms>());
  reg(MBCloseFileType, MBKernelWorker, answer<MBCloseFileParms>, sizeOf<MBCloseFileParms>());
  reg(MBFTruncFileType, MBKernelWorker, answer<MBFTruncFileParms>, sizeOf<MBFTruncFileParms>());
  reg(MBCreateFileType, MBKernelWorker, answer<MBCreateFileParms>, sizeOf<MBCreateFileParms>());
  reg(MBCreateMixType, MBKernelWorker, answer<MBCreateMixParms>, sizeOf<MBCreateMixParms>());
  reg(MBLinkFileType, MBKernelWorker, answer<MBLinkFileParms>, sizeOf<MBLinkFileParms>());
  reg(MBMkdirType, MBKernelWorker, mkdirHandler, sizeOf<MBMkdirParms>());
  reg(MBRmdirType, MBKernelWorker, answer<MBRmdirParms>, sizeOf<MBRmdirParms>());
  reg(MBRenameType, MBKernelWorker, answer<MBRenameParms>, sizeOf<MBRenameParms>());
  reg(MBRemoveFileType, MBKernelWorker, answer<MBRemoveFileParms>, sizeOf<MBRemoveFileParms>());
  reg(MBSymlinkType, MBKernelWorker, symlinkHandler, sizeOf<MBSymlinkParms>());
  reg(MBNullType, MBKernelWorker, answer<MBNullParms>, sizeOf<MBNullParms>());
  reg(MBNoOpType, MBKernelWorker, answer<MBNoOpParms>, sizeOf<MBNoOpParms>());
  reg(MBMountType, MBKernelWorker, mountHandler, sizeOf<MBMountParms>());
  reg(MBUnmountType, MBKernelWorker, answer<MBUnmountParms>, sizeOf<MBUnmountParms>());
  reg(MBSyncType, MBKernelSync, keep<MBSyncParms>, sizeOf<MBSyncParms>(), freeMailbox);
  reg(MBSyncOneType, MBKernelWorker, answer<MBSyncOneParms>, sizeOf<MBSyncOneParms>());
  reg(MBReduceStorageUseType, MBKernelWorker, answer<MBReduceStorageUseParms>,
      sizeOf<MBReduceStorageUseParms>());
  reg(MBInodeDeleteType, MBKernelWorker, inodeDeleteHandler, sizeOf<MBInodeDeleteParms>());
  reg(MBInodeDeleteNoReplyType, MBKernelWorker, inodeDeleteHandler, sizeOf<MBInodeDeleteParms>(),
      freeMailbox);
  reg(MBGetSnapDirMinSnapIdType, MBKernelWorker, getSnapHandler, sizeOf<MBGetSnapDirMinSnapIdParms>());
  reg(MB_REMAP_CREDENTIALS, MBKernelWorker, remapCredHandler, sizeOf<MBRemapCredentialsParms>());
  reg(MB_REMAP_STAT_ID_PAIR, MBKernelWorker, remapStatHandler, sizeOf<MBRemapStatIDPairParms>());
}

// A credential of n groups, 12 + 4 n bytes (in words of its own, never
// fewer than a whole ext_cred_t).
struct Cred {
  explicit Cred(int n, uint32_t uid = 1000, uint32_t gid = 100)
      : words(std::max<size_t>(3 + n, sizeof(ext_cred_t) / 4)) {
    c()->uid = uid;
    c()->gid = gid;
    c()->ngroups = static_cast<uint16_t>(n);
    for (int i = 0; i < n; i++) c()->groups[i] = 500 + i;
  }
  ext_cred_t* c() { return reinterpret_cast<ext_cred_t*>(words.data()); }
  std::vector<uint32_t> words;
};

FileUID fid(uint32_t inode, int32_t snap = 0) {
  FileUID f;
  f.snapId = snap;
  f.inodeNum = inode;
  f.gen = 1;
  return f;
}

const KxInstanceView instanceView = {
    [](OpenInstance* oi) { return &reinterpret_cast<TestInstance*>(oi)->flags; },
    [](OpenInstance* oi) { return reinterpret_cast<TestInstance*>(oi)->oplock; },
    nullptr,
    nullptr,
    nullptr,
    sizeof(TestInstance),
};

class KernelRequests : public ModuleAndDaemon {
 protected:
  void SetUp() override {
    ModuleAndDaemon::SetUp();
    ASSERT_TRUE(kernelPool_.ok());
    registerStoragePool(&kernelPool_.pool);
    {
      std::lock_guard<std::mutex> g(seen.m);
      for (int& c : seen.calls) c = 0;
      for (auto& r : seen.record) r.clear();
      seen.cred.clear();
      seen.text.clear();
    }
    seen.answer = E_OK;
    seen.hold = false;
    seen.handled = false;
    seen.remapDelta = 0;
    seen.remapGroupsOut = -1;
    seen.remapMovesPointer = false;
    kxSetInstanceView(&instanceView);
    start(4, registerTypes);
  }
  void TearDown() override {
    kxSetInstanceView(nullptr);
    ModuleAndDaemon::TearDown();
    unregisterStoragePool(KernelPoolId);
  }
  // body on a kernel thread; its result.
  template <typename F>
  Errno onKernel(F body) {
    Errno rc = -1;
    KernelThread k([&] { rc = body(); });
    k.join();
    return rc;
  }
  MappedPool kernelPool_{KernelPoolId, 16 << 20, 1 << 20};
};

// ---- What the senders refuse before any request, and what fits where.

TEST_F(KernelRequests, NamesOfAtMost255BytesAreSentAndLongerOnesRefusedBeforeAnyRequest) {
  Cred cred(0);
  const std::string ok(255, 'n'), tooLong(256, 'n');
  FileUID newDir{};
  struct Row {
    const char* what;
    std::function<Errno(const std::string&)> send;
    MailboxMsgType type;
  } rows[] = {
      {"mkdir", [&](const std::string& n) { return kQVSMkdir(nullptr, fid(3), n.c_str(), 0755, 0, cred.c(), nullptr, &newDir); }, MBMkdirType},
      {"create", [&](const std::string& n) { FileUID f = fid(0); return kQVSCreate(nullptr, fid(3), n.c_str(), 0644, cred.c(), 0, 0, 0, nullptr, nullptr, &f); }, MBCreateFileType},
      {"link", [&](const std::string& n) { return kQVSLink(nullptr, fid(3), n.c_str(), fid(9), cred.c(), nullptr); }, MBLinkFileType},
      {"rmdir", [&](const std::string& n) { return kQVSRmdir(nullptr, fid(3), n.c_str(), fid(9), cred.c()); }, MBRmdirType},
      {"remove", [&](const std::string& n) { return kQVSRemove(nullptr, fid(3), n.c_str(), fid(9), cred.c(), 0); }, MBRemoveFileType},
      {"rename old", [&](const std::string& n) { return kQVSRename(nullptr, fid(3), n.c_str(), fid(9), fid(3), "b", fid(10), cred.c()); }, MBRenameType},
      {"rename new", [&](const std::string& n) { return kQVSRename(nullptr, fid(3), "a", fid(9), fid(3), n.c_str(), fid(10), cred.c()); }, MBRenameType},
      {"symlink", [&](const std::string& n) { return kQVSSymlink(nullptr, fid(3), n.c_str(), "t", cred.c(), nullptr, &newDir); }, MBSymlinkType},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const int before = callsOf(r.type);
    EXPECT_EQ(onKernel([&] { return r.send(tooLong); }), E_NAMETOOLONG);
    EXPECT_EQ(callsOf(r.type), before) << "refused before any request";
    EXPECT_EQ(onKernel([&] { return r.send(ok); }), E_OK);
    EXPECT_EQ(callsOf(r.type), before + 1);
  }
  EXPECT_EQ(strlen(last<MBMkdirParms>(MBMkdirType).name), 255u);
  EXPECT_EQ(std::string(last<MBRenameParms>(MBRenameType).tgtName), ok);
}

TEST_F(KernelRequests, ThirtyTwoGroupsTravelInTheRecordAndThirtyThreeInABlockFreedAfterTheReply) {
  for (int n : {0, 32, 33, 200}) {
    SCOPED_TRACE(n);
    Cred cred(n);
    FileUID f = fid(0);
    const int idle = kernelPool()->bytesInUse;
    ASSERT_EQ(onKernel([&] { return kQVSCreate(nullptr, fid(3), "f", 0644, cred.c(), 1, 2, 3, nullptr, nullptr, &f); }),
              E_OK);
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.credInArea, n <= 32);
    ASSERT_EQ(seen.cred.size(), extCredLength(n));
    EXPECT_EQ(memcmp(seen.cred.data(), cred.words.data(), seen.cred.size()), 0) << "the groups whole";
    if (n > 32) {
      EXPECT_GE(seen.poolBytes, idle + int(extCredLength(n))) << "a block of the pool";
    }
    EXPECT_EQ(kernelPool()->bytesInUse, idle) << "given back after the reply";
  }
}

TEST_F(KernelRequests, ASymlinkOf512BytesStaysInTheRecordAndOneMoreMovesTheTextToABlock) {
  Cred cred(1);
  const std::string name(200, 'a');
  // With both NULs the name and the text take 512 bytes.
  const std::string fits(512 - 201 - 1, 't'), over(512 - 201, 't');
  FileUID link{};
  for (const std::string* text : {&fits, &over}) {
    const int idle = kernelPool()->bytesInUse;
    ASSERT_EQ(onKernel([&] { return kQVSSymlink(nullptr, fid(3), name.c_str(), text->c_str(), cred.c(), nullptr, &link); }),
              E_OK);
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.textInRecord, text == &fits);
    EXPECT_EQ(seen.text, *text);
    EXPECT_EQ(kernelPool()->bytesInUse, idle);
  }
  EXPECT_EQ(std::string(last<MBSymlinkParms>(MBSymlinkType).text), name);
}

TEST_F(KernelRequests, MkdirAndSymlinkHandBackTheFileIdEvenWhenTheDaemonFails) {
  Cred cred(0);
  seen.answer = E_EXIST;
  FileUID dir{}, link{};
  EXPECT_EQ(onKernel([&] { return kQVSMkdir(nullptr, fid(3), "d", 0755, 0, cred.c(), nullptr, &dir); }), E_EXIST);
  EXPECT_EQ(dir.inodeNum, 4711u);
  EXPECT_EQ(onKernel([&] { return kQVSSymlink(nullptr, fid(3), "l", "t", cred.c(), nullptr, &link); }), E_EXIST);
  EXPECT_EQ(link.inodeNum, 4712u);
}

TEST_F(KernelRequests, ChangesUnderASnapshotAndTheRootsSnapshotIdAreAnsweredWithoutARequest) {
  Cred cred(0);
  FileUID f = fid(0);
  EXPECT_EQ(onKernel([&] { return kQVSCreate(nullptr, fid(3, 2), "f", 0644, cred.c(), 0, 0, 0, nullptr, nullptr, &f); }),
            E_PERM);
  EXPECT_EQ(onKernel([&] { return kQVSLink(nullptr, fid(3), "l", fid(9, 2), cred.c(), nullptr); }), E_PERM)
      << "a link to a file of a snapshot";
  EXPECT_EQ(onKernel([&] { return kQVSRename(nullptr, fid(3), "a", fid(9), fid(5, 1), "b", fid(10), cred.c()); }),
            E_PERM);
  EXPECT_EQ(callsOf(MBCreateFileType) + callsOf(MBLinkFileType) + callsOf(MBRenameType), 0);
  int snap = -1;
  EXPECT_EQ(onKernel([&] { return kQVSGetSnapDirMinSnapId(nullptr, fid(3), &snap); }), E_OK);
  EXPECT_EQ(snap, 0);
  EXPECT_EQ(callsOf(MBGetSnapDirMinSnapIdType), 0);
  EXPECT_EQ(onKernel([&] { return kQVSGetSnapDirMinSnapId(nullptr, fid(40), &snap); }), E_OK);
  EXPECT_EQ(snap, 17);
}

TEST_F(KernelRequests, ASyncWithEverySyncMailboxBusyFailsAtOnceWith41AndSendsNothing) {
  std::vector<KernelMailbox*> taken;
  Errno rc = onKernel([&] {
    for (KernelMailbox* mb = nullptr; KernelMailbox::getFree(nullptr, MBKernelSync, 0, &mb, MBSyncType) == E_OK;)
      taken.push_back(mb);
    return kQVSSyncFS(nullptr, 0, -1);
  });
  EXPECT_EQ(rc, E_WOULDBLOCK);
  EXPECT_EQ(taken.size(), 3u);
  onKernel([&] {
    for (KernelMailbox* mb : taken) mb->kFree();
    return E_OK;
  });
  EXPECT_EQ(callsOf(MBSyncType), 0);
  EXPECT_EQ(onKernel([] { return kQVSSyncFS(nullptr, 1, 4); }), E_OK);
  ASSERT_TRUE(eventually([] { return callsOf(MBSyncType) == 1; }));
  const MBSyncParms p = last<MBSyncParms>(MBSyncType);
  EXPECT_EQ(p.syncArg, 1);
  EXPECT_EQ(p.fsId, 4);
}

TEST_F(KernelRequests, AnInodeDeleteWithoutReplyReturnsOnceQueued) {
  Cred cred(2);
  seen.hold = true;
  EXPECT_EQ(onKernel([&] { return kQVSInodeDelete(nullptr, fid(77), 1, cred.c(), nullptr); }), E_OK);
  EXPECT_FALSE(seen.handled) << "returned before the daemon finished";
  ASSERT_TRUE(eventually([] { return callsOf(MBInodeDeleteNoReplyType) == 1; }));
  seen.hold = false;
  ASSERT_TRUE(eventually([] { return seen.handled.load(); }));
  EXPECT_EQ(last<MBInodeDeleteParms>(MBInodeDeleteNoReplyType).fid.inodeNum, 77u);
  // One whose credential needs a block waits for the reply that frees it.
  Cred many(40);
  const int idle = kernelPool()->bytesInUse;
  EXPECT_EQ(onKernel([&] { return kQVSInodeDelete(nullptr, fid(78), 1, many.c(), nullptr); }), E_OK);
  EXPECT_EQ(callsOf(MBInodeDeleteType), 1);
  EXPECT_EQ(kernelPool()->bytesInUse, idle);
}

TEST_F(KernelRequests, OpenSetsTheAtimeFlagOnlyForAWritableMountWithoutNoatimeAndCloseTellsWrites) {
  TestInstance inst;
  openInstance = &inst;
  orvoVfsData_t rw{}, noatime{}, ro{};
  char rwOpts[] = "rw", noOpts[] = "rw,noatime", roOpts[] = "ro";
  rw.options = rwOpts;
  noatime.options = noOpts;
  ro.options = roOpts;
  ro.flags = VFS_READ_ONLY;
  struct Row {
    orvoVfsData_t* vfs;
    cxiContext_t ctx;
    bool atime;
  } rows[] = {{&rw, 0, true}, {&rw, 4, false}, {&noatime, 0, false}, {&ro, 3, false}, {&rw, 3, true}};
  Cred cred(0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ctx);
    inst.flags = r.atime ? 0 : uint8_t(OI_ATIME_ON_READ | 0x80);
    FileUID f = fid(20);
    OpenInstance* oi = nullptr;
    ASSERT_EQ(onKernel([&] {
                KernelOperation op;
                op.callerContext = r.ctx;
                return kQVSOpen(&op, &f, 2, &oi, cred.c(), r.vfs, 0, 1, nullptr);
              }),
              E_OK);
    EXPECT_EQ(oi, reinterpret_cast<OpenInstance*>(&inst));
    EXPECT_EQ((inst.flags & OI_ATIME_ON_READ) != 0, r.atime);
    EXPECT_EQ(f.gen, 2u) << "the generation the daemon's open found";
  }
  EXPECT_EQ(last<MBOpenFileParms>(MBOpenFileType).openMode, 1);
  EXPECT_EQ(last<MBOpenFileParms>(MBOpenFileType).openFlags, 2);
  // Close: the has-written bit of the instance goes to the daemon.
  inst.flags = OI_HAS_WRITTEN;
  VLEXVInfo vinfo{};
  vinfo.instanceP = reinterpret_cast<OpenInstance*>(&inst);
  EXPECT_EQ(onKernel([&] { return kQVSClose(nullptr, &vinfo, 1); }), E_OK);
  EXPECT_EQ(last<MBCloseFileParms>(MBCloseFileType).closeFlags, 1 | MBCloseHasWritten);
  inst.flags = 0;
  EXPECT_EQ(onKernel([&] { return kQVSClose(nullptr, &vinfo, 3); }), E_OK);
  EXPECT_EQ(last<MBCloseFileParms>(MBCloseFileType).closeFlags, 1);
  openInstance = nullptr;
}

// The truncate request names the instance, not the file: a file of a
// snapshot is refused before any request, and the daemon's answer (681 to
// start again among them) is the result.
TEST_F(KernelRequests, ATruncateSendsTheInstanceSizeAndSizeCheckAndRefusesASnapshotsFileFirst) {
  TestInstance inst;
  auto* oi = reinterpret_cast<OpenInstance*>(&inst);
  Cred user(0), root(0, 0, 7);
  EXPECT_EQ(onKernel([&] { return kQVSFtrunc(nullptr, fid(20, 1), oi, 2, 10, user.c(), 0, 0); }), E_PERM);
  EXPECT_EQ(callsOf(MBFTruncFileType), 0);
  const struct {
    const char* what;
    ext_cred_t* cred;
    int64_t size;
    int checkSize;
    int64_t expected;
    Errno answer;
    uint32_t rootBits;
  } rows[] = {
      {"a user's shrink", user.c(), 12345, 0, 0, E_OK, 0},
      {"root's growth past 4 GiB with a size check", root.c(), int64_t(5) << 32, 1, 777, E_OK, 1},
      {"the daemon asks to start again", user.c(), 0, 0, 0, E_SIZE_CHANGED, 0},
      {"the daemon refuses", user.c(), 3, 0, 0, E_ACCES, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    seen.answer = r.answer;
    const int before = callsOf(MBFTruncFileType);
    EXPECT_EQ(onKernel([&] { return kQVSFtrunc(nullptr, fid(20), oi, 0x202, r.size, r.cred, r.checkSize, r.expected); }),
              r.answer);
    EXPECT_EQ(callsOf(MBFTruncFileType), before + 1);
    const MBFTruncFileParms p = last<MBFTruncFileParms>(MBFTruncFileType);
    EXPECT_EQ(p.instanceP, oi);
    EXPECT_EQ(p.flags, 0x202);
    EXPECT_EQ(p.newSize, r.size);
    EXPECT_EQ(p.checkSize, r.checkSize);
    EXPECT_EQ(p.expectedSize, r.expected);
    EXPECT_EQ(p.quotaMask, r.rootBits);
  }
}

TEST_F(KernelRequests, TheMountRequestCarriesDeviceAndOptionsInOneBlockFreedAfterTheReply) {
  const int idle = kernelPool()->bytesInUse;
  EXPECT_EQ(onKernel([] { return kQVSMount(MBMountType, "/dev/fs1", "rw,nfssync", -1, 7, 0, 0); }), E_OK);
  const MBMountParms p = last<MBMountParms>(MBMountType);
  EXPECT_EQ(p.mountId, 7);
  EXPECT_EQ(p.pendingMountId, -1);
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_EQ(seen.text, "/dev/fs1|rw,nfssync");
  EXPECT_TRUE(seen.textInRecord) << "the options right behind the device name";
  EXPECT_EQ(kernelPool()->bytesInUse, idle);
}

// ---- Credential remapping.

TEST_F(KernelRequests, RemappingSendsTheEnvironmentAndTheCredentialAndTakesBackTheRemappedOne) {
  seen.remapDelta = 1000;
  // A calling process with no environment at all.
  const pid_t bare = fork();
  if (bare == 0) {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    char* envp[] = {nullptr};
    execve("/bin/sleep", argv, envp);
    _exit(127);
  }
  ASSERT_TRUE(eventually([&] { return readFile("/proc/" + std::to_string(bare) + "/comm") == "sleep\n"; }));
  CxiCaller caller;
  caller.pid = bare;
  Cred cred(33);
  const std::vector<uint32_t> sent = cred.words;
  EXPECT_EQ(onKernel([&] {
              cxiSetCaller(&caller);
              const Errno rc = kQVSRemapCredentials(nullptr, cred.c());
              cxiSetCaller(nullptr);
              return rc;
            }),
            E_OK);
  kill(bare, SIGKILL);
  waitpid(bare, nullptr, 0);
  const MBRemapCredentialsParms p = last<MBRemapCredentialsParms>(MB_REMAP_CREDENTIALS);
  EXPECT_EQ(p.envP, nullptr);
  EXPECT_EQ(p.envLen, 0);
  EXPECT_EQ(p.pid, bare);
  EXPECT_FALSE(seen.credInArea) << "33 groups travel in a block";
  ASSERT_EQ(cred.c()->ngroups, 33);
  EXPECT_EQ(cred.c()->uid, sent[0] + 1000);
  EXPECT_EQ(cred.c()->groups[32], 500 + 32 + 1000u) << "every group remapped";

  // This process has an environment: it travels whole.
  Cred mine(1);
  EXPECT_EQ(onKernel([&] { return kQVSRemapCredentials(nullptr, mine.c()); }), E_OK);
  const MBRemapCredentialsParms q = last<MBRemapCredentialsParms>(MB_REMAP_CREDENTIALS);
  EXPECT_GT(q.envLen, 0);
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_NE(seen.text.find("PATH="), std::string::npos);
}

TEST_F(KernelRequests, ARemappedCredentialThatOutgrowsWhatWasSentOrMovesIsRefusedAndNothingCopied) {
  struct Row {
    const char* what;
    int groups;
    int groupsOut;
    bool moves;
  } rows[] = {{"more groups in the area", 2, 40, false},
              {"more groups in the block", 33, 34, false},
              {"the pointer moved", 2, -1, true},
              {"fewer groups", 33, 3, false}};
  seen.remapDelta = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    seen.remapGroupsOut = r.groupsOut;
    seen.remapMovesPointer = r.moves;
    Cred cred(r.groups);
    const std::vector<uint32_t> before = cred.words;
    const bool refused = r.moves || r.groupsOut > r.groups;
    EXPECT_EQ(onKernel([&] { return kQVSRemapCredentials(nullptr, cred.c()); }), refused ? E_INVAL : E_OK);
    if (refused) {
      EXPECT_EQ(cred.words, before) << "the caller's credential as it was";
    } else {
      EXPECT_EQ(cred.c()->ngroups, r.groupsOut);
    }
  }
}

TEST_F(KernelRequests, StatIdsMapOnlyTheFirstUserAndGroupAndZeroCountsSendZeros) {
  seen.remapDelta = 7;
  unsigned uids[3] = {10, 11, 12}, gids[2] = {20, 21};
  EXPECT_EQ(onKernel([&] { return kQVSRemapStatIDs(nullptr, 3, uids, 2, gids); }), E_OK);
  EXPECT_EQ(uids[0], 17u);
  EXPECT_EQ(uids[1], 11u);
  EXPECT_EQ(gids[0], 27u);
  EXPECT_EQ(gids[1], 21u);
  MBRemapStatIDPairParms p = last<MBRemapStatIDPairParms>(MB_REMAP_STAT_ID_PAIR);
  EXPECT_EQ(p.nUids, 3);
  EXPECT_EQ(p.nGids, 2);
  EXPECT_EQ(p.uid, 10u) << "the first ids sent";
  EXPECT_EQ(p.gid, 20u);
  EXPECT_EQ(onKernel([&] { return kQVSRemapStatIDs(nullptr, 0, uids, 0, gids); }), E_OK);
  p = last<MBRemapStatIDPairParms>(MB_REMAP_STAT_ID_PAIR);
  EXPECT_EQ(p.uid, 0u) << "zeros sent";
  EXPECT_EQ(p.gid, 0u);
  EXPECT_EQ(uids[0], 17u) << "nothing changed";
  EXPECT_EQ(gids[0], 27u);
}

// ---- The reply decoders over damaged records.

TEST(KernelReplies, DecodersRefuseWhatTheModuleCannotFollowAndNeverCopyPastWhatWasSent) {
  const auto none = [](const void*, size_t) { return false; };
  const auto any = [](const void*, size_t) { return true; };
  MBOpenFileParms open{};
  open.instanceP = reinterpret_cast<OpenInstance*>(0x1000);
  FileUID f{};
  OpenInstance* oi = nullptr;
  EXPECT_EQ(mbreply::open(open, none, &f, &oi), E_INVAL);
  EXPECT_EQ(oi, nullptr);
  EXPECT_EQ(mbreply::open(open, any, &f, &oi), E_OK);
  MBCreateFileParms create{};
  create.flags = 0;
  create.fileP = reinterpret_cast<OpenFile*>(0x2000);
  OpenFile* file = reinterpret_cast<OpenFile*>(1);
  EXPECT_EQ(mbreply::create(create, any, &f, &file, nullptr), E_OK);
  EXPECT_EQ(file, nullptr) << "not asked for";

  // Random records: every decoder answers, and an accepted credential never
  // holds more groups than were sent.
  uint32_t seed = 7;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u; };
  Cred sent(5), block(8);
  int accepted = 0;
  for (int round = 0; round < 20000; round++) {
    MBRemapCredentialsParms p;
    for (size_t i = 0; i < sizeof p; i++) reinterpret_cast<uint8_t*>(&p)[i] = static_cast<uint8_t>(rnd());
    const uint32_t pick = rnd() % 3;
    p.credP = pick == 0 ? &p.credArea : pick == 1 ? block.c() : reinterpret_cast<ext_cred_t*>(uintptr_t(rnd()));
    block.c()->ngroups = static_cast<uint16_t>(rnd() % 9);
    Cred out(8);
    if (mbreply::remapCredentials(p, block.c(), sent.c(), out.c()) == E_OK) {
      accepted++;
      EXPECT_LE(out.c()->ngroups, sent.c()->ngroups);
    }
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
