// The access check by mode bits and by stored ACL (fs/AclCheck.h).

#include "fs/AclCheck.h"

#include <cstddef>

namespace aclcheck {

// The result refers to a and does not copy it, so a must outlive it. Version 1 keeps the directory
// rule on and the extra triplets at 0.
Classes classesOf(const AclCheckArgs& a, const AclTraditionalHeader& h) {
  Classes c{a};
  if (h.version == AclVersionRealm) {
    // A permWord of 0x00C10000 gives pw 0xC1: extra owner 3, group 0, other 1. Classes shifts each
    // left by 3, so the owner gains 8 and 16.
    const unsigned pw = (h.permWord >> AclPermWordShift) & AclPermWordMask;
    c.extraOwner = (pw >> 6) & 7;
    c.extraGroup = (pw >> 3) & 7;
    c.extraOther = pw & 7;
    c.dirRule = false;
  }
  return c;
}

}  // namespace aclcheck


Errno aclCheckNfs4ModeBits(const AclCheckArgs& a, const AclLocalEndian& ale, unsigned groupMask) {
  const bool isOwner = a.cred->uid == a.owner;
  const bool inGroup = cxiIsGroupmember(a.group, nullptr, a.cred);
  unsigned derived = 0;
  // classCheck judges an owner by the owner triplet alone, so for an owner who is also a member
  // the group's bits are folded into it (2 + 8).
  NFSv4_getMode(ale, a.mode, &derived, isOwner && inGroup ? 10 : 2);
  return aclcheck::classCheck(a, derived, groupMask);
}

Errno aclCheckTraditionalView(const AclCheckArgs& a, const AclLocalEndian& ale) {
  AclEntryWalk walk{ale, 0, 0, 0, 0};
  // This also turns away version 4, so the header is read below only as version 1 or 2.
  if (Errno rc = AclEntryWalk::start(ale, &walk)) return rc;
  AclTraditionalHeader h{};
  h.version = ale.version();
  h.maskByte = ale.u8(offsetof(AclHeaderRec, maskByte));
  h.control = ale.u32(offsetof(AclHeaderRec, word5));
  h.widenAnyMask = true;
  h.users = walk.users;
  if (h.version == AclVersionRealm) {
    h.permWord = ale.u32(offsetof(AclV2HeaderRec, permWord));
    h.realm = ale.realmAt(offsetof(AclV2HeaderRec, realm));
  }
  return aclCheckTraditional(a, h, [&](AclCheckEntry* e) -> Errno {
    AclEntryWalk::Entry w;
    if (Errno rc = walk.step(&w)) return rc;
    e->id = w.id;
    e->perms = w.perms;
    e->realm = w.tag == AclTagRealmGroup ? ale.realmAt(w.offset + int(offsetof(AclRealmEntryRec, realm)))
                                         : ext_id_t{};
    return E_OK;
  });
}

Errno aclRecordCheck(const uint8_t* rec, int room, int* len, uint16_t* flags) {
  if (room < AclRecordHdrBytes) return E_METADATA;
  const auto* r = reinterpret_cast<const AclRecordHdrRec*>(rec);
  const int n = r->dataLen.get();
  *flags = r->flags.get();
  *len = n;
  // The size is tested before the hash reads n bytes: n = 20 takes (20 + 8 + 15) & ~15 = 32 bytes
  // of room.
  if ((*flags & AclRecFree) || n > AclMaxLength || aclRecordSize(n) > room) return E_METADATA;
  if (hashAcl(n, reinterpret_cast<const char*>(rec + AclRecordHdrBytes)) != r->hashVal.get()) return E_METADATA;
  return E_OK;
}
