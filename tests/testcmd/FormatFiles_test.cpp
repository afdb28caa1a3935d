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

// A recovery log made on each disk in turn: its block 0 lies on that disk
// (disk numbers count from 1), its data sectors are those the layout gives
// fs1's 512 KiB log (three blocks of 512 sectors less the inode and the
// four header sectors), and the recovery's probe reads it as an empty log
// whose replica is available.
TEST_F(FormatFiles, ALogMadeOnADiskReadsAsAnEmptyAvailableLog) {
  const int sectors = 3 * (FullBlock / 512) - 1 - 4;
  for (int disk = 0; disk < 3; disk++) {
    const ProgramRun run = adm("test llfile fs1 7 logcreate " + std::to_string(disk));
    const std::regex line("logcreate " + std::to_string(disk) + ": err 0 gen [0-9]+ sectors " +
                          std::to_string(sectors) + " at " + std::to_string(disk + 1) +
                          ":[0-9]+ probe: err 0 need 0 level 1 size " +
                          std::to_string(3 * FullBlock) + " ");
    EXPECT_TRUE(std::regex_search(run.out, line)) << run.out;
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// A new inode file's blocks past the first, written from the block of free
// inodes: read back, each of their inodes checks as free with generation 1
// (fs1's 512-byte inodes, 512 to a block).
TEST_F(FormatFiles, AnInodeFilesBlocksPastTheFirstHoldFreeInodes) {
  const ProgramRun run = adm("test llfile fs1 7 create 32 appendnb 4 inodefmt");
  EXPECT_NE(run.out.find("appendnb 4: err 0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("inodefmt: err 0 blocks 3 inodes 1536 free 1536"), std::string::npos) << run.out;
  // A file of one block has nothing past it.
  EXPECT_NE(adm("test llfile fs1 7 create 32 appendnb 1 inodefmt").out.find("inodefmt: err 0 blocks 0 inodes 0 free 0"),
            std::string::npos);
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

}  // namespace
