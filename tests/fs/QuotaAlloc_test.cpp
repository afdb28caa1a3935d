// Quota-charged allocation of inodes and blocks, and the pools of file
// allocators: the order of the charges, what counts as no quota, how a
// failure undoes a charge, the shadow table of an online check, reuse,
// reset and discarding of pooled allocators.

#include "fs/QuotaAlloc.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fs/FileAllocPools.h"
#include "fs/InodeFormat.h"
#include "tests/fs/PlacementWorld.h"
#include "tests/support/DumpCapture.h"

namespace {

using placementtest::PlacementWorld;
using Calls = std::vector<std::string>;

// Different values for user and group, so a swap of the two shows in the recorded strings, as "get
// u200" instead of "get u100".
constexpr unsigned Uid = 100, Gid = 200;

// A quota client that answers as scripted per (call, user or group) and
// writes down what it was asked.
class FakeQuota : public QuotaClient {
 public:
  Errno GetLocalQuota(uint32_t id, int type, int64_t sb, int32_t in, const FileUID&) override {
    return note("get", id, type, sb, in, -1);
  }
  Errno FixLocalQuota(uint32_t id, int type, int64_t sb, int32_t in, int report) override {
    return note("fix", id, type, sb, in, report);
  }
  Errno FreeLocalQuota(uint32_t id, int type, int64_t sb, int32_t in, const FileUID&) override {
    return note("free", id, type, sb, in, -1);
  }
  void lockOnlineCheck() override { locked++; }
  void unlockOnlineCheck() override { locked--; }
  int32_t onlineCheckState() override { return checkState; }
  // A shadow entry may only be written between lockOnlineCheck and unlockOnlineCheck, so the count
  // must be exactly 1 here; a missing or a doubled lock fails the test.
  void FixShadowTable(uint32_t uid, uint32_t gid, int64_t sb, int32_t in, int row, int region,
                      int bit) override {
    EXPECT_EQ(locked, 1);
    calls.push_back("shadow " + std::to_string(uid) + " " + std::to_string(gid) + " " + std::to_string(sb) +
                    " " + std::to_string(in) + " @" + std::to_string(row) + "/" + std::to_string(region) +
                    "/" + std::to_string(bit));
  }
  void FixShadowTableBlockCount(const FileUID& f, uint32_t, uint32_t, int64_t sb) override {
    EXPECT_EQ(locked, 1);
    calls.push_back("shadowBlocks " + std::to_string(f.inodeNum) + " " + std::to_string(sb));
  }

  // Turns a call into one string, so a row can compare kinds, amounts and order at once. User 100
  // asked for 16 subblocks and no inode gives "get u100 16/0". The call is recorded before its
  // answer is looked up, so refused calls appear in the list too.
  Errno note(const char* what, uint32_t id, int type, int64_t sb, int32_t in, int report) {
    std::string s = std::string(what) + (type == QuotaUser ? " u" : " g") + std::to_string(id) + " " +
                    std::to_string(sb) + "/" + std::to_string(in);
    // Only FixLocalQuota passes 0 or more: 0 takes a charge back, anything else makes it stand.
    // The other calls pass -1 and get no suffix.
    if (report >= 0) s += report ? " final" : " undo";
    calls.push_back(s);
    // The key is the call and the kind without id or amounts, as "get u", so one entry answers
    // every such call; a key not in the map means E_OK.
    auto a = answers.find(std::string(what) + (type == QuotaUser ? " u" : " g"));
    return a == answers.end() ? E_OK : a->second;
  }

