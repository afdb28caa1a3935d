// fs1's allocation summary file on three real daemons: made by the
// manager once fs1 is opened for allocation there and its recovery is
// complete (its inode in the descriptor on every node, its header in the
// manager's dump), rewritten from the manager's region table at a sync
// period, and read by the next manager after the manager's node is killed:
// the survivors' regions get their free space from the file, and the next
// manager's own periods rewrite it. A record
// broken on the disk makes the next read fail, and the file is refilled.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "pagemgr/MappedRange.h"
#include "classes/basic/ByteOrder.h"
#include "fs/allocmgr/AllocSumFileFormat.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;
constexpr uint64_t DiskBytes = 256u << 20;

// A region's record in the summary dump: status and free counts.
struct SumRecord {
  std::string stat;
  long long data = 0;
  long long meta = 0;
};

class ClusterAllocSumFileTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(pool_.ok());
    registerStoragePool(&pool_.pool);
    registered_ = true;
    ASSERT_NO_FATAL_FAILURE(startWithHeldFs1(Nodes, Disks, DiskBytes));
    // The manager's inode allocation map opened under log group 0, which
    // the creation of the file logs in.
    mgr_ = fs1Manager(Nodes);
    ASSERT_GE(mgr_, 0);
    const std::string fc = vlexadm(mgr_, {"test", "filecreate fs1 query 0"});
    ASSERT_NE(fc.find("query 0: map"), std::string::npos) << fc;
    for (int i = 0; i < Nodes; i++) {
      const std::string out = vlexadm(i, {"test", "openfs", "fs1"});
      ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(i);
    }
  }
  void TearDown() override {
    Fs1ClusterTest::TearDown();
    if (registered_) unregisterStoragePool(SharedPoolId);
  }

  std::string allocblocks(int node, const std::string& ops) { return vlexadm(node, {"test", "allocblocks fs1 " + ops}); }

  // The summary file's inode as node i's descriptor names it.
  int sumInode(int i) {
    const std::string d = vlexadm(i, {"dump", "stripe"});
    std::smatch m;
    if (!std::regex_search(d, m, std::regex("allocation summary file inode: (-?\\d+)\n"))) return -2;
    return std::stoi(m[1].str());
  }

  // The manager's summary records ("allocmgr all").
  std::map<int, SumRecord> sumRecords(int mgr, std::string* all = nullptr) {
    const std::string d = vlexadm(mgr, {"dump", "allocmgr all"});
    if (all != nullptr) *all = d;
    std::map<int, SumRecord> out;
    const std::regex row("   regNo (\\d+) stat (\\S+) free d (-?\\d+) m (-?\\d+)\n");
    for (auto it = std::sregex_iterator(d.begin(), d.end(), row); it != std::sregex_iterator(); ++it)
      out[std::stoi((*it)[1].str())] = {(*it)[2].str(), std::stoll((*it)[3].str()), std::stoll((*it)[4].str())};
    return out;
  }

  // The manager's region table ("allocmgr all"): free data and metadata.
  std::map<int, std::pair<long long, long long>> regionSpace(int mgr) {
    const std::string d = vlexadm(mgr, {"dump", "allocmgr all"});
    std::map<int, std::pair<long long, long long>> out;
    const std::regex row("\n  regNo (\\d+) own \\S+ .*? free d (-?\\d+) m (-?\\d+)");
    for (auto it = std::sregex_iterator(d.begin(), d.end(), row); it != std::sregex_iterator(); ++it)
      out[std::stoi((*it)[1].str())] = {std::stoll((*it)[2].str()), std::stoll((*it)[3].str())};
    return out;
  }

  // Whether the manager's summary records (*recs) hold its region table's
  // figures and its summary work is done; why not in *why.
  bool recordsFollowTable(int mgr, std::map<int, SumRecord>* recs, std::string* why) {
    *recs = sumRecords(mgr);
    const auto table = regionSpace(mgr);
    if (recs->empty() || table.size() != recs->size()) {
      *why = "no records";
      return false;
    }
    for (const auto& [r, space] : table) {
      const SumRecord& rec = (*recs)[r];
      if (rec.data != (space.first & 0xFFFFFFFF) || rec.meta != (space.second & 0xFFFFFFFF)) {
        *why = "region " + std::to_string(r) + " record " + std::to_string(rec.data) + " table " +
               std::to_string(space.first);
        return false;
      }
    }
    return state(mgr) == 2;
  }

  int state(int mgr) { return stateIn(vlexadm(mgr, {"dump", "allocmgr"})); }
  static int stateIn(const std::string& d) {
    std::smatch m;
    return std::regex_search(d, m, std::regex("  sumFileState (\\d)\n")) ? std::stoi(m[1].str()) : -1;
  }

  // Every node granted every third region from its own index under its
  // own log group, the manager's recovery taken to complete by its sync
  // periods: the file is made then.
  int startWithSumFile() {
    const int mgr = mgr_;
    for (int i = 0; i < Nodes; i++) {
      const std::string g = std::to_string((i - mgr + Nodes) % Nodes);
      const std::string out = allocblocks(i, "log " + g + " grant 3 " + std::to_string(i) + " 0");
      EXPECT_NE(out.find("grant: err 0 regions"), std::string::npos) << out;
    }
    std::string out;
    EXPECT_TRUE(eventually([&] {
      out = allocblocks(mgr, "amsync 60");
      return out.find("state RecoveryComplete") != std::string::npos && sumInode(mgr) > 0 && state(mgr) == 2;
    }, 300000ms)) << out << vlexadm(mgr, {"dump", "allocmgr"}) << oc.log(mgr);
    return mgr;
  }

  // Every copy on the disk files of block 0 of a summary file of regions
  // regions (its header found at a sector boundary): region 0's record
  // changed, its checksum no longer right. The copies broken.
  int breakFirstRecord(uint32_t regions) {
    int found = 0, broken = 0;
    scanFirstBlock(regions, &found, &broken, true);
    return found;
  }

  // The copies of block 0 whose first record is whole and broken; with
  // doBreak each whole one is broken.
  void scanFirstBlock(uint32_t regions, int* whole, int* broken, bool doBreak = false) {
    *whole = *broken = 0;
    constexpr size_t Chunk = 1 << 20;
    std::vector<char> buf(Chunk + AllocSumHeaderBytes + AllocSumRecordBytes);
    for (const std::string& path : disks_) {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      for (uint64_t at = 0; f; at += Chunk) {
        f.seekg(std::streamoff(at));
        f.read(buf.data(), std::streamsize(buf.size()));
        const size_t got = size_t(f.gcount());
        f.clear();
        if (got < size_t(AllocSumHeaderBytes + AllocSumRecordBytes)) break;
        for (size_t o = 0; o + AllocSumHeaderBytes + AllocSumRecordBytes <= got && o < Chunk; o += 512) {
          AllocSumHeader h;
          if (!decodeAllocSumHeader(buf.data() + o, &h) || h.magic != AllocSumMagic || h.blockNo != 0 ||
              h.totalRecords != regions)
            continue;
          AllocSumRecord rec;
          if (!decodeAllocSumRecord(buf.data() + o + AllocSumHeaderBytes, &rec)) {
            ++*broken;
            continue;
          }
          ++*whole;
          if (!doBreak) continue;
          char byte = char(buf[o + AllocSumHeaderBytes + 15] ^ 0x01);  // free data's last byte
          f.seekp(std::streamoff(at + o + AllocSumHeaderBytes + 15));
          f.write(&byte, 1);
          f.flush();
        }
        if (got < buf.size()) break;
      }
    }
  }

  MappedPool pool_{SharedPoolId, 64 * ContigStoragePoolAllocator::SliceSize, ContigStoragePoolAllocator::SliceSize};
  bool registered_ = false;
  int mgr_ = -1;
};

