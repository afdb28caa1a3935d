// The ACL record's own routines: its content hash, its conversion between
// byte orders, and the evaluation of NFSv4 ACLs and the mode bits they
// give, read in either order.

#include <gtest/gtest.h>

#include <bit>

#include "fs/DirBlockFormat.h"
#include "tests/inode/AclWorld.h"

namespace {

using namespace aclworld;

// The view borrows the bytes of b, so the vector has to outlive it. The flag only tells the reader
// which order the bytes are in; it converts nothing.
AclLocalEndian viewOf(const std::vector<uint8_t>& b, bool other = false) {
  return AclLocalEndian{int32_t(b.size()), b.data(), 0, other ? 1u : 0u};
}

// The record in the other byte order.
std::vector<uint8_t> swapped(const Acl& a) {
  // Swaps into a second buffer and leaves the source as it was; a null second argument, as used
  // further down, swaps in place. The record must walk, since a result other than 0 fails the
  // test.
  std::vector<uint8_t> s(a.b.size());
  EXPECT_EQ(byteSwapAcl(a.b.data(), s.data(), int(s.size())), 0);
  return s;
}

// A short last word is padded below with zeros: at length 6, bytes 5 and 6 give 0x05060000, added
// to 0x01020304. The hash is hashExternal of that sum, and for length 0 that of 0.
TEST(AclRecord, HashSumsBigEndianWordsZeroFilled) {
  const char nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Each length of the last word, and none.
  const struct {
    int len;
    uint32_t sum;
  } rows[] = {{0, 0},
              {1, 0x01000000u},
              {4, 0x01020304u},
              {5, 0x01020304u + 0x05000000u},
              {6, 0x01020304u + 0x05060000u},
              {7, 0x01020304u + 0x05060700u},
              {8, 0x01020304u + 0x05060708u},
              {9, 0x01020304u + 0x05060708u + 0x09000000u}};
  for (const auto& r : rows) EXPECT_EQ(hashAcl(r.len, nine), hashExternal(r.sum)) << r.len;
}

TEST(AclRecord, SwappingTwiceGivesTheStartingBytes) {
  const ext_id_t r = realm(0x01020304, 0x0506, 0x0708, 9);
  const Acl acls[] = {Acl(1, 0x85, 0750).user(30, 7).group(40, 4),
                      Acl(2, 0, 0640).extra(0751, r).entry(AclTagRealmUser, 30, 6, false, &r).group(41, 1),
                      Acl(4).ace(Ace4Allow, 0x41, Ace4ISpecialWho, 0x27, Ace4WhoEveryone)};
  for (const Acl& a : acls) {
    std::vector<uint8_t> b = a.b;
    ASSERT_EQ(byteSwapAcl(b.data(), nullptr, int(b.size())), 0);
    EXPECT_NE(b, a.b);
    // The length word is itself swapped by now, so it reads right only through a view flagged as
    // the other order.
    EXPECT_EQ(viewOf(b, true).aclLength(), a.b.size());
    ASSERT_EQ(byteSwapAcl(b.data(), nullptr, int(b.size())), 0);
    EXPECT_EQ(b, a.b);
  }
  EXPECT_EQ(byteSwapAcl(nullptr, nullptr, 0), -1);
  // An entry whose length would stop the walk.
  Acl bad = Acl(1).user(30, 7);
  // Byte 24 holds the length of the only entry; at 0 a walk would not move on. That gives E_INVAL,
  // unlike the -1 for an empty call.
  wr16(&bad.b[24], 0);
  EXPECT_EQ(byteSwapAcl(bad.b.data(), nullptr, int(bad.b.size())), E_INVAL);
}

TEST(AclRecord, Nfs4Evaluation) {
  const Acl denyWrite = Acl(4).ace(Ace4Deny, 0, 0, Ace4WriteData, 30).ace(Ace4Allow, 0, Ace4ISpecialWho, 0x23,
                                                                          Ace4WhoEveryone);
  const Acl denyOnly = Acl(4).ace(Ace4Deny, 0, Ace4ISpecialWho, 0xFFFFFFFF, Ace4WhoEveryone);
  const Acl inheritOnly = Acl(4).ace(Ace4Allow, Ace4FlagInheritOnly, Ace4ISpecialWho, 0x1, Ace4WhoEveryone);
  Acl extInside = Acl(4).ace(Ace4Allow, 0, Ace4ISpecialWho, 0x1, Ace4WhoEveryone);
  // The word at byte 28 now says 40, past the start of the first entry at byte 32. Even root is
  // refused with it, so this check has to come before root's grant.
  wr32(&extInside.b[28], 40);
  // Its first entry's length made 0 once in the order read.
  const Acl zeroLength = Acl(4).ace(Ace4Allow, 0, Ace4ISpecialWho, 0x1, Ace4WhoEveryone);
  Acl badType = Acl(4).ace(7, 0, Ace4ISpecialWho, 0x1, Ace4WhoEveryone);
  const Acl groupAllow = Acl(4).ace(Ace4Allow, Ace4FlagIdGroup, 0, 0x1, 41);
  struct Row {
    const char* what;
    const Acl* acl;
    uint32_t uid;
    unsigned requested;
    int32_t shortBy;  // bytes of the record not retrieved
    Errno expect;
  } rows[] = {
      {"a deny entry for the caller", &denyWrite, 30, Ace4WriteData, 0, E_ACCES},
      {"bits the deny does not name", &denyWrite, 30, Ace4ReadData, 0, E_OK},
      {"another caller", &denyWrite, 31, Ace4WriteData, 0, E_OK},
      {"bits no entry allows", &denyWrite, 31, 0x4, 0, E_ACCES},
      {"root", &denyOnly, 0, 0x1, 0, E_OK},
      {"root, an extension inside", &extInside, 0, 0x1, 0, E_METADATA},
      {"the owner's attribute and ACL bits", &denyOnly, 10, Ace4OwnerImplicit, 0, E_OK},
      {"nothing asked of an unusable view", &denyOnly, 31, 0, 1, E_OK},
      {"a record longer than retrieved", &denyWrite, 31, 0x1, 1, E_INVAL},
      {"inherit-only is ignored", &inheritOnly, 31, 0x1, 0, E_ACCES},
      {"an entry of length 0", &zeroLength, 31, 0x1, 0, E_METADATA},
      {"an undefined entry type", &badType, 31, 0x1, 0, E_METADATA},
      {"a group entry", &groupAllow, 31, 0x1, 0, E_OK},
      {"a traditional ACL", nullptr, 31, 0x1, 0, E_INVAL},
  };
  const Acl traditional = Acl(1).user(31, 7);
  for (bool other : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (other ? " (other order)" : ""));
      const Acl& acl = r.acl != nullptr ? *r.acl : traditional;
      std::vector<uint8_t> b = other ? swapped(acl) : acl.b;
      // The zero goes in after the swap because swapped() would fail on an entry of length 0. Zero
      // reads the same in both orders.
      if (r.acl == &zeroLength) wr16(&b[32], 0);
      AclLocalEndian ale = viewOf(b, other);
      // Only the size given shrinks; the record's own length stays. With bits requested that is
      // E_INVAL, with none E_OK, so an empty request is answered before the size matters.
      ale.bufSize -= r.shortBy;
      ext_cred_t c = cred(r.uid, 20, {41});
      EXPECT_EQ(NFSv4_iaccess(1, 77, r.requested, ale, 10, 20, 0, nullptr, &c), r.expect);
    }
  }
}

