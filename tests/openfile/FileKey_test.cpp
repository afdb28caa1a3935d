// The file key as it travels: made from a cached object's key and back, and
// read from a peer's bytes in either order, refused when its length is not
// a key's or its inode number does not fit 32 bits.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "openfile/FileKey.h"

namespace {

TEST(FileKey, ObjectKeysRoundTripAndPeersBytesAreReadInTheirOrder) {
  const ObjKey k{{0x0A5B0000u, 0x00000001u, 77u, 3u}};
  const FileKey fk(k);
  EXPECT_EQ(fk.inodeNum, 77u);
  EXPECT_EQ(fk.snapId, 3);
  EXPECT_EQ(ObjKey(fk), k);

  std::vector<char> same(FileKeyBytes), other(FileKeyBytes);
  memcpy(same.data(), &fk, sizeof fk);
  FileKey swapped = fk;
  cnvFileKey(&swapped);
  memcpy(other.data(), &swapped, sizeof swapped);
  EXPECT_EQ(memcmp(other.data(), same.data(), 8), 0) << "the file system's id is never converted";
  EXPECT_EQ(rd64(other.data() + 8), swap64(77));

  struct Case {
    const char* what;
    std::vector<char> bytes;
    bool swap;
    Errno want;
  } cases[] = {
      {"this node's order", same, false, E_OK},
      {"the other order", other, true, E_OK},
      {"the other order read as this one", other, false, E_INVAL},
      {"short", std::vector<char>(same.begin(), same.end() - 1), false, E_INVAL},
      {"long", [&] { auto b = same; b.push_back(0); return b; }(), false, E_INVAL},
      {"empty", {}, false, E_INVAL},
  };
  for (const Case& c : cases) {
    FileKey got;
    got.inodeNum = 5;
    EXPECT_EQ(fileKeyImport(c.bytes.empty() ? nullptr : c.bytes.data(), int(c.bytes.size()), c.swap, &got),
              c.want)
        << c.what;
    if (c.want == E_OK) {
      EXPECT_EQ(ObjKey(got), k) << c.what;
    } else {
      EXPECT_EQ(got.inodeNum, 0u) << c.what << ": nothing of a refused key is kept";
    }
  }
}

}  // namespace
