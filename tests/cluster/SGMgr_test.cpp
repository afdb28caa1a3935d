// File-system managers on real nodes: the configuration manager appoints
// them on the first query, keeps them for later queries, lists and moves
// them, and a new configuration manager rebuilds the table from every
// node. Remote commands and setting propagation run over the same
// service.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"
#include "cluster/RealClusterTest.h"
#include "platform/trace/TraceDevice.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;

std::string prog(const std::string& rel) { return std::string(ORVO_BUILD_DIR) + "/" + rel; }

// name -> "manager seq" as one node's stripe dump shows it.
std::map<std::string, std::string> stripeView(const std::string& dump) {
  std::map<std::string, std::string> v;
  std::regex re(
      "State of StripeGroup \"([^\"]+)\"[^\n]*\n(?:[^\n]*\n)*?  Stripe group manager is "
      "(.+?)(?: \\(this node\\))?, mgrChangeCount -?\\d+ sgmgr seq (-?\\d+)");
  for (std::sregex_iterator it(dump.begin(), dump.end(), re), end; it != end; ++it)
    v[(*it)[1]] = (*it)[2].str() + " " + (*it)[3].str();
  return v;
}

// name -> "manager seq" in the configuration manager's table.
std::map<std::string, std::string> mgrTable(const std::string& dump) {
  std::map<std::string, std::string> v;
  std::regex re("\"([^\"]+)\"  id \\S+  cond \\S+  sgiHold \\d+  SG mgr (.+?) seq (-?\\d+)");
  for (std::sregex_iterator it(dump.begin(), dump.end(), re), end; it != end; ++it)
    v[(*it)[1]] = (*it)[2].str() + " " + (*it)[3].str();
  return v;
}

