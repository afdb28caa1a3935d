// The mount options a file system takes: later items override earlier
// ones, and root squashing comes only from the stored options of a file
// system of another cluster, and only from a value of the form uid:gid.

#include <gtest/gtest.h>

#include "stripe/SGWorld.h"
#include "stripe/fsobj/SGMountFS.h"

namespace {

class MountOptions : public sgtest::SGWorld {
 protected:
  StripeGroup* fresh() {
    StripeGroup* sg = nullptr;
    EXPECT_EQ(StripeGroupCfg::useStripeGroup(&sg, "fs1", nullptr, 0, UseSGCreate, -1), E_OK);
    sg->setMountFlags({.noAtime = false, .approxMtime = false, .nfsSync = false, .acl = true, .xattr = true});
    sg->setRootSquash({false, 0, 0});
    return sg;
  }
};

TEST_F(MountOptions, LaterItemsOverrideEarlierOnes) {
  struct Row {
    const char* options;
    int noAtime, approxMtime, nfsSync, acl, xattr;
  } rows[] = {
      {"rw", 0, 0, 0, 1, 1},
      {"noatime", 1, 0, 0, 1, 1},
      {"noatime,atime", 0, 0, 0, 1, 1},
      {"atime=0", 1, 0, 0, 1, 1},
      {"mtime", 0, 0, 0, 1, 1},
      {"mtime=0", 0, 1, 0, 1, 1},
      {"mtime,nomtime", 0, 1, 0, 1, 1},
      {"nfssync", 0, 0, 1, 1, 1},
      {"nfssync,nonfssync", 0, 0, 0, 1, 1},
      {"nfssync=0", 0, 0, 0, 1, 1},
      {"noacl,noxattr", 0, 0, 0, 0, 0},
      {"acl=0,xattr=1", 0, 0, 0, 0, 1},
      // An item matches only a whole name: "atimes" is no "atime".
      {"noatime,atimes", 1, 0, 0, 1, 1},
  };
  for (const Row& r : rows) {
    StripeGroup* sg = fresh();
    scanMountOptions(sg, r.options, 0);
    const SGMountState::MountFlags f = sg->mountFlags();
    EXPECT_EQ(f.noAtime, r.noAtime) << r.options;
    EXPECT_EQ(f.approxMtime, r.approxMtime) << r.options;
    EXPECT_EQ(f.nfsSync, r.nfsSync) << r.options;
    EXPECT_EQ(f.acl, r.acl) << r.options;
    EXPECT_EQ(f.xattr, r.xattr) << r.options;
    sg->EndUse();
  }
}

// Values of 63 characters, of 64 and of 563: a value is taken up to its
// 63rd character, and what follows in the item is not read.
const std::string Value63 = "rootSquash=100:" + std::string(56, '0') + "200";
const std::string Value64 = "rootSquash=100:" + std::string(57, '0') + "200";
const std::string Value563 = "rootSquash=100:" + std::string(58, '0') + "5" + std::string(500, 'x');

TEST_F(MountOptions, RootSquashOnlyFromAnotherClustersStoredOptionsAndOnlyAsUidColonGid) {
  struct Row {
    const char* options;
    bool remote, allowed;
    int squash;
    uint32_t uid, gid;
  } rows[] = {
      {"rootSquash=100:200", true, true, 1, 100, 200},
      {"rootSquash=100:200", true, false, 0, 0, 0},   // the mount's own options
      {"rootSquash=100:200", false, true, 0, 0, 0},   // a file system of this cluster
      {"rootSquash=100", true, true, 0, 0, 0},        // no ':'
      {"rootSquash=:200", true, true, 0, 0, 0},
      {"rootSquash=100:", true, true, 0, 0, 0},
      {"rootSquash=1x:2", true, true, 0, 0, 0},
      {"rootSquash=5000000000:2", true, true, 0, 0, 0},
      {"rootSquash", true, true, 0, 0, 0},
      {Value63.c_str(), true, true, 1, 100, 200},
      {Value64.c_str(), true, true, 1, 100, 20},
      {Value563.c_str(), true, true, 1, 100, 5},
  };
  for (const Row& r : rows) {
    StripeGroup* sg = fresh();
    ASSERT_NE(sg->ccP, nullptr);
    const auto index = sg->ccP->clusterIndex;
    if (r.remote) sg->ccP->clusterIndex = 1;
    scanMountOptions(sg, r.options, r.allowed ? 1 : 0);
    sg->ccP->clusterIndex = index;
    const SGMountState::RootSquash squash = sg->rootSquashing();
    EXPECT_EQ(squash.on, r.squash) << r.options;
    EXPECT_EQ(squash.uid, r.uid) << r.options;
    EXPECT_EQ(squash.gid, r.gid) << r.options;
    sg->EndUse();
  }
}

}  // namespace
