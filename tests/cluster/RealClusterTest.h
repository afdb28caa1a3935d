#pragma once
// The base of tests on real nodes: skipped where the machine cannot run a
// cluster, and failing when a node's log shows a sanitizer report; the
// fixture's files stay after a failure.

#include <gtest/gtest.h>

#include <string>

#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"

class RealClusterTest : public testing::Test {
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
