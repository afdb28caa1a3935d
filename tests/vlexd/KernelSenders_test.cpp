// The module's senders against the real daemon: a process of the node acts
// as the module (its segment, its mailboxes, pool 1 for its blocks) and
// sends every request type of the file-system layer with the module's own
// senders (the truncate request as a raw record). The daemon serves the error log (types 10 and 19), Null, NoOp,
// Malloc, mount and unmount, the mapping query and block address of a
// file (96 and 121, sent as raw records, which refuse an address that names
// no locked file), open, close, inode delete and truncate (which refuse a file system
// or an instance that is not one of the daemon's), and answers every file-system type it does not
// run with 38 (a raw record of each such type); the stop request (98) reaches its single class-5 worker and
// stops it. What the senders refuse locally never reaches it.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "kernext/kxErrorLog.h"
#include "kernext/kxRequests.h"
#include "kernext/kxSharedSegment.h"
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

// A mount record as a faulty module might fill it: its texts where the
// pointers say.
Errno rawMount(MailboxMsgType type, char* dev, char* options) {
  return sendMountRecord(type, 1, dev, options, -1);
}

// A mapping query of the file at address file; *mapped its answer.
Errno rawIsFileMapped(void* file, int32_t* mapped) {
  KernelMailbox* mb = nullptr;
  if (Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MBIsFileMappedType)) return rc;
  auto* p = reinterpret_cast<MBIsFileMappedParms*>(mb->parms());
  p->fileP = static_cast<OpenFile*>(file);
  p->result = E_OK;
  p->mapped = -1;
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = p->result;
  *mapped = p->mapped;
  mb->kFree();
  return rc;
}

// A block address request for block of the file at address file.
Errno rawRetrieveDiskAddr(void* file, int64_t block) {
  KernelMailbox* mb = nullptr;
  if (Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MBRetrieveDiskAddrType)) return rc;
  auto* p = reinterpret_cast<MBRetrieveDiskAddrParms*>(mb->parms());
  p->fileP = static_cast<OpenFile*>(file);
  p->blockNum = block;
  p->result = E_OK;
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = p->result;
  mb->kFree();
  return rc;
}

// A toss of the cached blocks of bytes [start, end] of the file at address
// file.
Errno rawToss(void* file, int64_t start, int64_t end) {
  KernelMailbox* mb = nullptr;
  if (Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MBTossBuffersType)) return rc;
  auto* p = reinterpret_cast<MBTossBuffersParms*>(mb->parms());
  *p = MBTossBuffersParms{static_cast<OpenFile*>(file), start, end, E_NOSYS, 0};
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = p->result;
  mb->kFree();
  return rc;
}

// A truncate request through the instance at address instance.
Errno rawTrunc(void* instance, int64_t size) {
  KernelMailbox* mb = nullptr;
  if (Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MBFTruncFileType)) return rc;
  auto* p = reinterpret_cast<MBFTruncFileParms*>(mb->parms());
  memset(p, 0, sizeof *p);
  p->instanceP = static_cast<OpenInstance*>(instance);
  p->flags = 2;
  p->newSize = size;
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = p->result;
  mb->kFree();
  return rc;
}

// A record of type as a module would send it, zeroed up to its result
// word at resultAt, then filled by fill; the daemon's answer there.
Errno filledRecord(MailboxMsgType type, size_t resultAt, const std::function<void(char*)>& fill) {
  KernelMailbox* mb = nullptr;
  if (Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, type)) return rc;
  memset(mb->parms(), 0, resultAt + sizeof(Errno));
  if (fill) fill(mb->parms());
  auto* result = reinterpret_cast<Errno*>(mb->parms() + resultAt);
  *result = E_OK;
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = *result;
  mb->kFree();
  return rc;
}

Errno rawRecord(MailboxMsgType type, size_t resultAt) { return filledRecord(type, resultAt, nullptr); }

