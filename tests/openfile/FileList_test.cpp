// The list of a file system's cached files and the walks over it. A walk
// runs from the head to the tail it saw when it began: a file about to be
// returned that leaves moves the walk on, a tail that leaves shortens it,
// files cached later are not visited, and a held file outlives its removal.
// Walks run beside caching and removal threads without losing a file that
// stays. The file-system object counts three files of the shared cache
// while it exists, also while its last use keeps it for its cached files.
// The check's walks: FakeSync waits out a flush in progress; the recording
// walk locks each file xw and reports the blocks of the ones whose inode is
// in use; both leave every file as they found it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "bufcache/BufferDesc.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "lockmgr/LockModes.h"
#include "openfile/FileCache.h"
#include "tests/openfile/FileWorld.h"
#include "tests/support/Eventually.h"

namespace {

uint32_t inodeOf(const OpenFile* f) { return f->key.w[2]; }

class FileList : public fileworld::FileWorld {
 protected:
  void cache(uint32_t inode, StripeGroup* on = nullptr) { cacheFile(on != nullptr ? on : sg, inode); }
  // The cached file of inode held (with its mutex released), or null.
  OpenFile* hold(uint32_t inode, StripeGroup* on = nullptr) {
    StripeGroup* s = on != nullptr ? on : sg;
    CacheObj* o = nullptr;
    const ObjKey key{{s->id.words[0], s->id.words[1], inode, 0}};
    if (table()->lookupAndHold(&o, key, s, 0) != E_OK) return nullptr;
    o->objMutex.release();
    return static_cast<OpenFile*>(o);
  }
  static void letGo(OpenFile* f) {
    f->objMutex.acquire();
    f->cacheObjReleM();
  }
  // The file of inode leaves the cache (and the list).
  void remove(uint32_t inode, StripeGroup* on = nullptr) {
    OpenFile* f = hold(inode, on);
    ASSERT_NE(f, nullptr) << inode;
    EXPECT_EQ(RemoveOpenFile(f, 0), E_OK) << inode;
    letGo(f);
  }
  // The inodes on the list, head first.
  std::vector<uint32_t> listed() {
    std::vector<uint32_t> v;
    ThMutexHolder h(&sg->fsP->fsMutex);
    for (OpenFile* f = sg->fsP->openFileHeadP; f != nullptr; f = f->nextFileP) v.push_back(inodeOf(f));
    return v;
  }
  void removeAll() {
    for (uint32_t i : listed()) remove(i);
  }
  void TearDown() override {
    removeAll();
    FileWorld::TearDown();
  }
};

// A walk begun over files cached in order, after some steps files leave
// and others join; what the whole walk returned.
TEST_F(FileList, AWalkEndsAtTheTailItSawAndSkipsFilesThatLeave) {
  struct Case {
    const char* name;
    std::vector<uint32_t> files;    // cached before the walk
    int stepsBefore;                // taken before the change
    std::vector<uint32_t> removed;  // then these leave
    std::vector<uint32_t> added;    // and these join
    std::vector<uint32_t> walk;     // what the walk returned
  };
  const Case cases[] = {
      {"no change", {1, 2, 3}, 0, {}, {}, {1, 2, 3}},
      {"the file about to be returned leaves", {1, 2, 3, 4}, 1, {2}, {}, {1, 3, 4}},
      {"the head leaves before the first step", {1, 2, 3}, 0, {1}, {}, {2, 3}},
      {"the tail leaves", {1, 2, 3, 4}, 1, {4}, {}, {1, 2, 3}},
      {"the next file, the tail, leaves", {1, 2}, 1, {2}, {}, {1}},
      {"every file left", {1, 2, 3}, 0, {1, 2, 3}, {}, {}},
      {"an empty list", {}, 0, {}, {}, {}},
      {"an empty list, files join", {}, 0, {}, {7, 8}, {}},
      {"files join after the start", {1, 2, 3}, 1, {}, {4, 5}, {1, 2, 3}},
      {"the tail leaves, files join", {1, 2, 3}, 0, {3}, {4}, {1, 2}},
      {"a file already returned leaves", {1, 2, 3}, 2, {1}, {}, {1, 2, 3}},
      {"the current and the tail leave", {1, 2, 3, 4}, 1, {2, 4}, {}, {1, 3}},
  };
  uint32_t base = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base += 100;
    for (uint32_t i : c.files) cache(base + i);
    std::vector<uint32_t> walk;
    {
      FileListIterator it(sg->fsP);
      for (int s = 0; s < c.stepsBefore; s++) {
        OpenFile* f = it.getNextM();
        ASSERT_NE(f, nullptr);
        walk.push_back(inodeOf(f) - base);
      }
      for (uint32_t i : c.removed) remove(base + i);
      for (uint32_t i : c.added) cache(base + i);
      while (OpenFile* f = it.getNextM()) walk.push_back(inodeOf(f) - base);
      // At the end it stays there.
      EXPECT_EQ(it.getNextM(), nullptr);
    }
    EXPECT_EQ(walk, c.walk);
    // The list lost the files that left and no other.
    std::vector<uint32_t> want;
    for (uint32_t i : c.files)
      if (std::find(c.removed.begin(), c.removed.end(), i) == c.removed.end()) want.push_back(base + i);
    for (uint32_t i : c.added) want.push_back(base + i);
    EXPECT_EQ(listed(), want);
    removeAll();
    EXPECT_EQ(sg->fsP->iteratorsP, nullptr);
  }
}

