// A stored ACL taken apart for the access check, once per ACL a file has.

#include "inode/ParsedAcl.h"

#include <cstddef>
#include <new>

std::unique_ptr<ParsedAcl> ParsedAcl::parse(const AclLocalEndian& ale, unsigned index) {
  std::unique_ptr<ParsedAcl> p(new (std::nothrow) ParsedAcl);
  if (p == nullptr) return p;
  p->index = index;
  p->version = ale.version();
  p->otherOrder = ale.otherOrder;
  p->maskByte = ale.u8(offsetof(AclHeaderRec, maskByte));
  if (p->version == AclVersionNfs4) {
    p->record.assign(ale.aclP, ale.aclP + ale.bufSize);
    return p;
  }
  if (p->version != AclVersionTraditional && p->version != AclVersionRealm) return p;
  AclEntryWalk walk{ale, 0, 0, 0, 0};
  if ((p->startError = AclEntryWalk::start(ale, &walk)) != E_OK) return p;
  if (p->version == AclVersionRealm) {
    p->permWord = ale.u32(offsetof(AclV2HeaderRec, permWord));
    p->realm = ale.realmAt(offsetof(AclV2HeaderRec, realm));
  }
  p->users = walk.users;
  // The counts were checked against the record's length: at most one
  // entry per 8 bytes of it.
  p->entries.reserve(walk.left);
  AclEntryWalk::Entry e;
  while ((p->walkError = walk.step(&e)) == E_OK) {
    Entry pe{e.id, e.perms, e.tag, {}};
    if (e.tag == AclTagRealmGroup) pe.realm = ale.realmAt(e.offset + int(offsetof(AclRealmEntryRec, realm)));
    p->entries.push_back(pe);
  }
  return p;
}
