// A file's access check from its mode bits and its access ACL (none,
// traditional, realm-carrying, NFSv4) in both stored byte orders; the mode
// and ACLs a new file takes from its directory's default ACL; the realm
// record a file without an ACL gets, byte for byte; a traditional ACL
// rewritten for a realm; the realm only a realm-carrying ACL has; and the
// direct-I/O attribute.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "inode/FileMetadata.h"
#include "stripe/StripeGroupDesc.h"
#include "tests/inode/AclWorld.h"

namespace {

using namespace aclworld;

constexpr unsigned R = 4, W = 2, X = 1, Control = 8, Insert = 16, Delete = 32;
constexpr unsigned File = 0100000, Dir = 040000;

class FileAccess : public AclWorld {};

struct AccessRow {
  const char* what;
  unsigned mode;           // the file's type and permission bits
  std::optional<Acl> acl;  // its access ACL
  ext_cred_t who;
  unsigned want;
  Errno expect;
};

const ext_id_t Realm1 = realm(0x11223344, 0x5566, 0x7788, 0x90);

std::vector<AccessRow> accessRows() {
  const ext_cred_t owner = cred(10, 99), group = cred(30, 20), other = cred(30, 40), root = cred(0, 0);
  return {
      // No ACL.
      {"root executes without execute bits", File | 0644, {}, root, X, E_OK},
      {"root is granted everything", Dir | 0, {}, root, 63, E_OK},
      {"the owner always has control", File | 0, {}, owner, Control, E_OK},
      {"the owner's triplet", File | 0640, {}, owner, R | W, E_OK},
      {"the owner's triplet lacks execute", File | 0640, {}, owner, X, E_ACCES},
      {"directory write adds insert and delete", Dir | 0700, {}, owner, Insert | Delete, E_OK},
      {"the owning group's triplet", File | 0640, {}, group, R, E_OK},
      {"the owning group may not write", File | 0640, {}, group, W, E_ACCES},
      {"a supplementary group counts", File | 0640, {}, cred(30, 40, {20}), R, E_OK},
      {"others", File | 0640, {}, other, R, E_ACCES},
      {"others of 0644", File | 0644, {}, other, R, E_OK},
      {"nothing asked", File | 0, {}, other, 0, E_OK},
      {"control is the owner's", File | 0777, {}, other, Control, E_ACCES},
      {"a group on a directory inserts", Dir | 0770, {}, group, Insert, E_OK},
      // Traditional ACLs.
      {"a user entry decides", File | 0600, Acl(1).user(30, R), other, R, E_OK},
      {"a user entry limited to read", File | 0666, Acl(1).user(30, R), other, W, E_ACCES},
      {"the owner ignores the entries", File | 0600, Acl(1).user(10, 0), owner, R | W | Control, E_OK},
      {"without a mask an entry cannot insert", Dir | 0777, Acl(1).user(30, 7), other, Insert, E_ACCES},
      {"a mask with write lets an entry insert", Dir | 0775, Acl(1, AclMaskPresent).user(30, 7), other, Insert, E_OK},
      {"a mask lacking write denies insert", Dir | 0755, Acl(1, AclMaskPresent).user(30, 7), other, Insert, E_ACCES},
      {"a mask lacking write still reads", Dir | 0755, Acl(1, AclMaskPresent).user(30, 7), other, R, E_OK},
      {"one granting group wins", File | 0600, Acl(1).group(40, 0).group(41, R), cred(30, 40, {41}), R, E_OK},
      {"only denying groups deny", File | 0644, Acl(1).group(40, 0).group(41, 0), cred(30, 40, {41}), R, E_ACCES},
      {"the owning group through the mask byte", File | 0660, Acl(1, AclMaskPresent | R), group, R, E_OK},
      {"the owning group's mask byte lacks write", File | 0660, Acl(1, AclMaskPresent | R), group, W, E_ACCES},
      {"the owning group's denial stops others", File | 0604, Acl(1), group, R, E_ACCES},
      // Realm-carrying ACLs: the extra triplets name 8, 16 and 32.
      {"owner extra insert and delete", Dir | 0555, Acl(2).extra(0600, Realm1), owner, Insert | Delete, E_OK},
      {"owner write adds nothing", Dir | 0755, Acl(2).extra(0, Realm1), owner, Insert, E_ACCES},
      {"group extra control", File | 0640, Acl(2).extra(0010, Realm1), group, Control | R, E_OK},
      {"other extra delete", Dir | 0, Acl(2).extra(0004, Realm1), other, Delete, E_OK},
      {"other write adds nothing", Dir | 0777, Acl(2).extra(0, Realm1), other, Insert, E_ACCES},
      {"an entry may give insert", Dir | 0, Acl(2).extra(0, Realm1).user(30, Insert), other, Insert, E_OK},
  };
}

TEST_F(FileAccess, ModeBitsAndTraditionalAclsInBothOrders) {
  for (bool little : {false, true}) {
    useOrder(little);
    for (const AccessRow& r : accessRows()) {
      SCOPED_TRACE(std::string(r.what) + (little ? " (little-endian)" : " (big-endian)"));
      m().inode.mode = r.mode;
      m().inode.accessAcl = r.acl ? store(*r.acl) : 0;
      ext_cred_t c = r.who;
      EXPECT_EQ(m().iaccess(r.want, 0, &c), r.expect);
    }
  }
}

// Nothing asked with no ACL, or with nfs4Mask 0, is granted without reading
// the ACL: an index naming nothing would give 214.
TEST_F(FileAccess, NothingAskedReadsNoAcl) {
  ext_cred_t c = cred(30, 40);
  m().inode.accessAcl = 999;
  EXPECT_EQ(m().iaccess(0, 0, &c), E_OK);
  EXPECT_EQ(blocks->reads, 0);
  EXPECT_EQ(m().iaccess(0, 1, &c), E_METADATA);
  EXPECT_EQ(m().iaccess(R, 0, &c), E_METADATA);
}

// An ACL's block is read once: later checks answer from the copy the ACL
// data file keeps, and a file given another ACL is checked against that
// one. Threads that meet an ACL not read yet agree on it.
TEST_F(FileAccess, AnAclIsReadOnceAndAFileFollowsItsNewAcl) {
  const unsigned reads = store(Acl(1).user(30, R)), writes = store(Acl(1).user(30, W));
  m().inode.mode = File | 0600;
  m().inode.accessAcl = reads;
  ext_cred_t c = cred(30, 40);
  const int before = blocks->reads;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(m().iaccess(R, 0, &c), E_OK);
    EXPECT_EQ(m().iaccess(W, 0, &c), E_ACCES);
  }
  EXPECT_EQ(blocks->reads, before + 1);
  m().inode.accessAcl = writes;
  EXPECT_EQ(m().iaccess(R, 0, &c), E_ACCES);
  EXPECT_EQ(m().iaccess(W, 0, &c), E_OK);
  EXPECT_EQ(blocks->reads, before + 2);

