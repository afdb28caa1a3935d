// The module's node cache: call 87's sizing of the hash table (through a
// real vlexkernel for a user who may not make it), and, with the module
// in-process and a layer of the test's own, lookups that tell snapshots
// apart and sleep on busy nodes, releases, and the mmap lock bits.

#include "kernext/vlexNode.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernext/InProcessModule.h"
#include "kernext/vlexModule.h"
#include "kernext/vlexMount.h"
#include "tasking/linux/kxCalls.h"
#include "tests/support/Eventually.h"
#include "tests/support/VlexKernelProcess.h"

namespace {

using namespace kext;

// ---- Sizing.

class NodeHashTab : public InProcessModule {
 protected:
  void TearDown() override {
    cxiSetBigMallocLimit(0);
    InProcessModule::TearDown();
  }
  // A fresh module: its table goes at unload.
  void reload() {
    ASSERT_EQ(vlex(2), E_OK);
    ASSERT_EQ(vlex(1), E_OK);
    ASSERT_EQ(kxNodeHashTabSize(), 0);
  }
};

TEST_F(NodeHashTab, SmallRequestsGetTheLeastTableAndLargerOnesTheirOwnSizeOnce) {
  struct Row {
    int asked, buckets;
  } rows[] = {{0, 1023}, {-5, 1023}, {500, 1023}, {1022, 1023}, {1023, 1023}, {5000, 5000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.asked);
    reload();
    EXPECT_EQ(kext::kxInitializeNodeHashTab(r.asked), E_OK);
    EXPECT_EQ(kxNodeHashTabSize(), r.buckets);
    // A second call keeps the table.
    EXPECT_EQ(kext::kxInitializeNodeHashTab(20000), E_OK);
    EXPECT_EQ(kxNodeHashTabSize(), r.buckets);
  }
}

TEST_F(NodeHashTab, ShortOfMemoryTheTableShrinksByQuartersToTheLeastOne) {
  constexpr size_t Bucket = sizeof(NodeLink);
  struct Row {
    const char* what;
    int asked;
    size_t limitBuckets;  // the most buckets, with the spare one, an allocation may hold
    Errno rc;
    int buckets;
  } rows[] = {
      {"three quarters fit", 100000, 75001, E_OK, 75000},
      {"two shrinks", 3000, 2000, E_OK, 1687},
      {"half is 1023 or less: the least table", 2000, 1500, E_OK, 1023},
      {"not even the least table", 100000, 1000, E_NOMEM, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    reload();
    cxiSetBigMallocLimit(r.limitBuckets * Bucket);
    EXPECT_EQ(kext::kxInitializeNodeHashTab(r.asked), r.rc);
    EXPECT_EQ(kxNodeHashTabSize(), r.buckets);
    cxiSetBigMallocLimit(0);
  }
  // After a failure a later call may still make it.
  EXPECT_EQ(kext::kxInitializeNodeHashTab(1023), E_OK);
  EXPECT_EQ(kxNodeHashTabSize(), 1023);
}

TEST_F(NodeHashTab, TheLargestRequestGetsNoMoreThanTheMachineCanBack) {
  // A kernel's large allocation fails beyond what the machine can back,
  // and the table shrinks to what it can: never a promise the first touch
  // of the buckets breaks.
  reload();
  EXPECT_EQ(kext::kxInitializeNodeHashTab(INT32_MAX), E_OK);
  const size_t machine = size_t(sysconf(_SC_PHYS_PAGES)) * size_t(sysconf(_SC_PAGESIZE));
  EXPECT_GT(kxNodeHashTabSize(), 1023);
  EXPECT_LE((size_t(kxNodeHashTabSize()) + 1) * sizeof(NodeLink), machine / 64);
}

class NodeHashTabDevice : public VlexKernelSuite {};

TEST_F(NodeHashTabDevice, OnlyTheSuperuserSizesTheTable) {
  const auto rc = callsAsUser<1>(1, [] { return std::array<int, 1>{::kxInitializeNodeHashTab(4000)}; });
  EXPECT_EQ(rc[0], E_PERM);
  EXPECT_EQ(::kxInitializeNodeHashTab(0), 0);
  EXPECT_EQ(::kxInitializeNodeHashTab(4000), 0) << "a second call keeps the table";
  EXPECT_TRUE(kernel_->running());
}

// ---- Nodes, with a layer of the test's own: each node's OS inode is the
// node itself, and the test sets what the layer answers.

struct LayerAnswers {
  std::mutex m;
  std::map<void*, int> refs;  // refOsNode's answer; absent: 1
  int inactiveRc = 0, mayStay = 0, keepNode = 0;
  int frees = 0;
  int dcacheRc = 0;  // what a name-cache invalidation answers
  std::map<void*, std::map<std::string, int>> steps;  // per OS inode: the layer's steps made
  int puts = 0;
  // The layer's inode table: its inodes by external number, what a new
  // inode's making answers, and the inodes that may not be uncached.
  std::map<uint32_t, std::vector<orvoNode_t*>> inodes;
  std::vector<orvoNode_t*> made;
  Errno newRc = E_OK;
  std::map<void*, int> uncache;  // absent: 1
} answers;

int step(cxiNode_t* node, const char* what, int rc = 0) {
  std::lock_guard<std::mutex> g(answers.m);
  answers.steps[node->osNode][what]++;
  return rc;
}
int stepsOf(orvoNode_t* n, const char* what) {
  std::lock_guard<std::mutex> g(answers.m);
  return answers.steps[n][what];
}

const KxNodeLayer testLayer = {
    [](void*, cxiNode_t*, void* osNode, int, unsigned int) {
      std::lock_guard<std::mutex> g(answers.m);
      auto it = answers.refs.find(osNode);
      return it == answers.refs.end() ? 1 : it->second;
    },
    [](void*, cxiNode_t*, const cxiVattr_t*) {},
    [](cxiNode_t* node, uint32_t mode, uint32_t) { node->nodeType = modeToNodeType[(mode >> 12) & 15]; },
    [](void*, cxiNode_t*, void*, int* mayStay, int* keep) {
      std::lock_guard<std::mutex> g(answers.m);
      if (answers.inactiveRc) return answers.inactiveRc;
      *mayStay = *mayStay && answers.mayStay;
      *keep = answers.keepNode;
      return 0;
    },
    [](void*, cxiNode_t*, void*) {
      std::lock_guard<std::mutex> g(answers.m);
      answers.frees++;
    },
    [](void*) {
      std::lock_guard<std::mutex> g(answers.m);
      answers.puts++;
    },
    [](cxiNode_t* n) { return step(n, "perm"); },
    [](cxiNode_t* n) { return step(n, "dcache", answers.dcacheRc); },
    [](cxiNode_t* n) { return step(n, "neg"); },
    [](cxiNode_t* n) { return step(n, "prune"); },
    [](void* os) { step(static_cast<cxiNode_t*>(os), "destroy"); },
    [](void*, orvoVfsData_t* vfs, cxiNode_t** nodeOut, void** osOut, uint32_t ext, size_t size,
       cxiIGetArg_t* rec) -> Errno {
      orvoNode_t* n = nullptr;
      {
        std::lock_guard<std::mutex> g(answers.m);
        if (answers.newRc != E_OK) return answers.newRc;
        for (orvoNode_t* have : answers.inodes[ext])
          if (orvoInodeFindActor(&have->layer, ext, rec)) n = have;
        if (n == nullptr) {
          n = static_cast<orvoNode_t*>(calloc(1, size));
          n->layer.osNode = n;
          answers.made.push_back(n);
          answers.inodes[ext].push_back(n);
        } else {
          *nodeOut = &n->layer;
          *osOut = n;
          return E_OK;
        }
      }
      const Errno rc = orvoNode_t::readOSNode(vfs, n, rec->inodeNum, rec);
      *nodeOut = &n->layer;
      *osOut = n;
      return rc;
    },
    [](void*, cxiNode_t* node, void** osOut) {
      std::lock_guard<std::mutex> g(answers.m);
      auto it = answers.uncache.find(node->osNode);
      const int may = it == answers.uncache.end() ? 1 : it->second;
      *osOut = may ? node->osNode : nullptr;
      return may;
    },
    [](cxiNode_t* n) { return step(n, "attr"); },
};

class NodeCache : public InProcessModule {
 protected:
  void SetUp() override {
    InProcessModule::SetUp();
    {
      std::lock_guard<std::mutex> g(answers.m);
      answers.refs.clear();
      answers.inactiveRc = answers.mayStay = answers.keepNode = answers.frees = 0;
      answers.dcacheRc = answers.puts = 0;
      answers.steps.clear();
      answers.inodes.clear();
      answers.newRc = E_OK;
      answers.uncache.clear();
    }
    kxSetNodeLayer(&testLayer);
    ASSERT_EQ(kext::kxInitializeNodeHashTab(0), E_OK);
    vfs_.fsNumber = 0;  // what the catalogue gives a file system no mount holds
  }
  void TearDown() override {
    kxSetNodeLayer(nullptr);
    for (orvoNode_t* n : made_) free(n);
    for (orvoNode_t* n : answers.made) free(n);
    answers.made.clear();
    InProcessModule::TearDown();
  }
  // A node filled as the layer's new inode of (snapshot, inode).
  orvoNode_t* fill(int32_t snap, uint32_t inode, uint32_t mode = 0100644, uint32_t gen = 7) {
    auto* n = static_cast<orvoNode_t*>(calloc(1, sizeof(orvoNode_t)));
    made_.push_back(n);
    n->layer.osNode = n;
    cxiVattr_t attr{};
    attr.mode = mode;
    attr.generation = gen;
    cxiIGetArg_t rec{inode, inode, snap, 0, &attr};
    EXPECT_EQ(orvoNode_t::readOSNode(&vfs_, n, inode, &rec), E_OK);
    EXPECT_EQ(rec.attrsTaken, 1u);
    return n;
  }
  Errno find(int32_t snap, uint32_t inode, orvoNode_t** out, uint32_t gen = 7) {
    FileUID f;
    f.snapId = snap;
    f.inodeNum = inode;
    f.gen = gen;
    void* os = nullptr;
    const Errno rc = orvoNode_t::findButDontCreate(nullptr, f, &os, out, 0);
    EXPECT_EQ(os, rc == E_OK ? static_cast<void*>(*out) : nullptr);
    return rc;
  }
  orvoVfsData_t vfs_{};
  std::vector<orvoNode_t*> made_;
};

TEST_F(NodeCache, TwoSnapshotsOfOneInodeShareABucketAndAreToldApart) {
  orvoNode_t* active = fill(0, 40);
  orvoNode_t* snap5 = fill(5, 40, 040755);
  orvoNode_t* got = nullptr;
  ASSERT_EQ(find(0, 40, &got), E_OK);
  EXPECT_EQ(got, active);
  ASSERT_EQ(find(5, 40, &got, 99), E_OK) << "the generation takes no part";
  EXPECT_EQ(got, snap5);
  EXPECT_EQ(snap5->layer.nodeType, CXI_NODE_DIR);
  EXPECT_EQ(snap5->fid.gen, __builtin_bswap32(7u)) << "kept in the inode's byte order";
  EXPECT_EQ(snap5->lookup.parent.inodeNum, 0xFFFFFFFFu);
  EXPECT_EQ(snap5->lookup.block, -1);
  EXPECT_EQ(snap5->mutex.lockClass, 5);
  EXPECT_EQ(find(6, 40, &got), E_NOENT);
  EXPECT_EQ(got, nullptr);

  cxiIGetArg_t rec{40, 40, 5, 0, nullptr};
  EXPECT_EQ(orvoInodeFindActor(&snap5->layer, 40, &rec), 1);
  EXPECT_EQ(orvoInodeFindActor(&active->layer, 40, &rec), 0);
}

// The nodes of the snapshot link directory, which has no cached file: the
// layer's inode table holds one per file, filled once and hashed, and an
// inode it had is refreshed from the attributes of the later call.
TEST_F(NodeCache, FindOrCreateGivesOneHashedNodePerFileAndRefreshesOneItHad) {
  FileUID f;
  f.snapId = SNAPID_SNAPLINK;
  f.inodeNum = 70;
  cxiVattr_t attr{};
  attr.mode = 0100644;
  attr.generation = 7;
  const uint64_t obtained = orvoNodeStats().obtained;
  void* os = nullptr;
  orvoNode_t* first = nullptr;
  ASSERT_EQ(orvoNode_t::findOrCreateLinux(nullptr, &vfs_, f, nullptr, &attr, &os, &first), E_OK);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(os, static_cast<void*>(first));
  EXPECT_EQ(first->layer.nodeType, CXI_NODE_REG);
  EXPECT_EQ(first->fid.gen, __builtin_bswap32(7u));
  orvoNode_t* got = nullptr;
  ASSERT_EQ(find(SNAPID_SNAPLINK, 70, &got), E_OK) << "hashed by its fill";
  EXPECT_EQ(got, first);

  // The same file again: the same node, refreshed; another file: its own.
  attr.mode = 040755;
  attr.generation = 9;
  orvoNode_t* again = nullptr;
  ASSERT_EQ(orvoNode_t::findOrCreateLinux(nullptr, &vfs_, f, nullptr, &attr, &os, &again), E_OK);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->layer.nodeType, CXI_NODE_DIR);
  EXPECT_EQ(again->fid.gen, __builtin_bswap32(9u));
  f.inodeNum = 71;
  orvoNode_t* other = nullptr;
  ASSERT_EQ(orvoNode_t::findOrCreateLinux(nullptr, &vfs_, f, nullptr, &attr, &os, &other), E_OK);
  EXPECT_NE(other, first);
  EXPECT_EQ(orvoNodeStats().obtained, obtained + 3);
  EXPECT_EQ(answers.made.size(), 2u);

  // The layer's failure is returned, with nothing handed out.
  answers.newRc = E_NOMEM;
  f.inodeNum = 72;
  os = &attr;
  got = first;
  EXPECT_EQ(orvoNode_t::findOrCreateLinux(nullptr, &vfs_, f, nullptr, &attr, &os, &got), E_NOMEM);
  EXPECT_EQ(os, nullptr);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(orvoNodeStats().obtained, obtained + 3);
}

// A mount that failed lets go of every node of its file system the layer
// lets go, and of no other.
TEST_F(NodeCache, UnCacheRemovesTheMountsNodesTheLayerLetsGo) {
  orvoNode_t* free1 = fill(0, 80);
  orvoNode_t* free2 = fill(0, 80 + 1023);  // the same bucket
  orvoNode_t* held = fill(0, 81);
  orvoVfsData_t otherMount{};
  otherMount.fsNumber = 1;
  std::swap(vfs_, otherMount);
  orvoNode_t* otherFs = fill(0, 82);
  std::swap(vfs_, otherMount);
  answers.uncache[held] = 0;
  orvoNode_t::unCache(nullptr, &vfs_);
  orvoNode_t* got = nullptr;
  EXPECT_EQ(find(0, 80, &got), E_NOENT);
  EXPECT_EQ(find(0, 80 + 1023, &got), E_NOENT);
  EXPECT_EQ(find(0, 81, &got), E_OK);
  EXPECT_EQ(got, held);
  EXPECT_EQ(answers.frees, 2);
  EXPECT_EQ(free1->hashLink.next, &free1->hashLink) << "in no bucket";
  EXPECT_EQ(free2->hashLink.next, &free2->hashLink);
  EXPECT_NE(otherFs->hashLink.next, &otherFs->hashLink) << "another mount's node stays hashed";
}

TEST_F(NodeCache, TheSnapshotPairOfASnapshotsRootAndOfItsOtherFiles) {
  struct Row {
    uint32_t inode;
    unsigned int snap, dirSnap;
  } rows[] = {{3, 5, 0}, {40, 5, 5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.inode);
    orvoNode_t* n = fill(5, r.inode);
    unsigned int snap = 99, dirSnap = 99;
    EXPECT_EQ(orvoGetSnapIdPair(&n->layer, &snap, &dirSnap), 0);
    EXPECT_EQ(snap, r.snap);
    EXPECT_EQ(dirSnap, r.dirSnap);
  }
}

TEST_F(NodeCache, TheLayersAnswerToAReferenceDecidesTheLookup) {
  orvoNode_t* n = fill(0, 50);
  orvoNode_t* got = nullptr;
  struct Row {
    int answer;
    Errno rc;
  } rows[] = {{1, E_OK}, {-1, E_BUSY}, {0, E_NOENT}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.answer);
    {
      std::lock_guard<std::mutex> g(answers.m);
      answers.refs[n] = r.answer;
    }
    EXPECT_EQ(find(0, 50, &got), r.rc);
  }
}

