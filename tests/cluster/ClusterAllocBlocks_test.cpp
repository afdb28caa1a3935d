// Blocks allocated and freed at once on three real daemons, by four threads
// on each, in the regions of fs1 granted to it alone (every third region), through
// "test allocblocks": a checker over every node's held blocks, the regions
// its map owns, its "dealloc all" dump and the block allocation map file read from
// the disk files finds no subblock given twice or to two nodes, every held
// block in a region its node owns and in use in the map once the nodes have
// synced, each region owned by one node at most, and the map's free totals
// equal to a recount of its bits; the allocation manager, which gave the
// regions out, names the same owners. The same holds for the survivors
// when one node is killed meanwhile: the manager reclaims the dead node's
// regions once its log is replayed, and when the manager's own node dies,
// its successor rebuilds the owners from the survivors' reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "pagemgr/MappedRange.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/fs/LaidOutMap.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;
constexpr uint64_t DiskBytes = 256u << 20;

// A subblock of the file system: disk index and subblock on the disk.
using Subblock = std::pair<int, int64_t>;

class ClusterAllocBlocksTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(pool_.ok());
    registerStoragePool(&pool_.pool);
    registered_ = true;
    // Disks large enough that each node's regions hold what it allocates.
    ASSERT_NO_FATAL_FAILURE(startWithHeldFs1(Nodes, Disks, DiskBytes));
    for (int i = 0; i < Nodes; i++) {
      const std::string out = vlexadm(i, {"test", "openfs", "fs1"});
      ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(i);
    }
  }
  void TearDown() override {
    Fs1ClusterTest::TearDown();
    desc_.reset();
    if (registered_) unregisterStoragePool(SharedPoolId);
  }

  std::string allocblocks(int node, const std::string& ops) {
    return vlexadm(node, {"test", "allocblocks fs1 " + ops});
  }

  // The map file as the disks hold it: whether each subblock is in use.
  std::map<Subblock, bool> mapOnDisk() {
    laidout::LaidOut l;
    l.paths = disks_;
    std::map<Subblock, bool> inUse;
    const Errno rc = l.readDesc();
    EXPECT_EQ(rc, E_OK);
    if (rc != E_OK) return inUse;
    for (int i = 0; i < l.d->nDiskDataItems; i++)
      l.used.emplace_back(size_t(l.d->diskDataPP[i]->nSectors), false);
    l.readMap([&](int64_t, int disk, int64_t s, bool free) {
      const Subblock k{disk, s};
      // Replicas of one record agree.
      const auto [it, fresh] = inUse.emplace(k, !free);
      EXPECT_TRUE(fresh || it->second == !free) << "disk " << disk << " subblock " << s;
    });
    sps_ = l.d->subblockSize / l.d->sectorSize;
    desc_ = std::move(l.d);
    return inUse;
  }

  // A node's held blocks ("block D SECTOR N"), as subblocks.
  std::vector<Subblock> heldOf(const std::string& out) {
    std::vector<Subblock> v;
    const std::regex row("block (\\d+) (\\d+) (\\d+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator();
         ++it) {
      const int disk = std::stoi((*it)[1].str()) - 1;
      const int64_t first = std::stoll((*it)[2].str()) / sps_;
      for (int64_t k = 0; k < std::stoll((*it)[3].str()); k++) v.push_back({disk, first + k});
    }
    return v;
  }

  // The regions a node's map holds as its own ("owned R").
  static std::set<uint32_t> ownedIn(const std::string& out) {
    std::set<uint32_t> owned;
    const std::regex row("owned (\\d+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator();
         ++it)
      owned.insert(uint32_t(std::stoul((*it)[1].str())));
    return owned;
  }

  // The owner of each region as fs1's allocation manager on node mgr
  // knows it ("" for none).
  std::map<uint32_t, std::string> managerOwners(int mgr) {
    std::map<uint32_t, std::string> owners;
    const std::string all = vlexadm(mgr, {"dump", "allocmgr all"});
    const std::regex row("\n  regNo (\\d+) own (\\S+) ");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), row); it != std::sregex_iterator();
         ++it)
      owners[uint32_t(std::stoul((*it)[1].str()))] = (*it)[2].str()[0] == '<' ? "" : (*it)[2].str();
    return owners;
  }

  // The manager on node mgr gives each region of a node in nodes to that
  // node, and none to a node outside them.
  bool managerAgrees(int mgr, const std::vector<int>& nodes, std::string* why) {
    const std::map<uint32_t, std::string> owners = managerOwners(mgr);
    if (owners.empty()) {
      *why = "no regions dumped";
      return false;
    }
    std::set<std::string> alive;
    for (int i : nodes) {
      alive.insert(fx.address(i));
      for (uint32_t r : ownedIn(allocblocks(i, "owned"))) {
        const auto o = owners.find(r);
        if (o == owners.end() || o->second != fx.address(i)) {
          *why = "region " + std::to_string(r) + " of node " + std::to_string(i) +
                 " is the manager's " + (o == owners.end() ? "?" : o->second);
          return false;
        }
      }
    }
    for (const auto& [r, o] : owners)
      if (!o.empty() && alive.count(o) == 0) {
        *why = "region " + std::to_string(r) + " still of " + o;
        return false;
      }
    return true;
  }

  uint32_t regionOf(const Subblock& s) const {
    uint32_t region = 0;
    int64_t sub = 0;
    diskSector2AllocSubblk(s.second * sps_, s.first + 1, *desc_, &region, &sub);
    return region;
  }

  // Every node granted every third region from its own index.
  void grantEachItsOwn() {
    for (int i = 0; i < Nodes; i++) {
      // Its own log group too, under which its frees are logged.
      const std::string n = std::to_string(i);
      const std::string out = allocblocks(i, "log " + n + " grant 3 " + n + " 0");
      ASSERT_NE(out.find("log: err 0"), std::string::npos) << out;
      ASSERT_NE(out.find("grant: err 0 regions"), std::string::npos) << out;
    }
  }

  // The checker over the nodes' runs (outs[i] for node i, ending in
  // "print list") and the map file, against the map as it was before.
  // partitioned: the regions stayed with the nodes granted them; after the
  // manager's node died its regions may go to the survivors, and theirs
  // back to the manager.
  void check(const std::vector<int>& nodes, const std::string* outs,
             const std::map<Subblock, bool>& before, bool partitioned = true) {
    for (int i : nodes) {
      SCOPED_TRACE("node " + std::to_string(i));
      for (const char* step : {"alloc: err 0 done 120 ", "alloc: err 0 done 60 ",
                               "alloc: err 0 done 80 ", "sync: err 0", "flush: err 0"})
        EXPECT_NE(outs[i].find(step), std::string::npos) << step << "\n" << outs[i];
      EXPECT_EQ(outs[i].find("free: err 0 freed 0 "), std::string::npos) << outs[i];
    }
    const std::map<Subblock, bool> after = mapOnDisk();
    ASSERT_FALSE(after.empty());
    std::map<Subblock, int> holder;
    std::map<int, std::set<uint32_t>> ownedBy;
    for (int i : nodes) {
      ownedBy[i] = ownedIn(allocblocks(i, "owned"));
      const std::string dealloc = vlexadm(i, {"dump", "dealloc all"});
      EXPECT_NE(dealloc.find("Dealloc queue for stripe group"), std::string::npos);
      // Every node frees in its own regions: no free was dropped toward an
      // owner, dead or alive.
      std::smatch d;
      EXPECT_TRUE(std::regex_search(dealloc, d, std::regex("shipped \\d+ dropped (\\d+) ")) &&
                  d[1].str() == "0")
          << "node " << i << "\n" << dealloc;
      for (uint32_t r : ownedBy[i]) {
        if (partitioned) {
          EXPECT_EQ(int(r % Nodes), i) << "region " << r << " owned by node " << i;
        }
        for (const auto& [j, other] : ownedBy)
          if (j != i) {
            EXPECT_EQ(other.count(r), 0u) << "region " << r;
          }
      }
    }
    for (int i : nodes) {
      const std::vector<Subblock> held = heldOf(outs[i]);
      EXPECT_FALSE(held.empty()) << outs[i];
      for (const Subblock& s : held) {
        const auto [it, fresh] = holder.emplace(s, i);
        EXPECT_TRUE(fresh) << "disk " << s.first << " subblock " << s.second << " given to node "
                           << it->second << " and node " << i;
        // Without its manager's node the file system has a third of its
        // regions unknown to the new manager, whose status may then ask
        // the survivors to give regions back: a block stays allocated in
        // a region its node gave back.
        if (partitioned) {
          EXPECT_EQ(ownedBy[i].count(regionOf(s)), 1u) << "region " << regionOf(s) << " node " << i;
        }
        const auto m = after.find(s);
        ASSERT_NE(m, after.end()) << "disk " << s.first << " subblock " << s.second;
        EXPECT_TRUE(m->second) << "held by node " << i << " but free in the map: disk " << s.first
                               << " subblock " << s.second;
        const auto b = before.find(s);
        EXPECT_TRUE(b != before.end() && !b->second)
            << "given though in use before: disk " << s.first << " subblock " << s.second;
      }
    }
    // In the nodes' regions, outside the held blocks, the map is as
    // before: every free was applied once the node synced, nothing else
    // changed.
    for (const auto& [s, used] : after) {
      if (holder.count(s) != 0 ||
          std::find(nodes.begin(), nodes.end(), int(regionOf(s) % Nodes)) == nodes.end())
        continue;
      const auto b = before.find(s);
      ASSERT_NE(b, before.end());
      EXPECT_EQ(used, b->second) << "disk " << s.first << " subblock " << s.second;
    }
    for (int i : nodes) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
    // After a kill of its node the manager may still be moving.
    int mgr = -1;
    ASSERT_TRUE(eventually([&] {
      for (int i : nodes)
        if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos)
          mgr = i;
      return mgr >= 0;
    }, 300000ms));
    std::string why;
    EXPECT_TRUE(eventually([&] { return managerAgrees(mgr, nodes, &why); }, 300000ms))
        << why << "\n" << vlexadm(mgr, {"dump", "allocmgr all"});
    const std::string all = vlexadm(mgr, {"dump", "allocmgr all"});
    EXPECT_EQ(all.find("Missing Regions"), std::string::npos);
    // The manager's totals are what its regions' figures sum to.
    std::smatch t;
    ASSERT_TRUE(std::regex_search(all, t, std::regex("total freeDataSpace (-?\\d+) freeMetaSpace (-?\\d+) ")))
        << all;
    long long data = 0, meta = 0;
    const std::regex fig("\n  regNo \\d+ own \\S+ stat \\S* act -?\\d+ free d (-?\\d+) m (-?\\d+) ");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), fig); it != std::sregex_iterator(); ++it) {
      data += std::stoll((*it)[1].str());
      meta += std::stoll((*it)[2].str());
    }
    EXPECT_EQ(std::stoll(t[1].str()), data) << all;
    EXPECT_EQ(std::stoll(t[2].str()), meta) << all;
  }

  // Full blocks and fragments of data and metadata, part freed at once
  // and part through the dealloc queues, then more allocated into the
  // space the frees gave back.
  static constexpr const char* Run =
      "alloc 120 32 1 4 alloc 120 4 1 4 alloc 60 8 0 4 free 40 0 free 30 1 "
      "alloc 80 4 1 4 free 25 0 sync 18 flush print list";

  // Node fromManager places after fs1's manager is killed while the
  // others run.
  void killOneWhileTheOthersAllocate(int fromManager);

  MappedPool pool_{SharedPoolId, 64 * ContigStoragePoolAllocator::SliceSize,
                   ContigStoragePoolAllocator::SliceSize};
  bool registered_ = false;
  int sps_ = 16;
  std::unique_ptr<StripeGroupDesc> desc_;
};

