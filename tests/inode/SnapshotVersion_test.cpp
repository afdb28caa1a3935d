// Whether a snapshot file and its next newer version are the same file:
// generations compared in full or in their low halves, statuses equal or a
// user file against a reserved quota file.

#include <gtest/gtest.h>

#include "fs/InodeFormat.h"
#include "inode/SnapshotVersion.h"

namespace {

TEST(SnapshotVersion, SameFileTest) {
  constexpr int U = InodeUserFile, R = InodeReserved, D = InodeDeleted;
  const struct {
    const char* what;
    SnapVersion older, newer;
    bool same;
  } cases[] = {
      {"one file", {0x10005, U, false}, {0x10005, U, false}, true},
      {"the inode reused", {0x10005, U, false}, {0x10006, U, false}, false},
      {"full generations differ in the high half", {0x10005, U, false}, {0x20005, U, false}, false},
      {"an old generation: low halves", {0x0005, U, false}, {0x30005, U, false}, true},
      {"an old generation, other low half", {0x0005, U, false}, {0x30006, U, false}, false},
      {"both old, same low half", {0x0007, U, false}, {0x0007, U, false}, true},
      {"user file against a reserved quota file", {0x10005, U, false}, {0x10005, R, true}, true},
      {"a reserved quota file against a user file", {0x10005, R, true}, {0x10005, U, false}, true},
      {"user file against another reserved file", {0x10005, U, false}, {0x10005, R, false}, false},
      {"another reserved file against a user file", {0x10005, R, false}, {0x10005, U, true}, false},
      {"deleted in the newer version", {0x10005, U, false}, {0x10005, D, false}, false},
      {"both reserved", {0x10005, R, false}, {0x10005, R, false}, true},
      {"a quota flag does not make a deleted inode the file", {0x10005, U, false}, {0x10005, D, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSameSnapFile(c.older, c.newer), c.same) << c.what;
}

}  // namespace
