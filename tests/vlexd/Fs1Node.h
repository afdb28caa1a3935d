#pragma once
// A node whose daemon runs with fs1 on disk files: vlexkernel first, the
// layout, then the daemon, ready; or the daemon first, then zvcrfs making
// fs1 through it. Skipped where the machine makes no device files.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>

#include <string>
#include <vector>

#include "platform/trace/TraceDevice.h"
#include "vlexd/VlexdNode.h"

class StripeGroup;

// The trace id of a file-system error record (trace class errlog).
constexpr uint32_t TraceFSErrorRecord = 0x3070C002u;

class Fs1Node : public testing::Test {
 protected:
  static constexpr int ReadyMs = 60000;

  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    std::vector<std::string> disks;
    std::string why;
    const VlexdNode::Fs1 made = createsFs1() ? node.prepareFs1(16 << 20, &disks, &why)
                                             : node.layOutFs1(16 << 20, &disks, &why, layoutFlags());
    if (made == VlexdNode::Fs1::NoDeviceFiles) GTEST_SKIP() << why;
    ASSERT_EQ(made, VlexdNode::Fs1::Made) << why;
    beforeDaemon(disks);
    node.startDaemon({}, daemonEnv());
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
    if (createsFs1()) {
      const ProgramRun r = node.createFs1(disks);
      ASSERT_EQ(r.status, 0) << r.out << r.err << node.log();
      ASSERT_NE(r.out.find("Completed creation of file system fs1.\n"), std::string::npos) << r.out;
    }
  }
  // True: fs1 is made by zvcrfs through the running daemon, as a user
  // makes it, in place of the layout tool (layoutFlags then go unused).
  virtual bool createsFs1() const { return false; }
  // What a test does to the disks before the daemon starts.
  virtual void beforeDaemon(const std::vector<std::string>& disks) { (void)disks; }
  // The daemon's extra environment.
  virtual std::map<std::string, std::string> daemonEnv() const { return {}; }
  // The layout tool's options for fs1.
  virtual std::string layoutFlags() const { return ""; }
  ProgramRun adm(const std::string& line) { return node.vlexadm(line); }
  // fs1 opened in the daemon: its StripeGroup's address and its id's two
  // words in key order, as "dump stripe" shows them; false when it did not.
  bool openFs1(StripeGroup** sg, uint32_t words[2]) {
    if (adm("test openfs fs1").out.find("openfs fs1: err 0") == std::string::npos) return false;
    const std::string d = adm("dump stripe").out;
    std::smatch m;
    if (!std::regex_search(d, m, std::regex("StripeGroup \"fs1\"  @0x([0-9A-F]+), uid ([0-9A-F]{8}):([0-9A-F]{8})")))
      return false;
    *sg = reinterpret_cast<StripeGroup*>(std::stoull(m[1].str(), nullptr, 16));
    words[0] = htonl(static_cast<uint32_t>(std::stoul(m[2].str(), nullptr, 16)));
    words[1] = htonl(static_cast<uint32_t>(std::stoul(m[3].str(), nullptr, 16)));
    return true;
  }

  // A program of the module's build in tests/vlexd started as a process of
  // the node, told fs1's StripeGroup and id words (as openFs1 gives them)
  // and then extra, if any.
  pid_t startModuleProgram(const std::string& name, StripeGroup* sg, const uint32_t words[2],
                           const std::string& extra = "") {
    char a[3][32];
    snprintf(a[0], sizeof a[0], "%#lx", reinterpret_cast<unsigned long>(sg));
    snprintf(a[1], sizeof a[1], "%#x", words[0]);
    snprintf(a[2], sizeof a[2], "%#x", words[1]);
    const std::string program = std::string(ORVO_BUILD_DIR) + "/tests/vlexd/" + name;
    const std::string root = node.root();
    return node.startHelper([&] {
      setenv("ORVO_ROOT", root.c_str(), 1);
      if (extra.empty())
        execl(program.c_str(), program.c_str(), a[0], a[1], a[2], static_cast<char*>(nullptr));
      else
        execl(program.c_str(), program.c_str(), a[0], a[1], a[2], extra.c_str(), static_cast<char*>(nullptr));
      return 125;
    });
  }

  // The file-system error records the daemon traced so far, one a line
  // ("trace errlog 1" turns them on).
  std::string fsErrorsTraced() {
    std::vector<TraceRecord> recs;
    traceDecodeFile(node.root() + "/dev/trace0", &recs);
    std::string all;
    for (const TraceRecord& r : recs)
      if (r.id == TraceFSErrorRecord) all += r.text + "\n";
    return all;
  }

  VlexdNode node;
};
