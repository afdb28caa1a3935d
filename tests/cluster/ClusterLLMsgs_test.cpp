// Service 5, the system files' updates, sent to every daemon of a real
// cluster by a joined peer that is not fs1's manager: a malformed body of
// any type is refused with 22, a well-formed update of types 0 to 2 is
// answered with an empty reply and not applied, the record-lock and
// snapshot requests (types 3 to 6) are refused with 22, and each daemon's
// inode file is what it was.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "cluster/HostileRun.h"

namespace {

constexpr int Nodes = 3;
constexpr int Disks = 3;

class ClusterLLMsgsTest : public Fs1ClusterTest {
 protected:
  static constexpr int Peer = Nodes;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1AndAPeer(Nodes, Disks);
    for (int i = 0; i < Nodes; i++) {
      // A held token keeps fs1 in use: its inode file stays open.
      const std::string held =
          vlexadm(i, {"test", "token fs1 " + std::to_string(7 + i) + " xw hold"});
      ASSERT_NE(held.find("err 0"), std::string::npos) << held;
      const std::string out = vlexadm(i, {"test", "openfs", "fs1"});
      ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(i);
    }
  }
  // The inode file's shape and its root's state in the node's dump.
  std::string inodeFileState(int node) {
    const std::string dump = vlexadm(node, {"dump", "llfile"});
    std::smatch m;
    std::string state;
    for (const char* re : {" file size [^\n]*\n", " level 1 index 0 pseudo [^\n]*\n"})
      if (std::regex_search(dump, m, std::regex(re))) state += m[0].str();
    return state;
  }
};

TEST_F(ClusterLLMsgsTest, APeerThatIsNotTheManagerChangesNoNodesSystemFiles) {
  const struct Row {
    const char* step;
    const char* answer;
  } rows[] = {
      {"llind", "reply -1"},        {"llindnone", "reply -1"},   {"llindshort", "error 22"},
      {"llindlong", "error 22"},    {"llindcount", "error 22"},  {"llindheader", "error 22"},
      {"llindorder", "error 22"},   {"llindinode5", "reply -1"}, {"llindsnap", "reply -1"},
      {"llindfs", "reply -1"},      {"llstat", "reply -1"},      {"llstatshort", "error 22"},
      {"llstatlong", "error 22"},   {"llfail", "reply -1"},      {"llfailshort", "error 22"},
      {"llfaillong", "error 22"},   {"llfailimage", "error 22"}, {"llfailorder", "error 22"},
      {"lllock", "error 22"},       {"llquery", "error 22"},     {"llcopy", "error 22"},
      {"llcheck", "error 22"},
  };
  for (int target = 0; target < Nodes; target++) {
    SCOPED_TRACE("node " + std::to_string(target));
    const std::string before = inodeFileState(target);
    ASSERT_NE(before.find("nFullBlocks 32"), std::string::npos) << before;
    std::vector<std::string> steps;
    for (const Row& r : rows) steps.push_back(r.step);
    const std::string out = runFs1Steps(Nodes, Peer, target, steps);
    for (const Row& r : rows)
      EXPECT_NE(out.find(std::string(r.step) + ":" + fsId_ + ": " + r.answer + "\n"),
                std::string::npos)
          << r.step << "\n"
          << out;
    EXPECT_EQ(inodeFileState(target), before);
  }
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
    EXPECT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  }
}

}  // namespace
