#pragma once
// The module loaded into the test process; device calls go straight to it.

#include <gtest/gtest.h>

#include "kernext/kxGlobals.h"
#include "kernext/kxInProcess.h"
#include "tasking/linux/kxCalls.h"

class InProcessModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kext::kxLoadInProcess(), E_OK);
    ASSERT_GE(kxOpenORVO(), 0);
  }
  void TearDown() override {
    kext::VLEXSessionId = -1;
    kext::DaemonPID = -2;
    kxCloseORVO();
    EXPECT_EQ(kext::kxUnloadInProcess(), E_OK);
  }
};