  std::map<std::string, Errno> answers;
  Calls calls;
  int32_t checkState = 0;
  // A count, not a flag: it must be back at 0 after an inode charge, and an unlock without a lock
  // would leave it at -1.
  int locked = 0;
};

// Inodes 0..999 in 10 regions of 100: region inode / 100, row 0, bit the rest.
class FakeInodeMap : public QuotaInodeMap {
 public:
  // The inode is noted and wasFree set even when an error is scripted, so a test can tell that the
  // map was asked whatever it answered.
  Errno deallocInode(int inode, unsigned, unsigned* wasFree) override {
    freed.push_back(inode);
    *wasFree = alreadyFree;
    return error;
  }
  // The three outputs are written even when the answer is false. Inode 305 gives region 3, bit 5;
  // inode 1005 gives region 10, bit 5, which is past the last region and so refused.
  bool place(int inode, int* row, int* region, int* bit) override {
    *row = 0;
    *region = inode / 100;
    *bit = inode % 100;
    return *region < 10;
  }
  std::vector<int> freed;
  unsigned alreadyFree = 0;
  Errno error = E_OK;
};

// A charge takes two steps: get for the user, then for the group, and afterwards a fix that makes
// each one final or undoes it. Only charges whose get succeeded are fixed: when the group is
// refused, the list ends with the user's undo and has no fix for the group. An inode that the map
// cannot place is found out after both gets, so both are undone.
TEST(QuotaAllocTest, InodeCharges) {
  struct Case {
    const char* name;
    std::map<std::string, Errno> answers;
    int32_t checkState;
    int inode;
    Errno want;
    Calls calls;
  } cases[] = {
      {"user has no quota: nothing charged, the group not asked", {{"get u", E_NO_QUOTA}}, 1, 5, E_OK,
       {"get u100 0/1"}},
      {"user over quota", {{"get u", E_DQUOT}}, 0, 5, E_DQUOT, {"get u100 0/1"}},
      {"group over quota: the user undone", {{"get g", E_DQUOT}}, 0, 5, E_DQUOT,
       {"get u100 0/1", "get g200 0/1", "fix u100 0/1 undo"}},
      {"group without quota fails the user's charge", {{"get g", E_NO_QUOTA}}, 0, 5, E_NO_QUOTA,
       {"get u100 0/1", "get g200 0/1", "fix u100 0/1 undo"}},
      {"both charged, no check", {}, 0, 5, E_OK,
       {"get u100 0/1", "get g200 0/1", "fix u100 0/1 final", "fix g200 0/1 final"}},
      {"both charged while a check runs", {}, 2, 305, E_OK,
       {"get u100 0/1", "get g200 0/1", "fix u100 0/1 final", "fix g200 0/1 final",
        "shadow 100 200 0 1 @0/3/5"}},
      {"outside the map's regions", {}, 1, 1005, E_INVAL,
       {"get u100 0/1", "get g200 0/1", "fix u100 0/1 undo", "fix g200 0/1 undo"}},
  };
  for (const Case& k : cases) {
    // New fakes for each row, so that no call, answer or lock count carries over from the row
    // before.
    FakeQuota q;
    FakeInodeMap m;
    q.answers = k.answers;
    q.checkState = k.checkState;
    EXPECT_EQ(allocInodeQuota(&q, &m, k.inode, 0, Uid, Gid), k.want) << k.name;
    EXPECT_EQ(q.calls, k.calls) << k.name;
    // The lock must be given back on the error paths as well, not only after a shadow update.
    EXPECT_EQ(q.locked, 0);
  }
  FakeInodeMap m;
  EXPECT_EQ(allocInodeQuota(nullptr, &m, 5, 0, Uid, Gid), E_OK);
}

// The map is asked first and the credit depends on its answer: an inode that was already free, or
// an error from the map, leaves the quota untouched. An error of the group's credit is not passed
// on, since the row with E_IO still wants E_OK. Unlike a charge, a credit in check state 2 writes
// no shadow entry; state 1 does.
TEST(QuotaAllocTest, InodeCredits) {
  struct Case {
    const char* name;
    unsigned alreadyFree;
    Errno mapError;
    std::map<std::string, Errno> answers;
    int32_t checkState;
    Errno want;
    Calls calls;
  } cases[] = {
      {"already free: no credit", 1, E_OK, {}, 1, E_OK, {}},
      {"the map's error", 0, E_INVAL, {}, 1, E_INVAL, {}},
      {"user has no quota", 0, E_OK, {{"free u", E_NO_QUOTA}}, 1, E_OK, {"free u100 0/1"}},
      {"credited, no check", 0, E_OK, {{"free g", E_IO}}, 0, E_OK, {"free u100 0/1", "free g200 0/1"}},
      {"credited while a check runs", 0, E_OK, {}, 1, E_OK,
       {"free u100 0/1", "free g200 0/1", "shadow 100 200 0 -1 @0/2/7"}},
      {"a check in another state", 0, E_OK, {}, 2, E_OK, {"free u100 0/1", "free g200 0/1"}},
  };
  for (const Case& k : cases) {
    FakeQuota q;
    FakeInodeMap m;
    m.alreadyFree = k.alreadyFree;
    m.error = k.mapError;
    q.answers = k.answers;
    q.checkState = k.checkState;
    // Inode 207 lies in region 2 at bit 7, hence "@0/2/7" in the shadow row, with an inode count
    // of -1.
    EXPECT_EQ(deallocInodeQuota(&q, &m, 207, 0, 1, Uid, Gid), k.want) << k.name;
    // One call to the map in each row, also where it reports an error or an inode already free.
    EXPECT_EQ(m.freed, std::vector<int>{207}) << k.name;
    EXPECT_EQ(q.calls, k.calls) << k.name;
  }
}

class QuotaBlockTest : public PlacementWorld {
 protected:
  // A file with two data replicas, so a block of 8 subblocks is charged as 8 * 2 = 16, the "16/0"
  // of the rows. The hint points into the fixture, which outlives the returned copy.
  QuotaFile file(int32_t status = InodeUserFile) {
    QuotaFile f;
    f.inodeLockValid = true;
    f.id.inodeNum = 77;
    f.id.snapId = 0;
    f.uid = Uid;
    f.gid = Gid;
    f.dataReplicas = 2;
    f.status = status;
    f.hint = &hint;
    return f;
  }
  long long hint = 0;
};

// The block is allocated between the gets and the fixes: a failed allocation turns both fixes into
// undos, and a refused charge means that no copy is allocated. Reserved and log files reach the
// allocator without a single quota call, even while a check runs.
TEST_F(QuotaBlockTest, BlockCharges) {
  struct Case {
    const char* name;
    std::map<std::string, Errno> answers;
    int32_t status;
    bool failAlloc;
    int32_t checkState;
    Errno want;
    int replicas;
    Calls calls;
  } cases[] = {
      {"user has no quota: allocated, nothing charged", {{"get u", E_NO_QUOTA}}, InodeUserFile, false, 1,
       E_OK, 2, {"get u100 16/0"}},
      {"user over quota: nothing allocated", {{"get u", E_DQUOT}}, InodeUserFile, false, 0, E_DQUOT, 0,
       {"get u100 16/0"}},
      {"group over quota: the user undone", {{"get g", E_DQUOT}}, InodeUserFile, false, 0, E_DQUOT, 0,
       {"get u100 16/0", "get g200 16/0", "fix u100 16/0 undo"}},
      {"group without quota: no inode, no block", {{"get g", E_NO_QUOTA}}, InodeUserFile, false, 0,
       E_NO_QUOTA, 0, {"get u100 16/0", "get g200 16/0", "fix u100 16/0 undo"}},
      {"a failed allocation undoes both", {}, InodeUserFile, true, 1, E_NOSPC, 0,
       {"get u100 16/0", "get g200 16/0", "fix u100 16/0 undo", "fix g200 16/0 undo"}},
      {"charged, check running", {}, InodeUserFile, false, 1, E_OK, 2,
       {"get u100 16/0", "get g200 16/0", "fix u100 16/0 final", "fix g200 16/0 final",
        "shadowBlocks 77 16"}},
      {"system file: not charged", {}, InodeReserved, false, 1, E_OK, 2, {}},
      {"log file: not charged", {}, InodeLogFile, false, 1, E_OK, 2, {}},
  };
  // Two failure groups, so both replicas find a disk in a group of their own.
  makeDisks({1, 2});
  for (const Case& k : cases) {
    FileAllocator* fa = allocator(StripeRoundRobin);
    FakeQuota q;
    q.answers = k.answers;
    q.checkState = k.checkState;
    // The rows share one map, so errors still queued and disks closed during an earlier row are
    // cleared here; otherwise a later row could fail for the wrong reason.
    map_->failures.clear();
    for (int d = 0; d < 2; d++) map_->setAllocDisksBitmap(d, 1, 0);
    // Each failed attempt uses up one queued error. Four per disk keep the disks failing through
    // repeated attempts; with an empty queue the map would hand out an address.
    if (k.failAlloc) map_->failures[0] = map_->failures[1] = {E_NOSPC, E_NOSPC, E_NOSPC, E_NOSPC};
    fsDiskAddr out;
    const Errno rc = allocBlockQuota(&q, file(k.status), fa, 0, &out, 8);
    if (k.want == E_OK) {
      EXPECT_EQ(rc, E_OK) << k.name;
    } else if (k.failAlloc) {
      // For a failed allocation any error will do; which one comes out is left to the allocator.
      EXPECT_NE(rc, E_OK) << k.name;
    } else {
      EXPECT_EQ(rc, k.want) << k.name;
    }
    EXPECT_EQ(out.nReplicas, k.replicas) << k.name;
    // The size is in the result even when the charge was refused and no copy exists; only after a
    // failed allocation is it not looked at.
    if (!k.failAlloc) {
      EXPECT_EQ(out.nSubblocks, 8) << k.name;
    }
    EXPECT_EQ(q.calls, k.calls) << k.name;
  }
  // Without a client the block is allocated uncharged.
  fsDiskAddr out;
  EXPECT_EQ(allocBlockQuota(nullptr, file(), allocator(StripeRoundRobin), 0, &out, 8), E_OK);
  EXPECT_EQ(out.nReplicas, 2);
}

// A credit mirrors the charge: 8 subblocks in two copies give back 16, and the shadow count gets
// -16. The check runs in every row, so the flag row also shows that an uncredited free leaves the
// shadow table alone.
TEST_F(QuotaBlockTest, BlockCredits) {
  struct Case {
    const char* name;
    int flags;
    std::map<std::string, Errno> answers;
    Errno want;
    Calls calls;
  } cases[] = {
      {"credited while a check runs", 0, {}, E_OK,
       {"free u100 16/0", "free g200 16/0", "shadowBlocks 77 -16"}},
      {"user has no quota: the group untouched", 0, {{"free u", E_NO_QUOTA}}, E_OK, {"free u100 16/0"}},
      {"flag bit 1: freed uncredited", 1, {}, E_OK, {}},
  };
  makeDisks({1, 2});
  for (const Case& k : cases) {
    FakeQuota q;
    q.answers = k.answers;
    q.checkState = 1;
    map_->freed.clear();
    fsDiskAddr addr;
    addr.nSubblocks = 8;
    // The copies lie on disk numbers 1 and 2, at sectors 4096 and 4112.
    for (int d = 0; d < 2; d++) addr.append(DiskAddr96::make(uint32_t(d + 1), 4096 + d * 16));
    EXPECT_EQ(deallocBlockQuota(&q, map_.get(), addr, file(), 0, k.flags), k.want) << k.name;
    // Both copies go back to the map in every row, whether or not the quota is credited.
    EXPECT_EQ(map_->freed.size(), 2u) << k.name;
    EXPECT_EQ(q.calls, k.calls) << k.name;
  }
}

class FileAllocPoolsTest : public PlacementWorld {
 protected:
  void SetUp() override {
    PlacementWorld::SetUp();
    makeDisks({1, 2});
    // The limits are filled in before the pools are built over this state; the tests meet them
    // again as maxFree, 2 for data and 1 for metadata.
    state.allocatorCounts()->dataMaxInUse = 2;
    state.allocatorCounts()->metaMaxInUse = 1;
    pools = std::make_unique<FileAllocPools>(map_.get(), view(), &state);
  }
  void TearDown() override {
    // The pools go first, because the base class then destroys the descriptor and unregisters the
    // shared storage pool that their allocators were made with.
    pools.reset();
    PlacementWorld::TearDown();
  }
  SGAllocState state;
  std::unique_ptr<FileAllocPools> pools;
};

// Three allocators are out at once against a free list of two. Given back in order, a[0] and a[1]
// are kept and a[2] is discarded, so a[2] must not be used after that loop. The list works last
// in, first out, which makes a[1] the next one handed out.
TEST_F(FileAllocPoolsTest, ReuseAndDiscardAtTheLimit) {
  Errno err = E_OK;
  FileAllocator* a[3];
  for (FileAllocator*& x : a) {
    x = pools->getDataAllocator(0, &err);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->isData, 1u);
    EXPECT_EQ(x->stripeMethod->getStripeMethod(), StripeRoundRobin);
  }
  EXPECT_EQ(pools->data.nCreated, 3);
  EXPECT_EQ(pools->data.maxInUse, 3);
  for (FileAllocator* x : a) pools->freeDataAllocator(x);
  EXPECT_EQ(pools->data.nFree, 2) << "the limit of the free list";
  EXPECT_EQ(pools->data.nDiscarded, 1);
  EXPECT_EQ(pools->data.nInUse, 0);
  EXPECT_EQ(state.allocatorCounts()->dataDeleted, 1);
  // The last one given back is handed out first.
  EXPECT_EQ(pools->getDataAllocator(0, &err), a[1]);
  // Four gets but still three created: the fourth was served from the free list.
  EXPECT_EQ(pools->data.nCreated, 3);
  EXPECT_EQ(pools->data.nGets, 4);
  EXPECT_EQ(state.allocatorCounts()->dataReUsed, 1);
  // Given back so that the list holds two again, the number the dump below must print.
  pools->freeDataAllocator(a[1]);

