// "zvctl uidinvalidate": the option picks the cache of the entry removed.

#include "vlexd/UidInvalidate.h"

#include <gtest/gtest.h>

#include <string>

#include "cfgmgr/cluster/UIDDomain.h"
#include "tests/support/SyncFixture.h"
#include "tasking/config/ConfigKeys.h"

namespace {

TEST(UidInvalidate, OptionsPickTheCacheAndOthersAreRefused) {
  synctest::syncTestSetUp();
  *cfgHeaderWordP(CfgHdrEnableUIDremap) = 1;
  *cfgHeaderWordP(CfgHdrEnableStatUIDremap) = 1;
  Errno err;
  UIDDomain d("dom.a", &err);
  ASSERT_EQ(err, E_OK);
  ext_cred_t cred{};
  cred.uid = 77;
  ASSERT_EQ(d.cacheCred(5, &cred, nullptr, 0, nullptr), E_OK);
  ASSERT_EQ(d.cacheIDMapping(5, 8, nullptr, URUid), E_OK);
  ASSERT_EQ(d.cacheIDMapping(5, 9, nullptr, URGid), E_OK);
  struct Case {
    const char* option;
    Errno result;
    const char* message;
  } cases[] = {
      {"-u", E_OK, "Removed stat mapping for uid 5\n"},
      {"-u", E_NOENT, ""},
      {"-g", E_OK, "Removed stat mapping for gid 5\n"},
      {"-c", E_OK, "Removed credential mapping for uid 5\n"},
      {"-x", E_INVAL, "uidInvalidate: Invalid option -x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    testing::internal::CaptureStdout();
    EXPECT_EQ(uidInvalidateInDomain(1, &d, c.option, "5"), c.result);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  EXPECT_EQ(d.credCacheHT->nEntries, 0);
  EXPECT_EQ(d.idCacheHT->nEntries, 0);
  d.holdCount = 0;
}

}  // namespace