  m().inode.accessAcl = store(Acl(1).group(41, R).group(42, 0));
  constexpr int Threads = 8, Checks = 200;
  std::atomic<int> granted{0}, denied{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; t++)
    threads.emplace_back([&] {
      ext_cred_t member = cred(30, 40, {42, 41}), outsider = cred(30, 40, {42});
      for (int i = 0; i < Checks; i++) {
        granted += m().iaccess(R, 0, &member) == E_OK;
        denied += m().iaccess(R, 0, &outsider) == E_ACCES;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(granted.load(), Threads * Checks);
  EXPECT_EQ(denied.load(), Threads * Checks);
}

TEST_F(FileAccess, Nfs4AclsBySupportSetting) {
  // Deny uid 30 writing, allow everyone reading and writing.
  const Acl acl = Acl(4)
                      .ace(Ace4Deny, 0, 0, Ace4WriteData, 30)
                      .ace(Ace4Allow, 0, Ace4ISpecialWho, Ace4ReadData | Ace4WriteData, Ace4WhoEveryone);
  struct Row {
    int support;
    uint32_t uid;
    unsigned want, nfs4;
    Errno expect;
  } rows[] = {
      {AclNfs4, 30, 0, Ace4WriteData, E_ACCES}, {AclNfs4, 30, 0, Ace4ReadData, E_OK},
      {AclNfs4, 31, 0, Ace4WriteData, E_OK},     {AclAll, 30, W, Ace4WriteData, E_ACCES},
      {AclAll, 31, 0, Ace4Execute, E_ACCES},     {AclNfs4, 10, 0, Ace4OwnerImplicit, E_OK},
      // Other settings: the mode bits the ACL gives, everyone's into each
      // class.
      {AclPosix, 30, R | W, Ace4Execute, E_OK},  {AclPosix, 30, X, 0, E_ACCES},
      {AclTraditional, 10, R | Control, 0, E_OK}, {AclTraditional, 31, 0, Ace4Execute, E_OK},
  };
  for (bool little : {false, true}) {
    useOrder(little);
    m().inode.accessAcl = store(acl);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::to_string(r.support) + " uid " + std::to_string(r.uid) + " want " + std::to_string(r.want) +
                   " nfs4 " + std::to_string(r.nfs4) + (little ? " little" : " big"));
      sg->sgDesc.AclSupport = r.support;
      ext_cred_t c = cred(r.uid, 40);
      EXPECT_EQ(m().iaccess(r.want, r.nfs4, &c), r.expect);
    }
  }
}

TEST_F(FileAccess, NewFilesTakeModeAndAclsFromTheDefaultAcl) {
  struct Row {
    const char* what;
    std::optional<Acl> dflt;
    unsigned mode, umask;
    unsigned expectMode;
    bool access, inherits;  // the new file's access ACL, default ACL: the directory's
  } rows[] = {
      {"no default ACL: the umask", {}, File | 0666, 022, File | 0644, false, false},
      {"header only: the ACL's mode, no umask", Acl(1, 0, 0750), File | 0666, 077, File | 0640, false, false},
      {"header only, a new directory", Acl(1, 0, 0750), Dir | 0777, 077, Dir | 0750, false, true},
      {"with an entry", Acl(1, 0, 0700).user(30, R), File | 0666, 0, File | 0600, true, false},
      {"with a mask", Acl(1, AclMaskPresent, 0777), File | 0666, 0, File | 0666, true, false},
      {"realm-carrying header only", Acl(2, 0, 0777).extra(0, Realm1), Dir | 0755, 0, Dir | 0755, true, true},
      {"NFSv4: the mode it gives",
       Acl(4, 0, 0777).ace(Ace4Allow, 0, Ace4ISpecialWho, Ace4ReadData, Ace4WhoEveryone), File | 0666, 0,
       File | 0004, true, false},
  };
  m().inode.mode = Dir | 0777;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    m().inode.defaultAcl = r.dflt ? store(*r.dflt) : 0;
    unsigned mode = r.mode, access = 99, inherited = 99;
    EXPECT_EQ(m().getAclParms(&mode, r.umask, &access, &inherited), E_OK);
    EXPECT_EQ(mode, r.expectMode) << std::oct << mode;
    EXPECT_EQ(access, r.access ? m().inode.defaultAcl : 0u);
    EXPECT_EQ(inherited, r.inherits ? m().inode.defaultAcl : 0u);
  }
}

