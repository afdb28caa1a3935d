// fs1 mounted through FUSE on every node of a real cluster, by the mount
// call of each node's device (mountcall): the statistics of the mount
// point (statfs, as df reads them) show the same file system on each node,
// its stat the same root directory and its listing the same entries; the unmount ends each mount, and a
// node killed while mounted leaves the other nodes' mounts serving.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cluster/Fs1ClusterTest.h"

namespace {

constexpr int Nodes = 3;
const char* const Point = "/tmp/fs1";

class ClusterMountTest : public Fs1ClusterTest {
 protected:
  // fs1 made by zvcrfs from node 1: each node's mount forms its log group
  // at the manager (ClusterLogGroup_test follows those groups).
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startWithFs1(Nodes, 3)); }

  int mountFs1(int node) { return mountFs1At(node, Point); }
  int unmountFs1(int node) { return unmountFs1At(node, Point); }
  // The one line "stat -c format" prints of the mount point in node (with
  // -f: of its file system, statfs alone), or "" when the call fails.
  std::string statLine(int node, bool fileSystem, const char* format, const std::string& path = Point) {
    statOut = "";
    std::vector<std::string> argv = {"/usr/bin/stat"};
    if (fileSystem) argv.push_back("-f");
    argv.insert(argv.end(), {"-c", format, path});
    if (fx.runInNode(node, argv, &statOut) != 0) return "";
    std::smatch m;
    if (!std::regex_search(statOut, m, std::regex("^([0-9a-f]+( [0-9a-f]+)*)\n"))) return "";
    return m[1].str();
  }
  // The statistics every node shares: "blocks block-size inodes". The free
  // figures are each node's own view of the allocation map, learnt from its
  // own exchanges with the allocation manager, so they may differ.
  std::string dfLine(int node) { return statLine(node, true, "%b %S %c"); }
  // The root directory's attributes: "inode mode-in-hex links uid gid size
  // blocks io-block mtime".
  std::string rootLine(int node) { return statLine(node, false, "%i %f %h %u %g %s %b %o %Y"); }
  std::string statOut;  // the output of the latest line
  // "inode mode links size mtime ctime" of path in node, the times to the
  // nanosecond, or "" when the call fails.
  std::string attrLine(int node, const std::string& path = Point) {
    statOut = "";
    if (fx.runInNode(node, {"/usr/bin/stat", "-c", "%i %f %h %s %.9Y %.9Z", path}, &statOut) != 0) return "";
    std::smatch m;
    if (!std::regex_search(statOut, m, std::regex("^([0-9a-f]+ [0-9a-f]+ \\d+ \\d+ [0-9.]+ [0-9.]+)\n"))) return "";
    return m[1].str();
  }
  // The link count of an attrLine.
  static int linksOf(const std::string& attrs) {
    std::istringstream in(attrs);
    std::string inode, mode;
    int links = -1;
    in >> inode >> mode >> links;
    return links;
  }
  // "ls -a -1" of the mount point in node, or "" when it fails.
  std::string rootListing(int node) {
    listOut = "";
    if (fx.runInNode(node, {"/bin/ls", "-a", "-1", Point}, &listOut) != 0) return "";
    return listOut;
  }
  std::string listOut;
  // The bytes of path in node once a cat of it succeeds (a background
  // reader's result file appears when the reader is done).
  std::string catOnceThere(int node, const std::string& path) {
    std::string read;
    waitUntil([&] {
      read.clear();
      return fx.runInNode(node, {"/bin/cat", path}, &read) == 0;
    });
    return read;
  }
};

TEST_F(ClusterMountTest, EveryNodeMountsFs1ItsStatisticsShowItAndTheUnmountEndsEach) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string first = dfLine(0);
  ASSERT_NE(first, "") << statOut << oc.log(0);
  // fs1's 256 KiB blocks: 32 of zvcrfs's 8192-byte subblocks.
  EXPECT_NE(first.find(" 262144 "), std::string::npos) << first;
  for (int i = 1; i < Nodes; i++) EXPECT_EQ(dfLine(i), first) << oc.log(i);
  // Every node's kernel shows the same root directory: inode 3, fs1's
  // directory as the format makes it, under each node's own token.
  const std::string root = rootLine(0);
  ASSERT_NE(root, "") << statOut << oc.log(0);
  EXPECT_EQ(root.rfind("3 41ed ", 0), 0u) << root;
  for (int i = 1; i < Nodes; i++) EXPECT_EQ(rootLine(i), root) << statOut << oc.log(i);
  // And again on the first, after the others took their tokens.
  EXPECT_EQ(rootLine(0), root) << statOut << oc.log(0);
  // Each node's kernel lists the root from its own reading of the root's
  // directory block: a new file system's root holds ".." alone.
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(rootListing(i), ".\n..\n") << listOut << oc.log(i);
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
    EXPECT_EQ(dfLine(i).find(" 262144 "), std::string::npos) << statOut;
  }
}

// A node that opened fs1 for a command (the console's openfs) before any
// mount of it mounts it at the first try and serves it: the first opener
// is fs1's manager, the second registers with it.
TEST_F(ClusterMountTest, ANodeThatOpenedFs1ForACommandMountsItAtTheFirstTry) {
  for (int i : {0, 1}) {
    const std::string opened = vlexadm(i, {"test", "openfs", "fs1"});
    ASSERT_NE(opened.find("openfs fs1: err 0\n"), std::string::npos) << opened << oc.log(i);
  }
  for (int i : {0, 1}) {
    SCOPED_TRACE("node " + std::to_string(i));
    ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
    EXPECT_EQ(rootListing(i), ".\n..\n") << listOut << oc.log(i);
  }
  for (int i : {0, 1}) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A name one node makes in the root is found on every node, by each
// kernel from its own reading of the root's blocks, as the same file.
TEST_F(ClusterMountTest, ANameMadeOnOneNodeIsFoundBelowEveryNodesMountPoint) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string made = vlexadm(0, {"test", "qvsopen fs1 3 log 1 maps create shared 42"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made, m, std::regex("create shared: err 0 inode (\\d+) "))) << made << oc.log(0);
  const std::string path = std::string(Point) + "/shared";
  for (int i = 0; i < Nodes; i++) {
    const std::string line = statLine(i, false, "%i %f %h", path);
    EXPECT_EQ(line, m[1].str() + " 81a4 1") << "node " << i << "\n" << statOut << oc.log(i);
  }
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(statLine(i, false, "%i", path + "-not"), "") << statOut;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A file created through one node's mount (as a shell's ": >" makes it) is
// seen by every node's stat and listing as the same file.
TEST_F(ClusterMountTest, AFileCreatedThroughOneNodesMountIsSeenOnEveryNode) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string path = std::string(Point) + "/newfile";
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "umask 022 && : > " + path}, &out), 0) << out << oc.log(0);
  const std::string made = statLine(0, false, "%i %f %h %s", path);
  ASSERT_NE(made, "") << statOut << oc.log(0);
  EXPECT_NE(made.find(" 81a4 1 0"), std::string::npos) << made;
  for (int i = 1; i < Nodes; i++) {
    EXPECT_EQ(statLine(i, false, "%i %f %h %s", path), made) << "node " << i << "\n" << statOut << oc.log(i);
    EXPECT_EQ(rootListing(i), ".\n..\nnewfile\n") << listOut << oc.log(i);
  }
  // An exclusive create of the name on another node finds it there.
  EXPECT_NE(fx.runInNode(2, {"/bin/sh", "-c", "set -C && : > " + path}, &out), 0) << out;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A directory made through one node's mount, four levels deep as
