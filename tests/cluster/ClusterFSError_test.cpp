// File-system error records on real nodes: a block read that meets a disk
// address naming no disk of fs1 is refused with 214 and recorded as
// structure error 109, and a block that fails its check on every replica as
// 108, each through the file system's error-record writer, which the node
// traces with the record's code, volume and sense bytes.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "platform/trace/TraceDevice.h"

namespace {

constexpr uint32_t TraceFSErrorRecord = 0x3070C002u;

class ClusterFSErrorTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(3, 3);
  }

  // The node that manages fs1, once a command that names fs1 has the
  // configuration manager appoint one.
  int fs1Manager() {
    using namespace std::chrono_literals;
    fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
    int mgr = -1;
    EXPECT_TRUE(eventually([&] {
      for (int i = 0; i < 3 && mgr < 0; i++)
        if (vlexadm(i, {"dump", "sgmgr"}).find("\"fs1\" id") != std::string::npos) mgr = i;
      return mgr >= 0;
    }, 60000ms));
    return mgr;
  }

  // The error records node traced: code, volume and sense bytes in hex.
  std::vector<std::string> tracedRecords(int node) {
    std::vector<TraceRecord> recs;
    traceDecodeFile(fx.nodeRoot(node) + "/dev/trace0", &recs);
    std::vector<std::string> out;
    for (const TraceRecord& r : recs)
      if (r.id == TraceFSErrorRecord) out.push_back(r.text);
    return out;
  }
};

TEST_F(ClusterFSErrorTest, AnAddressPastTheDiskTableIsRecord109) {
  const int mgr = fs1Manager();
  ASSERT_GE(mgr, 0);
  vlexadm(mgr, {"trace", "errlog", "1"});
  // fs1 has three disks: the log to replay lies on disks 9 and 10.
  std::string out;
  fx.runInNode(mgr, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test", "log",
                   "recover", "fs1", "9", "0", "10", "0"},
               &out);
  EXPECT_EQ(out.find("RC from recovery = 0\n"), std::string::npos) << out;
  // "d 2" for each replica: the address as stored (disk word 9 or 10,
  // sector 0), then the buffer's type. The volume is fs1's full name.
  const std::string traced = [&] {
    std::string all;
    for (const std::string& t : tracedRecords(mgr)) all += t + "\n";
    return all;
  }();
  for (const char* disk : {"00000009", "0000000A"}) {
    const std::regex record109(std::string("(^|\n)LogFSError code 109 volume \\S*fs1 sense 6D00") +
                               disk + "0000000000000000[0-9A-F]{4}\n");
    EXPECT_TRUE(std::regex_search(traced, record109)) << disk << "\n" << out << traced;
  }
  EXPECT_TRUE(OrvoCluster::ready(fx, mgr));
}

}  // namespace
