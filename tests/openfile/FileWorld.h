#pragma once
// The open-file layer in the test process: the token manager's pools, a
// segment header of the process's own that anchors the File table (made
// once by the layer), and per test a file system of its own (with the
// object that lists its cached files), a multi-node
// cluster type and token calls that only count.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "inode/FileSystem.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "openfile/handlers/OpenFilesInit.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/SharedSegment.h"
#include "tm/TmWorld.h"

namespace fileworld {

inline std::atomic<int> tokenCalls{0};

inline Errno countAcquire(ClientToken* ct, CacheObj*, LockModeEnum mode, LockModeEnum* got, int,
                          void*) {
  tokenCalls++;
  ct->ctMode = static_cast<uint8_t>(mode);
  if (got != nullptr) *got = mode;
  return E_OK;
}
inline Errno countRelease(ClientToken*, CacheObj*, int, unsigned) {
  tokenCalls++;
  return E_OK;
}
inline Errno countGiveUp(ClientRangeToken*, CacheObj*, ByteRange) {
  tokenCalls++;
  return E_OK;
}

class FileWorld : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmtest::TmProcess::get();
    static Shared header{};
    SharedSegmentBase = &header;
    SetLockTables(1);
    cfgValues.maxStatCache = 100;
    ASSERT_EQ(QVSInitOpenFiles(), E_OK);
  }
  void SetUp() override {
    static uint32_t n = 0;
    n++;
    sg = tmtest::makeFS(("fw" + std::to_string(n)).c_str(), 0x100u + n);
    sg->myAddr = NodeAddr(1u);
    // Its object holds the list of its cached files.
    if (sg->fsP == nullptr) sg->fsP = FileSystem::newFileSystem(sg);
    saved_ = tokenClientCalls;
    tokenClientCalls.ctAcquire = countAcquire;
    tokenClientCalls.ctReleaseTokens = countRelease;
    tokenClientCalls.crtGiveUp = countGiveUp;
    savedNode_ = crtLocalNode;
    crtLocalNode = [](CacheObj*) { return 1; };
    savedType_ = cfgValues.clusterType;
    cfgValues.clusterType = CLUSTER_LC;
    tokenCalls = 0;
  }
  void TearDown() override {
    tokenClientCalls = saved_;
    crtLocalNode = savedNode_;
    cfgValues.clusterType = savedType_;
  }
  SharedHashTab* table() { return SharedHashTab::ofClass(ocFile); }
  // The file of inode cached on s (it joins the tail of its file system's
  // list), set up as the case asks, the hold let go.
  static void cacheFile(StripeGroup* s, uint32_t inode, void (*setUp)(OpenFile*) = nullptr) {
    OpenFile* f = nullptr;
    ASSERT_EQ(openFileHold(s, inode, &f), E_OK);
    f->inodeLk.ctMode = lmRO;
    f->objMutex.release();
    ASSERT_EQ(f->InitOpenFile(FileUID{0, inode, 0}, s), E_OK);
    f->objMutex.acquire();
    if (setUp != nullptr) setUp(f);
    f->cacheObjReleM();
  }
  StripeGroup* sg = nullptr;

 private:
  TokenClientCalls saved_{};
  int (*savedNode_)(CacheObj*) = nullptr;
  int savedType_ = 0;
};

// The same world set up once for a whole benchmark program.
class BenchFileWorld : public FileWorld {
 public:
  void TestBody() override {}
  bool startWorld() {
    SetUpTestSuite();
    SetUp();
    return sg != nullptr && !HasFailure();
  }
  StripeGroup* fs() const { return sg; }
};

}  // namespace fileworld
