// Writes of disk files started without waiting: a thread's writes to two
// files are in flight together and end when it reaps them; whatever the
// synchronous transfer must move itself is never started (reads, transfers
// off the direct-I/O grid, faults, a fenced node); and a fence of the node
// waits for a write in flight until it has ended.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cxi/cxiDiskFaults.h"
#include "platform/cxi/cxiDiskFence.h"
#include "platform/cxi/cxiDiskIO.h"
#include "tests/support/ScratchDir.h"

namespace {

constexpr int32_t Me = 5;

struct Ended {
  void* cookie;
  int64_t result;
};
std::vector<Ended> ended;
void record(void* cookie, int64_t result) { ended.push_back({cookie, result}); }

class DiskAsync : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (int i = 0; i < 2; i++) {
      path_[i] = dir_ / ("disk" + std::to_string(i + 1));
      const int made = open(path_[i].c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_GE(made, 0);
      ASSERT_EQ(ftruncate(made, 1 << 16), 0);
      close(made);
      fd_[i] = open(path_[i].c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
      ASSERT_GE(fd_[i], 0);
      struct stat st;
      ASSERT_EQ(fstat(fd_[i], &st), 0);
      dev_[i] = st.st_ino;
    }
    data_ = static_cast<char*>(aligned_alloc(CXI_DIO_ALIGN, 2 * CXI_DIO_ALIGN));
    memset(data_, 'a', 2 * CXI_DIO_ALIGN);
    ended.clear();
  }
  void TearDown() override {
    while (cxiDiskWritesInFlight() > 0) cxiDiskReap(record);
    cxiDiskFaultClear();
    cxiDiskFenceSetNode(-1);
    for (int fd : fd_)
      if (fd >= 0) close(fd);
    free(data_);
  }
  std::string bytesAt(int i, int64_t off, int len) {
    std::string s(size_t(len), '\0');
    const int fd = open(path_[i].c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, s.data(), size_t(len), off), len);
    close(fd);
    return s;
  }

  ScratchDir dir_{"orvoasync"};
  std::string path_[2];
  int fd_[2] = {-1, -1};
  uint64_t dev_[2] = {};
  char* data_ = nullptr;
};

TEST_F(DiskAsync, AThreadsWritesToTwoFilesAreInFlightTogetherUntilItReapsThem) {
  int cookies[2];
  for (int i = 0; i < 2; i++)
    ASSERT_TRUE(cxiDiskStartWrite(fd_[i], dev_[i], CxiXfer::DurableWrite, data_, 4096, 8192,
                                  &cookies[i]));
  EXPECT_EQ(cxiDiskWritesInFlight(), 2);
  while (ended.size() < 2) ASSERT_GT(cxiDiskReap(record), 0);
  EXPECT_EQ(cxiDiskWritesInFlight(), 0);
  EXPECT_EQ(cxiDiskReap(record), 0) << "nothing in flight: no wait";
  ASSERT_EQ(ended.size(), 2u);
  for (const Ended& e : ended) EXPECT_EQ(e.result, 4096);
  EXPECT_NE(ended[0].cookie, ended[1].cookie);
  for (int i = 0; i < 2; i++) EXPECT_EQ(bytesAt(i, 8192, 4096), std::string(4096, 'a'));
}

TEST_F(DiskAsync, WhatTheSynchronousTransferMovesItselfIsNeverStarted) {
  const struct {
    const char* what;
    CxiXfer op;
    int memory;  // offset from aligned memory
    int64_t len, off;
    std::function<void()> before;
  } cases[] = {
      {"a read", CxiXfer::Read, 0, 4096, 8192, nullptr},
      {"memory off the grid", CxiXfer::Write, 512, 4096, 8192, nullptr},
      {"a length off the grid", CxiXfer::Write, 0, 100, 8192, nullptr},
      {"an offset off the grid", CxiXfer::Write, 0, 512, 8200, nullptr},
      {"a fault rule", CxiXfer::DurableWrite, 0, 512, 8192,
       [this] {
         cxiDiskFaultAdd(diskFaultSectors(DiskFault::Latency, dev_[1], DiskFaultRead, 0, 1));
       }},
      {"a fenced node", CxiXfer::DurableWrite, 0, 512, 8192,
       [this] {
         cxiDiskFenceSetNode(Me);
         ASSERT_EQ(cxiDiskFenceAttach(dev_[0], path_[0].c_str()), E_OK);
         ASSERT_EQ(cxiDiskFenceSet(path_[0].c_str(), Me, true), E_OK);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    EXPECT_FALSE(cxiDiskStartWrite(fd_[0], dev_[0], c.op, data_ + c.memory, c.len, c.off, this));
    EXPECT_EQ(cxiDiskWritesInFlight(), 0);
    cxiDiskFaultClear();
  }
  EXPECT_EQ(bytesAt(0, 8192, 512), std::string(512, '\0')) << "nothing landed";
}

// A fence returns only once every write of the node that might still land
// has landed: a started write counts until its thread has reaped it.
TEST_F(DiskAsync, AFenceWaitsForAWriteInFlightUntilItsThreadHasReapedIt) {
  cxiDiskFenceSetNode(Me);
  ASSERT_EQ(cxiDiskFenceAttach(dev_[0], path_[0].c_str()), E_OK);
  ASSERT_TRUE(cxiDiskStartWrite(fd_[0], dev_[0], CxiXfer::DurableWrite, data_, 512, 8192, this));
  EXPECT_EQ(cxiDiskFenceSet(path_[0].c_str(), Me, true, 50), E_BUSY);
  EXPECT_FALSE(cxiDiskFenced(path_[0].c_str(), Me));
  while (cxiDiskWritesInFlight() > 0) cxiDiskReap(record);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].result, 512);
  EXPECT_EQ(cxiDiskFenceSet(path_[0].c_str(), Me, true), E_OK);
  EXPECT_EQ(cxiDiskXfer(fd_[0], dev_[0], CxiXfer::DurableWrite, data_, 512, 8192), -EIO);
}

}  // namespace