TEST_F(NodeCache, ReleasesLeaveTheTableOrStayAsTheLayerSays) {
  orvoNode_t* root = fill(0, 3, 040755);
  vfs_.rootNode = root;
  orvoNode_t* got = nullptr;
  // The layer refuses: the node stays, counted.
  answers.inactiveRc = E_BUSY;
  const uint64_t missed = orvoNodeStats().releaseMissed;
  EXPECT_EQ(root->rele(nullptr, &vfs_, root, 1), E_OK);
  EXPECT_EQ(orvoNodeStats().releaseMissed, missed + 1);
  EXPECT_EQ(find(0, 3, &got), E_OK);
  EXPECT_EQ(vfs_.rootNode, root);
  // The layer keeps the inode cached: the node stays hashed.
  answers.inactiveRc = 0;
  answers.mayStay = 1;
  root->layer.layerState = 9;
  EXPECT_EQ(root->rele(nullptr, &vfs_, root, 1), E_OK);
  EXPECT_EQ(find(0, 3, &got), E_OK);
  EXPECT_EQ(root->layer.layerState, 0);
  EXPECT_EQ(vfs_.rootNode, nullptr) << "the mount's root let go";
  // Released for good: off the table, freed by the layer.
  answers.mayStay = 0;
  const uint64_t destroyed = orvoNodeStats().destroyed;
  EXPECT_EQ(root->rele(nullptr, &vfs_, root, 1), E_OK);
  EXPECT_EQ(find(0, 3, &got), E_NOENT);
  EXPECT_EQ(answers.frees, 1);
  EXPECT_EQ(orvoNodeStats().destroyed, destroyed + 1);
  // A node the table does not hold: only counted.
  EXPECT_EQ(root->rele(nullptr, &vfs_, root, 1), E_OK);
  EXPECT_EQ(orvoNodeStats().releaseMissed, missed + 2);
  EXPECT_EQ(answers.frees, 1);
}

