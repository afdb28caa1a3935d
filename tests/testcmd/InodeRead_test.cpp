// A file's inode read on a running node through the console's "test inode":
// the root directory's inode from the inode file, then valid, then from the
// header the stat cache kept, then from the inode file again once the file
// left the cache; LockFile takes only a cached file; damaged copies of the
// root's inode on disk, case by case, with the answer and the error record
// each gives; mutated images read and merged without a stop.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fs/InodeFormat.h"
#include "fs/fsDiskAddr.h"
#include "fs/inodcksm.h"
#include "platform/trace/TraceDevice.h"
#include "tests/fs/InodeReplicas.h"
#include "vlexd/Fs1Node.h"

namespace {

constexpr int InodeSize = 512;
constexpr int RootInode = 3;

using inodereplicas::Replica;

class InodeReadNode : public Fs1Node {
 protected:
  std::string read(const std::string& args) { return adm("test inode fs1 " + args).out; }
  // The root's record on each replica of inode block 0.
  std::vector<Replica> rootReplicas() {
    return inodereplicas::block0(adm("test readdesc " + node.root() + "/disks/fs1.d1").out,
                                 [this](int k) { return node.root() + "/disks/fs1.d" + std::to_string(k); },
                                 RootInode);
  }
  static std::string get(const Replica& r) { return inodereplicas::get(r, InodeSize); }
  static void put(const Replica& r, const std::string& s) { inodereplicas::put(r, s); }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(InodeReadNode, TheRootInodeComesFromDiskThenTheCacheAndLockFileTakesOnlyACachedFile) {
  // Not cached yet: LockFile reads nothing and answers 2.
  EXPECT_EQ(adm("test lockfile fs1 3 1").out, "LockFile returned lock rc 2 ofP 0x0 lm 1\n");
  std::string out = read("3");
  EXPECT_NE(out.find("inode 3: err 0 from inode file\n"), std::string::npos) << out << node.log();
  EXPECT_NE(out.find("  replicas metadata 2/2 data 2/2 mode 040755 nlink 2 gen 0x00000001\n"),
            std::string::npos)
      << out;
  // A directory gets its own layout of its block size.
  EXPECT_NE(out.find(" ptrs 34/34/1361/1361 allocAsMetadata 1 dirLayout yes\n"), std::string::npos)
      << out;
  EXPECT_NE(read("3").find("inode 3: err 0 from valid already\n"), std::string::npos);

  const std::string locked = adm("test lockfile fs1 3 1").out;
  EXPECT_NE(locked.find("LockFile returned lock rc 0 ofP 0x"), std::string::npos) << locked;
  EXPECT_NE(adm("test unlockfile fs1 3 1").out.find("Unlocking file @0x"), std::string::npos);
  EXPECT_NE(adm("test unlockfile fs1 3 1").out.find("no lock of mode 1 held.\n"), std::string::npos);
  EXPECT_EQ(adm("test lockfile fs1 3 7").out, "invalid lock mode 7 (must be in range 1-4).\n");

  // The stat cache keeps the header: no read.
  EXPECT_EQ(adm("test steal fs1 3 statcache").out, "StealOpenFile returns 0.\n");
  out = read("3");
  EXPECT_NE(out.find("inode 3: err 0 from cached header\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mode 040755 nlink 2"), std::string::npos) << out;
  // Out of the cache altogether: read again.
  EXPECT_EQ(adm("test steal fs1 3").out, "StealOpenFile returns 0.\n");
  EXPECT_NE(read("3").find("inode 3: err 0 from inode file\n"), std::string::npos);
}

// Each case damages the root's stored inode (checksum recomputed unless the
// case is a bad checksum), drops the file from the cache and reads it again.
// The cases are of an empty root: its block's pointers, size and counts are
// cleared first.
TEST_F(InodeReadNode, DamagedCopiesAreRefusedWithTheirRecordsOrTakenAsTheCheckSays) {
  const std::vector<Replica> reps = rootReplicas();
  ASSERT_EQ(reps.size(), 2u);
  const std::string good[2] = {get(reps[0]), get(reps[1])};
  using Edit = std::function<void(InodeHeaderRec*, char*)>;
  auto entry = [](char* image, int i, const DiskAddr96& da) {
    DiskAddrContainer c;
    c.initInode(image, InodeSize, NARROWDASIZE);
    c.setDA(i, da);
  };
  auto asEmpty = [&](InodeHeaderRec* h, char* image) {
    h->fileSize.set(0);
    h->nFullBlocks.set(0);
    h->lastBlockSubblocks = 0;
    for (int i = 0; i < Inode::pointerEntries(InodeSize, NARROWDASIZE); i++) entry(image, i, realInvDiskAddr96);
  };
  struct Case {
    const char* name;
    Edit edit;
    bool both;       // both replicas, else the first
    bool checksum;   // recomputed
    const char* args;
    const char* answer;
    const char* record;  // the error record written, or null
  };
  const Case cases[] = {
      {"current data replicas 3", [](InodeHeaderRec* h, char*) { h->currentDataReplicas = 3; },
       true, true, "3", "err 214", "LogFSError code 104 "},
      {"maximum data replicas 3", [](InodeHeaderRec* h, char*) { h->maxDataReplicas = 3; }, true,
       true, "3", "err 214", "LogFSError code 104 "},
      {"maximum metadata replicas 0", [](InodeHeaderRec* h, char*) { h->maxMetadataReplicas = 0; },
       true, true, "3", "err 214", "LogFSError code 104 "},
      {"an empty file with a full block", [](InodeHeaderRec* h, char*) { h->nFullBlocks.set(1); },
       true, true, "3", "err 214", "LogFSError code 101 "},
      {"the same hyper-allocated",
       [](InodeHeaderRec* h, char*) {
         h->nFullBlocks.set(1);
         h->dmSummary |= 0x01;
       },
       true, true, "3", "err 0 from inode file", nullptr},
      {"an empty file with a fragment", [](InodeHeaderRec* h, char*) { h->lastBlockSubblocks = 2; },
       true, true, "3", "err 214", "LogFSError code 101 "},
      {"a negative full-block count",
       [](InodeHeaderRec* h, char*) {
         h->fileSize.set(1000);
         h->nFullBlocks.set(uint64_t(-2));
       },
       true, true, "3", "err 214", "LogFSError code 101 "},
      {"no pointers and no device", [](InodeHeaderRec* h, char*) { h->levelStatus &= 0x07; }, true,
       true, "3", "err 214", "LogFSError code 101 "},
      {"an address past the last block",
       [&](InodeHeaderRec*, char* im) { entry(im, 1, DiskAddr96::make(1, 4000)); }, true, true, "3",
       "err 214", "LogFSError code 101 "},
      {"an address at the last block's replica count",
       [&](InodeHeaderRec*, char* im) { entry(im, 0, DiskAddr96::make(1, 4000)); }, true, true, "3",
       "err 0 from inode file", nullptr},
      {"an address past the last block marked S",
       [&](InodeHeaderRec*, char* im) { entry(im, 1, DiskAddr96::make(1 | DAFlagS, 4000)); }, true,
       true, "3", "err 0 from inode file", nullptr},
      {"deleted", [](InodeHeaderRec* h, char*) { h->levelStatus &= 0xF8; }, true, true, "3",
       "err 2 from inode file\n  status 0", nullptr},
      {"deleted, flag 4", [](InodeHeaderRec* h, char*) { h->levelStatus &= 0xF8; }, true, true,
       "3 any 4", "err 0 from inode file\n  status 0", nullptr},
      {"link count 0", [](InodeHeaderRec* h, char*) { h->nlink.set(0); }, true, true, "3",
       "err 2 from inode file", nullptr},
      {"link count 0, flag 2", [](InodeHeaderRec* h, char*) { h->nlink.set(0); }, true, true,
       "3 any 2", "err 0 from inode file", nullptr},
      {"generation 1/5 expected as 0/5", [](InodeHeaderRec* h, char*) { h->generation.set(0x00010005); },
       true, true, "3 0x00000005", "err 0 from inode file", nullptr},
      {"generation 1/5 expected as 2/5", [](InodeHeaderRec* h, char*) { h->generation.set(0x00010005); },
       true, true, "3 0x00020005", "err 2 from inode file", nullptr},
      {"one replica fails its checksum", [](InodeHeaderRec* h, char*) { h->mode.set(0x81A4); }, false,
       false, "3", "err 0 from inode file", "LogFSError code 108 "},
      {"both fail their checksum", [](InodeHeaderRec* h, char*) { h->mode.set(0x81A4); }, true, false,
       "3", "err 214 from no source", "LogFSError code 108 "},
  };
  adm("trace errlog 1");
  for (const Case& c : cases) {
    for (int k = 0; k < (c.both ? 2 : 1); k++) {
      std::string s = good[k];
      asEmpty(reinterpret_cast<InodeHeaderRec*>(s.data()), s.data());
      c.edit(reinterpret_cast<InodeHeaderRec*>(s.data()), s.data());
      if (c.checksum)
        reinterpret_cast<InodeHeaderRec*>(s.data())->checksum.set(Inode::checksumOf(s.data(), InodeSize));
      put(reps[size_t(k)], s);
    }
    ASSERT_EQ(adm("test steal fs1 3").out, "StealOpenFile returns 0.\n") << c.name;
    const size_t before = c.record != nullptr ? count(fsErrorsTraced(), c.record) : 0;
    const std::string out = read(c.args);
    EXPECT_NE(out.find(std::string("inode 3: ") + c.answer), std::string::npos)
        << c.name << "\n" << out << node.log();
    if (c.record != nullptr) {
      EXPECT_GT(count(fsErrorsTraced(), c.record), before) << c.name << "\n" << fsErrorsTraced();
    }
    for (int k = 0; k < 2; k++) put(reps[size_t(k)], good[k]);
  }
  ASSERT_EQ(adm("test steal fs1 3").out, "StealOpenFile returns 0.\n");
  EXPECT_NE(read("3").find("inode 3: err 0 from inode file\n"), std::string::npos);
}

// The merge of a cached inode with the disk's, as a node does on becoming
// the metanode: this node's larger size and later time stay, the inode
// dirty; a disk inode that is not the cached one, or whose counts give
// other pointer counts, is refused and the cached header stays as it was.
TEST_F(InodeReadNode, AMergeKeepsTheLargerLocalSizeAndLaterTimesAndRefusesAnotherInode) {
  // Not cached yet: nothing to merge.
  EXPECT_EQ(adm("test inode merge fs1 3 9000").out, "merge 3: lock err 2\n");
  ASSERT_NE(read("3").find("inode 3: err 0 from inode file\n"), std::string::npos);
  // A size larger than the root's one 8192-byte block: into a second block.
  std::string out = adm("test inode merge fs1 3 9000 2000000000").out;
  EXPECT_TRUE(std::regex_search(out, std::regex("merge 3: err 0 size 9000 dirty [1-9]\\d* mtime 2000000000\n")))
      << out;
  EXPECT_NE(out.find(" lastBlock 1 "), std::string::npos) << out;
  // An earlier local time gives way to the disk's. (The close of fs1 at the
  // end of the last command may have written the inode meanwhile.)
  out = adm("test inode merge fs1 3 0 1000").out;
  EXPECT_TRUE(std::regex_search(out, std::regex("merge 3: err 0 size 9000 dirty \\d+"))) << out;
  EXPECT_EQ(out.find(" mtime 1000\n"), std::string::npos) << out;

  const std::vector<Replica> reps = rootReplicas();
  ASSERT_EQ(reps.size(), 2u);
  const std::string good[2] = {get(reps[0]), get(reps[1])};
  struct Case {
    const char* name;
    std::function<void(InodeHeaderRec*)> edit;
    const char* answer;
    const char* record;
  } cases[] = {
      {"deleted on disk", [](InodeHeaderRec* h) { h->levelStatus &= 0xF8; }, "err 2", nullptr},
      {"another generation", [](InodeHeaderRec* h) { h->generation.set(2); }, "err 2", nullptr},
      {"other pointer counts",
       [](InodeHeaderRec* h) { h->currentDataReplicas = h->maxDataReplicas = 1; }, "err 214",
       "LogFSError code 105 "},
  };
  adm("trace errlog 1");
  for (const Case& c : cases) {
    for (int k = 0; k < 2; k++) {
      std::string s = good[k];
      auto* h = reinterpret_cast<InodeHeaderRec*>(s.data());
      c.edit(h);
      h->checksum.set(Inode::checksumOf(s.data(), InodeSize));
      put(reps[size_t(k)], s);
    }
    const size_t before = c.record != nullptr ? count(fsErrorsTraced(), c.record) : 0;
    out = adm("test inode merge fs1 3 6000 2000000001").out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex(std::string("merge 3: ") + c.answer + " size 6000 dirty \\d+ mtime 2000000001\n")))
        << c.name << "\n" << out;
    if (c.record != nullptr) {
      EXPECT_GT(count(fsErrorsTraced(), c.record), before) << c.name << "\n" << fsErrorsTraced();
    }
    for (int k = 0; k < 2; k++) put(reps[size_t(k)], good[k]);
  }
}

