// The module's access checks: the mode bits of a file without an ACL, and
// ACL records read from blocks of the ACL file in both stored byte orders,
// evaluated as the module evaluates them; damaged records refused.

#include "kernext/kxAccess.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <map>
#include <vector>

#include "fs/AclFormat.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxTestMounts.h"
#include "kernext/vlexMount.h"
#include "tests/support/AclRecords.h"

namespace {

using namespace kext;
using namespace aclworld;

constexpr unsigned File = 0100000, Dir = 0040000;
constexpr unsigned Owner = 10, Group = 20;
// stored() gives this size to the module and put() places records by it; if the two differed, the
// module would look for a record in the wrong block.
constexpr int BlockBytes = 1024;

// The ACL file's blocks as the module holds them, and what it locked.
std::map<int64_t, std::vector<uint8_t>> aclBlocks;
int locks = 0, releases = 0;

const KxAclBlockReader memReader = {
    [](KernelOperation*, orvoVfsData_t*, int64_t b, KxAclBlock* out) -> Errno {
      auto it = aclBlocks.find(b);
      if (it == aclBlocks.end()) return E_IO;
      locks++;
      *out = KxAclBlock{&it->second, it->second.data(), int32_t(it->second.size())};
      return E_OK;
    },
    [](KxAclBlock* b) {
      // Only a block that was really handed out carries a holder. Clearing it afterwards means a
      // second release of the same block adds nothing, so it can't hide a lock that was never
      // given back.
      if (b->holder != nullptr) releases++;
      *b = KxAclBlock{};
    },
};

// A test picks the stored byte order with stored(), writes a record with put() and asks with
// check(), which reaches the blocks in memory through the reader hook. The order matters: put()
// converts by the choice that stored() left in little_, so a record written before a change of
// order would stay in the old one.
class KxAccess : public testing::Test {
 protected:
  void SetUp() override {
    kxUseTestMounts();
    kxTestLayerReset();
    kxSetAclBlockReader(&memReader);
    aclBlocks.clear();
    locks = releases = 0;
    vfs_.sgP = reinterpret_cast<StripeGroup*>(&fs_);
    stored(false, KxAclPosix);
  }
  void TearDown() override {
    kxSetAclBlockReader(nullptr);
    kxTestLayerReset();
    // Runs after every test, those with damaged records included, so an error path that keeps its
    // block fails here.
    EXPECT_EQ(locks, releases);
  }
  // The file system's ACLs stored little-endian (or not) under semantics.
  void stored(bool little, int semantics) {
    little_ = little;
    const bool hostLittle = std::endian::native == std::endian::little;
    // The second value tells the module whether to convert: on a little-endian machine it is 1 for
    // stored(false, ...) and 0 for stored(true, ...), on a big-endian one the reverse.
    kxTestSetAcl(vfs_.sgP, KxSGAcl{semantics, little != hostLittle ? 1u : 0u, BlockBytes});
  }
  // rec (in this machine's order) as the record of ACL id index, in the
  // stored order, with its header; hash as stored unless given.
  void put(unsigned index, std::vector<uint8_t> rec, uint16_t flags = 0, int lengthField = -1,
           const uint32_t* hash = nullptr, bool asStored = false) {
    const bool hostLittle = std::endian::native == std::endian::little;
    // rec is a copy, so the caller's ACL stays in machine order and one row can be written in both
    // orders. A failed ASSERT_EQ here leaves only put(); the test itself goes on without the
    // record.
    if (!asStored && little_ != hostLittle) {
      ASSERT_EQ(byteSwapAcl(rec.data(), nullptr, int(rec.size())), 0);
    }
    const int64_t byte = int64_t(index) * AclUnit;
    std::vector<uint8_t>& b = aclBlocks[byte / BlockBytes];
    b.resize(BlockBytes, 0);
    const size_t off = size_t(byte % BlockBytes);
    // A record that would run over the block's end is cut there while its header keeps the full
    // length; the crossing case relies on this. The header itself must fit behind off, or the
    // unsigned subtraction wraps around.
    const size_t n = std::min(rec.size(), BlockBytes - off - AclRecordHdrBytes);
    // The eight header bytes hold the flags at 0, the length at 2 and the hash at 4, big-endian in
    // both stored orders; only the ACL behind them follows little_.
    putBE16(&b[off], flags);
    putBE16(&b[off + 2], uint16_t(lengthField >= 0 ? lengthField : int(rec.size())));
    memcpy(&b[off + 8], rec.data(), n);
    // The hash covers the ACL bytes after conversion, and the whole of rec even when the block
    // holds only a part of it.
    putBE32(&b[off + 4], hash ? *hash : hashAcl(int(rec.size()), reinterpret_cast<const char*>(rec.data())));
  }
  Errno check(unsigned mode, unsigned access, ext_cred_t c, unsigned nfs4Mask = 0, unsigned index = 2) {
    KernelOperation op;
    return IaccessAcl(&op, &vfs_, mode, Owner, Group, index, 0x1234, 77, access, nfs4Mask, &c);
  }
  KxTestFileSystem fs_{};
  orvoVfsData_t vfs_{};
  bool little_ = false;
};

// The first class that fits the caller (owner, then group, then other) decides alone. With mode
// 0604 and a caller in Group the group digit 0 is used, so read (4) is refused although other's
// digit 4 would allow it. Uid 0 passes without any of these bits. In a request 4 is read, 2 write,
// 1 execute, 8 control, and 16 and 32 are insert and delete.
TEST_F(KxAccess, ModeBitsDecideByTheCallersClassOnly) {
  struct Row {
    const char* what;
    unsigned mode, access;
    ext_cred_t cred;
    Errno want;
  } rows[] = {
      {"owner refused by its bits, though others may", File | 0077, 4, cred(Owner, 99), E_ACCES},
      {"owner holds control", File | 0000, 8, cred(Owner, 99), E_OK},
      {"uid 0 owning a file its bits refuse", File | 0000, 7, cred(0, 0), E_OK},
      {"uid 0 executes a file without any execute bit", File | 0644, 1, cred(0, 0), E_OK},
      {"group member refused though other grants", File | 0604, 4, cred(30, Group), E_ACCES},
      {"member by a supplementary group", File | 0040, 4, cred(30, 99, {5, Group}), E_OK},
      {"other by other's bits", File | 0004, 4, cred(30, 99), E_OK},
      {"other refused write", File | 0775, 2, cred(30, 99), E_ACCES},
      {"control is the owner's alone", File | 0777, 8, cred(30, Group), E_ACCES},
      {"write on a directory grants insert and delete", Dir | 0070, 2 | 16 | 32, cred(30, Group), E_OK},
      {"write on a file does not", File | 0070, 16, cred(30, Group), E_ACCES},
      {"a search refused on a directory without x", Dir | 0776, 1, cred(30, 99), E_ACCES},
      {"no bits asked", File | 0000, 0, cred(30, 99), E_OK},
      {"bits above 0x3F are not asked", File | 0004, 0x40 | 4, cred(30, 99), E_OK},
  };
  for (Row& r : rows) {
    KernelOperation op;
    EXPECT_EQ(IaccessNoAcl(&op, r.mode, Owner, Group, r.access, &r.cred), r.want) << r.what;
  }
  EXPECT_EQ(locks, 0);
}

// The mask caps named users but not the owner or other: an entry of 7 under mask 4 leaves 7 & 4 =
// 4, so user 30 may read and is refused write. For users the first matching entry decides, while
// for groups one granting entry is enough: 0 for group 40 and 4 for group 41 together allow read.
// Once a group has matched without granting, other's bits are not consulted.
TEST_F(KxAccess, TraditionalAclsInBothByteOrders) {
  const ext_id_t rl = realm(1, 2, 3, 4);
  // Version 2 with owner's extension bits 6 (16, 32) and nothing else.
  const Acl v2 = Acl(2, 0, 0).extra(0600, rl).user(30, 3);
  struct Row {
    const char* what;
    Acl acl;
    unsigned mode, access;
    ext_cred_t cred;
    Errno want;
  } rows[] = {
      {"the mask limits a named user", Acl(1, AclMaskPresent | 4).user(30, 7), File | 0740, 2, cred(30, 99), E_ACCES},
      {"a named user within the mask", Acl(1, AclMaskPresent | 4).user(30, 7), File | 0740, 4, cred(30, 99), E_OK},
      {"the mask leaves the owner alone", Acl(1, AclMaskPresent | 4).user(30, 7), File | 0740, 7, cred(Owner, 99), E_OK},
      {"the mask leaves other alone", Acl(1, AclMaskPresent | 4).user(30, 7), File | 0747, 2, cred(31, 99), E_OK},
      {"the first entry naming the caller decides", Acl(1).user(30, 0).user(30, 7), File | 0777, 4, cred(30, 99), E_ACCES},
      {"group member refused though other grants", Acl(1).user(30, 7), File | 0705, 4, cred(31, Group), E_ACCES},
      {"a named group grants", Acl(1).group(40, 4), File | 0700, 4, cred(31, 99, {40}), E_OK},
      {"a refusing named group refuses, other is not asked", Acl(1).group(40, 0), File | 0707, 4, cred(31, 99, {40}), E_ACCES},
      {"any granting group grants", Acl(1).group(40, 0).group(41, 4), File | 0700, 4, cred(31, 99, {40, 41}), E_OK},
      {"version 1: write on a directory grants 16 and 32", Acl(1).user(30, 3), Dir | 0770, 16 | 32, cred(30, 99), E_OK},
      {"version 2: write on a directory does not", v2, Dir | 0770, 16, cred(30, 99), E_ACCES},
      {"version 2: the owner's extension bits grant them", v2, Dir | 0700, 16 | 32, cred(Owner, 99), E_OK},
      {"uid 0 is granted all", Acl(1).user(0, 0), File | 0000, 7, cred(0, 0), E_OK},
  };
  // The expected answer is the same in both orders, so one of the two passes goes through the
  // module's conversion whatever machine runs the test.
  for (bool little : {false, true}) {
    for (Row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (little ? " (little-endian)" : " (big-endian)"));
      stored(little, KxAclPosix);
      put(2, r.acl.b);
      EXPECT_EQ(check(r.mode, r.access, r.cred), r.want);
    }
  }
}

