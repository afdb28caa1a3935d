// Files created on fs1 by a running daemon through "test filecreate": each
// in a new inode of fs1's own inode allocation map, prepared, finished and
// written, its map entry finished, then read back from the inode file by
// its generation; a cancelled creation writes nothing and gives the inode
// back to the map; a destroyed file's inode, after a crash, is deleted on
// disk and free in the map, whether or not its deleted inode was written
// before; a file let go with its inode dirty has it written by its last
// release, and leaves no update logger on a log.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "vlexd/Fs1Node.h"

namespace {

struct Created {
  std::string inode, gen, map;
};

class FileCreate : public Fs1Node {
 protected:
  std::string run(const std::string& ops) { return adm("test filecreate fs1 " + ops).out; }
  // The "new" lines of out in order.
  static std::vector<Created> created(const std::string& out) {
    std::vector<Created> v;
    const std::regex line("new: err 0 inode (\\d+) gen (0x[0-9A-F]{8}) map (\\w+)\n");
    for (std::sregex_iterator i(out.begin(), out.end(), line), end; i != end; ++i)
      v.push_back({(*i)[1].str(), (*i)[2].str(), (*i)[3].str()});
    return v;
  }
  // The node killed and started again.
  void crashAndRestart() {
    node.killDaemon();
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
  }
  // The destroyed file's inode free in the map and deleted on disk with
  // its generation kept.
  void expectFreeAndDeleted(const Created& c) {
    const std::string query = run("query " + c.inode);
    EXPECT_NE(query.find("query " + c.inode + ": map InodeFree\n"), std::string::npos) << query;
    const std::string disk = adm("test inode fs1 " + c.inode + " any 4").out;
    EXPECT_NE(disk.find("inode " + c.inode + ": err 0 from inode file"), std::string::npos) << disk;
    EXPECT_NE(disk.find("status 0 level 0 size 0"), std::string::npos) << disk << node.log();
    EXPECT_NE(disk.find("gen " + c.gen), std::string::npos) << disk;
  }
};

TEST_F(FileCreate, NewFilesAreLiveOnDiskWithTheirFirstGeneration) {
  const std::string out = run("new file new dir new dev");
  const std::vector<Created> c = created(out);
  ASSERT_EQ(c.size(), 3u) << out;
  std::set<std::string> inodes;
  for (const Created& x : c) {
    inodes.insert(x.inode);
    EXPECT_GE(std::stoi(x.inode), 16) << "a reserved inode was handed out";
    // Never used before: generation 0 on disk, so the first in use.
    EXPECT_EQ(x.gen, "0x00010000") << out;
    EXPECT_EQ(x.map, "InodeUsed") << out;
  }
  EXPECT_EQ(inodes.size(), 3u) << out;
  const char* const reads[] = {" mode 0100644 nlink 1 level 1 size 0\n", " mode 040755 nlink 2 level 1 size 0\n",
                               " mode 020620 nlink 1 level 0 size 4\n"};
  for (size_t i = 0; i < 3; i++)
    EXPECT_NE(out.find("read " + c[i].inode + ": err 0 status 1 gen 0x00010000" + reads[i]), std::string::npos)
        << out;
  // Read again by another command: from the inode file, by its generation
  // only.
  const std::string file = adm("test inode fs1 " + c[0].inode + " 0x00010000").out;
  EXPECT_NE(file.find("inode " + c[0].inode + ": err 0 from inode file"), std::string::npos) << file;
  EXPECT_NE(file.find("status 1 level 1 size 0"), std::string::npos) << file;
  EXPECT_NE(file.find("pointers NULL NULL"), std::string::npos) << file;
  const std::string other = adm("test inode fs1 " + c[0].inode + " 0x00010001").out;
  EXPECT_NE(other.find("inode " + c[0].inode + ": err 2"), std::string::npos) << other;
  const std::string dir = adm("test inode fs1 " + c[1].inode).out;
  EXPECT_NE(dir.find("allocAsMetadata 1 dirLayout yes"), std::string::npos) << dir;
}

TEST_F(FileCreate, ACancelledCreationWritesNothingAndFreesTheInode) {
  const std::string out = run("cancel file cancel dir cancel dev");
  const std::regex line("cancel: err 0 inode (\\d+) map InodeFree\n");
  std::vector<std::string> inodes;
  for (std::sregex_iterator i(out.begin(), out.end(), line), end; i != end; ++i) inodes.push_back((*i)[1].str());
  ASSERT_EQ(inodes.size(), 3u) << out;
  // Each freed inode may go out again at once.
  for (const std::string& ino : std::set<std::string>(inodes.begin(), inodes.end())) {
    // Still the deleted, never-used inode on disk.
    const std::string disk = adm("test inode fs1 " + ino + " any 4").out;
    EXPECT_NE(disk.find("inode " + ino + ": err 0 from inode file"), std::string::npos) << disk;
    EXPECT_NE(disk.find("status 0 level 0 size 0"), std::string::npos) << disk;
    EXPECT_NE(disk.find("gen 0x00000000"), std::string::npos) << disk;
  }
  // The inode freed goes out again, and its file starts at the first
  // generation: the cancelled one took none.
  const std::vector<Created> c = created(run("new file"));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].gen, "0x00010000");
  EXPECT_EQ(c[0].map, "InodeUsed");
}