// "mkdir -p" makes them, is walked and listed on every node, and a file
// another node creates at the bottom is seen by the first.
TEST_F(ClusterMountTest, ADirectoryMadeThroughOneNodesMountIsWalkedOnEveryNode) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string top = std::string(Point) + "/d1";
  const std::string deep = top + "/d2/d3/d4";
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "umask 022 && mkdir -p " + deep}, &out), 0) << out << oc.log(0);
  const std::string made = statLine(0, false, "%i %f %h", deep);
  ASSERT_NE(made, "") << statOut << oc.log(0);
  EXPECT_NE(made.find(" 41ed 2"), std::string::npos) << made;
  const std::string middle = statLine(0, false, "%i %f %h", top + "/d2");
  EXPECT_NE(middle.find(" 41ed 3"), std::string::npos) << middle;
  for (int i = 1; i < Nodes; i++) {
    EXPECT_EQ(statLine(i, false, "%i %f %h", deep), made) << "node " << i << "\n" << statOut << oc.log(i);
    EXPECT_EQ(statLine(i, false, "%i %f %h", top + "/d2"), middle) << "node " << i << "\n" << statOut;
    EXPECT_EQ(rootListing(i), ".\n..\nd1\n") << listOut << oc.log(i);
    out = "";
    EXPECT_EQ(fx.runInNode(i, {"/bin/ls", "-a", "-1", top + "/d2/d3"}, &out), 0) << out;
    EXPECT_EQ(out, ".\n..\nd4\n") << "node " << i;
  }
  ASSERT_EQ(fx.runInNode(2, {"/bin/sh", "-c", ": > " + deep + "/leaf"}, &out), 0) << out << oc.log(2);
  out = "";
  EXPECT_EQ(fx.runInNode(0, {"/bin/ls", "-a", "-1", deep}, &out), 0) << out;
  EXPECT_EQ(out, ".\n..\nleaf\n") << oc.log(0);
  // The name is taken on every node.
  for (int i = 0; i < Nodes; i++)
    EXPECT_NE(fx.runInNode(i, {"/bin/mkdir", top}, &out), 0) << "node " << i << " " << out;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A hard link made through one node's mount ("ln a b", into the root and
// into a directory) shows one inode of three links under every name on
// every node, each name listed; a link onto a taken name is refused on
// every node and the count stays.
TEST_F(ClusterMountTest, AHardLinkMadeOnOneNodeShowsOneInodeOnEveryNode) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string a = std::string(Point) + "/a";
  const std::string b = std::string(Point) + "/b";
  const std::string c = std::string(Point) + "/d/c";
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "umask 022 && : > " + a + " && mkdir " + Point + "/d"}, &out), 0)
      << out << oc.log(0);
  const std::string before = statLine(0, false, "%i %h %Z", a);
  ASSERT_NE(before, "") << statOut << oc.log(0);
  ASSERT_EQ(fx.runInNode(0, {"/bin/ln", a, b}, &out), 0) << out << oc.log(0);
  ASSERT_EQ(fx.runInNode(1, {"/bin/ln", b, c}, &out), 0) << out << oc.log(1);
  const std::string ino = before.substr(0, before.find(' '));
  for (int i = 0; i < Nodes; i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    for (const std::string& name : {a, b, c})
      EXPECT_EQ(statLine(i, false, "%i %f %h", name), ino + " 81a4 3") << name << "\n" << statOut << oc.log(i);
    EXPECT_EQ(rootListing(i), ".\n..\na\nb\nd\n") << listOut << oc.log(i);
    out = "";
    EXPECT_EQ(fx.runInNode(i, {"/bin/ls", "-a", "-1", "-i", std::string(Point) + "/d"}, &out), 0) << out;
    EXPECT_NE(out.find(ino + " c\n"), std::string::npos) << out;
    EXPECT_NE(fx.runInNode(i, {"/bin/ln", a, c}, &out), 0) << out;
  }
  // The change time is the link's, the same on every node.
  const std::string after = statLine(2, false, "%i %h %Z", a);
  EXPECT_EQ(statLine(0, false, "%i %h %Z", a), after);
  EXPECT_EQ(after.rfind(ino + " 3 ", 0), 0u) << after;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A link made with ln -s on one node: every node reads its text, shows it
