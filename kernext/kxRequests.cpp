// The module's requests to the daemon: the steps every sender shares (a
// mailbox of the request's class, the credential and text copies, the send,
// the reply) and the senders of the namespace, open, close, mount, sync and
// remapping requests.
//
// Lock order: a sender holds no lock of its own; the mailbox layer's
// mutexes are taken one at a time inside getFree, send and kFree.

#include "kernext/kxRequests.h"

#include <cstring>

#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "kernext/KernelMailbox.h"
#include "kernext/KernelRequest.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxGlobals.h"
#include "kernext/vlexMount.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/ipc/KernelReplies.h"
#include "tasking/ipc/KernelRequestParms.h"

namespace kext {

namespace {

const KxInstanceView* instanceView = nullptr;

StripeGroup* sgOf(KernelOperation* op) { return op ? op->sgP : nullptr; }

bool tooLong(const char* name) { return strnlen(name, KX_NAME_MAX + 1) > KX_NAME_MAX; }
// A namespace change under a snapshot.
bool inSnapshot(const FileUID& dir) { return dir.snapId != 0; }

// The first local refusal of a name change in dir, or 0.
Errno refuseName(const FileUID& dir, const char* name) {
  if (tooLong(name)) return E_NAMETOOLONG;
  if (inSnapshot(dir)) return E_PERM;
  return E_OK;
}

bool hasOption(const char* options, const char* name) {
  if (options == nullptr) return false;
  const size_t n = strlen(name);
  for (const char* p = options; *p;) {
    const char* end = strchr(p, ',');
    const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == n && strncmp(p, name, n) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

// Whether the mount of the operation's file system has the option.
bool mountHasOption(KernelOperation* op, const char* option) {
  StripeGroup* sg = sgOf(op);
  if (sg == nullptr) return false;
  vlex_mounts_lock();
  bool has = false;
  for (orvoVfsData_t* v = vlex_mount_list; v && !has; v = v->next)
    has = v->fileSystem() == sg && hasOption(v->options, option);
  vlex_mounts_unlock();
  return has;
}

int nfsSyncFlag(KernelOperation* op) {
  const KxVfsLayer* l = kxVfsLayer();
  if (!(l && l->isNFSThread && l->isNFSThread())) return 0;
  return mountHasOption(op, "nfssync") ? MBNfsSync : 0;
}

int32_t shareMode(KernelOperation* op) {
  const KxVfsLayer* l = kxVfsLayer();
  const KxSGView* view = kxSGView();
  const bool samba = l && l->isSambaOrLockdThread && l->isSambaOrLockdThread();
  const bool sgWord = sgOf(op) && view && view->shareModeOf && view->shareModeOf(sgOf(op)) != 0;
  return samba || sgWord ? MBShareModeLock : 0;
}

void copyName(char* to, const char* name) {
  const size_t n = strnlen(name, KX_NAME_MAX);
  memcpy(to, name, n);
  to[n] = 0;
}

uint8_t* instanceFlags(OpenInstance* oi) {
  return oi && instanceView && instanceView->flagsOf ? instanceView->flagsOf(oi) : nullptr;
}

}  // namespace

void kxSetInstanceView(const KxInstanceView* view) { instanceView = view; }
const KxInstanceView* kxInstanceView() { return instanceView; }

int kxOplockModeOf(OpenInstance* oi) {
  return oi && instanceView && instanceView->oplockModeOf ? instanceView->oplockModeOf(oi) : 0;
}

Errno kQVSOpen(KernelOperation* op, FileUID* fid, int openFlags, OpenInstance** oiOut,
               ext_cred_t* cred, orvoVfsData_t* vfs, int, int openMode, void* passThrough) {
  KernelRequest r(op, MBOpenFileType, sizeof(MBOpenFileParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBOpenFileParms>();
  p->sgP = sgOf(op);
  p->fid = *fid;
  p->openFlags = openFlags;
  p->opaqueP = passThrough;
  p->openMode = openMode ? 1 : 0;
  p->result = E_OK;
  if (!r.putCred(cred, &p->credArea, &p->credP)) return r.rc();
  if (Errno rc = r.sendAndWait(&p->result)) return rc;
  FileUID got;
  OpenInstance* oi = nullptr;
  if (Errno rc = mbreply::open(*p, kxFollowsDaemonAddress, &got, &oi)) return r.fail(rc, StepDaemon);
  fid->gen = got.gen;
  *oiOut = oi;
  if (uint8_t* f = instanceFlags(oi)) {
    const bool atime = vfs && !vfs->readOnly() && !hasOption(vfs->options, "noatime") &&
                       op != nullptr && op->callerContext <= 3;
    __atomic_store_n(f, atime ? uint8_t(*f | OI_ATIME_ON_READ) : uint8_t(*f & ~OI_ATIME_ON_READ),
                     __ATOMIC_RELAXED);
  }
  return E_OK;
}

Errno kQVSClose(KernelOperation* op, VLEXVInfo* vinfo, int closeFlags) {
  LOGASSERT(vinfo != nullptr);
  KernelRequest r(op, MBCloseFileType, sizeof(MBCloseFileParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBCloseFileParms>();
  p->instanceP = vinfo->instanceP;
  const uint8_t* f = instanceFlags(vinfo->instanceP);
  p->closeFlags = f && (__atomic_load_n(f, __ATOMIC_RELAXED) & OI_HAS_WRITTEN)
                      ? (closeFlags | MBCloseHasWritten)
                      : (closeFlags & ~MBCloseHasWritten);
  p->result = E_OK;
  return r.sendAndWait(&p->result);
}

Errno kQVSFsync(KernelOperation* op, uint32_t inode, int flags, int64_t start, int64_t end, const ext_cred_t* cred) {
  KernelRequest r(op, MBFSyncFileType, sizeof(MBFSyncFileParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBFSyncFileParms>();
  p->sgP = sgOf(op);
  p->inodeNum = inode;
  p->syncFlags = flags;
  p->rangeStart = start;
  p->rangeEnd = end;
  p->quotaMask = credRootBits(cred);
  p->result = E_OK;
  return r.sendAndWait(&p->result);
}

Errno kQVSFtrunc(KernelOperation* op, const FileUID& fid, OpenInstance* oi, int flags, int64_t newSize,
                 const ext_cred_t* cred, int checkSize, int64_t expectedSize) {
  if (fid.snapId != 0) return E_PERM;
  // No thread of the caller's runs here to take a signal: the error says it.
  if (newSize > cxiGetMaxFileSize()) return E_FBIG;
  KernelRequest r(op, MBFTruncFileType, sizeof(MBFTruncFileParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBFTruncFileParms>();
  p->instanceP = oi;
  p->flags = flags;
  p->pad0 = 0;
  p->newSize = newSize;
  p->checkSize = checkSize;
  p->quotaMask = credRootBits(cred);
  p->expectedSize = expectedSize;
  // A daemon without a handler of the type answers the record untouched:
  // that is no truncation.
  p->result = E_NOSYS;
  p->pad1 = 0;
  return r.sendAndWait(&p->result);
}

Errno kQVSInodeDelete(KernelOperation* op, const FileUID& fid, int noReply, ext_cred_t* cred,
                      orvoVfsData_t*) {
  // A request without a reply carries nothing that the module must free
  // after it: a credential that needs a block of its own goes with a reply
  // (the daemon never frees the module's blocks, and the module could not
  // know when the daemon is done with it).
  const bool wait = !noReply || extCredLength(cred->ngroups) > sizeof(ext_cred_t);
  KernelRequest r(op, wait ? MBInodeDeleteType : MBInodeDeleteNoReplyType, sizeof(MBInodeDeleteParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBInodeDeleteParms>();
  p->sgP = sgOf(op);
  p->fid = fid;
  p->result = E_OK;
  if (!r.putCred(cred, &p->credArea, &p->credP)) return r.rc();
  if (!wait) return r.sendNoReply();
  const Errno rc = r.sendAndWait(&p->result);
  return noReply && r.replied() ? E_OK : rc;
}

Errno kQVSCreate(KernelOperation* op, const FileUID& dir, const char* name, int mode,
                 ext_cred_t* cred, uint32_t arg1, uint32_t arg2, uint64_t arg64, OpenFile** fileOut,
                 OpenInstance** oiOut, FileUID* fid) {
  if (Errno rc = refuseName(dir, name)) return rc;
  KernelRequest r(op, MBCreateFileType, sizeof(MBCreateFileParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBCreateFileParms>();
  p->sgP = sgOf(op);
  p->dir = dir;
  copyName(p->name, name);
  p->flags = (fileOut ? MBWantOpenFile : 0) | (oiOut ? MBWantOpenInstance : 0) | nfsSyncFlag(op);
  p->mode = mode;
  p->arg1 = arg1;
  p->arg2 = arg2;
  p->arg64 = arg64;
  p->threadId = cxiGetThreadId();
  p->fid = *fid;
  p->result = E_OK;
  if (!r.putCred(cred, &p->credArea, &p->credP)) return r.rc();
  if (Errno rc = r.sendAndWait(&p->result)) return rc;
  return r.fail(mbreply::create(*p, kxFollowsDaemonAddress, fid, fileOut, oiOut), StepDaemon);
}

Errno kQVSCreateMix(KernelOperation* op, const FileUID& dir, const char* name, int inodeArg,
                    ext_cred_t* cred, const char* text, const void* iattr) {
  if (inSnapshot(dir)) return E_PERM;
  KernelRequest r(op, MBCreateMixType, sizeof(MBCreateMixParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBCreateMixParms>();
  p->sgP = sgOf(op);
  p->dir = dir;
  p->inodeArg = static_cast<uint32_t>(inodeArg);
  memcpy(p->iattr, iattr, sizeof p->iattr);
  p->result = E_OK;
  for (auto [from, to] : {std::pair{name, &p->nameP}, std::pair{text, &p->textP}}) {
    if (from == nullptr) continue;
    const size_t n = strlen(from);
    char* b = r.block(n + 2);
    if (b == nullptr) return r.rc();
    memcpy(b, from, n + 1);
    b[n + 1] = 0;
    *to = b;
  }
  if (!r.putCred(cred, &p->credArea, &p->credP)) return r.rc();
  return r.sendAndWait(&p->result);
}

Errno kQVSLink(KernelOperation* op, const FileUID& dir, const char* name, const FileUID& target,
               ext_cred_t* cred, OpenFile** fileOut) {
  if (Errno rc = refuseName(dir, name)) return rc;
  if (inSnapshot(target)) return E_PERM;
  KernelRequest r(op, MBLinkFileType, sizeof(MBLinkFileParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBLinkFileParms>();
  p->sgP = sgOf(op);
  p->dir = dir;
  copyName(p->name, name);
  p->target = target;
  p->flags = (fileOut ? MBWantOpenFile : 0) | nfsSyncFlag(op);
  p->threadId = cxiGetThreadId();
  p->result = E_OK;
  if (!r.putCred(cred, &p->credArea, &p->credP)) return r.rc();
  if (Errno rc = r.sendAndWait(&p->result)) return rc;
  return r.fail(mbreply::openFile(p->fileP, p->flags, kxFollowsDaemonAddress, fileOut), StepDaemon);
}

Errno kQVSMkdir(KernelOperation* op, const FileUID& dir, const char* name, int mode, uint32_t arg2,
                ext_cred_t* cred, OpenFile** fileOut, FileUID* newDir) {
  if (Errno rc = refuseName(dir, name)) return rc;
  KernelRequest r(op, MBMkdirType, sizeof(MBMkdirParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBMkdirParms>();
  p->sgP = sgOf(op);
  p->dir = dir;
  copyName(p->name, name);
  p->flags = (fileOut ? MBWantOpenFile : 0) | nfsSyncFlag(op);
  p->mode = mode;
  p->arg2 = arg2;
  p->threadId = cxiGetThreadId();
  p->result = E_OK;
  if (!r.putCred(cred, &p->credArea, &p->credP)) return r.rc();
  const Errno rc = r.sendAndWait(&p->result);
  if (r.replied()) *newDir = p->newDir;
  if (rc) return rc;
  return r.fail(mbreply::openFile(p->fileP, p->flags, kxFollowsDaemonAddress, fileOut), StepDaemon);
}

Errno kQVSRmdir(KernelOperation* op, const FileUID& dir, const char* name, const FileUID& victim,
                ext_cred_t* cred) {
  if (Errno rc = refuseName(dir, name)) return rc;
  KernelRequest r(op, MBRmdirType, sizeof(MBRmdirParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBRmdirParms>();
  p->sgP = sgOf(op);
  p->dir = dir;
  copyName(p->name, name);
  p->victim = victim;
  p->result = E_OK;
  if (!r.putCred(cred, &p->credArea, &p->credP)) return r.rc();
  return r.sendAndWait(&p->result);
}

Errno kQVSRename(KernelOperation* op, const FileUID& oldDir, const char* oldName,
                 const FileUID& oldFile, const FileUID& newDir, const char* newName,
                 const FileUID& existing, ext_cred_t* cred) {
  if (tooLong(oldName) || tooLong(newName)) return E_NAMETOOLONG;
  if (inSnapshot(oldDir) || inSnapshot(newDir)) return E_PERM;
  KernelRequest r(op, MBRenameType, sizeof(MBRenameParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBRenameParms>();
  p->sgP = sgOf(op);
  p->srcDir = oldDir;
  copyName(p->srcName, oldName);
  p->renamed = oldFile;
  p->tgtDir = newDir;
  copyName(p->tgtName, newName);
  p->existing = existing;
  p->lockMode = shareMode(op);
  p->result = E_OK;
  if (!r.putCred(cred, &p->credArea, &p->credP)) return r.rc();
  return r.sendAndWait(&p->result);
}

Errno kQVSRemove(KernelOperation* op, const FileUID& dir, const char* name, const FileUID& file,
                 ext_cred_t* cred, int flagWord) {
  if (Errno rc = refuseName(dir, name)) return rc;
  KernelRequest r(op, MBRemoveFileType, sizeof(MBRemoveFileParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBRemoveFileParms>();
  p->sgP = sgOf(op);
  p->dir = dir;
  copyName(p->name, name);
  p->file = file;
  p->flagWord = static_cast<uint32_t>(flagWord);
  p->lockMode = flagWord != 0 ? 0 : shareMode(op);
  p->result = E_OK;
  if (!r.putCred(cred, &p->credArea, &p->credP)) return r.rc();
  return r.sendAndWait(&p->result);
}

Errno kQVSSymlink(KernelOperation* op, const FileUID& dir, const char* name, const char* linkText,
                  ext_cred_t* cred, OpenFile** fileOut, FileUID* newLink) {
  if (Errno rc = refuseName(dir, name)) return rc;
  KernelRequest r(op, MBSymlinkType, sizeof(MBSymlinkParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBSymlinkParms>();
  p->sgP = sgOf(op);
  p->dir = dir;
  p->flags = (fileOut ? MBWantOpenFile : 0) | nfsSyncFlag(op);
  p->threadId = cxiGetThreadId();
  p->result = E_OK;
  copyName(p->text, name);
  const size_t nameLen = strlen(p->text) + 1;
  const size_t textLen = strlen(linkText) + 1;
  // The name, its NUL, the text and its NUL together in the area; a text
  // that does not fit goes in a block of its own.
  if (nameLen + textLen <= sizeof p->text) {
    memcpy(p->text + nameLen, linkText, textLen);
    p->linkTextP = p->text + nameLen;
  } else {
    char* b = r.block(textLen + 1);
    if (b == nullptr) return r.rc();
    memcpy(b, linkText, textLen);
    b[textLen] = 0;
    p->linkTextP = b;
  }
  if (!r.putCred(cred, &p->credArea, &p->credP)) return r.rc();
  const Errno rc = r.sendAndWait(&p->result);
  if (r.replied()) *newLink = p->newLink;
  if (rc) return rc;
  return r.fail(mbreply::openFile(p->fileP, p->flags, kxFollowsDaemonAddress, fileOut), StepDaemon);
}

Errno kQVSNoOp(KernelOperation* op, const FileUID& fid) {
  KernelRequest r(op, MBNoOpType, sizeof(MBNoOpParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBNoOpParms>();
  p->sgP = sgOf(op);
  p->fid = fid;
  p->result = E_OK;
  return r.sendAndWait(&p->result);
}

Errno kQVSNull(KernelOperation* op, int value) {
  KernelRequest r(op, MBNullType, sizeof(MBNullParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBNullParms>();
  p->value = value;
  p->result = E_OK;
  return r.sendAndWait(&p->result);
}

Errno kQVSGetSnapDirMinSnapId(KernelOperation* op, const FileUID& dir, int* snapIdOut) {
  if (dir.inodeNum == 3) {  // the root directory
    *snapIdOut = 0;
    return E_OK;
  }
  KernelRequest r(op, MBGetSnapDirMinSnapIdType, sizeof(MBGetSnapDirMinSnapIdParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBGetSnapDirMinSnapIdParms>();
  p->sgP = sgOf(op);
  p->dir = dir;
  p->result = E_OK;
  if (Errno rc = r.sendAndWait(&p->result)) return rc;
  *snapIdOut = p->minSnapId;
  return E_OK;
}

Errno kQVSMount(MailboxMsgType type, const char* devName, const char* options, int pendingMountId,
                int mountId, int readOnly, int status) {
  KernelRequest r(nullptr, type, sizeof(MBMountParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBMountParms>();
  p->mountId = mountId;
  p->readOnly = readOnly;
  p->pendingMountId = pendingMountId;
  p->result = status;
  if (devName == nullptr) devName = "";
  if (options == nullptr) options = "";
  const size_t dn = strlen(devName) + 1, on = strlen(options) + 1;
  char* b = r.block(dn + on + 2);
  if (b == nullptr) return r.rc();
  memcpy(b, devName, dn);
  memcpy(b + dn, options, on);
  b[dn + on] = 0;
  b[dn + on + 1] = 0;
  p->devNameP = b;
  p->optionsP = b + dn;
  return r.sendAndWait(&p->result);
}

Errno kQVSUnmount(KernelOperation* op, int mountNumber, int flags) {
  // The unmount would wait for this operation's own use of the file system.
  if (op) op->releaseSG();
  KernelRequest r(op, MBUnmountType, sizeof(MBUnmountParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBUnmountParms>();
  p->fsId = mountNumber;
  p->flags = flags;
  p->result = E_OK;
  return r.sendAndWait(&p->result);
}

Errno kQVSSyncFS(KernelOperation* op, int syncArg, int fsId) {
  KernelRequest r(op, MBSyncType, sizeof(MBSyncParms), MBKernelSync, 0);
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBSyncParms>();
  p->syncArg = syncArg;
  p->fsId = fsId;
  return r.sendNoReply();
}

Errno kQVSSyncOneFS(StripeGroup* sg, uint32_t rcontrol[8]) {
  KernelRequest r(nullptr, MBSyncOneType, sizeof(MBSyncOneParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBSyncOneParms>();
  p->sgP = sg;
  memcpy(p->rcontrol, rcontrol, sizeof p->rcontrol);
  p->result = E_OK;
  if (Errno rc = r.sendAndWait(&p->result)) return rc;
  memcpy(rcontrol, p->rcontrol, sizeof p->rcontrol);
  return E_OK;
}

Errno kQVSReduceStorageUse() {
  KernelRequest r(nullptr, MBReduceStorageUseType, sizeof(MBReduceStorageUseParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBReduceStorageUseParms>();
  p->result = E_OK;
  return r.sendAndWait(&p->result);
}

Errno kQVSRemapCredentials(KernelOperation* op, ext_cred_t* cred) {
  int envLen = cxiGetUserEnvironmentSize();
  char* env = nullptr;
  KernelRequest r(op, MB_REMAP_CREDENTIALS, sizeof(MBRemapCredentialsParms));
  if (!r.ok()) return r.rc();
  if (envLen > 0) {
    env = r.block(static_cast<size_t>(envLen));
    if (env == nullptr) return r.fail(E_NOMEM, StepAlloc);
    if (Errno rc = cxiGetUserEnvironment(env, &envLen)) return r.fail(rc, StepLocal);
  }
  auto* p = r.parms<MBRemapCredentialsParms>();
  p->sgP = sgOf(op);
  p->envP = envLen > 0 ? env : nullptr;
  p->envLen = envLen > 0 ? envLen : 0;
  p->pid = cxiGetCallerPid();
  p->result = E_OK;
  if (!r.putCred(cred, &p->credArea, &p->credP)) return r.rc();
  if (Errno rc = r.sendAndWait(&p->result)) return rc;
  return r.fail(mbreply::remapCredentials(*p, r.credBlock(), cred, cred), StepDaemon);
}

Errno kQVSRemapStatIDs(KernelOperation* op, int nUids, unsigned int* uids, int nGids,
                       unsigned int* gids) {
  KernelRequest r(op, MB_REMAP_STAT_ID_PAIR, sizeof(MBRemapStatIDPairParms));
  if (!r.ok()) return r.rc();
  auto* p = r.parms<MBRemapStatIDPairParms>();
  p->sgP = sgOf(op);
  p->nUids = nUids;
  p->nGids = nGids;
  p->uid = nUids > 0 ? uids[0] : 0;
  p->gid = nGids > 0 ? gids[0] : 0;
  p->result = E_OK;
  if (Errno rc = r.sendAndWait(&p->result)) return rc;
  mbreply::remapStatIDs(*p, nUids, uids, nGids, gids);
  return E_OK;
}

}  // namespace kext
