// The quota-exemption mask a worker runs a kernel request with: the
// requests that make or grow files take it from their caller's ids (bit 0
// user id 0, bit 1 group id 0) or from the mask word their record carries;
// removals keep the 7 every request starts with. The mask is set before
// the record's file system is looked up, so records that name none show it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "classes/basic/ExtCred.h"
#include "openfile/handlers/OpenRequests.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tests/kernext/MailboxWorld.h"

namespace {

using namespace mbtest;

std::atomic<int64_t> seenMask{-2};

// The real handler, then the mask the worker was left with.
template <void (*Handler)(Mailbox*)>
void probe(Mailbox* mb) {
  Handler(mb);
  seenMask = Mailbox::quotaMask();
}

// A record that names no file system in use (nor an instance of ours).
StripeGroup* const NoFs = reinterpret_cast<StripeGroup*>(uintptr_t(0x40));

template <typename Parms>
void callerIs(Parms* p, uint32_t uid, uint32_t gid) {
  p->sgP = NoFs;
  p->credArea.uid = uid;
  p->credArea.gid = gid;
  p->credArea.ngroups = 0;
  p->credP = &p->credArea;
}

// One type's registration, and how a record of it is filled for a caller
// of uid and gid whose record carries mask.
struct Type {
  const char* name;
  MailboxMsgType type;
  void (*handler)(Mailbox*);
  int size;
  void (*fill)(char* parms, uint32_t uid, uint32_t gid, uint32_t mask);
  enum { Caller, Record, Worker } from;
};

template <typename Parms>
constexpr int recordSize() {
  return int(sizeof(Mailbox) + sizeof(Parms));
}

template <typename Parms>
void fillCaller(char* parms, uint32_t uid, uint32_t gid, uint32_t) {
  callerIs(reinterpret_cast<Parms*>(parms), uid, gid);
}

const Type Types[] = {
    {"open", MBOpenFileType, probe<HandleMBOpenFile>, recordSize<MBOpenFileParms>(), fillCaller<MBOpenFileParms>,
     Type::Caller},
    {"create", MBCreateFileType, probe<HandleMBCreateFile>, recordSize<MBCreateFileParms>(),
     fillCaller<MBCreateFileParms>, Type::Caller},
    {"link", MBLinkFileType, probe<HandleMBLinkFile>, recordSize<MBLinkFileParms>(), fillCaller<MBLinkFileParms>,
     Type::Caller},
    {"mkdir", MBMkdirType, probe<HandleMBMkdir>, recordSize<MBMkdirParms>(), fillCaller<MBMkdirParms>,
     Type::Caller},
    {"rename", MBRenameType, probe<HandleMBRename>, recordSize<MBRenameParms>(), fillCaller<MBRenameParms>,
     Type::Caller},
    {"symlink", MBSymlinkType, probe<HandleMBSymlink>, recordSize<MBSymlinkParms>(), fillCaller<MBSymlinkParms>,
     Type::Caller},
    {"inode delete", MBInodeDeleteType, probe<HandleMBInodeDelete>, recordSize<MBInodeDeleteParms>(),
     fillCaller<MBInodeDeleteParms>, Type::Caller},
    {"remove", MBRemoveFileType, probe<HandleMBRemoveFile>, recordSize<MBRemoveFileParms>(),
     fillCaller<MBRemoveFileParms>, Type::Worker},
    {"rmdir", MBRmdirType, probe<HandleMBRmdir>, recordSize<MBRmdirParms>(), fillCaller<MBRmdirParms>,
     Type::Worker},
    {"fsync", MBFSyncFileType, probe<HandleMBFSyncFile>, recordSize<MBFSyncFileParms>(),
     [](char* parms, uint32_t, uint32_t, uint32_t mask) {
       auto* p = reinterpret_cast<MBFSyncFileParms*>(parms);
       p->sgP = NoFs;
       p->rangeStart = 0;
       p->rangeEnd = -1;
       p->quotaMask = mask;
     },
     Type::Record},
    {"ftrunc", MBFTruncFileType, probe<HandleMBFTruncFile>, recordSize<MBFTruncFileParms>(),
     [](char* parms, uint32_t, uint32_t, uint32_t mask) {
       auto* p = reinterpret_cast<MBFTruncFileParms*>(parms);
       p->instanceP = nullptr;
       p->quotaMask = mask;
     },
     Type::Record},
};

// The mask the worker ran one request of t with, -1 when it could not be
// sent.
int64_t maskOf(const Type& t, uint32_t uid, uint32_t gid, uint32_t mask) {
  int64_t seen = -1;
  KernelThread k([&] {
    KernelOperation op;
    if (op.kBegin(nullptr, 0, PudDeclNone, 0) != E_OK) return;
    op.waitMBUsageRight();
    KernelMailbox* mb = nullptr;
    if (KernelMailbox::getFree(&op, MBKernelWorker, 1, &mb, t.type) != E_OK) return;
    memset(mb->parms(), 0, size_t(t.size) - sizeof(Mailbox));
    t.fill(mb->parms(), uid, gid, mask);
    seenMask = -2;
    if (mb->sendToDaemonWithReply() != E_OK) return;
    seen = seenMask.load();
    mb->kFree();
  });
  k.join();
  return seen;
}

class QuotaMaskTest : public ModuleAndDaemon {};

TEST_F(QuotaMaskTest, EachRequestRunsWithTheMaskOfItsCallerOrItsRecord) {
  start(2, [] {
    for (const Type& t : Types) Mailbox::registerHandler(t.type, MBKernelWorker, t.handler, t.size, ThNameTestThread, sendReply);
  });
  struct Caller {
    uint32_t uid, gid, mask;
    int64_t fromIds, fromRecord;
  } callers[] = {
      {0, 0, 0, 3, 0},
      {0, 100, 1, 1, 1},
      {100, 0, 2, 2, 2},
      {100, 100, 3, 0, 3},
      // Only the two bits with a meaning are taken from a record.
      {100, 100, 0xFFFFFFFFu, 0, 3},
  };
  for (const Type& t : Types) {
    for (const Caller& c : callers) {
      SCOPED_TRACE(std::string(t.name) + " uid " + std::to_string(c.uid) + " gid " + std::to_string(c.gid) +
                   " mask " + std::to_string(c.mask));
      const int64_t want = t.from == Type::Caller ? c.fromIds : t.from == Type::Record ? c.fromRecord : 7;
      EXPECT_EQ(maskOf(t, c.uid, c.gid, c.mask), want);
    }
  }
}

}  // namespace
