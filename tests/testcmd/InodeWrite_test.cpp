// A file's inode on fs1 written back by a running daemon through "test
// inodewrite": the cached state a command builds is written into the live
// inode file, flags are forced into the stored record, the replication is
// changed, and every result is read back from disk. Inode 50 is a free
// record of block 0 of the inode file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/InodeFormat.h"
#include "pagemgr/MappedRange.h"
#include "tests/fs/LaidOutMap.h"
#include "vlexd/Fs1Node.h"

namespace {

constexpr int Sector = 512;
constexpr int InodeSize = 512;
constexpr int Ino = 50;
// The stored inode's header; the block addresses follow it.
constexpr size_t HeaderBytes = sizeof(InodeHeaderRec);

struct Row {
  const char* what;
  const char* ops;
  std::vector<const char*> lines;
};

class InodeWrite : public Fs1Node {
 protected:
  std::string run(const std::string& ops) { return adm("test inodewrite fs1 " + std::to_string(Ino) + " " + ops).out; }
  void check(const Row* rows, size_t n) {
    for (size_t i = 0; i < n; i++) {
      const std::string out = run(rows[i].ops);
      for (const char* line : rows[i].lines)
        EXPECT_NE(out.find(line), std::string::npos) << rows[i].what << ": " << line << "\n" << out;
    }
  }

  // The subblocks the block allocation map on fs1's disk files holds in
  // use, as (disk number, first sector), its records checked as read.
  std::set<std::pair<int, int64_t>> inUseOnDisk() {
    // The descriptor's read takes its buffers from the shared pool.
    MappedPool pool{SharedPoolId, 64 * ContigStoragePoolAllocator::SliceSize, ContigStoragePoolAllocator::SliceSize};
    EXPECT_TRUE(pool.ok());
    registerStoragePool(&pool.pool);
    const std::set<std::pair<int, int64_t>> out = readInUse();
    unregisterStoragePool(SharedPoolId);
    return out;
  }
  std::set<std::pair<int, int64_t>> readInUse() {
    laidout::LaidOut l;
    for (int i = 1; i <= 3; i++) l.paths.push_back(node.root() + "/disks/fs1.d" + std::to_string(i));
    std::set<std::pair<int, int64_t>> out;
    EXPECT_EQ(l.readDesc(), E_OK);
    if (l.d->nDiskDataItems != 3) return out;
    for (int i = 0; i < l.d->nDiskDataItems; i++) l.used.emplace_back(size_t(l.d->diskDataPP[i]->nSectors), false);
    const int sectors = l.d->subblockSize / l.d->sectorSize;
    l.readMap([&](int64_t, int disk, int64_t s, bool free) {
      if (!free) out.emplace(disk + 1, s * sectors);
    });
    return out;
  }