// The sizes PutACL and SetXAttr records carry: refused with 22 when they
// reach past the record's area or the ACL's block, else answered 38 (the
// operation is not run). Exit codes: 0, or 100 + the row that answered
// wrongly.
int sendSizedRecords() {
  if (!actAsModule()) return 1;
  char* block = static_cast<char*>(storagePool(KernelPoolId)->shAlloc(400, mdShort, muGeneral));
  if (block == nullptr) return 2;
  const auto acl = [](int32_t len, const char* at) {
    return [len, at](char* parms) {
      auto* p = reinterpret_cast<MBPutACLParms*>(parms);
      p->aclLen = len;
      p->aclP = const_cast<char*>(at != nullptr ? at : reinterpret_cast<char*>(p->aclArea));
    };
  };
  const auto xattr = [](int16_t count) {
    return [count](char* parms) { reinterpret_cast<MBSetXAttrParms*>(parms)->count = count; };
  };
  const char* outside = reinterpret_cast<const char*>(4096);
  struct Row {
    const char* what;
    MailboxMsgType type;
    std::function<void(char*)> fill;
    Errno want;
  } rows[] = {
      {"an ACL filling the record's area", MBPutACLType, acl(MB_ACL_AREA, nullptr), E_NOSYS},
      {"an ACL a byte longer than the record's area", MBPutACLType, acl(MB_ACL_AREA + 1, nullptr), E_INVAL},
      {"an ACL of negative length", MBPutACLType, acl(-1, nullptr), E_INVAL},
      {"an empty ACL", MBPutACLType, acl(0, nullptr), E_NOSYS},
      {"an ACL in a block of the pool", MBPutACLType, acl(400, block), E_NOSYS},
      {"an ACL past the pool's region", MBPutACLType, acl(INT32_MAX, block), E_INVAL},
      {"an ACL outside the pools", MBPutACLType, acl(8, outside), E_INVAL},
      {"no extended attributes", MBSetXAttrType, xattr(0), E_NOSYS},
      {"16 extended attributes", MBSetXAttrType, xattr(MB_XATTR_MAX), E_NOSYS},
      {"17 extended attributes", MBSetXAttrType, xattr(MB_XATTR_MAX + 1), E_INVAL},
      {"a negative count of extended attributes", MBSetXAttrType, xattr(-1), E_INVAL},
      {"a count of extended attributes with its sign bit", MBSetXAttrType, xattr(INT16_MIN), E_INVAL},
  };
  int i = 0;
  for (const Row& r : rows) {
    const size_t resultAt =
        r.type == MBPutACLType ? offsetof(MBPutACLParms, result) : offsetof(MBSetXAttrParms, result);
    const Errno rc = filledRecord(r.type, resultAt, r.fill);
    if (rc != r.want) {
      fprintf(stderr, "%s: %d, not %d\n", r.what, rc, int(r.want));
      return 100 + i;
    }
    i++;
  }
  storagePool(KernelPoolId)->shFree(block, muGeneral);
  return 0;
}