// as a link (ls -l, stat) and follows it to the file it names.
TEST_F(ClusterMountTest, ALinkMadeOnOneNodeIsReadAndFollowedOnEveryNode) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string file = std::string(Point) + "/file";
  const std::string link = std::string(Point) + "/l";
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "umask 022 && : > " + file + " && ln -s file " + link}, &out), 0)
      << out << oc.log(0);
  const std::string fileLine = statLine(0, false, "%i %f %h", file);
  ASSERT_NE(fileLine, "") << statOut << oc.log(0);
  const std::string linkLine = statLine(0, false, "%i %f %h %s", link);
  ASSERT_NE(linkLine.find(" a1ff 1 4"), std::string::npos) << linkLine;
  for (int i = 0; i < Nodes; i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    out = "";
    EXPECT_EQ(fx.runInNode(i, {"/bin/readlink", link}, &out), 0) << out << oc.log(i);
    EXPECT_EQ(out, "file\n");
    out = "";
    EXPECT_EQ(fx.runInNode(i, {"/bin/ls", "-l", link}, &out), 0) << out;
    EXPECT_EQ(out.rfind("lrwxrwxrwx", 0), 0u) << out;
    EXPECT_NE(out.find(link + " -> file\n"), std::string::npos) << out;
    EXPECT_EQ(statLine(i, false, "%i %f %h %s", link), linkLine) << statOut;
    // stat -L follows the link.
    out = "";
    EXPECT_EQ(fx.runInNode(i, {"/usr/bin/stat", "-L", "-c", "%i %f %h", link}, &out), 0) << out;
    EXPECT_EQ(out, fileLine + "\n");
  }
  // The name is taken on every node.
  for (int i = 0; i < Nodes; i++)
    EXPECT_NE(fx.runInNode(i, {"/bin/ln", "-s", "other", link}, &out), 0) << "node " << i << " " << out;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A kernel keeps the attributes it was told, and what another node
// changes reaches it first: a name made on one node is found on
// another that had looked it up missing and had stat'ed the root; a file's
// times set on one node are the other's at once.
TEST_F(ClusterMountTest, WhatOneNodeChangesReachesWhatAnotherNodesKernelKeeps) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string path = std::string(Point) + "/later";
  const std::string rootBefore = attrLine(1);
  ASSERT_NE(rootBefore, "") << statOut << oc.log(1);
  EXPECT_EQ(statLine(1, false, "%i", path), "") << statOut;
  EXPECT_EQ(attrLine(1), rootBefore) << statOut;
  const std::string made = vlexadm(0, {"test", "qvsopen fs1 3 log 1 maps create later 42"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made, m, std::regex("create later: err 0 inode (\\d+) "))) << made << oc.log(0);
  EXPECT_EQ(statLine(1, false, "%i %f %h", path), m[1].str() + " 81a4 1") << statOut << oc.log(1);

  const std::string fileBefore = attrLine(1, path);
  ASSERT_NE(fileBefore, "") << statOut << oc.log(1);
  EXPECT_EQ(attrLine(1, path), fileBefore);
  // An open that may create sets the times of the file it finds.
  const std::string opened = vlexadm(0, {"test", "qvsopen fs1 " + m[1].str() + " open 42"});
  const std::string fileAfter = attrLine(1, path);
  EXPECT_NE(fileAfter, fileBefore) << opened;
  EXPECT_EQ(fileAfter, attrLine(0, path)) << statOut;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A directory made on one node is found by another whose kernel keeps the