  // The inode's record on each replica of block 0 of the inode file.
  std::vector<std::string> replicas() {
    const std::string desc = adm("test readdesc " + node.root() + "/disks/fs1.d1").out;
    std::smatch m;
    std::vector<std::string> out;
    if (!std::regex_search(desc, m, std::regex("inode 0: (\\d+):(\\d+) (\\d+):(\\d+)\n"))) {
      ADD_FAILURE() << desc;
      return out;
    }
    for (int k = 0; k < 2; k++) {
      const std::string file = node.root() + "/disks/fs1.d" + m[1 + 2 * k].str();
      std::string s(InodeSize, '\0');
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(pread(fd, s.data(), s.size(), off_t(std::stoll(m[2 + 2 * k].str()) + Ino) * Sector),
                ssize_t(InodeSize));
      close(fd);
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(InodeWrite, TheCachedStateIsWhatTheStoredInodeHolds) {
  const Row rows[] = {
      {"a direct file with one two-replica block", "init 1 size 100 0 0 1 ptr 0 1 4000 ptr 1 2 4000 dirty write disk",
       {"write: err 0 dirty 0\n", "flags 0x00 status 1 level 1 size 100 full 0 sum ok\n"}},
      {"a deleted inode: level 0, no sizes", "init 2 size 8192 0 1 0 ptr 0 1 4000 delete write disk",
       {"write: err 0", "status 0 level 0 size 0 full 0 sum ok\n"}},
      {"entry 2 past block 0's pointer may hold an address",
       "init 1 size 100 0 0 1 ptr 0 1 4000 ptr 2 1 4100 write", {"write: err 0"}},
      {"entry 3 may not, and nothing is written; its dirty count stays",
       "init 1 write size 100 0 0 1 ptr 3 1 4100 dirty write disk",
       {"write: err 214 dirty 1\n", "level 1 size 0 full 0 sum ok\n"}},
      {"unless marked S", "init 1 size 100 0 0 1 ptrs 3 1 4100 write", {"write: err 0"}},
      {"a change made while the inode is written keeps it dirty", "init 1 dirty race disk",
       {"race: err 0 dirty 1\n", "sum ok\n"}},
      // The flag forced onto the disk meanwhile is merged before the write
      // is repeated, so the write does not take it back.
      {"a record moved underneath: the flags merged, written again",
       "init 1 write flag 0x04 init 1 stale write disk", {"write: err 0", "flags 0x04 status 1 level 1 size 0"}},
  };
  check(rows, std::size(rows));
  // Both replicas hold the same record.
  run("init 1 size 100 0 0 1 ptr 0 1 4000 write");
  const std::vector<std::string> r = replicas();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0] == r[1]);
}

TEST_F(InodeWrite, FlagsAreForcedIntoTheStoredRecordOnce) {
  const Row rows[] = {
      {"illReplicated forced: its byte on disk", "init 1 write flag 0x02 disk",
       {"flag 0x02: err 0 cached 0x08 assigned 0x02 committed 0x02", "flags 0x08 status 1 level 1 size 0 full 0 sum ok"}},
      // Another generation in the cache would be refused by a record read;
      // set everywhere, nothing is read.
      {"flags set everywhere: nothing read or written", "init 1 write flag 0x02 gen 0x00070009 flag 0x02",
       {"flag 0x02: err 0 cached 0x08 assigned 0x02 committed 0x02"}},
      {"a record of another generation: 214 and nothing written",
       "init 1 write gen 0x00070009 flag 0x04 disk", {"flag 0x04: err 214", "flags 0x00 status 1"}},
      {"generations compared by their low half when a high half is zero",
       "init 1 write disk gen 0x00010000 flag 0x04", {"disk: err 0 gen 0x00000000 ", "flag 0x04: err 0 "}},
      {"the flags set by a write are committed with it", "init 1 cflag 0x11 write",
       {"write: err 0"}},
      {"a refresh never clears a cached flag", "init 1 write cflag 0x04 refresh",
       {"refresh: err 0 cached 0x04 assigned 0x04"}},
      {"a refresh merges the stored flags", "init 1 write flag 0x10 init 1 refresh",
       {"refresh: err 0 cached 0x01 assigned 0x10 committed 0x00"}},
      {"truncated to 0: every flag cleared", "init 1 write flag 0x1F trunc",
       {"trunc: dirtied 1 cached 0x00 assigned 0x00 committed 0x00"}},
      {"truncated, not empty, level 1: metaUpdateMiss alone cleared",
       "init 1 size 100 0 0 1 write flag 0x1F trunc", {"trunc: dirtied 1 cached 0x1E assigned 0x0F committed 0x0F"}},
      {"truncated, not empty, level 2: nothing cleared", "init 2 size 100 0 0 1 write flag 0x1F trunc",
       {"trunc: dirtied 0 cached 0x1F assigned 0x1F committed 0x1F"}},
  };
  check(rows, std::size(rows));
}

TEST_F(InodeWrite, ReplicationChangesByTheirReasons) {
  const Row rows[] = {
      {"all four kept", "init 1 repl 0 0 0 0", {"repl: err 0 reason 0 0 0 replicas 2 2 2 2"}},
      {"a current data count above the maximum", "init 1 repl 3 0 0 0", {"repl: err 22 reason 3 1 2 "}},
      {"a maximum data count above the allowed", "init 1 repl 0 3 0 0", {"repl: err 22 reason 4 1 2 "}},
      {"the maximum below the kept current count", "init 1 repl 0 1 0 0", {"repl: err 22 reason 4 2 2 "}},
      {"a current metadata count above the maximum", "init 1 repl 0 0 3 0", {"repl: err 22 reason 1 1 2 "}},
      {"a maximum metadata count above the allowed", "init 1 repl 0 0 0 3", {"repl: err 22 reason 2 1 2 "}},
      {"a new maximum of a file with data", "init 1 size 100 0 0 1 repl 1 1 0 0", {"repl: err 22 reason 5 0 0 "}},
      {"an empty file's maxima: the pointer counts follow", "init 1 repl 1 1 1 1",
       {"repl: err 0 reason 0 0 0 replicas 1 1 1 1 ptrs 68 68 "}},
      {"fewer data replicas of a file with data: three flags, written", "init 1 size 100 0 0 1 ptr 0 1 4000 repl 1 0 0 0 disk strict",
       {"repl: err 0 reason 0 0 0 replicas 1 2 2 2", "cached 0x1C assigned 0x07", "flags 0x1C status 1 level 1 size 100",
        "strict: 0\n"}},
      {"unbalanced alone: placement less strict", "init 1 cflag 0x04 strict", {"strict: 1\n"}},
      {"no problem: strict", "init 1 strict", {"strict: 2\n"}},
  };
  check(rows, std::size(rows));
}

// fs1 with its three disks in one failure group: one replica by default,
// and no more replicas than failure groups.
class InodeWriteOneFailureGroup : public InodeWrite {
 protected:
  std::string layoutFlags() const override { return "-f"; }
};

TEST_F(InodeWriteOneFailureGroup, MoreReplicasThanFailureGroupsAreRefused) {
  const Row rows[] = {
      {"two data replicas", "init 1 repl 2 0 0 0", {"repl: err 22 reason 6 1 1 replicas 1 2 1 2 "}},
      {"two metadata replicas", "init 1 repl 0 0 2 0", {"repl: err 22 reason 6 1 1 replicas 1 2 1 2 "}},
  };
  check(rows, std::size(rows));
}

TEST_F(InodeWrite, TheAddressesOfCachedMetadataNotOnDisk) {
  const Row rows[] = {
      {"a clean direct file holds none", "init 1 size 100 0 0 1 ptr 0 1 4000 ptr 1 2 4000 incore",
       {"incore: err 0 count 0\n"}},
      {"a dirty one its block with the last block's subblocks",
       "init 1 size 100 0 0 1 ptr 0 1 4000 ptr 1 2 4000 pdirty incore", {"incore: 1:4000 2:4000 (1) err 0 count 1\n"}},
      {"clean indirect blocks: their own addresses alone", "init 2 size 100 0 0 1 ptr 0 1 5000 leaf 0 1 6000 leaf 1 2 6100 incore",
       {" 1:6000 (", " 2:6100 (", " err 0 count 2\n"}},
  };
  check(rows, std::size(rows));
}

// With the file system's log open a force writes the whole cached inode
// when a record of the inode is live in the log (a logged change pending,
// or the begin record of this very write), and the write's end takes the
// inode's logger off the log's list; with none, as for the metanode's
// force for another node with nothing pending, only the flag byte is
// rewritten and the stored size stays what it was.
TEST_F(InodeWrite, UnderTheLogAForceWritesTheWholeInodeOnlyForALiveRecord) {
  const Row rows[] = {
      // The next row opens the log again.
      {"a log left open goes with the command", "init 1 write log flag 0x02", {"log: err 0\n", "flag 0x02: err 0 "}},
      {"a local force: its begin record is live, the whole inode",
       "init 1 write size 100 0 0 1 log flag 0x04 logger unlog disk",
       {"log: err 0\n", "flag 0x04: err 0 ", "logger: listed 0 pending 0\n", "unlog: err 0 replay 0\n",
        "flags 0x04 status 1 level 1 size 100 full 0 sum ok\n"}},
      {"for another node, nothing pending: the flag byte alone",
       "init 1 write size 100 0 0 1 log mflag 0x04 1 logger unlog disk",
       {"mflag 0x04 1: err 0 ", "logger: listed 0 pending 0\n", "unlog: err 0 replay 0\n",
        "flags 0x04 status 1 level 1 size 0 full 0 sum ok\n"}},
      {"for another node, an update pending: the whole inode, the logger off the list",
       "init 1 write size 100 0 0 1 log update logger mflag 0x04 1 logger unlog disk",
       {"update: err 0\n", "logger: listed 1 pending 1\n", "mflag 0x04 1: err 0 ", "logger: listed 0 pending 0\n",
        "unlog: err 0 replay 0\n", "flags 0x04 status 1 level 1 size 100 full 0 sum ok\n"}},
      {"an update left pending: written with the inode as the log closes",
       "init 1 write size 100 0 0 1 log update unlog logger disk",
       {"unlog: err 0 replay 0\n", "logger: listed 0 pending 0\n", "flags 0x00 status 1 level 1 size 100 full 0 sum ok\n"}},
      {"a missed replica's flag for a log wrap: the whole inode",
       "init 1 write size 100 0 0 1 log missed 0x10 unlog disk",
       {"missed 0x10: err 0 ", "unlog: err 0 replay 0\n", "flags 0x01 status 1 level 1 size 100 full 0 sum ok\n"}},
  };
  check(rows, std::size(rows));
}

// Every cut leaves each replica's record as it was before or as after the
// change, its checksum good, and once the record's writes have landed, as
// after; the log's begin record, replayed, makes the replicas equal. A flag
// forced for a log wrap or for another node logs none, and its replicas may
// differ meanwhile.
TEST_F(InodeWrite, ACrashAfterAnyDiskWriteLeavesTheRecordBeforeOrAfter) {
  const struct {
    const char* ops;
    bool mayDiffer;
    const char* after;  // the stored record once the change is whole
  } rows[] = {
      {"init 1 size 100 0 0 1 alloc 0 alloc 1 crash write disk", false, "flags 0x00 status 1 level 1 size 100"},
      {"init 1 crash flag 0x02 disk", false, "flags 0x08 status 1 level 1 size 0"},
      {"init 1 crash missed 0x10 disk", true, "flags 0x01 status 1 level 1 size 0"},
      {"init 1 crash mflag 0x04 disk", true, "flags 0x04 status 1 level 1 size 0"},
      // A dirty cached file taken out of the cache: by a steal, and by the
      // console's steal.
      {"cache init 1 size 100 0 0 1 crash steal disk", false, "flags 0x00 status 1 level 1 size 100"},
      {"cache init 1 size 100 0 0 1 crash teststeal disk", false, "flags 0x00 status 1 level 1 size 100"},
  };
  const std::regex line("crash (\\w+): writes (\\d+) cuts (\\d+) torn (\\d+) before (\\d+) after (\\d+) differ (\\d+) faults (\\d+)\n");
  for (const auto& r : rows) {
    const std::string out = run(r.ops);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, line)) << r.ops << "\n" << out;
    const auto n = [&](int i) { return std::stoi(m[i].str()); };
    EXPECT_EQ(n(8), 0) << r.ops << "\n" << out;
    // Both replicas' record writes and the log's.
    EXPECT_GE(n(2), 2) << r.ops << "\n" << out;
    EXPECT_GE(n(5), 1) << r.ops << "\n" << out;
    EXPECT_GE(n(6), 1) << r.ops << "\n" << out;
    if (!r.mayDiffer) {
      EXPECT_EQ(n(7), 0) << r.ops << "\n" << out;
    }
    EXPECT_NE(out.find(r.after), std::string::npos) << r.ops << "\n" << out;
    const std::vector<std::string> rep = replicas();
    ASSERT_EQ(rep.size(), 2u);
    EXPECT_TRUE(rep[0] == rep[1]) << r.ops;
  }
}