// The record a file without an ACL gets for a realm, stored big-endian.
TEST_F(FileAccess, ARealmWithoutAnAclStoresItsOwnRecord) {
  struct Row {
    unsigned mode;
    uint8_t perm[2];  // bytes 24 and 25: the permission field in bits 16-24
  } rows[] = {
      {File | 0666, {0x00, 0x40}},
      {Dir | 0775, {0x01, 0xF0}},  // 0x040 + 0x180 + 0x030
      {Dir | 0702, {0x01, 0xC6}},  // 0x040 + 0x180 + 0x006
      {Dir | 0555, {0x00, 0x40}},
  };
  ext_id_t r = realm(0x11223344, 0x5566, 0x7788, 0x90);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode));
    m().inode.mode = row.mode;
    m().inode.accessAcl = 0;
    ASSERT_EQ(m().putObjectRealm(&r), E_OK);
    ASSERT_NE(m().inode.accessAcl, 0u);
    const uint8_t mode[4] = {0, 0, uint8_t(row.mode >> 8), uint8_t(row.mode)};
    const std::vector<uint8_t> expect = {
        0x00, 0x00, 0x00, 0x30, 0x00, 0x02, 0xFF, 0x3F, mode[0], mode[1], mode[2], mode[3],  // 0
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 12
        row.perm[0], row.perm[1], 0x00, 0x00, 0, 0, 0, 0,                                    // 24
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,                                      // 32
        0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F};
    EXPECT_EQ(stored(m().inode.accessAcl), expect);
    ext_id_t back{};
    EXPECT_EQ(m().getObjectRealm(&back), E_OK);
    EXPECT_TRUE(realmEqual(back, r));
  }
  // An all-zero realm gives a file without ACL none.
  m().inode.accessAcl = 0;
  EXPECT_EQ(m().putObjectRealm(nullptr), E_OK);
  EXPECT_EQ(m().inode.accessAcl, 0u);
}