class SGMgrTest : public RealClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(Nodes), E_OK);
    const std::string list = oc.nodeList(Nodes, "quorum,manager");
    // Each file system laid out on a disk file of its own: a manager that
    // takes over after a failure opens it to recover.
    for (int k = 1; k <= 3; k++) {
      std::vector<std::string> disks;
      ASSERT_EQ(oc.addFileSystem("fs" + std::to_string(k), 1, &disks), E_OK);
      diskOf_[k - 1] = disks[0];
    }
    for (int i = 0; i < Nodes; i++) {
      // File-system traces show each file system's node-failure phases.
      ASSERT_TRUE(oc.define(i, list, "trace fs 2\n" + extraConfig()));
      write(fx.nodeRoot(i) + "/var/vlex/etc/mountpoints", "fs1 /orvo/fs1\nfs2 /orvo/fs2\nfs3 /orvo/fs3\n");
      write(fx.nodeRoot(i) + "/var/vlex/etc/fsoptions", fsOptions(""));
      for (int k = 1; k <= 3; k++) {
        const std::string dev = fx.nodeRoot(i) + "/dev/fs" + std::to_string(k);
        unlink(dev.c_str());
        ASSERT_EQ(mknod(dev.c_str(), S_IFCHR | 0600, makedev(OrvoCluster::FsDeviceMajor, k)), 0);
      }
      // Prints each argument on a line of its own, bracketed.
      script(i, "qerts", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
      script(i, "qeremote", "printf 'remote %s\\n' \"$*\"\n");
      script(i, "chatty", "i=0; while [ $i -lt 100 ]; do printf '0123456789012345678\\n'; i=$((i+1)); done\n");
    }
    // Each daemon's error log in a file of its node's folder.
    for (int i = 0; i < Nodes; i++)
      ASSERT_EQ(oc.start(i, false, 120000, {"ORVO_TEST_SYSLOG=" + fx.nodeDir(i) + "/syslog"}), E_OK);
    for (int i = 0; i < Nodes; i++)
      ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms)) << oc.log(i);
    ASSERT_TRUE(eventually([&] { return cfgMgrNode() >= 0 && allSeeManager(cfgMgrNode()); },
                           120000ms));
    // A node is ready once it holds its own commit of the join; moving a
    // manager to it needs the configuration manager's table to show it up.
    ASSERT_TRUE(eventually([&] { return allUpAt(cfgMgrNode()); }, 120000ms))
        << cfgDump(cfgMgrNode());
  }
  // More lines of every node's configuration.
  virtual std::string extraConfig() const { return ""; }
  // What node i's daemon wrote to its error log.
  std::string syslogOf(int i) const {
    std::ifstream in(fx.nodeDir(i) + "/syslog");
    std::stringstream b;
    b << in.rdbuf();
    return "---- error log of node " + std::to_string(i) + "\n" + b.str();
  }
  // The fsoptions of the three file systems, fs3's options followed by more.
  std::string fsOptions(const std::string& moreFs3) const {
    std::string o;
    for (int k = 1; k <= 3; k++)
      o += "fs" + std::to_string(k) + " rw,disks=" + diskOf_[k - 1] + ":file" + (k == 3 ? moreFs3 : "") + "\n";
    return o;
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
  }
  void script(int node, const std::string& name, const std::string& body) {
    const std::string path = bin(node, name);
    write(path, "#!/bin/ksh\n" + body);
    chmod(path.c_str(), 0755);
  }
  std::string bin(int node, const std::string& name) {
    return fx.nodeRoot(node) + "/usr/lvq/vlex/bin/" + name;
  }

  struct Run {
    int status;
    std::string out;
  };
  Run run(int node, const std::vector<std::string>& argv) {
    Run r;
    r.status = fx.runInNode(node, argv, &r.out, 120000);
    return r;
  }
  std::string adm(int node, const std::string& line) {
    return run(node, {prog("cfgmgr/vlexadm/vlexadm"), line}).out;
  }
  std::string cfgDump(int node) { return adm(node, "dump cfgmgr"); }
  std::string stripeDump(int node) { return adm(node, "dump stripe"); }

  // The node whose own dump says it is the configuration manager, or -1.
  int cfgMgrNode() {
    for (int i = 0; i < Nodes; i++)
      if (cfgDump(i).find("(this node)") != std::string::npos) return i;
    return -1;
  }
  bool allSeeManager(int m) {
    const std::string want = "Cluster configuration manager is " + fx.address(m) + " ";
    for (int i = 0; i < Nodes; i++)
      if (cfgDump(i).find(want) == std::string::npos) return false;
    return true;
  }
  // Node m's table lists every node joined, up and in no transition.
  bool allUpAt(int m) {
    if (m < 0) return false;
    const std::string dump = cfgDump(m);
    for (int i = 0; i < Nodes; i++) {
      std::string ip;
      for (const char c : fx.address(i)) {
        if (c == '.') ip += '\\';
        ip += c;
      }
      if (!std::regex_search(dump, std::regex(" " + ip + " +\\S+ -- J +up "))) return false;
    }
    return true;
  }
  // The node, cut off from the others, has lost its membership.
  void cutOffUntilQuorumLost(int node) {
    ASSERT_EQ(fx.cutOff(node), E_OK);
    ASSERT_TRUE(eventually([&] {
      return oc.log(node).find("Lost membership in cluster") != std::string::npos;
    }, 120000ms)) << oc.log(node);
  }
  // A command whose routing asks for the file system's manager.
  void query(int node, const std::string& fs) { run(node, {prog("cfgmgr/cmds/zvlsdisk"), fs}); }
  Run lsmgr(int node, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{prog("tests/cluster/cmdsend"), "30", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(node, argv);
  }
  Run chmgr(int node, std::vector<std::string> args) {
    std::vector<std::string> argv{prog("cfgmgr/cmds/zvchmgr")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(node, argv);
  }
  Run dsh(int node, std::vector<std::string> args) {
    std::vector<std::string> argv{prog("cfgmgr/cmds/zvdsh")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(node, argv);
  }

  std::string diskOf_[3];
};

TEST_F(SGMgrTest, AQueryAppointsOnceAndEveryLaterQueryGetsTheSameManager) {
  const int c = cfgMgrNode();
  // fs1: one node asks, then the others; fs2: all at once.
  query((c + 1) % Nodes, "fs1");
  const std::map<std::string, std::string> first = mgrTable(cfgDump(c));
  ASSERT_EQ(first.count("fs1"), 1u) << cfgDump(c);
  EXPECT_EQ(first.at("fs1").rfind("(none)", 0), std::string::npos);
  for (int i = 0; i < Nodes; i++) query(i, "fs1");
  EXPECT_EQ(mgrTable(cfgDump(c)).at("fs1"), first.at("fs1"));

  std::vector<std::thread> ts;
  for (int i = 0; i < Nodes; i++) ts.emplace_back([&, i] { query(i, "fs2"); });
  for (auto& t : ts) t.join();
  const std::string fs2 = mgrTable(cfgDump(c)).at("fs2");
  EXPECT_EQ(fs2.rfind("(none)", 0), std::string::npos);
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(stripeView(stripeDump(i)).at("fs2"), fs2) << "node " << i;
    EXPECT_EQ(stripeView(stripeDump(i)).at("fs1"), first.at("fs1")) << "node " << i;
  }
  // Exactly one node holds fs2 as its manager.
  int managing = 0;
  for (int i = 0; i < Nodes; i++)
    managing += fs2.rfind(fx.address(i) + " ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(managing, 1) << fs2;
  // The cluster dump names the console's appointment.
  EXPECT_NE(oc.log(c).find("appointed as manager for fs2"), std::string::npos);
}

// A quota command first makes sure that each file system with quotas on has
// a manager: the configuration manager appoints one for fs3 alone.
TEST_F(SGMgrTest, AQuotaCommandLooksUpTheManagersOfQuotaFileSystems) {
  const int c = cfgMgrNode();
  const int asker = (c + 1) % Nodes;
  write(fx.nodeRoot(asker) + "/var/vlex/etc/fsoptions", fsOptions(",quota"));
  auto appointed = [](const std::map<std::string, std::string>& table, const char* fs) {
    return table.count(fs) == 1 && table.at(fs).rfind("(none)", 0) == std::string::npos;
  };
  ASSERT_FALSE(appointed(mgrTable(cfgDump(c)), "fs3")) << cfgDump(c);
  run(asker, {prog("cfgmgr/cmds/zvrepquota")});
  const std::map<std::string, std::string> table = mgrTable(cfgDump(c));
  ASSERT_TRUE(appointed(table, "fs3")) << cfgDump(c);
  EXPECT_FALSE(appointed(table, "fs1") || appointed(table, "fs2")) << cfgDump(c);
}

TEST_F(SGMgrTest, ListingAndMigrationFollowTheTable) {
  const int c = cfgMgrNode();
  query(c, "fs1");
  Run l = lsmgr((c + 1) % Nodes);
  EXPECT_EQ(l.status, 0) << l.out;
  EXPECT_NE(l.out.find("file system      manager node"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("fs3              (none appointed)"), std::string::npos) << l.out;
  const std::string mgr = stripeView(stripeDump(c)).at("fs1");
  const std::string mgrHost = mgr.substr(0, mgr.find(' '));
  int from = -1, to = -1;
  for (int i = 0; i < Nodes; i++) {
    if (mgrHost == fx.address(i)) from = i;
  }
  ASSERT_GE(from, 0) << mgr;
  to = (from + 1) % Nodes;

  // Named devices keep their order; an unknown name is dropped.
  l = lsmgr(c, {"fs3", "/dev/fs1", "nosuchfs"});
  EXPECT_LT(l.out.find("fs3 "), l.out.find("fs1 ")) << l.out;
  EXPECT_EQ(l.out.find("nosuchfs "), std::string::npos) << l.out;

  Run m = chmgr(c, {"fs1", fx.address(to)});
  EXPECT_EQ(m.status, 0) << m.out;
  EXPECT_NE(m.out.find("Sending migrate request to current manager node"), std::string::npos)
      << m.out;
  EXPECT_NE(m.out.find("resigned as manager for fs1"), std::string::npos) << m.out;
  EXPECT_NE(m.out.find("appointed as manager for fs1"), std::string::npos) << m.out;
  const std::string moved = mgrTable(cfgDump(c)).at("fs1");
  EXPECT_EQ(moved.rfind(fx.address(to) + " ", 0), 0u) << moved;
  EXPECT_EQ(stripeView(stripeDump(to)).at("fs1"), moved);

  m = chmgr((c + 2) % Nodes, {"fs1", fx.address(to)});
  EXPECT_EQ(m.status, 0) << m.out;
  EXPECT_NE(m.out.find("already manager for fs1"), std::string::npos) << m.out;
  EXPECT_EQ(mgrTable(cfgDump(c)).at("fs1"), moved);

  // No manager at all: every node that knows the file system hears of it.
  for (int i = 0; i < Nodes; i++) query(i, "fs1");
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(stripeView(stripeDump(i)).at("fs1"), moved) << i;
  m = chmgr(c, {"fs1", "-r"});
  EXPECT_EQ(m.status, 0) << m.out;
  EXPECT_EQ(mgrTable(cfgDump(c)).at("fs1").rfind("(none)", 0), 0u);
  for (int i = 0; i < Nodes; i++)
    EXPECT_TRUE(eventually([&] { return stripeView(stripeDump(i)).at("fs1").rfind("<255:-2>", 0) == 0; }))
        << "node " << i << stripeDump(i);
  EXPECT_NE(lsmgr(c).out.find("fs1              (none appointed)"), std::string::npos);

  // A file system without a manager is appointed by the migration itself.
  m = chmgr(c, {"fs1", fx.address(from)});
  EXPECT_EQ(m.status, 0) << m.out;
  EXPECT_EQ(mgrTable(cfgDump(c)).at("fs1").rfind(fx.address(from) + " ", 0), 0u);

  // Usage errors.
  EXPECT_EQ(chmgr(c, {}).status, 22);
  EXPECT_EQ(chmgr(c, {"fs1", "a", "b"}).status, 22);
  EXPECT_NE(chmgr(c, {"nosuchfs"}).status, 0);
}

TEST_F(SGMgrTest, ATakeoverRebuildsTheTableFromEveryNode) {
  const int c = cfgMgrNode();
  query(c, "fs1");
  query((c + 1) % Nodes, "fs2");
  const std::map<std::string, std::string> before = mgrTable(cfgDump(c));
  ASSERT_EQ(before.at("fs3"), "(none) 0");
  const int n = (c + 1) % Nodes;
  const std::string out = adm(n, "test ccmtakeover " + fx.address(n));
  EXPECT_NE(out.find("initiating ccm takeover ..."), std::string::npos) << out;
  EXPECT_NE(out.find("ccm takeover returns 0."), std::string::npos) << out;
  ASSERT_TRUE(eventually([&] { return allSeeManager(n); })) << cfgDump(c);
  // The managers report themselves, with the sequence of their appointment.
  std::map<std::string, std::string> after = mgrTable(cfgDump(n));
  EXPECT_EQ(after.at("fs1"), before.at("fs1"));
  EXPECT_EQ(after.at("fs2"), before.at("fs2"));
  EXPECT_EQ(after.at("fs3"), "(none) 0");
  // The old manager no longer shows its table; the new one answers commands.
  EXPECT_EQ(cfgDump(c).find("Assigned stripe group managers"), std::string::npos);
  EXPECT_NE(lsmgr(c).out.find("fs3              (none appointed)"), std::string::npos);

  // Back to the first one: its old entry of fs3, which nobody reports
  // managed, is marked failed; the others keep their managers.
  adm(c, "test ccmtakeover " + fx.address(c));
  ASSERT_TRUE(eventually([&] { return allSeeManager(c); })) << cfgDump(n);
  after = mgrTable(cfgDump(c));
  EXPECT_EQ(after.at("fs1"), before.at("fs1"));
  EXPECT_EQ(after.at("fs2"), before.at("fs2"));
  EXPECT_EQ(after.at("fs3"), "failed 0") << cfgDump(c);
  EXPECT_NE(cfgDump(c).find("failed at "), std::string::npos);
  EXPECT_NE(lsmgr(n).out.find("fs3              (none available)"), std::string::npos);
  // A query of a failed entry appoints a manager again.
  query(n, "fs3");
  EXPECT_EQ(mgrTable(cfgDump(c)).at("fs3").rfind("failed", 0), std::string::npos);
  EXPECT_EQ(stripeView(stripeDump(n)).at("fs3"), mgrTable(cfgDump(c)).at("fs3"));
  // Every node that knows a manager knows the same one.
  EXPECT_EQ(stripeView(stripeDump(c)).at("fs1"), after.at("fs1"));
  EXPECT_EQ(stripeView(stripeDump(n)).at("fs2"), after.at("fs2"));
}

// kill -9 of a file system's manager: the recovery after the node's failure
// has the configuration manager appoint a surviving node.
TEST_F(SGMgrTest, AKilledManagerIsReplacedInTheRecovery) {
  const int c = cfgMgrNode();
  const int m = (c + 1) % Nodes;
  query(m, "fs1");
  const auto managedBy = [&](int node) {
    const std::map<std::string, std::string> t = mgrTable(cfgDump(c));
    return t.count("fs1") != 0 && t.at("fs1").rfind(fx.address(node) + " ", 0) == 0;
  };
  if (!managedBy(m)) {
    const Run r = chmgr(c, {"fs1", fx.address(m)});
    ASSERT_EQ(r.status, 0) << r.out << cfgDump(c);
  }
  ASSERT_TRUE(managedBy(m)) << cfgDump(c);

  ASSERT_EQ(fx.killNode(m), E_OK);
  EXPECT_TRUE(eventually([&] {
    const std::map<std::string, std::string> t = mgrTable(cfgDump(c));
    const std::string& now = t.count("fs1") != 0 ? t.at("fs1") : std::string();
    return !now.empty() && now.rfind("(none)", 0) != 0 && !managedBy(m);
  }, 120000ms)) << cfgDump(c) << oc.log(c);
  const std::string mgr = mgrTable(cfgDump(c)).at("fs1");
  // A survivor that asks now is told the new manager.
  const int survivor = (c + 2) % Nodes;
  query(survivor, "fs1");
  EXPECT_EQ(stripeView(stripeDump(survivor)).at("fs1"), mgr) << stripeDump(survivor);
}

// How often a console said that the node (its address and host name)
// completed its take over of fs1, as the configuration manager says it
// once a manager's recovery ended.
int takeoversOf(const std::string& log, const std::string& addr, const std::string& host) {
  int n = 0;
  const std::string line = "Node " + addr + " (" + host + ") completed take over for fs1.";
  for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) n++;
  return n;
}

// A short take-over time: a manager that fails longer than that after the
// one before it still gets a successor, once that successor's recovery has
// ended and been reported.
class SGMgrTakeoverTest : public SGMgrTest {
 protected:
  static constexpr int TakeoverSeconds = 5;
  std::string extraConfig() const override {
    return "takeovertimeout " + std::to_string(TakeoverSeconds) + "\n";
  }
  // The node of the configuration manager's table that manages fs1, or -1.
  int fs1ManagerAt(int c) {
    const std::map<std::string, std::string> t = mgrTable(cfgDump(c));
    if (t.count("fs1") == 0) return -1;
    for (int i = 0; i < Nodes; i++)
      if (t.at("fs1").rfind(fx.address(i) + " ", 0) == 0) return i;
    return -1;
  }
  // The node is back: ready again and up in the configuration manager's table.
  void restartAndWait(int node, int c) {
    const int readyBefore = oc.readyCount(node);
    ASSERT_EQ(fx.restartNode(node), E_OK);
    ASSERT_TRUE(eventually([&] { return oc.readyCount(node) > readyBefore; }, 240000ms))
        << oc.log(node);
    ASSERT_TRUE(eventually([&] { return allUpAt(c); }, 240000ms)) << cfgDump(c);
  }
};

// kill -9 of fs1's manager; its successor's recovery ends and is reported
// ("completed take over" on the configuration manager); longer than the
// take-over time later the successor is killed too: a third appointment
// gives fs1 a manager, and a survivor's token request is served.
TEST_F(SGMgrTakeoverTest, ASecondManagerFailureAfterTheTakeoverTimeStillGetsAManager) {
  const int c = cfgMgrNode();
  const int first = (c + 1) % Nodes;
  // The configuration manager manages fs2 and fs3: a node that manages
  // fewer is the better successor, so that no successor is the
  // configuration manager, which the test keeps.
  for (const char* fs : {"fs2", "fs3"}) {
    query(c, fs);
    if (mgrTable(cfgDump(c)).at(fs).rfind(fx.address(c) + " ", 0) != 0) {
      const Run r = chmgr(c, {fs, fx.address(c)});
      ASSERT_EQ(r.status, 0) << r.out << cfgDump(c);
    }
  }
  query(first, "fs1");
  if (fs1ManagerAt(c) != first) {
    const Run r = chmgr(c, {"fs1", fx.address(first)});
    ASSERT_EQ(r.status, 0) << r.out << cfgDump(c);
  }
  ASSERT_EQ(fs1ManagerAt(c), first) << cfgDump(c);
  // fs1 in use everywhere: the manager opens it for the first node's
  // registration, and reports the appointment done.
  for (int i = 0; i < Nodes; i++) {
    const std::string out = adm(i, "test openfs fs1");
    ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(i);
  }
  ASSERT_TRUE(eventually([&] {
    return takeoversOf(oc.log(c), fx.address(first), fx.hostName(first)) >= 1;
  }, 120000ms))
      << oc.log(c);

  const std::string logAtKill = oc.log(c);
  ASSERT_EQ(fx.killNode(first), E_OK);
  const auto firstFailure = std::chrono::steady_clock::now();
  int second = -1;
  ASSERT_TRUE(eventually([&] {
    second = fs1ManagerAt(c);
    return second >= 0 && second != first;
  }, 240000ms)) << cfgDump(c) << oc.log(c);
  ASSERT_NE(second, c) << cfgDump(c);
  // Its recovery of the failed manager's work (fence, log, regions) ended.
  const int earlier = takeoversOf(logAtKill, fx.address(second), fx.hostName(second));
  EXPECT_TRUE(eventually([&] {
    return takeoversOf(oc.log(c), fx.address(second), fx.hostName(second)) > earlier;
  }, 240000ms)) << adm(second, "dump waiters") << adm(c, "dump waiters") << syslogOf(second)
                << syslogOf(c)
      << oc.log(c) << oc.log(second);
  // The first node comes back, so that a second failure leaves a quorum.
  ASSERT_NO_FATAL_FAILURE(restartAndWait(first, c));
  ASSERT_TRUE(eventually([&] {
    return std::chrono::steady_clock::now() - firstFailure >
           std::chrono::seconds(TakeoverSeconds + 1);
  }, 60000ms));

  ASSERT_EQ(fx.killNode(second), E_OK);
  int third = -1;
  EXPECT_TRUE(eventually([&] {
    third = fs1ManagerAt(c);
    return third >= 0 && third != second;
  }, 240000ms)) << cfgDump(c) << oc.log(c);
  EXPECT_EQ(oc.log(c).find("File system fs1 has no manager"), std::string::npos) << oc.log(c);
  const std::string token = adm(c, "test token fs1 7 xw once");
  EXPECT_NE(token.find("token fs1 7 xw once: err 0\n"), std::string::npos)
      << token << cfgDump(c) << oc.log(c);
}

// kill -9 of the configuration manager: the node that takes over rebuilds
// the table from the survivors, and every survivor is told the same managers.
TEST_F(SGMgrTest, KillingTheConfigurationManagerMovesTheTableToTheNextOne) {
  const int c = cfgMgrNode();
  const int a = (c + 1) % Nodes, b = (c + 2) % Nodes;
  query(a, "fs1");
  query(b, "fs2");
  for (const char* fs : {"fs1", "fs2"})
    if (mgrTable(cfgDump(c)).at(fs).rfind(fx.address(c) + " ", 0) == 0) {
      const Run r = chmgr(c, {fs, fx.address(a)});
      ASSERT_EQ(r.status, 0) << r.out << cfgDump(c);
    }
  const std::map<std::string, std::string> before = mgrTable(cfgDump(c));

  ASSERT_EQ(fx.killNode(c), E_OK);
  int n = -1;
  ASSERT_TRUE(eventually([&] {
    for (int cand : {a, b}) {
      const std::string want = "Cluster configuration manager is " + fx.address(cand) + " ";
      if (cfgDump(a).find(want) != std::string::npos && cfgDump(b).find(want) != std::string::npos &&
          mgrTable(cfgDump(cand)).count("fs2") != 0) {
        n = cand;
        return true;
      }
    }
    return false;
  }, 120000ms)) << cfgDump(a) << cfgDump(b);
  const std::map<std::string, std::string> after = mgrTable(cfgDump(n));
  EXPECT_EQ(after.at("fs1"), before.at("fs1")) << oc.log(a) << oc.log(b);
  EXPECT_EQ(after.at("fs2"), before.at("fs2")) << oc.log(a) << oc.log(b);
  for (int i : {a, b}) {
    query(i, "fs1");
    EXPECT_EQ(stripeView(stripeDump(i)).at("fs1"), after.at("fs1")) << "node " << i;
  }
}

// The traces of one node with the given id, as their words.
std::vector<std::vector<uint32_t>> tracesOf(const std::string& root, uint32_t id) {
  std::vector<TraceRecord> recs;
  traceDecodeFile(root + "/dev/trace0", &recs);
  std::vector<std::vector<uint32_t>> out;
  for (const TraceRecord& r : recs)
    if (r.id == id) out.push_back(r.words);
  return out;
}

// kill -9 of a node that manages nothing: every node runs the failure's
// phases on each file system it uses; the manager of two file systems
// answers phase 3 only once their recovery ran, the others at once.
TEST_F(SGMgrTest, ANodesFailureRunsThePhasesOfEachFileSystemAndTheManagersReplyWaits) {
  constexpr uint32_t Phase1 = 0x31290001u, Phase3 = 0x31290002u, Phase3End = 0x31290003u;
  constexpr uint32_t RecoveryPhaseStart = 0x31280001u, RecoveryPhaseEnd = 0x31280002u;
  const int c = cfgMgrNode();
  const int mgr = (c + 1) % Nodes, victim = (c + 2) % Nodes;
  for (const char* fs : {"fs1", "fs2"}) {
    query(mgr, fs);
    if (mgrTable(cfgDump(c)).at(fs).rfind(fx.address(mgr) + " ", 0) != 0) {
      const Run r = chmgr(c, {fs, fx.address(mgr)});
      ASSERT_EQ(r.status, 0) << r.out;
    }
  }
  // Managed elsewhere, found by name everywhere.
  for (int i = 0; i < Nodes; i++) {
    query(i, "fs1");
    EXPECT_EQ(stripeView(stripeDump(i)).at("fs1").rfind(fx.address(mgr) + " ", 0), 0u) << i;
  }
  ASSERT_EQ(fx.killNode(victim), E_OK);
  for (int i : {c, mgr})
    ASSERT_TRUE(eventually([&] { return oc.log(i).find("Recovered 1 nodes.\n") != std::string::npos; },
                           120000ms))
        << "node " << i << "\n" << oc.log(i);

  const std::string mgrRoot = fx.nodeRoot(mgr), otherRoot = fx.nodeRoot(c);
  // The cluster's recovery ran phases 1 to 3 into the file-system layer.
  for (const std::string& root : {mgrRoot, otherRoot}) {
    std::set<uint32_t> phases;
    for (const auto& w : tracesOf(root, RecoveryPhaseStart)) phases.insert(w.at(0));
    EXPECT_EQ(phases, (std::set<uint32_t>{1, 2, 3})) << root;
  }
  // Phase 1 and 3 for each of the two file systems the manager holds.
  EXPECT_EQ(tracesOf(mgrRoot, Phase1).size(), 2u);
  const auto p3 = tracesOf(mgrRoot, Phase3);
  ASSERT_EQ(p3.size(), 2u);
  for (const auto& w : p3) EXPECT_EQ(w.at(1), 1u) << "managed here";
  // Two managed, one failure pending, the reply deferred; the recovery's
  // phase 3 said so to the cluster's leave protocol.
  const auto end = tracesOf(mgrRoot, Phase3End);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0], (std::vector<uint32_t>{2, 1, 1}));
  // The phase's end is traced by the thread that ran it, which may come to
  // it after the recovery it deferred has already finished.
  EXPECT_TRUE(eventually([&] {
    const auto later = tracesOf(mgrRoot, RecoveryPhaseEnd);
    return std::find(later.begin(), later.end(), std::vector<uint32_t>{3, 1}) != later.end();
  }, 120000ms));
  // The configuration manager uses no file system: it answered at once.
  const auto other = tracesOf(otherRoot, Phase3End);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0], (std::vector<uint32_t>{0, 0, 0}));
  // Nothing is left pending.
  const std::string sgmgr = adm(mgr, "dump sgmgr");
  EXPECT_NE(sgmgr.find("  \"fs1\" id "), std::string::npos) << sgmgr;
  EXPECT_NE(sgmgr.find("  \"fs2\" id "), std::string::npos) << sgmgr;
  EXPECT_EQ(sgmgr.find("Pending exception messages"), std::string::npos) << sgmgr;
}

