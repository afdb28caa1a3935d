// The id realm a file's ACLs carry: read from its access ACL, and given to
// its ACLs by rewriting each as a realm-carrying (version 2) record, whose
// entries of this realm's users and groups name them without a realm and
// whose other entries keep theirs.

#include <cstddef>
#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/ExtCred.h"
#include "fs/AclFormat.h"
#include "inode/AclDataFile.h"
#include "inode/FileMetadata.h"
#include "inode/FileSystem.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

// Rewrites a file's ACLs for a new realm. putObjectRealm sends the access ACL and then, on a
// directory, the default ACL through convertAcl, which builds the new record in memory, stores it
// and hands back its index. The inode takes an index only after the store has succeeded, and is
// then marked dirty. convertAcl reads from the retrieved record during the whole walk, so it
// releases that record only afterwards or on an early return.
constexpr unsigned PermWrite = 2, PermDirOps = 48;
constexpr unsigned ModeOwnerWrite = 0200, ModeGroupWrite = 020, ModeOtherWrite = 02;
// A realm-carrying record's own permission field: control for the owner,
// and on a directory insert and delete for each class that may write.
constexpr uint32_t RealmPermOwnerControl = 0x040;

// A file gets 0x040 whatever its mode. A directory of mode 0775 gets 0x040 | 0x180 | 0x030 =
// 0x1F0, others having no write bit.
uint32_t realmPermField(unsigned mode, bool isDir) {
  uint32_t p = RealmPermOwnerControl;
  if (isDir) {
    if (mode & ModeOwnerWrite) p |= 0x180;
    if (mode & ModeGroupWrite) p |= 0x030;
    if (mode & ModeOtherWrite) p |= 0x006;
  }
  return p;
}

// A version 2 header in this machine's order at the front of rec.
void putHeader(uint8_t* rec, const AclV2HeaderRec& h) { memcpy(rec, &h, sizeof h); }

void putEntry(uint8_t* rec, uint32_t off, uint8_t perms, uint8_t tag, uint32_t id, const ext_id_t* realm) {
  AclRealmEntryRec e{};
  // The length is also the copy size: without a realm only the leading AclEntryRec part reaches
  // rec. The caller must have checked the room at off.
  e.e.length = uint16_t(realm != nullptr ? sizeof(AclRealmEntryRec) : sizeof(AclEntryRec));
  e.e.perms = perms;
  e.e.tag = tag;
  e.e.id = id;
  if (realm != nullptr) e.realm = *realm;
  memcpy(rec + off, &e, e.e.length);
}

Errno aclFile(StripeGroup* sg, AclDataFile** file) {
  if (sg == nullptr || sg->fsP == nullptr) return E_METADATA;
  return sg->fsP->aclDataFile(file);
}

}  // namespace

Errno FileMetadata::getObjectRealm(ext_id_t* realm) {
  StripeGroup* sg = stripeGroup();
  if (sg == nullptr || sg->fsP == nullptr) return E_METADATA;
  return sg->fsP->getObjectRealm(inode.accessAcl, realm);
}