TEST_F(FileAccess, ATraditionalAclBecomesRealmCarrying) {
  for (bool little : {false, true}) {
    SCOPED_TRACE(little ? "little" : "big");
    useOrder(little);
    m().inode.mode = Dir | 0770;
    const Acl old = Acl(1, 0, 0777).user(30, R | W).group(40, R).entry(1, 0, 7, true);
    m().inode.accessAcl = store(old);
    const unsigned before = m().inode.accessAcl;
    ext_id_t r = Realm1;
    // Without a realm a traditional ACL stays.
    ASSERT_EQ(m().convertAcl(&m().inode.accessAcl, nullptr, 0), E_OK);
    EXPECT_EQ(m().inode.accessAcl, before);
    ASSERT_EQ(m().convertAcl(&m().inode.accessAcl, &r, 0), E_OK);
    ASSERT_NE(m().inode.accessAcl, before);
    AclAccess a;
    ASSERT_EQ(file().retrieveAcl(m().inode.accessAcl, &a, nullptr), E_OK);
    const AclLocalEndian v = a.view();
    EXPECT_EQ(v.aclLength(), 48u + 24 + 24 + 8);
    EXPECT_EQ(v.version(), AclVersionRealm);
    EXPECT_EQ(v.u8(7), 8);  // no mask: bit 3
    EXPECT_EQ(v.u32(8), Dir | 0770);
    EXPECT_EQ(v.u32(12), 1u);
    EXPECT_EQ(v.u32(16), 2u);
    EXPECT_EQ(v.u32(24) >> AclPermWordShift, 0x1F0u);
    EXPECT_TRUE(realmEqual(v.realmAt(32), r));
    struct Entry {
      int off, len, perms, tag;
      uint32_t id;
    } entries[] = {{48, 24, R | W | Insert | Delete, AclTagRealmUser, 30},
                   {72, 24, R, AclTagRealmGroup, 40},
                   {96, 8, 7 | Insert | Delete, 1, 0}};
    for (const Entry& e : entries) {
      EXPECT_EQ(v.u16(e.off), e.len) << e.off;
      EXPECT_EQ(v.u8(e.off + 2), e.perms) << e.off;
      EXPECT_EQ(v.u8(e.off + 3), e.tag) << e.off;
      EXPECT_EQ(v.u32(e.off + 4), e.id) << e.off;
      if (e.len == 24) {
        EXPECT_TRUE(realmIsZero(v.realmAt(e.off + 8))) << e.off;
      }
    }
    file().releaseAcl(&a);
    // Converted again to the same realm: nothing changes.
    const unsigned converted = m().inode.accessAcl;
    ASSERT_EQ(m().convertAcl(&m().inode.accessAcl, &r, 0), E_OK);
    EXPECT_EQ(m().inode.accessAcl, converted);
  }
}

