// The kernel's open, create, link, mkdir, symlink, remove, rmdir, close,
// inode-delete, fsync and truncate requests
// (OpenRequests.h).

#include "openfile/handlers/OpenRequests.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "classes/basic/Console.h"
#include "classes/basic/ExtCred.h"
#include "dir/DirMake.h"
#include "dir/DirRemove.h"
#include "dir/DirRename.h"
#include "dir/FileOpen.h"
#include "dir/LinkFile.h"
#include "fs/InodeFormat.h"
#include "openfile/handlers/Truncate.h"
#include "lockmgr/ClientToken.h"
#include "lockmgr/LkObj.h"
#include "openfile/FileHashTab.h"
#include "openfile/FileService.h"
#include "openfile/GlobalFS.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/ipc/Mailbox.h"

namespace {

// One use of the file system the record names, when it is one of the
// table's in use; null after a log line.
StripeGroup* useNamedFs(StripeGroup* p, const char* what) {
  {
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
      StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
      if (sg != p || sg->useCountNow() <= 0) continue;
      sg->incrUseCount();
      return sg;
    }
  }
  consprintf(stderr, "%s names no file system in use here (0x%lX): refused\n", what,
             reinterpret_cast<unsigned long>(p));
  return nullptr;
}

// What a namespace request's record names, read once: the record stays
// writable by the kernel side, so the name is bounded by its area and the
// credential's groups by the room they were found in.
struct NamedIn {
  StripeGroup* sg = nullptr;  // with a use taken
  FileUID dir;
  char name[MB_NAME_AREA];
  ext_cred_t small{};                 // the credential, when the record holds it
  std::unique_ptr<uint32_t[]> large;  // one of more groups than small holds
  ext_cred_t* cred = nullptr;         // the one of the two in use
};

// The credential the record's pointer names, copied into in: the record's
// area (its groups bounded by the area's), or, for one of more groups than
// the area holds, a block of the segment's pools that holds every group its
// count says, the count read once. false for a pointer to anything else.
bool takeCred(const ext_cred_t* at, const ext_cred_t* area, NamedIn* in) {
  uint16_t n;
  if (at == area) {
    n = area->ngroups < EXT_CRED_MAX_GROUPS ? area->ngroups : uint16_t(EXT_CRED_MAX_GROUPS);
  } else {
    if (at == nullptr || !inSegmentPools(at, extCredLength(0))) return false;
    n = __atomic_load_n(&at->ngroups, __ATOMIC_RELAXED);
    if (!inSegmentPools(at, extCredLength(n))) return false;
  }
  const size_t len = extCredLength(n);
  if (len <= sizeof in->small) {
    in->cred = &in->small;
  } else {
    in->large = std::make_unique<uint32_t[]>((len + 3) / 4);
    in->cred = reinterpret_cast<ext_cred_t*>(in->large.get());
  }
  memcpy(in->cred, at, len);
  in->cred->ngroups = n;
  return true;
}

const char* nameArea(const MBCreateFileParms* p) { return p->name; }
const char* nameArea(const MBMkdirParms* p) { return p->name; }
const char* nameArea(const MBLinkFileParms* p) { return p->name; }
const char* nameArea(const MBRemoveFileParms* p) { return p->name; }
const char* nameArea(const MBRmdirParms* p) { return p->name; }
// A link's name opens its area.
const char* nameArea(const MBSymlinkParms* p) { return p->text; }
static_assert(MB_SYMLINK_AREA >= MB_NAME_AREA);
// A rename's source opens its record.
const char* nameArea(const MBRenameParms* p) { return p->srcName; }

template <typename Parms>
FileUID dirOf(const Parms* p) {
  return p->dir;
}
FileUID dirOf(const MBRenameParms* p) { return p->srcDir; }

// Whether a request's quota-exemption mask comes from its caller's ids:
// removals free space and keep the worker's.
enum class QuotaOf { Caller, Worker };

// false with the record's result set when the daemon takes no requests
// (116), or the record names a credential takeCred refuses or no file
// system in use (22).
template <typename Parms>
bool takeNamedIn(Parms* p, const char* what, QuotaOf quota, NamedIn* in) {
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return false;
  }
  if (!takeCred(p->credP, &p->credArea, in)) {
    consprintf(stderr, "%s names a credential outside the record and the shared pools: refused\n", what);
    p->result = E_INVAL;
    return false;
  }
  if (quota == QuotaOf::Caller) Mailbox::setQuotaMask(credRootBits(in->cred));
  in->sg = useNamedFs(p->sgP, what);
  if (in->sg == nullptr) {
    p->result = E_INVAL;
    return false;
  }
  in->dir = dirOf(p);
  memcpy(in->name, nameArea(p), sizeof in->name);
  in->name[sizeof in->name - 1] = '\0';
  return true;
}

