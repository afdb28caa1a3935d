// The caller's right to a file from its mode bits and its access ACL, the
// mode and ACLs a new file takes from its directory, and whether a file
// asks for direct I/O. The ACL comes from disk: its counts and entries are
// bounded by its length and by the bytes retrieved (214 otherwise).

#include <cstddef>

#include "classes/basic/ExtCred.h"
#include "classes/basic/LogAssert.h"
#include "fs/AclCheck.h"
#include "fs/AclFormat.h"
#include "inode/AclDataFile.h"
#include "inode/FileMetadata.h"
#include "inode/FileSystem.h"
#include "inode/ParsedAcl.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

FileXAttrCalls fileXAttrCalls{};

namespace {

constexpr unsigned ModeDirType = 0040000, ModeTypeMask = 0170000;

// A traditional ACL evaluated over its parsed copy: the entries as far as
// they were read, then what ended the walk.
Errno traditional(const AclCheckArgs& a, const ParsedAcl& acl) {
  if (acl.startError != E_OK) return acl.startError;
  const AclTraditionalHeader h{acl.version, acl.maskByte, acl.permWord, 0, acl.users, acl.realm, false};
  size_t i = 0;
  return aclCheckTraditional(a, h, [&](AclCheckEntry* e) -> Errno {
    if (i >= acl.entries.size()) return acl.walkError;
    const ParsedAcl::Entry& p = acl.entries[i++];
    *e = AclCheckEntry{p.id, p.perms, p.realm};
    return E_OK;
  });
}

uint64_t fsIdent(const StripeGroup* sg) { return uint64_t(sg->id.words[0]) << 32 | sg->id.words[1]; }

// The ACL of index held in *a from the file's file system.
Errno retrieve(StripeGroup* sg, unsigned index, AclDataFile** file, AclAccess* a) {
  if (sg == nullptr || sg->fsP == nullptr) return E_METADATA;
  if (Errno rc = sg->fsP->aclDataFile(file)) return rc;
  if (Errno rc = (*file)->retrieveAcl(index, a, nullptr)) return rc;
  if (!a->view().isValid()) {
    (*file)->releaseAcl(a);
    return E_METADATA;
  }
  return E_OK;
}

}  // namespace

Errno FileMetadata::iaccess(unsigned int mode, unsigned int nfs4Mask, ext_cred_t* cred) {
  if (cred->uid == 0) return E_OK;
  const AclCheckArgs a{mode & AclPermAll, inode.isDirectory(), inode.mode, inode.uid, inode.gid, cred};
  const unsigned index = inode.accessAcl;
  if (index == 0) return aclCheckModeBits(a);
  if (a.want == 0 && nfs4Mask == 0) return E_OK;
  StripeGroup* sg = stripeGroup();
  if (sg == nullptr || sg->fsP == nullptr) return E_METADATA;
  AclDataFile* file = nullptr;
  const ParsedAcl* acl = nullptr;
  Errno rc = sg->fsP->aclDataFile(&file);
  if (rc == E_OK) rc = file->parsedAcl(index, &acl);
  if (rc != E_OK) return rc;
  if (acl->version == AclVersionNfs4) {
    const AclLocalEndian ale = acl->view();
    const int support = sg->sgDesc.AclSupport;
    if (support == AclNfs4 || support == AclAll)
      return NFSv4_iaccess(fsIdent(sg), int(inodeNumber()), nfs4Mask, ale, a.owner, a.group, a.isDir, nullptr, cred);
    return a.want == 0 ? Errno(E_OK) : aclCheckNfs4ModeBits(a, ale, AclPermAll);
  }
  if (acl->version == AclVersionTraditional || acl->version == AclVersionRealm) return traditional(a, *acl);
  return E_METADATA;
}

Errno FileMetadata::getAclParms(unsigned int* mode, unsigned int umask, unsigned int* accessAcl,
                                unsigned int* defaultAcl) {
  LOGASSERT(inode.isDirectory());
  *accessAcl = 0;
  *defaultAcl = 0;
  const unsigned index = inode.defaultAcl;
  if (index == 0) {
    *mode &= ~umask;
    return E_OK;
  }
  AclDataFile* file = nullptr;
  AclAccess a;
  if (Errno rc = retrieve(stripeGroup(), index, &file, &a)) return rc;
  const AclLocalEndian ale = a.view();
  *mode &= ~0777u | ale.u32(offsetof(AclHeaderRec, aclMode));
  const int version = ale.version();
  const unsigned header = version == AclVersionTraditional ? AclEntriesV1 : AclEntriesV2;
  const bool masked = (ale.u8(offsetof(AclHeaderRec, maskByte)) & AclMaskPresent) != 0;
  if (ale.aclLength() > header || masked || version == AclVersionRealm) *accessAcl = index;
  if ((*mode & ModeTypeMask) == ModeDirType) *defaultAcl = index;
  if (*accessAcl != 0 && version == AclVersionNfs4) {
    unsigned derived = *mode;
    NFSv4_getMode(ale, *mode, &derived, 0);
    *mode = derived;
  }
  file->releaseAcl(&a);
  return E_OK;
}

int FileMetadata::getAttrs(const char* name, uint8_t* value, int room) {
  if (fileXAttrCalls.getAttr == nullptr) return -1;
  return fileXAttrCalls.getAttr(this, name, value, room);
}

int FileMetadata::checkDioAttr() {
  if (!(inode.dmSummary & InodeHeaderRec::DmSummaryHasXAttr)) return 0;
  uint8_t v = 0;
  return getAttrs("DIRECTIO", &v, 1) >= 1 && (v & 1) ? 1 : 0;
}