// The file's flush version: each flush of its metadata here, its metanode,
// raises it and drops the queued updates it covers; a file that leaves the
// cache leaves its version to the daemon, and a file read here afresh goes
// on from there, never back to the first (inode 52: a record of the inode
// file written whole).
TEST_F(InodeReadNode, AFilesFlushVersionGoesOnAcrossItsStaysInTheCache) {
  ASSERT_NE(adm("test inodewrite fs1 52 init 1 write").out.find("write: err 0"), std::string::npos);
  ASSERT_NE(read("3").find("inode 3: err 0 from inode file\n"), std::string::npos);
  std::smatch m;
  std::string out = adm("test inode flushver fs1 3 3").out;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex("flushver 3: was (\\d+) now (\\d+) queued 2 kept 1 daemon (\\d+)\n")))
      << out;
  const long long was = std::stoll(m[1].str()), now = std::stoll(m[2].str());
  EXPECT_EQ(now, was + 3) << out;
  // Cached still: the daemon's version is not moved yet.
  EXPECT_LT(std::stoll(m[3].str()), now) << out;
  ASSERT_EQ(adm("test steal fs1 3").out, "StealOpenFile returns 0.\n");
  out = adm("test inode flushver fs1 52 0").out;
  const std::string v = std::to_string(now);
  EXPECT_NE(out.find("flushver 52: was " + v + " now " + v + " queued 2 kept 2 daemon " + v + "\n"),
            std::string::npos)
      << out;
}

