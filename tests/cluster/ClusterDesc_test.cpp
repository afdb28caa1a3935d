// The file-system descriptor on a disk that every node of a real cluster
// reaches: each node's daemon reads the replica through a disk of its own
// and finds the same version, and the newer one once it is written.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "cluster/RealClusterTest.h"
#include "stripe/SGDescTestUtil.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;

class ClusterDescTest : public RealClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    desc_.SetUp();
    ASSERT_EQ(fx.start(Nodes), E_OK);
    const std::string list = oc.nodeList(Nodes, "quorum,manager");
    for (int i = 0; i < Nodes; i++) ASSERT_TRUE(oc.define(i, list));
    for (int i = 0; i < Nodes; i++) ASSERT_EQ(oc.start(i, false), E_OK);
    for (int i = 0; i < Nodes; i++)
      ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms)) << oc.log(i);
  }
  void TearDown() override {
    if (!IsSkipped()) desc_.TearDown();
    RealClusterTest::TearDown();
  }

  // The sample descriptor at version v, labelled, as the shared disk's
  // contents.
  void putDisk(uint32_t v) {
    StripeGroupDesc sample;
    sgdesctest::buildSample(&sample);
    sample.configVersion = v;
    sgdesctest::DiskFile file(sgdesctest::encode(sample));
    std::ifstream in(file.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(disk(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  std::string disk() const { return fx.diskDir() + "/desc1"; }

  std::string readdesc(int node) {
    std::string out;
    EXPECT_EQ(fx.runInNode(node, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test",
                                  "readdesc", disk()},
                           &out),
              0)
        << out;
    return out;
  }

  // The descriptor tests' pool and settings, for building the images here.
  struct DescSetUp : sgdesctest::SGDescTest {
    void TestBody() override {}
    using SGDescTest::SetUp;
    using SGDescTest::TearDown;
  } desc_;
};

// A read of the replica writes nothing: no fence table appears beside the
// disk, which no node opened as a disk of its file systems.
TEST_F(ClusterDescTest, EveryNodeReadsTheSameReplicaAndThenTheNewerOneAndMakesNothingBesideIt) {
  for (uint32_t v : {42u, 43u}) {
    SCOPED_TRACE(v);
    putDisk(v);
    for (int i = 0; i < Nodes; i++) {
      const std::string out = readdesc(i);
      const std::string first = out.substr(0, out.find('\n', out.find('\n') + 1) + 1);
      EXPECT_EQ(first.find("reading descriptor from " + disk() + " ...\n    uid 0A000001:5F000000, "),
                0u)
          << "node " << i << "\n" << out;
      EXPECT_NE(first.find(", config version " + std::to_string(v) + "\n"), std::string::npos)
          << "node " << i << "\n" << out;
      EXPECT_FALSE(std::ifstream(disk() + ".fence").good()) << "node " << i;
    }
  }
}

}  // namespace
