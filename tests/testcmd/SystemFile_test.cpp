// A system file of fs1 on a running daemon, driven through "test llfile":
// a scratch file whose inode is reserved record 7 of fs1's inode file,
// grown, shrunk, made durable and read back from disk. Each row is one
// command's operations and lines its answer must hold.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "platform/trace/TraceDevice.h"
#include "tests/fs/InodeReplicas.h"
#include "vlexd/Fs1Node.h"

namespace {

using inodereplicas::Replica;
constexpr int InodeSize = 512;

class SystemFile : public Fs1Node {
 protected:
  std::string llfile(const std::string& ops) { return adm("test llfile fs1 7 " + ops).out; }
  std::string disk(int n) const { return node.root() + "/disks/fs1.d" + std::to_string(n); }

  // Block 0 of the inode file, from the descriptor.
  std::vector<Replica> block0() {
    return inodereplicas::block0(adm("test readdesc " + disk(1)).out,
                                 [this](int n) { return disk(n); }, 0);
  }

  // Block b of the inode file, from inode 0's pointers (6-byte entries:
  // the disk in the low 12 bits of 2 bytes, a 4-byte sector).
  std::vector<Replica> inodeBlock(int b) {
    const std::vector<Replica> b0 = block0();
    std::vector<Replica> out;
    if (b0.empty()) return out;
    const std::string inode0 = get(b0[0], 0, InodeSize);
    for (int k = 0; k < 2; k++) {
      const unsigned char* e =
          reinterpret_cast<const unsigned char*>(inode0.data()) + 104 + (2 * b + k) * 6;
      const int diskNum = (e[0] << 8 | e[1]) & 0x0FFF;
      const long long sector = (long long)e[2] << 24 | e[3] << 16 | e[4] << 8 | e[5];
      out.push_back({disk(diskNum), sector});
    }
    return out;
  }

  static void put(const Replica& r, long long sectorOffset, const std::string& bytes) {
    inodereplicas::put({r.file, r.sector + sectorOffset}, bytes);
  }
  static std::string get(const Replica& r, long long sectorOffset, size_t n) {
    return inodereplicas::get({r.file, r.sector + sectorOffset}, n);
  }
};

struct Row {
  const char* what;
  const char* ops;
  std::vector<const char*> lines;
};

TEST_F(SystemFile, GrowShrinkAndLookUpAsTheTreeSays) {
  // Blocks of one subblock (8 KiB), two replicas: 34 data pointers in the
  // inode, 1361 in an indirect block.
  const Row rows[] = {
      {"a trunc of an empty file changes nothing", "create 1 trunc 1",
       {"trunc 1: err 0 level 1 size 0 descs 1\n"}},
      {"a block beyond the tree's height has no address and makes no node", "create 1 get 40",
       {"get 40: err 238 NULL level 1 size 0 descs 1\n"}},
      {"addresses across the end of a level-1 node", "create 1 appendnb 34 gets 30 4 gets 30 5",
       {"gets 30 4: err 0 index 0", "gets 30 5: err 22 index 0"}},
      {"an append without data records a block it does not write", "create 1 appendnb 2 read 1",
       {"appendnb 2: err 0 level 1 size 16384 descs 1\n", "read 1: err 0 data differs"}},
      {"block 34 of a direct file raises the level; the inode waits for sync",
       "create 1 append 34 sync append 1 reopen get 33 get 34",
       {"append 1: err 0 level 2 size 286720 descs 2\n", "reopen: err 0 level 1 size 278528 descs 1\n",
        "get 34: err 238 NULL level 1"}},
      {"the new leaf is on disk and the synced inode names it",
       "create 1 append 35 sync reopen read 0 read 33 read 34",
       {"reopen: err 0 level 2 size 286720 descs 1\n", "read 0: err 0 data ok level 2",
        "read 33: err 0 data ok level 2 size 286720 descs 2\n", "read 34: err 0 data ok"}},
      {"a shrink to empty frees the indirect block and keeps the level",
       "create 1 append 35 sync trunc 35 sync reopen get 0",
       {"trunc 35: err 0 level 2 size 0 descs 1\n", "reopen: err 0 level 2 size 0 descs 1\n",
        "get 0: err 238 NULL level 2 size 0 descs 1\n"}},
      {"a level-2 file grows to level 3, but not at format version 7",
       "create 1 append 35 sync fmtversion 7 put 46274 fmtversion 8 put 46274 get 46274 get 34",
       {"put 46274: err 27 level 2 size 286720 ", "put 46274: err 0 level 3 size 286720 ",
        "get 46274: err 0 ", "get 34: err 0 "}},
      // A write there is no broken invariant: it answers as its lookup.
      {"the block past the end reads as no block and a write there is refused alone",
       "create 1 append 1 read 1 write 1 write 0 read 0",
       {"read 1: err 238", "write 1: err 238", "write 0: err 0", "read 0: err 0 data ok"}},
  };
  for (const Row& r : rows) {
    const std::string out = llfile(r.ops);
    for (const char* line : r.lines)
      EXPECT_NE(out.find(line), std::string::npos) << r.what << ": " << line << "\n" << out;
  }
}

// A change cut after each of its disk writes (and with that write torn):
// the reopened file reads as before the change or as after it, every block
// it names whole on every replica. A shrink's sync writes the inode before
// the indirect block that drops the pointers. A rewrite in place brackets
// nothing: a cut between its replicas leaves them different, each whole.
// The blocks a shrink takes off are freed only once the shrunken inode is
// stored: a map that gives them out again at once never has one written
// for a new block while the stored inode still names it.
TEST_F(SystemFile, ACutAfterAnyWriteLeavesTheFileAsBeforeOrAfter) {
  const struct {
    const char* what;
    bool replicasDiffer;
  } rows[] = {{"grow", false}, {"shrink", false}, {"empty", false}, {"reuse", false},
              {"write", true}};
  const std::regex line("crash (\\w+): writes (\\d+) cuts \\d+ torn (\\d+) before (\\d+) after (\\d+) "
                        "differ (\\d+) faults (\\d+)\n");
  for (const auto& r : rows) {
    const std::string out = llfile(std::string("crash ") + r.what);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, line)) << r.what << "\n" << out;
    EXPECT_EQ(m[7].str(), "0") << r.what << "\n" << out;
    EXPECT_GT(std::stoi(m[2].str()), 1) << r.what << "\n" << out;
    EXPECT_GT(std::stoi(m[4].str()), 0) << r.what << "\n" << out;
    EXPECT_GT(std::stoi(m[5].str()), 0) << r.what << "\n" << out;
    EXPECT_EQ(std::stoi(m[6].str()) > 0, r.replicasDiffer) << r.what << "\n" << out;
  }
  // The disks are left as the whole change made them.
  const std::string after = llfile("create 1 reopen get 1");
  EXPECT_NE(after.find("reopen: err 0 level 1 size 16384 "), std::string::npos) << after;
}

