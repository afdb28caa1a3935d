// The module's requests that need no file, sent by a process acting as the
// module (rowkernel) on one node of three that mount fs1: each is answered
// as the daemon's handler rules and the mounts serve on; then the module's
// request to die stops that node's daemon through its assertion path with
// the module's report, while the other nodes and their mounts go on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cluster/Fs1ClusterTest.h"

namespace {

constexpr int Nodes = 3;
const char* const Point = "/tmp/fs1";

class ClusterKernelRowsTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    Fs1ClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startWithFs1(Nodes, 3));
    for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1At(i, Point), 0) << oc.log(i);
  }
  static std::vector<std::string> rowkernel(const std::vector<std::string>& rows) {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/tests/vlexd/rowkernel"};
    argv.insert(argv.end(), rows.begin(), rows.end());
    return argv;
  }
  // The first node that neither leads the group nor manages fs1, so that
  // its end moves no manager.
  int plainNode() {
    const int mgr = fs1Manager(Nodes);
    for (int i = 0; i < Nodes; i++)
      if (i != mgr && !oc.leads(i)) return i;
    return Nodes - 1;
  }
  // A file written through node's mount reads back the same on every node
  // in nodes.
  void writtenAndReadBack(int node, const std::string& name, const std::vector<int>& nodes) {
    const std::string path = std::string(Point) + "/" + name;
    std::string out;
    ASSERT_EQ(fx.runInNode(node, {"/bin/sh", "-c", "seq 1 20000 > " + path}, &out), 0) << out << oc.log(node);
    for (int i : nodes)
      EXPECT_EQ(fx.runInNode(i, {"/bin/sh", "-c", "seq 1 20000 | cmp - " + path}, &out), 0)
          << name << " on node " << i << "\n" << out << oc.log(i);
  }
};

TEST_F(ClusterKernelRowsTest, TheModulesRequestsAreAnsweredAndItsRequestToDieEndsOneNodeAlone) {
  const int node = plainNode();
  std::vector<int> others;
  for (int i = 0; i < Nodes; i++)
    if (i != node) others.push_back(i);
  const struct {
    const char* row;
    Errno want;
  } rows[] = {
      {"null", E_OK},
      {"noop", E_OK},
      {"malloc", E_NOMEM},
      {"unmount0", E_INVAL},
      // A file system no longer known is unmounted already.
      {"unmountunknown", E_OK},
      // No answer comes; the daemon syncs nothing and serves on.
      {"syncunmounted", E_OK},
  };
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.row);
  // The Null behind the others shows that the daemon served past them.
  names.push_back("null");
  std::string out;
  ASSERT_EQ(fx.runInNode(node, rowkernel(names), &out), 0) << out << oc.log(node);
  size_t at = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    const std::string line = std::string(r.row) + " rc " + std::to_string(int(r.want)) + "\n";
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << out;
    at = found + line.size();
  }
  EXPECT_NE(out.find("null rc 0\n", at), std::string::npos) << out;
  // fs1 is still mounted on the node and serves there and elsewhere.
  ASSERT_NO_FATAL_FAILURE(writtenAndReadBack(node, "before", {0, 1, 2}));

  NodeProgram die;
  die.name = "rowkernel";
  die.argv = rowkernel({"die"});
  ASSERT_EQ(fx.startProgram(node, die), E_OK);
  // Exit code 109: ended by its own signal handler, as after an assertion.
  waitUntil([&] { return oc.log(node).find("vlexstart: vlexd ended with") != std::string::npos; });
  const std::string log = oc.log(node);
  EXPECT_NE(log.find("vlexstart: vlexd ended with 109\n"), std::string::npos) << log;
  EXPECT_NE(log.find("kernel requested to die\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failure at line 77 in file /src/kernext/kxRows.C rc 5 reason 6 data row data\n(rows > 0)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(fx.readLog(node, "rowkernel").find("die sent\n"), std::string::npos);
  // Its wait for an answer may outlive the daemon.
  (void)fx.killProgram(node, "rowkernel");

  // The other nodes go on: their daemons still answer, the file written
  // before reads back, and a new one written through either mount is read
  // through the other.
  for (int i : others) {
    EXPECT_NE(vlexadm(i, {"dump", "stripe"}).find("StripeGroup \"fs1\""), std::string::npos);
    EXPECT_EQ(fx.runInNode(i, {"/bin/sh", "-c", std::string("seq 1 20000 | cmp - ") + Point + "/before"}, &out), 0)
        << out << oc.log(i);
  }
  ASSERT_NO_FATAL_FAILURE(writtenAndReadBack(others[0], "after0", others));
  ASSERT_NO_FATAL_FAILURE(writtenAndReadBack(others[1], "after1", others));
  for (int i : others) EXPECT_EQ(oc.log(i).find("kernel requested to die"), std::string::npos) << oc.log(i);
  for (int i : others) EXPECT_EQ(unmountFs1At(i, Point), 0) << oc.log(i);
}

}  // namespace