  FileAllocator* m = pools->getMetaAllocator(0, &err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->isData, 0u);
  pools->freeMetaAllocator(m);
  EXPECT_EQ(pools->meta.nFree, 1);

  const std::string text = captureDump([&] { pools->dumpFreeFileAllocators(); });
  EXPECT_NE(text.find("\n  Free data file allocators: (2 on free list)\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Free metadata file allocators: (1 in free pool)\n"), std::string::npos);
  EXPECT_NE(text.find("Dump of metadata FileAllocator"), std::string::npos);

  // Empties both lists and sets the counters to zero, but leaves the limits.
  pools->freeFileAllocPools();
  EXPECT_EQ(pools->data.nFree, 0);
  EXPECT_EQ(pools->data.nGets, 0);
  EXPECT_EQ(pools->data.maxFree, 2) << "the limits stay";
  EXPECT_EQ(pools->meta.maxFree, 1);
}

TEST_F(FileAllocPoolsTest, ResetOnThe507thReuse) {
  Errno err = E_OK;
  FileAllocator* a = pools->getDataAllocator(0, &err);
  ASSERT_NE(a, nullptr);
  pools->freeDataAllocator(a);
  // The first get created the allocator and does not count as a reuse. The loop makes
  // FileAllocatorResetCount - 1 reuses, with used rising by one each time, so the next get is the
  // one that resets.
  for (int i = 1; i < FileAllocatorResetCount; i++) {
    ASSERT_EQ(pools->getDataAllocator(0, &err), a);
    EXPECT_EQ(a->used, i);
    pools->freeDataAllocator(a);
  }
  EXPECT_EQ(state.allocatorCounts()->dataReset, 0);
  const int32_t version = a->dataVersion;
  // The version is raised just before the reset, so a reset that only cleared the use count,
  // without reading the descriptor again, would be noticed.
  desc_->diskDataVersion++;
  ASSERT_EQ(pools->getDataAllocator(0, &err), a);
  EXPECT_EQ(a->used, 0) << "reset on the 507th";
  EXPECT_EQ(a->dataVersion, version + 1) << "rebuilt over the current configuration";
  EXPECT_EQ(state.allocatorCounts()->dataReset, 1);
  pools->freeDataAllocator(a);
}