// The worker runs with the quota-exemption mask of the caller's ids in the
// record's credential area, read once.
template <typename Parms>
void takeCallerQuotaMask(const Parms* p) {
  ext_cred_t c{};
  memcpy(&c, &p->credArea, offsetof(ext_cred_t, ngroups));
  Mailbox::setQuotaMask(credRootBits(&c));
}

// The two bits of a record's mask word that have a meaning.
uint32_t recordQuotaMask(uint32_t word) { return word & 3u; }

// The link text the record names, copied into out (MB_LINK_TEXT_MAX + 1
// bytes): behind the name in the record's area, or in a block of the
// segment's pools. false when it lies in neither, or is longer.
bool takeLinkText(MBSymlinkParms* p, char* out) {
  const char* const t = p->linkTextP;
  const auto at = reinterpret_cast<uintptr_t>(t), area = reinterpret_cast<uintptr_t>(p->text);
  size_t len;
  if (at >= area && at < area + sizeof p->text) {
    const size_t room = area + sizeof p->text - at;
    len = strnlen(t, room);
    if (len == room) return false;
  } else {
    const int64_t n = segmentPoolText(t, MB_LINK_TEXT_MAX);
    if (n < 0) return false;
    len = size_t(n);
  }
  memcpy(out, t, len);
  out[len] = '\0';
  return true;
}

// A record's lock mode for the file a name change takes: none, or the
// share mode the module sends for its SMB and lock-daemon callers; false
// after a log line for any other word.
bool recordLockMode(int32_t mode, const char* what) {
  if (mode == lmNL || mode == MBShareModeLock) return true;
  consprintf(stderr, "%s carries lock mode %d, neither 0 nor %d: refused\n", what, int(mode), int(MBShareModeLock));
  return false;
}

// The file a namespace operation left locked xw goes to the kernel's
// calling thread, its lock lowered to ro: the module gives it back. A
// failure after the file was locked (forcing the log) hands nothing over.
OpenFile* handOver(Errno rc, OpenFile* f, uint32_t owner) {
  if (f == nullptr) return nullptr;
  if (rc != E_OK) {
    f->inodeLk.unlock_vorle(f, lmXW);
    return nullptr;
  }
  f->objMutex.acquire();
  f->inodeLk.xfer_lock_to_vfs(f, lmXW, lmRO, int(owner));
  f->objMutex.release();
  return f;
}

// The system's code for a file that is gone.
Errno noEntry(Errno rc) { return rc == E_DISK_STOPPED ? Errno(E_NOENT) : rc; }

// A request whose last close destroyed the file may have been answered
// early (the destroy goes on in the background): its record is the kernel
// side's again, and the result it got then stands.
void answerUnlessReplied(Errno* result, Errno rc) {
  if (Mailbox::servingKernelRequest()) *result = rc;
}

// An open or create may have filled the file cache: this worker cleans it,
// answering the kernel side first (the record is not touched after this).
void mayCleanFiles(Mailbox* mb) {
  FileHashTab* t = globalFS != nullptr ? globalFS->OpenFileHTP : nullptr;
  if (t == nullptr) return;
  t->becomeFileCleaner(Mailbox::servingKernelRequest() ? static_cast<KernelMailbox*>(mb) : nullptr);
}

}  // namespace

void HandleMBOpenFile(Mailbox* mb) {
  auto* p = reinterpret_cast<MBOpenFileParms*>(mb->parms());
  p->instanceP = nullptr;
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  takeCallerQuotaMask(p);
  StripeGroup* sg = useNamedFs(p->sgP, "open request");
  if (sg == nullptr) {
    p->result = E_INVAL;
    return;
  }
  // The record stays writable by the kernel side: its fields are read once.
  FileUID fid = p->fid;
  const int32_t flags = p->openFlags, mode = p->openMode;
  void* const opaque = p->opaqueP;
  OpenInstance* oi = nullptr;
  const Errno rc = QVSOpen(sg, &fid, flags, mode == OpenForNFS ? OpenForNFS : OpenNormal, nullptr, opaque,
                           &oi, mb->callerContext > 3, 0, 0);
  sg->EndUse();
  p->fid = fid;
  p->instanceP = rc == E_OK ? oi : nullptr;
  p->result = noEntry(rc);
  mayCleanFiles(mb);
}

