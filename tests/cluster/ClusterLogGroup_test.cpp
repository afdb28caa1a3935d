// The log groups a zvcrfs-made fs1 gives the nodes that mount it: zvcrfs
// lists three log files as spares, the manager forms a group of two for
// every mounting node, of spares while they last and then of log files it
// makes, each group's two files on different disks (each disk is a failure
// group of its own), and after each mount makes spares until the loss of
// any one disk leaves spares on the others for every replica on it. A node
// mounting again gets its own group back, and a manager that dies after it
// made log files leaves them listed for the next manager, through which
// the others mount again.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/cluster/Fs1ClusterTest.h"

namespace {

using namespace std::chrono_literals;

const char* const Point = "/tmp/fs1";

class ClusterLogGroupTest : public Fs1ClusterTest {
 protected:
  int mountFs1(int node) { return mountFs1At(node, Point); }
  int unmountFs1(int node) { return unmountFs1At(node, Point); }
  // The group this node's daemon took, -1 for none.
  int groupOf(int node) {
    std::smatch m;
    const std::string out = vlexadm(node, {"dump", "stripe"});
    if (!std::regex_search(out, m, std::regex("Assigned log group number (-?[0-9]+)"))) return -1;
    return std::stoi(m[1].str());
  }

  // The descriptor's log table as node reads it from a disk: the disks of
  // each group's files (group -1: the spares), and the number of entries.
  struct LogTable {
    std::map<int, std::vector<int>> disksOf;
    int entries = 0;
  };
  LogTable logTable(int node) {
    LogTable t;
    const std::string desc = vlexadm(node, {"test", "readdesc", disks_[0]});
    const std::regex row("group +(-?[0-9]+), addr ([0-9]+):[0-9]+,");
    for (auto it = std::sregex_iterator(desc.begin(), desc.end(), row); it != std::sregex_iterator(); ++it) {
      t.disksOf[std::stoi((*it)[1].str())].push_back(std::stoi((*it)[2].str()));
      t.entries++;
    }
    return t;
  }

  // Were any one disk lost, the spares on the others could stand in for
  // every group replica on it.
  void expectSparesCoverAnyDisk(const LogTable& t) {
    std::map<int, int> replicas, spares;
    int allSpares = 0;
    for (const auto& [group, disks] : t.disksOf)
      for (int disk : disks) {
        if (group < 0) {
          spares[disk]++;
          allSpares++;
        } else {
          replicas[disk]++;
        }
      }
    for (const auto& [disk, n] : replicas) EXPECT_GE(allSpares - spares[disk], n) << "disk " << disk;
  }