// The types whose operation the daemon does not run, each answered with
// 38 in its record's result word. Exit codes: 0, or 100 + the row that
// answered wrongly.
int sendNotServed() {
  if (!actAsModule()) return 1;
  const struct {
    MailboxMsgType type;
    size_t resultAt;
  } rows[] = {
      {MBFClearFileType, offsetof(MBFClearFileParms, result)},
      {MBCreateMixType, offsetof(MBCreateMixParms, result)},
      {MBSetBuffgFileType, offsetof(MBSetBuffgFileParms, result)},
      {MBSetZVfattrFileType, offsetof(MBSetZVfattrFileParms, result)},
      {MBAcquireBRTType, offsetof(MBAcquireBRTParms, result)},
      {MBPutACLType, offsetof(MBPutACLParms, result)},
      {MBDioType, offsetof(MBDioParms, result)},
      {MBExpandLastBlockType, offsetof(MBExpandLastBlockParms, result)},
      {MBUpdateMtimeType, offsetof(MBUpdateMtimeParms, result)},
      {MBFPreAllocType, offsetof(MBFPreAllocParms, result)},
      {MBChownType, offsetof(MBChownParms, result)},
      {MBSetXAttrType, offsetof(MBSetXAttrParms, result)},
      {MBRelinquishBRTType, offsetof(MBRelinquishBRTParms, result)},
      {MBSyncOneType, offsetof(MBSyncOneParms, result)},
      {MBCopyDataOnWriteType, offsetof(MBCopyDataOnWriteParms, result)},
      {MBIReadXType, offsetof(MBIReadXParms, result)},
  };
  int i = 0;
  for (const auto& r : rows) {
    const Errno rc = rawRecord(r.type, r.resultAt);
    if (rc != E_NOSYS) {
      fprintf(stderr, "type %d: %d, not %d\n", int(r.type), rc, int(E_NOSYS));
      return 100 + i;
    }
    i++;
  }
  return 0;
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
  // Texts in the module's pool: a device name, and options past their
  // bound with no NUL in the block.
  char* poolText = static_cast<char*>(storagePool(KernelPoolId)->shAlloc(64, mdShort, muGeneral));
  char* unterminated = static_cast<char*>(storagePool(KernelPoolId)->shAlloc(8000, mdShort, muGeneral));
  if (poolText == nullptr || unterminated == nullptr) return 2;
  strcpy(poolText, "/dev/fs1");
  memset(unterminated, 'o', 8000);
  uint8_t iattr[MB_IATTR_BYTES] = {};
  int32_t mapped = 0;
  struct Row {
    const char* what;
    std::function<Errno()> send;
    Errno want;
  } rows[] = {
      {"open in no file system", [&] { return kQVSOpen(nullptr, &f, 1, &oi, cred, nullptr, 0, 0, nullptr); }, E_INVAL},
      {"close of no instance", [&] { return kQVSClose(nullptr, &vinfo, 0); }, E_INVAL},
      {"close of a pool block", [&] {
         VLEXVInfo block{};
         block.instanceP = reinterpret_cast<OpenInstance*>(poolText);
         return kQVSClose(nullptr, &block, 2);
       }, E_INVAL},
      {"create in no file system", [&] { return kQVSCreate(nullptr, fid(3), "f", 0644, cred, 0, 0, 0, &file, &oi, &f); }, E_INVAL},
      {"create mix", [&] { return kQVSCreateMix(nullptr, fid(3), "f", 0, cred, "t", iattr); }, E_NOSYS},
      {"link in no file system", [&] { return kQVSLink(nullptr, fid(3), "l", fid(9), cred, nullptr); }, E_INVAL},
      {"mkdir in no file system", [&] { return kQVSMkdir(nullptr, fid(3), "d", 0755, 0, cred, nullptr, &out); }, E_INVAL},
      {"rmdir in no file system", [&] { return kQVSRmdir(nullptr, fid(3), "d", fid(9), cred); }, E_INVAL},
      {"rename in no file system", [&] { return kQVSRename(nullptr, fid(3), "a", fid(9), fid(3), "b", fid(10), cred); }, E_INVAL},
      {"remove in no file system", [&] { return kQVSRemove(nullptr, fid(3), "a", fid(9), cred, 0); }, E_INVAL},
      {"symlink in no file system", [&] { return kQVSSymlink(nullptr, fid(3), "l", "text", cred, nullptr, &out); }, E_INVAL},
      {"noop", [&] { return kQVSNoOp(nullptr, fid(9)); }, E_OK},
      {"null", [&] { return kQVSNull(nullptr, 1); }, E_OK},
      {"snapshot id", [&] { return kQVSGetSnapDirMinSnapId(nullptr, fid(9), &snap); }, E_NOSYS},
      {"snapshot id of the root", [&] { return kQVSGetSnapDirMinSnapId(nullptr, fid(3), &snap); }, E_OK},
      // The node's cluster has no file system fs1: its open finds no
      // manager.
      {"mount", [&] { return kQVSMount(MBMountType, "/dev/fs1", "rw", -1, 1, 0, 0); }, E_NO_MGR},
      {"mount with a local device", [&] { return kQVSMount(MBMountType, "/dev/fs1", "rw,ldev=/dev/sdb,dev=x", -1, 1, 0, 0); }, E_NO_MGR},
      {"mount with a local device of 257 bytes", [&] { return kQVSMount(MBMountType, "/dev/fs1", ("rw,ldev=" + std::string(257, 'd')).c_str(), -1, 1, 0, 0); }, E_INVAL},
      {"mount with a local device of 256 bytes", [&] { return kQVSMount(MBMountType, "/dev/fs1", ("ldev=" + std::string(256, 'd')).c_str(), -1, 1, 0, 0); }, E_NO_MGR},
      {"mount of no device", [&] { return kQVSMount(MBMountType, "", "rw", -1, 1, 0, 0); }, E_INVAL},
      {"mount of a device outside the pools", [&] { return rawMount(MBMountType, reinterpret_cast<char*>(4096), poolText); }, E_INVAL},
      {"mount without options", [&] { return rawMount(MBMountType, poolText, nullptr); }, E_INVAL},
      {"mount of options past their bound", [&] { return rawMount(MBMountType, poolText, unterminated); }, E_INVAL},
      {"unmount of a file system not known", [&] { return kQVSUnmount(nullptr, 1, 0); }, E_OK},
      {"unmount of id 0", [&] { return kQVSUnmount(nullptr, 0, 0); }, E_INVAL},
      {"sync", [&] { return kQVSSyncFS(nullptr, 0, -1); }, E_OK},
      {"sync of a file system not mounted", [&] { return kQVSSyncFS(nullptr, 1, 5); }, E_OK},
      {"malloc", [&] { return kQVSMalloc(4096, mdTransient); }, E_OK},
      {"malloc, long-lived", [&] { return kQVSMalloc(100000, mdLong); }, E_OK},
      {"malloc of more than a pool gives", [&] { return kQVSMalloc(INT32_MAX, mdTransient); }, E_NOMEM},
      {"malloc of nothing", [&] { return kQVSMalloc(0, mdShort); }, E_NOMEM},
      {"malloc for no duration", [&] { return kQVSMalloc(64, MallocDuration(9)); }, E_INVAL},
      // A file the daemon does not cache counts as mapped.
      {"mapping query of no file", [&] { return rawIsFileMapped(nullptr, &mapped); }, E_INVAL},
      {"mapping query of a pool block", [&] { return rawIsFileMapped(poolText, &mapped); }, E_INVAL},
      {"mapping query of an address outside the pools", [&] { return rawIsFileMapped(reinterpret_cast<void*>(4096), &mapped); }, E_INVAL},
      {"block address of no file", [&] { return rawRetrieveDiskAddr(nullptr, 0); }, E_INVAL},
      {"block address in a pool block", [&] { return rawRetrieveDiskAddr(poolText, 0); }, E_INVAL},
      {"toss of no file", [&] { return rawToss(nullptr, 0, -1); }, E_INVAL},
      {"toss in a pool block", [&] { return rawToss(poolText, 0, 4095); }, E_INVAL},
      {"toss of an address outside the pools", [&] { return rawToss(reinterpret_cast<void*>(4096), 0, 10); }, E_INVAL},
      {"toss of a range ending before its start", [&] { return rawToss(nullptr, 100, 10); }, E_INVAL},
      {"sync one", [&] { return kQVSSyncOneFS(nullptr, rcontrol); }, E_NOSYS},
      {"reduce storage", [&] { return kQVSReduceStorageUse(); }, E_OK},
      {"inode delete in no file system", [&] { return kQVSInodeDelete(nullptr, fid(9), 0, cred, nullptr); }, E_INVAL},
      {"inode delete, no reply", [&] { return kQVSInodeDelete(nullptr, fid(9), 1, cred, nullptr); }, E_OK},
      {"fsync in no file system", [&] { return kQVSFsync(nullptr, 3, 0, 0, -1, cred); }, E_INVAL},
      {"fsync of a range ending before its start", [&] { return kQVSFsync(nullptr, 3, 0, 100, 10, cred); }, E_INVAL},
      {"fsync of a range starting before the file", [&] { return kQVSFsync(nullptr, 3, 0, -5, -1, cred); }, E_INVAL},
      {"truncate of no instance", [&] { return rawTrunc(nullptr, 0); }, E_INVAL},
      {"truncate of a pool block", [&] { return rawTrunc(poolText, 0); }, E_INVAL},
      {"truncate of an address outside the pools", [&] { return rawTrunc(reinterpret_cast<void*>(4096), -1); }, E_INVAL},
      {"a name of 256 bytes", [&] { return kQVSMkdir(nullptr, fid(3), longName.c_str(), 0755, 0, cred, nullptr, &out); }, E_NAMETOOLONG},
      {"a change in a snapshot", [&] { return kQVSCreate(nullptr, fid(3, 4), "f", 0644, cred, 0, 0, 0, nullptr, nullptr, &f); }, E_PERM},
  };
  int i = 0;
  for (const Row& r : rows) {
    mapped = -1;
    const Errno rc = r.send();
    if (rc != r.want || (strstr(r.what, "mapping") != nullptr && mapped != 1)) {
      fprintf(stderr, "%s: %d (mapped %d), not %d\n", r.what, rc, mapped, r.want);
      return 100 + i;
    }
    i++;
  }
  storagePool(KernelPoolId)->shFree(poolText, muGeneral);
  storagePool(KernelPoolId)->shFree(unterminated, muGeneral);
  return 0;
}

