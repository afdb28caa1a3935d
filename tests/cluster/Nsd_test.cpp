// Network shared disks on real nodes: a disk file attached to node 1 only,
// read and written by nodes 2 and 3 through the NSD client, byte for byte.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"
#include "cluster/RealClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr uint64_t DiskBytes = 16u << 20;

std::string prog(const std::string& rel) { return std::string(ORVO_BUILD_DIR) + "/" + rel; }

std::string fileBytes(const std::string& path, uint64_t off, size_t n) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(std::streamoff(off));
  std::string s(n, '\0');
  f.read(s.data(), std::streamsize(n));
  s.resize(size_t(f.gcount()));
  return s;
}

class NsdTest : public RealClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(Nodes), E_OK);
    const std::string list = oc.nodeList(Nodes, "quorum,manager");
    for (int i = 0; i < Nodes; i++) ASSERT_TRUE(oc.define(i, list));
    ASSERT_EQ(oc.addNsd(Nodes, "disk1", 1, {0}, DiskBytes, &disk), E_OK);
    for (int i = 0; i < Nodes; i++) ASSERT_EQ(oc.start(i, false), E_OK);
    for (int i = 0; i < Nodes; i++)
      ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms)) << oc.log(i);
  }

  // "vlexadm test nsdio ..." in node i; its output.
  std::string nsdio(int i, const std::string& args) {
    std::string out;
    fx.runInNode(i, {prog("cfgmgr/vlexadm/vlexadm"), "test", "nsdio " + args}, &out, 60000);
    return out;
  }
  std::string dumpNsd(int i) {
    std::string out;
    fx.runInNode(i, {prog("cfgmgr/vlexadm/vlexadm"), "dump", "nsd"}, &out);
    return out;
  }
  // A file of the node's own /tmp, as the test sees it.
  std::string nodeTmp(int i, const std::string& name) { return fx.nodeDir(i) + "/tmp/" + name; }

  std::string disk;
};

TEST_F(NsdTest, NodesWithoutTheDiskReadAndWriteItThroughTheClient) {
  // Node 1 serves the disk once it has opened it.
  const std::regex served("\\n  disk1 +[0-9A-F:]+ +active ");
  ASSERT_TRUE(eventually([&] { return std::regex_search(dumpNsd(0), served); }, 120000ms))
      << dumpNsd(0);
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
  EXPECT_TRUE(std::regex_search(dump, served)) << dump;
}

}  // namespace