TEST_F(KxAccess, ControlFlagsGiveControlToTheirClass) {
  // word5 of the header: 2 owning group, 4 other, 8 the mask.
  struct Row {
    const char* what;
    uint32_t flags;
    uint8_t maskByte;
    ext_cred_t cred;
    Errno want;
  } rows[] = {
      {"other without the flag", 0, 0, cred(31, 99), E_ACCES},
      {"other with flag 4", 4, 0, cred(31, 99), E_OK},
      {"owning group with flag 2", 2, 0, cred(31, Group), E_OK},
      {"owning group without it", 4, 0, cred(31, Group), E_ACCES},
      {"a named user of control under the mask with flag 8", 8, AclMaskPresent | 4, cred(30, 99), E_OK},
      {"the same without flag 8", 0, AclMaskPresent | 4, cred(30, 99), E_ACCES},
  };
  for (bool little : {false, true}) {
    for (Row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (little ? " (little-endian)" : " (big-endian)"));
      stored(little, KxAclPosix);
      // The entry for user 30 holds control and read, but a mask of 4 has no control bit: (8 | 4)
      // & 4 leaves 4. Flag 8 adds control to the mask, and the entry's own 8 then counts. Callers
      // with id 31 match no entry and depend on the flag of their class.
      Acl a = Acl(1, r.maskByte).user(30, 8 | 4);
      wr32(&a.b[20], r.flags);
      put(2, a.b);
      EXPECT_EQ(check(File | 0744, 8, r.cred), r.want);
    }
  }
}

