// Slot 19 and the module's set-times (kxSetattr.h): the rules of who may
// change a file's mode, owner, group and times, applied to its cached inode
// under its inode lock in xw.

#include "kernext/kxSetattr.h"

#include "classes/basic/ErrnoConv.h"
#include "classes/basic/HiResTime.h"
#include "fs/AclFormat.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxAccess.h"
#include "kernext/kxCredRemap.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxFtrunc.h"
#include "kernext/kxOpenClose.h"
#include "kernext/kxRequests.h"
#include "kernext/kxVinfo.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "lockmgr/LockModes.h"
#include "openfile/OpenFile.h"
#include "platform/cxi/cxiKernel.h"

namespace kext {

namespace {

constexpr unsigned PermissionBits = 0xFFF;
constexpr unsigned AccessBits = 0x1FF;
constexpr unsigned SetuidSetgid = 0xC00;
constexpr unsigned SetgidBit = 0x400;
constexpr unsigned StickyBit = 0x200;
// Set in the stored mode word by every change of it here; never shown.
constexpr unsigned ModeChangedFlag = 0x2000000;

constexpr unsigned AccessWrite = 2, AccessControl = 8;
constexpr unsigned Nfs4WriteData = 0x2 | 0x4, Nfs4WriteAcl = 0x40000, Nfs4WriteOwner = 0x80000;

bool privileged(const ext_cred_t* cred) { return cred != nullptr && cred->uid == 0; }

// What the rules read of a locked file, in one copy.
struct Attrs {
  unsigned mode, uid, gid, accessAcl;
};
Errno attrsOf(OpenFile* of, Attrs* a) {
  if (Errno rc = of->objMutex.kAcquire()) return rc;
  const CachedInodeHeader& h = of->metadata.inode;
  *a = Attrs{h.mode, h.uid, h.gid, h.accessAcl};
  of->objMutex.release();
  return E_OK;
}

// The version of ACL index: 0 when its record is not there whole.
Errno aclVersionOf(KernelOperation* op, orvoVfsData_t* vfs, unsigned index, int* version) {
  AclAccess a;
  if (Errno rc = RetrieveAcl(op, vfs, index, &a)) return rc;
  const AclLocalEndian ale{a.length, a.body, 0, a.byteSwap};
  *version = a.body != nullptr && a.length >= 8 && int64_t(ale.aclLength()) <= a.length ? ale.version() : 0;
  ReleaseAcl(&a);
  return E_OK;
}

// The stored mode word with new permission bits.
void storeMode(OpenFile* of, unsigned perm, bool dropAcls, bool isDir) {
  if (of->objMutex.kAcquire() != E_OK) return;
  CachedInodeHeader& h = of->metadata.inode;
  h.mode = (h.mode & ~(PermissionBits | ModeChangedFlag)) | (perm & PermissionBits) | ModeChangedFlag;
  if (dropAcls) {
    h.accessAcl = 0;
    if (isDir) h.defaultAcl = 0;
  }
  of->objMutex.release();
}

// A refusal of the access check is the caller's lack of the right.
Errno refusedAs(Errno rc, Errno as) { return rc == E_ACCES ? as : rc; }

Errno changeMode(KernelOperation* op, orvoVfsData_t* vfs, OpenFile* of, bool isDir, unsigned mode,
                 ext_cred_t* cred) {
  Attrs a{};
  if (Errno rc = attrsOf(of, &a)) return rc;
  const bool priv = privileged(cred);
  if (!priv && cred->uid != a.uid)
    if (Errno rc = kxFileAccess(op, vfs, of, AccessControl, Nfs4WriteAcl, cred)) return refusedAs(rc, E_PERM);
  int version = 0;
  if (a.accessAcl != 0)
    if (Errno rc = aclVersionOf(op, vfs, a.accessAcl, &version)) return rc;
  unsigned perm = mode & PermissionBits;
  if (!priv) {
    if (!isDir) perm &= ~StickyBit;
    if (!cxiIsGroupmember(a.gid, nullptr, cred)) perm &= ~SetgidBit;
  }
  // An NFSv4 ACL says more than the mode bits: new access bits replace it.
  const bool dropAcls = version == AclVersionNfs4 && ((a.mode ^ perm) & AccessBits) != 0;
  storeMode(of, perm, dropAcls, isDir);
  of->metadata.newCtime();
  return E_OK;
}

// Whether an unprivileged caller may give file a (locked) the owner uid and
// group gid that flags do not keep: 0 or 1, 22 for an ACL that cannot be
// read.
Errno mayChangeOwner(KernelOperation* op, orvoVfsData_t* vfs, OpenFile* of, const Attrs& a, long flags,
                     unsigned uid, unsigned gid, ext_cred_t* cred) {
  bool waived = false;
  if (a.accessAcl != 0) {
    int version = 0;
    if (Errno rc = aclVersionOf(op, vfs, a.accessAcl, &version)) return rc;
    if (version == 0) return E_INVAL;
    if (version == AclVersionNfs4) {
      if (Errno rc = kxFileAccess(op, vfs, of, 0, Nfs4WriteOwner, cred)) return refusedAs(rc, E_PERM);
      waived = true;
    }
  }
  if (!waived) {
    if (cred->uid != a.uid) return E_PERM;
    if ((flags & OrvoKeepOwner) == 0 && uid != a.uid) return E_PERM;
  }
  if ((flags & OrvoKeepGroup) == 0 && gid != a.gid && !cxiIsGroupmember(gid, nullptr, cred)) return E_PERM;
  return E_OK;
}

Errno changeOwner(KernelOperation* op, orvoVfsData_t* vfs, OpenFile* of, long flags, unsigned uid, unsigned gid,
                  ext_cred_t* cred) {
  Attrs a{};
  if (Errno rc = attrsOf(of, &a)) return rc;
  const bool priv = privileged(cred);
  const bool same = ((flags & OrvoKeepOwner) || uid == a.uid) && ((flags & OrvoKeepGroup) || gid == a.gid);
  if (same && !priv && cred->uid != a.uid) return E_PERM;
  if (!same && !priv)
    if (Errno rc = mayChangeOwner(op, vfs, of, a, flags, uid, gid, cred)) return rc;
  // An owner's change, even to the same ids, takes the set-id bits away.
  if (!priv && (a.mode & SetuidSetgid) != 0) storeMode(of, a.mode & PermissionBits & ~SetuidSetgid, false, false);
  if (same)
    of->metadata.newCtime();
  else
    of->metadata.setOwn(int(flags), uid, gid);
  return E_OK;
}

// Mode and owner under the file's inode lock in xw.
Errno lockedChange(KernelOperation* op, orvoVfsData_t* vfs, FileUID fid, bool isDir, long command, long first,
                   long second, long third, ext_cred_t* cred) {
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(op, vfs, 2, fid, lmXW, &of, &wl, 0);
  if (rc != E_OK) return rc;
  if (command == OrvoSetMode)
    rc = changeMode(op, vfs, of, isDir, unsigned(first), cred);
  else
    rc = changeOwner(op, vfs, of, first, unsigned(second), unsigned(third), cred);
  // After 307 the daemon's objects are gone: nothing of theirs is touched.
  if (rc != E_DAEMON_DEATH) unlockFile(of, wl);
  return rc;
}

}  // namespace

Errno kQVSSettime(KernelOperation* op, orvoVfsData_t* vfs, FileUID fid, long command, const HiResTime* atime,
                  const HiResTime* mtime, const HiResTime* ctime, ext_cred_t* cred) {
  const bool root = privileged(cred);
  if (fid.snapId != 0) return E_PERM;
  // A command that names no way of setting times is refused, not guessed.
  if ((command & (OrvoSetTimesNow | OrvoSetTimes | OrvoSetGivenTimes)) == 0) return E_INVAL;
  if ((command & OrvoSetTimesNow) && cred == nullptr) return E_INVAL;
  OpenFile* of = nullptr;
  WhatLocked wl;
  if (Errno rc = lockFile(op, vfs, 2, fid, lmXW, &of, &wl, 0)) return rc;
  HiResTime now;
  cxiGetTOD(&now);
  Attrs a{};
  Errno rc = attrsOf(of, &a);
  const bool owner = rc == E_OK && cred != nullptr && cred->uid == a.uid;
  FileMetadata& m = of->metadata;
  if (rc != E_OK) {
    // The file's attributes could not be read: nothing is set.
  } else if (command & OrvoSetTimesNow) {
    if (!root && !owner) rc = kxFileAccess(op, vfs, of, AccessWrite, Nfs4WriteData, cred);
    if (rc == E_OK) m.setTimes(FileMetadata::SetAtime | FileMetadata::SetMtime | FileMetadata::SetCtime, &now);
  } else if (command & OrvoSetTimes) {
    if (!root && !owner) rc = E_PERM;
    if (rc == E_OK && atime != nullptr) m.setAtime(*atime);
    if (rc == E_OK && mtime != nullptr) m.setMtime(*mtime);
    if (rc == E_OK && (atime != nullptr || mtime != nullptr)) m.setCtime(now);
  } else {
    if (!root && !owner && cred != nullptr)
      rc = refusedAs(kxFileAccess(op, vfs, of, AccessWrite, Nfs4WriteData, cred), E_PERM);
    else if (!root && !owner)
      rc = E_PERM;
    if (rc == E_OK && atime != nullptr) m.setAtime(*atime);
    if (rc == E_OK && mtime != nullptr) m.setMtime(*mtime);
    if (rc == E_OK && ctime != nullptr) m.setCtime(*ctime);
  }
  if (rc != E_DAEMON_DEATH) unlockFile(of, wl);
  return rc;
}

Errno orvoSetattr(orvoVfsData_t* vfs, orvoNode_t* node, long command, long first, long second, long third,
                  ext_cred_t* cred) {
  const FileUID fid = node ? node->fileId() : MountRootDirectory;
  if (fid.snapId != 0) return E_PERM;
  if (cred == nullptr) return E_INVAL;
  KernelOperation op;
  Errno rc = enterChangeOp(op, vfs, cred);
  if (rc != E_OK) return VorleToUlmoErrno(rc);
  // A size goes the truncate path, with the caller's own open where the
  // system has one.
  if (command == OrvoSetSize) {
    const int64_t* size = reinterpret_cast<const int64_t*>(first);
    if (size == nullptr) return E_INVAL;
    const KxVfsLayer* l = kxVfsLayer();
    VLEXVInfo* own = node && l && l->checkOpen ? l->checkOpen(node->layer.osNode) : nullptr;
    return ftruncInternal(&op, vfs, node, KX_OPEN_WRITE, *size, own, cred);
  }
  const bool isTimes = command == OrvoSetTimes || command == OrvoSetGivenTimes || command == OrvoSetTimesNow;
  if (command != OrvoSetMode && command != OrvoSetOwner && !isTimes) return E_INVAL;
  const bool isDir = node == nullptr || cxiNodeTypeOf(&node->layer) == CXI_NODE_DIR;
  const bool regular = node != nullptr && cxiNodeTypeOf(&node->layer) == CXI_NODE_REG;
  // A regular file is changed while an open of the daemon's holds it.
  OpenInstance* oi = nullptr;
  VLEXVInfo* vinfo = nullptr;
  if (regular && (rc = openForCall(&op, vfs, fid, 0, cred, &oi, &vinfo)) != E_OK) return VorleToUlmoErrno(rc);
  if (isTimes)
    rc = kQVSSettime(&op, vfs, fid, command, reinterpret_cast<const HiResTime*>(first),
                     reinterpret_cast<const HiResTime*>(second), reinterpret_cast<const HiResTime*>(third), cred);
  else
    rc = lockedChange(&op, vfs, fid, isDir, command, first, second, third, cred);
  if (vinfo != nullptr && rc != E_DAEMON_DEATH) (void)closeInstance(&op, vinfo, oi, 0);
  return VorleToUlmoErrno(rc);
}

}  // namespace kext
