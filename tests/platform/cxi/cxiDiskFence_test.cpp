// The fence table of a disk file: a fenced node's writes fail and never
// land, its reads go on, a fence waits for the node's write in progress,
// and a member node's attach admits it again.

#include "platform/cxi/cxiDiskFence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cxi/cxiDiskFaults.h"
#include "platform/cxi/cxiDiskIO.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScratchDir.h"

namespace {

constexpr int32_t Me = 3;
bool member = false;

class DiskFenceTable : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_ / "disk1";
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ftruncate(fd_, 1 << 16), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd_, &st), 0);
    dev_ = st.st_ino;
    cxiDiskFenceSetNode(Me);
    member = false;
    cxiDiskFenceSetAdmission([] { return member; });
    ASSERT_EQ(cxiDiskFenceAttach(dev_, path_.c_str()), E_OK);
  }
  void TearDown() override {
    cxiDiskFaultClear();
    cxiDiskFenceSetNode(-1);
    cxiDiskFenceSetAdmission(nullptr);
    if (fd_ >= 0) close(fd_);
  }

  int64_t write(const char* text, int64_t off = 4096) {
    char sector[512] = {};
    snprintf(sector, sizeof sector, "%s", text);
    return cxiDiskXfer(fd_, dev_, CxiXfer::DurableWrite, sector, sizeof sector, off);
  }
  std::string at(int64_t off = 4096) {
    char sector[512] = {};
    EXPECT_EQ(cxiDiskXfer(fd_, dev_, CxiXfer::Read, sector, sizeof sector, off), 512);
    return sector;
  }

  ScratchDir dir_{"orvofence"};
  std::string path_;
  int fd_ = -1;
  uint64_t dev_ = 0;
};

TEST_F(DiskFenceTable, AFencedNodesWritesFailAndNeverLandUntilItIsAdmitted) {
  ASSERT_EQ(write("before"), 512);
  // Fencing another node changes nothing for this one.
  ASSERT_EQ(cxiDiskFenceSet(path_.c_str(), Me + 1, true), E_OK);
  EXPECT_EQ(write("other fenced"), 512);
  EXPECT_TRUE(cxiDiskFenced(path_.c_str(), Me + 1));

  ASSERT_EQ(cxiDiskFenceSet(path_.c_str(), Me, true), E_OK);
  EXPECT_TRUE(cxiDiskFenced(path_.c_str(), Me));
  EXPECT_EQ(write("fenced"), -EIO);
  EXPECT_EQ(at(), "other fenced");

  ASSERT_EQ(cxiDiskFenceSet(path_.c_str(), Me, false), E_OK);
  EXPECT_EQ(write("admitted"), 512);
  EXPECT_EQ(at(), "admitted");
}

TEST_F(DiskFenceTable, NodeNumbersOutsideTheTableAreRefused) {
  for (int32_t n : {-1, CXI_FENCE_NODES, INT32_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(cxiDiskFenceSet(path_.c_str(), n, true), E_INVAL);
    EXPECT_FALSE(cxiDiskFenced(path_.c_str(), n));
  }
}

// A write that passed the gate before the fence lands before the fence
// returns; the fence gives 16 while it is still in progress.
TEST_F(DiskFenceTable, AFenceWaitsForTheNodesWriteInProgress) {
  DiskFaultRule hold = diskFaultSectors(DiskFault::Hold, dev_, DiskFaultWrite, 8, 1);
  cxiDiskFaultAdd(hold);
  int64_t held = 0;
  std::thread writer([&] { held = write("in progress"); });
  waitUntil([] { return cxiDiskFaultHeld() == 1; });
  EXPECT_EQ(cxiDiskFenceSet(path_.c_str(), Me, true, 50), E_BUSY);
  EXPECT_FALSE(cxiDiskFenced(path_.c_str(), Me));
  std::thread fencer([&] { EXPECT_EQ(cxiDiskFenceSet(path_.c_str(), Me, true), E_OK); });
  cxiDiskFaultRelease();
  writer.join();
  fencer.join();
  EXPECT_EQ(held, 512);
  EXPECT_EQ(at(), "in progress");
  EXPECT_EQ(write("after"), -EIO);
}

// The node's writes share one lock on its byte: a second write that ends
// first leaves the held one still counted.
TEST_F(DiskFenceTable, AWriteEndingBesideAnotherInProgressKeepsTheFenceWaiting) {
  DiskFaultRule hold = diskFaultSectors(DiskFault::Hold, dev_, DiskFaultWrite, 8, 1);
  cxiDiskFaultAdd(hold);
  int64_t held = 0;
  std::thread writer([&] { held = write("in progress"); });
  waitUntil([] { return cxiDiskFaultHeld() == 1; });
  EXPECT_EQ(write("beside", 8192), 512);
  EXPECT_EQ(cxiDiskFenceSet(path_.c_str(), Me, true, 50), E_BUSY);
  cxiDiskFaultRelease();
  writer.join();
  EXPECT_EQ(held, 512);
  EXPECT_EQ(cxiDiskFenceSet(path_.c_str(), Me, true), E_OK);
  EXPECT_EQ(write("after"), -EIO);
}

// A gate acting for another node (a server's for its client) holds that
// node's byte: the client's fence waits for it and then refuses it, while
// this node's own writes and its gate for a third node go on.
TEST_F(DiskFenceTable, AGateActingForAnotherNodeHoldsThatNodesByte) {
  constexpr int32_t Client = Me + 2;
  auto gate = std::make_unique<CxiFenceGate>(dev_, Client);
  ASSERT_TRUE(gate->admitted());
  {
    CxiFenceGate other(dev_, Client + 1);
    EXPECT_TRUE(other.admitted());
  }
  EXPECT_EQ(cxiDiskFenceSet(path_.c_str(), Client, true, 50), E_BUSY);
  EXPECT_EQ(write("own"), 512);
  gate.reset();
  ASSERT_EQ(cxiDiskFenceSet(path_.c_str(), Client, true), E_OK);
  EXPECT_FALSE(CxiFenceGate(dev_, Client).admitted());
  EXPECT_TRUE(CxiFenceGate(dev_, Client + 1).admitted());
  EXPECT_EQ(write("still own"), 512);
}

TEST_F(DiskFenceTable, OnlyAMemberNodeIsAdmittedAgainByItsAttach) {
  ASSERT_EQ(cxiDiskFenceSet(path_.c_str(), Me, true), E_OK);
  ASSERT_EQ(cxiDiskFenceAttach(dev_, path_.c_str()), E_OK);
  EXPECT_EQ(write("not a member"), -EIO);
  member = true;
  ASSERT_EQ(cxiDiskFenceAttach(dev_, path_.c_str()), E_OK);
  EXPECT_FALSE(cxiDiskFenced(path_.c_str(), Me));
  EXPECT_EQ(write("member"), 512);
}

TEST_F(DiskFenceTable, ANodeWithoutANumberIsNotGated) {
  ASSERT_EQ(cxiDiskFenceSet(path_.c_str(), Me, true), E_OK);
  cxiDiskFenceSetNode(-1);
  EXPECT_EQ(write("tool"), 512);
}

}  // namespace
