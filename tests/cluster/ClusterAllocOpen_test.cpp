// fs1 opened on every daemon of a real cluster, and service 6's question
// whether an inode is being created, sent by a joined peer: answered with
// an empty reply for a file system it knows and for one it does not,
// refused with 22 for a body other than 16 bytes, and a long run of them
// leaves every daemon serving.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "cluster/GroupView.h"
#include "cluster/HostileRun.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;

class ClusterAllocOpenTest : public Fs1ClusterTest {
 protected:
  static constexpr int Peer = Nodes;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1AndAPeer(Nodes, Disks);
    for (int i = 0; i < Nodes; i++)
      ASSERT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"),
                std::string::npos);
  }

  std::string runSteps(int target, const std::vector<std::string>& steps) {
    return runFs1Steps(Nodes, Peer, target, steps);
  }
};

TEST_F(ClusterAllocOpenTest, QueryBeingCreatedIsBoundedAndAnsweredByEveryNode) {
  const struct Row {
    const char* step;
    const char* answer;
  } rows[] = {
      {"beingcreated", "reply -1"},
      {"beingcreatedshort", "error 22"},
      {"beingcreatedlong", "error 22"},
      {"beingcreatedunknown", "reply -1"},
  };
  for (int target = 0; target < Nodes; target++) {
    SCOPED_TRACE("node " + std::to_string(target));
    std::vector<std::string> steps;
    for (const Row& r : rows) steps.push_back(r.step);
    // A run of the same question, one after another.
    for (int i = 0; i < 300; i++) steps.push_back("beingcreated");
    const std::string out = runSteps(target, steps);
    for (const Row& r : rows)
      EXPECT_NE(out.find(std::string(r.step) + ":" + fsId_ + ": " + r.answer + "\n"),
                std::string::npos)
          << r.step << "\n" << out;
    size_t answered = 0;
    const std::string line = "beingcreated:" + fsId_ + ": reply -1\n";
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
      answered++;
    EXPECT_EQ(answered, 301u) << out;
  }
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
    EXPECT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  }
}

}  // namespace
