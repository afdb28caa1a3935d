#pragma once
// Directory blocks in memory for the accessor's tests: a layout of a block
// size, unit shift and entry form, a block formatted in a buffer of its own
// size, and the update protocol's steps (reserve then insert, query then
// delete) as one call each.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dir/Direct.h"

namespace dirtest {

constexpr int Sector = 512;

inline DirLayout layoutOf(int blockSize, int shift, int entryType, int sector = Sector) {
  DirLayout l;
  l.init(sector, blockSize, 1, shift, entryType == DirEntryWide ? 12 : 6);
  return l;
}

struct Block {
  // A new block of size bytes (the layout's block size unless given) of
  // directory dir.
  Block(int blockSize, int shift, int entryType, int size = 0, FileUID dir = {0, 50, 1}, int fmtVersion = 802,
        int sector = Sector)
      : layout(layoutOf(blockSize, shift, entryType, sector)), bytes(size_t(blockSize), '\0') {
    fs.volume = "fs1";
    fs.fsNumber = 1;
    fs.curFmtVersion = fmtVersion;
    EXPECT_EQ(dir_.dinitContig(&layout, fs, dir, 0, bytes.data(), blockSize, 0), E_OK);
    EXPECT_EQ(dir_.init(0, size != 0 ? size : blockSize), E_OK);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  Direct& d() { return dir_; }
  DirBlockHeaderRec* hdr() { return reinterpret_cast<DirBlockHeaderRec*>(bytes.data()); }
  uint8_t* at(int off) { return reinterpret_cast<uint8_t*>(bytes.data()) + off; }
  int unit() const { return layout.alignUnit; }

  // Reserve and insert, as a create does.
  Errno add(const std::string& name, uint32_t inode, unsigned mode = 0x8000, uint32_t gen = 7) {
    uint16_t start = 0;
    int16_t len = 0, rest = 0;
    int64_t overflow = 0;
    const uint32_t h = foldName(name.c_str());
    if (Errno rc = dir_.dreserve(name.c_str(), h, &start, &len, &rest, &overflow)) return rc;
    return dir_.dinsert(name.c_str(), h, FileUID{0, inode, gen}, mode, start, rest);
  }
  // Query and delete, as a remove does.
  Errno remove(const std::string& name) {
    FileUID f;
    uint16_t start = 0;
    int16_t len = 0, span = 0;
    int64_t overflow = 0;
    const uint32_t h = foldName(name.c_str());
    if (Errno rc = dir_.dquery(name.c_str(), h, &f, &start, &len, &span, &overflow)) return rc;
    return dir_.ddelete(name.c_str(), h, start, span);
  }
  Errno find(const std::string& name, FileUID* out = nullptr, unsigned* mode = nullptr, int64_t* overflow = nullptr) {
    FileUID f;
    unsigned m = 0;
    int64_t o = 0;
    const Errno rc = dir_.dsearch(name.c_str(), foldName(name.c_str()), &f, &m, &o);
    if (out != nullptr) *out = f;
    if (mode != nullptr) *mode = m;
    if (overflow != nullptr) *overflow = o;
    return rc;
  }
  // The used entries' names in address order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    char name[256];
    FileUID f;
    for (int cursor = 0; dir_.getEntry(&cursor, &f, name) == E_OK;) out.push_back(name);
    return out;
  }
  // The free list's (offset, length) pairs from its head.
  std::vector<std::pair<int, int>> freeList() {
    std::vector<std::pair<int, int>> out;
    for (uint16_t r = hdr()->freeListHead.get(); r != 0 && out.size() < 4096;) {
      const int o = r * unit();
      out.push_back({o, (at(o)[7] + 1) * unit()});
      r = getBE16(at(o) + 4);
    }
    return out;
  }

  DirLayout layout;
  DirFsFacts fs;
  std::vector<char> bytes;

 private:
  Direct dir_;
};

}  // namespace dirtest
