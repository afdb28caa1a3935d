// The module's access checks (kxAccess.h): the ACL record found in its
// block of the ACL file, checked as the daemon checks it, and evaluated by
// the shared evaluation.

#include "kernext/kxAccess.h"

#include "fs/AclCheck.h"
#include "fs/AclFormat.h"
#include "kernext/KernelOperation.h"
#include "kernext/vlexMount.h"
#include "openfile/OpenFile.h"

namespace kext {

namespace {

constexpr unsigned ModeTypeMask = 0170000, ModeDirType = 0040000;
// Null until kxSetAclBlockReader stores a table, and until then RetrieveAcl answers 38. The
// release store pairs with RetrieveAcl's acquire load, so a thread that sees the pointer also sees
// the table behind it.
const KxAclBlockReader* aclBlockReader = nullptr;

// Without a view, an aclOf or a file system, the defaults stand: traditional semantics and a block
// size of 0, which RetrieveAcl turns into 38 before it divides by it.
KxSGAcl aclOfMount(orvoVfsData_t* vfs) {
  KxSGAcl a{KxAclTraditional, 0, 0};
  const KxSGView* view = kxSGView();
  StripeGroup* sg = vfs ? vfs->fileSystem() : nullptr;
  if (view && view->aclOf && sg) view->aclOf(sg, &a);
  return a;
}

// Request bits outside AclPermAll are dropped here. The type bits are compared as a whole: mode
// 040755 masks to 040000, a directory, while 0100644 masks to 0100000 and is not.
AclCheckArgs argsOf(unsigned mode, unsigned owner, unsigned group, unsigned access, ext_cred_t* cred) {
  return AclCheckArgs{access & AclPermAll, (mode & ModeTypeMask) == ModeDirType, mode, owner, group, cred};
}

}  // namespace

void kxSetAclBlockReader(const KxAclBlockReader* reader) {
  __atomic_store_n(&aclBlockReader, reader, __ATOMIC_RELEASE);
}

Errno RetrieveAcl(KernelOperation* op, orvoVfsData_t* vfs, unsigned int aclIndex, AclAccess* a) {
  *a = AclAccess{};
  const KxSGAcl fs = aclOfMount(vfs);
  const KxAclBlockReader* reader = __atomic_load_n(&aclBlockReader, __ATOMIC_ACQUIRE);
  if (reader == nullptr || fs.aclBlockBytes < AclUnit) return E_NOSYS;
  // Widened before the multiplication, so a large index cannot wrap. With blocks of 4 units, index
  // 10 lies in block 2, 2 units in.
  const int64_t byte = int64_t(aclIndex) * AclUnit;
  const int64_t block = byte / fs.aclBlockBytes;
  const int off = int(byte - block * fs.aclBlockBytes);
  KxAclBlock b;
  if (Errno rc = reader->lockRO(op, vfs, block, &b)) return rc;
  // The block as held bounds the record, whatever the file system said.
  const int room = (b.bytes < fs.aclBlockBytes ? b.bytes : fs.aclBlockBytes) - off;
  int len = 0;
  uint16_t flags = 0;
  // The record is examined only when at least one byte of the held block lies past off: a block
  // holding 512 bytes with off at 512 leaves room 0 and gives 214.
  const Errno rc = b.data == nullptr || room <= 0 ? Errno(E_METADATA) : aclRecordCheck(b.data + off, room, &len, &flags);
  if (rc != E_OK) {
    reader->release(&b);
    return rc;
  }
  // From here the hold belongs to *a; body points into the held block and is valid only until
  // ReleaseAcl.
  a->length = len;
  a->body = b.data + off + AclRecordHdrBytes;
  a->byteSwap = fs.otherOrder ? 1 : 0;
  a->unreferenced = (flags & AclRecUnref) ? 1 : 0;
  a->block = b;
  // Kept so that the block goes back through the table that locked it, even if another has been
  // installed since.
  a->reader = reader;
  return E_OK;
}

void ReleaseAcl(AclAccess* a) {
  if (a->reader != nullptr) a->reader->release(&a->block);
  *a = AclAccess{};
}

Errno IaccessNoAcl(KernelOperation*, unsigned int mode, unsigned int owner, unsigned int group,
                   unsigned int access, ext_cred_t* cred) {
  return aclCheckModeBits(argsOf(mode, owner, group, access, cred));
}

Errno kxEvaluateAcl(const AclAccess& acl, int semantics, unsigned int mode, unsigned int owner,
                    unsigned int group, unsigned long long fileSystemId, int inodeNumber, unsigned int access,
                    unsigned int nfs4Mask, ext_cred_t* cred) {
  const AclCheckArgs args = argsOf(mode, owner, group, access, cred);
  const AclLocalEndian ale{acl.length, acl.body, 0, acl.byteSwap};
  // Must precede the calls on ale, which look into the body.
  if (acl.length < 4 || acl.body == nullptr) return E_INVAL;
  if (int64_t(ale.aclLength()) > acl.length) return E_INVAL;
  switch (ale.version()) {
    case AclVersionNfs4:
      // NFSv4 evaluation answers nfs4Mask, not args.want; under other semantics the same ACL is
      // judged by mode bits, and nfs4Mask goes unused.
      if (semantics == KxAclNfs4 || semantics == KxAclAll)
        return NFSv4_iaccess(fileSystemId, inodeNumber, nfs4Mask, ale, owner, group, args.isDir, nullptr, cred);
      if (args.want == 0) return E_OK;
      // The group class gets no directory rights here (only its low four
      // bits count), unlike the owner and other.
      return aclCheckNfs4ModeBits(args, ale, 0xF);
    case AclVersionTraditional:
    case AclVersionRealm: return aclCheckTraditionalView(args, ale);
    default: return E_METADATA;
  }
}

Errno IaccessAcl(KernelOperation* op, orvoVfsData_t* vfs, unsigned int mode, unsigned int owner,
                 unsigned int group, unsigned int aclIndex, unsigned long long fileSystemId, int inodeNumber,
                 unsigned int access, unsigned int nfs4Mask, ext_cred_t* cred) {
  // Decided before the ACL is read, so a damaged record or a missing reader cannot refuse uid 0.
  if (cred->uid == 0) return E_OK;
  if ((access & AclPermAll) == 0 && nfs4Mask == 0) return E_OK;
  AclAccess a;
  if (Errno rc = RetrieveAcl(op, vfs, aclIndex, &a)) return rc;
  const Errno rc = kxEvaluateAcl(a, aclOfMount(vfs).semantics, mode, owner, group, fileSystemId, inodeNumber,
                                 access, nfs4Mask, cred);
  ReleaseAcl(&a);
  return rc;
}

Errno kxFileAccess(KernelOperation* op, orvoVfsData_t* vfs, OpenFile* of, unsigned int access,
                   unsigned int nfs4Mask, ext_cred_t* cred) {
  // The mutex covers only the copying of the fields; it is released before the ACL block is
  // locked, which may wait for the daemon.
  if (Errno rc = of->objMutex.kAcquire()) return rc;
  const unsigned mode = of->metadata.inode.mode, owner = of->metadata.inode.uid, group = of->metadata.inode.gid;
  const unsigned aclIndex = of->metadata.inode.accessAcl;
  const int inodeNum = int(of->key.w[2]);
  of->objMutex.release();
  // Index 0 means the file has no ACL; nfs4Mask then plays no part.
  if (aclIndex == 0) return IaccessNoAcl(op, mode, owner, group, access, cred);
  return IaccessAcl(op, vfs, mode, owner, group, aclIndex, vfs->fsValue, inodeNum, access, nfs4Mask, cred);
}

}  // namespace kext
