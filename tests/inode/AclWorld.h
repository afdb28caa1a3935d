#pragma once
// A file of a test file system whose ACL data file lives in memory, in
// either stored byte order, and ACL records built field by field in this
// machine's order.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/ExtCred.h"
#include "fs/AclFormat.h"
#include "inode/AclDataFile.h"
#include "inode/FileSystem.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tests/tm/TmWorld.h"

namespace aclworld {

// The ACL data file's blocks in memory.
class MemBlocks : public AclFileBlocks {
 public:
  explicit MemBlocks(int bs) : bs_(bs) {}
  int blockSize() const override { return bs_; }
  int64_t nBlocks() const override { return int64_t(blocks.size()); }
  Errno readBlock(int64_t b, uint8_t* out) override {
    memcpy(out, blocks.at(size_t(b)).data(), size_t(bs_));
    reads++;
    return E_OK;
  }
  Errno writeBlock(int64_t b, const uint8_t* data) override {
    memcpy(blocks.at(size_t(b)).data(), data, size_t(bs_));
    return E_OK;
  }
  Errno appendBlock(const uint8_t* data) override {
    blocks.emplace_back(data, data + bs_);
    return E_OK;
  }
  std::vector<std::vector<uint8_t>> blocks;
  int reads = 0;

 private:
  int bs_;
};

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
    const size_t len = realm != nullptr ? 24 : 8;
    const size_t at = b.size();
    b.resize(at + len, 0);
    wr16(&b[at], uint16_t(len));
    b[at + 2] = perms;
    b[at + 3] = tag;
    wr32(&b[at + 4], id);
    if (realm != nullptr) memcpy(&b[at + 8], realm, 16);
    const size_t count = group ? 16 : 12;
    wr32(&b[count], rd32(&b[count]) + 1);
    fix();
    return *this;
  }
  Acl& user(uint32_t id, uint8_t perms) { return entry(AclTagUser, id, perms, false); }
  Acl& group(uint32_t id, uint8_t perms) { return entry(AclTagGroup, id, perms, true); }
  // Version 2: the nine bits of extra triplets and the realm.
  Acl& extra(uint32_t triplets, const ext_id_t& realm) {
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
  for (int i = 8; i < 16; i++) r.bytes[i] = uint8_t(d + i);
  return r;
}

// A file of a file system with an ACL data file in memory: owner 10, group
// 20.
class AclWorld : public testing::Test {
 protected:
  static constexpr int BlockSize = 1024;
  void SetUp() override {
    tmtest::TmProcess::get();
    static uint32_t next = 300;
    sg = tmtest::makeFS(("acl" + std::to_string(next)).c_str(), next);
    next++;
    sg->fsP = FileSystem::newFileSystem(sg);
    ASSERT_NE(sg->fsP, nullptr);
    useOrder(false);
    f = new OpenFile;
    f->sgP = sg;
    f->key.w[2] = 77;
    m().init();
    m().inode.uid = 10;
    m().inode.gid = 20;
    m().inode.mode = 0100644;
  }
  void TearDown() override {
    delete f;
    delete sg->fsP;
    sg->fsP = nullptr;
  }
  // A fresh, empty ACL data file in the stored order.
  void useOrder(bool little, int blockSize = BlockSize) {
    delete sg->fsP->aclFileP;
    auto owned = std::make_unique<MemBlocks>(blockSize);
    blocks = owned.get();
    sg->fsP->aclFileP = new AclDataFile(std::move(owned), little);
  }
  AclDataFile& file() { return *sg->fsP->aclFileP; }
  FileMetadata& m() { return f->metadata; }
  unsigned store(const Acl& a) {
    unsigned id = 0;
    EXPECT_EQ(file().storeAcl(int(a.b.size()), a.b.data(), &id), E_OK);
    return id;
  }
  // The record of id as stored: its data bytes.
  std::vector<uint8_t> stored(unsigned id) {
    AclAccess a;
    EXPECT_EQ(file().retrieveAcl(id, &a, nullptr), E_OK);
    std::vector<uint8_t> v(a.aclP, a.aclP + a.dataLen);
    file().releaseAcl(&a);
    return v;
  }

  StripeGroup* sg = nullptr;
  OpenFile* f = nullptr;
  MemBlocks* blocks = nullptr;
};

}  // namespace aclworld