// root, and the root it keeps gains the new directory's link.
TEST_F(ClusterMountTest, ADirectoryMadeOnOneNodeRaisesTheRootAnotherNodesKernelKeeps) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string rootKept = attrLine(1);
  ASSERT_NE(rootKept, "") << statOut << oc.log(1);
  EXPECT_EQ(attrLine(1), rootKept);
  const std::string dir = std::string(Point) + "/made";
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "umask 022 && mkdir " + dir}, &out), 0) << out << oc.log(0);
  EXPECT_EQ(statLine(1, false, "%f %h", dir), "41ed 2") << statOut << oc.log(1);
  const std::string rootNow = attrLine(1);
  EXPECT_EQ(linksOf(rootNow), linksOf(rootKept) + 1) << rootKept << " then " << rootNow;
  EXPECT_EQ(rootNow, attrLine(0)) << "the root on node 1 and on node 0";
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// Names removed through one node's mount are gone on every node: a file
// made on node 0 and removed on node 1, a directory tree removed on node 2
// with "rm -r"; the root's links and listing agree everywhere, and the
// names can be made again.
TEST_F(ClusterMountTest, NamesRemovedThroughOneNodesMountAreGoneOnEveryNode) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string file = std::string(Point) + "/f", top = std::string(Point) + "/t";
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", ": > " + file + " && mkdir -p " + top + "/a/b && : > " + top + "/a/b/leaf"},
                         &out),
            0)
      << out << oc.log(0);
  const std::string rootBefore = statLine(0, false, "%h");
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(rootListing(i), ".\n..\nf\nt\n") << listOut << oc.log(i);
  ASSERT_EQ(fx.runInNode(1, {"/bin/rm", file}, &out), 0) << out << oc.log(1);
  ASSERT_EQ(fx.runInNode(2, {"/bin/rm", "-r", top}, &out), 0) << out << oc.log(2);
  for (int i = 0; i < Nodes; i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(rootListing(i), ".\n..\n") << listOut << oc.log(i);
    EXPECT_EQ(statLine(i, false, "%h", file), "") << statOut;
    EXPECT_EQ(statLine(i, false, "%h", top), "") << statOut;
    EXPECT_EQ(statLine(i, false, "%h"), std::to_string(std::stoi(rootBefore) - 1)) << statOut;
  }
  // A removal of the gone name on another node finds nothing.
  EXPECT_NE(fx.runInNode(0, {"/bin/rm", file}, &out), 0) << out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", ": > " + file + " && mkdir " + top}, &out), 0) << out << oc.log(0);
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(rootListing(i), ".\n..\nf\nt\n") << listOut << oc.log(i);
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// Names renamed through one node's mount, on another node a directory
// moved to another parent: every node finds the new names, not the old,
// and the same counts; a file renamed over another names the moved file.
TEST_F(ClusterMountTest, NamesRenamedOnOneNodeAreSeenMovedOnEveryNode) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string p = Point;
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c",
                             ": > " + p + "/a && : > " + p + "/old && mkdir -p " + p + "/d1/sub " + p + "/d2"},
                         &out),
            0)
      << out << oc.log(0);
  const std::string a = statLine(0, false, "%i", p + "/a"), sub = statLine(0, false, "%i", p + "/d1/sub");
  ASSERT_NE(a, "") << statOut;
  ASSERT_NE(sub, "") << statOut;
  ASSERT_EQ(fx.runInNode(1, {"/bin/mv", p + "/a", p + "/old"}, &out), 0) << out << oc.log(1);
  ASSERT_EQ(fx.runInNode(2, {"/bin/mv", p + "/d1/sub", p + "/d2/"}, &out), 0) << out << oc.log(2);
  for (int i = 0; i < Nodes; i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(rootListing(i), ".\n..\nd1\nd2\nold\n") << listOut << oc.log(i);
    EXPECT_EQ(statLine(i, false, "%i %h", p + "/old"), a + " 1") << statOut;
    EXPECT_EQ(statLine(i, false, "%i %h", p + "/d2/sub"), sub + " 2") << statOut;
    EXPECT_EQ(statLine(i, false, "%h", p + "/d1/sub"), "") << statOut;
    EXPECT_EQ(statLine(i, false, "%h", p + "/d1"), "2") << statOut;
    EXPECT_EQ(statLine(i, false, "%h", p + "/d2"), "3") << statOut;
  }
  // The old names are free on every node.
  EXPECT_NE(fx.runInNode(0, {"/bin/mv", p + "/a", p + "/b"}, &out), 0) << out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/mkdir", p + "/d1/sub"}, &out), 0) << out << oc.log(0);
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(statLine(i, false, "%h", p + "/d1"), "3") << statOut;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A directory moved by another node's daemon into a tree one node made:
// the walk up from the new parent takes the locks the mover's node does not
// hold in the table's order, refuses a move below the moved directory
// itself, and lets one that is not.
TEST_F(ClusterMountTest, AnotherNodesMoveWalksUpATreeItDoesNotHold) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string p = Point;
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/mkdir", "-p", p + "/t/a/b/c", p + "/e"}, &out), 0) << out << oc.log(0);
  const std::string c = statLine(0, false, "%i", p + "/t/a/b/c"), t = statLine(0, false, "%i", p + "/t");
  ASSERT_NE(c, "") << statOut;
  ASSERT_NE(t, "") << statOut;
  const std::string below = vlexadm(1, {"test", "qvsopen fs1 3 rename t z 0,to=" + c});
  EXPECT_NE(below.find("rename t z: err 22 "), std::string::npos) << below << oc.log(1);
  const std::string moved = vlexadm(1, {"test", "qvsopen fs1 3 rename e e 0,to=" + c});
  EXPECT_NE(moved.find("rename e e: err 0 "), std::string::npos) << moved << oc.log(1);
  for (int i = 0; i < Nodes; i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(rootListing(i), ".\n..\nt\n") << listOut << oc.log(i);
    EXPECT_EQ(statLine(i, false, "%h", p + "/t/a/b/c/e"), "2") << statOut;
    EXPECT_EQ(statLine(i, false, "%h", p + "/t/a/b/c"), "3") << statOut;
  }
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// chmod, chown and touch through one node's mount are seen by stat on
// every node, also on one whose kernel had the file's attributes before,
// and a change made on another node back on the first.
TEST_F(ClusterMountTest, AttributesChangedOnOneNodeAreSeenOnEveryNode) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string file = std::string(Point) + "/attrs";
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "umask 022 && : > " + file}, &out), 0) << out << oc.log(0);
  const char* format = "%a %u %g %Y";
  EXPECT_EQ(statLine(1, false, "%a %u %g", file), "644 0 0") << statOut << oc.log(1);
  ASSERT_EQ(fx.runInNode(0,
                         {"/bin/sh", "-c",
                          "chown 1234:5678 " + file + " && chmod 4751 " + file + " && touch -d @1300000000 " + file},
                         &out),
            0)
      << out << oc.log(0);
  const std::string changed = "4751 1234 5678 1300000000";
  for (int i = 0; i < Nodes; i++)
    EXPECT_EQ(statLine(i, false, format, file), changed) << "node " << i << "\n" << statOut << oc.log(i);
  ASSERT_EQ(fx.runInNode(1, {"/bin/chmod", "600", file}, &out), 0) << out << oc.log(1);
  for (int i = 0; i < Nodes; i++)
    EXPECT_EQ(statLine(i, false, format, file), "600 1234 5678 1300000000") << "node " << i << "\n" << statOut;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

