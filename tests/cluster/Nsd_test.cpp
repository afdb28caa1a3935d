// Network shared disks on real nodes: a disk file attached to node 1 only,
// read and written by nodes 2 and 3 through the NSD client, byte for byte;
// and a disk that nodes 1 and 2 serve, written by node 3 while its primary
// is killed and after it rejoins, every acknowledged write checked block by
// block.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "cluster/NsdCluster.h"

namespace {

using namespace nsdtest;

class NsdTest : public NsdCluster {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWith({0});
  }
};

TEST_F(NsdTest, NodesWithoutTheDiskReadAndWriteItThroughTheClient) {
  // Node 1 serves the disk once it has opened it.
  ASSERT_TRUE(eventually([&] { return status(0, "active"); }, 120000ms)) << dumpNsd(0);
  // Only node 1 sees the disk file.
  EXPECT_EQ(fx.runInNode(0, {"/bin/test", "-f", ClusterFixture::attachedDiskPath("disk1")}), 0);
  EXPECT_NE(fx.runInNode(1, {"/bin/test", "-f", ClusterFixture::attachedDiskPath("disk1")}), 0);

  // Node 2 writes 64 sectors at sector 100 (a multi-block write too: 3000
  // sectors from 4000).
  std::mt19937 rng(37);
  std::string pattern(64 * 512, '\0'), big(3000 * 512, '\0');
  for (char& c : pattern) c = char(rng());
  for (char& c : big) c = char(rng());
  std::ofstream(nodeTmp(1, "pat"), std::ios::binary) << pattern;
  std::ofstream(nodeTmp(1, "big"), std::ios::binary) << big;
  std::string out = nsdio(1, "disk1 write 100 64 /tmp/pat");
  EXPECT_NE(out.find("wrote 64 sectors"), std::string::npos) << out;
  out = nsdio(1, "disk1 write 4000 3000 /tmp/big");
  EXPECT_NE(out.find("wrote 3000 sectors"), std::string::npos) << out;
  // Compared whole: a difference is not printed byte by byte.
  EXPECT_TRUE(fileBytes(disk, 100 * 512, pattern.size()) == pattern) << "on the disk itself";
  EXPECT_TRUE(fileBytes(disk, 4000 * 512, big.size()) == big);

  // Node 3 and node 1 (the server, by its local path) read the same bytes.
  for (int i : {2, 0}) {
    SCOPED_TRACE(i);
    EXPECT_NE(nsdio(i, "disk1 read 100 64 /tmp/got").find("read 64 sectors"), std::string::npos);
    std::ifstream g(nodeTmp(i, "got"), std::ios::binary);
    std::stringstream got;
    got << g.rdbuf();
    EXPECT_TRUE(got.str() == pattern);
  }

  // Writes of 64 KiB carry their data in the request, longer ones are
  // pulled by the server: both sides of the bound land whole.
  for (const char* chunk : {"128", "129"}) {
    SCOPED_TRACE(chunk);
    std::string data(3 * 129 * 512, '\0');
    for (char& c : data) c = char(rng());
    std::ofstream(nodeTmp(1, "chunks"), std::ios::binary) << data;
    out = nsdio(1, "disk1 write 12000 " + std::to_string(3 * 129) + " /tmp/chunks " + chunk);
    EXPECT_NE(out.find("wrote 387 sectors"), std::string::npos) << out;
    EXPECT_TRUE(fileBytes(disk, 12000 * 512, data.size()) == data);
  }

  // Node 1's writes reach node 3 byte for byte.
  std::string mine(8 * 512, '\0');
  for (char& c : mine) c = char(rng());
  std::ofstream(nodeTmp(0, "mine"), std::ios::binary) << mine;
  EXPECT_NE(nsdio(0, "disk1 write 9000 8 /tmp/mine").find("wrote 8 sectors"), std::string::npos);
  EXPECT_NE(nsdio(2, "disk1 read 9000 8 /tmp/m2").find("read 8 sectors"), std::string::npos);
  std::ifstream g(nodeTmp(2, "m2"), std::ios::binary);
  std::stringstream got;
  got << g.rdbuf();
  EXPECT_TRUE(got.str() == mine);

  // Past the disk's end: an error, and the server goes on.
  const std::string past = nsdio(1, "disk1 read 40000 8 /tmp/x");
  EXPECT_NE(past.find("failed"), std::string::npos) << past;
  const std::string none = nsdio(1, "nosuch read 0 1 /tmp/x");
  EXPECT_NE(none.find("open of nosuch failed"), std::string::npos) << none;

  // The server: one disk gives 8 workers; the disk is active here.
  const std::string dump = dumpNsd(0);
  EXPECT_NE(dump.find("Worker threads: running 8, started 8, desired 8"), std::string::npos)
      << dump;
  EXPECT_TRUE(status(0, "active")) << dump;

  // The events line of each NSD: its state on the server, "unknown" where
  // it is not served (node 2) or not known at all.
  const std::string pri = fx.address(0);
  const struct {
    int node;
    const char* name;
    std::string line;
  } lines[] = {
      {0, "disk1", "_dstatus_ active _iocnt_ 0 _size_ 16 _addrpri_ " + pri + " _addrbak_ <"},
      {1, "disk1", "_dstatus_ unknown _iocnt_ 0 _size_ 0 _addrpri_ " + pri + " _addrbak_ <"},
      {0, "nosuch", "_dstatus_ unknown _iocnt_ 0 _size_ 0 _addrpri_ <"},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.name + (" " + l.line));
    std::string got;
    fx.runInNode(l.node, {prog("cfgmgr/vlexadm/vlexadm"), "test", std::string("nsddisk ") + l.name},
                 &got);
    EXPECT_NE(got.find(std::string("_nsddisk_ _name_ ") + l.name + " " + l.line), std::string::npos)
        << got;
    EXPECT_NE(got.find(l.line), std::string::npos) << got;
  }
}