TEST_F(ClusterAllocBlocksTest, ThreeNodesAllocateAndFreeAtOnceInTheirOwnRegions) {
  const std::map<Subblock, bool> before = mapOnDisk();
  ASSERT_FALSE(before.empty());
  ASSERT_NO_FATAL_FAILURE(grantEachItsOwn());
  std::string outs[Nodes];
  {
    std::vector<std::thread> t;
    for (int i = 0; i < Nodes; i++) t.emplace_back([&, i] { outs[i] = allocblocks(i, Run); });
    for (std::thread& th : t) th.join();
  }
  check({0, 1, 2}, outs, before);

  // The manager's sync periods, its clock moved a minute each: only fs1's
  // manager has one; recovery moves on to complete, and the owners stay.
  int mgr = -1;
  for (int i = 0; i < Nodes; i++) {
    const std::string out = allocblocks(i, "amsync 0");
    if (out.find("amsync: err 0 period -1\n") == std::string::npos) {
      EXPECT_EQ(mgr, -1) << out;
      mgr = i;
    }
  }
  ASSERT_GE(mgr, 0);
  std::string out;
  EXPECT_TRUE(eventually([&] {
    out = allocblocks(mgr, "amsync 60");
    return out.find("state RecoveryComplete") != std::string::npos;
  }, 300000ms)) << out << vlexadm(mgr, {"dump", "allocmgr all"});
  std::string why;
  EXPECT_TRUE(managerAgrees(mgr, {0, 1, 2}, &why)) << why;

  // Free space per disk, collected by the manager from every node's
  // regions: each node gets the same figures, and the regions stay with
  // their owners.
  const std::regex figures("freespace: err 0 disks (\\d+) full (\\d+) subblocks (\\d+) broken 0\n");
  std::string seen;
  for (int i = 0; i < Nodes; i++) {
    const std::string fs = allocblocks(i, "freespace 0");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fs, m, figures)) << fs << vlexadm(mgr, {"dump", "allocmgr all"}) << vlexadm(i, {"dump", "alloc all"});
    EXPECT_GT(std::stoll(m[2].str()), 0) << fs;
    if (i == 0) seen = m[0].str();
    EXPECT_EQ(m[0].str(), seen) << "node " << i;
  }
  EXPECT_TRUE(managerAgrees(mgr, {0, 1, 2}, &why)) << why;
}