TEST_F(ClusterMountTest, ANodeKilledWhileMountedLeavesTheOthersMountsServing) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string first = dfLine(0);
  ASSERT_NE(first, "") << statOut << oc.log(0);
  ASSERT_EQ(fx.killNode(Nodes - 1), E_OK);
  for (int i = 0; i < Nodes - 1; i++) EXPECT_EQ(dfLine(i), first) << oc.log(i);
  for (int i = 0; i < Nodes - 1; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// Bytes written through one node's mount and closed are read on every
// other node.
TEST_F(ClusterMountTest, DataWrittenThroughOneNodesMountIsReadOnEveryNode) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string path = std::string(Point) + "/data";
  // seq's lines make a file of a little more than two blocks.
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "seq 1 100000 > " + path}, &out), 0) << out << oc.log(0);
  for (int i = 1; i < Nodes; i++)
    EXPECT_EQ(fx.runInNode(i, {"/bin/sh", "-c", "seq 1 100000 | cmp - " + path}, &out), 0)
        << "node " << i << "\n" << out << oc.log(i);
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A truncation through the mount of the node that wrote a file is seen by
// stat and read on every node, the one that read the file before among
// them: a shrink into the middle of a block keeps the bytes before the cut,
// a growth reads zeros.
TEST_F(ClusterMountTest, ATruncationOnOneNodeIsSeenOnEveryNode) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string path = std::string(Point) + "/cut";
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "seq 1 100000 > " + path}, &out), 0) << out << oc.log(0);
  EXPECT_EQ(fx.runInNode(2, {"/bin/sh", "-c", "seq 1 100000 | cmp - " + path}, &out), 0) << out << oc.log(2);
  const struct {
    const char* size;
    std::string expected;  // a shell command that writes the bytes
  } rows[] = {
      {"300000", "seq 1 100000 | head -c 300000"},
      {"600000", "{ seq 1 100000 | head -c 300000; head -c 300000 /dev/zero; }"},
      {"100", "seq 1 100000 | head -c 100"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    ASSERT_EQ(fx.runInNode(0, {"/usr/bin/truncate", "-s", r.size, path}, &out), 0) << out << oc.log(0);
    for (int i = 0; i < Nodes; i++) {
      EXPECT_EQ(statLine(i, false, "%s", path), r.size) << "node " << i << "\n" << statOut << oc.log(i);
      EXPECT_EQ(fx.runInNode(i, {"/bin/sh", "-c", r.expected + " | cmp - " + path}, &out), 0)
          << "node " << i << "\n" << out << oc.log(i);
    }
  }
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// Nodes 1 and 2 write a file in turn, node 1 first with 100 bytes, then
// each appending: after every step each node's stat shows the size the
// last append gave, and its reads return every node's bytes, also from
// the end it saw before. Once with the file closed between the steps, once
// held open on node 1 throughout.
TEST_F(ClusterMountTest, WritersTakingTurnsOnTwoNodesSeeTheSizeAndBytesOfEachOthersAppends) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  struct Step {
    int node;
    size_t bytes;
    char fill;
  };
  const std::vector<Step> steps = {{1, 100, 'a'}, {2, 50, 'b'}, {1, 30, 'c'}, {2, 20, 'd'}, {1, 10, 'e'}};
  const struct {
    const char* name;
    bool heldOnNode1;
  } cases[] = {{"turns", false}, {"turns-held", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string(Point) + "/" + c.name;
    std::string out;
    if (c.heldOnNode1) {
      NodeProgram holder;
      holder.name = "holder";
      holder.argv = {"/bin/sh", "-c", "exec 3<>" + file + " && echo held && exec sleep 1000000"};
      ASSERT_EQ(fx.startProgram(1, holder), E_OK);
      ASSERT_TRUE(eventually([&] { return fx.readLog(1, "holder").find("held\n") != std::string::npos; },
                             std::chrono::milliseconds(300000)))
          << fx.readLog(1, "holder") << oc.log(1);
    }
    std::string content;
    for (const Step& s : steps) {
      const size_t before = content.size();
      out.clear();
      const std::string write = "head -c " + std::to_string(s.bytes) + " /dev/zero | tr '\\0' " + s.fill +
                                " >> " + file;
      ASSERT_EQ(fx.runInNode(s.node, {"/bin/sh", "-c", write}, &out), 0) << out << oc.log(s.node);
      content += std::string(s.bytes, s.fill);
      for (int i = 0; i < Nodes; i++) {
        SCOPED_TRACE("node " + std::to_string(i) + " after node " + std::to_string(s.node) + "'s " + s.fill);
        EXPECT_EQ(statLine(i, false, "%s", file), std::to_string(content.size())) << statOut << oc.log(i);
        out.clear();
        EXPECT_EQ(fx.runInNode(i, {"/bin/cat", file}, &out), 0) << out;
        EXPECT_EQ(out, content);
        out.clear();
        const std::string tail = "dd if=" + file + " bs=1 skip=" + std::to_string(before) + " 2>/dev/null";
        EXPECT_EQ(fx.runInNode(i, {"/bin/sh", "-c", tail}, &out), 0) << out;
        EXPECT_EQ(out, content.substr(before));
      }
    }
    if (c.heldOnNode1) {
      ASSERT_EQ(fx.killProgram(1, "holder"), E_OK);
    }
  }
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A file that node 1 writes small keeps only a fragment once closed;
// node 1 appends inside that block, node 2 grows the file past it with a
// truncation and node 0 appends two whole blocks: every node reads each
// write's bytes, zeros in the grown part, and the size.
TEST_F(ClusterMountTest, AFileTrimmedOnItsCloseAndGrownOnOtherNodesKeepsItsBytesOnEveryNode) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string file = std::string(Point) + "/trimmed";
  constexpr int Block = 262144;
  // A shell command that writes bytes of with (zeros when empty).
  auto fill = [](int bytes, const std::string& with) {
    const std::string zeros = "head -c " + std::to_string(bytes) + " /dev/zero";
    return with.empty() ? zeros : zeros + " | tr '\\0' " + with;
  };
  const struct {
    int node;
    std::string command;
    int64_t size;
    std::string expected;  // a shell command that writes the file's bytes
    bool trimmed;          // the writer's close left less than a block
  } steps[] = {
      {1, fill(1000, "a") + " > " + file, 1000, fill(1000, "a"), true},
      {1, fill(500, "b") + " >> " + file, 1500, fill(1000, "a") + "; " + fill(500, "b"), true},
      {2, "/usr/bin/truncate -s 300000 " + file, 300000,
       fill(1000, "a") + "; " + fill(500, "b") + "; " + fill(300000 - 1500, ""), false},
      {0, fill(2 * Block, "c") + " >> " + file, 300000 + 2 * Block,
       fill(1000, "a") + "; " + fill(500, "b") + "; " + fill(300000 - 1500, "") + "; " + fill(2 * Block, "c"),
       false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    std::string out;
    ASSERT_EQ(fx.runInNode(s.node, {"/bin/sh", "-c", s.command}, &out), 0) << out << oc.log(s.node);
    if (s.trimmed) {
      const std::string blocks = statLine(s.node, false, "%b", file);
      EXPECT_TRUE(!blocks.empty() && std::stoll(blocks) * 512 < Block) << statOut << oc.log(s.node);
    }
    for (int i = 0; i < Nodes; i++) {
      EXPECT_EQ(statLine(i, false, "%s", file), std::to_string(s.size))
          << "node " << i << "\n" << statOut << oc.log(i);
      out.clear();
      EXPECT_EQ(fx.runInNode(i, {"/bin/sh", "-c", "{ " + s.expected + "; } | cmp - " + file}, &out), 0)
          << "node " << i << "\n" << out << oc.log(i);
    }
  }
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// Nodes 1 and 2 hold the same file open for writing at once and write
// through those opens in turn, each new blocks beyond the other's: the
// node that is not the file's metanode hands its blocks' addresses to the
// metanode. Once both closed, every node reads all the bytes and the
// size, and so does node 0 after its remount.
TEST_F(ClusterMountTest, TwoNodesWritingOneFileAtOnceKeepEachOthersNewBlocks) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string file = std::string(Point) + "/both";
  constexpr int Block = 262144;
  struct Write {
    int node;
    int block;  // the first block written
    int blocks;
    char fill;
  };
  // Each write lies beyond every earlier one, in blocks new to the file.
  const std::vector<Write> writes = {{1, 0, 1, 'a'}, {2, 1, 2, 'b'}, {1, 3, 1, 'c'},
                                     {2, 4, 1, 'd'}, {1, 5, 2, 'e'}, {2, 7, 1, 'f'}};
  // Write i waits for the file go-i in gates, then goes through the
  // writer's open and says "wrote i".
  const std::string gates = "/tmp/orvo-both-" + std::to_string(getpid());
  std::string out;
  for (int node : {1, 2})
    ASSERT_EQ(fx.runInNode(node, {"/bin/sh", "-c", "rm -rf " + gates + " && mkdir " + gates}, &out), 0) << out;
  ASSERT_EQ(fx.runInNode(1, {"/bin/sh", "-c", ": > " + file}, &out), 0) << out << oc.log(1);
  std::string expected;  // a shell command that writes the file's bytes
  int64_t size = 0;
  std::string script[3];
  // dd seeks its standard output from where the writer's open stands: the
  // end of that writer's last write.
  int64_t at[3] = {0, 0, 0};
  for (size_t i = 0; i < writes.size(); i++) {
    const Write& w = writes[i];
    const int64_t seek = w.block - at[w.node];
    at[w.node] = w.block + w.blocks;
    const std::string bytes =
        "head -c " + std::to_string(int64_t(w.blocks) * Block) + " /dev/zero | tr '\\0' " + w.fill;
    const std::string n = std::to_string(i);
    script[w.node] += "while [ ! -e " + gates + "/go-" + n + " ]; do sleep 0.05; done && " + bytes +
                      " | dd bs=" + std::to_string(Block) + " seek=" + std::to_string(seek) +
                      " iflag=fullblock conv=notrunc 2>/dev/null >&3 && echo wrote " + n + " && ";
    expected += bytes + "; ";
    size = int64_t(w.block + w.blocks) * Block;
  }
  for (int node : {1, 2}) {
    NodeProgram writer;
    writer.name = "writer";
    writer.argv = {"/bin/sh", "-c", "exec 3<>" + file + " && echo held && " + script[node] + "exec sleep 1000000"};
    ASSERT_EQ(fx.startProgram(node, writer), E_OK);
    waitUntil([&] { return fx.readLog(node, "writer").find("held\n") != std::string::npos; });
  }
  for (size_t i = 0; i < writes.size(); i++) {
    const int node = writes[i].node;
    ASSERT_EQ(fx.runInNode(node, {"/usr/bin/touch", gates + "/go-" + std::to_string(i)}, &out), 0) << out;
    waitUntil([&] { return fx.readLog(node, "writer").find("wrote " + std::to_string(i) + "\n") != std::string::npos; });
  }
  for (int node : {1, 2}) {
    ASSERT_EQ(fx.killProgram(node, "writer"), E_OK);
    EXPECT_EQ(fx.runInNode(node, {"/bin/rm", "-rf", gates}, &out), 0) << out;
  }
  const std::string check = "{ " + expected + "} | cmp - " + file;
  const auto everyNodeReadsIt = [&](const std::string& when) {
    for (int i = 0; i < Nodes; i++) {
      SCOPED_TRACE(when + ": node " + std::to_string(i));
      EXPECT_EQ(statLine(i, false, "%s", file), std::to_string(size)) << statOut << oc.log(i);
      out.clear();
      EXPECT_EQ(fx.runInNode(i, {"/bin/sh", "-c", check}, &out), 0) << out << oc.log(i);
    }
  };
  everyNodeReadsIt("closed");
  ASSERT_EQ(unmountFs1(0), 0) << oc.log(0);
  ASSERT_EQ(mountFs1(0), 0) << oc.log(0);
  everyNodeReadsIt("remounted");
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A truncation through a node that neither wrote nor read the file, and one
// through a node that only read it, while other nodes hold the file's
// byte ranges: each returns, and every node sees the size and the bytes.
TEST_F(ClusterMountTest, ATruncationThroughANodeThatDidNotWriteTheFileIsSeenOnEveryNode) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  struct Row {
    int node;
    const char* size;
    std::string expected;  // a shell command that writes the bytes
  };
  // Node 0 writes the file and node 2 reads it; then each row's node
  // truncates it and every node sees the size and the bytes.
  const auto run = [&](const std::string& name, const std::vector<Row>& rows) {
    const std::string path = std::string(Point) + "/" + name;
    std::string out;
    ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "seq 1 100000 > " + path}, &out), 0) << out << oc.log(0);
    EXPECT_EQ(fx.runInNode(2, {"/bin/sh", "-c", "seq 1 100000 | cmp - " + path}, &out), 0) << out << oc.log(2);
    for (const auto& r : rows) {
      SCOPED_TRACE(name + ": node " + std::to_string(r.node) + " to " + r.size);
      ASSERT_EQ(fx.runInNode(r.node, {"/usr/bin/truncate", "-s", r.size, path}, &out), 0)
          << out << oc.log(r.node);
      for (int i = 0; i < Nodes; i++) {
        EXPECT_EQ(statLine(i, false, "%s", path), r.size) << "node " << i << "\n" << statOut << oc.log(i);
        EXPECT_EQ(fx.runInNode(i, {"/bin/sh", "-c", r.expected + " | cmp - " + path}, &out), 0)
            << "node " << i << "\n" << out << oc.log(i);
      }
    }
  };
  run("cut", {{1, "300000", "seq 1 100000 | head -c 300000"},
              {2, "600000", "{ seq 1 100000 | head -c 300000; head -c 300000 /dev/zero; }"},
              {2, "100", "seq 1 100000 | head -c 100"}});
  // The writer shrinks after the reader took the file's metanode role, and
  // another node truncates after it.
  run("cut2", {{0, "200000", "seq 1 100000 | head -c 200000"}, {1, "100", "seq 1 100000 | head -c 100"}});
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// A node that holds the file open for reading across another node's
// truncation reads the new bytes through that open; once it closed, the
// truncating node's own close and every unmount end.
TEST_F(ClusterMountTest, AnOpenHeldAcrossAnotherNodesTruncationReadsTheNewBytesAndLetsItsFilesGo) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string path = std::string(Point) + "/held";
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "seq 1 100000 > " + path}, &out), 0) << out << oc.log(0);
  // Node 2 opens the file for reading and keeps the open in a process of
  // its own, which reads through it once the size it sees is 100.
  const std::string done = "/tmp/orvo-held-read-" + std::to_string(getpid());
  const std::string reader = "exec 3< " + path + "; (while [ \"$(stat -c %s " + path +
                             ")\" != 100 ]; do :; done; cat <&3 > " + done + ".part; exec 3<&-; mv " + done +
                             ".part " + done + ") > /dev/null 2>&1 &";
  ASSERT_EQ(fx.runInNode(2, {"/bin/sh", "-c", reader}, &out), 0) << out;
  ASSERT_EQ(fx.runInNode(0, {"/usr/bin/truncate", "-s", "100", path}, &out), 0) << out << oc.log(0);
  const std::string read = catOnceThere(2, done);
  std::string first;
  ASSERT_EQ(fx.runInNode(1, {"/bin/sh", "-c", "seq 1 100000 | head -c 100"}, &first), 0);
  EXPECT_EQ(read, first);
  EXPECT_EQ(fx.runInNode(2, {"/bin/rm", "-f", done}, &out), 0) << out;
  // Node 0 writes the file again: the close of its writer ends.
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "seq 1 10 > " + path}, &out), 0) << out << oc.log(0);
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(fx.runInNode(i, {"/bin/sh", "-c", "seq 1 10 | cmp - " + path}, &out), 0)
        << "node " << i << "\n" << out << oc.log(i);
  }
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