// A disk that its server cannot find: every open fails with 19, and the
// server says so on the 1st, 11th and 21st time.
TEST_F(NsdTest, AServedNsdWithoutItsDiskIsReportedOnceInTenRequests) {
  const std::string text = "I/O to NSD disk, disk2, fails. No such NSD locally found.";
  auto reports = [&] {
    const std::string log = oc.log(0);
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) n++;
    return n;
  };
  const struct {
    int opens;    // opens so far
    int reports;  // lines in the server's log
  } steps[] = {{1, 1}, {10, 1}, {11, 2}, {20, 2}, {21, 3}};
  int opens = 0;
  for (const auto& st : steps) {
    for (; opens < st.opens; opens++) {
      const std::string out = nsdio(1, "disk2 read 16 1 /tmp/x");
      EXPECT_NE(out.find("open of disk2 failed with error 19"), std::string::npos) << out;
    }
    // The message of the last open is on its way to the log.
    EXPECT_TRUE(eventually([&] { return reports() >= st.reports; }, 60000ms)) << st.opens;
    EXPECT_EQ(reports(), st.reports) << "after " << st.opens << " opens\n" << oc.log(0);
  }
  // disk1 is served as before.
  EXPECT_NE(nsdio(1, "disk1 read 16 1 /tmp/x").find("read 1 sectors"), std::string::npos);
}

// "zvctl rereadnsd": a new NSD served here gets its server disk, and one
// no longer defined loses it.
TEST_F(NsdTest, RereadnsdAddsAndDropsTheServerDisksOfChangedDefinitions) {
  ASSERT_TRUE(eventually([&] { return status(0, "active"); }, 120000ms)) << dumpNsd(0);
  const std::string nsds = oc.etcDir(0) + "/nsds";
  const std::string before = fileBytes(nsds, 0, 1 << 16);
  auto reread = [&] {
    std::string out;
    const int rc = fx.runInNode(0, {"env", "ORVO_ROOT=" + fx.nodeRoot(0),
                                    prog("cfgmgr/cmds/zvctl"), "rereadnsd"},
                                &out);
    EXPECT_EQ(rc, 0) << out;
  };
  const std::regex disk3("\\n  disk3 +0A5B0000:00000003 ");
  EXPECT_FALSE(std::regex_search(dumpNsd(0), disk3));
  std::ofstream(nsds, std::ios::app) << "disk3:0A5B000000000003:generic::" << fx.address(0) << ":\n";
  reread();
  EXPECT_TRUE(eventually([&] { return std::regex_search(dumpNsd(0), disk3); }, 60000ms))
      << dumpNsd(0);
  std::ofstream(nsds, std::ios::trunc) << before;
  reread();
  EXPECT_TRUE(eventually([&] { return !std::regex_search(dumpNsd(0), disk3); }, 60000ms))
      << dumpNsd(0);
  EXPECT_TRUE(status(0, "active")) << dumpNsd(0);
}

