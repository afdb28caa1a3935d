// A new file system's first contents as a format writes them into its
// reserved files, driven through "test llfile" on a scratch system file of
// fs1 (record 7 of its inode file) and read back as the file system's own
// readers read them.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "vlexd/Fs1Node.h"

namespace {

class FormatFiles : public Fs1Node {};

// fs1's full block: 32 subblocks of 8192 bytes.
constexpr int FullBlock = 32 * 8192;

// The ACL file's first block: the header, then one free run over the rest
// of the block, its first mark holding the run's whole length.
TEST_F(FormatFiles, TheACLFilesFirstBlockIsItsHeaderAndOneFreeRun) {
  const ProgramRun run = adm("test llfile fs1 7 create 32 acldata");
  EXPECT_NE(run.out.find("create 32: err 0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("acldata: err 0 blocks 1 magic 0x0ac1daf1 version 1 used 0 free 0x8000 run " +
                         std::to_string(FullBlock - 32)),
            std::string::npos)
      << run.out;
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

}  // namespace