// Each node's statistics ask its own daemon for the allocation manager's
// totals: on every node, with nothing written, free blocks and free inodes
// become non-zero and stay within the totals.
TEST_F(ClusterMountTest, EveryNodesStatisticsShowFreeBlocksAndInodes) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  for (int i = 0; i < Nodes; i++) {
    unsigned long long freeBlocks = 0, freeInodes = 0, blocks = 0, inodes = 0;
    const auto figures = [&] {
      std::istringstream in(statLine(i, true, "%f %d %b %c"));
      freeBlocks = freeInodes = 0;
      in >> freeBlocks >> freeInodes >> blocks >> inodes;
      return freeBlocks > 0 && freeInodes > 0;
    };
    EXPECT_TRUE(eventually(figures, std::chrono::milliseconds(300000)))
        << "node " << i << ": " << statOut << oc.log(i);
    EXPECT_LT(freeBlocks, blocks) << "node " << i;
    EXPECT_LE(freeInodes, inodes) << "node " << i;
  }
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

}  // namespace

namespace {

// A file removed through one node's mount while another node's process
// holds it open: that process keeps reading the whole file through its open
// after every node has lost the name, and the name made again afterwards
// names a new file on every node.
TEST_F(ClusterMountTest, AFileRemovedOnOneNodeIsReadToItsEndWhereAnotherNodeHoldsItOpen) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const std::string path = std::string(Point) + "/removed";
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "seq 1 100000 > " + path}, &out), 0) << out << oc.log(0);
  const std::string inode = statLine(2, false, "%i", path);
  ASSERT_NE(inode, "") << statOut;
  // Node 2 opens the file and says so; once the name is gone there and the
  // test says go, it reads the file through the open and closes it.
  const std::string done = "/tmp/orvo-removed-read-" + std::to_string(getpid());
  const std::string reader = "exec 3< " + path + "; : > " + done + ".open; (while [ -e " + path + " ] || [ ! -e " +
                             done + ".go ]; do sleep 0.01; done; cat <&3 > " + done + ".part 2> " + done +
                             ".err; exec 3<&-; mv " + done + ".part " + done + ") > /dev/null 2>&1 &";
  ASSERT_EQ(fx.runInNode(2, {"/bin/sh", "-c", reader}, &out), 0) << out;
  waitUntil([&] { return fx.runInNode(2, {"/bin/sh", "-c", "test -e " + done + ".open"}, &out) == 0; });
  ASSERT_EQ(fx.runInNode(0, {"/bin/rm", path}, &out), 0) << out << oc.log(0);
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(statLine(i, false, "%i", path), "") << "node " << i << statOut;
  // The open on node 2 keeps the inode from the removing node's last close.
  const std::string kept = vlexadm(0, {"test", "qvsopen fs1 3 inode " + inode});
  EXPECT_NE(kept.find("inode " + inode + ": err 0 ToBeDeleted"), std::string::npos) << kept;
  ASSERT_EQ(fx.runInNode(2, {"/bin/sh", "-c", ": > " + done + ".go"}, &out), 0) << out;
  const std::string read = catOnceThere(2, done);
  std::string whole;
  ASSERT_EQ(fx.runInNode(1, {"/bin/sh", "-c", "seq 1 100000"}, &whole), 0);
  std::string err;
  (void)fx.runInNode(2, {"/bin/cat", done + ".err"}, &err);
  EXPECT_TRUE(read == whole) << "read " << read.size() << " bytes of " << whole.size() << err << oc.log(2);
  EXPECT_EQ(fx.runInNode(2, {"/bin/rm", "-f", done, done + ".open", done + ".err", done + ".go"}, &out), 0) << out;
  // The reader's close was the file's last: the inode is free again.
  std::string freed;
  EXPECT_TRUE(eventually([&] {
    freed = vlexadm(0, {"test", "qvsopen fs1 3 inode " + inode});
    return freed.find("inode " + inode + ": err 0 InodeFree") != std::string::npos;
  }, std::chrono::milliseconds(300000))) << freed << oc.log(2);
  ASSERT_EQ(fx.runInNode(1, {"/bin/sh", "-c", "seq 1 10 > " + path}, &out), 0) << out << oc.log(1);
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(fx.runInNode(i, {"/bin/sh", "-c", "seq 1 10 | cmp - " + path}, &out), 0)
        << "node " << i << "\n" << out << oc.log(i);
  }
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

}  // namespace