// Damaged inodes, indirect blocks and inode records under the decoders:
// every round ends with a code, some taken, some refused, and the daemon
// goes on (under the address sanitizer: nothing read outside its buffers).
TEST_F(SystemFile, DamagedMetadataGetsACodeNeverAStop) {
  adm("trace errlog 1");
  const std::string out = llfile("fuzz 11 900");
  ASSERT_NE(out.find("llfile fuzz seed 11 rounds 900\n"), std::string::npos) << out << node.log();
  // "  what: code:count ...", the outcomes of each decoder.
  auto codes = [&](const std::string& what) {
    std::smatch m;
    std::map<int, int> c;
    if (!std::regex_search(out, m, std::regex("\n  " + what + ":((?: -?\\d+:\\d+)+)\n"))) return c;
    const std::string list = m[1].str();
    const std::regex pair("(-?\\d+):(\\d+)");
    for (std::sregex_iterator i(list.begin(), list.end(), pair), e; i != e; ++i)
      c[std::stoi((*i)[1].str())] = std::stoi((*i)[2].str());
    return c;
  };
  for (const char* what : {"inode", "records", "indirect lookups", "messages"}) {
    const std::map<int, int> c = codes(what);
    EXPECT_GT(c.count(0) ? c.at(0) : 0, 0) << what << " never taken\n" << out;
    EXPECT_GT(c.size(), 1u) << what << " never refused\n" << out;
  }
  const std::map<int, int> records = codes("records");
  EXPECT_TRUE(records.count(214) || records.count(218)) << out;
  // An inode its writes could not keep is refused at the open (101
  // recorded); a sound one opens, syncs, grows and shrinks.
  for (const char* what : {"sync stray", "sync partial", "sync code"}) {
    const std::map<int, int> c = codes(what);
    EXPECT_GT(c.count(214) ? c.at(214) : 0, 0) << what << "\n" << out;
    EXPECT_EQ(c.size(), 1u) << what << " opened\n" << out;
  }
  for (const char* what : {"sync sound", "sync", "sync append"}) {
    const std::map<int, int> c = codes(what);
    EXPECT_GT(c.count(0) ? c.at(0) : 0, 0) << what << "\n" << out;
    EXPECT_EQ(c.size(), 1u) << what << "\n" << out;
  }
  // The refusals were recorded: damaged inodes (108), replica counts (104).
  std::vector<TraceRecord> recs;
  traceDecodeFile(node.root() + "/dev/trace0", &recs);
  std::map<std::string, int> logged;
  for (const TraceRecord& r : recs)
    for (const char* code : {"LogFSError code 101 ", "LogFSError code 104 ", "LogFSError code 108 "})
      if (r.text.find(code) != std::string::npos) logged[code]++;
  EXPECT_GT(logged["LogFSError code 108 "], 0) << out;
  EXPECT_GT(logged["LogFSError code 104 "], 0) << out;
  EXPECT_GT(logged["LogFSError code 101 "], 0) << out;
  const std::string after = llfile("create 1 append 2 sync reopen read 1");
  EXPECT_NE(after.find("read 1: err 0 data ok"), std::string::npos) << after << node.log();
}

