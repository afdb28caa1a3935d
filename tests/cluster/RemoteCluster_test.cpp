// Remote clusters on real daemons: a command that names another cluster
// makes its configuration from the contact nodes the administration script
// names and tries to join it; the daemon reports the attempt on its console
// and the command gets the join's error.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogWait.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestKeys.h"

namespace {

using namespace std::chrono_literals;

// The tests send one command that names the cluster "remoteb" from node 0 and follow the attempt
// through the command's result, the daemons' logs and their dumps. Node 0 is always the side that
// joins; where node 1 is started, it forms "remoteb" and is the contact node. The contact list in
// node 0's var/vlex/etc/contactnodes decides whether a join is tried at all and whom it reaches.
// Most tests set this up with startClusters(), while the one with keys does it by hand, because
// the key files have to be in place before the daemons start.
constexpr int CodeListMgr = 30;

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa". The log and output lines counted here cannot overlap themselves, so for
// them it is the plain number of occurrences.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class RemoteClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = ClusterFixture::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    // After a skip no node was started, so the loop reads no log.
    for (int i = 0; i < fx.nodeCount(); i++)
      {
        EXPECT_EQ(oc.log(i).find("Sanitizer"), std::string::npos) << "node " << i << "\n" << oc.log(i);
        EXPECT_EQ(oc.log(i).find("runtime error"), std::string::npos) << "node " << i << "\n" << oc.log(i);
      }
    if (HasFailure()) fx.keepFiles(true);
  }

  // Node 0 forms cluster "orvotest" alone; with two nodes node 1 forms
  // "remoteb" alone, on the same bridge.
  void startClusters(int nodes, const std::string& contacts,
                     const std::vector<std::string>& env0 = {}) {
    // The ASSERT macros return without a value, so this method has to stay void. Files and
    // definitions are written before the daemons start, and env0 goes to node 0 alone.
    ASSERT_EQ(fx.start(nodes), E_OK);
    const std::string remote = "allowRemoteConnections yes\n";
    ASSERT_TRUE(oc.define(0, oc.nodeList(1), remote));
    if (nodes > 1) {
      const std::string list = "1 " + fx.address(1) + " " + fx.hostName(1) + ".orvo.test quorum\n";
      ASSERT_TRUE(oc.define(1, list, "remoteb", 5151, remote));
    }
    ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/etc/contactnodes", contacts));
    for (int i = 0; i < nodes; i++)
      ASSERT_EQ(oc.start(i, true, 120000, i == 0 ? env0 : std::vector<std::string>{}), E_OK)
          << oc.log(i);
  }

  // Runs cmdsend in node 0 with a shell line of its own; the output.
  std::string send(const std::string& line) {
    std::string out;
    const std::string prog = std::string(ORVO_BUILD_DIR) + "/tests/cluster/cmdsend";
    std::string cmd;
    // Each "cmdsend" in the line becomes the program's full path, so a test can write shell syntax
    // such as "&" and "wait" around several runs. The result is built in a second string because
    // the path itself ends in "cmdsend": replacing within the line and searching on from the same
    // place would find it again.
    for (size_t i = 0; i < line.size(); i++) {
      if (line.compare(i, 7, "cmdsend") == 0) {
        cmd += prog;
        // With the loop's own step this skips the 7 characters of the name: a match at 0 goes on
        // at 7, the space after it.
        i += 6;
      } else {
        cmd += line[i];
      }
    }
    fx.runInNode(0, {"/bin/sh", "-c", cmd}, &out, 120000);
    return out;
  }

  ClusterFixture fx;
  OrvoCluster oc{fx};
};