Errno FileMetadata::putObjectRealm(ext_id_t* realm) {
  // A null realm counts as the zero realm.
  ext_id_t r = realm != nullptr ? *realm : ext_id_t{};
  const bool isDir = inode.isDirectory();
  if (inode.accessAcl != 0) {
    unsigned index = inode.accessAcl;
    if (Errno rc = convertAcl(&index, &r, 0)) return rc;
    // An unchanged index means convertAcl had nothing to rewrite, so the inode is not marked
    // dirty.
    if (index != inode.accessAcl) {
      inode.accessAcl = index;
      setInodeDirtyAndVerify(0);
    }
  } else if (!realmIsZero(r)) {
    // With no access ACL to convert, a header without entries carries the realm. A zero realm
    // needs no such record.
    AclV2HeaderRec h{};
    h.h.aclLength = sizeof h;
    h.h.aclVersion = AclVersionRealm;
    h.h.aclTypeByte = 0xFF;
    h.h.maskByte = AclMaskPermBits;
    h.h.aclMode = inode.mode;
    h.permWord = realmPermField(inode.mode, isDir) << AclPermWordShift;
    h.realm = r;
    uint8_t rec[sizeof h];
    putHeader(rec, h);
    AclDataFile* file = nullptr;
    if (Errno rc = aclFile(stripeGroup(), &file)) return rc;
    unsigned index = 0;
    if (Errno rc = file->storeAcl(int(sizeof rec), rec, &index)) return rc;
    inode.accessAcl = index;
    setInodeDirtyAndVerify(0);
  }
  // By now the access ACL's new index is in the inode, and it stays there if this conversion
  // fails.
  if (isDir && inode.defaultAcl != 0) {
    unsigned index = inode.defaultAcl;
    if (Errno rc = convertAcl(&index, &r, 1)) return rc;
    if (index != inode.defaultAcl) {
      inode.defaultAcl = index;
      setInodeDirtyAndVerify(0);
    }
  }
  return E_OK;
}

