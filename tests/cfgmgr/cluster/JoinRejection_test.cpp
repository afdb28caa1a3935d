// The join-rejection message: on the console, and in the error log as the
// entry of its own id with reason 669 and the message's text.

#include <gtest/gtest.h>

#include <cstdio>

#include "cfgmgr/cluster/ClusterMgmt.h"
#include "logger/ErrorLogEntry.h"
#include "tests/support/ErrorLogOn.h"

namespace {

TEST(JoinRejection, IsLoggedAsItsOwnEntryWithReason669) {
  ErrorLogOn log;
  JoinIncompatMsg();
  char id[16];
  snprintf(id, sizeof id, "ID=0x%X", ELOG_ID_TORVEN);
  EXPECT_EQ(log.count({"VLEX_TORVEN", id, "669", "A node join was rejected."}), 1)
      << (log.lines.empty() ? std::string() : log.lines[0]);
  EXPECT_EQ(log.count({"VLEX_GENERIC"}), 0);
}

}  // namespace
