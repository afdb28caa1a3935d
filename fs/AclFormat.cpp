/*
 * Reads, checks, hashes and byte-swaps ACL records. Readers go through AclLocalEndian, which
 * answers 0 for a read outside its buffer, and AclEntryWalk builds on it: start must accept the
 * header and counts before step hands out entries one at a time. byteSwapAcl works on the raw
 * bytes instead and tells the source's order from the version field.
 */
#include "fs/AclFormat.h"

#include <cstring>

#include "classes/basic/BitUtil.h"
#include "classes/basic/ByteOrder.h"
#include "fs/DirBlockFormat.h"

int aclEntriesOffset(int version) {
  switch (version) {
    case AclVersionTraditional: return AclEntriesV1;
    case AclVersionRealm: return AclEntriesV2;
    case AclVersionNfs4: return AclEntriesV4;
    default: return 0;
  }
}

uint16_t AclLocalEndian::u16(int off) const {
  return fits(off, 2) ? rdSw16(aclP + off, otherOrder != 0) : 0;
}
uint32_t AclLocalEndian::u32(int off) const {
  return fits(off, 4) ? rdSw32(aclP + off, otherOrder != 0) : 0;
}

// The fits test matters because a buffer too short for the length field would read as length 0 and
// pass the comparison. The comparison is in 64 bits so that a huge length does not turn negative.
bool AclLocalEndian::isValid() const {
  return aclP != nullptr && fits(0, 4) && int64_t(aclLength()) <= int64_t(bufSize);
}

ext_id_t AclLocalEndian::realmAt(int off) const {
  ext_id_t r{};
  if (!fits(off, sizeof r)) return r;
  memcpy(r.bytes, aclP + off, sizeof r);
  if (otherOrder) byteSwapRealm(&r);
  return r;
}

// The caller binds out->ale itself, to the same view as ale, since step reads through it. The
// fields are cleared first, so after a failed start step answers E_NOENT.
Errno AclEntryWalk::start(const AclLocalEndian& ale, AclEntryWalk* out) {
  out->next = 0;
  out->left = 0;
  out->users = 0;
  out->taken = 0;
  if (!ale.isValid()) return E_METADATA;
  const int first = aclEntriesOffset(ale.version());
  if (first == 0 || first == AclEntriesV4) return E_METADATA;
  const int64_t len = ale.aclLength();
  if (len < first) return E_METADATA;
  // Held in 64 bits so that the sum of two large counts cannot wrap. A version 1 ACL of length 40
  // has 16 bytes after its header, room for two entries; counts adding up to 3 need 24 and are
  // refused.
  const uint64_t users = ale.u32(offsetof(AclHeaderRec, nUserEntries));
  const uint64_t groups = ale.u32(offsetof(AclHeaderRec, nGroupEntries));
  // Every entry takes at least 8 bytes: counts beyond that are damage.
  if ((users + groups) * sizeof(AclEntryRec) > uint64_t(len - first)) return E_METADATA;
  out->next = first;
  out->left = uint32_t(users + groups);
  out->users = uint32_t(users);
  return E_OK;
}

// The counts end the walk, not the length: bytes after the last counted entry are not looked at.
Errno AclEntryWalk::step(Entry* e) {
  if (left == 0) return E_NOENT;
  const int64_t end = ale.aclLength();
  const int32_t off = next;
  // The fixed 8 bytes must lie inside the record before any field is read.
  if (int64_t(off) + int64_t(sizeof(AclEntryRec)) > end) return E_METADATA;
  e->offset = off;
  e->length = ale.u16(off + int(offsetof(AclEntryRec, length)));
  e->perms = ale.u8(off + int(offsetof(AclEntryRec, perms)));
  e->tag = ale.u8(off + int(offsetof(AclEntryRec, tag)));
  e->id = ale.u32(off + int(offsetof(AclEntryRec, id)));
  const int need = e->tag == AclTagRealmUser || e->tag == AclTagRealmGroup ? int(sizeof(AclRealmEntryRec))
                                                                          : int(sizeof(AclEntryRec));
  if (e->length < need || int64_t(off) + e->length > end) return E_METADATA;
  // Position decides this, not the tag: the first users entries are the user entries.
  e->isGroup = taken >= users;
  // The walk moves on only after every check has passed, so a repeated call after a failure meets
  // the same entry again.
  next = off + e->length;
  left--;
  taken++;
  return E_OK;
}

void byteSwapRealm(ext_id_t* r) {
  swap32At(r->bytes);
  uint16_t a = rd16(r->bytes + 4), b = rd16(r->bytes + 6);
  wr16(r->bytes + 4, swap16(a));
  wr16(r->bytes + 6, swap16(b));
}

bool realmIsZero(const ext_id_t& r) {
  for (uint8_t b : r.bytes)
    if (b != 0) return false;
  return true;
}

bool realmEqual(const ext_id_t& a, const ext_id_t& b) { return memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0; }

