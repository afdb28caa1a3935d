// Slots 34, 35, 9, 20 and 10: a regular file, a device, fifo or socket, a
// directory or a symbolic link created by the daemon, or a hard link it
// makes, then the named file's node and its attributes, and for a created
// file the caller's open.

#include "kernext/kxCreate.h"

#include <cstring>

#include "classes/basic/ErrnoConv.h"
#include "kernext/KernelMailbox.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxOpenClose.h"
#include "kernext/kxCredRemap.h"
#include "kernext/kxErrorLog.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxGetattr.h"
#include "kernext/kxLookup.h"
#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/ObjTypes.h"
#include "openfile/OpenFile.h"
#include "platform/cxi/cxiVattr.h"
#include "tasking/ipc/KernelRequestParms.h"

namespace kext {

namespace {

constexpr unsigned ModeTypeMask = 0xF000;
constexpr unsigned ModeRegular = 0x8000;
constexpr unsigned ModeDirectory = 0x4000;
constexpr unsigned ModeSymlink = 0xA000;
// A made node's open: write, create, exclusive; no instance is kept.
constexpr int MknodOpenFlags = 0xC2;
// The inode keeps a device's number in 16 bits.
constexpr uint64_t DeviceNumberMask = 0xFFFF;

void failedCreate(orvoNode_t** node, cxiVattr_t* va, void** vinfo) {
  if (node) *node = nullptr;
  if (va) {
    *va = cxiVattr_t{};
    va->inodeNum = 0xFFFFFFFF;
  }
  if (vinfo) *vinfo = nullptr;
}

bool isDotOrDotDot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// The operation frame of a change: 116 unless mounted, 30 on a read-only
// mount, then the daemon's segment held with no pages declared (the
// directory's blocks and the new file may be fetched).
Errno enterChange(KernelOperation& op, orvoVfsData_t* vfs) {
  if (!vfs->fullyMounted()) return E_STALE;
  if (vfs->readOnly()) return E_ROFS;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return rc;
  op.resetPageUsage();
  return E_OK;
}

// Whether the file the daemon handed over is the full cached object of
// fid, which this side may follow and unlock.
bool handedFileIs(const OpenFile* of, const FileUID& fid) {
  return kxFollowsDaemonAddress(of, sizeof(OpenFile)) && of->objClass() == ocFile && !of->isCompacted() &&
         of->key.w[2] == fid.inodeNum;
}

// The node of the file fid that the daemon handed back (of, its inode lock
// this thread's in ro), with its attributes read under that lock, which
// then goes back; without a handed file (the daemon opened an existing
// one) under the file's own lock. node null: the lock goes back alone.
Errno NodeOfHandedFile(KernelOperation* op, orvoVfsData_t* vfs, FileUID fid, OpenFile* of, orvoNode_t** node,
                       cxiVattr_t* va) {
  if (of == nullptr) return node != nullptr ? NodeOfFile(op, vfs, fid, node, va) : E_OK;
  if (!handedFileIs(of, fid)) {
    // Not an object this side may touch: its lock stays where it is.
    logGenIF(1, __FILE__, __LINE__, E_INVAL, int(fid.inodeNum), "daemon handed over no file of the new name",
             nullptr, 0);
    return E_INVAL;
  }
  Errno rc = E_OK;
  if (node != nullptr) {
    cxiVattr_t attrs{};
    void* os = nullptr;
    rc = lockedGetattr(op, vfs, fid, of, &attrs);
    if (rc == E_OK) rc = orvoNode_t::findOrCreateLinux(op, vfs, fid, of, &attrs, &os, node);
    if (va != nullptr) *va = attrs;
  }
  // After 307 the daemon's objects are gone: nothing of theirs is touched.
  if (rc != E_DAEMON_DEATH) of->inodeLk.unlock_vfs(of, lmRO);
  return rc;
}

// The daemon's part and the binding, inside the operation's frame.
Errno createInternal(KernelOperation* op, orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode,
                     unsigned umask, int openFlags, uint64_t rdev, ext_cred_t* cred, orvoNode_t** node,
                     cxiVattr_t* va, void** vinfoOut) {
  if ((mode & ModeTypeMask) == 0) mode |= ModeRegular;
  if (isDotOrDotDot(name)) return E_EXIST;
  if (dir != nullptr && cxiNodeTypeOf(&dir->layer) != CXI_NODE_DIR) return E_NOTDIR;
  if (Errno rc = checkCredRemap(op, cred)) return rc;
  FileUID fid{};
  OpenFile* of = nullptr;
  OpenInstance* oi = nullptr;
  // The new file comes back with its inode lock this thread's: the
  // attributes are the ones the create left.
  if (Errno rc = kQVSCreate(op, dir ? dir->fileId() : MountRootDirectory, name, openFlags, cred, mode, umask, rdev,
                            &of, vinfoOut ? &oi : nullptr, &fid))
    return rc;
  if (Errno rc = NodeOfHandedFile(op, vfs, fid, of, node, va)) {
    // The file stays made; the open the daemon made for it ends.
    if (oi != nullptr) closeInstance(op, nullptr, oi, openFlags);
    return rc;
  }
  if (oi == nullptr) return E_OK;
  VLEXVInfo* vinfo = nullptr;
  if (Errno rc = bindOpen(op, vfs, *node, oi, openFlags, &vinfo)) {
    // The node's reference goes back to the layer, which lets it go.
    if (const KxNodeLayer* l = kxNodeLayer()) l->putOSNode((*node)->layer.osNode);
    *node = nullptr;
    return rc;
  }
  *vinfoOut = vinfo;
  return E_OK;
}

// A name made by request (the daemon's making, given the operation, the
// handed-over file and the new file's identity out) inside a change's
// frame, then the new file's node when node is not null. The file stays
// made when its node cannot be had.
template <typename Request>
Errno makeNamed(orvoVfsData_t* vfs, ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va, Request request) {
  KernelOperation op;
  Errno rc = enterChange(op, vfs);
  if (rc == E_OK) rc = checkCredRemap(&op, cred);
  FileUID made{};
  OpenFile* of = nullptr;
  if (rc == E_OK) rc = request(&op, &of, &made);
  if (rc == E_OK) rc = NodeOfHandedFile(&op, vfs, made, of, node, va);
  if (rc != E_OK) failedCreate(node, va, nullptr);
  return VorleToUlmoErrno(rc);
}

// Slots 34 and 35: the change's frame and the name's checks around the
// daemon's create; the outputs failed on any refusal.
Errno createInFrame(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode, unsigned umask,
                    int openFlags, uint64_t rdev, ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va,
                    void** vinfo) {
  KernelOperation op;
  if (Errno rc = enterChange(op, vfs)) return VorleToUlmoErrno(rc);
  const size_t len = name ? strnlen(name, KX_NAME_MAX + 1) : 0;
  if (len > size_t(KX_NAME_MAX)) return E_NAMETOOLONG;
  if (len == 0) return E_NOENT;
  const Errno rc = createInternal(&op, vfs, dir, name, mode, umask, openFlags, rdev, cred, node, va, vinfo);
  if (rc != E_OK) failedCreate(node, va, vinfo);
  return VorleToUlmoErrno(rc);
}

}  // namespace

Errno orvoCreate(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode, unsigned umask,
                 int openFlags, ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va, void** vinfo) {
  failedCreate(node, va, vinfo);
  return createInFrame(vfs, dir, name, mode, umask, openFlags, 0, cred, node, va, vinfo);
}

Errno orvoMknod(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode, unsigned umask,
                uint64_t rdev, ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va) {
  failedCreate(node, va, nullptr);
  // A directory or a link has its own entry; a number the inode cannot
  // keep would name another device.
  const unsigned type = mode & ModeTypeMask;
  if (type == ModeDirectory || type == ModeSymlink || (rdev & ~DeviceNumberMask) != 0) return E_INVAL;
  return createInFrame(vfs, dir, name, mode, umask, MknodOpenFlags, rdev, cred, node, va, nullptr);
}

Errno orvoMkdir(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode, unsigned umask,
                ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va) {
  failedCreate(node, va, nullptr);
  // The name first: its refusals do not depend on the mount.
  const size_t len = name ? strnlen(name, KX_NAME_MAX + 1) : 0;
  if (len > size_t(KX_NAME_MAX)) return E_NAMETOOLONG;
  if (len == 0) return E_NOENT;
  if (isDotOrDotDot(name)) return E_EXIST;
  return makeNamed(vfs, cred, node, va, [&](KernelOperation* op, OpenFile** of, FileUID* made) {
    return kQVSMkdir(op, dir ? dir->fileId() : MountRootDirectory, name, int(mode | ModeDirectory), umask, cred, of,
                     made);
  });
}

Errno orvoSymlink(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, const char* linkText, ext_cred_t* cred,
                  orvoNode_t** node, cxiVattr_t* va) {
  failedCreate(node, va, nullptr);
  // The name and the text first: their refusals do not depend on the
  // mount. "." and ".." are taken names, which no directory stores.
  const size_t len = name ? strnlen(name, KX_NAME_MAX + 1) : 0;
  if (len > size_t(KX_NAME_MAX)) return E_NAMETOOLONG;
  if (len == 0 || linkText == nullptr) return E_NOENT;
  if (strnlen(linkText, MB_LINK_TEXT_MAX + 1) > size_t(MB_LINK_TEXT_MAX)) return E_NAMETOOLONG;
  if (isDotOrDotDot(name)) return E_EXIST;
  return makeNamed(vfs, cred, node, va, [&](KernelOperation* op, OpenFile** of, FileUID* made) {
    return kQVSSymlink(op, dir ? dir->fileId() : MountRootDirectory, name, linkText, cred, of, made);
  });
}

Errno orvoLink(orvoVfsData_t* vfs, orvoNode_t* target, orvoNode_t* dir, const char* name, ext_cred_t* cred,
               orvoNode_t** node, cxiVattr_t* va) {
  failedCreate(node, va, nullptr);
  const size_t len = name ? strnlen(name, KX_NAME_MAX + 1) : 0;
  if (len > size_t(KX_NAME_MAX)) return E_NAMETOOLONG;
  if (len == 0) return E_NOENT;
  if (target == nullptr) return E_INVAL;
  KernelOperation op;
  Errno rc = enterChange(op, vfs);
  if (rc == E_OK) rc = checkCredRemap(&op, cred);
  const FileUID fid = target->fileId();
  OpenFile* of = nullptr;
  // The target comes back with its inode lock this thread's: its link
  // count is the one the link left.
  if (rc == E_OK) rc = kQVSLink(&op, dir ? dir->fileId() : MountRootDirectory, name, fid, cred, &of);
  // The new name is the target's: bound to the node the cache holds for it.
  if (rc == E_OK) rc = NodeOfHandedFile(&op, vfs, fid, of, node, va);
  if (rc != E_OK) failedCreate(node, va, nullptr);
  return VorleToUlmoErrno(rc);
}

}  // namespace kext