// While the daemon takes no requests, the types that check answer 116 and
// run nothing; Null, Malloc and Unmount do not check. Exit codes: 0, or 100
// + the row that answered wrongly.
int sendWhileNotAccepting() {
  if (!actAsModule()) return 1;
  int32_t* accepting = &SharedSegmentBase->acceptingRequests;
  __atomic_store_n(accepting, 0, __ATOMIC_RELEASE);
  struct Row {
    const char* what;
    std::function<Errno()> send;
    Errno want;
  } rows[] = {
      {"null", [] { return kQVSNull(nullptr, 1); }, E_OK},
      {"noop", [] { return kQVSNoOp(nullptr, fid(9)); }, E_STALE},
      {"mount of no device", [] { return kQVSMount(MBMountType, "", "rw", -1, 1, 0, 0); }, E_STALE},
      {"unmount of id 0", [] { return kQVSUnmount(nullptr, 0, 0); }, E_INVAL},
      {"malloc", [] { return kQVSMalloc(4096, mdTransient); }, E_OK},
      {"sync", [] { return kQVSSyncFS(nullptr, 0, -1); }, E_OK},
      {"mapping query", [] {
         int32_t mapped = 0;
         return rawIsFileMapped(nullptr, &mapped);
       }, E_STALE},
      {"block address", [] { return rawRetrieveDiskAddr(nullptr, 0); }, E_STALE},
      {"toss", [] { return rawToss(nullptr, 0, -1); }, E_STALE},
      {"truncate", [] { return rawTrunc(nullptr, 0); }, E_STALE},
      {"put ACL", [] { return rawRecord(MBPutACLType, offsetof(MBPutACLParms, result)); }, E_STALE},
      {"set extended attributes", [] { return rawRecord(MBSetXAttrType, offsetof(MBSetXAttrParms, result)); },
       E_STALE},
      {"open", [] {
         FileUID f = fid(3);
         OpenInstance* oi = nullptr;
         ext_cred_t cred{};
         return kQVSOpen(nullptr, &f, 1, &oi, &cred, nullptr, 0, 0, nullptr);
       }, E_STALE},
      {"inode delete", [] {
         ext_cred_t cred{};
         return kQVSInodeDelete(nullptr, fid(9), 0, &cred, nullptr);
       }, E_STALE},
      {"create", [] {
         FileUID f = fid(0);
         ext_cred_t cred{};
         return kQVSCreate(nullptr, fid(3), "f", 0644, &cred, 0, 0, 0, nullptr, nullptr, &f);
       }, E_STALE},
      // A close never waits for the daemon to take requests again.
      {"close of no instance", [] {
         VLEXVInfo vinfo{};
         return kQVSClose(nullptr, &vinfo, 0);
       }, E_INVAL},
  };
  int i = 0;
  for (const Row& r : rows) {
    const Errno rc = r.send();
    if (rc != r.want) {
      fprintf(stderr, "%s: %d, not %d\n", r.what, rc, r.want);
      __atomic_store_n(accepting, 1, __ATOMIC_RELEASE);
      return 100 + i;
    }
    i++;
  }
  __atomic_store_n(accepting, 1, __ATOMIC_RELEASE);
  return kQVSNoOp(nullptr, fid(9)) == E_OK ? 0 : 2;
}

