// The File class's fetch refuses what the kernel side may send wrong
// before it locks anything: a file system not open here or panicked, an
// inode-lock request without its 32-byte record, for another inode or in
// nl, a snapshot that is not valid, and a type it does not serve. Nothing
// stays locked after a refusal.

#include <gtest/gtest.h>

#include <cstring>

#include "openfile/FileHashTab.h"
#include "tests/openfile/FileWorld.h"

namespace {

class FileFetch : public fileworld::FileWorld {
 protected:
  void SetUp() override {
    FileWorld::SetUp();
    sg->setOpen(true);
  }
  void TearDown() override {
    sg->setOpen(false);
    sg->clearPanicState();
    FileWorld::TearDown();
  }
  static OpenFileReq request(uint32_t inode) {
    OpenFileReq r{};
    r.inodeNum = inode;
    r.gen = 0xFFFFFFFFu;
    r.prefetchDirInode = -1;
    return r;
  }
};

TEST_F(FileFetch, WhatTheKernelSideSendsWrongIsRefusedBeforeAnyLock) {
  constexpr uint32_t Inode = 40;
  OpenFile* f = nullptr;
  ASSERT_EQ(openFileHold(sg, Inode, &f), E_OK);
  f->objMutex.release();
  const OpenFileReq good = request(Inode);
  const OpenFileReq other = request(Inode + 1);
  struct Case {
    const char* name;
    uint16_t type;
    LockModeEnum mode;
    const OpenFileReq* req;
    int len;
    Errno rc;
  } cases[] = {
      {"no record", otInode, lmRO, nullptr, 0, E_INVAL},
      {"a short record", otInode, lmRO, &good, int(sizeof good) - 4, E_INVAL},
      {"a long record", otInode, lmRO, &good, int(sizeof good) + 4, E_INVAL},
      {"another inode", otInode, lmRO, &other, int(sizeof other), E_INVAL},
      {"nl", otInode, lmNL, &good, int(sizeof good), E_INVAL},
      {"the metanode type", otMnode, lmRO, nullptr, 0, E_INVAL},
      {"a byte-range type", otBR, lmRO, nullptr, 0, E_INVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileHashTab::fetch(table(), f, c.type, c.mode, 0, const_cast<OpenFileReq*>(c.req), c.len), c.rc);
    EXPECT_EQ(f->inodeLk.lock_state, 0u);
    EXPECT_EQ(f->cached, 0);
  }
  // Not open here, or panicked: 116 whatever the request.
  sg->setOpen(false);
  EXPECT_EQ(FileHashTab::fetch(table(), f, otInode, lmRO, 0, const_cast<OpenFileReq*>(&good), int(sizeof good)),
            E_STALE);
  sg->setOpen(true);
  sg->markPanicked(E_OK);
  EXPECT_EQ(FileHashTab::fetch(table(), f, otDMAPI, lmRO, 0, nullptr, 0), E_STALE);
  EXPECT_EQ(f->dmapiLk.lock_state, 0u);
  f->objMutex.acquire();
  f->cacheObjReleM();
}

TEST_F(FileFetch, ASnapshotThatIsNotValidIs116) {
  constexpr uint32_t Inode = 41;
  const ObjKey key{{sg->id.words[0], sg->id.words[1], Inode, 5}};
  OpenFile* f = nullptr;
  ASSERT_EQ(openFileHoldKey(sg, key, LO_CREAT, &f), E_OK);
  f->objMutex.release();
  OpenFileReq r = request(Inode);
  r.snapId = 5;
  EXPECT_EQ(FileHashTab::fetch(table(), f, otInode, lmRO, 0, &r, int(sizeof r)), E_STALE);
  // The record must name the object's own snapshot.
  r.snapId = 0;
  EXPECT_EQ(FileHashTab::fetch(table(), f, otInode, lmRO, 0, &r, int(sizeof r)), E_INVAL);
  EXPECT_EQ(f->inodeLk.lock_state, 0u);
  f->objMutex.acquire();
  f->cacheObjReleM();
}

}  // namespace