namespace {

// A file written and removed through one node's mount on a cluster: its
// blocks show in that node's statistics while it exists, and once removed
// its inode leaves the map's to-be-deleted state: it is free.
TEST_F(ClusterMountTest, AFileRemovedThroughOneNodesMountIsFreed) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  unsigned long long freeBlocks = 0, freeInodes = 0;
  const auto figures = [&] {
    std::istringstream in(statLine(0, true, "%f %d"));
    freeBlocks = freeInodes = 0;
    in >> freeBlocks >> freeInodes;
    return freeBlocks > 0 && freeInodes > 0;
  };
  ASSERT_TRUE(eventually(figures, std::chrono::milliseconds(300000))) << statOut << oc.log(0);
  const unsigned long long blocksBefore = freeBlocks, inodesBefore = freeInodes;
  const std::string path = std::string(Point) + "/freed";
  std::string out;
  // 4 MiB: sixteen of the file system's blocks.
  ASSERT_EQ(fx.runInNode(0, {"/bin/sh", "-c", "head -c 4194304 /dev/zero | tr '\\0' f > " + path}, &out), 0)
      << out << oc.log(0);
  const std::string inode = statLine(0, false, "%i", path);
  ASSERT_NE(inode, "") << statOut;
  EXPECT_TRUE(eventually([&] { return figures() && freeBlocks + 16 <= blocksBefore && freeInodes < inodesBefore; },
                         std::chrono::milliseconds(300000)))
      << "free blocks " << freeBlocks << " inodes " << freeInodes << ", before " << blocksBefore << " "
      << inodesBefore << oc.log(0);
  ASSERT_EQ(fx.runInNode(0, {"/bin/rm", path}, &out), 0) << out << oc.log(0);
  std::string state;
  EXPECT_TRUE(eventually([&] {
    state = vlexadm(0, {"test", "qvsopen fs1 3 inode " + inode});
    return state.find("inode " + inode + ": err 0 InodeFree") != std::string::npos;
  }, std::chrono::milliseconds(300000))) << state << oc.log(0) << oc.log(1);
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
}

}  // namespace

