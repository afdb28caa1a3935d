// A change one node makes to a file of fs1 is seen by the others: giving
// up or lowering the inode token of the root directory writes out what the
// node cached of it and drops it, so that a node that read the root before
// another node created a name in it finds the name afterwards. A name made
// by a node killed right after its synchronous create is found once the
// node is recovered.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cluster/Fs1ClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;

class ClusterFileRevokeTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startWithLaidOutFs1(Nodes, 3));
    // fs1 kept in use on each node by a held token, so that what a node
    // caches of the root outlives each command; its own log group
    // installed before the allocation maps open, which log under it.
    for (int i = 0; i < Nodes; i++) {
      const std::string held = vlexadm(i, {"test", "token fs1 " + std::to_string(7 + i) + " xw hold"});
      ASSERT_NE(held.find("err 0"), std::string::npos) << held;
      const std::string out = root(i, "log " + std::to_string(i + 1) + " maps");
      ASSERT_NE(out.find("maps: err 0\n"), std::string::npos) << out << oc.log(i);
    }
  }
  // Steps of "test qvsopen" on the root directory in node.
  std::string root(int node, const std::string& steps) {
    return vlexadm(node, {"test", "qvsopen fs1 3 " + steps});
  }
  // The name created in the root by node: its inode.
  std::string create(int node, const std::string& name, const std::string& options = "") {
    const std::string out = root(node, "create " + name + " 42" + options);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("create " + name + ": err 0 inode (\\d+) ")))
        << out << oc.log(node);
    return m.empty() ? "" : m[1].str();
  }
  // The node finds the name in the root naming inode, and opens the file.
  void expectFound(int node, const std::string& name, const std::string& inode) {
    const std::string out = root(node, "lookup " + name + " open 1,ino=" + inode);
    EXPECT_NE(out.find("lookup " + name + ": err 0 inode " + inode + " "), std::string::npos)
        << "node " << node << "\n" << out << oc.log(node);
    EXPECT_NE(out.find("open 0: err 0 "), std::string::npos) << out;
  }
  void expectMissing(int node, const std::string& name) {
    const std::string out = root(node, "lookup " + name);
    EXPECT_NE(out.find("lookup " + name + ": err 2 "), std::string::npos) << out << oc.log(node);
  }
  void expectNoStop(int node) {
    EXPECT_EQ(oc.log(node).find("*** Assert"), std::string::npos) << oc.log(node);
    EXPECT_EQ(oc.log(node).find("anic"), std::string::npos) << oc.log(node);
  }
};

TEST_F(ClusterFileRevokeTest, ANameCreatedOnOneNodeIsFoundAndOpenedOnAnotherBothWays) {
  const int a = 0, b = 1;
  // b reads the root first: its cached directory must not hide the name.
  expectMissing(b, "froma");
  const std::string fromA = create(a, "froma");
  ASSERT_FALSE(fromA.empty());
  expectFound(b, "froma", fromA);
  // The other way round, a having read the root (and made it) before.
  expectMissing(a, "fromb");
  const std::string fromB = create(b, "fromb");
  ASSERT_FALSE(fromB.empty());
  expectFound(a, "fromb", fromB);
  expectFound(a, "froma", fromA);
  // A third node that never read the root finds both.
  expectFound(2, "froma", fromA);
  expectFound(2, "fromb", fromB);
  for (int i = 0; i < Nodes; i++) expectNoStop(i);
}

TEST_F(ClusterFileRevokeTest, ANameOfANodeKilledRightAfterItsSynchronousCreateIsFoundOnceRecovered) {
  const int mgr = fs1Manager(Nodes);
  const int maker = mgr == 1 ? 2 : 1, reader = mgr == 0 ? 2 : 0;
  ASSERT_NE(maker, reader);
  expectMissing(reader, "synced");
  const std::string ino = create(maker, "synced", ",sync");
  ASSERT_FALSE(ino.empty());
  ASSERT_EQ(fx.killNode(maker), E_OK);
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = root(reader, "lookup synced");
    return out.find("lookup synced: err 0 inode " + ino + " ") != std::string::npos;
  }, 300000ms)) << out << oc.log(reader);
  expectFound(reader, "synced", ino);
  expectNoStop(reader);
}

// Two nodes that both read the root and then both create in it: the second
// creator is not the root's metanode, and its change of the root's inode
// goes to the metanode when another node asks for the root's token. Every
// node then finds both names, and a name the first node makes afterwards
// too.
TEST_F(ClusterFileRevokeTest, NamesTwoNodesMadeInTheRootTheyBothReadAreFoundOnEveryNode) {
  for (int i : {0, 1}) expectMissing(i, "nothing");
  const std::string first = create(0, "first");
  const std::string second = create(1, "second");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  for (int i = 0; i < Nodes; i++) {
    expectFound(i, "second", second);
    expectFound(i, "first", first);
  }
  const std::string third = create(0, "third");
  ASSERT_FALSE(third.empty());
  for (int i : {1, 2, 0}) expectFound(i, "third", third);
  for (int i = 0; i < Nodes; i++) expectNoStop(i);
}

// The root's metanode killed while another node holds a change of the
// root's inode it has not put yet: when a third node asks for the root,
// the put finds no metanode, and the node with the change becomes the
// root's metanode once the killed node is recovered and writes the change
// itself. No node panics, every name is found, and the killed node, back,
// finds them too.
TEST_F(ClusterFileRevokeTest, AChangeOfTheRootWhoseMetanodeIsKilledIsWrittenByItsNodeAfterRecovery) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_NE(mgr, -1);
  // The metanode and the node with the change are not the manager, whose
  // node stays up to recover the killed one.
  const int metanode = (mgr + 1) % Nodes, changer = (mgr + 2) % Nodes, reader = mgr;
  // The first node to read the root becomes its metanode.
  expectMissing(metanode, "nothing");
  expectMissing(changer, "nothing");
  const std::string first = create(metanode, "first");
  const std::string second = create(changer, "second");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(fx.killNode(metanode), E_OK);
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = root(reader, "lookup second lookup first");
    return out.find("lookup second: err 0 inode " + second + " ") != std::string::npos &&
           out.find("lookup first: err 0 inode " + first + " ") != std::string::npos;
  }, 300000ms)) << out << oc.log(reader) << oc.log(changer);
  for (int i : {reader, changer}) {
    expectFound(i, "second", second);
    expectFound(i, "first", first);
    expectNoStop(i);
  }
  const int readyBefore = oc.readyCount(metanode);
  ASSERT_EQ(fx.restartNode(metanode), E_OK);
  ASSERT_TRUE(eventually([&] { return oc.readyCount(metanode) > readyBefore; }, 240000ms)) << oc.log(metanode);
  ASSERT_TRUE(eventually([&] {
    out = root(metanode, "lookup second lookup first");
    return out.find("lookup second: err 0 inode " + second + " ") != std::string::npos &&
           out.find("lookup first: err 0 inode " + first + " ") != std::string::npos;
  }, 240000ms)) << out << oc.log(metanode);
  for (int i = 0; i < Nodes; i++) expectNoStop(i);
}

}  // namespace