// Node 3 writes 4 KiB blocks one after another through the client, each
// from a file of random bytes that stays in its /tmp; the writer's log
// says which were acknowledged.
class NsdTakeoverTest : public NsdCluster {
 protected:
  static constexpr int Client = 2;
  static constexpr int BlockSectors = 8;

  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWith({0, 1});
  }
  // Blocks first.. written until /tmp/stop exists in the client (block 0
  // holds sector 0, which no write may reach).
  void startWriter(const std::string& name, int first) {
    const std::string script =
        "k=" + std::to_string(first) + "; while [ ! -e /tmp/stop ] && [ $k -lt 4000 ]; do"
        " head -c 4096 /dev/urandom >/tmp/b$k;"
        " out=$(" + prog("cfgmgr/vlexadm/vlexadm") + " test \"nsdio disk1 write $((k*8)) 8 /tmp/b$k\");"
        " case \"$out\" in *'wrote 8 sectors'*) echo \"ack $k\";; *) echo \"err $k $out\";; esac;"
        " k=$((k+1)); done; echo done";
    unlink(nodeTmp(Client, "stop").c_str());
    NodeProgram p;
    p.name = name;
    p.argv = {"/bin/sh", "-c", script};
    ASSERT_EQ(fx.startProgram(Client, p), E_OK);
  }
  void stopWriter(const std::string& name) {
    std::ofstream(nodeTmp(Client, "stop")) << "";
    EXPECT_TRUE(eventually([&] { return !fx.running(Client, name); }, 300000ms));
  }
  // The blocks the writer's log acknowledges.
  std::vector<int> acked(const std::string& name) {
    std::vector<int> out;
    std::istringstream log(fx.readLog(Client, name));
    for (std::string w; log >> w;)
      if (w == "ack") {
        int k = -1;
        if (log >> k) out.push_back(k);
      }
    return out;
  }
  // Every acknowledged block is on the disk file as its source file holds it.
  void expectOnDisk(const std::vector<int>& blocks) {
    int bad = 0;
    for (int k : blocks) {
      // Appended, not `"b" + ...`: GCC 12 misreads that temporary as overlapping.
      std::string src = "b";
      src += std::to_string(k);
      const std::string want = fileBytes(nodeTmp(Client, src), 0, 4096);
      if (fileBytes(disk, uint64_t(k) * BlockSectors * 512, 4096) != want) {
        if (bad++ < 10) ADD_FAILURE() << "block " << k << " acknowledged, not on the disk";
      }
    }
    EXPECT_EQ(bad, 0) << "of " << blocks.size() << " acknowledged blocks";
  }
};

TEST_F(NsdTakeoverTest, AcknowledgedWritesSurviveTheKilledPrimaryAndItsRejoin) {
  ASSERT_TRUE(eventually([&] { return status(0, "active") && status(1, "ready"); }, 120000ms))
      << dumpNsd(0) << dumpNsd(1);
  startWriter("writer1", 1);
  ASSERT_TRUE(eventually([&] { return acked("writer1").size() >= 20; }, 300000ms))
      << fx.readLog(Client, "writer1");

  // Kill -9 of the primary while the client writes: its requests fail over
  // to the backup, which takes the disk.
  ASSERT_EQ(fx.killNode(0), E_OK);
  const size_t atKill = acked("writer1").size();
  EXPECT_TRUE(eventually([&] { return status(1, "active"); }, 300000ms)) << dumpNsd(1);
  EXPECT_TRUE(eventually([&] { return acked("writer1").size() >= atKill + 20; }, 300000ms))
      << fx.readLog(Client, "writer1") << dumpNsd(1);
  stopWriter("writer1");
  const std::vector<int> before = acked("writer1");
  expectOnDisk(before);

  // The primary rejoins and takes the disk back; the backup hands it over
  // (its queued requests answered 311) and the client follows.
  ASSERT_EQ(fx.restartNode(0), E_OK);
  ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, 0); }, 180000ms)) << oc.log(0);
  EXPECT_TRUE(eventually([&] { return status(0, "active") && status(1, "ready"); }, 300000ms))
      << dumpNsd(0) << dumpNsd(1);
  const int next = before.empty() ? 1 : before.back() + 1;
  startWriter("writer2", next);
  EXPECT_TRUE(eventually([&] { return acked("writer2").size() >= 20; }, 300000ms))
      << fx.readLog(Client, "writer2");
  stopWriter("writer2");
  expectOnDisk(acked("writer2"));
  // Nothing acknowledged earlier was overwritten by the rejoin.
  expectOnDisk(before);
  EXPECT_TRUE(status(0, "active")) << dumpNsd(0);
}


// A read error on the primary's disk: where the backup reads the same
// sectors, the disk moves to it (the client answered 311 and sent on by
// QueryServer); where the backup fails too, the client gets the error.
struct IOErrorCase {
  const char* name;
  bool backupFails;
};
void PrintTo(const IOErrorCase& c, std::ostream* os) { *os << c.name; }

