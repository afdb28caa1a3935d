#pragma once
// Real nodes that all name fs1 on shared disk files: every node a quorum
// node and manager candidate, started and ready before the test body runs.

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cluster/GroupView.h"
#include "cluster/HostileRun.h"
#include "cluster/RealClusterTest.h"
#include "log/LogOnDisk.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/support/Eventually.h"

class Fs1ClusterTest : public RealClusterTest {
 protected:
  // Starts the n fixture nodes on nDisks new disk files, then makes fs1 on
  // them with zvcrfs from node 1.
  void startWithFs1(int n, int nDisks, const std::string& config = "") {
    ASSERT_EQ(fx.start(n), E_OK);
    ASSERT_EQ(oc.addDiskFiles("fs1", nDisks, &disks_), E_OK);
    startNodes(n, disks_, config);
    ASSERT_NO_FATAL_FAILURE(createFs1());
  }
  // fs1 made by zvcrfs from node 1 on disks_ (OrvoCluster::createFileSystem).
  void createFs1() {
    std::string out;
    ASSERT_EQ(oc.createFileSystem(0, "fs1", disks_, &out), 0) << out << [&] {
      std::string all;
      for (int i = 0; i < fx.nodeCount(); i++) all += "--- node " + std::to_string(i) + "\n" + oc.log(i);
      return all;
    }();
    ASSERT_NE(out.find("Completed creation of file system fs1.\n"), std::string::npos) << out;
  }
  // fs1 laid out by orvolayout instead, for the tests that write or replay
  // logs by group number: the tool lists four log groups of two replicas
  // as groups 0 to 3, group 0 no node's own. zvcrfs lists its three logs as
  // spares, and a node's group of two is formed only at that node's first
  // use, of spares and of log files the manager makes.
  void startWithLaidOutFs1(int n, int nDisks, const std::string& config = "") {
    ASSERT_EQ(fx.start(n), E_OK);
    ASSERT_EQ(oc.addFileSystem("fs1", nDisks, &disks_), E_OK);
    startNodes(n, disks_, config);
  }
  // fs1 laid out on nDisks disk files of diskBytes (1 MiB blocks allowed),
  // the n nodes started, and a token held on each node, so that fs1 stays
  // in use (its maps open) between commands.
  void startWithHeldFs1(int n, int nDisks, uint64_t diskBytes) {
    configReset();
    *cfgHeaderWordP(CfgHdrMaxBlockSize) = 1 << 20;
    ASSERT_EQ(fx.start(n), E_OK);
    ASSERT_EQ(oc.addFileSystem("fs1", nDisks, &disks_, diskBytes), E_OK);
    startNodes(n, disks_);
    for (int i = 0; i < n; i++) {
      const std::string held = vlexadm(i, {"test", "token fs1 " + std::to_string(7 + i) + " xw hold"});
      ASSERT_NE(held.find("err 0"), std::string::npos) << held;
    }
  }
  // fs1 kept in use on each of the first n nodes by a held token (its
  // inode files stay open), and opened there.
  void holdAndOpenFs1(int n) {
    for (int i = 0; i < n; i++) ASSERT_NO_FATAL_FAILURE(holdAndOpenFs1At(i));
  }
  void holdAndOpenFs1At(int i) {
    const std::string held = vlexadm(i, {"test", "token fs1 " + std::to_string(7 + i) + " xw hold"});
    ASSERT_NE(held.find("err 0"), std::string::npos) << held;
    const std::string out = vlexadm(i, {"test", "openfs", "fs1"});
    ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(i);
  }
  // The same, with one more listed node whose daemon never runs: a program
  // on its host joins as that node (hostilepeer --join); layoutFlags go to
  // orvolayout.
  void startWithFs1AndAPeer(int n, int nDisks, const std::vector<std::string>& layoutFlags = {}) {
    ASSERT_EQ(fx.start(n + 1), E_OK);
    ASSERT_EQ(oc.addFileSystem("fs1", nDisks, &disks_, 16u << 20, layoutFlags), E_OK);
    startNodes(n, disks_, "", n + 1);
  }
  // Every node defined with fs1 on the disks of the clauses, and started;
  // the list names `listed` nodes when more, the others' daemons never run;
  // node nonquorum, when given, is listed as neither quorum node nor manager.
  // late: a node started only once the others are ready, so that it joins
  // their group.
  void startNodes(int n, const std::vector<std::string>& clauses, const std::string& config = "",
                  int listed = 0, int nonquorum = -1, int late = -1) {
    using namespace std::chrono_literals;
    const std::string list = oc.nodeList(listed > n ? listed : n, "quorum,manager", nonquorum);
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(oc.define(i, list, config));
      ASSERT_TRUE(oc.defineFileSystem(i, "fs1", clauses));
    }
    auto start = [&](int i) {
      const auto env = nodeEnv_.find(i);
      std::vector<std::string> vars = env != nodeEnv_.end() ? env->second : std::vector<std::string>{};
      if (syslogs_) vars.push_back("ORVO_TEST_SYSLOG=" + syslogPath(i));
      ASSERT_EQ(oc.start(i, false, 120000, vars), E_OK);
    };
    auto ready = [&](int i) {
      ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms)) << oc.log(i);
    };
    for (int i = 0; i < n; i++) {
      if (i == late) continue;
      ASSERT_NO_FATAL_FAILURE(start(i));
    }
    for (int i = 0; i < n; i++) {
      if (i == late) continue;
      ASSERT_NO_FATAL_FAILURE(ready(i));
    }
    if (late < 0 || late >= n) return;
    ASSERT_NO_FATAL_FAILURE(start(late));
    ASSERT_NO_FATAL_FAILURE(ready(late));
  }

  // fs1 mounted on point inside node (made first): the call's status, -2
  // when the point cannot be made.
  int mountFs1At(int node, const std::string& point) {
    std::string out;
    const int rc = oc.mountFileSystem(node, "/dev/fs1", point, &out);
    if (rc != -2) {
      EXPECT_NE(out.find("mount: rc " + std::to_string(rc)), std::string::npos) << out;
    }
    return rc;
  }
  int unmountFs1At(int node, const std::string& point) { return oc.unmountFileSystem(node, point); }

  // vlexadm with args inside node; its output, the exit status expected 0.
  std::string vlexadm(int node, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // The node's daemon log tells why it did not answer (stopped, expelled).
    EXPECT_EQ(fx.runInNode(node, argv, &out), 0) << out << "node " << node << " log:\n" << oc.log(node);
    return out;
  }

  // The peer (fixture node peer, listed, its daemon never run), joined
  // through the group's leader among the first nodes, sends each step to
  // target for fs1's domain; its output. fsId_ is the domain's id. Unless
  // told not to, waits for every node to have recovered the peer's leaving.
  std::string runFs1Steps(int nodes, int peer, int target,
                          const std::vector<std::string>& steps, bool awaitRecovery = true) {
    std::smatch m;
    const std::string domains = vlexadm(target, {"dump", "domains"});
    EXPECT_TRUE(std::regex_search(domains, m, std::regex("Domain: \\S+ id: ([0-9A-F]{8}):([0-9A-F]{8})")))
        << domains;
    if (m.empty()) return "";
    fsId_ = "0x" + m[1].str() + m[2].str();
    int leader = -1;
    for (int i = 0; i < nodes; i++)
      if (oc.leads(i)) leader = i;
    EXPECT_GE(leader, 0) << oc.dump(target);
    std::vector<std::string> extra = {"--join", fx.address(leader), "--steps"};
    for (const std::string& s : steps) extra.push_back(s + ":" + fsId_);
    const std::vector<std::string> argv = hostilePeerArgv(fx, oc, peer, target, peer + 1, extra);
    EXPECT_FALSE(argv.empty()) << oc.dump(target);
    std::string out;
    EXPECT_EQ(fx.runInNode(peer, argv, &out, 600000), 0) << out;
    if (awaitRecovery) awaitPeerRecovered(nodes, peer);
    return out;
  }
  // The peer's leaving is a node failure: the next join is admitted once
  // every node has recovered it.
  void awaitPeerRecovered(int nodes, int peer) {
    for (int i = 0; i < nodes; i++)
      EXPECT_TRUE(eventually([&] {
        const GroupView v = parseGroupView(oc.dump(i));
        const auto row = v.rows.find(fx.address(peer));
        return (row == v.rows.end() || row->second.find(" down") != std::string::npos) &&
               vlexadm(i, {"saferdump", "tokenmgr"}).find("recovering nodes: <") == std::string::npos;
      }, std::chrono::milliseconds(300000))) << "node " << i << " still recovers the peer\n" << recoveryViews(nodes);
  }
  // Each of the first n nodes' group view, token-manager dump and log end:
  // which node still recovers a departed one, and why, is read from all of
  // them together.
  std::string recoveryViews(int n) {
    std::string all;
    for (int i = 0; i < n; i++)
      all += "---- node " + std::to_string(i) + "\n" + oc.dump(i) + vlexadm(i, {"saferdump", "tokenmgr"}) +
             "---- node " + std::to_string(i) + " log, its end:\n" + logEnd(i);
    return all;
  }
  // The last lines of node's daemon log: what it did about the departure.
  std::string logEnd(int node) {
    const std::string log = oc.log(node);
    constexpr size_t Shown = 6000;
    return log.size() > Shown ? log.substr(log.size() - Shown) : log;
  }
  std::string fsId_;

  // fs1's address in node's daemon and its id, as "dump stripe" prints
  // them (the record-lock tool's SG and FSID).
  void fs1Address(int node, std::string* sg, std::string* uid) {
    const std::string d = vlexadm(node, {"dump", "stripe"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        d, m, std::regex("StripeGroup \"fs1\"  @0x([0-9A-F]+), uid ([0-9A-F]{8}:[0-9A-F]{8})")))
        << d;
    *sg = m[1].str();
    *uid = m[2].str();
  }

  // The node's id in its cluster, as the token manager names it.
  int nodeId(int node) {
    std::smatch m;
    const std::string d = vlexadm(node, {"dump", "cfgmgr"});
    if (!std::regex_search(d, m, std::regex(", myAddr ([0-9]+) "))) {
      ADD_FAILURE() << d;
      return -1;
    }
    return std::stoi(m[1]);
  }

  // The node of the first n that manages fs1 by its stripe dump, -1 when
  // none does.
  int fs1Manager(int n) {
    for (int i = 0; i < n; i++)
      if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos) return i;
    return -1;
  }

  // Whether the fence table beside the disk file marks the node number.
  static bool fencedIn(const std::string& disk, int node) {
    std::ifstream in(disk + ".fence", std::ios::binary);
    in.seekg(node);
    char b = 0;
    return in.get(b) && b == 1;
  }

  // Log group 0 of fs1's descriptor: its two replicas on the disk files,
  // and the words that name it to "test log" (" fs1 D S D S").
  struct LogGroup {
    logtest::DiskReplica replicas[2];
    std::string where = " fs1";
  };
  LogGroup logGroup0() {
    LogGroup g;
    const std::string desc = vlexadm(0, {"test", "readdesc", disks_[0]});
    const std::regex row("group +0, addr (\\d+):(\\d+),");
    int n = 0;
    for (auto it = std::sregex_iterator(desc.begin(), desc.end(), row);
         it != std::sregex_iterator() && n < 2; ++it, ++n) {
      const int disk = std::stoi((*it)[1].str());
      g.replicas[n] = logtest::DiskReplica{disks_[size_t(disk - 1)], std::stoll((*it)[2].str())};
      g.where += " " + (*it)[1].str() + " " + (*it)[2].str();
    }
    EXPECT_EQ(n, 2) << desc;
    return g;
  }

  std::vector<std::string> disks_;
  // More "NAME=value" entries for a node's daemon, set before it starts.
  std::map<int, std::vector<std::string>> nodeEnv_;
  // Set before the nodes start: each daemon's system-log entries go to a
  // file of its node, which syslog reads.
  bool syslogs_ = false;
  std::string syslogPath(int node) const { return oc.syslogPath(node); }
  std::string syslog(int node) const { return oc.syslog(node); }
};
