// Files of fs1 opened by identity on a running node through the console's
// "test qvsopen", as the kernel's open requests open them, and closed: the
// refusals before any instance exists, the instance's flags by open, the
// direct-I/O count and memory-map state undone by the close, the times of
// an open with the create flag, a reader's close that writes a dirty access
// time, a writer's close without a shrink, and opens that fail leave no
// instance. Files created under a name: refused without the maps or a log,
// an existing name opened or refused, the caller's rights and group, a
// failed create leaves nothing, and a removed file's inode keeps its
// generation on disk.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "vlexd/Fs1Node.h"

namespace {

class QVSOpenNode : public Fs1Node {
 protected:
  std::string run(const std::string& args) { return adm("test qvsopen fs1 " + args).out; }
  static bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }
  // The mtime an "open K:" line shows.
  static std::string mtimeOf(const std::string& out, int k) {
    std::smatch m;
    const std::regex re("open " + std::to_string(k) + ": gen 0x[0-9A-F]{8} flags 0x[0-9A-F]{2} flags2 0x[0-9A-F]{2} "
                        "owner 1 mtime (\\d+\\.\\d+)\n");
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }
};

TEST_F(QVSOpenNode, RefusedOpensLeaveNoInstance) {
  const struct {
    const char* steps;
    const char* line;  // what the open answers
  } rows[] = {
      {"open 1,ino=4294967295", "open 0: err 22\n"},  // no inode
      {"open 201,snap=1", "open 0: err 1\n"},          // a snapshot file truncated
      {"open 2,snap=1", "open 0: err 1\n"},            // ... opened without read access
      {"open 1,gen=7654321", "open 0: err 2\n"},       // another generation
      {"open 203", "open 0: err 21\n"},                // a directory truncated
      {"open 203,nfs", "open 0: err 22\n"},            // NFS does not truncate through an open
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.steps);
    const std::string out = run(std::string("3 ") + r.steps);
    EXPECT_TRUE(has(out, r.line)) << out << node.log();
  }
  // A failed open after a good one leaves the good one's instance alone.
  const std::string out = run("3 open 1 open 1,gen=7654321 close 0");
  EXPECT_TRUE(has(out, "open 1: err 2 dio 0 instances 1 ")) << out;
  EXPECT_TRUE(has(out, "close 0: err 0 dio 0 instances 0 ")) << out;
}

TEST_F(QVSOpenNode, AnInstanceRecordsItsOpenAndItsCloseUndoesIt) {
  const struct {
    const char* flags;
    const char* instance;  // flags and second flags of the instance
    const char* opened;    // the file's state after the open
    const char* closed;
  } rows[] = {
      {"1", "flags 0x0", "dio 0 instances 1 mmap 0", "dio 0 instances 0 mmap 0"},
      {"4001", "flags 0x2", "dio 1 instances 1 mmap 0", "dio 0 instances 0 mmap 0"},     // direct I/O
      {"1,nfs", "flags 0x0", "dio 0 instances 1 mmap 0", "dio 0 instances 0 mmap 0"},    // NFS
      {"1,mmap", "flags 0x1", "dio 0 instances 1 mmap 1", "dio 0 instances 0 mmap 0"},   // mapped
      {"4003,nfs,mmap", "flags 0x3", "dio 1 instances 1 mmap 1", "dio 0 instances 0 mmap 0"},
  };
  const struct {
    const char* flags;
    unsigned bits;
    unsigned flags2;
  } want[] = {{"1", 0x00, 0}, {"4001", 0x20, 0}, {"1,nfs", 0x02, 0}, {"1,mmap", 0x10, 1}, {"4003,nfs,mmap", 0x32, 1}};
  for (size_t i = 0; i < std::size(rows); i++) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.flags);
    const std::string out = run(std::string("3 open ") + r.flags + " close 0");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("open 0: gen 0x[0-9A-F]{8} flags 0x([0-9A-F]{2}) flags2 "
                                                      "0x([0-9A-F]{2}) owner 1 ")))
        << out << node.log();
    // noFastRdWr (0x08) depends on whether the root has cached blocks.
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16) & ~0x08ul, want[i].bits) << out;
    EXPECT_EQ(std::stoul(m[2].str(), nullptr, 16), want[i].flags2) << out;
    EXPECT_TRUE(has(out, std::string("open 0: err 0 ") + r.opened)) << out;
    EXPECT_TRUE(has(out, std::string("close 0: err 0 ") + r.closed)) << out;
  }
  // Two direct-I/O instances count twice; each close takes one away.
  const std::string two = run("3 open 4001 open 4003 close 0 close 1");
  EXPECT_TRUE(has(two, "open 1: err 0 dio 2 instances 2 ")) << two;
  EXPECT_TRUE(has(two, "close 0: err 0 dio 1 instances 1 ")) << two;
  EXPECT_TRUE(has(two, "close 1: err 0 dio 0 instances 0 ")) << two;
}

