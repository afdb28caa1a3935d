#pragma once
// A node whose daemon runs with fs1 laid out on disk files: vlexkernel
// first, the layout, then the daemon, ready. Skipped where the machine makes
// no device files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vlexd/VlexdNode.h"

class Fs1Node : public testing::Test {
 protected:
  static constexpr int ReadyMs = 60000;

  void SetUp() override {
    ASSERT_TRUE(node.startKernel());
    std::vector<std::string> disks;
    std::string why;
    const VlexdNode::Fs1 made = node.layOutFs1(16 << 20, &disks, &why);
    if (made == VlexdNode::Fs1::NoDeviceFiles) GTEST_SKIP() << why;
    ASSERT_EQ(made, VlexdNode::Fs1::Made) << why;
    node.startDaemon();
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
  }
  ProgramRun adm(const std::string& line) { return node.vlexadm(line); }

  VlexdNode node;
};