// Two walks at once, at different places, are both moved off a file that
// leaves; each ends at its own tail.
TEST_F(FileList, EveryWalkIsMovedOffALeavingFile) {
  for (uint32_t i = 1; i <= 4; i++) cache(i);
  FileListIterator first(sg->fsP);
  ASSERT_EQ(inodeOf(first.getNextM()), 1u);  // next: 2
  cache(5);
  FileListIterator second(sg->fsP);  // tail 5
  remove(2);
  remove(5);
  std::vector<uint32_t> a, b;
  while (OpenFile* f = first.getNextM()) a.push_back(inodeOf(f));
  while (OpenFile* f = second.getNextM()) b.push_back(inodeOf(f));
  EXPECT_EQ(a, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(b, (std::vector<uint32_t>{1, 3, 4}));
}

// The file the walk hands over held stays a valid object while it leaves
// the cache; the walk goes on with the next file and the hold is the
// caller's to drop.
TEST_F(FileList, AHeldFileOutlivesItsRemoval) {
  for (uint32_t i = 1; i <= 3; i++) cache(i);
  FileListIterator it(sg->fsP);
  OpenFile* f = it.getNextAndHold();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(inodeOf(f), 1u);
  f->objMutex.acquire();
  const int32_t held = f->holdCount;
  f->objMutex.release();
  EXPECT_EQ(RemoveOpenFile(f, 0), E_OK);
  f->objMutex.acquire();
  EXPECT_EQ(f->cached, 0);
  EXPECT_EQ(f->fsP, nullptr);
  // Only the cache's own hold went.
  EXPECT_EQ(f->holdCount, held - 1);
  EXPECT_EQ(inodeOf(f), 1u);
  f->objMutex.release();
  EXPECT_EQ(listed(), (std::vector<uint32_t>{2, 3}));
  OpenFile* next = it.getNextAndHold();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(inodeOf(next), 2u);
  letGo(next);
  letGo(f);
}

// Walks over files that stay, beside threads that cache and remove files
// of their own: every walk returns each file that stayed, in order, and no
// file twice; the holds all go back.
TEST_F(FileList, WalksBesideCachingAndRemoval) {
  constexpr uint32_t Stay = 6;
  for (uint32_t i = 1; i <= Stay; i++) cache(i);
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::atomic<int> rounds{0};
  std::vector<std::thread> churn;
  for (uint32_t t = 0; t < 2; t++)
    churn.emplace_back([this, t, &stop, &rounds] {
      const uint32_t first = 1000 * (t + 1);
      while (!stop.load()) {
        for (uint32_t i = first; i < first + 8; i++) cache(i);
        for (uint32_t i = first; i < first + 8; i++) remove(i);
        rounds++;
      }
    });
  std::vector<std::thread> walkers;
  std::atomic<int> faults{0};
  for (int w = 0; w < 2; w++)
    walkers.emplace_back([this, w, &stop, &walks, &faults] {
      while (!stop.load()) {
        std::vector<uint32_t> stayed;
        std::set<OpenFile*> seen;
        FileListIterator it(sg->fsP);
        for (;;) {
          OpenFile* f = w == 0 ? it.getNextAndHold() : it.getNextM();
          if (f == nullptr) break;
          if (!seen.insert(f).second) faults++;
          // A file removed meanwhile may be any object by now; only the
          // held ones and the staying ones are read.
          if (w == 0 || seen.size() <= Stay) {
            const uint32_t i = inodeOf(f);
            if (i <= Stay) stayed.push_back(i);
          }
          if (w == 0) letGo(f);
        }
        std::vector<uint32_t> want;
        for (uint32_t i = 1; i <= Stay; i++) want.push_back(i);
        if (stayed != want) faults++;
        walks++;
      }
    });
  ASSERT_TRUE(eventually([&] { return walks.load() >= 200 && rounds.load() >= 200; }));
  stop = true;
  for (auto& t : walkers) t.join();
  for (auto& t : churn) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(listed().size(), Stay);
  EXPECT_EQ(sg->fsP->iteratorsP, nullptr);
  for (uint32_t i = 1; i <= Stay; i++) {
    OpenFile* f = hold(i);
    ASSERT_NE(f, nullptr);
    f->objMutex.acquire();
    // The cache's hold and this one.
    EXPECT_EQ(f->holdCount, 2) << i;
    f->cacheObjReleM();
  }
}

// While a file-system object exists it counts three files of the shared
// cache; an object its last use keeps for its cached files still counts,
// is taken up again by the next open and goes, with its files, when the
// file system leaves the table.
TEST_F(FileList, TheObjectCountsThreeFilesOfTheSharedCacheWhileItExists) {
  StripeGroup* other = tmtest::makeFS("fwshare", 0x900u);
  other->myAddr = NodeAddr(1u);
  ASSERT_EQ(other->fsP, nullptr);
  const int32_t before = globalFS->fileSystemShare.load();
  FileSystem* fs = FileSystem::newFileSystem(other);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(other->fsP, fs);
  EXPECT_EQ(globalFS->fileSystemShare.load(), before + 3);

  cache(7, other);
  closeFileSystemFiles(other);
  EXPECT_EQ(other->fsP, nullptr);
  EXPECT_EQ(fs->countFiles(), 1);
  EXPECT_EQ(globalFS->fileSystemShare.load(), before + 3);

  EXPECT_EQ(FileSystem::newFileSystem(other), fs);
  EXPECT_EQ(other->fsP, fs);
  EXPECT_EQ(globalFS->fileSystemShare.load(), before + 3);

  closeFileSystemFiles(other);
  dropFileSystemFiles(other);
  EXPECT_EQ(hold(7, other), nullptr);
  EXPECT_EQ(other->fsP, nullptr);
  EXPECT_EQ(globalFS->fileSystemShare.load(), before);

  // Without cached files the last use deletes the object at once, and
  // with it the inode files of the file system and its snapshots.
  fs = FileSystem::newFileSystem(other);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(globalFS->fileSystemShare.load(), before + 3);
  StripeGroupDesc& d = other->sgDesc;
  d.maxSGSnapItems = d.nSGSnapItems = 2;
  d.snapDataP = StripeGroupDesc::allocSnapData(2);
  ASSERT_NE(d.snapDataP, nullptr);
  memset(static_cast<void*>(d.snapDataP), 0, 2 * sizeof(SGSnapData));
  Errno rc = E_OK;
  for (int i = 0; i < 2; i++) {
    d.snapDataP[i].snapId = i + 1;
    d.snapDataP[i].inodeFileP = new LLOpenFile(other, nullptr, &rc);
    ASSERT_EQ(rc, E_OK);
  }
  fs->inodeFileP = new LLOpenFile(other, nullptr, &rc);
  ASSERT_EQ(rc, E_OK);
  closeFileSystemFiles(other);
  EXPECT_EQ(other->fsP, nullptr);
  EXPECT_EQ(globalFS->fileSystemShare.load(), before);
  for (int i = 0; i < 2; i++) EXPECT_EQ(d.snapDataP[i].inodeFileP, nullptr) << i;
}

// FakeSync waits while a file's flush is in progress, and drops its hold.
TEST_F(FileList, FakeSyncWaitsOutAFlushInProgress) {
  for (uint32_t i = 1; i <= 3; i++) cache(i);
  OpenFile* busy = hold(2);
  ASSERT_NE(busy, nullptr);
  ASSERT_EQ(busy->AcquireFlushFlag(0, 0), E_OK);
  std::atomic<bool> done{false};
  Errno rc = E_INVAL;
  std::thread sync([&] {
    rc = sg->fsP->FakeSync();
    done = true;
  });
  ASSERT_TRUE(eventually([&] {
    ThMutexHolder h(&busy->objMutex);
    return busy->flushFlagCond.waitCount != 0;
  }));
  EXPECT_FALSE(done.load());
  busy->ReleaseFlushFlag(0);
  sync.join();
  EXPECT_EQ(rc, E_OK);
  busy->objMutex.acquire();
  EXPECT_EQ(busy->holdCount, 2);
  busy->cacheObjReleM();
}

// Each file's one cached block names disk 1 at sector 100 times its
// inode, assigned and not committed yet: what the recording reports of it.
struct Recording {
  std::vector<uint32_t> inodes;  // by the reported sector
  int notXW = 0;                 // files not locked xw alone while recorded
  std::vector<OpenFile*> files;  // by inode
};

void recordAddr(StripeGroup*, const RepDiskAddr& a, int nSubblocks, void* arg) {
  auto* r = static_cast<Recording*>(arg);
  const uint32_t inode = uint32_t(a.addrs[0].getSector() / 100);
  r->inodes.push_back(nSubblocks == 4 && a.nReplicas == 1 ? inode : 0);
  OpenFile* f = inode < r->files.size() ? r->files[inode] : nullptr;
  // A block's report comes under the file's mutex.
  if (f == nullptr) return;
  if (f->inodeLk.lock_state != ls_update_table[lmXW]) r->notXW++;
}

// The recording walk over files whose inodes are in use or not: the
// blocks they hold in memory reported under their xw lock, every file
// left as it was found.
TEST_F(FileList, RecordingReportsTheBlocksOfFilesInUse) {
  Recording r;
  r.files.assign(5, nullptr);
  BufferDesc blocks[5];
  for (uint32_t i = 1; i <= 4; i++) {
    cache(i);
    // The inode of 2 is not in use.
    OpenFile* f = hold(i);
    f->setInodeValid(i != 2);
    fsDiskAddr a;
    a.append(DiskAddr96::make(1, uint64_t(i) * 100));
    a.nSubblocks = 4;
    blocks[i].assigned = a;
    blocks[i].ofP = f;
    ThMutexHolder h(&f->objMutex);
    f->bufDescHeadP = &blocks[i];
    r.files[i] = f;
  }
  EXPECT_EQ(sg->fsP->recordIncoreAllocations(recordAddr, &r), E_OK);
  EXPECT_EQ(r.inodes, (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(r.notXW, 0);
  for (uint32_t i = 1; i <= 4; i++) {
    OpenFile* f = r.files[i];
    f->objMutex.acquire();
    f->bufDescHeadP = nullptr;
    EXPECT_EQ(f->inodeLk.lock_state, 0u) << i;
    EXPECT_EQ(f->holdCount, 2) << i;
    f->cacheObjReleM();
  }
}

}  // namespace