class NsdIOErrorTest : public NsdCluster, public testing::WithParamInterface<IOErrorCase> {
 protected:
  static constexpr int FaultSector = 20000;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    const std::string fault =
        "ORVO_TEST_DISK_FAULT=ioerror read " + std::to_string(FaultSector) + " 8";
    std::vector<std::vector<std::string>> env = {{fault}};
    if (GetParam().backupFails) env.push_back({fault});
    startWith({0, 1}, env);
  }
};

TEST_P(NsdIOErrorTest, AReadErrorOnThePrimaryHandsTheDiskOverOnlyWhereTheBackupReadsIt) {
  ASSERT_TRUE(eventually([&] { return status(0, "active") && status(1, "ready"); }, 120000ms))
      << dumpNsd(0) << dumpNsd(1);
  std::mt19937 rng(311);
  std::string pattern(8 * 512, '\0');
  for (char& c : pattern) c = char(rng());
  std::ofstream(nodeTmp(2, "pat"), std::ios::binary) << pattern;
  const std::string where = " " + std::to_string(FaultSector) + " 8 ";
  ASSERT_NE(nsdio(2, "disk1 write" + where + "/tmp/pat").find("wrote 8 sectors"),
            std::string::npos);

  const std::string out = nsdio(2, "disk1 read" + where + "/tmp/got");
  if (GetParam().backupFails) {
    EXPECT_NE(out.find("failed with error 5"), std::string::npos) << out;
    EXPECT_TRUE(status(0, "active") && status(1, "ready")) << dumpNsd(0) << dumpNsd(1);
    return;
  }
  EXPECT_NE(out.find("read 8 sectors"), std::string::npos) << out;
  EXPECT_TRUE(fileBytes(nodeTmp(2, "got"), 0, pattern.size()) == pattern);
  EXPECT_TRUE(status(0, "error") && status(1, "active")) << dumpNsd(0) << dumpNsd(1);
  // Later requests go to the backup.
  EXPECT_NE(nsdio(2, "disk1 read 16 8 /tmp/x").find("read 8 sectors"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, NsdIOErrorTest,
                         testing::Values(IOErrorCase{"PrimaryOnly", false},
                                         IOErrorCase{"Both", true}),
                         [](const testing::TestParamInfo<IOErrorCase>& p) { return p.param.name; });

// Nodes that see an NSD's disk file use it themselves: disk3 has no servers
// and only node 2 sees it; disk4 is served by node 1 and seen by node 3 too,
// which goes on with it while its server is down.
class NsdLocalTest : public NsdCluster {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWith({0});
  }
  void prepareNodes() override {
    ASSERT_EQ(oc.addNsd(Nodes, "disk3", 3, {}, DiskBytes, &disk3, {1}), E_OK);
    ASSERT_EQ(oc.addNsd(Nodes, "disk4", 4, {0}, DiskBytes, &disk4, {2}), E_OK);
  }
  std::string disk3, disk4;
};

TEST_F(NsdLocalTest, ANodeThatSeesTheDiskUsesItWithOrWithoutServers) {
  std::mt19937 rng(3);
  const struct {
    const char* name;
    int node;
    const std::string* path;
  } cases[] = {{"disk3", 1, &disk3}, {"disk4", 2, &disk4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(8 * 512, '\0');
    for (char& ch : data) ch = char(rng());
    std::ofstream(nodeTmp(c.node, "pat"), std::ios::binary) << data;
    const std::string out = nsdio(c.node, std::string(c.name) + " write 300 8 /tmp/pat");
    EXPECT_NE(out.find("wrote 8 sectors"), std::string::npos) << out;
    EXPECT_TRUE(fileBytes(*c.path, 300 * 512, data.size()) == data);
    EXPECT_NE(nsdio(c.node, std::string(c.name) + " read 300 8 /tmp/got").find("read 8 sectors"),
              std::string::npos);
    EXPECT_TRUE(fileBytes(nodeTmp(c.node, "got"), 0, data.size()) == data);
  }
  // A node that sees neither: disk3 is nowhere to be had.
  EXPECT_NE(nsdio(2, "disk3 read 300 8 /tmp/x").find("open of disk3 failed with error 19"),
            std::string::npos);

  // disk4's server goes; node 3 has the disk still.
  ASSERT_EQ(fx.killNode(0), E_OK);
  std::string data(8 * 512, 'k');
  std::ofstream(nodeTmp(2, "pat2"), std::ios::binary) << data;
  const std::string out = nsdio(2, "disk4 write 400 8 /tmp/pat2");
  EXPECT_NE(out.find("wrote 8 sectors"), std::string::npos) << out;
  EXPECT_TRUE(fileBytes(disk4, 400 * 512, data.size()) == data);
}

}  // namespace