// Where nothing needs rewriting this returns E_OK with *aclIndex unchanged. Otherwise the index is
// replaced only once the new record is stored, so a failure leaves the caller's value as it was.
Errno FileMetadata::convertAcl(unsigned int* aclIndex, ext_id_t* realm, unsigned int isDefault) {
  if (*aclIndex == 0) return E_OK;
  const ext_id_t newRealm = realm != nullptr ? *realm : ext_id_t{};
  AclDataFile* file = nullptr;
  if (Errno rc = aclFile(stripeGroup(), &file)) return rc;
  AclAccess a;
  if (Errno rc = file->retrieveAcl(*aclIndex, &a, nullptr)) return rc;
  const AclLocalEndian ale = a.view();
  const int version = ale.version();
  const ext_id_t oldRealm = version == AclVersionRealm ? ale.realmAt(offsetof(AclV2HeaderRec, realm)) : ext_id_t{};
  // An NFSv4 record names no realm; one already in this realm stays.
  if (!ale.isValid() || (version == AclVersionTraditional && realmIsZero(newRealm)) ||
      (version == AclVersionRealm && realmEqual(oldRealm, newRealm)) || version == AclVersionNfs4) {
    // Invalid records reach this branch too; the code separates them from valid ones that are left
    // alone on purpose.
    const Errno rc = ale.isValid() && aclEntriesOffset(version) != 0 ? Errno(E_OK) : Errno(E_METADATA);
    file->releaseAcl(&a);
    return rc;
  }
  AclEntryWalk walk{ale, 0, 0, 0, 0};
  if (Errno rc = AclEntryWalk::start(ale, &walk)) {
    file->releaseAcl(&a);
    return rc;
  }
  const bool isDir = inode.isDirectory();
  // Taken only from a realm record already in this machine's order; zero otherwise.
  const uint32_t count28 = version == AclVersionRealm && !a.otherOrder ? ale.u16(offsetof(AclV2HeaderRec, count28)) : 0;
  // Every entry grows to 24 bytes at most; the counts fit the record.
  std::vector<uint8_t> rec(size_t(walk.left) * sizeof(AclRealmEntryRec) + sizeof(AclV2HeaderRec), 0);

  AclV2HeaderRec h{};
  h.h.aclVersion = AclVersionRealm;
  h.h.aclTypeByte = ale.u8(offsetof(AclHeaderRec, aclTypeByte));
  h.h.maskByte = ale.u8(offsetof(AclHeaderRec, maskByte));
  // A default ACL keeps its own recorded mode, since the inode's mode is that of the directory
  // itself.
  h.h.aclMode = isDefault ? ale.u32(offsetof(AclHeaderRec, aclMode)) : inode.mode;
  h.h.nUserEntries = ale.u32(offsetof(AclHeaderRec, nUserEntries));
  h.h.nGroupEntries = ale.u32(offsetof(AclHeaderRec, nGroupEntries));
  h.realm = newRealm;
  if (version == AclVersionTraditional) {
    h.h.word5 = ale.u32(offsetof(AclHeaderRec, word5)) & 1;
    uint32_t perm = realmPermField(h.h.aclMode, isDir);
    if (h.h.maskByte & AclMaskPresent)
      perm |= 010;  // the group's extra triplet: control
    else
      h.h.maskByte |= 8;
    // Keeps the mask in step with the entries, which are widened the same way in the loop: write
    // permission on a directory also brings the PermDirOps bits.
    if (isDir && (h.h.maskByte & PermWrite)) h.h.maskByte |= PermDirOps;
    h.permWord = perm << AclPermWordShift;
  } else {
    h.h.word5 = ale.u32(offsetof(AclHeaderRec, word5));
    h.permWord = ale.u32(offsetof(AclV2HeaderRec, permWord));
    h.count28 = uint16_t(count28);
    memcpy(h.carried30, ale.aclP + offsetof(AclV2HeaderRec, carried30), sizeof h.carried30);
  }
  // Serves as the offset of the next entry and ends up as the record's length.
  uint32_t len = sizeof(AclV2HeaderRec);
  AclEntryWalk::Entry e;
  Errno rc;
  while ((rc = walk.step(&e)) == E_OK) {
    const bool realmTag = e.tag == AclTagRealmUser || e.tag == AclTagRealmGroup;
    const ext_id_t er = realmTag ? ale.realmAt(e.offset + int(offsetof(AclRealmEntryRec, realm))) : ext_id_t{};
    uint8_t perms = e.perms;
    // For example, perms 6 on a directory become 6 | 48 = 54.
    if (version == AclVersionTraditional && isDir && (perms & PermWrite)) perms |= PermDirOps;
    // User and group entries are checked against the larger size even if they shrink, so the check
    // covers whichever branch below writes them.
    const uint32_t need = realmTag || e.tag == AclTagUser || e.tag == AclTagGroup ? sizeof(AclRealmEntryRec)
                                                                                  : sizeof(AclEntryRec);
    if (len + need > rec.size()) {
      rc = E_METADATA;
      break;
    }
    // Going from realm A to B, user 100 becomes realm user 100 of A. Going back to A, that entry
    // matches the new realm and is plain user 100 again, while an entry of a third realm is copied
    // with its realm both times.
    if (e.tag == AclTagUser || e.tag == AclTagGroup) {
      // Users and groups of the old realm now name it.
      putEntry(rec.data(), len, perms, e.tag == AclTagUser ? AclTagRealmUser : AclTagRealmGroup, e.id, &oldRealm);
      len += sizeof(AclRealmEntryRec);
    } else if (realmTag && realmEqual(er, newRealm)) {
      putEntry(rec.data(), len, perms, e.tag == AclTagRealmUser ? AclTagUser : AclTagGroup, e.id, nullptr);
      len += sizeof(AclEntryRec);
    } else if (realmTag) {
      putEntry(rec.data(), len, perms, e.tag, e.id, &er);
      len += sizeof(AclRealmEntryRec);
    } else {
      putEntry(rec.data(), len, perms, e.tag, e.id, nullptr);
      len += sizeof(AclEntryRec);
    }
  }
  file->releaseAcl(&a);
  // E_NOENT is the walk's normal end; any other code, including the E_METADATA set above, means
  // the record is incomplete and must not be stored.
  if (rc != E_NOENT) return rc;
  // The header goes in last because the length is known only after the entries are written.
  h.h.aclLength = len;
  putHeader(rec.data(), h);
  unsigned index = 0;
  if ((rc = file->storeAcl(int(len), rec.data(), &index)) != E_OK) return rc;
  *aclIndex = index;
  return E_OK;
}