TEST_F(RemoteClusterTest, UnreachableContactNodesFailTheJoinWith110) {
  // Just node 0 is started, so no daemon of "remoteb" exists that could answer at the contact
  // address.
  startClusters(1, "remoteb 10.91.0.9\n");
  const std::string out = send("cmdsend " + std::to_string(CodeListMgr) + " remoteb");
  EXPECT_NE(out.find("result 110"), std::string::npos) << out;
  const std::string log = oc.log(0);
  EXPECT_NE(log.find("Waiting to join remote cluster remoteb"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to join remote cluster remoteb"), std::string::npos) << log;
  // The table lists it, and the daemon goes on.
  EXPECT_EQ(fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvctl", "quorumstate"}), 0);
  std::string dump;
  fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "dump", "cfgmgr"}, &dump);
  // The failed join leaves its configuration behind: the home cluster and "remoteb" make two, with
  // "remoteb" at index 1 and its use count back at 0.
  EXPECT_NE(dump.find("nClusters 2\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Cluster Configuration [1] \"remoteb\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("ccUseCount 0 unused since "), std::string::npos) << dump;
  EXPECT_NE(dump.find("  Name \"orvotest\"\n"), std::string::npos) << dump;
  // Its contact node, not yet known by its cluster.
  EXPECT_NE(dump.find("10.91.0.9"), std::string::npos) << dump;

  // The contact nodes read again on request.
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/etc/contactnodes", "remoteb 10.91.0.8\n"));
  EXPECT_EQ(fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvctl",
                             "rereadcontactnodes", "remoteb"}),
            0);
  dump.clear();
  fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "dump", "cfgmgr"}, &dump);
  EXPECT_NE(dump.find("10.91.0.8"), std::string::npos) << dump;
}

TEST_F(RemoteClusterTest, UidInvalidateNamesAFileSystem) {
  startClusters(1, "");
  const std::string zvctl = std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvctl";
  std::string out;
  // Nothing follows the "/dev/" prefix, so this names no file system and is expected to give the
  // same status as the unknown name below.
  EXPECT_EQ(fx.runInNode(0, {zvctl, "uidinvalidate", "/dev/", "-c", "5"}, &out), 19) << out;
  // The cluster's definition names no fs1.
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/etc/fsoptions", "fs2 rw,disks=d2\n"));
  EXPECT_EQ(fx.runInNode(0, {zvctl, "uidinvalidate", "fs1", "-c", "5"}, &out), 19) << out;
  EXPECT_TRUE(fx.running(0, "vlexstart"));
}

TEST_F(RemoteClusterTest, ClusterWithoutContactListGives22AndNoConfiguration) {
  // The list has an entry, but for another cluster, so the lookup of "remoteb" fails in the
  // script. The script's code 19 appears in the log, while the command itself gets 22.
  startClusters(1, "other 10.91.0.9\n");
  const std::string out = send("cmdsend " + std::to_string(CodeListMgr) + " remoteb");
  EXPECT_NE(out.find("result 22"), std::string::npos) << out;
  const std::string log = oc.log(0);
  EXPECT_NE(log.find("qecommon getContactNodes remoteb failed. Return code 19."), std::string::npos)
      << log;
  // The node that saw it, as the node list names it.
  EXPECT_NE(log.find("The previous error was detected on node 10.91.0.1 (node1).\n"),
            std::string::npos)
      << log;
  // The join must not even begin, as there is no configuration to join with.
  EXPECT_EQ(log.find("Waiting to join remote cluster remoteb"), std::string::npos) << log;
}

TEST_F(RemoteClusterTest, ANameThatIsNoSafeFileNameIsRefused) {
  // The list has a valid entry for "remoteb", so it is the "../" in the name that has to cause the
  // refusal.
  startClusters(1, "remoteb 10.91.0.9\n");
  const std::string out = send("cmdsend " + std::to_string(CodeListMgr) + " ../remoteb");
  EXPECT_NE(out.find("result 22"), std::string::npos) << out;
  // Result 22 alone would not tell this from a failed lookup, which gives 22 as well but names
  // getContactNodes in the log. Its absence shows that the name was turned down earlier.
  EXPECT_EQ(oc.log(0).find("getContactNodes"), std::string::npos);
}