TEST_F(QVSOpenNode, DataShippingRefusesChangesButNotReadsOrNfs) {
  const struct {
    const char* steps;
    const char* line;
  } rows[] = {
      {"open 1 ds 3 open 3", "open 1: err 26 dio 0 instances 1 "},        // write while shipped
      {"open 1 ds 2 open 3", "open 1: err 26 dio 0 instances 1 "},        // ... in the second phase of entering
      {"open 1 ds 4 open 3", "open 1: err 26 dio 0 instances 1 "},        // ... while leaving
      {"open 1 ds 1 open 3", "open 1: err 0 "},         // the first phase still takes it
      {"open 1 ds 3 open 1", "open 1: err 0 "},         // a read
      {"open 1 ds 3 open 3,nfs", "open 1: err 0 "},     // NFS writes through its own path
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.steps);
    const std::string out = run(std::string("3 ") + r.steps);
    EXPECT_TRUE(has(out, r.line)) << out << node.log();
    EXPECT_TRUE(std::regex_search(out, std::regex("close \\d: err 0 dio 0 instances 0 "))) << out;
  }
}

TEST_F(QVSOpenNode, ACreatingOpenSetsTheTimesUnlessQuiet) {
  const std::string out = run("3 open 1 open 41,quiet open 41");
  const std::string before = mtimeOf(out, 0), quiet = mtimeOf(out, 1), created = mtimeOf(out, 2);
  ASSERT_FALSE(before.empty()) << out << node.log();
  EXPECT_EQ(quiet, before) << out;
  EXPECT_NE(created, before) << out;
  // A reader's close with a dirty access time writes the inode.
  const std::string atime = run("3 open 1 atime 0 close 0");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(atime, m, std::regex("open 0: err 0 .* dirty (\\d+) "))) << atime;
  const unsigned opened = std::stoul(m[1].str());
  ASSERT_TRUE(std::regex_search(atime, m, std::regex("close 0: err 0 .* dirty (\\d+) "))) << atime;
  EXPECT_GT(std::stoul(m[1].str()), opened) << atime;
}

TEST_F(QVSOpenNode, AWriterWhoseLastBlockIsFullClosesWithoutAShrink) {
  // The root's one directory block is full: its writers' closes flush and
  // trim nothing, whichever closes last.
  const std::string out = run("3 open 3 open 403 close 0 close 1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("open 0: err 0 .* shrinks (\\d+)\n"))) << out << node.log();
  const std::string before = m[1].str();
  EXPECT_TRUE(has(out, "close 0: err 0 dio 0 instances 1 ")) << out;
  EXPECT_TRUE(std::regex_search(out, m, std::regex("close 1: err 0 dio 0 instances 0 .* shrinks (\\d+)\n"))) << out;
  EXPECT_EQ(m[1].str(), before) << out;
}

TEST_F(QVSOpenNode, BadStepsAreRefusedAndTheDaemonStays) {
  EXPECT_TRUE(has(adm("test qvsopen fs1").out, "usage: test qvsopen"));
  EXPECT_TRUE(has(run("3 open zz"), "bad step"));
  EXPECT_TRUE(has(run("3 close 0"), "bad step"));
  EXPECT_TRUE(has(run("3 open 1 frob"), "close 0: err 0 "));
  EXPECT_TRUE(has(adm("test qvsopen nofs 3 open 1").out, "not"));
  EXPECT_TRUE(has(run("3 open 1"), "close 0: err 0 dio 0 instances 0 ")) << node.log();
}

// The inode a "create NAME:" line names, and the free inodes after it.
static std::string createdInode(const std::string& out, const std::string& name) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("create " + name + ": err 0 inode (\\d+) ")) ? m[1].str() : "";
}
static std::vector<std::string> freeCounts(const std::string& out) {
  std::vector<std::string> v;
  const std::regex re("free: err 0 inodes (\\d+)\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    v.push_back((*it)[1].str());
  return v;
}

TEST_F(QVSOpenNode, CreateIsRefusedWithoutTheMapsOrTheLog) {
  // Nothing is allocated on a node that cannot log the create.
  EXPECT_TRUE(has(run("3 create nolog 42"), "create nolog: err 30 ")) << node.log();
  EXPECT_TRUE(has(run("3 log 0 create nomaps 42"), "create nomaps: err 30 ")) << node.log();
  const std::string out = run("3 log 0 maps lookup nolog lookup nomaps");
  EXPECT_TRUE(has(out, "lookup nolog: err 2 ")) << out;
  EXPECT_TRUE(has(out, "lookup nomaps: err 2 ")) << out;
}

TEST_F(QVSOpenNode, ACreateEntersTheNameOrOpensTheFileItNames) {
  const std::string out = run("3 log 0 maps create f1 42 lookup f1 create f1 c2 create f1 42,inst");
  const std::string ino = createdInode(out, "f1");
  ASSERT_FALSE(ino.empty()) << out << node.log();
  EXPECT_TRUE(has(out, "lookup f1: err 0 inode " + ino + " ")) << out;
  // Exclusive: 17; not exclusive: the file opened. Either way the inode
  // allocated for it is free again.
  EXPECT_TRUE(has(out, "create f1: err 17 ")) << out;
  EXPECT_TRUE(has(out, "create f1: err 0 inode " + ino + " gen ")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("existed 1 instance 0 flags 0x[0-9A-F]{2} owner 1 uid 0 gid 0\n"))) << out;
  const std::vector<std::string> free = freeCounts(out);
  ASSERT_EQ(free.size(), 3u) << out;
  EXPECT_EQ(free[1], free[0]) << out;
  EXPECT_EQ(free[2], free[0]) << out;
  EXPECT_TRUE(has(out, "close 0: err 0 dio 0 instances 0 ")) << out;
}