// A page pool filled with buffers that cannot be stolen takes the buffer
// of the system file's indirect block: the descriptor stays on the file,
// its contents invalid until read again; the pseudo-indirect block, whose
// buffer is not the pool's, keeps its own.
TEST_F(SystemFile, AFullPoolStealsTheIndirectBlockNotThePseudoBlock) {
  const std::string out = llfile("create 1 append 35 sync reopen read 34 fill dump read 34 read 0");
  EXPECT_NE(out.find("fill: stolen 1 level 2 size 286720 descs 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" LLindListChangeCount: 2, LLindStealCount: 1\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(": level 2 index 0 pseudo valid dirty 0 addr isNULL buffer yes\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(": level 1 index 0 invalid dirty 0 addr isOk [0-9:]+ [0-9:]+ buffer none\n"))) << out;
  EXPECT_NE(out.find("read 34: err 0 data ok level 2 size 286720 descs 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("read 0: err 0 data ok"), std::string::npos) << out;
}

// The scratch file's inode is record 7 of block 0: its cached address is
// block 0's seven sectors on.
TEST_F(SystemFile, ARecordInTheMiddleOfABlockIsItsSectorsIntoIt) {
  const std::vector<Replica> b0 = block0();
  ASSERT_EQ(b0.size(), 2u);
  const std::string out = llfile("create 1 sync reopen dump");
  auto at = [&](const Replica& r) {
    return r.file.substr(r.file.size() - 1) + ":" + std::to_string(r.sector + 7);
  };
  const std::string cached = " cachedRec inodeDA isOk " + at(b0[0]) + " " + at(b0[1]) + " nSec 1 ";
  EXPECT_NE(out.find(cached), std::string::npos) << cached << "\n" << out;
  EXPECT_NE(out.find("\nInodeNum:7 (Unknown):  snapId 0\n"), std::string::npos) << out;
}

// Block 1 of fs1's inode file read with every inode checked: a bad inode
// on one replica is read from the other, bad inodes on both are mended
// inode by inode, and what no replica supplies stays bad.
TEST_F(SystemFile, AnInodeBlockWithBadInodesIsMendedInodeByInode) {
  const std::vector<Replica> b1 = inodeBlock(1);
  ASSERT_EQ(b1.size(), 2u);
  const size_t blockBytes = 131072;
  const std::string good[2] = {get(b1[0], 0, blockBytes), get(b1[1], 0, blockBytes)};
  // An inode whose checksum word is neither 66 nor its sum.
  auto bad = [](std::string* block, int inode) {
    const char sum[4] = {0x12, 0x34, 0x56, 0x78};
    memcpy(block->data() + size_t(inode) * InodeSize + 12, sum, 4);
  };
  struct Case {
    const char* what;
    std::vector<int> bad[2];  // inodes of the block damaged on each replica
    const char* answer;
  };
  std::vector<int> all;
  for (int i = 0; i < 256; i++) all.push_back(i);
  const Case cases[] = {
      {"one replica", {{44}, {}}, "iread 1: err 0\n"},
      {"other inodes on each replica", {{44}, {45}}, "iread 1: err 0\n"},
      {"the same inode on both", {{44, 46}, {44}}, "iread 1: err 214\n"},
      {"every inode on both", {all, all}, "iread 1: err 218\n"},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < 2; k++) {
      std::string s = good[k];
      for (int i : c.bad[k]) bad(&s, i);
      put(b1[size_t(k)], 0, s);
    }
    const std::string out = llfile("iread 1");
    EXPECT_NE(out.find(c.answer), std::string::npos) << c.what << "\n" << out;
    for (int k = 0; k < 2; k++) put(b1[size_t(k)], 0, good[k]);
  }
  EXPECT_NE(llfile("iread 1").find("iread 1: err 0\n"), std::string::npos);
}

// fs1 laid out with two snapshots: 1 holds block 0 of its inode file, 2
// (the newer) blocks 0 and 1; every other block stands for the next newer
// version's.
class SnapshotFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    std::vector<std::string> disks;
    std::string why;
    const VlexdNode::Fs1 made = node.layOutFs1(16 << 20, &disks, &why, "-s");
    if (made == VlexdNode::Fs1::NoDeviceFiles) GTEST_SKIP() << why;
    ASSERT_EQ(made, VlexdNode::Fs1::Made) << why;
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", 60000)) << node.log();
  }
  VlexdNode node;
};

TEST_F(SnapshotFile, ABlockNeverCopiedIsReadFromTheNewerVersion) {
  const std::string open = node.vlexadm("test openfs fs1").out;
  ASSERT_NE(open.find("openfs fs1: err 0\n"), std::string::npos) << open << node.log();
  const std::string desc = node.vlexadm("test readdesc " + node.root() + "/disks/fs1.d1").out;
  EXPECT_NE(desc.find("\"snap1\""), std::string::npos) << desc;
  const struct {
    const char* ops;
    const char* answer;
  } rows[] = {
      {"sread 1 0 1", "sread 1 0 1: err 0\n"},         // its own block
      {"sread 1 1 1", "sread 1 1 1: err 238\n"},       // not copied, no fall-through
      {"sread 1 1 5", "sread 1 1 5: err 0\n"},         // from snapshot 2
      {"sread 1 2 5", "sread 1 2 5: err 0\n"},         // through 2 to the live file
      {"sread 2 1 1", "sread 2 1 1: err 0\n"},
      {"sread 1 16 5", "sread 1 16 5: err 238\n"},     // past the end
      {"srec 1 300", "srec 1 300: err 0\n"},           // inode of block 1, from 2
      {"srec 1 600", "srec 1 600: err 0\n"},           // from the live file
      {"srec 9 1", "srec 9 1: err 228\n"},             // no such snapshot
  };
  for (const auto& r : rows) {
    const std::string out = node.vlexadm(std::string("test llfile fs1 7 ") + r.ops).out;
    EXPECT_NE(out.find(r.answer), std::string::npos) << r.ops << "\n" << out;
  }
}

}  // namespace

// The inode blocks of fs1's snapshots copied, moved and checked on a
// daemon that manages fs1. Each row runs one command; rows build on the
// ones before them. Snapshot 2 (the newest) holds blocks 0 and 1, snapshot
// 1 block 0; 256 inodes a block, 16 blocks.
class SnapshotCopy : public SnapshotFile {
 protected:
  // The daemon made fs1's manager by a command of the command path (the
  // allocation manager with it), then fs1 opened for allocation.
  void SetUp() override {
    SnapshotFile::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ProgramOptions o;
    o.ipcOf = node.daemon();
    runProgram(thinProgram("zvlsdisk"), {"fs1"}, node.root(), o);
    const std::string open = node.vlexadm("test openfs fs1").out;
    ASSERT_NE(open.find("openfs fs1: err 0\n"), std::string::npos) << open << node.log();
    const std::string mgr = node.vlexadm("dump stripe").out;
    ASSERT_NE(mgr.find("(this node)"), std::string::npos) << mgr;
  }
  std::string llfile(const std::string& ops) {
    return node.vlexadm("test llfile fs1 7 " + ops).out;
  }
  // The replicas "snapaddr S I" prints ("NULL" for none), or "?" when the
  // line is not there.
  std::string addrOf(int snap, int inode) {
    const std::string op = "snapaddr " + std::to_string(snap) + " " + std::to_string(inode);
    const std::string out = llfile(op);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(op + ": err \\d+ ([^\n]*)\n"))) return "?";
    return m[1].str();
  }
};