// A node killed while the others allocate and free: the survivors' blocks
// and regions hold as before, whether it was fs1's manager or not.
TEST_F(ClusterAllocBlocksTest, TheSurvivorsHoldWhenANodeIsKilledMeanwhile) {
  killOneWhileTheOthersAllocate(1);
}
TEST_F(ClusterAllocBlocksTest, TheSurvivorsHoldWhenTheManagersNodeIsKilledMeanwhile) {
  killOneWhileTheOthersAllocate(0);
}

void ClusterAllocBlocksTest::killOneWhileTheOthersAllocate(int fromManager) {
  const std::map<Subblock, bool> before = mapOnDisk();
  ASSERT_FALSE(before.empty());
  ASSERT_NO_FATAL_FAILURE(grantEachItsOwn());
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const int victim = (mgr + fromManager) % Nodes;
  std::vector<int> rest;
  for (int i = 0; i < Nodes; i++)
    if (i != victim) rest.push_back(i);
  std::string outs[Nodes];
  {
    std::vector<std::thread> t;
    for (int i : rest) t.emplace_back([&, i] { outs[i] = allocblocks(i, Run); });
    t.emplace_back([&] {
      std::string out;
      // Its command dies with it.
      fx.runInNode(victim, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test",
                            "allocblocks fs1 alloc 100000 4 1 4"}, &out);
    });
    ASSERT_EQ(fx.killNode(victim), E_OK);
    for (std::thread& th : t) th.join();
  }
  // The victim may have died between the replicas of a map write; the
  // survivors may end before its failure is even seen. Its log's replay
  // makes the replicas agree again: the disks are read after it.
  for (int i : rest)
    EXPECT_TRUE(eventually([&] { return oc.log(i).find("Recovered 1 nodes.") != std::string::npos; },
                           300000ms))
        << oc.log(i);
  check(rest, outs, before, fromManager != 0);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The subblocks of every file the inode file holds, as the disk files