TEST_F(QVSOpenNode, AFailedCreateLeavesNothing) {
  const std::string made = run("3 log 0 maps create plain 42");
  const std::string plain = createdInode(made, "plain");
  ASSERT_FALSE(plain.empty()) << made << node.log();
  const struct {
    std::string step;
    const char* line;
  } rows[] = {
      {"create under 42,dir=4", "create under: err 20 "},       // the parent a system file
      // A file made since the newest snapshot counts as copied to it, so its
      // lock wants no snapshot copy before the type is checked.
      {"create under 42,dir=" + plain, "create under: err 20 "},
      {"create under 42,dir=3999999", "create under: err "},    // no such parent
      {"create plain c2", "create plain: err 17 "},             // exclusive, the name taken
  };
  int k = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    // A create before it counts the free inodes; the failed one finds the
    // same count once it has given its inode back.
    const std::string pre = "pre" + std::to_string(k++);
    const std::string out = run("3 log 0 maps create " + pre + " 42 " + r.step + " lookup under");
    EXPECT_TRUE(has(out, r.line)) << out << node.log();
    EXPECT_FALSE(has(out, "create under: err 0 ")) << out;
    EXPECT_TRUE(has(out, "lookup under: err 2 ")) << out;
    const std::vector<std::string> free = freeCounts(out);
    ASSERT_EQ(free.size(), 2u) << out;
    EXPECT_EQ(free[1], free[0]) << out;
  }
}

TEST_F(QVSOpenNode, ANewFileTakesTheCallersRightsAndGroup) {
  // The root is root's, mode 755: another user may not insert into it.
  const struct {
    const char* steps;
    const char* line;
  } rows[] = {
      {"create nr 42,uid=1000,gid=1000", "create nr: err 13 "},
      {"create g7 42,inst,gid=7", "uid 0 gid 7\n"},                   // root's, the caller's group
      {"open 1 sgid 0 55 create g55 42,inst,gid=7", "uid 0 gid 55\n"},  // the directory's group
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.steps);
    const std::string out = run(std::string("3 log 0 maps create pre 42 ") + r.steps);
    EXPECT_TRUE(has(out, r.line)) << out << node.log();
    const std::vector<std::string> free = freeCounts(out);
    ASSERT_EQ(free.size(), 2u) << out;
  }
  // The refused create gave its inode back and entered nothing.
  const std::string out = run("3 log 0 maps create pre2 42 create nr 42,uid=1000,gid=1000 lookup nr");
  const std::vector<std::string> free = freeCounts(out);
  ASSERT_EQ(free.size(), 2u) << out;
  EXPECT_EQ(free[1], free[0]) << out;
  EXPECT_TRUE(has(out, "lookup nr: err 2 ")) << out;
}

