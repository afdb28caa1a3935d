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
  // words in key order; false when it did not.
  bool openFs1(StripeGroup** sg, uint32_t words[2]) { return node.openFs1(sg, words); }

  // A program of the module's build in tests/vlexd started as a process of
  // the node, told fs1's StripeGroup and id words (as openFs1 gives them)
  // and then extra, if any.
  pid_t startModuleProgram(const std::string& name, StripeGroup* sg, const uint32_t words[2],
                           const std::string& extra = "") {
    std::vector<std::string> args;
    if (!extra.empty()) args.push_back(extra);
    return node.startModuleProgram(std::string(ORVO_BUILD_DIR) + "/tests/vlexd/" + name, sg, words, args);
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