TEST_F(RemoteClusterTest, ConcurrentCommandsRunTheContactScriptOnce) {
  startClusters(1, "remoteb 10.91.0.9\n");
  // The script notes each contact-list run and takes its time over it, so
  // that the second command comes while the first run is pending.
  const std::string bin = fx.nodeRoot(0) + "/usr/lvq/vlex/bin";
  // The real script is moved aside first, since the wrapper takes its name. The wrapper hands
  // every call on with its arguments unchanged, so other uses of qecommon behave as before.
  ASSERT_EQ(rename((bin + "/qecommon").c_str(), (bin + "/qecommon.real").c_str()), 0);
  ASSERT_TRUE(oc.writeNodeFile(
      0, "usr/lvq/vlex/bin/qecommon",
      "#!/bin/sh\nif [ \"$1\" = getContactNodes ]; then\n"
      "  echo run >>\"$ORVO_ROOT/var/vlex/gen/contactruns\"; sleep 2\nfi\n"
      "exec \"$ORVO_ROOT/usr/lvq/vlex/bin/qecommon.real\" \"$@\"\n",
      0755));
  const std::string c = "cmdsend " + std::to_string(CodeListMgr) + " remoteb";
  // Both commands run in the background, and the final wait keeps the shell alive until both have
  // printed their results.
  const std::string out = send(c + " & " + c + " & wait");
  EXPECT_EQ(count(out, "result 110"), 2u) << out;
  std::ifstream in(fx.nodeRoot(0) + "/var/vlex/gen/contactruns");
  std::stringstream runs;
  runs << in.rdbuf();
  // Two runs would leave "run" twice. One line together with two results of 110 shows that both
  // commands were served by the same run.
  EXPECT_EQ(runs.str(), "run\n");
}

// Node 0 joins "remoteb" through its contact node for the command, which
// that cluster's manager answers; unused, the cluster is left, and the
// next command joins it again.
TEST_F(RemoteClusterTest, ACommandJoinsTheRemoteClusterWhichIsLeftWhenIdleAndJoinedAgain) {
  startClusters(2, "remoteb " + fx.address(1) + "\n", {"ORVO_TEST_REMOTE_IDLE=1"});
  const std::string cmd = "cmdsend " + std::to_string(CodeListMgr) + " remoteb";
  std::string out = send(cmd);
  EXPECT_NE(out.find("result 0"), std::string::npos) << out << oc.log(0) << oc.log(1);
  std::string log = oc.log(0);
  EXPECT_NE(log.find("Waiting to join remote cluster remoteb"), std::string::npos) << log;
  EXPECT_NE(log.find("Joined remote cluster remoteb"), std::string::npos) << log;
  // The remote cluster's group holds node 0 as a node of its own cluster.
  EXPECT_TRUE(eventuallyEvery(100ms, [&] { return oc.dump(1).find("(cluster 0000000000001092)") != std::string::npos; }, 120s))
      << oc.dump(1);
  std::string dump;
  const std::string vlexadm = std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm";
  fx.runInNode(0, {vlexadm, "dump", "cfgmgr"}, &dump);
  // The dump is node 0's, yet the address is node 1's: node 0 has learned who manages the remote
  // cluster.
  EXPECT_NE(dump.find("Cluster configuration manager is " + fx.address(1)), std::string::npos)
      << dump;

  // The second command must wait for this line. Sent earlier, it could find node 0 still joined,
  // and the count of joins below would stay at 1.
  EXPECT_TRUE(eventuallyEvery(
      100ms, [&] { return oc.log(0).find("Leaving remote cluster remoteb") != std::string::npos; },
      120s))
      << oc.log(0);
  out = send(cmd);
  EXPECT_NE(out.find("result 0"), std::string::npos) << out << oc.log(0) << oc.log(1);
  log = oc.log(0);
  // One join for each command; a count of 1 would mean that the second was served without joining
  // again.
  EXPECT_EQ(count(log, "Joined remote cluster remoteb"), 2u) << log;
  // Leaving an idle cluster is node 0's own step and must not be reported as a lost membership.
  EXPECT_EQ(log.find("Lost membership"), std::string::npos) << log;
  EXPECT_TRUE(fx.running(1, "vlexstart"));
}

