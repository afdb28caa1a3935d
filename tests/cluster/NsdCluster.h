#pragma once
// Three real nodes and disk1, an NSD on a disk file that only its servers
// see, for the tests of network shared disks: the start, the server disks'
// states as the dump shows them, "vlexadm test nsdio" runs, and a writer
// that a test feeds block by block through a FIFO, so that one open client
// disk spans whatever the test does between two blocks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"
#include "cluster/RealClusterTest.h"
#include "tests/support/Eventually.h"

namespace nsdtest {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr uint64_t DiskBytes = 16u << 20;

inline std::string prog(const std::string& rel) { return std::string(ORVO_BUILD_DIR) + "/" + rel; }

inline std::string fileBytes(const std::string& path, uint64_t off, size_t n) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(std::streamoff(off));
  std::string s(n, '\0');
  f.read(s.data(), std::streamsize(n));
  s.resize(size_t(f.gcount()));
  return s;
}

class NsdCluster : public RealClusterTest {
 protected:
  // Nodes [0, Nodes) with disk1 served by `servers` (primary first), and
  // disk2, which node 1 serves but no node has the disk of. extraNsds: more
  // lines of every node's "nsds". env: more "NAME=value" entries of each
  // node's daemon, by node.
  void startWith(const std::vector<int>& servers,
                 const std::vector<std::vector<std::string>>& env = {},
                 const std::string& extraNsds = "") {
    ASSERT_EQ(fx.start(Nodes), E_OK);
    const std::string list = oc.nodeList(Nodes, "quorum,manager");
    for (int i = 0; i < Nodes; i++) ASSERT_TRUE(oc.define(i, list));
    ASSERT_EQ(oc.addNsd(Nodes, "disk1", 1, servers, DiskBytes, &disk), E_OK);
    for (int i = 0; i < Nodes; i++)
      std::ofstream(oc.etcDir(i) + "/nsds", std::ios::app)
          << "disk2:0A5B000000000002:generic::" << fx.address(0) << ":\n"
          << extraNsds;
    ASSERT_NO_FATAL_FAILURE(prepareNodes());
    for (int i = 0; i < Nodes; i++)
      ASSERT_EQ(oc.start(i, false, 120000, size_t(i) < env.size() ? env[size_t(i)]
                                                                 : std::vector<std::string>{}),
                E_OK);
    for (int i = 0; i < Nodes; i++)
      ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms)) << oc.log(i);
  }
  // What a test adds to the nodes' files before their daemons start.
  virtual void prepareNodes() {}
  // Node i's server disk of NSD name has this status.
  bool status(int i, const std::string& st, const std::string& name = "disk1") {
    return std::regex_search(dumpNsd(i), std::regex("\\n  " + name + " +[0-9A-F:]+ +" + st + " "));
  }
  // Waits, without hurrying the nodes, until pred holds; false after limit.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 300000ms) {
    return eventuallyEvery(200ms, pred, limit);
  }

  // "vlexadm test nsdio ..." in node i; its output.
  std::string nsdio(int i, const std::string& args) {
    std::string out;
    fx.runInNode(i, {prog("cfgmgr/vlexadm/vlexadm"), "test", "nsdio " + args}, &out, 120000);
    return out;
  }
  std::string dumpNsd(int i) { return vlexadm(i, {"dump", "nsd"}); }
  // The threads of node i's daemon that wait, and for what.
  std::string dumpWaiters(int i) { return vlexadm(i, {"dump", "waiters"}); }
  std::string vlexadm(int i, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {prog("cfgmgr/vlexadm/vlexadm")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    fx.runInNode(i, argv, &out);
    return out;
  }
  // "zvctl rereadnsd" in node i; its exit status, its output in *out.
  int rereadnsd(int i, std::string* out = nullptr, int timeoutMs = 600000) {
    return fx.runInNode(i, rereadnsdArgv(i), out, timeoutMs);
  }
  std::vector<std::string> rereadnsdArgv(int i) {
    return {"env", "ORVO_ROOT=" + fx.nodeRoot(i), prog("cfgmgr/cmds/zvctl"), "rereadnsd"};
  }
  // Node i's "nsds" without the line of NSD name.
  void undefine(int i, const std::string& name) {
    const std::string path = oc.etcDir(i) + "/nsds";
    std::ifstream in(path);
    std::string kept;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name + ":", 0) != 0) kept += line + "\n";
    in.close();
    std::ofstream(path, std::ios::trunc) << kept;
  }
  // A file of the node's own /tmp, as the test sees it.
  std::string nodeTmp(int i, const std::string& name) { return fx.nodeDir(i) + "/tmp/" + name; }

  // A writer in node `node`: one "nsdio disk1 write" of `blocks` blocks of
  // 8 sectors from `sector`, each read from the FIFO /tmp/disk1.feed, which
  // the test fills one block at a time with feed().
  void startFeeder(int node, int64_t sector, int blocks) {
    feedNode_ = node;
    feedSector_ = sector;
    const std::string fifo = nodeTmp(node, "disk1.feed");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    NodeProgram p;
    p.name = FeederName;
    p.argv = {prog("cfgmgr/vlexadm/vlexadm"), "test",
              "nsdio disk1 write " + std::to_string(sector) + " " + std::to_string(8 * blocks) +
                  " /tmp/disk1.feed 8"};
    ASSERT_EQ(fx.startProgram(node, p), E_OK);
    // The daemon opens the FIFO once its disk is open.
    ASSERT_TRUE(waitFor([&] {
      feedFd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return feedFd_ >= 0 || !fx.running(node, p.name);
    }))
        << fx.readLog(node, p.name);
    ASSERT_GE(feedFd_, 0) << fx.readLog(node, p.name);
    fcntl(feedFd_, F_SETFL, 0);
  }
  // Block k of the feeder (its bytes), written once it is on disk1's file;
  // false when the writer ended first.
  bool feed(int k, const std::string& bytes) {
    if (write(feedFd_, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return false;
    const uint64_t at = uint64_t(feedSector_ + 8 * k) * 512;
    waitFor([&] {
      return fileBytes(disk, at, bytes.size()) == bytes || !fx.running(feedNode_, FeederName);
    });
    return fileBytes(disk, at, bytes.size()) == bytes;
  }
  // The feeder's output once it has ended.
  std::string feederResult() {
    if (feedFd_ >= 0) close(feedFd_);
    feedFd_ = -1;
    waitFor([&] { return !fx.running(feedNode_, FeederName); });
    return fx.readLog(feedNode_, FeederName);
  }
  void TearDown() override {
    if (feedFd_ >= 0) close(feedFd_);
    RealClusterTest::TearDown();
  }

  std::string disk;

 private:
  static constexpr const char* FeederName = "feeder";
  int feedNode_ = -1;
  int64_t feedSector_ = 0;
  int feedFd_ = -1;
};

}  // namespace nsdtest
