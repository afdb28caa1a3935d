/*
 * Each record is a byte vector whose first word holds its total length. The Acl constructor lays
 * out a zeroed header sized for the version; entry and ace then append at the end, raise a count
 * in the header and call fix to bring the length up to date. The builder calls return the record,
 * so they chain.
 */
#pragma once
// ACL records built field by field in this machine's order, the
// credentials and realms that the checks of them read.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/ExtCred.h"
#include "fs/AclFormat.h"

namespace aclworld {

// An ACL record in this machine's order.
struct Acl {
  std::vector<uint8_t> b;
  explicit Acl(int version, uint8_t maskByte = 0, uint32_t mode = 0777) {
    b.assign(size_t(aclEntriesOffset(version)), 0);
    wr16(&b[4], uint16_t(version));
    b[6] = version == AclVersionNfs4 ? 0xFF : 0;
    b[7] = maskByte;
    wr32(&b[8], mode);
    fix();
  }
  void fix() { wr32(&b[0], uint32_t(b.size())); }
  Acl& entry(uint8_t tag, uint32_t id, uint8_t perms, bool group, const ext_id_t* realm = nullptr) {
    // An entry takes 8 bytes, or 24 with the 16-byte realm behind them.
    const size_t len = realm != nullptr ? 24 : 8;
    const size_t at = b.size();
    b.resize(at + len, 0);
    wr16(&b[at], uint16_t(len));
    b[at + 2] = perms;
    b[at + 3] = tag;
    wr32(&b[at + 4], id);
    if (realm != nullptr) memcpy(&b[at + 8], realm, 16);
    // Group entries are counted at offset 16, the others at 12.
    const size_t count = group ? 16 : 12;
    wr32(&b[count], rd32(&b[count]) + 1);
    fix();
    return *this;
  }
  Acl& user(uint32_t id, uint8_t perms) { return entry(AclTagUser, id, perms, false); }
  Acl& group(uint32_t id, uint8_t perms) { return entry(AclTagGroup, id, perms, true); }
  // Version 2: the nine bits of extra triplets and the realm.
  Acl& extra(uint32_t triplets, const ext_id_t& realm) {
    // Fills header bytes only, so the length stays as it is. Offset 24 is also the word ace counts
    // in, so one record takes either extra or ace.
    wr32(&b[24], triplets << AclPermWordShift);
    memcpy(&b[32], &realm, 16);
    return *this;
  }
  Acl& ace(uint16_t type, uint32_t flags, uint32_t iflags, uint32_t mask, uint32_t who) {
    const size_t at = b.size();
    b.resize(at + 24, 0);
    wr16(&b[at], 24);
    wr16(&b[at + 2], type);
    wr32(&b[at + 4], flags);
    wr32(&b[at + 8], iflags);
    wr32(&b[at + 12], mask);
    wr32(&b[at + 16], who);
    wr32(&b[24], rd32(&b[24]) + 1);
    fix();
    return *this;
  }
};

inline ext_cred_t cred(uint32_t uid, uint32_t gid, std::initializer_list<uint32_t> groups = {}) {
  ext_cred_t c{};
  c.uid = uid;
  c.gid = gid;
  for (uint32_t g : groups) c.groups[c.ngroups++] = g;
  return c;
}

inline ext_id_t realm(uint32_t a, uint16_t b, uint16_t c, uint8_t d) {
  ext_id_t r{};
  wr32(r.bytes, a);
  wr16(r.bytes + 4, b);
  wr16(r.bytes + 6, c);
  // Bytes 8 to 15 hold d plus their index, modulo 256: d = 1 gives 9 to 16.
  for (int i = 8; i < 16; i++) r.bytes[i] = uint8_t(d + i);
  return r;
}

}  // namespace aclworld
