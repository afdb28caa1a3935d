// Service 5, the system files' updates, sent to every daemon of a real
// cluster by a joined peer that is not fs1's manager: a malformed body of
// any type is refused with 22, a well-formed update of types 0 to 2 is
// answered with an empty reply and not applied, the record-lock requests
// (types 3 and 4) are refused with 22, a snapshot request (types 5 and 6)
// is taken by the manager alone and refused there with 22 when it names no
// inode file or an inode outside it, and each daemon's inode file is what
// it was. The manager's pointer update, applied to a
// scratch system file through the console, changes the cached tree of a
// node other than the manager, and only there.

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
    holdAndOpenFs1(Nodes);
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
  // The replicas of each "get B" in out, in order ("3:1234 1:5678").
  static std::vector<std::string> gets(const std::string& out, int b) {
    std::vector<std::string> found;
    const std::regex re("get " + std::to_string(b) + ": err 0((?: \\d+:\\d+)+) level");
    for (std::sregex_iterator i(out.begin(), out.end(), re), e; i != e; ++i)
      found.push_back((*i)[1].str());
    return found;
  }
};

TEST_F(ClusterLLMsgsTest, TheManagersPointerUpdateChangesTheCachedTreeOfAnotherNodeOnly) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const char* ops =
      "llfile fs1 9 create 1 append 3 sync get 0 get 2 selfput 0 2 get 2 mgrput 0 2 get 2 "
      "mgrput 0 99999 get 2 mgrlevel get 2 mgrput 0 2 mgrfail 256 get 2 mgrfail 512 get 2 "
      "mgrstat 1 mgrstat 2 mgrstat 0";
  {
    SCOPED_TRACE("another node");
    const std::string out = vlexadm((mgr + 1) % Nodes, {"test", ops});
    const std::vector<std::string> b0 = gets(out, 0), b2 = gets(out, 2);
    ASSERT_EQ(b0.size(), 1u) << out;
    ASSERT_EQ(b2.size(), 7u) << out;
    EXPECT_NE(b2[0], b0[0]) << out;
    EXPECT_NE(out.find("selfput: err 0"), std::string::npos) << out;
    EXPECT_EQ(b2[1], b2[0]) << "an update from a node that is not the manager\n" << out;
    EXPECT_NE(out.find("mgrput: err 0"), std::string::npos) << out;
    EXPECT_EQ(b2[2], b0[0]) << "the manager's update\n" << out;
    EXPECT_NE(out.find("mgrput: err 22"), std::string::npos) << out;
    EXPECT_EQ(b2[3], b0[0]) << "a slot past the block's pointers\n" << out;
    // A new level: the inode read again as it is stored, the update gone.
    EXPECT_NE(out.find("mgrlevel: err 0"), std::string::npos) << out;
    EXPECT_EQ(b2[4], b2[0]) << out;
    // A failure update: an image shorter than an inode is refused and
    // changes nothing; the whole stored inode replaces the cached one.
    EXPECT_NE(out.find("mgrfail 256: err 22"), std::string::npos) << out;
    EXPECT_EQ(b2[5], b0[0]) << out;
    EXPECT_NE(out.find("mgrfail 512: err 0"), std::string::npos) << out;
    EXPECT_EQ(b2[6], b2[0]) << out;
    // Bit 0 sets the flag exposed (16), bit 1 illReplicated (8).
    EXPECT_NE(out.find("mgrstat 1: err 0 flags 16"), std::string::npos) << out;
    EXPECT_NE(out.find("mgrstat 2: err 0 flags 8"), std::string::npos) << out;
    EXPECT_NE(out.find("mgrstat 0: err 0 flags 0"), std::string::npos) << out;
  }
  {
    SCOPED_TRACE("the manager");
    // The sender of the update changed its own tree already.
    const std::string out = vlexadm(mgr, {"test", ops});
    const std::vector<std::string> b0 = gets(out, 0), b2 = gets(out, 2);
    ASSERT_EQ(b0.size(), 1u) << out;
    ASSERT_EQ(b2.size(), 7u) << out;
    EXPECT_NE(b2[0], b0[0]) << out;
    for (size_t k = 1; k < 4; k++) EXPECT_EQ(b2[k], b2[0]) << k << "\n" << out;
  }
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
}

// Each block the manager appends to a system file is sent to every node
// that has fs1 open, the new level-2 root first when the tree grows: every
// node answers, so nothing panics.
TEST_F(ClusterLLMsgsTest, TheManagersAppendsAreAnsweredByEveryMountNode) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const std::string out = vlexadm(mgr, {"test", "llfile fs1 9 create 1 append 40 get 39"});
  EXPECT_NE(out.find("append 40: err 0"), std::string::npos) << out << oc.log(mgr);
  EXPECT_NE(out.find("get 39: err 0"), std::string::npos) << out;
  EXPECT_NE(out.find(" level 2 "), std::string::npos) << out;
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
    EXPECT_EQ(oc.log(i).find("anic"), std::string::npos) << oc.log(i);
  }
}

TEST_F(ClusterLLMsgsTest, APeerThatIsNotTheManagerChangesNoNodesSystemFiles) {
  // mgr: the manager's answer where it differs. Only the manager takes a
  // snapshot request (the others answer 231, as to a manager that lost its
  // role); one naming no inode file, or an inode outside it, it refuses
  // with 22. fs1 has no snapshot here: a copy it takes copies nothing.
  const struct Row {
    const char* step;
    const char* answer;
    const char* mgr = nullptr;
  } rows[] = {
      {"llind", "reply -1"},        {"llindnone", "reply -1"},   {"llindshort", "error 22"},
      {"llindlong", "error 22"},    {"llindcount", "error 22"},  {"llindheader", "error 22"},
      {"llindorder", "error 22"},   {"llindinode5", "reply -1"}, {"llindsnap", "reply -1"},
      {"llindfs", "reply -1"},      {"llstat", "reply -1"},      {"llstatshort", "error 22"},
      {"llstatlong", "error 22"},   {"llfail", "reply -1"},      {"llfailshort", "error 22"},
      {"llfaillong", "error 22"},   {"llfailimage", "error 22"}, {"llfailorder", "error 22"},
      {"lllock", "error 22"},       {"llquery", "error 22"},
      {"llcopy", "error 231", "reply -1"},
      {"llcopyshort", "error 22"},  {"llcopylong", "error 22"},
      {"llcopysnap", "error 231", "error 22"},
      {"llcopyfile", "error 231", "error 22"},
      {"llcopyfar", "error 231", "error 22"},
      {"llcopywide", "error 231", "error 22"},
      {"llcopyself", "error 231", "error 22"},
      {"llcopyneg", "error 231", "error 22"},
      {"llcopyorder", "error 231", "error 22"},
      {"llcopyfs", "error 22"},
      {"llcheck", "error 231", "reply -1"},
      {"llchecksnap", "error 231", "error 22"},
      {"llcheckneg", "error 231", "error 22"},
      {"llcheckfar", "error 231", "error 22"},
  };
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  for (int target = 0; target < Nodes; target++) {
    SCOPED_TRACE("node " + std::to_string(target));
    const std::string before = inodeFileState(target);
    ASSERT_NE(before.find("nFullBlocks 32"), std::string::npos) << before;
    std::vector<std::string> steps;
    for (const Row& r : rows) steps.push_back(r.step);
    const std::string out = runFs1Steps(Nodes, Peer, target, steps);
    for (const Row& r : rows)
      EXPECT_NE(out.find(std::string(r.step) + ":" + fsId_ + ": " +
                         (target == mgr && r.mgr != nullptr ? r.mgr : r.answer) + "\n"),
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