TEST_F(SnapshotCopy, ACopyGoesToTheNewestSnapshotThatIsNotBeingDeleted) {
  const std::string own1 = addrOf(2, 300);
  ASSERT_NE(own1, "NULL");
  ASSERT_NE(own1, "?");
  const struct {
    const char* what;
    const char* ops;
    std::vector<const char*> lines;
  } rows[] = {
      {"a block neither snapshot has", "snapaddr 2 600 wascopied 1 2",
       {"snapaddr 2 600: err 238 NULL\n", "wascopied 1 2: err 238\n"}},
      {"a block only the newer snapshot has counts as copied", "wascopied 1 1 wascopied 1 0",
       {"wascopied 1 1: err 0\n", "wascopied 1 0: err 0\n"}},
      {"the live file has no snapshot of its own", "wascopied 0 0", {"wascopied 0 0: err 238\n"}},
      {"a block the newest snapshot has is not copied again", "snapcopy 300",
       {"snapcopy 300: err 0\n"}},
      {"an inode past the snapshot's inode file needs no copy", "snapcopy 5000 snapaddr 2 5000",
       {"snapcopy 5000: err 0\n", "snapaddr 2 5000: err 0 NULL\n"}},
      {"a copy into the newest snapshot alone", "snapcopy 600 snapaddr 1 600 wascopied 1 2",
       {"snapcopy 600: err 0\n", "snapaddr 1 600: err 238 NULL\n", "wascopied 1 2: err 0\n"}},
      {"the copy reads back whole, every inode valid", "sread 2 2 3", {"sread 2 2 3: err 0\n"}},
      {"the newest being deleted: the copy goes to the older one",
       "snapstatus 2 3 snapcopy 900 snapaddr 2 900",
       {"snapcopy 900: err 0\n", "snapaddr 2 900: err 238 NULL\n"}},
      {"the only snapshot being deleted: nothing is copied",
       "snapstatus 1 0 snapstatus 2 3 snapcopy 1200 snapaddr 1 1200 snapaddr 2 1200",
       {"snapcopy 1200: err 0\n", "snapaddr 1 1200: err 238 NULL\n",
        "snapaddr 2 1200: err 238 NULL\n"}},
      {"no snapshot at all: nothing is copied",
       "snapstatus 1 0 snapstatus 2 0 snapcopy 1500 snapaddr 1 1500 snapaddr 2 1500",
       {"snapcopy 1500: err 0\n", "snapaddr 1 1500: err 238 NULL\n",
        "snapaddr 2 1500: err 238 NULL\n"}},
      {"no such snapshot", "snapaddr 9 5 wascopied 9 0",
       {"snapaddr 9 5: err 228", "wascopied 9 0: err 228\n"}},
  };
  for (const auto& r : rows) {
    const std::string out = llfile(r.ops);
    for (const char* l : r.lines)
      EXPECT_NE(out.find(l), std::string::npos) << r.what << "\n" << out;
  }
  EXPECT_EQ(addrOf(2, 300), own1) << "a block copied already keeps its address";
  EXPECT_NE(addrOf(2, 600), "NULL");
  EXPECT_NE(addrOf(1, 900), "NULL");
  EXPECT_NE(addrOf(2, 600), addrOf(1, 900));
  // Each copy is a block of its own, and the daemon kept going.
  EXPECT_EQ(node.log().find("anic"), std::string::npos) << node.log();
}