// A realm-carrying ACL moved to another realm: entries of the new realm
// lose theirs, the old realm's plain entries get it, foreign ones keep
// theirs.
TEST_F(FileAccess, ARealmCarryingAclMovesToAnotherRealm) {
  const ext_id_t r1 = Realm1, r2 = realm(0xAA, 1, 2, 3), r3 = realm(0xBB, 4, 5, 6);
  m().inode.mode = File | 0640;
  const Acl old = Acl(2, 0, 0640)
                      .extra(0100, r1)
                      .entry(AclTagRealmUser, 30, R, false, &r2)
                      .entry(AclTagUser, 31, W, false)
                      .entry(AclTagRealmGroup, 40, R, true, &r3);
  m().inode.accessAcl = store(old);
  ext_id_t to = r2;
  ASSERT_EQ(m().putObjectRealm(&to), E_OK);
  AclAccess a;
  ASSERT_EQ(file().retrieveAcl(m().inode.accessAcl, &a, nullptr), E_OK);
  const AclLocalEndian v = a.view();
  EXPECT_EQ(v.aclLength(), 48u + 8 + 24 + 24);
  EXPECT_TRUE(realmEqual(v.realmAt(32), r2));
  EXPECT_EQ(v.u32(24) >> AclPermWordShift, 0100u);
  EXPECT_EQ(v.u8(48 + 3), AclTagUser);
  EXPECT_EQ(v.u8(56 + 3), AclTagRealmUser);
  EXPECT_TRUE(realmEqual(v.realmAt(56 + 8), r1));
  EXPECT_EQ(v.u8(80 + 3), AclTagRealmGroup);
  EXPECT_TRUE(realmEqual(v.realmAt(80 + 8), r3));
  file().releaseAcl(&a);
}

// The realm of an ACL, read through the file-system object: only a
// realm-carrying ACL has one, in either stored byte order.
TEST_F(FileAccess, OnlyARealmCarryingAclHasARealm) {
  struct Row {
    const char* what;
    std::optional<Acl> acl;  // none: index 0
    bool hasRealm;
  };
  const Row rows[] = {
      {"no ACL", {}, false},
      {"traditional", Acl(1).user(30, R), false},
      {"realm-carrying", Acl(2).extra(0600, Realm1), true},
      {"NFSv4", Acl(4).ace(Ace4Allow, 0, Ace4ISpecialWho, Ace4ReadData, Ace4WhoEveryone), false},
  };
  for (bool little : {false, true})
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (little ? " little" : " big"));
      useOrder(little);
      const unsigned index = r.acl ? store(*r.acl) : 0;
      ext_id_t got = realm(1, 2, 3, 4);
      ASSERT_EQ(sg->fsP->getObjectRealm(index, &got), E_OK);
      if (r.hasRealm)
        EXPECT_TRUE(realmEqual(got, Realm1));
      else
        EXPECT_TRUE(realmIsZero(got));
    }
}

int attrCalls = 0;
int attrLen = 0;
uint8_t attrByte = 0;
int fakeAttr(FileMetadata*, const char* name, uint8_t* value, int room) {
  attrCalls++;
  EXPECT_STREQ(name, "DIRECTIO");
  EXPECT_EQ(room, 1);
  if (attrLen > 0) *value = attrByte;
  return attrLen;
}

TEST_F(FileAccess, DirectIoAttribute) {
  const FileXAttrCalls saved = fileXAttrCalls;
  fileXAttrCalls.getAttr = fakeAttr;
  struct Row {
    bool hasXAttr;
    int len;
    uint8_t byte;
    int expect, calls;
  } rows[] = {{false, 1, 1, 0, 0}, {true, 1, 1, 1, 1}, {true, 1, 3, 1, 1},
              {true, 1, 2, 0, 1},  {true, 0, 1, 0, 1}, {true, -1, 1, 0, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.hasXAttr) + " " + std::to_string(r.len) + " " + std::to_string(r.byte));
    attrCalls = 0;
    attrLen = r.len;
    attrByte = r.byte;
    m().inode.dmSummary = r.hasXAttr ? 0x02 : 0xFD;
    EXPECT_EQ(m().checkDioAttr(), r.expect);
    EXPECT_EQ(attrCalls, r.calls);
  }
  fileXAttrCalls = saved;
  // Where no attributes are stored, none is found.
  fileXAttrCalls.getAttr = nullptr;
  m().inode.dmSummary = 0x02;
  EXPECT_EQ(m().checkDioAttr(), 0);
  fileXAttrCalls = saved;
}

}  // namespace