TEST_F(NodeCache, ALookupThatMeetsABusyNodeSleepsUntilItsReleaseWakesIt) {
  orvoNode_t* n = fill(0, 60);
  n->layer.busy = 1;
  const uint64_t examined = orvoNodeStats().examined;
  std::atomic<int> rc{-9};
  std::thread t([&] {
    orvoNode_t* got = nullptr;
    rc = find(0, 60, &got);
  });
  // Examined under the bucket's lock, which the lookup gives up only by
  // going to sleep: the release below comes after it sleeps.
  ASSERT_TRUE(eventually([&] { return orvoNodeStats().examined > examined; }));
  EXPECT_EQ(n->rele(nullptr, &vfs_, n, 1), E_OK);
  t.join();
  EXPECT_EQ(rc.load(), E_NOENT) << "the bucket searched again, the node gone";
}

TEST_F(NodeCache, MmapLockWaitsForItsBitsAndACancelledWaitSetsNothing) {
  orvoNode_t* n = fill(0, 70);
  ASSERT_EQ(n->mmapLock(0, 1, nullptr), 0);
  // A writer waits on bit 1 and gets its own bit when it goes.
  std::atomic<int> writer{-9};
  std::thread w([&] { writer = n->mmapLock(1 | 2, 2, nullptr); });
  unsigned int cancel = 0;
  std::atomic<int> reader{-9};
  std::thread r([&] { reader = n->mmapLock(1, 4, &cancel); });
  __atomic_store_n(&cancel, 1u, __ATOMIC_RELEASE);
  n->mmapUnlock(0);  // wakes both: bit 1 still set
  r.join();
  EXPECT_EQ(reader.load(), 1);
  EXPECT_EQ(n->mmapBits, 1) << "the cancelled wait set nothing";
  n->mmapUnlock(1);
  w.join();
  EXPECT_EQ(writer.load(), 0);
  EXPECT_EQ(n->mmapBits, 2);
}