  // node's group has two files on two disks in the table.
  void expectGroupOfTwo(const LogTable& t, int group) {
    const auto it = t.disksOf.find(group);
    ASSERT_NE(it, t.disksOf.end()) << "group " << group;
    ASSERT_EQ(it->second.size(), 2u) << "group " << group;
    EXPECT_NE(it->second[0], it->second[1]) << "group " << group;
  }
};

TEST_F(ClusterLogGroupTest, EveryNodeMountsAZvcrfsFs1WithAGroupOfTwoAndGetsItBackWhenItMountsAgain) {
  constexpr int Nodes = 4;
  ASSERT_NO_FATAL_FAILURE(startWithFs1(Nodes, 3));
  EXPECT_EQ(logTable(0).entries, 3);
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  std::set<int> groups;
  for (int i = 0; i < Nodes; i++) {
    const int g = groupOf(i);
    ASSERT_GE(g, 0) << oc.log(i);
    groups.insert(g);
  }
  EXPECT_EQ(groups.size(), size_t(Nodes));
  // Every disk reads the same table: two files for each node, the three
  // spares among them and the rest made by the manager, with the spares
  // it made since.
  const LogTable t = logTable(0);
  for (int g : groups) ASSERT_NO_FATAL_FAILURE(expectGroupOfTwo(t, g)) << oc.log(fs1Manager(Nodes));
  EXPECT_GT(t.disksOf.count(-1), 0u);
  EXPECT_NO_FATAL_FAILURE(expectSparesCoverAnyDisk(t));
  for (int i = 1; i < Nodes; i++) EXPECT_EQ(logTable(i).entries, t.entries);

  // Mounted again, a node writes its own group, and nothing is made.
  const int again = Nodes - 1;
  const int before = groupOf(again);
  ASSERT_EQ(unmountFs1(again), 0) << oc.log(again);
  ASSERT_EQ(mountFs1(again), 0) << oc.log(again);
  EXPECT_EQ(groupOf(again), before);
  EXPECT_EQ(logTable(again).entries, t.entries);
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// The manager has fs1 open for a command, its maps open without a log,
// when another node mounts first: the manager forms its own group then,
// opens its log to make the other node's files, and the spares after.
TEST_F(ClusterLogGroupTest, ANodeMountingFirstThroughAManagerThatOpenedFs1ForACommandGetsAGroupOfTwo) {
  constexpr int Nodes = 3;
  ASSERT_NO_FATAL_FAILURE(startWithFs1(Nodes, 3));
  for (int i = 0; i < Nodes; i++) {
    const std::string opened = vlexadm(i, {"test", "openfs", "fs1"});
    ASSERT_NE(opened.find("openfs fs1: err 0\n"), std::string::npos) << opened << oc.log(i);
  }
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const int first = (mgr + 1) % Nodes;
  ASSERT_EQ(mountFs1(first), 0) << oc.log(first) << oc.log(mgr);
  const LogTable t = logTable(first);
  ASSERT_NO_FATAL_FAILURE(expectGroupOfTwo(t, groupOf(first))) << oc.log(mgr);
  EXPECT_NO_FATAL_FAILURE(expectSparesCoverAnyDisk(t));
  // The manager mounts with the group it formed for itself.
  ASSERT_EQ(mountFs1(mgr), 0) << oc.log(mgr);
  const int own = groupOf(mgr);
  EXPECT_NE(own, groupOf(first));
  EXPECT_NO_FATAL_FAILURE(expectGroupOfTwo(logTable(mgr), own));
  for (int i : {first, mgr}) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

TEST_F(ClusterLogGroupTest, LogFilesAManagerMadeStayListedForTheNextManager) {
  constexpr int Nodes = 3;
  ASSERT_NO_FATAL_FAILURE(startWithFs1(Nodes, 3));
  // The manager takes its own group of two spares; the others take the
  // last spare and files the manager makes, and spares beside them.
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const LogTable made = logTable(mgr);
  ASSERT_GT(made.entries, 6) << vlexadm(mgr, {"test", "readdesc", disks_[0]}) << oc.log(mgr);
  std::vector<int> groups(Nodes);
  for (int i = 0; i < Nodes; i++) groups[size_t(i)] = groupOf(i);

  ASSERT_EQ(fx.killNode(mgr), E_OK);
  std::vector<int> rest;
  for (int i = 0; i < Nodes; i++)
    if (i != mgr) rest.push_back(i);
  for (int i : rest)
    ASSERT_TRUE(eventually([&] { return oc.log(i).find("Recovered 1 nodes.") != std::string::npos; }, 240000ms))
        << oc.log(i);
  // Each survivor mounts again through the next manager and writes its own
  // group; the next manager lists every file the first one made.
  for (int i : rest) {
    ASSERT_EQ(unmountFs1(i), 0) << oc.log(i);
    ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
    EXPECT_EQ(groupOf(i), groups[size_t(i)]);
  }
  int next = -1;
  for (int i : rest)
    if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos) next = i;
  ASSERT_GE(next, 0);
  EXPECT_EQ(logTable(next).disksOf, made.disksOf);
  for (int i : rest) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

}  // namespace
