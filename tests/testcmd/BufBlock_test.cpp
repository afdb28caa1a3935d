// Cached blocks of a file on fs1 written, read, flushed, recycled and
// freed by a running daemon through "test bufblock": data written into
// holes gets new space once, reads see what was written, a flush writes
// every replica and commits the pointer under fs1's log, the recycling of
// the file's blocks spares uncommitted ones until its last passes, and the
// log replayed onto the disks leaves the inode naming the blocks written,
// every replica holding their bytes. Inode 52 is a free record of block 0
// of the inode file, first written whole; the data blocks come from a
// scratch range past fs1's used space on disks 2 and 3.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "vlexd/Fs1Node.h"

namespace {

class BufBlock : public Fs1Node {
 protected:
  void SetUp() override {
    Fs1Node::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(adm("test inodewrite fs1 52 init 1 write").out.find("write: err 0"), std::string::npos);
  }
  std::string run(const std::string& ops) { return adm("test bufblock fs1 52 " + ops).out; }
  static void expectLines(const std::string& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("bufblock: end err"), std::string::npos) << out;
  }
};

TEST_F(BufBlock, WrittenBlocksFlushedAndCommittedReplayOntoEveryReplica) {
  const std::string out = run(
      "init write 0 0 10 1 space 2 24000 write 0 0 5000 65 read 0 100 200 write 0 4096 512 66 read 0 4000 700 "
      "write 0 9000 100 67 flush 0 1 read 0 0 9100 write 1 1000 100 68 flush 1 1 write 2 0 10 69 read 3 0 100 "
      "dump replay");
  expectLines(out, {
                       "init: err 0\n",
                       "write 0: err 28 size 0 blocks 0\n",  // no space named yet: nothing changed
                       "write 0: err 0 size 5000 blocks 1\n",
                       "read 0: err 0 same\n",
                       "write 0: err 0 size 5000 blocks 1\n",  // the block's space is given once
                       "read 0: err 0 same\n",
                       "write 0: err 0 size 9100 blocks 1\n",
                       "flush 0: err 0 dirty 0 addrDirty 0 stale 0\n",
                       "read 0: err 0 same\n",
                       "write 1: err 0 size ",
                       "flush 1: err 0 dirty 0 addrDirty 0 stale 0\n",
                       "write 2: err 0 size ",
                       "read 3: err 0 same\n",  // a hole reads as zeros
                       "dump: cached 4\n",
                       // Block 2 was never flushed: its data and space go with the cache.
                       "replay: err 0 blocks 2 same 2 pointers 2\n",
                   });
}

TEST_F(BufBlock, RecyclingSparesUncommittedBlocksUntilItsLastPasses) {
  const std::string out = run(
      "init space 2 24000 write 0 0 4096 7 write 1 0 100 8 steal 0 flush 1 1 write 1 200 100 9 steal 0 "
      "steal 4 read 0 0 4096 read 1 0 300 replay");
  expectLines(out, {
                       "write 0: err 0 size ",
                       "write 1: err 0 size ",
                       // Both blocks hold new space no pointer names yet.
                       "steal 0: err 0 cached 2\n",
                       "flush 1: err 0 dirty 0 addrDirty 0 stale 0\n",
                       // Block 1 is committed: its new bytes are written and it goes.
                       "steal 0: err 0 cached 1\n",
                       "steal 4: err 0 cached 0\n",
                       "read 0: err 0 same\n",
                       "read 1: err 0 same\n",
                       "replay: err 0 blocks 2 same 2 pointers 2\n",
                   });
}

// What the online check records of the space the file holds in memory:
// nothing before a block has space, then the block's assigned address, and
// once it is committed both of its addresses (the same space) and the
// inode's pointer to it.
TEST_F(BufBlock, TheChecksRecordNamesTheSpaceOfTheCachedBlocks) {
  const std::string out = run("init space 2 24000 incore write 0 0 100 7 incore flush 0 1 incore replay");
  expectLines(out, {
                       "init: err 0\n",
                       "incore: err 0 count 0\n",
                       "write 0: err 0 size 100 blocks 1\n",
                       "incore: 2:24000 3:24000 (32) err 0 count 1\n",
                       "flush 0: err 0 dirty 0 addrDirty 0 stale 0\n",
                       // Committed and assigned, and the inode's dirty pointer to it.
                       "incore: 2:24000 3:24000 (32) 2:24000 3:24000 (32) 2:24000 3:24000 (32) err 0 count 3\n",
                       "replay: err 0 blocks 1 same 1 pointers 1\n",
                   });
}

TEST_F(BufBlock, FreedAndShrunkBlocksAndBadOperands) {
  const std::string out = run(
      "init space 2 24000 write 0 0 100 1 write 1 0 100 2 flush 0 1 flush 1 1 dealloc 0 read 0 0 100 shrink 1 "
      "flush 1 1 write 0 -1 10 1 write 0 0 0 1 write 99999 0 1 1 read 0 0 999999999 flush 0 16 steal -1 replay");
  expectLines(out, {
                       "dealloc 0: err 0 freed 1\n",
                       "read 0: err 0 same\n",  // freed: a hole again
                       "shrink 1: err 0 sub 1\n",
                       "flush 1: err 0 dirty 0 addrDirty 0 stale 0\n",
                       "write 0: err 22 ",
                       "write 0: err 22 ",
                       "write 99999: err 22 ",
                       "read 0: err 22 differs\n",
                       "flush 0: err 22\n",
                       "steal -1: err 22 ",
                       // Block 1's pointer names its fragment; block 0 is no more.
                       "replay: err 0 blocks 1 same 1 pointers 1\n",
                   });
}

}  // namespace
