// The block descriptors of a running daemon's cached files through the
// console: "dump buffers" and "test stealbuf", with its error lines.

#include <gtest/gtest.h>

#include <string>

#include "vlexd/Fs1Node.h"

namespace {

class BufferCacheNode : public Fs1Node {};

TEST_F(BufferCacheNode, StealbufRecyclesACachedFilesBlocksAndTheDumpAnswers) {
  // The root is not cached yet: LockFile answers 2.
  EXPECT_EQ(adm("test stealbuf fs1 3 0").out, "StealBuffersForTest returns 2.\n");
  const std::string read = adm("test inode fs1 3").out;
  ASSERT_NE(read.find("inode 3: err 0"), std::string::npos) << read << node.log();
  EXPECT_EQ(adm("test stealbuf fs1 3 0").out, "StealBuffersForTest returns 0.\n");
  EXPECT_EQ(adm("test stealbuf fs1 3 4").out, "StealBuffersForTest returns 0.\n");

  const struct {
    const char* line;
    const char* out;
  } errors[] = {
      {"test stealbuf fs1 3", "missing stripe group name, inode number, or aggLevel\n"},
      {"test stealbuf fs1", "missing stripe group name, inode number, or aggLevel\n"},
      {"test stealbuf nofs 3 0", "stripe group \"nofs\" not found.\n"},
  };
  for (const auto& e : errors) {
    const std::string out = adm(e.line).out;
    EXPECT_NE(out.find(e.out), std::string::npos) << e.line << "\n" << out;
    EXPECT_EQ(out.find("StealBuffersForTest returns"), std::string::npos) << e.line << "\n" << out;
  }

  // The dump visits the file systems that have their file-system object:
  // fs1 is closed again once each command's use of it ends.
  const ProgramRun dump = adm("dump buffers");
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out.find("does not run on this node"), std::string::npos) << dump.out;
  const std::string all = adm("dump all").out;
  EXPECT_NE(all.find("\n===== dump buffers =====\n"), std::string::npos) << all.substr(0, 2000);
}

}  // namespace