// A file whose inode names blocks the allocation map gave, taken out of
// the cache by a steal and by the console's steal, cut after every write
// and replayed: past the header each replica holds the block addresses a
// plain write of the same inode stores, none without them, and the map on
// the disks holds every named block in use, after each cut (the harness's
// check) and as the disk files hold it at the end.
TEST_F(InodeWrite, AStolenFileKeepsTheBlocksItsInodeNames) {
  const std::string file = "init 1 size 100 0 0 1";
  const auto tails = [&] {
    std::vector<std::string> out;
    for (const std::string& r : replicas()) out.push_back(r.substr(HeaderBytes));
    return out;
  };
  run(file + " write");
  const std::vector<std::string> none = tails();
  const std::regex clean(
      "crash \\w+: writes \\d+ cuts \\d+ torn \\d+ before \\d+ after \\d+ differ 0 faults 0\n");
  const std::regex given("alloc (\\d): err 0 at (\\d+):(\\d+)\n");
  for (const char* change : {"steal", "teststeal"}) {
    SCOPED_TRACE(change);
    run("init 1 write");
    const std::string out = run("cache " + file + " alloc 0 alloc 1 crash " + change + " disk");
    EXPECT_TRUE(std::regex_search(out, clean)) << out;
    EXPECT_NE(out.find("flags 0x00 status 1 level 1 size 100 full 0 sum ok\n"), std::string::npos) << out;
    const std::vector<std::string> after = tails();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after, none);
    // The two replicas of block 0 on two disks, written by a plain write.
    std::string ptrs;
    std::vector<std::string> disks;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), given); it != std::sregex_iterator(); ++it) {
      ptrs += " ptr " + (*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str();
      disks.push_back((*it)[2].str());
    }
    ASSERT_EQ(disks.size(), 2u) << out;
    EXPECT_NE(disks[0], disks[1]) << out;
    // The map the disk files hold, read without the daemon: both in use.
    const std::set<std::pair<int, int64_t>> inUse = inUseOnDisk();
    for (auto it = std::sregex_iterator(out.begin(), out.end(), given); it != std::sregex_iterator(); ++it)
      EXPECT_TRUE(inUse.count({std::stoi((*it)[2].str()), std::stoll((*it)[3].str())})) << (*it)[0].str();
    run(file + ptrs + " write");
    EXPECT_EQ(tails(), after);
  }
}

TEST_F(InodeWrite, APanickedFileSystemWritesNothing) {
  run("init 1 size 100 0 0 1 write");
  const std::vector<std::string> before = replicas();
  ASSERT_EQ(before.size(), 2u);
  const std::string out = run("init 1 size 200 0 0 1 panic write");
  EXPECT_NE(out.find("write: err 666"), std::string::npos) << out;
  EXPECT_TRUE(replicas() == before);
}

TEST_F(InodeWrite, AMissedUpdateThatCannotBeRecordedPanicsTheFileSystem) {
  const std::string out = run("init 1 write gen 0x00070009 missed 0x10 write");
  EXPECT_NE(out.find("missed 0x10: err 666"), std::string::npos) << out;
  EXPECT_NE(out.find("write: err 666"), std::string::npos) << out;
}

}  // namespace