TEST_F(SnapshotCopy, ADeletedSnapshotsBlockMovesToTheOlderOneUnlessItHasItsOwn) {
  const std::string s2b1 = addrOf(2, 300), s2b0 = addrOf(2, 5), s1b0 = addrOf(1, 5);
  ASSERT_NE(s2b1, "NULL");
  ASSERT_NE(s2b0, s1b0);
  EXPECT_NE(llfile("snapmove 2 300").find("snapmove 2 300: err 0\n"), std::string::npos);
  EXPECT_EQ(addrOf(1, 300), s2b1) << "the block is the older snapshot's now";
  EXPECT_EQ(addrOf(2, 300), "NULL");
  EXPECT_NE(llfile("snapmove 2 1500").find("snapmove 2 1500: err 0\n"), std::string::npos);
  EXPECT_EQ(addrOf(1, 1500), "NULL") << "a block the deleted snapshot never had";
  EXPECT_NE(llfile("snapmove 2 5").find("snapmove 2 5: err 0\n"), std::string::npos);
  EXPECT_EQ(addrOf(2, 5), s2b0) << "the older snapshot has a block of its own: both stay";
  EXPECT_EQ(addrOf(1, 5), s1b0);
  // A move cut after the older snapshot took the block, before the
  // deleted one let it go: the next move ends it.
  ASSERT_NE(llfile("snapcopy 600").find("snapcopy 600: err 0\n"), std::string::npos);
  const std::string copied = addrOf(2, 600);
  ASSERT_NE(copied, "NULL");
  EXPECT_NE(llfile("snapshare 2 1 2").find("snapshare 2 1 2: err 0"), std::string::npos);
  EXPECT_EQ(addrOf(1, 600), copied);
  EXPECT_NE(llfile("snapmove 2 600").find("snapmove 2 600: err 0\n"), std::string::npos);
  EXPECT_EQ(addrOf(2, 600), "NULL");
  EXPECT_EQ(addrOf(1, 600), copied);
  // The manager's check of the same blocks.
  const std::string out = llfile("snapcheck 2 600 snapcheck 1 600 snapcheck 1 5000");
  for (const char* l : {"snapcheck 2 600: err 238\n", "snapcheck 1 600: err 0\n",
                        "snapcheck 1 5000: err 0\n"})
    EXPECT_NE(out.find(l), std::string::npos) << out;
}