namespace {

// A file removed through a node's mount while a process there holds it open,
// and then that node killed: the manager's recovery of the node finishes
// the file its last close would have destroyed, and its inode is free.
TEST_F(ClusterMountTest, AFileRemovedAndHeldOpenOnANodeThatIsKilledIsFreedByTheManager) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const int holder = (mgr + 1) % Nodes;
  const std::string path = std::string(Point) + "/held";
  const std::string opened = "/tmp/orvo-held-open-" + std::to_string(getpid());
  std::string out;
  ASSERT_EQ(fx.runInNode(holder, {"/bin/sh", "-c", "seq 1 100000 > " + path}, &out), 0) << out << oc.log(holder);
  const std::string inode = statLine(holder, false, "%i", path);
  ASSERT_NE(inode, "") << statOut;
  const std::string hold = "(exec 3< " + path + "; : > " + opened + "; while :; do sleep 1; done) > /dev/null 2>&1 &";
  ASSERT_EQ(fx.runInNode(holder, {"/bin/sh", "-c", hold}, &out), 0) << out;
  waitUntil([&] { return fx.runInNode(holder, {"/bin/sh", "-c", "test -e " + opened}, &out) == 0; });
  ASSERT_EQ(fx.runInNode(holder, {"/bin/rm", path, opened}, &out), 0) << out << oc.log(holder);
  const auto state = [&] { return vlexadm(mgr, {"test", "qvsopen fs1 3 inode " + inode}); };
  std::string now = state();
  ASSERT_NE(now.find("inode " + inode + ": err 0 ToBeDeleted"), std::string::npos) << now;
  ASSERT_EQ(fx.killNode(holder), E_OK);
  EXPECT_TRUE(eventually([&] {
    now = state();
    return now.find("inode " + inode + ": err 0 InodeFree") != std::string::npos;
  }, std::chrono::milliseconds(300000))) << now << oc.log(mgr);
  for (int i = 0; i < Nodes; i++) {
    if (i == holder) continue;
    EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
  }
}

}  // namespace

namespace {

// A file removed on one node while another holds it open, and a third node
// killed meanwhile: the manager's recovery of the third node leaves the
// file to the open that still uses it, which reads it to its end; its close
// frees it.
TEST_F(ClusterMountTest, TheRecoveryOfAThirdNodeLeavesARemovedFileToTheNodeThatHoldsItOpen) {
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(mountFs1(i), 0) << oc.log(i);
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const int holder = (mgr + 1) % Nodes, failed = (mgr + 2) % Nodes;
  const std::string path = std::string(Point) + "/removed";
  std::string out;
  ASSERT_EQ(fx.runInNode(mgr, {"/bin/sh", "-c", "seq 1 100000 > " + path}, &out), 0) << out << oc.log(mgr);
  const std::string inode = statLine(holder, false, "%i", path);
  ASSERT_NE(inode, "") << statOut;
  const std::string done = "/tmp/orvo-kept-read-" + std::to_string(getpid());
  const std::string reader = "exec 3< " + path + "; : > " + done + ".open; (while [ ! -e " + done +
                             ".go ]; do sleep 0.01; done; cat <&3 > " + done + ".part 2> " + done +
                             ".err; exec 3<&-; mv " + done + ".part " + done + ") > /dev/null 2>&1 &";
  ASSERT_EQ(fx.runInNode(holder, {"/bin/sh", "-c", reader}, &out), 0) << out;
  waitUntil([&] { return fx.runInNode(holder, {"/bin/sh", "-c", "test -e " + done + ".open"}, &out) == 0; });
  ASSERT_EQ(fx.runInNode(mgr, {"/bin/rm", path}, &out), 0) << out << oc.log(mgr);
  const auto state = [&] { return vlexadm(mgr, {"test", "qvsopen fs1 3 inode " + inode}); };
  std::string now = state();
  ASSERT_NE(now.find("inode " + inode + ": err 0 ToBeDeleted"), std::string::npos) << now;
  ASSERT_EQ(fx.killNode(failed), E_OK);
  waitUntil([&] { return oc.log(mgr).find("Recovered 1 nodes.") != std::string::npos; });
  ASSERT_EQ(fx.runInNode(holder, {"/bin/sh", "-c", ": > " + done + ".go"}, &out), 0) << out;
  const std::string read = catOnceThere(holder, done);
  std::string whole;
  ASSERT_EQ(fx.runInNode(mgr, {"/bin/sh", "-c", "seq 1 100000"}, &whole), 0);
  std::string err;
  (void)fx.runInNode(holder, {"/bin/cat", done + ".err"}, &err);
  EXPECT_TRUE(read == whole) << "read " << read.size() << " bytes of " << whole.size() << err << oc.log(holder);
  EXPECT_EQ(fx.runInNode(holder, {"/bin/rm", "-f", done, done + ".open", done + ".err", done + ".go"}, &out), 0)
      << out;
  EXPECT_TRUE(eventually([&] {
    now = state();
    return now.find("inode " + inode + ": err 0 InodeFree") != std::string::npos;
  }, std::chrono::milliseconds(300000))) << now << oc.log(mgr);
  for (int i = 0; i < Nodes; i++) {
    if (i == failed) continue;
    EXPECT_EQ(unmountFs1(i), 0) << oc.log(i);
  }
}

}  // namespace