// hold them, each with the file's inode number: data blocks (the last one
// as its fragment) and indirect blocks, down every level of each tree.
std::map<Subblock, int> fileTrees(laidout::LaidOut& l) {
  std::map<Subblock, int> owner;
  const StripeGroupDesc& d = *l.d;
  const int das = d.diskAddrSize;
  const int sps = d.subblockSize / d.sectorSize;
  auto claim = [&](const RepDiskAddr& p, int subblocks, int ino) {
    for (int k = 0; k < p.nReplicas; k++) {
      const int disk = p.addrs[k].getDiskNum() - 1;
      const int64_t first = int64_t(p.addrs[k].getSector()) / sps;
      for (int64_t s = first; s < first + subblocks; s++) {
        const auto [it, fresh] = owner.emplace(Subblock{disk, s}, ino);
        EXPECT_TRUE(fresh) << "disk " << disk << " subblock " << s << " in files " << it->second
                           << " and " << ino;
      }
    }
  };
  const int indSubblocks = d.indirectBlockSize / d.subblockSize;
  int walkedIno = -1;  // the file whose tree is walked
  // The data blocks under a node of level lev (1: a leaf) holding n
  // pointers of r replicas each at area; *b the next data block number.
  std::function<void(const char*, int, int, int, int, const InodeHeaderRec&, int64_t*,
                     std::vector<std::pair<RepDiskAddr, int64_t>>*)>
      walk = [&](const char* area, int n, int lev, int dataR, int metaR, const InodeHeaderRec& h,
                 int64_t* b, std::vector<std::pair<RepDiskAddr, int64_t>>* data) {
        const int fanLeaf = indBlockEntries(d.indirectBlockSize, das) / dataR;
        const int fanInd = indBlockEntries(d.indirectBlockSize, das) / metaR;
        int64_t below = 1;  // data blocks under one pointer of this node
        for (int v = 1; v < lev; v++) below *= v == 1 ? fanLeaf : fanInd;
        for (int j = 0; j < n; j++) {
          RepDiskAddr p;
          p.getFromArray(area, j, lev == 1 ? dataR : metaR, das);
          if (!p.isOK()) {
            *b += below;
            continue;
          }
          if (lev == 1) {
            data->push_back({p, *b});
            ++*b;
            continue;
          }
          claim(p, indSubblocks, walkedIno);
          const std::vector<char> blk = l.replica(p.addrs[0], indSubblocks);
          walk(blk.data() + IndirectBlockHeaderLen, lev - 1 == 1 ? fanLeaf : fanInd, lev - 1, dataR, metaR,
               h, b, data);
        }
      };
  // Every data block of the inode at image, claimed for ino.
  auto fileOf = [&](const char* image, int ino) -> std::vector<std::pair<RepDiskAddr, int64_t>> {
    std::vector<std::pair<RepDiskAddr, int64_t>> data;
    const auto* h = reinterpret_cast<const InodeHeaderRec*>(image);
    const int level = h->indirectionLevel();
    if (h->status() == InodeDeleted || level < InodeLevelDirect || h->maxDataReplicas < 1 ||
        h->maxMetadataReplicas < 1)
      return data;
    const int entries = Inode::pointerEntries(d.inodeSize, das);
    const int dataR = h->maxDataReplicas, metaR = h->maxMetadataReplicas;
    int64_t b = 0;
    walkedIno = ino;
    walk(Inode::getVar(image, das), entries / (level == InodeLevelDirect ? dataR : metaR), level, dataR,
         metaR, *h, &b, &data);
    const int spb = 1 << h->blockSizeCode();
    const int64_t size = int64_t(h->fileSize.get());
    const int64_t bytes = int64_t(d.subblockSize) * spb;
    const int64_t last = size > 0 ? (size - 1) / bytes : -1;
    for (const auto& [p, blockNo] : data)
      claim(p, blockNo == last && h->lastBlockSubblocks > 0 ? h->lastBlockSubblocks : spb, ino);
    return data;
  };
  // The inode file from its own inode in inode block 0, then each of its
  // records.
  const std::vector<char> block0 = l.inodeBlock0();
  const std::vector<std::pair<RepDiskAddr, int64_t>> inodeBlocks = fileOf(block0.data(), INODENUM_INODE_FILE);
  const auto* h0 = reinterpret_cast<const InodeHeaderRec*>(block0.data());
  const int blockSubblocks = 1 << h0->blockSizeCode();
  const int perBlock = blockSubblocks * d.subblockSize / d.inodeSize;
  for (const auto& [p, blockNo] : inodeBlocks) {
    const std::vector<char> blk = l.replica(p.addrs[0], blockSubblocks);
    for (int i = 0; i < perBlock; i++) {
      const int ino = int(blockNo * perBlock + i);
      if (ino == INODENUM_INODE_FILE) continue;
      fileOf(blk.data() + size_t(i) * size_t(d.inodeSize), ino);
    }
  }
  return owner;
}