// Records of the daemon's own, mount and file types with random words, now and
// then with texts in the module's pool: each gets an answer, and the
// daemon serves on. Exit codes: 0, or the step that failed.
int fuzzRecords() {
  if (!actAsModule()) return 1;
  char* block = static_cast<char*>(storagePool(KernelPoolId)->shAlloc(512, mdShort, muGeneral));
  if (block == nullptr) return 2;
  std::mt19937 rng(11);
  const MailboxMsgType types[] = {MBNullType, MBNoOpType, MBMountType, MBUnmountType,
                                  MBReduceStorageUseType, MBMallocType, MBIsFileMappedType,
                                  MBRetrieveDiskAddrType, MBOpenFileType, MBCloseFileType,
                                  MBInodeDeleteType, MBCreateFileType, MBLinkFileType, MBMkdirType,
                                  MBRmdirType, MBRenameType, MBRemoveFileType, MBSymlinkType,
                                  MBFSyncFileType, MBFTruncFileType, MBFClearFileType,
                                  MBSetBuffgFileType, MBSetZVfattrFileType, MBTossBuffersType,
                                  MBAcquireBRTType, MBPutACLType, MBDioType, MBExpandLastBlockType,
                                  MBUpdateMtimeType, MBFPreAllocType, MBChownType, MBSetXAttrType,
                                  MBRelinquishBRTType, MBCopyDataOnWriteType, MBIReadXType};
  for (int round = 0; round < 3000; round++) {
    const MailboxMsgType type = types[rng() % std::size(types)];
    KernelMailbox* mb = nullptr;
    if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, type) != E_OK) return 3;
    mb->msgType = type;
    auto* words = reinterpret_cast<uint32_t*>(mb->parms());
    for (int i = 0; i < 8; i++) words[i] = uint32_t(rng());
    if (type == MBMallocType && rng() % 2 == 0) words[0] = rng() % (1u << 20);  // sizes a pool gives
    if (type == MBMountType && rng() % 2 == 0) {
      // Random bytes in the block, the options somewhere inside it.
      for (int i = 0; i < 512; i++) block[i] = char(rng() % 4 == 0 ? 0 : 'a' + rng() % 26);
      auto* p = reinterpret_cast<MBMountParms*>(mb->parms());
      p->devNameP = block + rng() % 512;
      p->optionsP = block + rng() % 512;
    }
    // A mount that names a helper waits for its socket up to 30 times
    // (the mount tests show it): the random ones name none.
    if (type == MBMountType) reinterpret_cast<MBMountParms*>(mb->parms())->pendingMountId = -1;
    if (mb->sendToDaemonWithReply() != E_OK) return 4;
    mb->kFree();
  }
  storagePool(KernelPoolId)->shFree(block, muGeneral);
  return kQVSNoOp(nullptr, fid(9)) == E_OK ? 0 : 5;
}