// For each class the first entry that names a bit decides it. The owner is denied write, then
// allowed 0x27, which leaves read and execute, 5; the group gets read, 4; everyone gets nothing on
// a file and write, 2, on a directory. The inherit-only execute adds nothing. Hence 0540 and 0542.
TEST(AclRecord, Nfs4ModeBits) {
  const Acl acl = Acl(4)
                      .ace(Ace4Deny, 0, Ace4ISpecialWho, Ace4WriteData, Ace4WhoOwner)
                      .ace(Ace4Allow, 0, Ace4ISpecialWho, 0x27, Ace4WhoOwner)
                      .ace(Ace4Allow, 0, Ace4ISpecialWho, Ace4ReadData, Ace4WhoGroup)
                      .ace(Ace4Allow, 0, Ace4INotForFiles | Ace4ISpecialWho, Ace4WriteData, Ace4WhoEveryone)
                      .ace(Ace4Allow, Ace4FlagInheritOnly, Ace4ISpecialWho, Ace4Execute, Ace4WhoEveryone);
  struct Row {
    unsigned mode;
    int flags;
    unsigned expect;
  } rows[] = {{0100777, 0, 0100540},  // the owner's write denied first; everyone's only for directories
              {040000, 0, 040542},
              {040000, 2, 040562},    // everyone's write into group and owner: the owner's deny came first
              {040000, 10, 040562}};
  for (bool other : {false, true}) {
    const std::vector<uint8_t> b = other ? swapped(acl) : acl.b;
    for (const Row& r : rows) {
      unsigned out = 0;
      NFSv4_getMode(viewOf(b, other), r.mode, &out, r.flags);
      EXPECT_EQ(out, r.expect) << std::oct << r.mode << " " << r.flags << " " << out;
    }
  }
  unsigned out = 0;
  const Acl v1 = Acl(1).user(30, 7);
  // A traditional ACL gives back the mode passed in, even with flags 2 set.
  NFSv4_getMode(viewOf(v1.b), 0100640, &out, 2);
  EXPECT_EQ(out, 0100640u);
}

}  // namespace