// fs1's manager allocates, its log forced, its segments unwritten, and is
// killed; its successor's replay of that log is held back while the others
// ask the new manager for regions and allocate in them. No region of the
// dead node goes out before its log is replayed: afterwards the map and
// every file's tree on the disk files name no subblock twice, the dead
// node's blocks among them, each in use in the map. The dead node leads
// the group (the successor appoints itself) or not (the group's leader
// survives and appoints the successor): fs1's manager is moved first where
// it is not of the shape. Each node logs in its own log group, so that
// the dead node's is one the successor must find among the others.
class ClusterAllocBlocksHeldReplayTest : public ClusterAllocBlocksTest,
                                         public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    for (int i = 0; i < Nodes; i++) nodeEnv_[i] = {"ORVO_TEST_HOLD_REPLAY=1"};
    ClusterAllocBlocksTest::SetUp();
  }
};

TEST_P(ClusterAllocBlocksHeldReplayTest, ADeadNodesRegionsGoOutOnlyAfterItsReplay) {
  const std::map<Subblock, bool> before = mapOnDisk();
  ASSERT_FALSE(before.empty());
  int victim = fs1Manager(Nodes);
  ASSERT_GE(victim, 0);
  const bool leaderDies = GetParam();
  if (oc.leads(victim) != leaderDies) {
    int next = -1;
    for (int i = 0; i < Nodes && next < 0; i++)
      if (i != victim && oc.leads(i) == leaderDies) next = i;
    ASSERT_GE(next, 0) << oc.dump(victim);
    std::string out;
    ASSERT_EQ(fx.runInNode(victim, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                                    fx.address(next)}, &out), 0)
        << out;
    const auto allocMgrOn = [&](int node) {
      return vlexadm(node, {"dump", "allocmgr"}).find("Allocation Manager for stripe group") !=
             std::string::npos;
    };
    ASSERT_TRUE(eventually(
        [&] { return fs1Manager(Nodes) == next && allocMgrOn(next) && !allocMgrOn(victim); },
        180000ms))
        << oc.log(next);
    victim = next;
  }
  ASSERT_NO_FATAL_FAILURE(grantEachItsOwn());
  std::vector<int> rest;
  for (int i = 0; i < Nodes; i++)
    if (i != victim) rest.push_back(i);
  // Logged and forced, the segments not written: only the replay puts the
  // dead node's allocations into the map. Its regions are those it owns
  // as it dies: a region of its share that a survivor took for the
  // recovery of fs1's manager, and kept, is that survivor's.
  const std::string dead = allocblocks(victim, "alloc 60 4 1 1 force print list owned");
  ASSERT_NE(dead.find("alloc: err 0 done 60 "), std::string::npos) << dead;
  ASSERT_NE(dead.find("force: err 0"), std::string::npos) << dead;
  const std::vector<Subblock> deadBlocks = heldOf(dead);
  ASSERT_EQ(deadBlocks.size(), 60u * 4);
  const std::set<uint32_t> deadRegions = ownedIn(dead);
  for (const Subblock& s : deadBlocks) ASSERT_EQ(deadRegions.count(regionOf(s)), 1u) << dead;
  ASSERT_EQ(fx.killNode(victim), E_OK);
  int mgr = -1;
  ASSERT_TRUE(eventually([&] {
    for (int i : rest)
      if (std::regex_search(oc.log(i), std::regex("vlexd test: replay of failed nodes' logs of \\S*fs1 held")))
        mgr = i;
    return mgr >= 0;
  }, 300000ms)) << oc.log(rest[0]) << oc.log(rest[1]);
  // Meanwhile the other node asks the new manager for the dead node's
  // share of the regions and takes every whole block free in the regions
  // it was given.
  const int other = rest[0] == mgr ? rest[1] : rest[0];
  std::string outs[Nodes];
  outs[other] = allocblocks(other, "grant 3 " + std::to_string(victim) + " 0 owned");
  // None of the dead node's is given before the replay; one of its share
  // that this node kept from a recovery it owns already.
  EXPECT_NE(outs[other].find("grant: err 0 regions "), std::string::npos) << outs[other];
  const std::set<uint32_t> owned = ownedIn(outs[other]);
  std::string early;
  for (uint32_t r : deadRegions)
    if (owned.count(r) != 0) early += " " + std::to_string(r);
  EXPECT_EQ(early, "") << "the dead node's regions given to node " << other << " before its replay\n"
                       << outs[other] << oc.log(mgr);
  // The regions' bits are read once its map has settled with the new
  // manager.
  EXPECT_TRUE(eventually([&] {
    outs[other] = allocblocks(other, "fill 100 print");
    return outs[other].find("fill: err 0 ") != std::string::npos;
  }, 120000ms)) << outs[other] << oc.log(other) << "=== the manager's log\n" << oc.log(mgr);
  EXPECT_NE(vlexadm(mgr, {"test", "replayhold"}).find("replayhold: closed 1 held 1\n"), std::string::npos);
  for (int i : rest) vlexadm(i, {"test", "replayhold release"});
  for (int i : rest)
    EXPECT_TRUE(eventually([&] { return oc.log(i).find("Recovered 1 nodes.") != std::string::npos; },
                           300000ms))
        << oc.log(i);
  // The replay put the dead node's allocations into the map.
  {
    const std::map<Subblock, bool> replayed = mapOnDisk();
    int inUse = 0;
    for (const Subblock& s : deadBlocks) {
      const auto m = replayed.find(s);
      inUse += m != replayed.end() && m->second ? 1 : 0;
    }
    EXPECT_EQ(inUse, int(deadBlocks.size())) << "of the dead node's subblocks in use after its replay";
  }
  for (int i : rest) {
    outs[i] = allocblocks(i, "alloc 100 4 1 2 sync 18 flush print list");
    EXPECT_NE(outs[i].find("flush: err 0"), std::string::npos) << outs[i];
  }
  const std::map<Subblock, bool> after = mapOnDisk();
  ASSERT_FALSE(after.empty());
  laidout::LaidOut l;
  l.paths = disks_;
  ASSERT_EQ(l.readDesc(), E_OK);
  std::map<Subblock, int> claimed = fileTrees(l);
  ASSERT_FALSE(claimed.empty());
  const auto take = [&](const Subblock& s, int who) {
    const auto [it, fresh] = claimed.emplace(s, who);
    EXPECT_TRUE(fresh) << "disk " << s.first << " subblock " << s.second << " given to " << it->second
                       << " and " << who;
    const auto m = after.find(s);
    ASSERT_NE(m, after.end());
    EXPECT_TRUE(m->second) << "free in the map: disk " << s.first << " subblock " << s.second
                           << " of " << who;
  };
  // The dead node's blocks as -1 - its index, the others' as their index
  // plus 1000: apart from the files' inode numbers.
  for (const Subblock& s : deadBlocks) take(s, -1 - victim);
  for (int i : rest)
    for (const Subblock& s : heldOf(outs[i])) take(s, 1000 + i);
  for (int i : rest) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
}