TEST_F(QVSOpenNode, ACreateCutByACrashLeavesTheNameWithItsInodeOrNeither) {
  // A regular file's create logs 19, a character device's 24 with its
  // number: after every cut of either and its replay the root holds the
  // name with its created inode, or holds neither.
  for (const char* args : {"cf 42", "cdev 42,mode=21a4,rdev=0801"}) {
    SCOPED_TRACE(args);
    const std::string out = run(std::string("3 log 0 maps crash ") + args);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex("crash \\w+: writes (\\d+) cuts \\d+ torn \\d+ present (\\d+) absent (\\d+) faults (\\d+)\n")))
        << out << node.log();
    EXPECT_EQ(m[4].str(), "0") << out;
    EXPECT_NE(m[2].str(), "0") << out;  // the whole change: the name
    EXPECT_NE(m[3].str(), "0") << out;  // nothing written: neither
  }
  // The last cut is the whole change: both names are in the root.
  const std::string out = run("3 lookup cf lookup cdev");
  EXPECT_TRUE(has(out, "lookup cf: err 0 ")) << out;
  EXPECT_TRUE(has(out, "lookup cdev: err 0 ")) << out;
}

// A removed file's destroyed inode keeps its generation where the next file
// made in it reads it: in the inode file once the file left the cache, or
// from the destroy's log record after a crash.
TEST_F(QVSOpenNode, AFreedInodeKeepsItsGenerationOnDisk) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "steal");
    const std::string name = crash ? "crashed" : "stolen";
    const std::string out = run("3 log 0 maps create " + name + " 42 remove " + name + " 0");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("create " + name + ": err 0 inode (\\d+) gen 0x([0-9A-F]{8}) ")))
        << out << node.log();
    const std::string ino = m[1].str();
    // The console shows the stored form; the inode dump the number.
    const uint32_t gen = ntohl(uint32_t(std::stoul(m[2].str(), nullptr, 16)));
    ASSERT_TRUE(has(out, "inode " + ino + ": err 0 InodeFree")) << out;
    if (crash) {
      node.killDaemon();
      node.startDaemon();
      ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
    } else {
      const std::string s = adm("test steal fs1 " + ino).out;
      ASSERT_TRUE(has(s, "StealOpenFile returns 0.")) << s;
    }
    const std::string disk = adm("test inode fs1 " + ino + " any 4").out;
    EXPECT_TRUE(has(disk, "inode " + ino + ": err 0 from inode file")) << disk;
    EXPECT_TRUE(has(disk, "status 0 level 0 size 0")) << disk << node.log();
    char want[24];
    snprintf(want, sizeof want, "gen 0x%08X", gen);
    EXPECT_TRUE(has(disk, want)) << disk;
  }
}

// A file made in an inode that a removed file freed takes the generation
// after the removed one's, so that an id of the old file never names the new
// one; the map hands a freed inode out again at once. Each removal finds the
// file its name has, the reused inode's too.
TEST_F(QVSOpenNode, AFileInAFreedInodeTakesTheNextGeneration) {
  struct Made {
    std::string inode;
    uint32_t gen = 0;  // in host order
  };
  // The inode and generation of the k-th "create NAME:" line.
  const auto made = [](const std::string& out, const std::string& name, size_t k) {
    const std::regex re("create " + name + ": err 0 inode (\\d+) gen 0x([0-9A-F]{8}) ");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
      if (k-- == 0) return Made{(*it)[1].str(), ntohl(uint32_t(std::stoul((*it)[2].str(), nullptr, 16)))};
    return Made{};
  };
  // A generation as the console's steps take it: the stored form, hex.
  const auto stored = [](uint32_t gen) {
    char s[16];
    snprintf(s, sizeof s, "%x", htonl(gen));
    return std::string(s);
  };
  const struct {
    const char* name;
    const char* steps;  // make the file, remove it, make it again
  } rows[] = {
      {"freed", "create freed 42 remove freed 0 create freed 42"},
      {"held", "create held 42,inst remove held 0 close 0 42 create held 42"},
      {"twice", "create twice 42 remove twice 0 create twice 42 remove twice 0 create twice 42"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string out = run(std::string("3 log 0 maps ") + r.steps);
    Made old = made(out, r.name, 0);
    ASSERT_FALSE(old.inode.empty()) << out << node.log();
    EXPECT_FALSE(has(out, "remove " + std::string(r.name) + ": err 2 ")) << out;
    EXPECT_FALSE(has(out, ": err 17 ")) << out;
    for (size_t k = 1; !made(out, r.name, k).inode.empty(); k++) {
      const Made now = made(out, r.name, k);
      ASSERT_EQ(now.inode, old.inode) << out;
      EXPECT_EQ(now.gen, old.gen + 1) << out;
      // The old file's id names nothing.
      EXPECT_TRUE(has(run(old.inode + " open 1,gen=" + stored(old.gen)), "open 0: err 2\n"));
      old = now;
    }
    const std::string opened = run(old.inode + " open 1,gen=" + stored(old.gen));
    EXPECT_TRUE(has(opened, ": err 0 dio 0 instances 1 ")) << opened << out;
  }
}

}  // namespace
