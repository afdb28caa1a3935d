// The ACL data file in memory: identical ACLs share one record, records
// start at byte 32 of a new file, the longest ACL it takes, a new block
// when none has room with a correct free run after the record, and
// retrievals of ids that name no sound record.

#include <gtest/gtest.h>

#include <bit>

#include "tests/inode/AclWorld.h"

namespace {

using namespace aclworld;

class AclFile : public AclWorld {};

TEST_F(AclFile, IdenticalAclsShareOneRecordFromByte32) {
  const Acl a = Acl(1).user(30, 4), b = Acl(1).user(31, 4);
  const unsigned first = store(a);
  EXPECT_EQ(first, 2u);  // byte 32 / 16
  ASSERT_EQ(blocks->blocks.size(), 1u);
  EXPECT_EQ(getBE32(blocks->blocks[0].data()), AclFileMagic);
  EXPECT_EQ(getBE32(blocks->blocks[0].data() + 4), AclFileVersion);
  EXPECT_EQ(store(a), first);
  // 32 bytes of ACL take a 48-byte record.
  EXPECT_EQ(store(b), first + 3);
  EXPECT_EQ(blocks->blocks.size(), 1u);
  // Stored big-endian.
  std::vector<uint8_t> be = a.b;
  if (std::endian::native == std::endian::little) {
    ASSERT_EQ(byteSwapAcl(be.data(), nullptr, int(be.size())), 0);
  }
  EXPECT_EQ(stored(first), be);
  EXPECT_EQ(getBE32(be.data()), 32u);
}

TEST_F(AclFile, LengthLimits) {
  useOrder(false, 16384);
  Acl big(1);
  while (big.b.size() + 8 <= size_t(AclMaxLength)) big.user(uint32_t(big.b.size()), 4);
  ASSERT_EQ(big.b.size(), size_t(AclMaxLength));
  unsigned id = 0;
  EXPECT_EQ(file().storeAcl(AclMaxLength, big.b.data(), &id), E_OK);
  EXPECT_EQ(aclRecordSize(AclMaxLength), 15376);
  // The rest of the block, after the record, is one free run.
  const uint8_t* after = blocks->blocks[0].data() + 32 + 15376;
  EXPECT_EQ(getBE16(after), AclRecFree);
  EXPECT_EQ(getBE32(after + 4), uint32_t(16384 - 32 - 15376));
  big.user(1, 4);
  EXPECT_EQ(file().storeAcl(int(big.b.size()), big.b.data(), &id), E_INVAL);
  // A length that is not the record's own, or a record that does not walk.
  Acl a = Acl(1).user(30, 4);
  EXPECT_EQ(file().storeAcl(int(a.b.size()) - 8, a.b.data(), &id), E_INVAL);
  wr16(&a.b[24], 0);
  EXPECT_EQ(file().storeAcl(int(a.b.size()), a.b.data(), &id), E_INVAL);
}

TEST_F(AclFile, AFullBlockMakesTheFileGrow) {
  // 1024-byte blocks: 992 bytes after the header, 20 records of 48.
  std::vector<unsigned> ids;
  for (uint32_t u = 0; u < 21; u++) ids.push_back(store(Acl(1).user(100 + u, 4)));
  ASSERT_EQ(blocks->blocks.size(), 2u);
  EXPECT_EQ(ids[19], 2u + 19 * 3);
  EXPECT_EQ(ids[20], 1024u / 16);
  // The rest of the new block is one free run, each unit marked.
  for (int u = 48; u < 1024; u += 16) {
    EXPECT_EQ(getBE16(blocks->blocks[1].data() + u), AclRecFree) << u;
    EXPECT_EQ(getBE32(blocks->blocks[1].data() + u + 4), uint32_t(1024 - u)) << u;
  }
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(stored(ids[i]).size(), 32u) << i;
}

TEST_F(AclFile, IdsThatNameNoSoundRecordGive214) {
  const unsigned id = store(Acl(1).user(30, 4));
  AclAccess a;
  struct Row {
    const char* what;
    unsigned id;
  } rows[] = {{"none", 0}, {"the header", 1}, {"a free run", id + 3}, {"past the file", 1024 / 16}};
  for (const Row& r : rows) EXPECT_EQ(file().retrieveAcl(r.id, &a, nullptr), E_METADATA) << r.what;
  // Bytes that no longer match the hash, a length past the block.
  uint8_t* rec = blocks->blocks[0].data() + id * 16;
  rec[8 + 20] ^= 1;
  EXPECT_EQ(file().retrieveAcl(id, &a, nullptr), E_METADATA);
  rec[8 + 20] ^= 1;
  EXPECT_EQ(file().retrieveAcl(id, &a, nullptr), E_OK);
  file().releaseAcl(&a);
  putBE16(rec + 2, 1020);
  EXPECT_EQ(file().retrieveAcl(id, &a, nullptr), E_METADATA);
  // A damaged block stops a store, a header of another version too.
  unsigned out = 0;
  EXPECT_EQ(file().storeAcl(32, Acl(1).user(31, 4).b.data(), &out), E_METADATA);
  putBE16(rec + 2, 32);
  putBE32(blocks->blocks[0].data() + 4, 2);
  EXPECT_EQ(file().storeAcl(32, Acl(1).user(31, 4).b.data(), &out), E_SGDESC_INCOMPATIBLE);
}

}  // namespace
