// File-system error records on real nodes: a block read that meets a disk
// address naming no disk of fs1 is refused with 214 and recorded as
// structure error 109, and a block that fails its check on every replica as
// 108, each through the file system's error-record writer, which the node
// traces with the record's code, volume and sense bytes.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cluster/Fs1ClusterTest.h"
#include "log/LogImage.h"
#include "log/LogOnDisk.h"
#include "log/UpdateLogger.h"
#include "platform/trace/TraceDevice.h"

namespace {

constexpr uint32_t TraceFSErrorRecord = 0x3070C002u;

class ClusterFSErrorTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithLaidOutFs1(3, 3);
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

  // Writes one 512-byte sector at a sector of a disk file.
  static bool putSector(const std::string& file, int64_t sector, const char* bytes) {
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, bytes, logtest::DiskSector, off_t(sector) * logtest::DiskSector) ==
                    logtest::DiskSector;
    close(fd);
    return ok;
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

// A failed node's log holds the begin record of a replicated inode write
// whose two replicas hold no valid inode (zero sectors of the log's own
// unused space): the replay reads the inode with the inode check, which
// fails on both replicas.
TEST_F(ClusterFSErrorTest, AnInodeThatFailsItsCheckOnEveryReplicaIsRecord108) {
  const int mgr = fs1Manager();
  ASSERT_GE(mgr, 0);
  const LogGroup g = logGroup0();
  int disk[2] = {0, 0};
  {
    std::istringstream w(g.where);
    std::string fs;
    long long s0, s1;
    w >> fs >> disk[0] >> s0 >> disk[1] >> s1;
  }
  LogFileDescriptor d{};
  ASSERT_TRUE(logtest::readDescriptor(g.replicas[0], &d));
  const bool le = logFieldsLittleEndian(d.sysFlags.get());
  auto num = [le](uint64_t v, int n) {
    std::string s(size_t(n), '\0');
    for (int i = 0; i < n; i++) s[size_t(le ? i : n - 1 - i)] = char(v >> (8 * i));
    return s;
  };
  // "r24": the inode's two replicas (narrow addresses), one sector, inode 5.
  constexpr int64_t Unused = logtest::DataSector0 + 60;
  std::string fields = num(2, 2);
  int64_t inodeSector[2];
  for (int r = 0; r < 2; r++) {
    inodeSector[r] = g.replicas[r].sector + Unused;
    const char a[6] = {char(disk[r] >> 8), char(disk[r]), char(inodeSector[r] >> 24),
                       char(inodeSector[r] >> 16), char(inodeSector[r] >> 8),
                       char(inodeSector[r])};
    fields += std::string(a, 6);
  }
  fields += num(1, 2) + num(5, 4);
  const int64_t tail = (d.getTailLsn() / logtest::DiskSector + 1) * logtest::DiskSector;
  logtest::SectorStream st(tail, logtest::DiskSector);
  st.record(singleRecord, LogBeginRepInodeWrite, fields);
  const std::string data = st.sectors()[0];
  d.status.set(uint32_t(LogNeedsRecovery));
  d.tailLsn.set(uint64_t(tail));
  d.tailSectorOffset.set(0);
  d.nLogDataSectorsInUse.set(1);
  d.lastLogGroupNum.set(0);
  d.updateSec.set(d.updateSec.get() + 1000);
  char desc[logtest::DiskSector];
  writeLogDescSector(d, desc, logtest::DiskSector);
  for (int r = 0; r < 2; r++) {
    const std::vector<char> zero(logtest::DiskSector, 0);
    ASSERT_TRUE(putSector(g.replicas[r].file, inodeSector[r], zero.data()));
    ASSERT_TRUE(putSector(g.replicas[r].file, g.replicas[r].sector + logtest::DataSector0,
                          data.data()));
    for (int copy = 0; copy < 2; copy++)
      ASSERT_TRUE(putSector(g.replicas[r].file,
                            g.replicas[r].sector + logtest::DescSector + copy, desc));
  }

  vlexadm(mgr, {"trace", "errlog", "1"});
  std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm",
                                   "test", "log", "recover"};
  for (std::istringstream w(g.where); w;) {
    std::string word;
    if (w >> word) argv.push_back(word);
  }
  std::string out;
  fx.runInNode(mgr, argv, &out);
  const std::string traced = [&] {
    std::string all;
    for (const std::string& t : tracedRecords(mgr)) all += t + "\n";
    return all;
  }();
  // "2 d2 r v" for each replica: code 108, the inode check (1), the
  // replica's address as stored, one sector, then the replicated address.
  for (int r = 0; r < 2; r++) {
    char addr[64];
    snprintf(addr, sizeof addr, "%08X%016llX0100", disk[r], (long long)inodeSector[r]);
    const std::regex record108(std::string("(^|\n)LogFSError code 108 volume \\S*fs1 sense 6C000100") +
                               addr + "0200[0-9A-F]*\n");
    EXPECT_TRUE(std::regex_search(traced, record108)) << addr << "\n" << out << traced;
  }
  EXPECT_TRUE(OrvoCluster::ready(fx, mgr));
}

}  // namespace