// "remoteb" authenticates its connections: node 0, which knows that
// cluster's key, is refused until remoteb trusts its key too; then the
// command joins.
TEST_F(RemoteClusterTest, AnAuthenticatingClusterAdmitsOnlyAClusterWhoseKeyItTrusts) {
  ASSERT_EQ(fx.start(2), E_OK);
  const std::string keys = fx.baseDir() + "/keys";
  ASSERT_EQ(makeDirs(keys), E_OK);
  // Each call makes a private key, a ".cert" and a ".pub" under the given name; the lines below
  // spread them over the two nodes.
  for (const char* k : {"home", "remote"}) ASSERT_TRUE(makeTestKey(keys, k)) << k;
  auto put = [](const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    return bool(f);
  };
  const std::string ssl0 = fx.nodeRoot(0) + "/var/vlex/ssl", ssl1 = fx.nodeRoot(1) + "/var/vlex/ssl";
  ASSERT_EQ(makeDirs(ssl0), E_OK);
  ASSERT_EQ(makeDirs(ssl1), E_OK);
  ASSERT_TRUE(put(ssl0 + "/id_rsa", readFile(keys + "/home")));
  // The stream creates the file with the mode the umask leaves, so the private key is narrowed to
  // its owner here.
  ASSERT_EQ(chmod((ssl0 + "/id_rsa").c_str(), 0600), 0);
  ASSERT_TRUE(put(ssl0 + "/id_rsa.cert", readFile(keys + "/home.cert")));
  ASSERT_TRUE(put(ssl0 + "/known_cluster.remoteb", readFile(keys + "/remote.pub")));
  ASSERT_TRUE(put(ssl1 + "/id_rsa", readFile(keys + "/remote")));
  ASSERT_EQ(chmod((ssl1 + "/id_rsa").c_str(), 0600), 0);
  ASSERT_TRUE(put(ssl1 + "/id_rsa.cert", readFile(keys + "/remote.cert")));
  // At first "remoteb" lists just its own public key. Node 0 holds that key as
  // known_cluster.remoteb, so the missing half is node 0's key on node 1.
  ASSERT_TRUE(put(ssl1 + "/authorized_keys", readFile(keys + "/remote.pub")));
  ASSERT_TRUE(oc.define(0, oc.nodeList(1), "allowRemoteConnections yes\n"));
  const std::string list = "1 " + fx.address(1) + " " + fx.hostName(1) + ".orvo.test quorum\n";
  // The cipherList line goes to node 1 alone; node 0 keeps the plain setting that the other tests
  // use.
  ASSERT_TRUE(oc.define(1, list, "remoteb", 5151, "cipherList AES128-SHA\n"));
  ASSERT_TRUE(oc.writeNodeFile(0, "var/vlex/etc/contactnodes", "remoteb " + fx.address(1) + "\n"));
  for (int i = 0; i < 2; i++) ASSERT_EQ(oc.start(i), E_OK) << oc.log(i);

  const std::string cmd = "cmdsend " + std::to_string(CodeListMgr) + " remoteb";
  std::string out = send(cmd);
  EXPECT_EQ(out.find("result 0"), std::string::npos) << out;
  EXPECT_NE(oc.log(0).find("Failed to join remote cluster remoteb"), std::string::npos) << oc.log(0);
  EXPECT_NE(oc.log(1).find("authorization failed"), std::string::npos) << oc.log(1);
  // The refusal has to hold on the remote side too: node 0's cluster must not appear among the
  // members there.
  EXPECT_EQ(oc.dump(1).find("(cluster 0000000000001092)"), std::string::npos) << oc.dump(1);

  // put() truncates the file, so remoteb's own key is written again along with the added one.
  ASSERT_TRUE(put(ssl1 + "/authorized_keys", readFile(keys + "/remote.pub") + readFile(keys + "/home.pub")));
  std::string auth;
  // Has node 1 read its keys again; neither daemon is restarted between the refused command and
  // the one that joins.
  EXPECT_EQ(fx.runInNode(1, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvauth"}, &auth, 60000), 0)
      << auth;
  out = send(cmd);
  EXPECT_NE(out.find("result 0"), std::string::npos) << out << oc.log(0) << "\n----\n" << oc.log(1);
  EXPECT_NE(oc.log(0).find("Joined remote cluster remoteb"), std::string::npos) << oc.log(0);
  EXPECT_TRUE(eventuallyEvery(100ms, [&] { return oc.dump(1).find("(cluster 0000000000001092)") != std::string::npos; }, 120s))
      << oc.dump(1);

  // Reading the keys again keeps the member whose key is trusted.
  EXPECT_EQ(fx.runInNode(1, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvauth"}, &auth, 60000), 0)
      << auth;
  out = send(cmd);
  EXPECT_NE(out.find("result 0"), std::string::npos) << out << oc.log(0);
  // Still a single join after the second reading of the keys: the last command used the membership
  // it found. This test does not set ORVO_TEST_REMOTE_IDLE, and a leave between the two commands
  // would make the count 2.
  EXPECT_EQ(count(oc.log(0), "Joined remote cluster remoteb"), 1u) << oc.log(0);
  EXPECT_NE(oc.dump(1).find("(cluster 0000000000001092)"), std::string::npos) << oc.dump(1);
}

}  // namespace
