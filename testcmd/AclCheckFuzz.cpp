// The ACL checks over damaged records (AclCheckFuzz.h). Each record is a
// sound one of each version in the stored order, then damaged: bytes
// changed at random, entry lengths set to 0, short or past the end, counts
// raised, the length field moved; or bytes at random. Every check must
// answer granted, refused, 214 or 22, and reads only the record's bytes:
// each view is a copy of exactly its length.

#include "testcmd/AclCheckFuzz.h"

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "fs/AclCheck.h"
#include "fs/AclFormat.h"
#include "testcmd/FuzzArgs.h"

namespace {

// Tally of one check's answers. An error code outside the four expected ones counts as a
// violation, which is what makes the run fail.
struct Counts {
  long long granted = 0, refused = 0, damaged = 0, invalid = 0, violations = 0;
  void add(Errno rc) {
    switch (rc) {
      case E_OK: granted++; break;
      case E_ACCES: refused++; break;
      case E_METADATA: damaged++; break;
      case E_INVAL: invalid++; break;
      default: violations++;
    }
  }
};

// Appends one entry and raises the matching count in the header, so the header must already be in
// b. Positions are kept as indexes because resize may move the bytes.
void entry(std::vector<uint8_t>* b, uint8_t tag, uint32_t id, uint8_t perms, bool group, bool realm) {
  const size_t at = b->size(), len = realm ? sizeof(AclRealmEntryRec) : sizeof(AclEntryRec);
  b->resize(at + len, 0);
  wr16(&(*b)[at], uint16_t(len));
  (*b)[at + 2] = perms;
  (*b)[at + 3] = tag;
  wr32(&(*b)[at + 4], id);
  // The group flag picks the count to raise, not the tag, so the two arguments must agree.
  const size_t count = group ? offsetof(AclHeaderRec, nGroupEntries) : offsetof(AclHeaderRec, nUserEntries);
  wr32(&(*b)[count], rd32(&(*b)[count]) + 1);
}

void ace(std::vector<uint8_t>* b, uint16_t type, uint32_t iflags, uint32_t mask, uint32_t who) {
  const size_t at = b->size();
  b->resize(at + sizeof(Ace4Rec), 0);
  wr16(&(*b)[at], uint16_t(sizeof(Ace4Rec)));
  wr16(&(*b)[at + 2], type);
  wr32(&(*b)[at + 8], iflags);
  wr32(&(*b)[at + 12], mask);
  wr32(&(*b)[at + 16], who);
  wr32(&(*b)[offsetof(AclV4HeaderRec, nAces)], rd32(&(*b)[offsetof(AclV4HeaderRec, nAces)]) + 1);
}

// The sound records, in this machine's order.
std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  for (int version : {AclVersionTraditional, AclVersionRealm, AclVersionNfs4}) {
    // The header starts as zeros, so the counts that entry and ace raise begin at 0.
    std::vector<uint8_t> b(size_t(aclEntriesOffset(version)), 0);
    wr16(&b[4], uint16_t(version));
    if (version == AclVersionNfs4) {
      ace(&b, Ace4Deny, 0, Ace4WriteData, 30);
      ace(&b, Ace4Allow, Ace4ISpecialWho, 0x27, Ace4WhoEveryone);
    } else {
      b[7] = AclMaskPresent | 6;
      if (version == AclVersionRealm) wr32(&b[24], 0751u << AclPermWordShift);
      entry(&b, AclTagUser, 30, 7, false, false);
      entry(&b, version == AclVersionRealm ? AclTagRealmGroup : AclTagGroup, 40, 4, true, version == AclVersionRealm);
      entry(&b, AclTagGroup, 41, 0, true, false);
    }
    // Written last, once the entries have grown the record to its full size.
    wr32(&b[0], uint32_t(b.size()));
    out.push_back(b);
  }
  return out;
}

// Applies one of six kinds of damage. Values go in by the record's own byte order, so that a small
// length stays small when read back.
void damage(std::mt19937& rng, std::vector<uint8_t>* b, bool swapped) {
  // A write that would not fit whole is dropped, so chosen offsets may lie beyond a short record.
  auto put16 = [&](size_t at, uint16_t v) {
    if (at + 2 <= b->size()) wr16(&(*b)[at], swapped ? swap16(v) : v);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    if (at + 4 <= b->size()) wr32(&(*b)[at], swapped ? swap32(v) : v);
  };
  // Read while the version field is still intact, since it decides where the entries begin.
  const int first = aclEntriesOffset(AclLocalEndian{int32_t(b->size()), b->data(), 0, swapped}.version());
  switch (rng() % 6) {
    case 0:
      for (int n = 1 + int(rng() % 4); n > 0 && !b->empty(); n--) (*b)[rng() % b->size()] = uint8_t(rng());
      break;
    // Hits one of the places 0, 8 or 16 bytes into the entries with a length of 0 to 11, 0 being
    // drawn more often than the others.
    case 1: put16(size_t(first) + 8 * (rng() % 3), uint16_t(rng() % 3 == 0 ? 0 : rng() % 12)); break;
    case 2: put16(size_t(first) + 8 * (rng() % 3), uint16_t(200 + rng() % 60000)); break;
    // Aims at offset 12, 16, 20 or 24. Half of the values are below 64, so that counts only
    // slightly too high are tried as well as huge ones.
    case 3: put32(12 + 4 * (rng() % 4), uint32_t(rng() % 2 ? rng() : rng() % 64)); break;
    // Any length from 0 to 39 past the real size: a record of 60 bytes may claim 0 to 99.
    case 4: put32(0, uint32_t(rng() % (b->size() + 40))); break;
    // Only cuts, possibly down to nothing, and the length field keeps its old value unless the cut
    // takes it.
    default: b->resize(rng() % (b->size() + 1)); break;
  }
}

}  // namespace

