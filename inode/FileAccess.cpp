// The caller's right to a file from its mode bits and its access ACL, the
// mode and ACLs a new file takes from its directory, and whether a file
// asks for direct I/O. The ACL comes from disk: its counts and entries are
// bounded by its length and by the bytes retrieved (214 otherwise).

#include <cstddef>

#include "classes/basic/ExtCred.h"
#include "classes/basic/LogAssert.h"
#include "fs/AclFormat.h"
#include "inode/AclDataFile.h"
#include "inode/FileMetadata.h"
#include "inode/FileSystem.h"
#include "inode/ParsedAcl.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

FileXAttrCalls fileXAttrCalls{};

namespace {

// Permission bits of a check.
constexpr unsigned PermWrite = 2, PermControl = 8, PermDirOps = 48, PermAll = 63;
constexpr unsigned ModeDirType = 0040000, ModeTypeMask = 0170000;
// The inode's dmSummary bit of a file with extended attributes.

unsigned ownerTriplet(unsigned mode) { return (mode >> 6) & 7; }
unsigned groupTriplet(unsigned mode) { return (mode >> 3) & 7; }
unsigned otherTriplet(unsigned mode) { return mode & 7; }

// What one check knows of the file and the caller.
struct Check {
  unsigned want;
  bool isDir;
  // Write on a directory implies insert and delete; a realm-carrying ACL
  // names them itself.
  bool writeAddsDirOps = true;
  unsigned mode;
  unsigned mask;
  unsigned extraOwner = 0, extraGroup = 0, extraOther = 0;
  ext_id_t realm{};
  ext_cred_t* cred;

  unsigned widen(unsigned granted) const {
    return isDir && writeAddsDirOps && (granted & PermWrite) ? granted | PermDirOps : granted;
  }
  Errno compare(unsigned granted) const { return (granted & want) == want ? Errno(E_OK) : Errno(E_ACCES); }
};

// Steps from the owning group on, without an ACL (acl null) or after the
// ACL's user entries.
// Inlined: a file without an ACL is checked by this alone.
[[gnu::always_inline]] inline Errno groupsAndOther(const Check& c, unsigned gid, const ParsedAcl* acl) {
  bool groupDenied = false;
  if (cxiIsGroupmember(gid, &c.realm, c.cred)) {
    const bool masked = acl != nullptr && (acl->maskByte & AclMaskPresent);
    const unsigned perms = masked ? acl->maskByte & AclMaskPermBits : groupTriplet(c.mode) | c.extraGroup * 8;
    if ((c.widen(perms) & c.mask & c.want) == c.want) return E_OK;
    groupDenied = true;
  }
  if (acl != nullptr) {
    for (size_t i = acl->users; i < acl->entries.size(); i++) {
      const ParsedAcl::Entry& e = acl->entries[i];
      if (!cxiIsGroupmember(e.id, &e.realm, c.cred)) continue;
      if ((c.widen(e.perms) & c.mask & c.want) == c.want) return E_OK;
      groupDenied = true;
    }
    if (acl->walkError != E_NOENT) return acl->walkError;
  }
  if (groupDenied) return E_ACCES;
  return c.compare(c.widen(otherTriplet(c.mode) | c.extraOther * 8));
}

// A traditional ACL (version 1 or 2) evaluated.
Errno traditional(Check& c, unsigned owner, unsigned gid, const ParsedAcl& acl) {
  if (acl.startError != E_OK) return acl.startError;
  c.mask = 15;
  if (acl.version == AclVersionRealm) {
    c.mask = PermAll;
    const unsigned pw = (acl.permWord >> AclPermWordShift) & AclPermWordMask;
    c.extraOwner = (pw >> 6) & 7;
    c.extraGroup = (pw >> 3) & 7;
    c.extraOther = pw & 7;
    c.realm = acl.realm;
    c.writeAddsDirOps = false;
  }
  if (c.cred->uid == owner) return c.compare(c.widen(c.extraOwner * 8 | ownerTriplet(c.mode) | PermControl));
  if (acl.maskByte & AclMaskPresent) c.mask = c.widen(groupTriplet(c.mode) | c.extraGroup * 8);
  // The user entries come first; the first naming the caller decides.
  for (uint32_t i = 0; i < acl.users; i++) {
    if (i >= acl.entries.size()) return acl.walkError == E_NOENT ? Errno(E_METADATA) : acl.walkError;
    const ParsedAcl::Entry& e = acl.entries[i];
    if (e.id == c.cred->uid) return c.compare(c.widen(e.perms) & c.mask);
  }
  return groupsAndOther(c, gid, &acl);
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
  Check c{mode & PermAll, inode.isDirectory(), true, inode.mode, 0, 0, 0, 0, {}, cred};
  if (cred->uid == 0) return E_OK;
  const unsigned owner = inode.uid, gid = inode.gid, index = inode.accessAcl;
  if (index == 0 && cred->uid == owner) return c.compare(c.widen(ownerTriplet(c.mode) | PermControl));
  if (c.want == 0 && (index == 0 || nfs4Mask == 0)) return E_OK;
  if (index == 0) {
    c.mask = c.isDir ? PermAll : 15;
    return groupsAndOther(c, gid, nullptr);
  }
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
    if (support == AclNfs4 || support == AclAll) {
      rc = NFSv4_iaccess(fsIdent(sg), int(inodeNumber()), nfs4Mask, ale, owner, gid, c.isDir, nullptr, cred);
    } else if (c.want == 0) {
      rc = E_OK;
    } else {
      const bool isOwner = cred->uid == owner;
      const bool inGroup = cxiIsGroupmember(gid, nullptr, cred);
      unsigned derived = 0;
      NFSv4_getMode(ale, c.mode, &derived, isOwner && inGroup ? 10 : 2);
      rc = isOwner   ? c.compare(c.widen(ownerTriplet(derived) | PermControl))
           : inGroup ? c.compare(c.widen(groupTriplet(derived)))
                     : c.compare(c.widen(otherTriplet(derived)));
    }
  } else if (acl->version == AclVersionTraditional || acl->version == AclVersionRealm) {
    rc = traditional(c, owner, gid, *acl);
  } else {
    rc = E_METADATA;
  }
  return rc;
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