// A mount record of type 15, which the module never sends.
int mountOfType15() {
  if (!actAsModule()) return 1;
  char* dev = static_cast<char*>(storagePool(KernelPoolId)->shAlloc(64, mdShort, muGeneral));
  if (dev == nullptr) return 2;
  strcpy(dev, "/dev/fs1");
  (void)rawMount(MBMountAltType, dev, dev + strlen(dev));
  return 0;
}

// Exit codes: 0, or the step that failed.
int logEntries() {
  if (!actAsModule()) return 1;
  const int before = writtenEntries();
  if (kext::logGenIF(1, "/src/kernext/kxTest.C", 12, 5, 0, "first", "second", kext::logGetTag()) != E_OK) return 2;
  if (kext::LOGSPECIFIC(1, 0x12345678u, 0, "%d %16s", 7, "sixteen") != E_OK) return 3;
  if (!eventually([&] { return writtenEntries() >= before + 2; })) return 4;
  return 0;
}

// The stop request as the module sends it, its texts ending within their
// fields; then no second one goes. The daemon stops before it can answer.
int askToDie() {
  if (!actAsModule()) return 1;
  (void)kext::callDaemonToDie("/src/kernext/kxTest.C", 40, 5, 6, "some data", "x > 0");
  return 0;
}

// A record whose three texts fill their fields with no terminator.
int askToDieUnterminated() {
  if (!actAsModule()) return 1;
  KernelMailbox* mb = nullptr;
  if (KernelMailbox::getFree(nullptr, MBKernelDaemonToDie, 1, &mb, MBDaemonToDieType) != E_OK) return 2;
  auto* p = reinterpret_cast<MBDaemonToDieParms*>(mb->parms());
  memset(p->file, 'f', sizeof p->file);
  memset(p->dataText, 'd', sizeof p->dataText);
  memset(p->assertionText, 'e', sizeof p->assertionText);
  p->threadId = 77;
  p->line = 41;
  p->returnCode = 7;
  p->reasonCode = 8;
  // The word behind the last text is no terminator either.
  memset(&p->result, 'q', sizeof p->result);
  (void)mb->sendToDaemonWithReply();
  return 0;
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

TEST_F(VlexdKernelSenders, EveryTypeWhoseOperationIsNotRunAnswers38) {
  pid_t sender = node.startHelper(sendNotServed);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
}

TEST_F(VlexdKernelSenders, SizesInPutACLAndSetXAttrRecordsAreCheckedBeforeAnythingIsRead) {
  pid_t sender = node.startHelper(sendSizedRecords);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
  for (const char* line : {"put ACL of 217 bytes at 0x", "put ACL of -1 bytes at 0x",
                           "put ACL of 8 bytes at 0x1000 outside its area: refused",
                           "put ACL of 2147483647 bytes at 0x",
                           "set extended attributes with an entry count of 17, outside 0 to 16: refused",
                           "set extended attributes with an entry count of -32768, outside 0 to 16: refused"})
    EXPECT_NE(node.log().find(line), std::string::npos) << line << "\n" << node.log();
}

TEST_F(VlexdKernelSenders, WhileTheDaemonTakesNoRequestsOnlyTheUncheckedTypesRun) {
  pid_t sender = node.startHelper(sendWhileNotAccepting);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
}

TEST_F(VlexdKernelSenders, RandomRecordsAreAnsweredAndTheDaemonServesOn) {
  pid_t sender = node.startHelper(fuzzRecords);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
}

TEST_F(VlexdKernelSenders, ErrorLogEntriesAreWritten) {
  pid_t sender = node.startHelper(logEntries);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
}

// The stop request and a mount of type 15 end the daemon through its
// assertion path; the stop request with the module's report, each text read
// within its field (the report's length is bounded, and the console keeps
// its last 226 characters).
TEST(VlexdStopRequest, TheDaemonStopsThroughItsAssertionPath) {
  struct Case {
    const char* what;
    int (*send)();
    std::vector<std::string> lines;
  } cases[] = {
      {"terminated", askToDie,
       {"kernel requested to die\n",
        "Failure at line 40 in file /src/kernext/kxTest.C rc 5 reason 6 data some data\n(x > 0)\n"}},
      {"unterminated", askToDieUnterminated,
       {"kernel requested to die\n", std::string(200, 'f')}},
      {"a mount of type 15", mountOfType15, {"unexpected msgType in HandleMBMount"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VlexdNode node;
    ASSERT_TRUE(node.startKernel());
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
    pid_t sender = node.startHelper(c.send);
    EXPECT_EQ(node.waitDaemon(ProcessStartMs), 109) << node.log();  // ended by its signal handler
    // The sender's wait for a reply may outlive the daemon.
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
    const std::string log = node.log();
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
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

// The console's fuzz of the directory reader a listing runs in the module:
// over damaged blocks of both entry forms and both byte orders each read
// answers a code, some blocks are bound and read, some refused, and the
// daemon serves on.
TEST_F(VlexdKernelSenders, TheDirectoryReaderFuzzedFromTheConsoleAnswersEveryBlock) {
  ProgramOptions o;
  o.ipcOf = node.daemon();
  const ProgramRun r = runProgram(std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm",
                                  {"test", "dirread fuzz 7 4000"}, node.root(), o);
  ASSERT_EQ(r.status, 0) << r.out << node.log();
  EXPECT_NE(r.out.find("dirread fuzz seed 7 rounds 4000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dirread fuzz sound"), std::string::npos) << r.out;
  for (const char* row : {"form 1 own", "form 1 other", "form 2 own", "form 2 other"}) {
    const size_t at = r.out.find(row);
    ASSERT_NE(at, std::string::npos) << row << "\n" << r.out;
    long long bound = -1, refused = -1, read = -1, damaged = -1;
    ASSERT_EQ(sscanf(r.out.c_str() + at, "form %*d %*s bound %lld refused %lld read %lld damaged %lld", &bound,
                     &refused, &read, &damaged),
              4)
        << r.out;
    EXPECT_GT(refused, 0) << row;
    // A block in the other order fails its header check.
    if (std::string(row).find("own") != std::string::npos) {
      EXPECT_GT(read, 0) << row;
      EXPECT_GT(damaged, 0) << row;
    }
  }
  // The daemon still answers.
  EXPECT_EQ(runProgram(std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", {"test", "kxreply fuzz 1 10"},
                       node.root(), o)
                .status,
            0);
}

}  // namespace