bool runAclCheckFuzz(const char* rest) {
  unsigned long seed = 0;
  int rounds = 0;
  if (!fuzzArgs(rest, &seed, &rounds)) return false;
  std::mt19937 rng(static_cast<uint32_t>(seed));
  const std::vector<std::vector<uint8_t>> base = seeds();
  const bool hostLittle = std::endian::native == std::endian::little;
  Counts traditional, nfs4, nfs4Mode, record;
  // Each round tests one record per byte order, so 10 rounds give 20 records; rounds 4 and 9 of
  // them use random bytes.
  for (int r = 0; r < rounds; r++) {
    for (bool little : {false, true}) {
      const bool swapped = little != hostLittle;
      std::vector<uint8_t> b;
      if (r % 5 == 4) {
        b.resize(rng() % 160);
        for (uint8_t& c : b) c = uint8_t(rng());
      } else {
        b = base[rng() % base.size()];
        // Swapped while still sound, as damaged lengths and counts could not guide the swap. A
        // failure here ends the run with false.
        if (swapped && byteSwapAcl(b.data(), nullptr, int(b.size())) != 0) return false;
        damage(rng, &b, swapped);
      }
      // Exactly the record's bytes: a read past them leaves the copy.
      std::vector<uint8_t> view(b);
      const AclLocalEndian ale{int32_t(view.size()), view.data(), 0, swapped ? 1u : 0u};
      ext_cred_t cred{};
      // The ids are drawn close to those in the seeds: uid 30 meets the user entry, groups 40 and
      // 41 the group entries, while uid 31 or 32 matches no user entry.
      cred.uid = 30 + rng() % 3;
      cred.gid = 20 + rng() % 2;
      cred.ngroups = 1;
      cred.groups[0] = 40 + rng() % 2;
      const bool isDir = rng() % 2;
      const AclCheckArgs a{unsigned(rng() % 64), isDir, (isDir ? 0040000u : 0100000u) | unsigned(rng() % 01000), 10,
                           20, &cred};
      // Taken from the damaged bytes, so a changed version sends a record to the other check;
      // unknown versions go to the traditional one.
      const int version = ale.version();
      if (version == AclVersionNfs4) {
        nfs4.add(NFSv4_iaccess(0, 1, unsigned(rng()), ale, 10, 20, isDir, nullptr, &cred));
        nfs4Mode.add(aclCheckNfs4ModeBits(a, ale, 0xF));
      } else {
        traditional.add(aclCheckTraditionalView(a, ale));
      }
      // The same bytes as a record of a block, its header at random but
      // its hash often right.
      std::vector<uint8_t> blk(AclRecordHdrBytes + b.size());
      // This header is big-endian in both passes, whatever the order of the ACL behind it.
      putBE16(blk.data(), uint16_t(rng() % 4 == 0 ? rng() : 0));
      putBE16(blk.data() + 2, uint16_t(rng() % 3 == 0 ? rng() : b.size()));
      // Length and hash are each right about two times in three, so some 4 in 9 records have both
      // right and get past these fields.
      putBE32(blk.data() + 4, rng() % 3 == 0 ? uint32_t(rng()) : hashAcl(int(b.size()), reinterpret_cast<const char*>(b.data())));
      // An empty vector may give a null pointer, which memcpy must not get even for 0 bytes.
      if (!b.empty()) memcpy(blk.data() + AclRecordHdrBytes, b.data(), b.size());
      int len = 0;
      uint16_t flags = 0;
      const Errno rc = aclRecordCheck(blk.data(), int(blk.size()), &len, &flags);
      record.add(rc);
      // An accepted length must also fit in the block. Such a record then counts twice, as granted
      // and as a violation.
      if (rc == E_OK && AclRecordHdrBytes + len > int(blk.size())) record.violations++;
    }
  }
  dprintf("aclcheck fuzz seed %lu rounds %d\n", seed, rounds);
  const struct {
    const char* name;
    const Counts& c;
  } rows[] = {{"traditional", traditional}, {"nfs4", nfs4}, {"nfs4mode", nfs4Mode}, {"record", record}};
  long long violations = 0;
  for (const auto& row : rows) {
    dprintf("  %-11s granted %lld refused %lld damaged %lld invalid %lld violations %lld\n", row.name,
            row.c.granted, row.c.refused, row.c.damaged, row.c.invalid, row.c.violations);
    violations += row.c.violations;
  }
  dprintf("aclcheck fuzz %s\n", violations == 0 ? "sound" : "UNSOUND");
  // True even after UNSOUND: the verdict is in the printed text, and false means that the run did
  // not finish.
  return true;
}
