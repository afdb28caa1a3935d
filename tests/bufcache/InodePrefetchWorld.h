#pragma once
// The inode prefetch on the open-file layer of the test process: cached
// directories whose blocks the fixture's directory calls hand out, a clock
// the test sets, and an inode read that records each file read and can be
// held shut so that the test sees an instance while it is busy. The test
// plays the kernel side (readdir times, used inodes).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fs/DirBlockFormat.h"
#include "bufcache/InodePrefetch.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tests/openfile/FileWorld.h"

namespace ipworld {

// One block of a fixture directory: its header's hash level and entries.
struct Block {
  int level = 0;
  std::vector<FileUID> entries;
};
using Blocks = std::map<int32_t, Block>;

struct World {
  std::mutex m;
  std::condition_variable cv;
  std::map<uint32_t, Blocks> dirs;  // by inode number
  std::vector<uint32_t> reads;      // inodes read, in order
  bool gateOpen = true;
  int waiting = 0;  // reads held at the gate
  std::atomic<uint64_t> nowNs{uint64_t(1000) * 1000000000u};
};
inline World* world = nullptr;

inline HiResTime fakeNow() {
  const uint64_t ns = world->nowNs.load();
  return HiResTime(unsigned(ns / 1000000000u), unsigned(ns % 1000000000u));
}

// A block handed out: its header image and its entries.
struct View {
  uint8_t image[sizeof(DirBlockHeaderRec)] = {};
  std::vector<FileUID> entries;
};

inline Errno accessDir(FSOperation*, OpenFile* dir, int32_t block, DirBlockView* out) {
  std::lock_guard<std::mutex> g(world->m);
  const Blocks& bs = world->dirs[static_cast<CacheObj*>(dir)->key.w[2]];
  auto it = bs.find(block);
  if (it == bs.end()) return E_NO_BLOCK_ADDR;
  auto* v = new View;
  auto* h = reinterpret_cast<DirBlockHeaderRec*>(v->image);
  h->magic.set(DIRBLOCK_MAGIC);
  h->hashLevel = uint8_t(it->second.level);
  h->nEntries.set(uint16_t(it->second.entries.size()));
  v->entries = it->second.entries;
  out->data = v->image;
  out->len = int32_t(sizeof v->image);
  out->handle = v;
  return E_OK;
}
inline void releaseDir(FSOperation*, DirBlockView* b) { delete static_cast<View*>(b->handle); }
inline Errno getAllEntries(OpenFile*, const DirBlockView& b, FileUID* out, int max, int* n) {
  const auto* v = static_cast<const View*>(b.handle);
  *n = 0;
  for (const FileUID& u : v->entries)
    if (*n < max) out[(*n)++] = u;
  return E_OK;
}
// Directories read their inode too: only entries' reads are recorded.
inline Errno getInode(OpenFile* f) {
  const uint32_t ino = static_cast<CacheObj*>(f)->key.w[2];
  std::unique_lock<std::mutex> g(world->m);
  if (world->dirs.count(ino) != 0) return E_OK;
  world->waiting++;
  world->cv.notify_all();
  world->cv.wait(g, [] { return world->gateOpen; });
  world->waiting--;
  world->reads.push_back(ino);
  world->cv.notify_all();
  return E_OK;
}

// Until pred holds; the test's own time limit bounds it.
inline void waitUntil(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// n entries of inodes first, first + 1, ...
inline std::vector<FileUID> entries(uint32_t first, int n) {
  std::vector<FileUID> v;
  for (int i = 0; i < n; i++) v.push_back(FileUID{0, first + uint32_t(i), 0});
  return v;
}

class PrefetchWorld : public fileworld::FileWorld {
 protected:
  void SetUp() override {
    FileWorld::SetUp();
    world = new World;
    savedCalls_ = directoryCalls;
    directoryCalls = {accessDir, releaseDir, getAllEntries, getInode};
    savedClock_ = inodePrefetchClock;
    inodePrefetchClock = fakeNow;
    sg->setMountedHere(true);
    sg->incrUseCount();  // the test's: the prefetches take theirs beside it
    InodePrefetchInstance::setInodePrefetchDepth(8);
  }
  void TearDown() override {
    openGate();
    sg->setMountedHere(false);
    for (StripeGroup* s : others_) {
      s->setMountedHere(false);
      InodePrefetchInstance::StopAllPrefetchesForSG(s);
    }
    InodePrefetchInstance::StopAllPrefetchesForSG(sg);
    waitUntil([] { return stat(&InodePrefetchStatics::active) == 0; });
    waitUntil([] { return stat(&InodePrefetchStatics::threads) == 0; });
    for (OpenFile* d : dirs_) {
      d->objMutex.acquire();
      d->openInstCount = 0;
      d->cached = 0;
      d->cacheObjReleM();
    }
    InodePrefetchInstance::setInodePrefetchDepth(8);
    directoryCalls = savedCalls_;
    inodePrefetchClock = savedClock_;
    delete world;
    world = nullptr;
    FileWorld::TearDown();
  }

  // A cached directory of inode ino on s (sg by default), of maximum hash
  // level M and last block last, open unless opened is false.
  OpenFile* makeDir(uint32_t ino, int M, int32_t last, const Blocks& blocks, bool opened = true,
                    StripeGroup* s = nullptr) {
    if (s == nullptr) s = sg;
    {
      std::lock_guard<std::mutex> g(world->m);
      world->dirs[ino] = blocks;
    }
    OpenFile* d = nullptr;
    EXPECT_EQ(openFileHold(s, ino, &d), E_OK);
    if (d == nullptr) return nullptr;
    d->cached = 1;
    d->openInstCount = opened ? 1 : 0;
    d->metadata.inode.mode = 0x41ED;
    d->metadata.inode.nlink = 2;
    d->metadata.inode.dirHashLevel = uint8_t(M);
    d->metadata.lastDataBlock = last;
    d->metadata.fetchStats.reset();
    d->setInodeValid(true);
    d->objMutex.release();
    dirs_.push_back(d);
    return d;
  }
  // A file system of its own, mounted, whose prefetches the test ends. Its
  // id is new: files read ahead stay cached under their file system.
  StripeGroup* otherFS() {
    static uint32_t n = 0;
    const uint32_t idWord = 0x9000u + ++n;
    StripeGroup* s = tmtest::makeFS(("ipo" + std::to_string(idWord)).c_str(), idWord);
    s->myAddr = NodeAddr(1u);
    s->setMountedHere(true);
    s->incrUseCount();
    others_.push_back(s);
    return s;
  }

  // One lookup in block of dir d, as the file cache reports it.
  void lookup(OpenFile* d, int32_t block) {
    LookupDetails l;
    l.dir = FileUID{0, static_cast<CacheObj*>(d)->key.w[2], 0};
    l.block = block;
    ipsLookupDone(d->sgP, l);
  }
  // The kernel side used n inodes of block of dir d.
  void used(OpenFile* d, int32_t block, int n) {
    LookupDetails l;
    l.dir = FileUID{0, static_cast<CacheObj*>(d)->key.w[2], 0};
    l.block = block;
    l.inodePrefetchIndex = index(d);
    for (int i = 0; i < n; i++) InodePrefetchInstance::inodeUsed(l);
  }
  void readdir(OpenFile* d) {
    ThMutexHolder h(&d->objMutex);
    d->metadata.fetchStats.lastReaddir = fakeNow();
  }
  static void advance(double seconds) { world->nowNs += uint64_t(seconds * 1e9 + 0.5); }
  static int index(OpenFile* d) {
    ThMutexHolder h(&d->objMutex);
    return __atomic_load_n(&d->metadata.fetchStats.inodePrefetchIndex, __ATOMIC_ACQUIRE);
  }
  // The count of the directory's record of block, 0 when none holds it.
  static int recordCount(OpenFile* d, int32_t block) {
    ThMutexHolder h(&d->objMutex);
    for (const auto& r : d->metadata.fetchStats.records)
      if (r.block == block && r.count > 0) return r.count;
    return 0;
  }
  static int32_t stat(int32_t InodePrefetchStatics::* field) {
    InodePrefetchStatics* s = InodePrefetchInstance::statics();
    ThMutexHolder h(&s->mutex);
    return s->*field;
  }
  // A field of instance i under the mutex.
  template <typename T>
  static T field(int i, T InodePrefetchInstance::* f) {
    ThMutexHolder h(&InodePrefetchInstance::statics()->mutex);
    return InodePrefetchInstance::instance(i)->*f;
  }
  // n instances paused with no read under way.
  static bool idlePaused(int n) {
    ThMutexHolder h(&InodePrefetchInstance::statics()->mutex);
    int k = 0;
    for (int i = 0; i < InodePrefetchInstances; i++) {
      const InodePrefetchInstance* ip = InodePrefetchInstance::instance(i);
      if (ip->inUse() && ip->paused && ip->isNotBusy()) k++;
    }
    return k == n;
  }
  static bool idlePausedOne(int i) {
    ThMutexHolder h(&InodePrefetchInstance::statics()->mutex);
    const InodePrefetchInstance* ip = InodePrefetchInstance::instance(i);
    return ip->inUse() && ip->paused && ip->isNotBusy();
  }
  // The file of ino is a cached one.
  bool cachedFile(uint32_t ino) {
    CacheObj* o = nullptr;
    const ObjKey key{{sg->id.words[0], sg->id.words[1], ino, 0}};
    if (table()->lookupAndHold(&o, key, sg, 0) != E_OK) return false;
    const bool c = o->cached != 0;
    o->cacheObjReleM();
    return c;
  }
  static bool inUse(int i) {
    ThMutexHolder h(&InodePrefetchInstance::statics()->mutex);
    return InodePrefetchInstance::instance(i)->inUse();
  }
  static void closeGate() {
    std::lock_guard<std::mutex> g(world->m);
    world->gateOpen = false;
  }
  static void openGate() {
    std::lock_guard<std::mutex> g(world->m);
    world->gateOpen = true;
    world->cv.notify_all();
  }
  static int waitingReads() {
    std::lock_guard<std::mutex> g(world->m);
    return world->waiting;
  }
  static std::vector<uint32_t> reads() {
    std::lock_guard<std::mutex> g(world->m);
    return world->reads;
  }
  // Five lookups in block within the window: the prefetch's instance.
  int start(OpenFile* d, int32_t block) {
    for (int i = 0; i < PrefetchStartLookups; i++) {
      advance(0.01);
      lookup(d, block);
    }
    return index(d);
  }

 private:
  DirectoryCalls savedCalls_{};
  HiResTime (*savedClock_)() = nullptr;
  std::vector<OpenFile*> dirs_;
  std::vector<StripeGroup*> others_;
};

}  // namespace ipworld