TEST_F(FileAllocPoolsTest, RestrictedAllocatorsAreNotPooled) {
  Errno err = E_OK;
  FileAllocator* r = pools->getRestrictedAllocator(1, &err);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->stripeMethod->isRestrictedAlloc());
  EXPECT_EQ(r->isData, 0u);
  // Given back through the data pool's call, yet neither the free list nor the count in use
  // changes; nInUse would be off if such an allocator were counted on one side only.
  pools->freeDataAllocator(r);
  EXPECT_EQ(pools->data.nFree, 0);
  EXPECT_EQ(pools->data.nInUse, 0);
}

TEST_F(FileAllocPoolsTest, RestripeStateCleanedUnlessKept) {
  Errno err = E_OK;
  FileAllocator* a = pools->getDataAllocator(0, &err);
  ASSERT_NE(a, nullptr);
  // Each round makes new restripe data and passes the allocator through the free list; the flag of
  // the following get decides whether the data survives. The same allocator serves both rounds, so
  // the second starts from one that kept its data.
  for (unsigned keep : {1u, 0u}) {
    ASSERT_NE(freshRestripeData(a), nullptr);
    pools->freeDataAllocator(a);
    ASSERT_EQ(pools->getDataAllocator(keep, &err), a);
    EXPECT_EQ(a->stripeMethod->restripeData != nullptr, keep == 1) << keep;
  }
  pools->freeDataAllocator(a);
}

}  // namespace