TEST_F(SnapshotCopy, ACopyThatLosesToAnotherKeepsTheWinnersBlock) {
  const std::string out = llfile("snaprace 3000");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("snaprace 3000: err 0 ([^\n]*)\n"))) << out;
  EXPECT_EQ(addrOf(2, 3000), m[1].str());
  EXPECT_EQ(addrOf(2, 0), m[1].str());
}

// An inode changed since a snapshot whose block that snapshot lacks: its
// copy should be in transit. The read is tried again, then the manager is
// asked; when it has no copy either the read gives up with 214 and a
// file-system error record (116), and once the copy is made it succeeds.
TEST_F(SnapshotCopy, AnInodeChangedSinceASnapshotWithoutItsCopyIsGivenUpAfterAskingTheManager) {
  node.vlexadm("trace errlog 1");
  const std::string w = node.vlexadm("test inodewrite fs1 700 init 1 modsnap 2 write").out;
  ASSERT_NE(w.find("write: err 0"), std::string::npos) << w << node.log();
  ASSERT_EQ(addrOf(2, 700), "NULL");
  for (const char* snap : {"2", "1"}) {
    const std::string op = std::string("srec ") + snap + " 700";
    EXPECT_NE(llfile(op).find(op + ": err 214\n"), std::string::npos) << op;
  }
  std::vector<TraceRecord> recs;
  traceDecodeFile(node.root() + "/dev/trace0", &recs);
  int logged = 0;
  for (const TraceRecord& r : recs) logged += r.text.find("LogFSError code 116 ") != std::string::npos;
  EXPECT_EQ(logged, 2);
  EXPECT_NE(llfile("snapcopy 700").find("snapcopy 700: err 0\n"), std::string::npos);
  EXPECT_NE(llfile("srec 2 700").find("srec 2 700: err 0\n"), std::string::npos);
}

// A copy and a move of a snapshot inode block cut after every write: no
// snapshot names an unwritten copy, and a moved block is named by the
// newer snapshot, the older one or both, never by neither.
TEST_F(SnapshotCopy, ACopyAndAMoveCutAfterEveryWriteLoseNoBlock) {
  const std::regex line(
      "crash (\\w+): writes (\\d+) cuts \\d+ torn \\d+ before (\\d+) between (\\d+) after (\\d+) "
      "faults (\\d+)\n");
  for (const char* what : {"snapcopy", "snapmove"}) {
    SCOPED_TRACE(what);
    const std::string out = llfile(std::string("crash ") + what);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, line)) << out;
    EXPECT_EQ(m[6].str(), "0") << out;
    // The copy's block, then the inode that names it; the move's two
    // inodes, the older one first.
    EXPECT_GE(std::stoi(m[2].str()), 2) << out;
    EXPECT_GT(std::stoi(m[3].str()), 0) << out;
    EXPECT_GT(std::stoi(m[5].str()), 0) << out;
    if (std::string(what) == "snapmove") {
      EXPECT_GT(std::stoi(m[4].str()), 0) << out;
    }
  }
  // The runs leave each change whole: the copy is where the move took it.
  EXPECT_NE(addrOf(1, 300), "NULL");
  EXPECT_EQ(addrOf(2, 300), "NULL");
  EXPECT_NE(addrOf(2, 600), "NULL");
}