TEST_F(InodeReadNode, MutatedImagesGetACodeAndTheDiskInodeStays) {
  const std::string out = adm("test inode fuzz fs1 11 400").out;
  EXPECT_NE(out.find("inode fuzz seed 11 rounds 400 inode 3\n"), std::string::npos) << out << node.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("read: accepted (\\d+) refused (\\d+); merge: merged (\\d+)")))
      << out;
  EXPECT_EQ(std::stoi(m[1].str()) + std::stoi(m[2].str()), 400);
  EXPECT_GT(std::stoi(m[2].str()), 0);
  EXPECT_GT(std::stoi(m[3].str()), 0);
  EXPECT_NE(out.find(" other 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  reread err 0\n"), std::string::npos) << out;
  EXPECT_NE(read("3").find("mode 040755 nlink 2 gen 0x00000001\n"), std::string::npos);
}

// A read waits for the flush flag that another thread holds, and reads the
// inode only once that thread has let the flag go.
TEST_F(InodeReadNode, AReadWaitsForTheFileFlushFlag) {
  const std::string out = adm("test inode flushflag fs1 3").out;
  EXPECT_EQ(out, "inode flushflag 3: err 0 waited 1 read-while-held 0 from inode file\n") << out << node.log();
  // The flag is free again.
  EXPECT_NE(read("3").find("inode 3: err 0 from inode file\n"), std::string::npos);
}