// Words are read big-endian whatever the ACL's own order, so the hash depends on the stored bytes
// alone. The bytes 00 00 00 01 02 sum to 1 + 0x02000000 = 0x02000001; a larger sum wraps at 32
// bits.
uint32_t hashAcl(int len, const char* data) {
  uint32_t sum = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  int i = 0;
  for (; i + 4 <= len; i += 4) sum += getBE32(p + i);
  // Only the last partial word goes through a copy: a copy of every word
  // costs a store-forwarding stall each, in every access check of an ACL.
  if (i < len) {
    uint8_t w[4] = {0, 0, 0, 0};
    memcpy(w, p + i, size_t(len - i));
    sum += getBE32(w);
  }
  return hashExternal(sum);
}

namespace {

void swap16In(uint8_t* p) { wr16(p, swap16(rd16(p))); }

}  // namespace

// Entries are checked while they are converted, so E_INVAL from the loop comes after the header
// has been swapped. The target, in place too, is then only partly converted and not usable.
int byteSwapAcl(const void* from, void* to, int len) {
  if (from == nullptr) return -1;
  if (len < int(sizeof(AclHeaderRec))) return E_INVAL;
  uint8_t* d = static_cast<uint8_t*>(to != nullptr ? to : const_cast<void*>(from));
  const uint8_t* s = static_cast<const uint8_t*>(from);
  // The known versions are small, so a swapped one is never mistaken for another: version 2 in the
  // other order reads as 512, which has no entries offset.
  const int hostVersion = rd16(s + offsetof(AclHeaderRec, aclVersion));
  const bool srcHost = aclEntriesOffset(hostVersion) != 0;
  const int version = srcHost ? hostVersion : swap16(uint16_t(hostVersion));
  const int first = aclEntriesOffset(version);
  const uint32_t aclLength = rdSw32(s, !srcHost);
  if (first == 0 || aclLength > uint32_t(len) || aclLength < uint32_t(first)) return E_INVAL;
  // Only the ACL's own length is copied; any bytes of the target between that and len stay as they
  // were.
  if (d != s) memcpy(d, s, aclLength);
  swap32At(d + offsetof(AclHeaderRec, aclLength));
  swap16In(d + offsetof(AclHeaderRec, aclVersion));
  for (size_t off : {offsetof(AclHeaderRec, aclMode), offsetof(AclHeaderRec, nUserEntries),
                     offsetof(AclHeaderRec, nGroupEntries), offsetof(AclHeaderRec, word5)})
    swap32At(d + off);
  if (version == AclVersionRealm) {
    swap32At(d + offsetof(AclV2HeaderRec, permWord));
    swap16In(d + offsetof(AclV2HeaderRec, count28));
    ext_id_t r;
    memcpy(&r, d + offsetof(AclV2HeaderRec, realm), sizeof r);
    byteSwapRealm(&r);
    memcpy(d + offsetof(AclV2HeaderRec, realm), &r, sizeof r);
  } else if (version == AclVersionNfs4) {
    swap32At(d + offsetof(AclV4HeaderRec, nAces));
    swap32At(d + offsetof(AclV4HeaderRec, extOffset));
  }
  const uint32_t minEntry = version == AclVersionNfs4 ? sizeof(Ace4Rec) : sizeof(AclEntryRec);
  // This walk runs to the record's length and does not consult the entry counts, unlike
  // AclEntryWalk.
  for (uint32_t off = uint32_t(first); off < aclLength;) {
    if (off + minEntry > aclLength) return E_INVAL;
    uint8_t* e = d + off;
    const uint16_t before = rd16(e);
    swap16In(e);
    // The stride must be in host order: that is the value before the swap for a host-order source,
    // after it otherwise. A host-order 8 becomes 2048 once swapped.
    const uint32_t stride = srcHost ? before : rd16(e);
    if (version == AclVersionNfs4) {
      swap16In(e + offsetof(Ace4Rec, aceType));
      for (size_t w = offsetof(Ace4Rec, aceFlags); w < sizeof(Ace4Rec); w += 4) swap32At(e + w);
    } else {
      swap32At(e + offsetof(AclEntryRec, id));
      const uint8_t tag = e[offsetof(AclEntryRec, tag)];
      if (tag == AclTagRealmUser || tag == AclTagRealmGroup) {
        // The loop's first test covers only the 8 fixed bytes, so the realm needs its own before
        // it is touched.
        if (stride < sizeof(AclRealmEntryRec) || off + sizeof(AclRealmEntryRec) > aclLength) return E_INVAL;
        ext_id_t r;
        memcpy(&r, e + offsetof(AclRealmEntryRec, realm), sizeof r);
        byteSwapRealm(&r);
        memcpy(e + offsetof(AclRealmEntryRec, realm), &r, sizeof r);
      }
    }
    // A stride that cannot hold the entry would stop or loop the walk.
    if (stride < minEntry || uint64_t(off) + stride > aclLength) return E_INVAL;
    off += stride;
  }
  return 0;
}