// The semantics choose the evaluator. Under KxAclNfs4 and KxAclAll the entries are walked in order
// against nfs4Mask, so the deny for user 30 wins over the later allow for everyone. Under
// KxAclPosix and KxAclTraditional the ACL is reduced to mode bits and only access is asked, so a
// request with access 0 passes even where nfs4Mask names the denied write.
TEST_F(KxAccess, Nfs4AclsByTheirEvaluatorOrByTheModeBitsTheyImply) {
  // Everyone may read, write and execute (0x27); user 30 is denied write.
  const Acl everyone = Acl(4).ace(Ace4Deny, 0, 0, Ace4WriteData, 30)
                           .ace(Ace4Allow, 0, Ace4ISpecialWho, 0x27, Ace4WhoEveryone);
  struct Row {
    const char* what;
    int semantics;
    unsigned mode, access, nfs4Mask;
    ext_cred_t cred;
    Errno want;
  } rows[] = {
      {"nfs4: execute granted by the mask", KxAclNfs4, Dir | 0700, 0, Ace4Execute, cred(31, 99), E_OK},
      {"nfs4: the deny entry first", KxAclAll, File | 0700, 0, Ace4WriteData, cred(30, 99), E_ACCES},
      {"nfs4: access bits are not used", KxAclNfs4, File | 0700, 7, Ace4ReadData, cred(31, 99), E_OK},
      {"posix: no access bits is granted", KxAclPosix, File | 0000, 0, Ace4WriteData, cred(30, 99), E_OK},
      {"posix: other by the implied bits", KxAclPosix, File | 0000, 7, 0, cred(31, 99), E_OK},
      {"traditional: the same", KxAclTraditional, File | 0000, 4, 0, cred(31, 99), E_OK},
      {"posix: owner gets 16 and 32 on a written directory", KxAclPosix, Dir | 0000, 16 | 32, 0, cred(Owner, 99), E_OK},
      {"posix: other gets them too", KxAclPosix, Dir | 0000, 16 | 32, 0, cred(31, 99), E_OK},
      // The group class's bits are taken as their low four bits.
      {"posix: the group class does not", KxAclPosix, Dir | 0000, 16, 0, cred(31, Group), E_ACCES},
      {"posix: the group class writes", KxAclPosix, Dir | 0000, 2, 0, cred(31, Group), E_OK},
  };
  for (bool little : {false, true}) {
    for (Row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (little ? " (little-endian)" : " (big-endian)"));
      stored(little, r.semantics);
      put(2, everyone.b);
      EXPECT_EQ(check(r.mode, r.access, r.cred, r.nfs4Mask), r.want);
    }
  }
}

