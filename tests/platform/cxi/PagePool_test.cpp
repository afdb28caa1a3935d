// The daemon's page-pool memory through the real device (ops 29 and 74): a
// memory file that vlexkernel maps at exactly the address its caller asked
// for and the caller maps there too, a hole punched in it that gives its
// pages back, and the refusals of what is not the caller's to ask.

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cxi/cxiAddrRanges.h"
#include "tests/platform/cxi/ChildInts.h"
#include "tasking/linux/kxCalls.h"
#include "tests/support/VlexKernelProcess.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uid_t NOBODY = 65534;

// In a child with a device connection of its own.
std::vector<int> inOwnChild(const std::function<void(int out)>& body) {
  return inChild([&](int out) {
    if (kxOpenORVO() < 0) _exit(7);
    body(out);
  });
}

void* at(uint64_t offset) { return reinterpret_cast<void*>(kAddrMap.pagePool.base + offset); }

// A call's result, and errno when it failed.
int result(int rc) { return rc == 0 ? 0 : rc == -1 ? errno : rc; }

class PagePool : public VlexKernelSuite {
 protected:
  void TearDown() override { kxFreeAllSharedMemory(); }

  // vlexkernel's pool files, each once: a descriptor it has just handed to
  // a caller may still be open beside the file's own for a moment.
  std::vector<int> poolFiles() {
    std::vector<int> fds;
    std::set<ino_t> seen;
    const std::string dir = "/proc/" + std::to_string(kernel_->pid()) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        char link[256] = {};
        const std::string path = dir + "/" + e->d_name;
        if (readlink(path.c_str(), link, sizeof link - 1) <= 0) continue;
        if (strstr(link, "memfd:orvo-pagepool") == nullptr) continue;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !seen.insert(st.st_ino).second) {
          close(fd);
          continue;
        }
        fds.push_back(fd);
      }
      closedir(d);
    }
    return fds;
  }
  size_t poolFileCount() {
    std::vector<int> fds = poolFiles();
    for (int fd : fds) close(fd);
    return fds.size();
  }
  // Bytes the kernel side's pool files hold.
  int64_t allocatedBytes() {
    int64_t n = 0;
    for (int fd : poolFiles()) {
      struct stat st {};
      if (fstat(fd, &st) == 0) n += int64_t(st.st_blocks) * 512;
      close(fd);
    }
    return n;
  }
};

TEST_F(PagePool, TheCallerAndTheKernelSideMapOneFileAtTheAddressAsked) {
  std::vector<int> got = inOwnChild([](int out) {
    uint32_t word = 0;
    put(out, result(kxMapPrivate(at(MiB), 2 * MiB, 3, &word)));
    put(out, word == kAddrMap.pagePool.base + MiB);
    memcpy(static_cast<char*>(at(MiB)) + 4096, "pool bytes", 11);
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1}));
  std::vector<int> files = poolFiles();
  ASSERT_EQ(files.size(), 1u);
  char seen[11] = {};
  EXPECT_EQ(pread(files[0], seen, sizeof seen, 4096), 11);
  EXPECT_STREQ(seen, "pool bytes") << "what the caller wrote is in the kernel side's file";
  close(files[0]);
  const std::string maps = readFile("/proc/" + std::to_string(kernel_->pid()) + "/maps");
  char start[32];
  snprintf(start, sizeof start, "%lx-", static_cast<unsigned long>(kAddrMap.pagePool.base + MiB));
  EXPECT_NE(maps.find(start), std::string::npos) << "vlexkernel maps it at the same address";
}

