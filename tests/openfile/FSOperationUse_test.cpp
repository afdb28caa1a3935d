// The file system an operation uses: 116 unless it is open, mounted here
// and has its file-system object; 666 once it panicked. Only an accepted
// file system is the operation's, with one use of it that the operation's
// end gives back.

#include <gtest/gtest.h>

#include "openfile/FSOperation.h"
#include "stripe/StripeGroupCfg.h"
#include "tests/openfile/FileWorld.h"

namespace {

class FSOperationUse : public fileworld::FileWorld {
 protected:
  // The test's own use keeps the object while operations come and go.
  void SetUp() override {
    FileWorld::SetUp();
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->incrUseCount();
  }
  void TearDown() override {
    sg->setOpen(false);
    sg->setMountedHere(false);
    sg->clearPanicState();
    {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      sg->decrUseCount();
    }
    FileWorld::TearDown();
  }
  int32_t uses() const { return sg->useCountNow(); }
};

TEST_F(FSOperationUse, OnlyAFileSystemMountedHereAndNotPanickedIsUsed) {
  FileSystem* const fs = sg->fsP;
  struct Case {
    const char* name;
    int open, mounted, panicked;
    bool object;
    Errno rc;
  } cases[] = {
      {"not open", 0, 1, 0, true, E_STALE},
      {"open but not mounted here", 1, 0, 0, true, E_STALE},
      {"without its file-system object", 1, 1, 0, false, E_STALE},
      {"not open, and panicked", 0, 1, 1, true, E_STALE},
      {"panicked", 1, 1, 1, true, E_PANIC},
      {"mounted here", 1, 1, 0, true, E_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sg->setOpen(c.open);
    sg->setMountedHere(c.mounted);
    sg->clearPanicState();
    if (c.panicked) sg->markPanicked(E_OK);
    sg->fsP = c.object ? fs : nullptr;
    const int32_t before = uses();
    {
      FSOperation op;
      EXPECT_EQ(op.CheckSGUse(sg), c.rc);
      EXPECT_EQ(op.sgP, c.rc == E_OK ? sg : nullptr);
      EXPECT_EQ(uses(), before + (c.rc == E_OK ? 1 : 0));
    }
    EXPECT_EQ(uses(), before);
    sg->fsP = fs;
  }
  // A null file system is not one mounted here.
  FSOperation op;
  EXPECT_EQ(op.CheckSGUse(nullptr), E_STALE);
  EXPECT_EQ(op.sgP, nullptr);
}

}  // namespace