TEST_F(KxAccess, DamagedRecordsAndEntriesGive214AndAreReleased) {
  const Acl sound = Acl(1).user(30, 7).group(40, 4);
  const uint32_t wrongHash = 0x12345678;
  struct Row {
    const char* what;
    unsigned index;
    uint16_t flags;
    int lengthField;
    bool badHash;
    Errno want;
  } rows[] = {
      {"sound", 2, 0, -1, false, E_ACCES},
      {"in a later block", 64 + 5, 0, -1, false, E_ACCES},
      {"free record", 2, AclRecFree, -1, false, E_METADATA},
      {"hash mismatch", 2, 0, -1, true, E_METADATA},
      {"longer than 15360", 2, 0, AclMaxLength + 1, false, E_METADATA},
      {"crosses the block's end", 63, 0, -1, false, E_METADATA},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    aclBlocks.clear();
    put(r.index, sound.b, r.flags, r.lengthField, r.badHash ? &wrongHash : nullptr);
    // Other (user 31) is refused read by mode 0700: a sound record answers 13.
    EXPECT_EQ(check(File | 0700, 4, cred(31, 99), 0, r.index), r.want);
  }

  // A record shorter than the ACL's own length field: 22 (stored in this
  // machine's order: the conversion would refuse it).
  stored(std::endian::native == std::endian::little, KxAclPosix);
  Acl longer = Acl(1).user(30, 7);
  // Bytes 0 to 3 are the ACL's own length. Raising it by 8 takes it past the length in the record
  // header, which put() still derives from the real size; the hash is computed after the change
  // and matches.
  wr32(&longer.b[0], uint32_t(longer.b.size() + 8));
  aclBlocks.clear();
  put(2, longer.b);
  EXPECT_EQ(check(File | 0700, 4, cred(31, 99)), E_INVAL);
  // uid 0 and a request of nothing read no ACL, even a damaged one.
  put(2, sound.b, AclRecFree);
  // Taken with the damaged record already in place, so a request that read the ACL file would both
  // raise the count and meet the free record.
  const int before = locks;
  EXPECT_EQ(check(File | 0000, 7, cred(0, 0)), E_OK);
  EXPECT_EQ(check(File | 0000, 0, cred(31, 99)), E_OK);
  EXPECT_EQ(locks, before);
  // A module that cannot read the ACL file answers 38, holding nothing.
  kxSetAclBlockReader(nullptr);
  EXPECT_EQ(check(File | 0700, 4, cred(31, 99)), E_NOSYS);
  kxSetAclBlockReader(&memReader);

  // The entries walked by their counts and lengths, never past the record.
  struct Entries {
    const char* what;
    // Offset of the first entry's length field; the user count sits at byte 12. The last case
    // keeps a length of 8 and raises only the count, to 40 where the record has one user.
    size_t at;
    uint16_t length;
    uint32_t users;
  } damaged[] = {
      {"an entry of length 0", 24, 0, 1},
      {"an entry of length 4", 24, 4, 1},
      {"an entry running past the record", 24, 200, 1},
      {"more users than the record holds", 24, 8, 40},
  };
  for (bool little : {false, true}) {
    for (const Entries& d : damaged) {
      SCOPED_TRACE(testing::Message() << d.what << (little ? " (little-endian)" : " (big-endian)"));
      stored(little, KxAclPosix);
      // Patched in the stored order, after the record was converted to it.
      std::vector<uint8_t> bytes = Acl(1).user(30, 7).group(40, 4).b;
      const bool swap = little != (std::endian::native == std::endian::little);
      if (swap) {
        ASSERT_EQ(byteSwapAcl(bytes.data(), nullptr, int(bytes.size())), 0);
      }
      wr16(&bytes[d.at], swap ? swap16(d.length) : d.length);
      wr32(&bytes[12], swap ? swap32(d.users) : d.users);
      aclBlocks.clear();
      // The last argument keeps put() from converting the bytes a second time. The hash is
      // computed over the patched bytes, so the record passes the hash check and the damage is met
      // in the walk of the entries.
      put(2, bytes, 0, -1, nullptr, true);
      EXPECT_EQ(check(File | 0700, 4, cred(31, Group)), E_METADATA);
    }
  }
}

}  // namespace
