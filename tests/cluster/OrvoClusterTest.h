#pragma once
// A test on real nodes: skipped where the fixture cannot run, every node's
// console free of sanitizer reports, and a failed test's files kept.

#include <gtest/gtest.h>

#include <string>

#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"

class OrvoClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = ClusterFixture::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    for (int i = 0; i < fx.nodeCount(); i++) {
      const std::string log = oc.log(i);
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << "node " << i << "\n" << log;
    }
    if (HasFailure()) fx.keepFiles(true);
  }

  ClusterFixture fx;
  OrvoCluster oc{fx};
};
