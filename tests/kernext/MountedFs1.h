#pragma once
// The module in-process with fs1 mounted as a daemon sets a mount up: a
// test mount (mount id 7) whose file system is a test record, its mount
// info set (file-system number 12).

#include "kernext/kxTestMounts.h"
#include "kernext/vlexMount.h"
#include "tests/kernext/MailboxWorld.h"

namespace mbtest {

class MountedFs1 : public ModuleAndDaemon {
 protected:
  void SetUp() override {
    ModuleAndDaemon::SetUp();
    kext::kxUseTestMounts();
    kext::kxTestLayerReset();
    kext::kxTestFileSystemInit(&fs_, "fs1", 7, 1);
    ASSERT_EQ(kext::kxTestMount(7, "/dev/fs1", "rw", false, &vfs_), E_OK);
    DiskUID uid;
    uid.words[1] = 7;
    ASSERT_EQ(kext::setMountInfo(vfs_, 1, uid, 12, sg(), 0, nullptr, 0), E_OK);
  }
  void TearDown() override {
    if (kext::kxTestListed(vfs_)) kext::kxTestDropMount(vfs_);
    ModuleAndDaemon::TearDown();
  }
  StripeGroup* sg() { return reinterpret_cast<StripeGroup*>(&fs_); }

  kext::KxTestFileSystem fs_;
  orvoVfsData_t* vfs_ = nullptr;
};

}  // namespace mbtest
