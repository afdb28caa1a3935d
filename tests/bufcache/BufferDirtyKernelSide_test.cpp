// The kernel side's build of the dirty list against the daemon's, in two
// processes on one region mapped at the same address in both: each side
// dirties and cleans blocks of its own over and over, the daemon side
// raising the sync generation meanwhile, and the one list and its counts
// stay exact: every listed block is dirty and counted under its
// generation's parity, every dirty one is listed, the links agree.

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bufcache/BufferDesc.h"
#include "bufcache/BufferDirtyList.h"
#include "tests/lockmgr/LineChild.h"
#include "tests/inode/KernelSideRegion.h"

namespace {

constexpr unsigned Blocks = 32;    // each side's
constexpr unsigned Rounds = 4001;  // odd: every block ends dirty

// What the region holds after its wait records: the list, then the kernel
// side's blocks and the daemon side's.
struct World {
  BufferDirtyList list;
  BufferDesc kernel[Blocks];
  BufferDesc daemon[Blocks];
};

class Region : public KernelSideRegion<World> {
 public:
  bool map() { return KernelSideRegion::map("dirty-list-test"); }
  std::vector<std::string> kernelArgs() const {
    return {fdArg(),           baseArg(), lenArg(), hex(&world->list), hex(world->kernel),
            std::to_string(Blocks), std::to_string(Rounds)};
  }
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
    LineChild k(ORVO_BUILD_DIR "/tests/bufcache/bufkernel", r.kernelArgs());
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