// The log a creation installs goes with an unmount; the next one's log is
// a new one, which the files created before do not hold on to.
TEST_F(FileCreate, CreationsGoOnAfterAnUnmount) {
  ASSERT_EQ(created(run("new file")).size(), 1u);
  ASSERT_EQ(adm("test panic fs1").status, 0);
  ASSERT_TRUE(node.waitForLog("unmounted by the system", ReadyMs)) << node.log();
  // Once the unmount's cleanup is over, fs1 opens again for the next one.
  std::string out;
  EXPECT_TRUE(eventually([&] {
    out = run("new file");
    return !created(out).empty();
  })) << out << node.log();
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// The inodes are written when created and the map's entries logged: after
// the node is killed and its log replayed, the files read back live and
// their inodes are not handed out again.
TEST_F(FileCreate, CreatedFilesOutliveACrash) {
  const std::vector<Created> before = created(run("new file new dir"));
  ASSERT_EQ(before.size(), 2u);
  node.killDaemon();
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
  const std::string query = run("query " + before[0].inode + " query " + before[1].inode);
  for (const Created& c : before) {
    EXPECT_NE(query.find("query " + c.inode + ": map InodeUsed\n"), std::string::npos) << query;
    const std::string disk = adm("test inode fs1 " + c.inode + " " + c.gen).out;
    EXPECT_NE(disk.find("inode " + c.inode + ": err 0 from inode file"), std::string::npos) << disk;
    EXPECT_NE(disk.find("status 1 "), std::string::npos) << disk;
  }
  std::set<std::string> taken{before[0].inode, before[1].inode};
  for (const Created& c : created(run("new file new file new file")))
    EXPECT_TRUE(taken.insert(c.inode).second) << c.inode;
  EXPECT_EQ(taken.size(), 5u);
}

// A destroyed file's inode is freed in the map under the log, its deleted
// inode written ("destroy") or left dirty in the cache ("unwritten"): after
// a kill and a restart (which replays what the log still holds), the inode
// and its map entry agree, free in the map and deleted on disk with its
// generation kept.
TEST_F(FileCreate, ADestroyedFileIsFreeAfterACrash) {
  for (const std::string op : {"destroy", "unwritten"}) {
    SCOPED_TRACE(op);
    const std::vector<Created> c = created(run("new file"));
    ASSERT_EQ(c.size(), 1u);
    const std::string out = run(op + " " + c[0].inode);
    ASSERT_NE(out.find(op + " " + c[0].inode + ": err 0 map InodeFree\n"), std::string::npos) << out << node.log();
    ASSERT_NO_FATAL_FAILURE(crashAndRestart());
    expectFreeAndDeleted(c[0]);
    EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
  }
}

// Without a crash, the next command writes the deleted inode that
// "unwritten" left.
TEST_F(FileCreate, TheNextCommandWritesAnUnwrittenInode) {
  const std::vector<Created> c = created(run("new file"));
  ASSERT_EQ(c.size(), 1u);
  ASSERT_NE(run("unwritten " + c[0].inode).find(": err 0 map InodeFree\n"), std::string::npos);
  expectFreeAndDeleted(c[0]);
  // Its number goes out again to a live file.
  const std::string again = run("new file new file");
  EXPECT_EQ(created(again).size(), 2u) << again;
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// The file "unwritten" holds goes with the next command: its last release
// writes the deleted inode and takes its logger off the log, so that the
// command's end, fs1's last use, leaves nothing pointing at the file or the
// log. The next log's wrap, over a file held with an update pending, and
// the files created after it meet neither.
TEST_F(FileCreate, AFileLetGoWritesItsInodeAndLeavesNoLoggerBehind) {
  const std::vector<Created> c = created(run("new file new file"));
  ASSERT_EQ(c.size(), 2u);
  ASSERT_NE(run("unwritten " + c[0].inode).find(": err 0 map InodeFree\n"), std::string::npos) << node.log();
  ASSERT_NE(run("query " + c[0].inode).find(": map InodeFree\n"), std::string::npos) << node.log();
  // Read before any open of fs1 replays its log: the release wrote it.
  const std::string disk = adm("test inode fs1 " + c[0].inode + " any 4").out;
  EXPECT_NE(disk.find("status 0 level 0 size 0"), std::string::npos) << disk << node.log();
  ASSERT_NE(run("unwritten " + c[1].inode).find(": err 0 map InodeFree\n"), std::string::npos) << node.log();
  EXPECT_NE(adm("test wraplog fs1").out.find("makeFreeLogSpace returned."), std::string::npos) << node.log();
  expectFreeAndDeleted(c[1]);
  // Their numbers go out again, to objects the table may hand out anew.
  const std::string more = run("new file new file new file");
  EXPECT_EQ(created(more).size(), 3u) << more << node.log();
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// A file let go after a panic cannot have its inode written: its logger
// still leaves the log, which stays for the replay of the next open, and
// the panic's unmount ends with the next command.
TEST_F(FileCreate, AFileLetGoAfterAPanicLeavesItsDeletionToTheReplay) {
  const std::vector<Created> c = created(run("new file"));
  ASSERT_EQ(c.size(), 1u);
  ASSERT_NE(run("unwritten " + c[0].inode).find(": err 0 map InodeFree\n"), std::string::npos) << node.log();
  ASSERT_EQ(adm("test panic fs1").status, 0);
  ASSERT_TRUE(node.waitForLog("unmounted by the system", ReadyMs)) << node.log();
  std::string out;
  EXPECT_TRUE(eventually([&] {
    out = run("query " + c[0].inode);
    return out.find("query " + c[0].inode + ": map ") != std::string::npos;
  })) << out << node.log();
  expectFreeAndDeleted(c[0]);
  EXPECT_EQ(created(run("new file")).size(), 1u) << node.log();
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

TEST_F(FileCreate, BadFormsAreRefused) {
  EXPECT_NE(run("new socket").find("filecreate: unknown \"new socket\""), std::string::npos);
  EXPECT_NE(run("remove file").find("filecreate: unknown \"remove file\""), std::string::npos);
  EXPECT_NE(adm("test filecreate nofs new file").out.find("nofs"), std::string::npos);
  // Only a file's inode in use, and none of the reserved ones.
  EXPECT_NE(run("unwritten 0").find("unwritten 0: err 22\n"), std::string::npos);
  EXPECT_NE(run("destroy 0 destroy x destroy 99999999999").find("destroy 0: err 22\ndestroy x: err 22\n"
                                                                   "destroy 99999999999: err 22\n"),
            std::string::npos);
  EXPECT_NE(run("query -1 query 99999999999").find("query -1: map ?\nquery 99999999999: map ?\n"),
            std::string::npos);
}

}  // namespace