INSTANTIATE_TEST_SUITE_P(Shape, ClusterAllocBlocksHeldReplayTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "TheGroupLeaderDies" : "TheGroupLeaderAppoints";
                         });

// Every region given to nodes 0 and 1: node 2 gets none from the manager,
// which names a node to ship its allocations to (320, message 14) until the
// others give regions back as the manager's status asks of them. Either
// way its blocks are each given once, in a region one node owns.
TEST_F(ClusterAllocBlocksTest, ANodeWithoutRegionsGetsItsAllocationsDone) {
  const std::map<Subblock, bool> before = mapOnDisk();
  ASSERT_FALSE(before.empty());
  for (int i = 0; i < 2; i++) {
    const std::string n = std::to_string(i);
    const std::string out = allocblocks(i, "log " + n + " grant 2 " + n + " 0");
    ASSERT_NE(out.find("grant: err 0 regions"), std::string::npos) << out;
  }
  const std::string out = allocblocks(2, "log 2 alloc 40 4 1 1 sync 18 flush print list");
  ASSERT_NE(out.find("alloc: err 0 done 40 "), std::string::npos) << out;
  std::set<uint32_t> owned[Nodes];
  for (int i = 0; i < Nodes; i++) owned[i] = ownedIn(allocblocks(i, "owned"));
  const std::map<Subblock, bool> after = mapOnDisk();
  std::set<Subblock> seen;
  for (const Subblock& s : heldOf(out)) {
    EXPECT_TRUE(seen.insert(s).second) << "disk " << s.first << " subblock " << s.second;
    const uint32_t r = regionOf(s);
    EXPECT_EQ(owned[0].count(r) + owned[1].count(r) + owned[2].count(r), 1u) << "region " << r;
    const auto b = before.find(s);
    EXPECT_TRUE(b != before.end() && !b->second) << "in use before: " << s.second;
  }
  EXPECT_EQ(seen.size(), 40u * 4);
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos);
}

}  // namespace
