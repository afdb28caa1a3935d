// ACL records as a damaged disk may hold them, random and mutated from
// sound ones, in both stored byte orders, read by the access check, the
// default-ACL inheritance and the realm conversion: each answers a result
// (granted, denied, 214, or 22 for a record the store refuses), never an
// assertion, and reads nothing outside the record; and damaged blocks of
// the file under stores and retrievals.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "inode/FileMetadata.h"
#include "stripe/StripeGroupDesc.h"
#include "tests/inode/AclWorld.h"

namespace {

using namespace aclworld;

class AclRecordFuzz : public AclWorld {
 protected:
  // The bytes as the record of id 2 in block 0, with a hash that matches
  // and a free run after it; the file made anew (a new ACL data file in
  // the stored order, so that nothing read of the one before is kept).
  void putRaw(const std::vector<uint8_t>& data, bool little) {
    useOrder(little);
    blocks->blocks.assign(1, std::vector<uint8_t>(BlockSize, 0));
    uint8_t* b = blocks->blocks[0].data();
    putBE32(b, AclFileMagic);
    putBE32(b + 4, AclFileVersion);
    putBE16(b + 32, 0);
    putBE16(b + 34, uint16_t(data.size()));
    putBE32(b + 36, hashAcl(int(data.size()), reinterpret_cast<const char*>(data.data())));
    memcpy(b + 40, data.data(), data.size());
    aclMarkFreeRun(b, 32 + aclRecordSize(int(data.size())), BlockSize);
  }
};

std::vector<Acl> seeds() {
  const ext_id_t r = realm(1, 2, 3, 4);
  return {Acl(1, AclMaskPresent | 6, 0755).user(30, 7).group(40, 4).group(41, 0),
          Acl(2, 0, 0644).extra(0751, r).user(30, 6).entry(AclTagRealmGroup, 40, 4, true, &r),
          Acl(4).ace(Ace4Deny, 0, 0, 2, 30).ace(Ace4Allow, 0, Ace4ISpecialWho, 0x27, Ace4WhoEveryone)};
}

TEST_F(AclRecordFuzz, DamagedRecordsGiveResultsNotAssertions) {
  std::mt19937 rng(20261231);
  const std::vector<Acl> base = seeds();
  const std::set<Errno> allowed = {E_OK, E_ACCES, E_METADATA, E_INVAL};
  ext_cred_t creds[] = {cred(10, 20), cred(30, 40, {41}), cred(31, 20), cred(32, 50, {40})};
  long long rounds = 0, granted = 0, denied = 0, damaged = 0;
  for (bool little : {false, true}) {
    useOrder(little);
    for (int i = 0; i < 4000; i++) {
      std::vector<uint8_t> rec;
      if (i % 4 == 0) {
        // Random bytes with a plausible version.
        rec.resize(8 + rng() % 120);
        for (uint8_t& c : rec) c = uint8_t(rng());
        const uint16_t versions[] = {1, 2, 4, uint16_t(rng())};
        wr16(&rec[4], versions[rng() % 4]);
        if (rng() % 2) wr32(&rec[0], uint32_t(rec.size()));
      } else {
        rec = base[size_t(rng()) % base.size()].b;
        for (int k = 0, n = 1 + int(rng() % 4); k < n; k++) rec[rng() % rec.size()] = uint8_t(rng());
        if (rng() % 3 == 0) rec.resize(rng() % (rec.size() + 1));
        // Counts that cannot fit.
        if (rec.size() >= 20 && rng() % 4 == 0) wr32(&rec[12 + 4 * (rng() % 2)], uint32_t(rng()));
      }
      if (rec.empty()) rec.push_back(0);
      // Stored as the other order's daemon would read it.
      if (little != (std::endian::native == std::endian::little) && rec.size() >= 24 && rng() % 2)
        byteSwapAcl(rec.data(), nullptr, int(rec.size()));
      putRaw(rec, little);
      m().inode.mode = (rng() % 2 ? 040000 : 0100000) | (rng() & 0777);
      m().inode.accessAcl = 2;
      m().inode.defaultAcl = 2;
      sg->sgDesc.AclSupport = rng() % 2 ? AclNfs4 : AclPosix;
      for (ext_cred_t& c : creds) {
        const Errno rc = m().iaccess(rng() & 63, rng(), &c);
        EXPECT_TRUE(allowed.count(rc)) << rc;
        rc == E_OK ? granted++ : rc == E_ACCES ? denied++ : damaged++;
      }
      if (m().inode.isDirectory()) {
        unsigned mode = 0100666, access = 0, inherited = 0;
        EXPECT_TRUE(allowed.count(m().getAclParms(&mode, 022, &access, &inherited)));
      }
      ext_id_t r = realm(uint32_t(rng()), 1, 2, 3);
      unsigned index = 2;
      EXPECT_TRUE(allowed.count(m().convertAcl(&index, &r, rng() % 2)));
      rounds++;
    }
  }
  // Each outcome was met, so the records reached every step.
  EXPECT_GT(granted, 0);
  EXPECT_GT(denied, 0);
  EXPECT_GT(damaged, 0);
  EXPECT_EQ(rounds, 8000);
}

// Blocks of the file damaged byte by byte under stores and retrievals:
// each answers 0, 214 or 236, and a stored ACL reads back as stored.
TEST_F(AclRecordFuzz, DamagedBlocksUnderStoresAndRetrievals) {
  std::mt19937 rng(1231);
  const std::set<Errno> allowed = {E_OK, E_METADATA, E_SGDESC_INCOMPATIBLE};
  long long storedOk = 0, refused = 0;
  for (bool little : {false, true}) {
    for (int round = 0; round < 300; round++) {
      useOrder(little);
      for (uint32_t u = 0; u < 30; u++) store(Acl(1).user(u, 4));
      for (int k = 0, n = 1 + int(rng() % 8); k < n; k++) {
        std::vector<uint8_t>& blk = blocks->blocks[rng() % blocks->blocks.size()];
        blk[rng() % blk.size()] = uint8_t(rng());
      }
      for (int k = 0; k < 4; k++) {
        AclAccess a;
        const Errno got = file().retrieveAcl(2 + 3 * (rng() % 40), &a, nullptr);
        EXPECT_TRUE(got == E_OK || got == E_METADATA) << got;
        file().releaseAcl(&a);
        const Acl acl = Acl(1).user(1000 + uint32_t(rng() % 50), uint8_t(rng() % 64));
        unsigned id = 0;
        const Errno rc = file().storeAcl(int(acl.b.size()), acl.b.data(), &id);
        EXPECT_TRUE(allowed.count(rc)) << rc;
        if (rc != E_OK) {
          refused++;
          continue;
        }
        storedOk++;
        std::vector<uint8_t> want = acl.b;
        if (little != (std::endian::native == std::endian::little)) {
          ASSERT_EQ(byteSwapAcl(want.data(), nullptr, int(want.size())), 0);
        }
        EXPECT_EQ(stored(id), want);
      }
    }
  }
  EXPECT_GT(storedOk, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