TEST_F(PagePool, RequestsOutsideTheRangeOrOverItsBoundsAreRefused) {
  std::vector<int> got = inOwnChild([](int out) {
    uint32_t w = 0;
    const uint64_t end = kAddrMap.pagePool.size;
    put(out, result(kxMapPrivate(at(0), 64 * MiB, 3, &w)));           // the most one call maps
    put(out, result(kxMapPrivate(at(64 * MiB), 64 * MiB + 4096, 3, &w)));
    put(out, result(kxMapPrivate(at(32 * MiB), 4096, 3, &w)));        // over the first
    put(out, result(kxMapPrivate(at(128 * MiB + 100), 4096, 3, &w)));  // not on a page
    put(out, result(kxMapPrivate(at(end - 4096), 8192, 3, &w)));      // past the range's end
    put(out, result(kxMapPrivate(at(0), 0, 3, &w)));
    put(out, result(kxMapPrivate(reinterpret_cast<void*>(kAddrMap.sharedWindow.base), 4096, 3, &w)));
  });
  EXPECT_EQ(got, (std::vector<int>{0, E_INVAL, E_EXIST, E_INVAL, E_INVAL, E_INVAL, E_INVAL}));
}

TEST_F(PagePool, AdviceFourPunchesAHoleThatGivesThePagesBack) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<int> got;
  // The owner maps and fills 2 MiB; the test looks at the file between its
  // steps.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    kxCloseORVO();
    if (kxOpenORVO() < 0) _exit(7);
    uint32_t w = 0;
    put(out[1], result(kxMapPrivate(at(0), 2 * MiB, 3, &w)));
    memset(at(0), 0x5A, 2 * MiB);
    put(out[1], result(mlock(at(0), 2 * MiB)));
    char step;
    if (read(go[0], &step, 1) != 1) _exit(6);
    munlock(at(MiB), MiB);
    put(out[1], result(kxMadvise(at(MiB), MiB, 4)));
    if (read(go[0], &step, 1) != 1) _exit(6);
    put(out[1], static_cast<unsigned char*>(at(MiB))[10] == 0);       // reads as new memory
    put(out[1], static_cast<unsigned char*>(at(0))[10] == 0x5A);      // the rest stays
    put(out[1], result(kxMadvise(at(0), 4096, 3)));                  // other advice
    put(out[1], result(kxMadvise(at(MiB), 2 * MiB, 4)));             // beyond its memory
    put(out[1], result(kxMadvise(at(100), 4096, 4)));                // not on a page
    _exit(0);
  }
  close(out[1]);
  got.push_back(take(out[0]));
  got.push_back(take(out[0]));
  const int64_t before = allocatedBytes();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  got.push_back(take(out[0]));
  const int64_t after = allocatedBytes();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  for (int v = take(out[0]); v != -999; v = take(out[0])) got.push_back(v);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 1, 1, E_INVAL, E_INVAL, E_INVAL}));
  EXPECT_EQ(before, int64_t(2 * MiB));
  EXPECT_EQ(after, int64_t(MiB)) << "the hole's pages left the file";
}

TEST_F(PagePool, OnlyTheOwnerReleasesItsPagesAndOnlyRootMapsThem) {
  std::vector<int> mapped = inOwnChild([](int out) {
    uint32_t w = 0;
    put(out, result(kxMapPrivate(at(0), MiB, 3, &w)));
  });
  ASSERT_EQ(mapped, std::vector<int>{0});
  std::vector<int> got = inOwnChild([](int out) {
    put(out, result(kxMadvise(at(0), 4096, 4)));  // root, but not the owner
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(8);
    kxCloseORVO();
    kxOpenORVO();
    uint32_t w = 0;
    put(out, result(kxMadvise(at(0), 4096, 4)));
    put(out, result(kxMapPrivate(at(8 * MiB), MiB, 3, &w)));
  });
  EXPECT_EQ(got, (std::vector<int>{E_INVAL, E_PERM, E_PERM}));
}

TEST_F(PagePool, FreeingAllTheDaemonsMemoryDropsThePoolAndItsAddressesServeAgain) {
  std::vector<int> got = inOwnChild([](int out) {
    uint32_t w = 0;
    put(out, result(kxMapPrivate(at(0), MiB, 3, &w)));
  });
  ASSERT_EQ(got, std::vector<int>{0});
  EXPECT_EQ(poolFileCount(), 1u);
  kxFreeAllSharedMemory();
  EXPECT_EQ(poolFileCount(), 0u);
  got = inOwnChild([](int out) {
    uint32_t w = 0;
    put(out, result(kxMapPrivate(at(0), MiB, 3, &w)));
    put(out, w == kAddrMap.pagePool.base);
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1}));
}

}  // namespace