// A node cut off from the others loses quorum: the file systems it uses
// panic, give the manager role up and are cleaned up, and the quorum loss
// ends once they are.
TEST_F(SGMgrTest, AQuorumLossCleansUpTheFileSystemsOfTheNode) {
  const int c = cfgMgrNode();
  const int m = (c + 1) % Nodes;
  query(m, "fs1");
  if (mgrTable(cfgDump(c)).at("fs1").rfind(fx.address(m) + " ", 0) != 0) {
    const Run r = chmgr(c, {"fs1", fx.address(m)});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The role's use, once the takeover that came with the appointment ended.
  ASSERT_TRUE(eventually([&] {
    return stripeDump(m).find("use count 1, vfs users 0\n") != std::string::npos;
  }, 120000ms)) << "the role's use\n" << stripeDump(m);
  ASSERT_NO_FATAL_FAILURE(cutOffUntilQuorumLost(m));
  EXPECT_TRUE(eventually([&] {
    const std::string d = stripeDump(m);
    return d.find("use count 0, vfs users 0\n") != std::string::npos &&
           d.find("(this node)") == std::string::npos;
  }, 120000ms)) << stripeDump(m);
  ASSERT_EQ(fx.heal(m), E_OK);
}

// The configuration manager cut off from the others loses quorum and with
// it the manager table: nothing of it is left to show or hand out.
TEST_F(SGMgrTest, AQuorumLossDropsTheConfigurationManagersTable) {
  const int c = cfgMgrNode();
  query((c + 1) % Nodes, "fs1");
  ASSERT_TRUE(eventually([&] { return mgrTable(cfgDump(c)).count("fs1") == 1; })) << cfgDump(c);
  ASSERT_NO_FATAL_FAILURE(cutOffUntilQuorumLost(c));
  EXPECT_TRUE(eventually([&] {
    const std::string d = cfgDump(c);
    return d.find("Cluster Configuration") != std::string::npos && mgrTable(d).empty();
  }, 120000ms)) << cfgDump(c);
  ASSERT_EQ(fx.heal(c), E_OK);
}

TEST_F(SGMgrTest, RemoteCommandsRunTheNamedProgramOnEachNodeWithoutAShell) {
  const int a = 0, b = 1, c = 2;
  // A program found on the path, on the two named nodes: each prints its
  // own host name.
  Run r = dsh(a, {"-w", fx.address(b) + "," + fx.address(c), "hostname"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, fx.hostName(b) + ": " + fx.hostName(b) + "\n" + fx.hostName(c) + ": " +
                       fx.hostName(c) + "\n");

  // Shell characters stay literal; the same node named twice runs once.
  const std::string qerts = bin(b, "qerts");
  const std::string host = fx.hostName(b), addr = fx.address(b);
  r = dsh(a, {"-w", addr + "," + addr, qerts, "a;b", "$(touch", "/tmp/x)", "`id`|x", "*"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, host + ": [a;b]\n" + host + ": [$(touch]\n" + host + ": [/tmp/x)]\n" + host +
                       ": [`id`|x]\n" + host + ": [*]\n");

  // A program that is not there: its status, and why.
  r = dsh(a, {"-w", addr, qerts.substr(0, qerts.size() - 1), "x"});
  EXPECT_NE(r.out.find(host + ": rc 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(host + ": " + qerts.substr(0, qerts.size() - 1) + ": No such file or directory\n"),
            std::string::npos) << r.out;
  // Its exit status is the node's.
  script(b, "qeexit", "exit 3\n");
  r = dsh(a, {"-w", addr, bin(b, "qeexit")});
  EXPECT_NE(r.out.find(host + ": rc 3\n"), std::string::npos) << r.out;

  // The output is cut at 511 characters; the program still runs to its end.
  script(b, "qerts", "i=0; while [ $i -lt 100 ]; do printf '0123456789012345678\\n'; i=$((i+1)); done; touch " +
                         fx.nodeRoot(b) + "/ran-to-end\n");
  r = dsh(a, {"-w", addr, qerts});
  size_t chars = 0;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(host + ": ", 0) == 0) chars += line.size() - host.size() - 2 + 1;
  EXPECT_GE(chars, 500u) << r.out;
  EXPECT_LE(chars, 512u) << r.out;
  struct stat st;
  EXPECT_EQ(stat((fx.nodeRoot(b) + "/ran-to-end").c_str(), &st), 0);

  // Background mode answers at once and prints nothing.
  r = dsh(a, {"-w", addr, "-A", bin(b, "qeremote"), "x"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(host + ":"), std::string::npos) << r.out;

  // Without -w the command goes to every node of the local cluster.
  r = dsh(a, {"-C", "elsewhere", "hostname"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (int i = 0; i < Nodes; i++)
    EXPECT_NE(r.out.find(fx.hostName(i) + ": " + fx.hostName(i) + "\n"), std::string::npos) << r.out;
}

TEST_F(SGMgrTest, RemoteCommandArgumentsAreChecked) {
  const std::string addr = fx.address(1);
  EXPECT_EQ(dsh(0, {}).status, 22);
  EXPECT_EQ(dsh(0, {"-w", addr}).status, 22);
  EXPECT_EQ(dsh(0, {"-w", addr, "-A"}).status, 22);
  EXPECT_EQ(dsh(0, {"-C", "."}).status, 22);
  EXPECT_EQ(dsh(0, {"-w", addr, std::string(512, 'x')}).status, 7);
  EXPECT_EQ(dsh(0, {"-w", addr, ""}).status, 22);
  EXPECT_NE(dsh(0, {"-w", "nosuchnode", "x"}).status, 0);
}

TEST_F(SGMgrTest, ASettingChangeReachesEveryNode) {
  Run r = run(2, {prog("cfgmgr/cmds/zvctl"), "setcfgvalue", "maxFeatureLevelAllowed", "1234"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (int i = 0; i < Nodes; i++) {
    const std::string v =
        run(i, {prog("cfgmgr/cmds/zvctl"), "showcfgvalue", "maxFeatureLevelAllowed"}).out;
    EXPECT_NE(v.find("1234"), std::string::npos) << "node " << i << ": " << v;
  }
}

}  // namespace