// ---- Invalidation.

std::atomic<int> releaseQueued{0};
void countQueued(cxiNode_t*) { releaseQueued++; }

TEST_F(NodeCache, InvalidationStepsFollowTheirFlags) {
  orvoNode_t* file = fill(0, 80);
  orvoNode_t* link = fill(SNAPID_SNAPLINK, 81, 040755);
  struct Row {
    const char* what;
    orvoNode_t* node;
    int flags;
    int dcacheRc;
    Errno rc;
    uint32_t validityLeft;  // of 3
    int perm, attr, dcache, neg, prune, destroy;
  } rows[] = {
      {"perm and attributes", file, 0x3, 0, E_OK, 0, 1, 1, 0, 0, 0, 0},
      {"perm on the link directory: nothing", link, 0x1, 0, E_OK, 3, 0, 0, 0, 0, 0, 0},
      {"the link directory's attributes", link, 0x2, 0, E_OK, 1, 0, 1, 0, 0, 0, 0},
      {"names, then destroy when they went", file, 0x110000, 0, E_OK, 3, 0, 0, 1, 0, 0, 1},
      {"a failed name step keeps the inode: 16", file, 0x110000, E_AGAIN, E_BUSY, 3, 0, 0, 1, 0, 0, 0},
      {"the last name step decides", file, 0x70000, 0, E_OK, 3, 0, 0, 1, 1, 1, 0},
      {"destroy now", file, 0x80000, 0, E_OK, 3, 0, 0, 0, 0, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    {
      std::lock_guard<std::mutex> g(answers.m);
      answers.steps.clear();
      answers.dcacheRc = r.dcacheRc;
    }
    r.node->layer.validity = 3;
    EXPECT_EQ(orvoNode_t::invalidateOSNode(r.node, r.node, r.flags), r.rc);
    EXPECT_EQ(r.node->layer.validity, r.validityLeft);
    EXPECT_EQ(stepsOf(r.node, "perm"), r.perm);
    EXPECT_EQ(stepsOf(r.node, "attr"), r.attr);
    EXPECT_EQ(stepsOf(r.node, "dcache"), r.dcache);
    EXPECT_EQ(stepsOf(r.node, "neg"), r.neg);
    EXPECT_EQ(stepsOf(r.node, "prune"), r.prune);
    EXPECT_EQ(stepsOf(r.node, "destroy"), r.destroy);
  }
  EXPECT_TRUE(cxiTestBit(&file->bits, NODE_BIT_DESTROYED));
  // A node marked for the release thread goes there after any flags.
  kxSetReleaseQueue(countQueued);
  cxiSetBit(&file->bits, NODE_BIT_TO_RELEASE);
  EXPECT_EQ(orvoNode_t::invalidateOSNode(file, file, 0), E_OK);
  EXPECT_EQ(orvoNode_t::invalidateOSNode(file, file, 0x2), E_OK);
  EXPECT_EQ(releaseQueued.load(), 2);
  kxSetReleaseQueue(nullptr);
  // By file id: a file without a node is 2, with one its reference goes back.
  FileUID none;
  none.snapId = 0;
  none.inodeNum = 99;
  EXPECT_EQ(orvoNode_t::invalidateOSNodeByUID(nullptr, none, 0x3), E_NOENT);
  FileUID f = none;
  f.inodeNum = 80;
  EXPECT_EQ(orvoNode_t::invalidateOSNodeByUID(nullptr, f, 0x3), E_OK);
  EXPECT_EQ(answers.puts, 1);
}

TEST_F(NodeCache, AWalkOverFullBucketsInvalidatesEachNodeOnce) {
  // More nodes than buckets: every bucket holds some.
  std::vector<orvoNode_t*> nodes;
  for (uint32_t i = 0; i < 3000; i++) nodes.push_back(fill(0, 100 + i));
  orvoNode_t* other = fill(0, 5000);
  other->fsNumber = 4;
  EXPECT_EQ(orvoNode_t::invalidateAllOSNode(0, 0x30003), E_OK);
  for (orvoNode_t* n : nodes) {
    ASSERT_EQ(stepsOf(n, "dcache"), 1) << n->fid.inodeNum;
    ASSERT_EQ(stepsOf(n, "neg"), 1);
    ASSERT_FALSE(cxiTestBit(&n->bits, NODE_BIT_WALKED));
  }
  EXPECT_EQ(stepsOf(other, "dcache"), 0) << "another file system's node";
  EXPECT_EQ(answers.puts, 3000);
  // A refused reference skips the node; a failure of one is the walk's 16.
  {
    std::lock_guard<std::mutex> g(answers.m);
    answers.refs[nodes[0]] = -1;
    answers.dcacheRc = E_AGAIN;
  }
  EXPECT_EQ(orvoNode_t::invalidateAllOSNode(-1, 0x10000), E_BUSY);
  EXPECT_EQ(stepsOf(nodes[0], "dcache"), 1);
  EXPECT_EQ(stepsOf(other, "dcache"), 1) << "-1: every mount";
}

TEST_F(NodeCache, TheVolatileWalkPicksItsDirectories) {
  orvoNode_t* root5 = fill(5, 3, 040755);
  orvoNode_t* dir = fill(0, 90, 040755);
  orvoNode_t* file = fill(0, 91);
  orvoNode_t* vol = fill(0, 92, 040755);
  vol->layer.attrFlags = CXI_ATTR_VOLATILE_DIR;
  orvoNode_t* link = fill(SNAPID_SNAPLINK, 93, 040755);
  link->layer.attrFlags = CXI_ATTR_VOLATILE_DIR;
  struct Row {
    int walk;
    int root5, dir, vol, link;  // name-cache steps ("dcache" + "neg") each got
  } rows[] = {{0, 0, 0, 1, 2}, {VOLATILE_ROOTS, 1, 0, 1, 2}, {VOLATILE_ALL, 1, 1, 1, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.walk);
    {
      std::lock_guard<std::mutex> g(answers.m);
      answers.steps.clear();
    }
    EXPECT_EQ(orvoNode_t::invalidateVolatileOSNodes(0, r.walk), E_OK);
    auto names = [](orvoNode_t* n) { return stepsOf(n, "dcache") + stepsOf(n, "neg"); };
    EXPECT_EQ(names(root5), r.root5);
    EXPECT_EQ(names(dir), r.dir);
    EXPECT_EQ(names(vol), r.vol);
    EXPECT_EQ(names(link), r.link);
    EXPECT_EQ(names(file), 0) << "only directories";
    EXPECT_EQ(stepsOf(vol, "neg"), 0) << "a volatile directory: its names only";
  }
}

}  // namespace