TEST_F(ClusterAllocSumFileTest, TheManagerMakesTheFileAndEveryNodeLearnsItsInode) {
  const int mgr = startWithSumFile();
  ASSERT_GE(mgr, 0);
  const int ino = sumInode(mgr);
  ASSERT_GT(ino, 0);
  for (int i = 0; i < Nodes; i++) EXPECT_TRUE(eventually([&] { return sumInode(i) == ino; }, 300000ms)) << i;
  std::string all;
  const std::map<int, SumRecord> recs = sumRecords(mgr, &all);
  EXPECT_NE(all.find("\nAllocSumFile header info:\n  magic 0xA0509010 free_inodes "), std::string::npos) << all;
  EXPECT_FALSE(recs.empty()) << all;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
}

}  // namespace

namespace {

// The survivors' nodes after node dead.
std::vector<int> others(int dead) {
  std::vector<int> v;
  for (int i = 0; i < Nodes; i++)
    if (i != dead) v.push_back(i);
  return v;
}

TEST_F(ClusterAllocSumFileTest, ASyncRewritesTheFileAndTheNextManagerReadsItAfterATakeoverAndRewritesIt) {
  const int mgr = startWithSumFile();
  ASSERT_GE(mgr, 0);
  // Each node's regions given figures of their own.
  for (int i = 0; i < Nodes; i++) {
    const std::string out = allocblocks(i, "alloc " + std::to_string(20 * (i + 1)) + " 32 1 4 sync 18 flush");
    EXPECT_NE(out.find("alloc: err 0 done "), std::string::npos) << out;
  }
  // A sync period writes the table into the file: the records follow the
  // regions' figures.
  std::map<int, SumRecord> before;
  std::string why;
  EXPECT_TRUE(eventually([&] {
    allocblocks(mgr, "amsync 60");
    return recordsFollowTable(mgr, &before, &why);
  }, 300000ms)) << why << vlexadm(mgr, {"dump", "allocmgr all"});
  long long survivorsSpace = 0;
  for (const auto& [r, rec] : before)
    if (r % Nodes != mgr) survivorsSpace += rec.data;
  EXPECT_GT(survivorsSpace, 0);

  ASSERT_EQ(fx.killNode(mgr), E_OK);
  const std::vector<int> rest = others(mgr);
  int next = -1;
  ASSERT_TRUE(eventually([&] {
    for (int i : rest)
      if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos) next = i;
    return next >= 0;
  }, 300000ms));
  // The new manager read the file at its recovery: the survivors' regions
  // have the space the file gave them.
  std::map<int, SumRecord> read;
  std::string dumped;
  EXPECT_TRUE(eventually([&] {
    read = sumRecords(next, &dumped);
    return read.size() == before.size() && stateIn(dumped) == 2;
  }, 300000ms)) << dumped << oc.log(next);
  for (const auto& [r, rec] : before) {
    if (r % Nodes == mgr) continue;
    EXPECT_EQ(read[r].data, rec.data) << "region " << r;
    EXPECT_EQ(read[r].meta, rec.meta) << "region " << r;
  }
  // The next manager's own sync periods rewrite the file from its table:
  // the survivors' new figures go into it.
  for (int i : rest) {
    const std::string out = allocblocks(i, "alloc " + std::to_string(10 * (i + 1)) + " 32 1 4 sync 18 flush");
    EXPECT_NE(out.find("alloc: err 0 done "), std::string::npos) << out;
  }
  std::map<int, SumRecord> after;
  EXPECT_TRUE(eventually([&] {
    allocblocks(next, "amsync 60");
    if (!recordsFollowTable(next, &after, &why)) return false;
    for (const auto& [r, rec] : after)
      if (r % Nodes != mgr && rec.data != read[r].data) return true;
    why = "the survivors' records are those read";
    return false;
  }, 300000ms)) << why << vlexadm(next, {"dump", "allocmgr all"}) << oc.log(next);
  EXPECT_EQ(oc.log(next).find("Allocation summary file of"), std::string::npos) << oc.log(next);
  for (int i : rest) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
}

}  // namespace

