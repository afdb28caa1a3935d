// The kernel side's build of the dirty list against the daemon's, in two
// processes on one region mapped at the same address in both: each side
// dirties and cleans blocks of its own over and over, the daemon side
// raising the sync generation meanwhile, and the one list and its counts
// stay exact: every listed block is dirty and counted under its
// generation's parity, every dirty one is listed, the links agree.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kernext/KernelSync.h"
#include "openfile/BufferDesc.h"
#include "openfile/BufferDirtyList.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tests/lockmgr/LineChild.h"

namespace {

constexpr int EventBlocks = 16;
constexpr unsigned Blocks = 32;  // each side's
constexpr unsigned Rounds = 4001;  // odd: every block ends dirty

size_t pages(size_t n) { return (n + 4095) / 4096 * 4096; }

// What the region holds after its wait records: the list, then the kernel
// side's blocks and the daemon side's.
struct World {
  BufferDirtyList list;
  BufferDesc kernel[Blocks];
  BufferDesc daemon[Blocks];
};

class Region {
 public:
  bool map() {
    recs_ = pages(synchRegionSize(EventBlocks));
    len_ = recs_ + pages(sizeof(World));
    fd_ = memfd_create("dirty-list-test", 0);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(len_)) != 0) return false;
    void* want = reinterpret_cast<void*>(kAddrMap.sharedWindow.base + 0x400000);
    base_ = mmap(want, len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd_, 0);
    if (base_ != want) return false;
    region_ = KernelSynch::formatRegion(base_, EventBlocks, true);
    KernelSynch::attachShared(region_, reinterpret_cast<uintptr_t>(base_), len_);
    KernelSynch::enableMutexWaits();
    world = new (static_cast<char*>(base_) + recs_) World{};
    return true;
  }
  ~Region() {
    if (world != nullptr) world->~World();
    KernelSynch::detachShared();
    if (base_ != MAP_FAILED && base_ != nullptr) munmap(base_, len_);
    if (fd_ >= 0) close(fd_);
  }
  std::vector<std::string> kernelArgs() const {
    auto hex = [](const void* p) {
      char s[32];
      snprintf(s, sizeof s, "%#lx", reinterpret_cast<unsigned long>(p));
      return std::string(s);
    };
    return {std::to_string(fd_),   hex(base_),
            std::to_string(len_),  hex(&world->list),
            hex(world->kernel),    std::to_string(Blocks),
            std::to_string(Rounds)};
  }

  World* world = nullptr;

 private:
  int fd_ = -1;
  void* base_ = nullptr;
  size_t len_ = 0, recs_ = 0;
  KernelSynchRegion* region_ = nullptr;
};

TEST(BufferDirtyKernelSide, BothSidesKeepTheOneListAndItsCountsExact) {
  Region r;
  if (!r.map()) GTEST_SKIP() << "the shared window is not free in this process";
  BufferDirtyList* saved = BufDirtyListP;
  BufferDirtyList& list = r.world->list;
  BufDirtyListP = &list;

  std::atomic<bool> done{false};
  unsigned mine = 0;
  std::thread daemonSide([&] {
    // Toggled as the kernel side toggles its own; a new generation now and
    // then, as a sync begins one.
    while (!done.load()) {
      for (BufferDesc& d : r.world->daemon) {
        if (d.dataDirty.fetch_or(1) == 0) {
          d.becomesDirty();
        } else if (d.dataDirty.exchange(0) != 0) {
          EXPECT_EQ(d.becomesClean(), E_OK);
        }
      }
      if (++mine % 16 == 0) {
        ThMutexHolder h(&list.dirtyListMutex);
        list.syncNum++;
      }
    }
  });
  {
    LineChild k(ORVO_BUILD_DIR "/tests/openfile/bufkernel", r.kernelArgs());
    EXPECT_EQ(k.line(), "done");
    EXPECT_EQ(k.wait(), 0);
  }
  done = true;
  daemonSide.join();

  ThMutexHolder h(&list.dirtyListMutex);
  int listed = 0, byParity[2] = {0, 0}, brokenLinks = 0, clean = 0;
  const BufferDesc* prev = nullptr;
  for (const BufferDesc* d = list.dirtyListHeadP; d != nullptr && listed <= int(2 * Blocks); d = d->nextBdOnDirtyP) {
    listed++;
    byParity[uint32_t(d->syncNum) & 1u]++;
    if (d->prevBdOnDirtyP != prev || !d->isOnDirtyList) brokenLinks++;
    if (d->dataDirty.load() == 0) clean++;
    prev = d;
  }
  EXPECT_EQ(list.dirtyListTailP, prev);
  EXPECT_EQ(brokenLinks, 0);
  EXPECT_EQ(clean, 0);
  int dirty = 0;
  for (const BufferDesc* side : {r.world->kernel, r.world->daemon})
    for (unsigned i = 0; i < Blocks; i++) dirty += side[i].dataDirty.load() != 0 ? 1 : 0;
  EXPECT_EQ(listed, dirty);
  // Every kernel-side block ends dirty after an odd number of toggles.
  for (unsigned i = 0; i < Blocks; i++) EXPECT_NE(r.world->kernel[i].dataDirty.load(), 0u) << i;
  EXPECT_EQ(list.numBufsOnDirtyList[0].load(), byParity[0]);
  EXPECT_EQ(list.numBufsOnDirtyList[1].load(), byParity[1]);
  EXPECT_GT(mine, 0u);
  BufDirtyListP = saved;
}

}  // namespace