void HandleMBCreateFile(Mailbox* mb) {
  auto* p = reinterpret_cast<MBCreateFileParms*>(mb->parms());
  p->fileP = nullptr;
  p->instanceP = nullptr;
  NamedIn in;
  if (!takeNamedIn(p, "create request", QuotaOf::Caller, &in)) return;
  const int32_t flags = p->flags, openFlags = p->mode;
  const uint32_t mode = p->arg1, umask = p->arg2;
  const uint64_t rdev = p->arg64;
  const uint32_t owner = p->threadId;
  FileUID fid{};
  OpenFile* of = nullptr;
  OpenInstance* oi = nullptr;
  const Errno rc = QVSCreate(in.sg, in.dir, in.name, openFlags, in.cred, InodeUserFile, mode, umask, rdev, &fid,
                             (flags & MBWantOpenFile) ? &of : nullptr,
                             (flags & MBWantOpenInstance) ? &oi : nullptr, flags, 0, nullptr);
  in.sg->EndUse();
  if (rc == E_OK) p->fid = fid;
  p->fileP = handOver(rc, of, owner);
  p->instanceP = rc == E_OK ? oi : nullptr;
  p->result = noEntry(rc);
  mayCleanFiles(mb);
}

void HandleMBLinkFile(Mailbox* mb) {
  auto* p = reinterpret_cast<MBLinkFileParms*>(mb->parms());
  p->fileP = nullptr;
  NamedIn in;
  if (!takeNamedIn(p, "link request", QuotaOf::Caller, &in)) return;
  const int32_t flags = p->flags;
  const uint32_t owner = p->threadId;
  const FileUID target = p->target;
  OpenFile* of = nullptr;
  const Errno rc = QVSLinkFile(in.sg, in.dir, in.name, target, in.cred, (flags & MBWantOpenFile) ? &of : nullptr,
                               flags & MBNfsSync);
  in.sg->EndUse();
  p->fileP = handOver(rc, of, owner);
  p->result = noEntry(rc);
}

void HandleMBMkdir(Mailbox* mb) {
  auto* p = reinterpret_cast<MBMkdirParms*>(mb->parms());
  p->fileP = nullptr;
  p->newDir = FileUID{0, 0xFFFFFFFFu, 0};
  NamedIn in;
  if (!takeNamedIn(p, "mkdir request", QuotaOf::Caller, &in)) return;
  const int32_t flags = p->flags;
  const uint32_t owner = p->threadId;
  const uint32_t mode = uint32_t(p->mode), umask = p->arg2;
  FileUID fid{0, 0xFFFFFFFFu, 0};
  OpenFile* of = nullptr;
  // The NFS-sync bit is the force bit of the options.
  const Errno rc = QVSMkdir(in.sg, in.dir, in.name, InodeUserFile, mode, umask, nullptr, &fid,
                            (flags & MBWantOpenFile) ? &of : nullptr, in.cred, flags & MBNfsSync);
  in.sg->EndUse();
  p->newDir = fid;
  p->fileP = handOver(rc, of, owner);
  p->result = noEntry(rc);
}

void HandleMBRemoveFile(Mailbox* mb) {
  auto* p = reinterpret_cast<MBRemoveFileParms*>(mb->parms());
  NamedIn in;
  if (!takeNamedIn(p, "remove request", QuotaOf::Worker, &in)) return;
  FileUID file = p->file;
  const int32_t mode = p->lockMode;
  const uint32_t flagWord = p->flagWord;
  Errno rc;
  if (!recordLockMode(mode, "remove request")) {
    rc = E_INVAL;
  } else {
    // The kernel side's generation may be older than the entry's (its
    // cache outlived a reuse of the inode): the name decides which file goes.
    file.gen = MBAnyGeneration;
    rc = QVSRemove(in.sg, in.dir, in.name, 1, &file, LockModeEnum(mode), flagWord, in.cred);
  }
  in.sg->EndUse();
  answerUnlessReplied(&p->result, noEntry(rc));
}

void HandleMBRmdir(Mailbox* mb) {
  auto* p = reinterpret_cast<MBRmdirParms*>(mb->parms());
  NamedIn in;
  if (!takeNamedIn(p, "rmdir request", QuotaOf::Worker, &in)) return;
  int victim = int(p->victim.inodeNum);
  const Errno rc = QVSRmdir(in.sg, in.dir, in.name, &victim, in.cred, 0);
  in.sg->EndUse();
  p->result = noEntry(rc);
}

void HandleMBRename(Mailbox* mb) {
  auto* p = reinterpret_cast<MBRenameParms*>(mb->parms());
  NamedIn in;
  if (!takeNamedIn(p, "rename request", QuotaOf::Caller, &in)) return;
  char dstName[MB_NAME_AREA];
  memcpy(dstName, p->tgtName, sizeof dstName);
  dstName[sizeof dstName - 1] = '\0';
  const FileUID dstDir = p->tgtDir, renamed = p->renamed, existing = p->existing;
  const int32_t mode = p->lockMode;
  const Errno rc = !recordLockMode(mode, "rename request")
                       ? Errno(E_INVAL)
                       : QVSRename(in.sg, in.dir, in.name, int(renamed.inodeNum), dstDir, dstName,
                                   int(existing.inodeNum), LockModeEnum(mode), in.cred);
  in.sg->EndUse();
  answerUnlessReplied(&p->result, noEntry(rc));
}