namespace {

TEST_F(ClusterAllocSumFileTest, ABrokenRecordOnDiskIsFoundAtTheTakeoverAndTheFileIsRefilled) {
  const int mgr = startWithSumFile();
  ASSERT_GE(mgr, 0);
  const int regions = int(sumRecords(mgr).size());
  ASSERT_GT(regions, 0);
  EXPECT_GT(breakFirstRecord(uint32_t(regions)), 0);
  ASSERT_EQ(fx.killNode(mgr), E_OK);
  const std::vector<int> rest = others(mgr);
  int next = -1;
  ASSERT_TRUE(eventually([&] {
    for (int i : rest)
      if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos) next = i;
    return next >= 0;
  }, 300000ms));
  // The read finds the record's checksum wrong and uses none of the file;
  // the start-up of the file-system manager refills it.
  EXPECT_TRUE(eventually([&] {
    return oc.log(next).find("Allocation summary file of orvotest:fs1 is not usable: error 22.") !=
           std::string::npos;
  }, 300000ms)) << oc.log(next);
  // Refilled while the new manager's recovery is not complete: every
  // record failed, without space, until a sync period writes the table.
  std::string all;
  EXPECT_TRUE(eventually([&] {
    const std::map<int, SumRecord> recs = sumRecords(next, &all);
    if (recs.size() != size_t(regions) || stateIn(all) != 2) return false;
    for (const auto& [r, rec] : recs)
      if (rec.stat.find('F') == std::string::npos || rec.data != 0 || rec.meta != 0) return false;
    return true;
  }, 300000ms)) << all << oc.log(next);
  // On the disks every copy of the first block is whole again.
  int whole = 0, broken = 0;
  scanFirstBlock(uint32_t(regions), &whole, &broken);
  EXPECT_GT(whole, 0);
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(oc.log(next).find("could not be refilled"), std::string::npos) << oc.log(next);
  for (int i : rest) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
}

}  // namespace