// The online check's walks of the cached files: the quiescing waits out a
// flush in progress, the record of the space in memory locks each file in
// use and reports what it holds; both leave the files usable.
TEST_F(InodeReadNode, TheChecksWalksWaitOutAFlushAndReportTheSpaceHeld) {
  std::string out = adm("test inode fakesync fs1 3").out;
  EXPECT_EQ(out, "inode fakesync 3: err 0 waited 1\n") << out << node.log();
  out = adm("test inode incore fs1").out;
  EXPECT_EQ(out.rfind("inode incore fs1:", 0), 0u) << out;
  EXPECT_NE(out.find(" err 0 count "), std::string::npos) << out << node.log();
  EXPECT_NE(read("3").find("inode 3: err 0 from "), std::string::npos);
}

}  // namespace

namespace {

// fs1's close prepared while the cached root is left dirty, on a daemon
// whose sync writes nothing back: the close itself flushes the file before
// it forces the log, unless the file system has panicked, which the
// prepare then answers with 666.
struct CloseDirtyRow {
  const char* name;
  bool panic;
  int prepare;
  bool flushed;
};

const CloseDirtyRow CloseDirtyRows[] = {
    {"TheDirtyFileIsFlushed", false, 0, true},
    {"APanickedFileSystemLeavesItAsItIs", true, 666, false},
};

class CloseDirty : public InodeReadNode, public testing::WithParamInterface<CloseDirtyRow> {
 protected:
  std::map<std::string, std::string> daemonEnv() const override {
    return {{"ORVO_TEST_FAIL_STEP", "syncFS"}, {"ORVO_TEST_FAIL_CODE", "5"}};
  }
};

TEST_P(CloseDirty, ThePrepareFlushesWhatTheSyncLeftDirty) {
  const CloseDirtyRow& row = GetParam();
  ASSERT_NE(read("3").find("inode 3: err 0 from inode file\n"), std::string::npos) << node.log();
  const std::string out =
      adm(std::string("test inode closedirty fs1 3 2000000000") + (row.panic ? " panic" : "")).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("inode closedirty 3: dirty ([0-9]+) prepare (-?[0-9]+) dirty ([0-9]+)\n")))
      << out << node.log();
  EXPECT_NE(m[1].str(), "0") << out;
  EXPECT_EQ(std::stoi(m[2].str()), row.prepare) << out << node.log();
  EXPECT_EQ(m[3].str() == "0", row.flushed) << out << node.log();
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

INSTANTIATE_TEST_SUITE_P(Rows, CloseDirty, testing::ValuesIn(CloseDirtyRows),
                         [](const testing::TestParamInfo<CloseDirtyRow>& i) { return std::string(i.param.name); });

}  // namespace