void HandleMBSymlink(Mailbox* mb) {
  auto* p = reinterpret_cast<MBSymlinkParms*>(mb->parms());
  p->fileP = nullptr;
  p->newLink = FileUID{0, 0xFFFFFFFFu, 0};
  NamedIn in;
  if (!takeNamedIn(p, "symlink request", QuotaOf::Caller, &in)) return;
  const int32_t flags = p->flags;
  const uint32_t owner = p->threadId;
  char text[MB_LINK_TEXT_MAX + 1];
  FileUID fid{0, 0xFFFFFFFFu, 0};
  OpenFile* of = nullptr;
  Errno rc;
  if (!takeLinkText(p, text)) {
    consprintf(stderr, "symlink request names no link text of at most %d bytes: refused\n", MB_LINK_TEXT_MAX);
    rc = E_INVAL;
  } else {
    rc = QVSSymlink(in.sg, in.dir, in.name, text, &fid, (flags & MBWantOpenFile) ? &of : nullptr, in.cred,
                    flags & MBNfsSync);
  }
  in.sg->EndUse();
  p->newLink = fid;
  p->fileP = handOver(rc, of, owner);
  p->result = noEntry(rc);
}

void HandleMBCloseFile(Mailbox* mb) {
  auto* p = reinterpret_cast<MBCloseFileParms*>(mb->parms());
  OpenInstance* oi = kernelNamedInstance(p->instanceP);
  if (oi == nullptr) {
    consprintf(stderr, "close request names no open instance of ours (0x%lX): refused\n",
               reinterpret_cast<unsigned long>(p->instanceP));
    p->result = E_INVAL;
    return;
  }
  // The kernel's has-written bit is the write bit of the open flags.
  static_assert(MBCloseHasWritten == OF_WRITE);
  const Errno rc = QVSClose(oi, p->closeFlags);
  // A panicked file system keeps the instance for the unmount's close.
  if (rc == E_PANIC) oi->owner = 1;
  p->result = rc;
}

void HandleMBInodeDelete(Mailbox* mb) {
  auto* p = reinterpret_cast<MBInodeDeleteParms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  takeCallerQuotaMask(p);
  StripeGroup* sg = useNamedFs(p->sgP, "inode delete request");
  if (sg == nullptr) {
    p->result = E_INVAL;
    return;
  }
  FileUID fid = p->fid;
  const Errno rc = QVSInodeDelete(sg, &fid, OF_READ, OpenNormal, nullptr);
  sg->EndUse();
  answerUnlessReplied(&p->result, noEntry(rc));
}

void HandleMBFSyncFile(Mailbox* mb) {
  auto* p = reinterpret_cast<MBFSyncFileParms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  // The record is read once: the module may change it meanwhile.
  MBFSyncFileParms in;
  memcpy(&in, p, sizeof in);
  Mailbox::setQuotaMask(recordQuotaMask(in.quotaMask));
  if (in.rangeStart < 0 || (in.rangeEnd != -1 && in.rangeEnd < in.rangeStart)) {
    consprintf(stderr, "fsync request names the range %lld to %lld: refused\n", static_cast<long long>(in.rangeStart),
               static_cast<long long>(in.rangeEnd));
    p->result = E_INVAL;
    return;
  }
  StripeGroup* sg = useNamedFs(in.sgP, "fsync request");
  if (sg == nullptr) {
    p->result = E_INVAL;
    return;
  }
  const ByteRange range{uint64_t(in.rangeStart), in.rangeEnd == -1 ? ByteRangeInf : uint64_t(in.rangeEnd)};
  p->result = QVSSyncFile(sg, in.inodeNum, in.syncFlags, range);
  sg->EndUse();
}

void HandleMBFTruncFile(Mailbox* mb) {
  auto* p = reinterpret_cast<MBFTruncFileParms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  // The record is read once: the module may change it meanwhile.
  MBFTruncFileParms in;
  memcpy(&in, p, sizeof in);
  Mailbox::setQuotaMask(recordQuotaMask(in.quotaMask));
  OpenInstance* oi = kernelHeldInstance(in.instanceP);
  // Held, so that a close meanwhile waits for the truncation.
  if (oi == nullptr || oi->holdInst() != E_OK) {
    consprintf(stderr, "truncate request names no open instance of ours (0x%lX): refused\n",
               reinterpret_cast<unsigned long>(in.instanceP));
    p->result = E_INVAL;
    return;
  }
  p->result = truncThroughInstance(oi, in.flags, in.newSize, in.checkSize, in.expectedSize);
  oi->releaseInst();
}
