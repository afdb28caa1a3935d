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
#include "tests/support/AclRecords.h"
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
