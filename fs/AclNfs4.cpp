// The evaluation of NFSv4 ACLs: whether one grants a request, and which
// permission bits it gives owner, group and other. Entries are walked in
// stored order and the first that mentions a bit decides it; each entry
// must lie whole within the record (214 otherwise).

#include <cstddef>

#include "fs/AclFormat.h"

namespace {

constexpr int Ace4Len = int(sizeof(Ace4Rec));

uint32_t aceU32(const AclLocalEndian& ale, size_t field) { return ale.u32(ale.cursor + int(field)); }
uint16_t aceU16(const AclLocalEndian& ale, size_t field) { return ale.u16(ale.cursor + int(field)); }

// The entry at the cursor lies within the record: its length covers one
// entry and ends by end.
bool aceFits(const AclLocalEndian& ale, int64_t end) {
  // The fixed part is tested first, because the length field is part of it. An entry may be longer
  // than 24 bytes, and the walks step by its stored length; the minimum keeps them moving forward.
  if (int64_t(ale.cursor) + Ace4Len > end) return false;
  const int len = aceU16(ale, offsetof(Ace4Rec, aceLength));
  return len >= Ace4Len && int64_t(ale.cursor) + len <= end;
}

}  // namespace

// The special flag changes what aceWho means: 1 with the flag is the owner, without it the user or
// group whose id is 1.
bool ACE4_Matches(const AclLocalEndian& ale, ext_cred_t* cred, unsigned isOwner, unsigned inGroup) {
  const uint32_t who = aceU32(ale, offsetof(Ace4Rec, aceWho));
  if (aceU32(ale, offsetof(Ace4Rec, aceIFlags)) & Ace4ISpecialWho) {
    switch (who) {
      case Ace4WhoOwner: return isOwner != 0;
      case Ace4WhoGroup: return inGroup != 0;
      case Ace4WhoEveryone: return true;
      default: return false;
    }
  }
  if (aceU32(ale, offsetof(Ace4Rec, aceFlags)) & Ace4FlagIdGroup) return cxiIsGroupmember(who, nullptr, cred);
  return cred->uid == who;
}

bool isAceApplicable(const AclLocalEndian& ale, ext_cred_t* cred, unsigned isDir, unsigned isOwner,
                     unsigned inGroup) {
  if (aceU32(ale, offsetof(Ace4Rec, aceFlags)) & Ace4FlagInheritOnly) return false;
  const uint32_t iflags = aceU32(ale, offsetof(Ace4Rec, aceIFlags));
  if (!isDir && (iflags & Ace4INotForFiles)) return false;
  if (isDir && (iflags & Ace4INotForDirs)) return false;
  return ACE4_Matches(ale, cred, isOwner, inGroup);
}

// want holds the bits not yet granted. Allow entries remove bits from it, a deny entry that hits
// one still left ends the walk, and whatever remains at the end refuses the request. ale is a
// copy, so moving its cursor does not affect the caller.
Errno NFSv4_iaccess(uint64_t, int, unsigned requested, AclLocalEndian ale, unsigned ownerUid, unsigned ownerGid,
                    unsigned isDir, AclAuditFn, ext_cred_t* cred) {
  const unsigned isOwner = cred->uid == ownerUid;
  const unsigned inGroup = cxiIsGroupmember(ownerGid, nullptr, cred);
  unsigned want = requested;
  // These bits leave want before the walk, so no deny entry can take them from the owner: 0x20001
  // becomes 0x1.
  if (isOwner) want &= ~Ace4OwnerImplicit;
  // An empty request is granted before the ACL is even checked for validity.
  if (requested == 0) return E_OK;
  if (!ale.isValid() || ale.version() != AclVersionNfs4) return E_INVAL;
  const int64_t end = ale.aclLength();
  // uid 0 skips the entries, but the validity test above and the extension test below still apply.
  if (cred->uid == 0) {
    want = 0;
  } else {
    for (ale.cursor = AclEntriesV4; ale.cursor < end;) {
      if (!aceFits(ale, end)) return E_METADATA;
      const uint16_t type = aceU16(ale, offsetof(Ace4Rec, aceType));
      if (type > Ace4Alarm) return E_METADATA;
      if ((type == Ace4Allow || type == Ace4Deny) && isAceApplicable(ale, cred, isDir, isOwner, inGroup)) {
        const uint32_t mask = aceU32(ale, offsetof(Ace4Rec, aceMask));
        if (type == Ace4Deny) {
          // Bits allowed earlier are already gone from want. With want 3, an allow of 1 leaves 2;
          // a later deny of 1 then changes nothing, while a deny of 2 refuses.
          if (mask & want) break;
        } else {
          want &= ~mask;
          // Entries after this point are not examined, so damage in them goes unreported.
          if (want == 0) break;
        }
      }
      ale.cursor += aceU16(ale, offsetof(Ace4Rec, aceLength));
    }
  }
  const uint32_t ext = ale.u32(offsetof(AclV4HeaderRec, extOffset));
  if (ext != 0 && int64_t(ext) < end) return E_METADATA;
  return want != 0 ? Errno(E_ACCES) : Errno(E_OK);
}

