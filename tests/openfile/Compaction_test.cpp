// The stat cache of the File class in the process: a file released with its
// tokens becomes a compacted entry and comes back from it at its next
// lookup with its tokens' modes, flags and effective modes, without any
// token call; the metanode token's fields; a byte-range state that cannot
// be rebuilt.

#include <gtest/gtest.h>

#include "lockmgr/BRSubpools.h"
#include "lockmgr/BRTree.h"
#include "openfile/FileCache.h"
#include "tests/openfile/FileWorld.h"
#include "tm/TokenClient.h"

namespace {

using fileworld::tokenCalls;

class StatCache : public fileworld::FileWorld {
 protected:
  // The compacted entry of inode, or null; the table's mutex not held.
  CompactOpenFile* entry(uint32_t inode) {
    CacheObj* o = nullptr;
    const ObjKey key{{sg->id.words[0], sg->id.words[1], inode, 0}};
    if (table()->lookupAndHold(&o, key, sg, LO_ACCEPT_COMPACTED) != E_OK) return nullptr;
    if (!o->isCompacted()) {
      o->cacheObjReleM();
      return nullptr;
    }
    table()->tabMutex.release();
    return reinterpret_cast<CompactOpenFile*>(o);
  }
  // The file of inode with tokens as given, released into the stat cache.
  void compactWith(uint32_t inode, void (*setUp)(OpenFile*)) {
    OpenFile* f = nullptr;
    ASSERT_EQ(openFileHold(sg, inode, &f), E_OK);
    setUp(f);
    f->setFlags(CO_COMPACTABLE);
    f->cacheObjReleM();
    ASSERT_NE(entry(inode), nullptr);
  }
};

void stableTokens(OpenFile* f) {
  f->inodeLk.ctMode = lmXW;
  f->inodeLk.ctFlags = CTF_PREFETCHED;
  f->inodeLk.effToken = lmXW;
  f->inodeLk.ctSeqNum = 41;
  f->smbOpLkLk.ctMode = lmRO;
  f->smbOpLkLk.effToken = lmRO;
  f->smbOpLkLk.ctSeqNum = 57;
  // The metanode token's saved effective mode is not what comes back.
  f->mnodeLk.ctMode = lmRO;
  f->mnodeLk.effToken = lmNL;
  f->mnodeLk.mnodeAddr = NodeAddr(3u);
  f->brToken.crtTreeP = BRTree::make(1);
  ASSERT_NE(f->brToken.crtTreeP, nullptr);
  ASSERT_EQ(f->brToken.crtTreeP->btInsertRange(0, ByteRangeInf, 2, 1, nullptr), E_OK);
  f->brToken.ctFlags = CTF_PREFETCHED_MODE;
  f->metadata.inode.mode = 0100644;
  f->metadata.inode.fileSize = 12345;
}

TEST_F(StatCache, ALookupRestoresModesFlagsAndEffectiveTokensWithoutATokenCall) {
  compactWith(7, stableTokens);
  const CompactOpenFile* c = entry(7);
  EXPECT_EQ(c->inodeState.effToken, lmXW);
  EXPECT_EQ(c->inodeState.ctMode, lmXW);
  EXPECT_EQ(c->inodeState.ctFlags, CTF_PREFETCHED);
  EXPECT_EQ(c->brState, TREE_WHOLE_XW << 8 | CTF_PREFETCHED_MODE);
  EXPECT_EQ(c->mnodeAddr, NodeAddr(3u));
  EXPECT_EQ(c->inodeHdr.fileSize, 12345);
  EXPECT_GE(table()->maxAcqSeqNo, 57);

  OpenFile* f = nullptr;
  ASSERT_EQ(openFileHold(sg, 7, &f), E_OK);
  EXPECT_FALSE(f->isCompacted());
  EXPECT_EQ(f->inodeLk.ctMode, lmXW);
  EXPECT_EQ(f->inodeLk.ctFlags, CTF_PREFETCHED);
  EXPECT_EQ(f->inodeLk.effToken, lmXW);
  EXPECT_EQ(f->smbOpLkLk.ctMode, lmRO);
  EXPECT_EQ(f->smbOpLkLk.effToken, lmRO);
  // Every token's sequence number is the table's highest seen.
  EXPECT_EQ(f->inodeLk.ctSeqNum, table()->maxAcqSeqNo);
  EXPECT_EQ(f->smbOpLkLk.ctSeqNum, table()->maxAcqSeqNo);
  EXPECT_EQ(f->brToken.ctSeqNum, table()->maxAcqSeqNo);
  EXPECT_EQ(f->mnodeLk.effToken, lmRO);
  EXPECT_EQ(f->mnodeLk.mnodeAddr, NodeAddr(3u));
  EXPECT_EQ(f->brToken.ctFlags, CTF_PREFETCHED_MODE);
  EXPECT_EQ(f->brToken.crtTestRange(f, zero2infinity, 2, 1), E_OK);
  EXPECT_EQ(f->metadata.inode.fileSize, 12345);
  // A lock that the restored token permits sends nothing.
  LockModeEnum got = lmNL;
  ASSERT_EQ(f->inodeLk.lock_vorle_m(f, lmXW, &got, 0, 0), E_OK);
  f->inodeLk.unlock_vorle_m(f, lmXW);
  EXPECT_EQ(tokenCalls.load(), 0);
  f->clearFlags(CO_COMPACTABLE);
  f->cacheObjReleM();
  EXPECT_GT(tokenCalls.load(), 0) << "a file not compactable gives its tokens back";
}

TEST_F(StatCache, CompactionLeavesEffectiveNlOnlyWhereTokensPassBetweenNodes) {
  for (int type : {CLUSTER_LC, CLUSTER_SINGLE}) {
    cfgValues.clusterType = type;
    OpenFile* f = nullptr;
    ASSERT_EQ(openFileHold(sg, 20 + type, &f), E_OK);
    f->inodeLk.ctMode = lmRO;
    f->inodeLk.effToken = lmRO;
    LkTokenState ts{};
    EXPECT_EQ(f->inodeLk.compactToken(f, &ts), lmRO << 8);
    EXPECT_EQ(ts.effToken, lmRO);
    EXPECT_EQ(f->inodeLk.ctMode, lmNL);
    EXPECT_EQ(f->inodeLk.effToken, type == CLUSTER_SINGLE ? lmRO : lmNL) << type;
    f->cacheObjReleM();
  }
}

TEST_F(StatCache, TheMetanodeRoleIsNotKeptInACompactedEntry) {
  compactWith(8, [](OpenFile* f) {
    f->inodeLk.ctMode = lmRO;
    f->mnodeLk.ctMode = lmWW;
    f->mnodeLk.effToken = lmWW;
    f->mnodeLk.mnodeAddr = NodeAddr(1u);
  });
  EXPECT_EQ(entry(8)->mnodeState.ctMode, lmNL);
  EXPECT_EQ(entry(8)->mnodeAddr, NodeAddr(NODE_UNKNOWN));
  OpenFile* f = nullptr;
  ASSERT_EQ(openFileHold(sg, 8, &f), E_OK);
  EXPECT_EQ(f->mnodeLk.effToken, lmNL);
  EXPECT_EQ(f->mnodeLk.getMetanodeStatus(), NOT_MN);
  f->cacheObjReleM();
}

TEST_F(StatCache, APartialRangeStateMarksTheFileAndAWholeOneWithoutATreeFails12) {
  compactWith(9, [](OpenFile* f) {
    f->fcntlToken.crtTreeP = BRTree::make(1);
    ASSERT_EQ(f->fcntlToken.crtTreeP->btInsertRange(0, 4095, 1, 1, nullptr), E_OK);
  });
  EXPECT_EQ(entry(9)->fcntlState >> 8, TREE_PARTIAL);
  OpenFile* f = nullptr;
  ASSERT_EQ(openFileHold(sg, 9, &f), E_OK);
  EXPECT_TRUE(f->fcntlToken.crtIsTreeEmpty());
  EXPECT_TRUE(f->cacheObjFlags & CO_FCNTL_HELD);
  f->fcntlToken.crtTreeP = BRTree::make(1);
  ASSERT_EQ(f->fcntlToken.crtTreeP->btInsertRange(0, ByteRangeInf, 1, 1, nullptr), E_OK);
  f->clearFlags(CO_FCNTL_HELD);
  f->setFlags(CO_COMPACTABLE);
  f->cacheObjReleM();
  ASSERT_NE(entry(9), nullptr);
  EXPECT_EQ(entry(9)->fcntlState >> 8, TREE_WHOLE_RO);

  // No client tree to be had: the lookup fails, the entry stays.
  StorageSubpool* trees = brSubpools.clientTree;
  brSubpools.clientTree = nullptr;
  EXPECT_EQ(openFileHold(sg, 9, &f), E_NOMEM);
  brSubpools.clientTree = trees;
  EXPECT_NE(entry(9), nullptr);
  ASSERT_EQ(openFileHold(sg, 9, &f), E_OK);
  EXPECT_EQ(f->fcntlToken.crtTestRange(f, zero2infinity, 1, 1), E_OK);
  f->cacheObjReleM();
  EXPECT_EQ(tokenCalls.load(), 0);
}

TEST_F(StatCache, TheMetanodeFieldsFollowTheEffectiveToken) {
  struct Case {
    int eff;
    uint32_t addr;
    unsigned setSelf;
    uint32_t wantAddr;
    int wantCount;
    bool valid;
  } cases[] = {
      {lmNL, NODE_UNKNOWN, 1, NODE_UNKNOWN, -1, false},
      {lmRO, NODE_UNKNOWN, 0, NODE_UNKNOWN, -1, false},
      {lmRO, NODE_LOOPBACK, 0, NODE_LOOPBACK, -1, false},
      {lmRO, 3, 0, 3, 0, true},
      {lmRO, 3, 1, 3, 0, true},
      {lmWF, 3, 1, 3, -1, false},
      {lmWW, 3, 0, 3, -1, true},
      {lmWW, 3, 1, 1, -1, true},
      {lmXW, NODE_UNKNOWN, 1, 1, -1, true},
      {lmRS, NODE_UNKNOWN, 1, 1, -1, true},
  };
  OpenFile* f = nullptr;
  ASSERT_EQ(openFileHold(sg, 10, &f), E_OK);
  for (const Case& c : cases) {
    f->mnodeLk.CleanMnodeToken();
    f->mnodeLk.effToken = static_cast<uint8_t>(c.eff);
    f->mnodeLk.mnodeAddr = NodeAddr(c.addr);
    f->mnodeLk.k_set_mnode_mode_addr(c.setSelf);
    SCOPED_TRACE(lmName(c.eff) + std::string(" ") + std::to_string(c.addr));
    EXPECT_EQ(f->mnodeLk.mnodeAddr, NodeAddr(c.wantAddr));
    EXPECT_EQ(f->mnodeLk.mnodeFailPanicCount, c.wantCount);
    EXPECT_EQ(f->mnodeLk.status == lkValid, c.valid);
  }
  f->cacheObjReleM();
}

TEST_F(StatCache, AMetanodeGrantRecordsTheHeldModeAndTheAddress) {
  OpenFile* f = nullptr;
  ASSERT_EQ(openFileHold(sg, 11, &f), E_OK);
  f->mnodeLk.CleanMnodeToken();
  ctMetanodeGranted(f, lmRO, NodeAddr(2u));
  EXPECT_EQ(f->mnodeLk.ctMode, lmRO);
  EXPECT_EQ(f->mnodeLk.mnodeAddr, NodeAddr(2u));
  EXPECT_EQ(f->mnodeLk.addrFromGrant, 1);
  EXPECT_EQ(f->mnodeLk.status, lkValid);
  // Only an ro grant changes anything.
  f->mnodeLk.CleanMnodeToken();
  ctMetanodeGranted(f, lmWW, NodeAddr(2u));
  EXPECT_EQ(f->mnodeLk.mnodeAddr, NodeAddr(NODE_UNKNOWN));
  EXPECT_EQ(f->mnodeLk.status, lkInvalid);
  f->cacheObjReleM();
}

TEST_F(StatCache, StealWithStatCacheKeepsTheTokensAndWithoutGivesThemBack) {
  compactWith(12, [](OpenFile* f) { f->inodeLk.ctMode = lmRO; });
  EXPECT_EQ(StealOpenFileForTest(sg, FileUID{0, 12, 0}, true), E_OK);
  ASSERT_NE(entry(12), nullptr);
  EXPECT_EQ(entry(12)->inodeState.ctMode, lmRO);
  EXPECT_EQ(tokenCalls.load(), 0);
  EXPECT_EQ(StealOpenFileForTest(sg, FileUID{0, 12, 0}, false), E_OK);
  EXPECT_EQ(entry(12), nullptr);
  EXPECT_EQ(tokenCalls.load(), 1);
}

}  // namespace
