// "zvctl uidinvalidate": the option picks the cache of the entry removed,
// in the domain of the cluster that owns the file system named.

#include "vlexd/UidInvalidate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/UIDDomain.h"
#include "cfgmgr/cmdconn/CmdLinks.h"
#include "stripe/StripeGroup.h"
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

// The command layer's file systems: one, of the configuration given.
class OneFileSystem : public CmdFsLink {
 public:
  // Its full name needs the shared pool, which this process has not: only
  // its cluster matters here.
  explicit OneFileSystem(ClusterConfiguration* cc) : fs("fs1", cc, &err) {}
  Errno use(const char* name, bool, int, StripeGroup** out) override {
    if (strcmp(name, "fs1") != 0) return 19;
    *out = &fs;
    return E_OK;
  }
  void release(StripeGroup*) override {}
  Errno err;
  StripeGroup fs;
};

TEST(UidInvalidate, TheCommandRemovesTheMappingInTheOwningClustersDomain) {
  synctest::syncTestSetUp();
  *cfgHeaderWordP(CfgHdrEnableUIDremap) = 1;
  Errno err;
  UIDDomain d("dom.b", &err);
  ASSERT_EQ(err, E_OK);
  static ClusterConfiguration owner;
  owner.initLocks();
  owner.uidDomain = &d;
  ext_cred_t cred{};
  cred.uid = 42;
  ASSERT_EQ(d.cacheCred(7, &cred, nullptr, 0, nullptr), E_OK);
  OneFileSystem link(&owner);
  ASSERT_EQ(link.fs.ccP, &owner);
  setCmdFsLink(&link);
  char a0[] = "/dev/fs1", a1[] = "-c", a2[] = "7";
  char* argv[] = {a0, a1, a2};
  testing::internal::CaptureStdout();
  EXPECT_EQ(uidRemapCacheInvalidate(1, 3, argv), E_OK);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Removed credential mapping for uid 7\n"), std::string::npos) << out;
  EXPECT_EQ(d.credCacheHT->nEntries, 0);
  char other[] = "fs2";
  argv[0] = other;
  EXPECT_EQ(uidRemapCacheInvalidate(1, 3, argv), 19);
  setCmdFsLink(nullptr);
  owner.uidDomain = nullptr;
  EXPECT_EQ(d.holdCount, 1);
  d.holdCount = 0;
}

}  // namespace
