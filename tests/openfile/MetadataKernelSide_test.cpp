// The kernel side's build of the metadata setters against the daemon's, in
// two processes on one region mapped at the same address in both: both take
// the one 64-bit access mutex, so the daemon never reads a time pair, a size
// or the three times half changed, and both count the inode's changes in
// the one atomic word.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "kernext/KernelSync.h"
#include "lockmgr/CacheObj.h"
#include "openfile/FileMetadata.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tests/lockmgr/LineChild.h"

namespace {

constexpr int EventBlocks = 16;
constexpr unsigned Rounds = 20000;

size_t pages(size_t n) { return (n + 4095) / 4096 * 4096; }

// What the region holds after its wait records.
struct World {
  BaseCacheObj owner;  // the OpenFile's cached object: key and file system
  ThMutex avp{MutexNameAtomicVar};
  FileMetadata md{reinterpret_cast<OpenFile*>(&owner)};
};

class Region {
 public:
  bool map() {
    recs_ = pages(synchRegionSize(EventBlocks));
    len_ = recs_ + pages(sizeof(World));
    fd_ = memfd_create("metadata-test", 0);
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
    char a[6][32];
    snprintf(a[0], sizeof a[0], "%d", fd_);
    snprintf(a[1], sizeof a[1], "%#lx", reinterpret_cast<unsigned long>(base_));
    snprintf(a[2], sizeof a[2], "%zu", len_);
    snprintf(a[3], sizeof a[3], "%#lx", reinterpret_cast<unsigned long>(&world->md));
    snprintf(a[4], sizeof a[4], "%#lx", reinterpret_cast<unsigned long>(&world->avp));
    snprintf(a[5], sizeof a[5], "%u", Rounds);
    return {a[0], a[1], a[2], a[3], a[4], a[5]};
  }

  World* world = nullptr;

 private:
  int fd_ = -1;
  void* base_ = nullptr;
  size_t len_ = 0, recs_ = 0;
  KernelSynchRegion* region_ = nullptr;
};

TEST(MetadataKernelSide, BothSidesSetUnderTheOneMutex) {
  Region r;
  if (!r.map()) GTEST_SKIP() << "the shared window is not free in this process";
  ThMutex* saved = AVP;
  AVP = &r.world->avp;
  FileMetadata& md = r.world->md;
  md.inode.fileSize = 0;
  md.lastDataBlock = 0;

  std::atomic<bool> done{false};
  unsigned torn = 0, seen = 0, mine = 0;
  std::thread reader([&] {
    while (!done.load()) {
      {
        AVPHolder h;
        const CachedInodeHeader& c = md.inode;
        if (c.atime.seconds != c.atime.nanoseconds || c.mtime.seconds != c.atime.seconds ||
            c.ctime.seconds != c.atime.seconds || c.ctime.nanoseconds != c.atime.nanoseconds)
          torn++;
        if (c.fileSize != md.lastDataBlock * 4096) torn++;
        if (c.fileSize != 0) seen++;
      }
      md.setInodeDirtyAndVerify(0);
      mine++;
    }
  });
  {
    LineChild k(ORVO_BUILD_DIR "/tests/openfile/mdkernel", r.kernelArgs());
    EXPECT_EQ(k.line(), "done");
    EXPECT_EQ(k.wait(), 0);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0u) << "of " << seen << " reads while the kernel side set";
  EXPECT_EQ(md.inode.fileSize, int64_t(Rounds) * 4096);
  EXPECT_EQ(md.inode.ctime.seconds, Rounds);
  // Each round marks the inode dirty twice there; every increment here counts.
  EXPECT_EQ(md.inodeDirtyCount.load(), 2 * Rounds + mine);
  AVP = saved;
}

}  // namespace
