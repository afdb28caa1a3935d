// The kernel side's build of the metadata setters against the daemon's, in
// two processes on one region mapped at the same address in both: both take
// the one 64-bit access mutex, so the daemon never reads a time pair, a size
// or the three times half changed, and both count the inode's changes in
// the one atomic word.

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lockmgr/CacheObj.h"
#include "inode/FileMetadata.h"
#include "tests/lockmgr/LineChild.h"
#include "tests/inode/KernelSideRegion.h"

namespace {

constexpr unsigned Rounds = 20000;

// What the region holds after its wait records.
struct World {
  BaseCacheObj owner;  // the OpenFile's cached object: key and file system
  AtomicVarMutex avp{MutexNameAtomicVar};
  FileMetadata md{reinterpret_cast<OpenFile*>(&owner)};
};

class Region : public KernelSideRegion<World> {
 public:
  bool map() { return KernelSideRegion::map("metadata-test"); }
  std::vector<std::string> kernelArgs() const {
    return {fdArg(), baseArg(), lenArg(), hex(&world->md), hex(&world->avp), std::to_string(Rounds)};
  }
};

TEST(MetadataKernelSide, BothSidesSetUnderTheOneMutex) {
  Region r;
  if (!r.map()) GTEST_SKIP() << "the shared window is not free in this process";
  AtomicVarMutex* saved = AVP;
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
    LineChild k(ORVO_BUILD_DIR "/tests/inode/mdkernel", r.kernelArgs());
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
