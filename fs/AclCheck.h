#pragma once
// The access check of a file by its mode bits and by its stored ACL: the
// one evaluation that the daemon's inode check and the module's checks run.
// Access bits: 1 execute or search, 2 write, 4 read, 8 control (the owner
// always holds it), 16 and 32 the two directory changes that write on a
// directory also grants where the directory rule is on (mode bits and
// version 1 ACLs; version 2 names them in its extension bits). The ACL
// comes from disk: every entry is read through AclEntryWalk, bounded by the
// record's counts and lengths (214 otherwise, never a read past it).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "fs/AclFormat.h"

constexpr unsigned AclPermExec = 1, AclPermWrite = 2, AclPermRead = 4, AclPermControl = 8, AclPermDirOps = 48,
                   AclPermAll = 63;

// The control-flags word of a traditional ACL (offset 20).
constexpr uint32_t AclCtlGroup = 2;  // the owning group holds control
constexpr uint32_t AclCtlOther = 4;  // other holds control
constexpr uint32_t AclCtlMask = 8;   // the mask includes control

// What one check knows of the file and the caller.
struct AclCheckArgs {
  unsigned want;  // access bits, 0x3F at most
  bool isDir;
  unsigned mode;
  unsigned owner;
  unsigned group;
  ext_cred_t* cred;
};

// An NFSv4 ACL judged by the mode bits it implies (NFSv4_getMode), on a
// file system whose ACL semantics are not NFSv4: owner, group member or
// other as aclCheckModeBits, the group class's bits first limited by
// groupMask. 0 or 13.
Errno aclCheckNfs4ModeBits(const AclCheckArgs& a, const AclLocalEndian& ale, unsigned groupMask);

// What the traditional evaluation reads of an ACL's header.
struct AclTraditionalHeader {
  int version;         // 1 or 2
  uint8_t maskByte;    // bit 7 a mask; low 6 bits the owning group's
  uint32_t permWord;   // version 2: the extension bits at 16-24
  uint32_t control;    // AclCtl* bits honoured (0: none)
  uint32_t users;      // the first `users` entries are named users
  ext_id_t realm;      // version 2: the owner's realm
  // The directory rule widens the mask of an ACL without one too (the
  // module's rule); the daemon's widens only a mask the ACL has.
  bool widenAnyMask;
};

// One entry as the evaluation reads it.
struct AclCheckEntry {
  uint32_t id;
  uint8_t perms;
  ext_id_t realm;  // a realm-carrying group entry's, else zero
};

namespace aclcheck {

struct Classes {
  const AclCheckArgs& a;
  bool dirRule = true;
  unsigned extraOwner = 0, extraGroup = 0, extraOther = 0;

  unsigned widen(unsigned granted) const {
    return a.isDir && dirRule && (granted & AclPermWrite) ? granted | AclPermDirOps : granted;
  }
  unsigned owner() const { return ((a.mode >> 6) & 7) | extraOwner << 3; }
  unsigned group() const { return ((a.mode >> 3) & 7) | extraGroup << 3; }
  unsigned other() const { return (a.mode & 7) | extraOther << 3; }
  Errno compare(unsigned granted) const { return (granted & a.want) == a.want ? Errno(E_OK) : Errno(E_ACCES); }
};

Classes classesOf(const AclCheckArgs& a, const AclTraditionalHeader& h);

// Owner, group member or other judged by the triplets of mode; the owning
// group's bits limited by groupMask. Inlined: a file without an ACL is
// checked by this alone.
[[gnu::always_inline]] inline Errno classCheck(const AclCheckArgs& a, unsigned mode, unsigned groupMask) {
  const AclCheckArgs m{a.want, a.isDir, mode, a.owner, a.group, a.cred};
  const Classes c{m};
  if (a.cred->uid == a.owner) {
    const Errno rc = c.compare(c.widen(c.owner() | AclPermControl));
    return a.cred->uid == 0 ? Errno(E_OK) : rc;
  }
  if (a.cred->uid == 0 || a.want == 0) return E_OK;
  if (cxiIsGroupmember(a.group, nullptr, a.cred)) return c.compare(c.widen(c.group()) & groupMask);
  return c.compare(c.widen(c.other()));
}

}  // namespace aclcheck

// The mode bits alone: the owner's triplet and control, else (uid 0
// granted) the owning group's triplet for a member, else other's; 0 or 13.
[[gnu::always_inline]] inline Errno aclCheckModeBits(const AclCheckArgs& a) {
  return aclcheck::classCheck(a, a.mode, AclPermAll);
}

// A traditional ACL (version 1 or 2) evaluated over its entries in order,
// next(&entry) giving 0 and the next entry, 2 at the end, or what ended
// the entries early (returned as the result once the evaluation needs an
// entry it could not read). uid 0 is the caller's business.
template <class Next>
Errno aclCheckTraditional(const AclCheckArgs& a, const AclTraditionalHeader& h, Next&& next) {
  const aclcheck::Classes c = aclcheck::classesOf(a, h);
  if (a.cred->uid == a.owner) return c.compare(c.widen(c.owner() | AclPermControl));
  const bool masked = (h.maskByte & AclMaskPresent) != 0;
  unsigned mask = h.version == AclVersionRealm ? AclPermAll : 15;
  if (masked) mask = c.group();
  if (h.control & AclCtlMask) mask |= AclPermControl;
  if (masked || h.widenAnyMask) mask = c.widen(mask);
  AclCheckEntry e{};
  // The named users come first; the first naming the caller decides.
  for (uint32_t i = 0; i < h.users; i++) {
    const Errno rc = next(&e);
    if (rc != E_OK) return rc == E_NOENT ? Errno(E_METADATA) : rc;
    if (e.id == a.cred->uid) return c.compare(c.widen(e.perms) & mask);
  }
  bool groupDenied = false;
  if (cxiIsGroupmember(a.group, &h.realm, a.cred)) {
    const unsigned perms = masked ? h.maskByte & AclMaskPermBits
                                  : c.group() | ((h.control & AclCtlGroup) ? AclPermControl : 0);
    if ((c.widen(perms) & mask & a.want) == a.want) return E_OK;
    groupDenied = true;
  }
  for (;;) {
    const Errno rc = next(&e);
    if (rc == E_NOENT) break;
    if (rc != E_OK) return rc;
    if (!cxiIsGroupmember(e.id, &e.realm, a.cred)) continue;
    if ((c.widen(e.perms) & mask & a.want) == a.want) return E_OK;
    groupDenied = true;
  }
  if (groupDenied) return E_ACCES;
  return c.compare(c.widen(c.other() | ((h.control & AclCtlOther) ? AclPermControl : 0)));
}

// A traditional ACL read in place from its view by the module's rules
// (the header's control flags honoured, any mask widened): the header
// through the view, the entries through AclEntryWalk. 214 for a view that
// is no traditional ACL or whose entries do not fit it.
Errno aclCheckTraditionalView(const AclCheckArgs& a, const AclLocalEndian& ale);

// The record at rec, room bytes of its block from it on, checked: 0 with
// *len the ACL's length and *flags the record's flags; 214 for a record
// that is free, longer than 15360, runs past room or fails its hash.
Errno aclRecordCheck(const uint8_t* rec, int room, int* len, uint16_t* flags);