void NFSv4_getMode(AclLocalEndian ale, unsigned mode, unsigned* modeOut, int flags) {
  *modeOut = mode;
  if (!ale.isValid() || ale.version() != AclVersionNfs4) return;
  constexpr unsigned TypeMask = 0xF000, TypeDir = 0x4000;
  const bool isDir = (mode & TypeMask) == TypeDir;
  // The file type and the other bits above the low nine are kept; the nine are built up from zero,
  // so a bit no entry allows stays off.
  unsigned result = mode & ~0777u;
  unsigned remaining = 0777;
  const int64_t end = ale.aclLength();
  // A damaged entry ends the walk: what came before it stands.
  for (ale.cursor = AclEntriesV4; ale.cursor < end && aceFits(ale, end);
       ale.cursor += aceU16(ale, offsetof(Ace4Rec, aceLength))) {
    const uint16_t type = aceU16(ale, offsetof(Ace4Rec, aceType));
    if (type != Ace4Allow && type != Ace4Deny) continue;
    const uint32_t iflags = aceU32(ale, offsetof(Ace4Rec, aceIFlags));
    // Entries for a particular user or group have no place in the three triplets and are passed
    // over.
    if (!(iflags & Ace4ISpecialWho)) continue;
    if (aceU32(ale, offsetof(Ace4Rec, aceFlags)) & Ace4FlagInheritOnly) continue;
    if ((isDir && (iflags & Ace4INotForDirs)) || (!isDir && (iflags & Ace4INotForFiles))) continue;
    const uint32_t m = aceU32(ale, offsetof(Ace4Rec, aceMask));
    unsigned rwx = 0;
    if (m & Ace4ReadData) rwx |= 4;
    // Either of the two, write or append, is enough for the w bit.
    if (m & (Ace4WriteData | Ace4Append)) rwx |= 2;
    if (m & Ace4Execute) rwx |= 1;
    unsigned bits = 0;
    switch (aceU32(ale, offsetof(Ace4Rec, aceWho))) {
      case Ace4WhoOwner: bits = rwx << 6; break;
      case Ace4WhoGroup: bits = rwx << 3; break;
      case Ace4WhoEveryone: bits = rwx; break;
      // This continues the for loop, so the cursor still advances past the entry.
      default: continue;
    }
    // With flag 2, read for everyone turns from 04 into 0444. With flag 8, a group triplet of 050
    // becomes 0550.
    if (flags & 2) bits |= (bits & 07) << 3 | (bits & 07) << 6;
    if (flags & 8) bits |= (bits & 070) << 3;
    if (bits & remaining) {
      // A deny adds nothing to result but still uses up its bits. With flags 2, an owner deny of
      // 0200 leaves remaining at 0577, so a following allow of 0666 from everyone gives only 0466.
      if (type == Ace4Allow) result |= bits & remaining;
      remaining &= ~bits;
    }
  }
  *modeOut = result;
}
