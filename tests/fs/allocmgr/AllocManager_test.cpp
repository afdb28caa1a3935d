// The allocation manager on a file system of the table in the test process
// that this node manages: its construction and lifecycle through the
// stripe group, the lists its regions go to, its node table and status
// record, its cursors, its handler reached through the RPC layer, and its
// dump.

#include "fs/allocmgr/AllocManager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "fs/allocmgr/AllocService.h"
#include "inode/FileSystem.h"
#include "tests/fs/allocmgr/FakeAllocClient.h"
#include "tests/fs/allocmgr/ServiceToSelf.h"
#include "tests/stripe/SGWorld.h"
#include "tests/support/DumpCapture.h"
#include "tests/support/Eventually.h"

namespace {

using sgtest::SGWorld;

constexpr int Regions = 8;

AllocFlags be(uint32_t v) {
  AllocFlags f;
  putBE32(&f, v);
  return f;
}

class AllocManagerTest : public SGWorld {
 protected:
  void SetUp() override {
    SGWorld::SetUp();
    node2_ = cc_->addNode(NodeAddr(2u), IpAddr(inet_addr("127.0.0.2")), "node2");
    node3_ = cc_->addNode(NodeAddr(3u), IpAddr(inet_addr("127.0.0.3")), "node3");
    sg_ = makeFS("fs1", 2);
    ASSERT_NE(sg_, nullptr);
    sg_->sgDesc.nAllocRegions = Regions;
    // Disk 0 holds data in group 3, disk 1 metadata in group 33 (bit 1).
    rec(sg_, 0).fgIndex = 3;
    rec(sg_, 0).holdsMetadata = 0;
    rec(sg_, 1).fgIndex = 33;
    rec(sg_, 1).holdsData = 0;
    sg_->mgrAddr = cc_->myAddr;
  }
  void TearDown() override {
    stopAllocManager(sg_);
    EXPECT_EQ(sg_->allocMgrNow(), nullptr);
    SGWorld::TearDown();
  }
  AllocManager* start() {
    EXPECT_EQ(startAllocManager(sg_), E_OK);
    return static_cast<AllocManager*>(sg_->allocMgrNow());
  }
  static std::vector<uint32_t> members(AllocManager* m, const AllocManagerList& l) {
    std::vector<uint32_t> v;
    for (uint32_t r = l.first; r != AMNoRegion; r = m->regions[r].next) v.push_back(r);
    return v;
  }

  // Recovered, for the configuration it has: requests are served at once.
  static void recovered(AllocManager* m) {
    m->recoveryState = RecoveryComplete;
    m->config = int32_t(m->sgP->sgDesc.configVersion);
  }
  // Region r (on a list) moved to the list its values give.
  static void place(AllocManager* m, uint32_t r, uint32_t status, uint32_t owner, int64_t free,
                    AMMask fgs) {
    AllocRegionInfo info{r, owner, free, free, be(status), fgs, fgs, 0};
    m->updateRegionStatusViaInfo(r, info, m->regions[r].cursorAccess);
  }

  StripeGroup* sg_ = nullptr;
  NodeInfo* node2_ = nullptr;
  NodeInfo* node3_ = nullptr;
};

TEST_F(AllocManagerTest, OnlyTheManagerMakesOneAndItStartsWithEveryRegionFailed) {
  sg_->mgrAddr = NodeAddr(2u);
  EXPECT_EQ(startAllocManager(sg_), E_NOT_LEADER);
  EXPECT_EQ(sg_->allocMgrNow(), nullptr);
  Errno err = E_OK;
  EXPECT_EQ(accessAllocManager(sg_, false, &err), nullptr);
  EXPECT_EQ(err, E_NOT_LEADER);

  sg_->mgrAddr = cc_->myAddr;
  // Regions the descriptor cannot hold fail the start; none yet make no
  // manager.
  sg_->sgDesc.nAllocRegions = -1;
  EXPECT_EQ(startAllocManager(sg_), E_METADATA);
  sg_->sgDesc.nAllocRegions = 0;
  EXPECT_EQ(startAllocManager(sg_), E_OK);
  EXPECT_EQ(sg_->allocMgrNow(), nullptr);
  sg_->sgDesc.nAllocRegions = Regions;
  AllocManager* m = start();
  ASSERT_NE(m, nullptr);
  // A second start keeps the one there.
  EXPECT_EQ(startAllocManager(sg_), E_OK);
  EXPECT_EQ(sg_->allocMgrNow(), m);

  EXPECT_EQ(members(m, m->failedList), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(m->nUnavail, Regions);
  EXPECT_EQ(m->nAvail + m->nAssigned + m->nFull, 0);
  for (int r = 0; r < Regions; r++) {
    EXPECT_EQ(getBE32(&m->regions[r].status), AllocFlagF) << r;
    EXPECT_EQ(m->regions[r].owner, AllocNoNode) << r;
  }
  EXPECT_EQ(m->startMsg, 1u);
  EXPECT_EQ(m->config, 4);
  EXPECT_EQ(m->maxDataFgs, 0x8u);
  EXPECT_EQ(m->maxMetaFgs, 0x2u);
  ASSERT_NE(m->nodes.find(uint32_t(NodeAddr(cc_->myAddr))), nullptr);
  EXPECT_EQ(m->nodes.find(uint32_t(NodeAddr(cc_->myAddr)))->state, NodeUnavailable);
  EXPECT_EQ(m->nNodes, 1);
  EXPECT_EQ(m->nUnavailNodes, 1);

  allocMStatus s;
  getAllocManagerStatus(sg_, &s);
  EXPECT_EQ(s.usableRegions, uint32_t(Regions));
  EXPECT_EQ(s.freeRegions, uint32_t(Regions));
  EXPECT_EQ(s.unassignedRegions, uint32_t(Regions));
  EXPECT_EQ(s.activeRegions, uint32_t(Regions));
  EXPECT_EQ(s.allocNodes, 1u);
  EXPECT_EQ(s.shipNodes, 0u);
  EXPECT_EQ(s.dataFgMask, 0x8u);
  EXPECT_EQ(s.metaFgMask, 0x2u);
}

TEST_F(AllocManagerTest, TheLastReleaseAfterShutdownDestroysIt) {
  ASSERT_NE(start(), nullptr);
  Errno err = E_OK;
  AllocManager* held = accessAllocManager(sg_, true, &err);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->useCount, 1);
  EXPECT_EQ(sg_->sgMgrData.opsInProgress(SGMgrOpAllocMgr), 1);

  // Shut down while held: no new access, the object stays for its holder.
  stopAllocManager(sg_);
  EXPECT_EQ(sg_->allocMgrNow(), held);
  EXPECT_EQ(held->recoveryState, RecoveryTerminated);
  EXPECT_EQ(accessAllocManager(sg_, true, &err), nullptr);
  EXPECT_EQ(err, E_NOT_LEADER);
  EXPECT_EQ(sg_->sgMgrData.opsInProgress(SGMgrOpAllocMgr), 1);

  releaseAllocManager(sg_, true);
  EXPECT_EQ(sg_->allocMgrNow(), nullptr);
  EXPECT_EQ(sg_->sgMgrData.opsInProgress(SGMgrOpAllocMgr), 0);
  EXPECT_EQ(accessAllocManager(sg_, false, &err), nullptr);
  EXPECT_EQ(err, E_NOT_LEADER);

  // Without a manager the status names one allocating node.
  allocMStatus s;
  getAllocManagerStatus(sg_, &s);
  EXPECT_EQ(s.allocNodes, 1u);
  EXPECT_EQ(s.usableRegions, 0u);
  // Not the manager: the operation is refused before the manager is asked.
  sg_->mgrAddr = NodeAddr(2u);
  EXPECT_EQ(accessAllocManager(sg_, true, &err), nullptr);
  EXPECT_EQ(err, E_NOT_LEADER);
  EXPECT_EQ(sg_->sgMgrData.opsInProgress(SGMgrOpAllocMgr), 0);
}

TEST_F(AllocManagerTest, ARegionGoesToTheListItsStatusAndOwnerName) {
  AllocManager* m = start();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->updateNode(2, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
  const struct Row {
    uint32_t status;
    uint32_t owner;
    const AllocManagerList* list;
    int32_t* counter;
  } rows[] = {
      {AllocFlagB | AllocFlagF | 7, 2, &m->brokenList, &m->nUnavail},
      {AllocFlagF | AllocFlagA | 7, 2, &m->failedList, &m->nUnavail},
      {AllocFlagA | 0x300 | 7, 2, &m->activeList, &m->nAssigned},
      {AllocFlagA | 0x300 | 7, AllocNoNode, &m->recoverList, &m->nAvail},
      {0x200 | 0x7 | 0x70, AllocNoNode, &m->unbalBlockList[1], &m->nAvail},
      {0x3 | 0x70, AllocNoNode, &m->dataBlockList[2], &m->nAvail},
      {0x60, AllocNoNode, &m->metaBlockList[5], &m->nAvail},
      {0x80 | 0x8, AllocNoNode, &m->metaBlockList[0], &m->nAvail},
      {AllocFlagD | AllocFlagC | 0x8, AllocNoNode, &m->fullList, &m->nFull},
  };
  ThMutexHolder h(&sg_->allocMgrMutex);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.status << " owner " << r.owner);
    const int32_t before = *r.counter, unavail = m->nUnavail;
    m->updateRegionStatus(5, be(r.status), r.owner);
    EXPECT_EQ(m->listOf(5), r.list);
    EXPECT_EQ(r.list->last, 5u);
    // Region 5 left the failed list it started on; the counter of its new
    // list rose, unless that is the failed list's.
    if (r.counter != &m->nUnavail) {
      EXPECT_EQ(*r.counter, before + 1);
    }
    EXPECT_LE(m->nUnavail, unavail);
    EXPECT_EQ(m->nodes.find(2)->regions, r.owner == 2 ? 1 : 0);
    // Back to failed for the next row.
    m->updateRegionStatus(5, be(AllocFlagF), AllocNoNode);
  }
  // Every region is on exactly one list.
  int32_t total = 0;
  for (const AllocManagerList* l :
       {&m->recoverList, &m->activeList, &m->fullList, &m->failedList, &m->brokenList})
    total += l->length;
  for (int i = 0; i < 7; i++) total += m->dataBlockList[i].length + m->metaBlockList[i].length;
  for (int i = 0; i < 3; i++) total += m->unbalBlockList[i].length;
  EXPECT_EQ(total, Regions);
  EXPECT_EQ(m->nUnavail + m->nAvail + m->nAssigned + m->nFull, Regions);
}

TEST_F(AllocManagerTest, TotalsFollowTheRegionsAndNeverGoBelowZero) {
  AllocManager* m = start();
  ASSERT_NE(m, nullptr);
  const struct Row {
    uint32_t region;
    int64_t data, meta;
    int64_t startData, startMeta;  // -1: as the row before left them
    int64_t totalData, totalMeta;
  } rows[] = {
      {0, 100, 40, 0, 0, 100, 40},
      {1, 30, 0, -1, -1, 130, 40},
      {0, 60, 50, -1, -1, 90, 50},
      // Totals that were lowered elsewhere do not go negative.
      {1, 0, 0, 10, 0, 0, 0},
      {0, 0, 0, -1, -1, 0, 0},
  };
  ThMutexHolder h(&sg_->allocMgrMutex);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "region " << r.region << " data " << r.data);
    if (r.startData >= 0) {
      m->freeData = r.startData;
      m->freeMeta = r.startMeta;
    }
    AllocRegionInfo info{};
    info.region = r.region;
    info.owner = AllocNoNode;
    info.freeData = r.data;
    info.freeMeta = r.meta;
    info.status = be(0x11);
    info.dataFgMask = 0x8;
    m->updateRegionStatusViaInfo(r.region, info, 0x4);
    EXPECT_EQ(m->freeData, r.totalData);
    EXPECT_EQ(m->freeMeta, r.totalMeta);
    EXPECT_EQ(m->regions[r.region].freeData, r.data);
    EXPECT_EQ(m->regions[r.region].cursorAccess, 0x4u);
    EXPECT_EQ(m->listOf(r.region), &m->dataBlockList[0]);
  }
}

TEST_F(AllocManagerTest, NodeEntriesStatesAndCounters) {
  AllocManager* m = start();
  ASSERT_NE(m, nullptr);
  ThMutexHolder h(&sg_->allocMgrMutex);
  // Addresses without an entry.
  // Too large, unknown, special, none, and node 2 of another cluster.
  for (uint32_t node : {4096u, 4097u, 9u, 0xFF800001u, AllocNoNode, 0x01000002u}) {
    EXPECT_EQ(m->updateNode(node, NodeAllocatable, false, true, 0, nullptr, 1), E_NOMEM) << node;
    EXPECT_EQ(m->nodes.find(node), nullptr) << node;
  }
  EXPECT_EQ(m->nNodes, 1);

  const allocCStatus cs{5, 1, 0x3, 0x4};
  const struct Row {
    int32_t managerState;
    int32_t state;
    bool set;
    int32_t regions;
    const allocCStatus* status;
    AMTime time;
    int32_t wantState, wantRegions;
    AMTime wantTime;
    int32_t nFree;
  } rows[] = {
      {RecoveryRequired, NodeRecovering, true, 3, nullptr, 7, NodeRecovering, 3, 7, 0},
      // In phase one a recovering node keeps its state but for 3 and 1.
      {RecoveryPhaseOne, NodeAllocatable, false, 1, &cs, 5, NodeRecovering, 4, 7, 5},
      {RecoveryPhaseOne, NodeRecoveryComplete, false, -1, nullptr, 9, NodeRecoveryComplete, 3, 9, 5},
      {RecoveryPhaseOne, NodeAllocShipping, false, 0, nullptr, 0, NodeRecoveryComplete, 3, 9, 5},
      {RecoveryComplete, NodeAllocShipping, false, 0, nullptr, 0, NodeAllocShipping, 3, 9, 5},
      {RecoveryComplete, NodeNoChange, true, 0, nullptr, 0, NodeAllocShipping, 0, 9, 5},
      {RecoveryComplete, NodeUnavailable, false, 0, nullptr, 0, NodeUnavailable, 0, 9, 5},
  };
  // Activity counts once a period.
  m->syncPeriod = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "state " << r.state << " in " << r.managerState);
    m->recoveryState = r.managerState;
    ASSERT_EQ(m->updateNode(2, r.state, true, r.set, r.regions, r.status, r.time), E_OK);
    const AllocManagerNode* n = m->nodes.find(2);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->state, r.wantState);
    EXPECT_EQ(n->regions, r.wantRegions);
    EXPECT_EQ(n->time, r.wantTime);
    EXPECT_EQ(m->nFree, r.nFree);
    // The state counters add up to the entries.
    EXPECT_EQ(m->nUnavailNodes + m->nRecovering + m->nAllocating + m->nShipping, m->nNodes);
  }
  EXPECT_EQ(m->nNodes, 2);
  EXPECT_EQ(m->nActiveNodes, 1);
  // A node of a larger number grows the table.
  ASSERT_EQ(m->updateNode(3, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
  EXPECT_GE(m->nodes.nSlots, 4);
  EXPECT_NE(m->nodes.find(2), nullptr);

  // Once recovered, the status record counts what the manager knows.
  m->recoveryState = RecoveryComplete;
  m->nPrior = 2;
  m->nPriorNodes = 1;
  m->freeData = 123;
  allocMStatus s;
  m->getAllocMStatusM(&s);
  EXPECT_EQ(s.usableRegions, 0u);  // all still failed
  EXPECT_EQ(s.freeRegions, 5u);
  EXPECT_EQ(s.unassignedRegions, 0u);
  EXPECT_EQ(s.activeRegions, 2u);
  EXPECT_EQ(s.allocNodes, 1u);
  EXPECT_EQ(s.activeNodes, 1u);
  EXPECT_EQ(s.freeData, 123);
}

// ---- Cursors.

class AllocMgrCursorTest : public AllocManagerTest {
 protected:
  void SetUp() override {
    AllocManagerTest::SetUp();
    m_ = start();
    ASSERT_NE(m_, nullptr);
    ThMutexHolder h(&sg_->allocMgrMutex);
    for (uint32_t node : {2u, 3u})
      ASSERT_EQ(m_->updateNode(node, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
    // Region 1 owned by node 2, region 2 by node 3.
    m_->updateRegionStatus(1, be(0x11), 2);
    m_->updateRegionStatus(2, be(0x11), 3);
  }
  Errno open(uint32_t node, int32_t disk, AMCursorId* id) {
    ThMutexHolder h(&sg_->allocMgrMutex);
    return m_->doOpenCursor(node, disk, AMKindData, AMSizeFull, 0x8, id);
  }
  Errno close(uint32_t node, AMCursorId id, bool keep) {
    AMTime t = 0;
    return m_->closeCursor(node, 0, id, keep, &t);
  }
  int32_t waits() {
    ThMutexHolder h(&sg_->allocMgrMutex);
    return m_->nCursorWaits;
  }

  AllocManager* m_ = nullptr;
};

TEST_F(AllocMgrCursorTest, TwoNodesShareASlotAndClosesKeepOrDropAccess) {
  AMCursorId a = 0, b = 0;
  ASSERT_EQ(open(2, -1, &a), E_OK);
  ASSERT_EQ(open(3, -1, &b), E_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, 0x10000u);  // check 1, slot 0
  const AMMask bit = amCursorBit(a);
  EXPECT_EQ(m_->cursors[0].users, 2);
  EXPECT_EQ(m_->nCursorsActive, 1);
  EXPECT_EQ(m_->regions[1].cursorAccess & bit, bit);
  EXPECT_EQ(m_->regions[2].cursorAccess & bit, bit);
  EXPECT_EQ(m_->regions[3].cursorAccess & bit, 0u);
  // A node's second open of the same search counts it once.
  ASSERT_EQ(open(2, -1, &a), E_OK);
  EXPECT_EQ(m_->cursors[0].users, 2);

  ASSERT_EQ(close(3, b, true), E_OK);
  EXPECT_EQ(m_->cursors[0].users, 1);
  EXPECT_EQ(m_->nodes.find(3)->cursorAccess & bit, bit);
  EXPECT_EQ(m_->nodes.find(3)->cursorsActive & bit, 0u);
  EXPECT_EQ(m_->regions[2].cursorAccess & bit, bit);
  EXPECT_EQ(m_->nCloseAccess, 1);

  m_->nodes.find(2)->state = NodeAllocShipping;
  m_->nShipping++;
  m_->nAllocating--;
  ASSERT_EQ(close(2, a, false), E_OK);
  EXPECT_EQ(m_->cursors[0].users, 0);
  EXPECT_EQ(m_->nCursorsActive, 0);
  EXPECT_EQ(m_->nodes.find(2)->cursorAccess & bit, 0u);
  EXPECT_EQ(m_->regions[1].cursorAccess & bit, 0u);
  EXPECT_EQ(m_->nodes.find(2)->state, NodeAllocatable);
  EXPECT_EQ(m_->nShipping, 0);

  // Closes that name no cursor, a cursor never opened, or a node without
  // an entry.
  const struct Row {
    uint32_t node;
    AMCursorId id;
    Errno rc;
  } rows[] = {
      {2, AMCursorNone, E_OK},  {2, AMCursorOpen, E_OK}, {2, 0x20000, E_BADF},
      {2, 0x10020, E_BADF},     {2, 0x10001, E_BADF},   {9, a, E_OK},
  };
  const int32_t reqs = m_->nCloseReqs, invalid = m_->nCloseInvalid, inactive = m_->nCloseInactive;
  for (const Row& r : rows) {
    const AMTime before = m_->amTime;
    AMTime t = 0;
    EXPECT_EQ(m_->closeCursor(r.node, 0, r.id, false, &t), r.rc) << std::hex << r.id;
    EXPECT_EQ(t, before + 1);
  }
  EXPECT_EQ(m_->nCloseReqs, reqs + 4);
  EXPECT_EQ(m_->nCloseInvalid, invalid + 3);
  EXPECT_EQ(m_->nCloseInactive, inactive + 1);
  // A node without an entry cannot open.
  AMCursorId none = 1;
  EXPECT_EQ(open(9, -1, &none), E_NOMEM);
  EXPECT_EQ(none, 0u);
}

TEST_F(AllocMgrCursorTest, TheThirtyThirdSearchWaitsUntilASlotFreesOrShutdown) {
  for (const bool byShutdown : {false, true}) {
    SCOPED_TRACE(byShutdown ? "shutdown" : "close");
    if (byShutdown) {
      stopAllocManager(sg_);
      m_ = start();
      ASSERT_NE(m_, nullptr);
      ThMutexHolder h(&sg_->allocMgrMutex);
      ASSERT_EQ(m_->updateNode(2, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
    }
    Errno err = E_OK;
    AllocManager* held = accessAllocManager(sg_, false, &err);
    ASSERT_EQ(held, m_);
    AMCursorId ids[AMCursorSlots];
    for (int i = 0; i < AMCursorSlots; i++) ASSERT_EQ(open(2, i, &ids[i]), E_OK) << i;
    EXPECT_EQ(m_->nCursorsActive, AMCursorSlots);
    EXPECT_EQ(m_->nOpenDisks, AMCursorSlots);

    std::atomic<bool> done{false};
    Errno waited = -1;
    AMCursorId got = 0;
    std::thread t([&] {
      waited = open(2, 100, &got);
      done = true;
    });
    // The search counts its wait under the mutex and waits without it.
    ASSERT_TRUE(eventually([&] { return waits() == 1; }));
    EXPECT_FALSE(done);
    if (byShutdown) {
      m_->shutdown();
    } else {
      // Slot 5 is the oldest free one once its only user closes it.
      ASSERT_EQ(close(2, ids[5], false), E_OK);
    }
    t.join();
    if (byShutdown) {
      EXPECT_EQ(waited, E_NOT_LEADER);
      EXPECT_EQ(got, 0u);
    } else {
      ASSERT_EQ(waited, E_OK);
      EXPECT_EQ(amCursorSlot(got), 5u);
      EXPECT_EQ(got >> 16, 2u);
      EXPECT_EQ(m_->cursors[5].disk, 100);
      // The old search's id names a slot given to another: 9.
      EXPECT_EQ(close(2, ids[5], false), E_BADF);
      EXPECT_EQ(close(2, got, false), E_OK);
    }
    releaseAllocManager(sg_, false);
  }
}

TEST_F(AllocMgrCursorTest, AccessMasksFollowTheFailureGroupsTried) {
  AMCursorId id = 0;
  ASSERT_EQ(open(2, -1, &id), E_OK);  // groups 0x8
  ThMutexHolder h(&sg_->allocMgrMutex);
  const AMMask bit = amCursorBit(id);
  AllocManagerNode* n = m_->nodes.find(2);
  // A region that now offers a wanted group is open to the cursor again.
  const struct Row {
    AMMask data, meta;
    bool cleared;
  } rows[] = {{0x1, 0x0, false}, {0x0, 0x8, true}, {0x18, 0x0, true}};
  for (const Row& r : rows) {
    m_->regions[1].cursorAccess = bit;
    m_->regions[1].dataFgs = r.data;
    m_->regions[1].metaFgs = r.meta;
    m_->checkRegionCursorAccess(1);
    EXPECT_EQ(m_->regions[1].cursorAccess == 0, r.cleared) << r.data << " " << r.meta;
    n->cursorAccess = bit;
    m_->checkNodeCursorAccess(2, r.data, r.meta);
    EXPECT_EQ(n->cursorAccess == 0, r.cleared) << r.data << " " << r.meta;
  }
  n->cursorAccess = 0x3;
  m_->updateNodeCursorAccess(2, 0x6);
  EXPECT_EQ(n->cursorAccess, 0x2u);
  n->cursorAccess = 0;
  m_->updateNodeCursorAccess(2, 0x6);
  EXPECT_EQ(n->cursorAccess, 0u);
}

// ---- The handler and the dump.

class AllocManagerMsgTest : public AllocManagerTest {
 protected:
  void SetUp() override {
    AllocManagerTest::SetUp();
    myNodeAddr = NodeAddr(cc_->myAddr);
    ASSERT_EQ(init_alm_comm(), E_OK);
    Errno made = E_OK;
    if (thePendMsgTab == nullptr) thePendMsgTab = new PendMsgTab(made);
    ASSERT_EQ(made, E_OK);
    setAllocManagerHandler(AllocManagerHandleMsg);
    sg_->fsP = FileSystem::newFileSystem(sg_);
    ASSERT_NE(sg_->fsP, nullptr);
    sg_->fsP->allocMapP = fakeMap();
    m_ = start();
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override {
    setAllocManagerHandler(nullptr);
    if (sg_->fsP != nullptr) sg_->fsP->allocMapP = nullptr;
    delete sg_->fsP;
    sg_->fsP = nullptr;
    AllocManagerTest::TearDown();
  }
  static std::vector<char> record(uint32_t type, std::vector<uint32_t> words) {
    return allocsvctest::record(type, words);
  }
  std::vector<char> body(std::vector<std::vector<char>> recs, size_t extra = 0) {
    return allocsvctest::body(sg_, recs, extra);
  }
  Errno send(uint8_t type, std::vector<char> b, std::vector<char>* reply) {
    return allocsvctest::send(cc_, type, b, reply);
  }

  // The handler only asks whether the file system has its map.
  SGAllocMap* fakeMap() { return reinterpret_cast<SGAllocMap*>(&fakeMap_); }

  int fakeMap_ = 0;
  AllocManager* m_ = nullptr;
};

TEST_F(AllocManagerMsgTest, CursorMessagesAreAnsweredRecordByRecord) {
  AMCursorId id = 0;
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    ASSERT_EQ(m_->doOpenCursor(uint32_t(NodeAddr(cc_->myAddr)), -1, AMKindMeta, AMSizeSub, 0x2, &id), E_OK);
  }
  const struct Row {
    const char* what;
    uint8_t msg;
    std::vector<std::vector<char>> recs;
    size_t extra;
    std::vector<Errno> errs;
  } rows[] = {
      {"close then unknown", 17, {record(17, {id, 1}), record(99, {0, 0})}, 0, {E_OK, E_INVAL}},
      {"stale id", 17, {record(17, {id + 0x10000, 0})}, 0, {E_BADF}},
      {"open cursor", 16, {record(16, {0, 0})}, 0, {E_INVAL}},
      {"a short record", 17, {record(17, {id})}, 0, {E_INVAL}},
      {"15 bytes behind the id", 17, {}, 15, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<char> reply;
    ASSERT_EQ(send(r.msg, body(r.recs, r.extra), &reply), E_OK);
    ASSERT_EQ(reply.size(), 24 * r.errs.size());
    for (size_t i = 0; i < r.errs.size(); i++) {
      const char* rep = reply.data() + 24 * i;
      EXPECT_EQ(rd32(rep), rd32(r.recs[i].data()));
      EXPECT_EQ(rd32(rep + 4), 24u);
      EXPECT_EQ(Errno(int32_t(rd32(rep + 16))), r.errs[i]);
    }
  }
  // The close kept this node's access but dropped it from the users.
  EXPECT_EQ(m_->cursors[0].users, 0);
  EXPECT_NE(m_->nodes.find(uint32_t(NodeAddr(cc_->myAddr)))->cursorAccess & amCursorBit(id), 0u);

  // Without the map, and on a node that does not manage the file system.
  sg_->fsP->allocMapP = nullptr;
  EXPECT_EQ(send(17, body({record(17, {id, 0})}), nullptr), E_CANCELED);
  sg_->fsP->allocMapP = fakeMap();
  sg_->mgrAddr = NodeAddr(2u);
  EXPECT_EQ(send(17, body({record(17, {id, 0})}), nullptr), E_NOT_LEADER);
  sg_->mgrAddr = cc_->myAddr;
  // Shut down: 231.
  Errno err = E_OK;
  ASSERT_NE(accessAllocManager(sg_, false, &err), nullptr);
  m_->shutdown();
  EXPECT_EQ(send(17, body({record(17, {id, 0})}), nullptr), E_NOT_LEADER);
  releaseAllocManager(sg_, false);
  EXPECT_EQ(sg_->allocMgrNow(), nullptr);
}

// Every type the manager serves, from an incarnation of the sender that has
// failed since (248) or sent to a node that does not manage the file system
// (231): refused before any record is read, nothing answered or applied.
TEST_F(AllocManagerMsgTest, EveryTypeFromAFailedSenderOrOffTheManagerIsRefusedUnapplied) {
  const std::string before = captureDump([] { AllocMgrDump(1); });
  const uint8_t types[] = {3, 4, 5, 6, 7, 8, 9, 10, 16, 17};
  const struct Row {
    const char* what;
    bool failed;
    bool manager;
    Errno result;
  } rows[] = {{"failed sender", true, true, E_NOT_A_MEMBER}, {"not the manager", false, false, E_NOT_LEADER}};
  for (const Row& r : rows)
    for (uint8_t type : types) {
      SCOPED_TRACE(std::string(r.what) + " type " + std::to_string(type));
      sg_->mgrAddr = r.manager ? cc_->myAddr : NodeAddr(2u);
      std::vector<char> b = body({record(type, std::vector<uint32_t>(18, 1))});
      RpcContext ctx;
      ctx.ccP = cc_;
      ctx.hdr.msg_type = type;
      ctx.hdr.msg_len = uint32_t(b.size());
      ctx.hdr.sender_addr = NodeAddr(cc_->myAddr);
      ctx.incarnation.init(cc_, cc_->myAddr);
      if (r.failed) ctx.incarnation.failureCount = 0xFFFF;
      EXPECT_EQ(AllocManagerHandleMsg(&ctx, b.data()), r.result);
      EXPECT_FALSE(ctx.replied);
      EXPECT_EQ(sg_->sgMgrData.opsInProgress(SGMgrOpAllocMgr), 0);
      EXPECT_EQ(sg_->sgMgrData.opsInProgress(SGMgrOpRegionUpdate), 0);
    }
  sg_->mgrAddr = cc_->myAddr;
  EXPECT_EQ(captureDump([] { AllocMgrDump(1); }), before);
}

TEST_F(AllocManagerTest, TheDumpPrintsWhileTheMutexIsHeldElsewhere) {
  AllocManager* m = start();
  ASSERT_NE(m, nullptr);
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    ASSERT_EQ(m->updateNode(2, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
    m->updateRegionStatus(3, be(0x11), 2);
    AMCursorId id = 0;
    ASSERT_EQ(m->doOpenCursor(2, -1, AMKindData, AMSizeFull, 0x8, &id), E_OK);
  }
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    ThMutexHolder h(&sg_->allocMgrMutex);
    holding = true;
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  const std::string all = captureDump([] { AllocMgrDump(1); });
  release = true;
  holder.join();
  for (const char* line :
       {"\nAllocation Manager for stripe group ", "  RecoveryRequired at ",
        "  Regions: total 8 avail 0 unavail 7 assign 1 full 0\n", "Failed: first 0 last 7 count 7 of 7\n",
        "Active: first 3 last 3 count 1 of 1\n", "Data[0]: first -1 last -1 count 0 of 0\n",
        "Unbal[2]: first -1 last -1 count 0 of 0\n", " stat .........10100 ",
        "\nNodes: nNodes 2 ", "  Node[2]: ", " Allocatable nReg 1 ",
        "  nCursorsActive 1 max 1/32 maxInUse 1\n", "  cursorId 0x10000 mask 0x00000001 act 1 disk -1 type data size full blocks fg 0x00000008\n"})
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  EXPECT_EQ(all.find("Missing Regions"), std::string::npos) << all;
  // Level 0 has no region lines.
  const std::string brief = captureDump([] { AllocMgrDump(0); });
  EXPECT_EQ(brief.find("  regNo "), std::string::npos);
  EXPECT_NE(brief.find("Failed: first 0 last 7 count 7 of 7\n"), std::string::npos);

  // A region taken off every list is missed by the walk.
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    m->failedList.dequeueItem(m->regions, 4);
    const std::string lost = captureDump([] { AllocMgrDump(0); });
    EXPECT_NE(lost.find("!!! Missing Regions! 8 regions != 7 counted !!!\n"), std::string::npos)
        << lost;
    m->failedList.append(m->regions, 4);
  }
}

}  // namespace

// ---- Region assignment and updates.

TEST_F(AllocManagerTest, TheBestRegionHasTheMostWantedGroupsThenTheMostFreeSpace) {
  AllocManager* m = start();
  ASSERT_NE(m, nullptr);
  ThMutexHolder h(&sg_->allocMgrMutex);
  const struct Row {
    const char* what;
    std::vector<std::pair<AMMask, int64_t>> regs;  // regions 0, 1, ... in list order
    AMMask mask;
    uint32_t want;
  } rows[] = {
      {"more groups win over more space", {{0x1, 900}, {0x3, 100}}, 0x7, 1},
      {"equal groups: more free space", {{0x3, 100}, {0x5, 300}}, 0x7, 1},
      {"a tie keeps the earlier", {{0x3, 300}, {0x5, 300}}, 0x7, 0},
      {"the walk stops at the first full match", {{0x7, 1}, {0x7, 900}}, 0x7, 0},
      {"free space compares as its low word", {{0x1, 0x100000001}, {0x1, 2}}, 0x3, 1},
      {"no group in common", {{0x8, 900}}, 0x7, AMNoRegion},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (uint32_t i = 0; i < r.regs.size(); i++)
      place(m, i, 0x7, AllocNoNode, r.regs[i].second, r.regs[i].first);
    ASSERT_EQ(m->dataBlockList[6].length, int(r.regs.size()));
    EXPECT_EQ(m->findBestItem(&m->dataBlockList[6], AMCursorNone, true, r.mask, 0x7), r.want);
    // Back where they came from; the winner is on no list.
    for (uint32_t i = 0; i < r.regs.size(); i++) {
      if (i == r.want)
        m->updateAndEnqueueRegion(i, false, be(AllocFlagF), AllocNoNode, 0, 0, 0, 0, 0);
      else
        m->updateRegionStatus(i, be(AllocFlagF), AllocNoNode);
    }
  }
  // Under a cursor a region that fails the test is marked tried and is
  // skipped by the next search, until an update brings wanted groups.
  AMCursorId id = 0;
  ASSERT_EQ(m->updateNode(2, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
  ASSERT_EQ(m->doOpenCursor(2, -1, AMKindData, AMSizeFull, 0x1, &id), E_OK);
  place(m, 0, 0x7, AllocNoNode, 10, 0x8);
  EXPECT_EQ(m->findBestItem(&m->dataBlockList[6], id, true, 0x1, 0x7), AMNoRegion);
  EXPECT_NE(m->regions[0].cursorAccess & amCursorBit(id), 0u);
  place(m, 0, 0x7, AllocNoNode, 10, 0x9);
  EXPECT_EQ(m->findBestItem(&m->dataBlockList[6], id, true, 0x1, 0x7), AMNoRegion);
  m->checkRegionCursorAccess(0);
  EXPECT_EQ(m->findBestItem(&m->dataBlockList[6], id, true, 0x1, 0x7), 0u);
}

TEST_F(AllocManagerTest, RegionRequests) {
  AllocManager* m = start();
  ASSERT_NE(m, nullptr);
  const uint32_t me = uint32_t(NodeAddr(cc_->myAddr));
  AllocRegionInfo got[AllocMaxRegionsPerMsg];
  auto request = [&](uint32_t node, AMCursorId cursor, int kind, int size, uint32_t max,
                     int32_t disk, int* n, uint32_t* ship, AMCursorId* cursorOut = nullptr) {
    AMTime t = 0;
    AMCursorId c = 0;
    const Errno rc = m->requestRegion(node, 1, cursor, AllocNoNode, kind, size, 0, disk, max, &t,
                                      &c, ship, n, got);
    if (cursorOut != nullptr) *cursorOut = c;
    return rc;
  };
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    recovered(m);
    m->maxDataFgs = 0x7;
    // Region 0 at data level 6 with every group, 1 at level 7 with one.
    place(m, 0, 0x6, AllocNoNode, 500, 0x7);
    place(m, 1, 0x7, AllocNoNode, 50, 0x1);
    // 2 on the metadata list, 3 failed under node 3.
    place(m, 2, 0x30 | 0x80, AllocNoNode, 70, 0x7);
    ASSERT_EQ(m->updateNode(me, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
  }
  int n = 0;
  uint32_t ship = 0;
  const struct Bad {
    const char* what;
    AMCursorId cursor;
    int kind, size;
    int32_t disk;
    Errno want;
  } bad[] = {
      {"kind", 0, 3, AMSizeFull, -1, E_INVAL},
      {"size", 0, AMKindData, 3, -1, E_INVAL},
      {"a disk the file system lacks", 0, AMKindDisk, AMSizeFull, 2, E_INVAL},
      {"a negative disk other than any", 0, AMKindDisk, AMSizeFull, -2, E_INVAL},
      {"a cursor never opened", 0x10005, AMKindData, AMSizeFull, -1, E_BADF},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(request(me, b.cursor, b.kind, b.size, 1, b.disk, &n, &ship), b.want) << b.what;
    EXPECT_EQ(n, 0) << b.what;
  }
  EXPECT_EQ(m->nRegionInvalid, 1);

  // A data request takes the higher level first, though it has fewer of
  // the wanted groups.
  ASSERT_EQ(request(me, 0, AMKindData, AMSizeFull, 1, -1, &n, &ship), E_OK);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(got[0].region, 1u);
  EXPECT_EQ(got[0].owner, me);
  EXPECT_NE(getBE32(&got[0].status) & AllocFlagA, 0u);
  ASSERT_EQ(request(me, 0, AMKindData, AMSizeFull, 1, -1, &n, &ship), E_OK);
  EXPECT_EQ(got[0].region, 0u);
  // A metadata request for subblocks finds region 2.
  ASSERT_EQ(request(me, 0, AMKindMeta, AMSizeSub, 1, -1, &n, &ship), E_OK);
  EXPECT_EQ(got[0].region, 2u);
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    EXPECT_EQ(m->activeList.length, 3);
    EXPECT_EQ(m->nodes.find(me)->regions, 3);
  }

  // Nothing left: 11 while regions are failed, 28 once none is, and the
  // allocations shipped to a node that can take them, round the table.
  EXPECT_EQ(request(me, 0, AMKindData, AMSizeFull, 1, -1, &n, &ship), E_AGAIN);
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    for (uint32_t r = 3; r < Regions; r++) place(m, r, 0, AllocNoNode, 0, 0);
  }
  EXPECT_EQ(request(me, 0, AMKindData, AMSizeFull, 1, -1, &n, &ship), E_NOSPC);
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    ASSERT_EQ(m->updateNode(2, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
    ASSERT_EQ(m->updateNode(3, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
  }
  std::vector<uint32_t> targets;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(request(me, 0, AMKindData, AMSizeFull, 1, -1, &n, &ship), E_ALLOC_SHIP);
    targets.push_back(ship);
  }
  EXPECT_EQ(targets, (std::vector<uint32_t>{2, 3, 2}));
  EXPECT_EQ(m->nodes.find(me)->state, NodeAllocShipping);
  // A maximum of 0 takes nothing and goes on to the ship target.
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    place(m, 5, 0x7, AllocNoNode, 50, 0x1);
  }
  EXPECT_EQ(request(me, 0, AMKindData, AMSizeFull, 0, -1, &n, &ship), E_ALLOC_SHIP);
  EXPECT_EQ(n, 0);

  // Shut down: 231.
  Errno err = E_OK;
  ASSERT_NE(accessAllocManager(sg_, false, &err), nullptr);
  m->shutdown();
  EXPECT_EQ(request(me, 0, AMKindData, AMSizeFull, 1, -1, &n, &ship), E_NOT_LEADER);
  releaseAllocManager(sg_, false);
}

TEST_F(AllocManagerTest, RegionsPerRequestFollowTheCandidatesAndTheNodes) {
  cc_->addNode(NodeAddr(4u), IpAddr(inet_addr("127.0.0.4")), "node4");
  const struct Row {
    int regions;
    std::vector<uint32_t> nodes;
    uint32_t max;
    int want;
  } rows[] = {
      {100, {1, 2, 3, 4}, 128, 6},    // 100 / (4 nodes × 4)
      {100, {1}, 3, 3},               // the request's maximum
      {10, {1, 2, 3, 4}, 128, 1},     // at least one
      {600, {1}, 1000, 128},          // no more than a reply holds
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.regions << " regions, " << r.nodes.size() << " nodes");
    sg_->sgDesc.nAllocRegions = r.regions;
    AllocManager* m = start();
    ASSERT_NE(m, nullptr);
    {
      ThMutexHolder h(&sg_->allocMgrMutex);
      recovered(m);
      for (uint32_t node : r.nodes)
        ASSERT_EQ(m->updateNode(node, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
      for (int i = 0; i < r.regions; i++) place(m, uint32_t(i), 0x7, AllocNoNode, 10, 0x8);
    }
    AllocRegionInfo got[AllocMaxRegionsPerMsg];
    int n = -1;
    uint32_t ship = 0;
    AMTime t = 0;
    AMCursorId c = 0;
    ASSERT_EQ(m->requestRegion(2, 1, 0, AllocNoNode, AMKindData, AMSizeFull, 0, -1, r.max, &t, &c,
                               &ship, &n, got),
              E_OK);
    EXPECT_EQ(n, r.want);
    stopAllocManager(sg_);
    ASSERT_EQ(sg_->allocMgrNow(), nullptr);
  }
}

TEST_F(AllocManagerTest, ARecoveryRequestInPhaseTwoWithNothingToRecoverMovesOn) {
  AllocManager* m = start();
  ASSERT_NE(m, nullptr);
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    recovered(m);
    m->recoveryState = RecoveryPhaseTwo;
    // Region 0 owned by node 2, the others still failed and unowned.
    place(m, 0, 0x7, 2, 10, 0x8);
  }
  AllocRegionInfo got[AllocMaxRegionsPerMsg];
  int n = -1;
  uint32_t ship = 0;
  AMTime t = 0;
  AMCursorId c = 0;
  ASSERT_EQ(m->requestRegion(2, 1, 0, AllocNoNode, AMKindRecovery, AMSizeFull, 0, -1, 0, &t, &c,
                             &ship, &n, got),
            E_OK);
  EXPECT_EQ(n, 0);
  ThMutexHolder h(&sg_->allocMgrMutex);
  EXPECT_EQ(m->recoveryState, RecoveryPhaseThree);
  // The failed regions nobody claimed wait on recoverList for the next
  // owner to recover them.
  EXPECT_EQ(m->failedList.length, 0);
  EXPECT_EQ(m->recoverList.length, Regions - 1);
  EXPECT_EQ(getBE32(&m->regions[3].status), AllocFlagA);
  EXPECT_EQ(m->regions[0].owner, 2u);
}

TEST_F(AllocManagerTest, Queries) {
  AllocManager* m = start();
  ASSERT_NE(m, nullptr);
  node2_->status.store(NodeUp);
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    recovered(m);
    place(m, 0, AllocFlagB, AllocNoNode, 0, 0);                // broken, unowned
    place(m, 1, 0x7 | AllocFlagP, 3, 10, 0x8);                 // node 3's, under revoke
    place(m, 2, 0x7, 2, 20, 0x8);                              // node 2's
  }
  const uint32_t ask[] = {0, 1, 2, 99};
  AllocRegionInfo out[4];
  AMTime t = 0;
  EXPECT_EQ(m->queryRegions(3, 1, 4, ask, &t, out), E_INVAL);
  // The broken region goes to the node that asks, B cleared, to recover.
  EXPECT_EQ(out[0].owner, 3u);
  EXPECT_EQ(getBE32(&out[0].status) & (AllocFlagA | AllocFlagB), AllocFlagA);
  // Its own region under revoke reads as unknown.
  EXPECT_EQ(out[1].owner, AllocNoNode);
  EXPECT_EQ(out[1].freeData, 0);
  EXPECT_EQ(out[2].owner, 2u);
  EXPECT_EQ(out[2].freeData, 20);
  EXPECT_EQ(out[3].region, 99u);
  EXPECT_EQ(out[3].owner, AllocNoNode);
  ThMutexHolder h(&sg_->allocMgrMutex);
  EXPECT_EQ(m->nodes.find(3)->state, NodeAllocatable);
  EXPECT_EQ(m->nQueryGiven, 1);
  EXPECT_EQ(m->nQueryOthers, 1);
}

TEST_F(AllocManagerTest, AFailedOwnersRegionsWaitForItsRecovery) {
  AllocManager* m = start();
  ASSERT_NE(m, nullptr);
  ThMutexHolder h(&sg_->allocMgrMutex);
  recovered(m);
  AMCursorId id = 0;
  ASSERT_EQ(m->updateNode(2, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
  ASSERT_EQ(m->doOpenCursor(2, -1, AMKindData, AMSizeFull, 0x8, &id), E_OK);
  place(m, 0, 0x7, 2, 10, 0x8);
  place(m, 1, 0x7, 2, 10, 0x8);
  node2_->status.store(NodeDown);
  // Node 2 is not up: its region is failed under it, the node unavailable
  // and its cursor closed.
  EXPECT_EQ(m->checkForFailedNode(0, false, false), E_AGAIN);
  EXPECT_EQ(getBE32(&m->regions[0].status) & AllocFlagF, AllocFlagF);
  EXPECT_EQ(m->regions[0].owner, 2u);
  EXPECT_EQ(m->nodes.find(2)->state, NodeUnavailable);
  EXPECT_EQ(m->nodes.find(2)->cursorsActive, 0u);
  EXPECT_EQ(m->cursors[amCursorSlot(id)].users, 0);
  // Its recovery reclaims both: unowned, to be recovered, and the manager
  // back to handing them out first.
  const uint32_t recovered2 = 2;
  m->doRecoveredNodes(1, &recovered2);
  EXPECT_EQ(m->checkForFailedNode(0, false, false), E_OK);
  for (uint32_t r : {0u, 1u}) {
    EXPECT_EQ(m->regions[r].owner, AllocNoNode) << r;
    EXPECT_EQ(getBE32(&m->regions[r].status) & (AllocFlagA | AllocFlagF), AllocFlagA) << r;
  }
  EXPECT_EQ(m->recoverList.length, 2);
  EXPECT_EQ(m->recoveryState, RecoveryPhaseTwo);
  // Forced: an up owner is taken as failed too.
  node3_->status.store(NodeUp);
  place(m, 2, 0x7, 3, 10, 0x8);
  EXPECT_EQ(m->checkForFailedNode(2, false, false), E_OK);
  EXPECT_EQ(m->checkForFailedNode(2, true, false), E_AGAIN);
}

TEST_F(AllocManagerTest, RegionUpdates) {
  AllocManager* m = start();
  ASSERT_NE(m, nullptr);
  // Entries as a node sends them: the region, d, a zero word, d records.
  auto entry = [](uint32_t r, uint32_t owner, uint32_t status, int64_t free, AMMask fgs, int d) {
    std::vector<char> e(48 + 16 * d, 0);
    AllocRegionInfo info{r, owner, free, free, be(status), fgs, fgs, 0};
    memcpy(e.data(), &info, sizeof info);
    const int32_t dd = d;
    memcpy(e.data() + 40, &dd, 4);
    return e;
  };
  auto update = [&](uint32_t node, std::vector<std::vector<char>> entries,
                    std::vector<int32_t>* errs) {
    std::vector<char> all;
    for (auto& e : entries) all.insert(all.end(), e.begin(), e.end());
    errs->assign(entries.size(), -1);
    allocMStatus ms{};
    AMTime t = 0;
    return m->updateRegion(node, 9, allocMsgTypeUpdateRegion, allocCStatus{2, 0, 0, 0},
                           int(entries.size()), 1, all.data(), int(all.size()), errs->data(), &ms,
                           &t);
  };
  std::vector<int32_t> errs;
  // Before the first recovery nothing is applied.
  EXPECT_EQ(update(2, {entry(0, 2, 0x7, 10, 0x8, 0)}, &errs), E_OK);
  EXPECT_EQ(errs, (std::vector<int32_t>{0}));
  EXPECT_EQ(m->regions[0].owner, AllocNoNode);

  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    recovered(m);
    place(m, 0, 0x7, 2, 10, 0x8);
    place(m, 1, 0x7 | AllocFlagP, 2, 10, 0x8);
    place(m, 2, 0x7, 3, 10, 0x8);
    place(m, 3, 0x7 | AllocFlagA, 2, 10, 0x8);
    place(m, 4, 0x7, 2, 10, 0x8);
  }
  const struct Row {
    const char* what;
    std::vector<char> e;
    Errno err;
    uint32_t owner, status;
    int64_t free;
  } rows[] = {
      // B from the owner that keeps the region is dropped.
      {"kept, with new space", entry(0, 2, 0x6 | AllocFlagB, 40, 0x8, 2), E_OK, 2, 0x6, 40},
      {"released under revoke: the owner stays", entry(1, AllocNoNode, 0x5, 30, 0x8, 0), E_OK, 2,
       0x5 | AllocFlagP, 30},
      {"another node's region", entry(2, 2, 0x7, 99, 0x8, 1), E_ACCES, 3, 0x7, 10},
      {"released: its flags cleared", entry(3, AllocNoNode, 0x7 | AllocFlagA | AllocFlagD, 5, 0x8, 0),
       E_OK, AllocNoNode, 0x7, 5},
      {"a region the manager does not have", entry(99, 2, 0x7, 5, 0x8, 0), E_INVAL, AllocNoNode, 0,
       0},
      // A hostile node's figures: the totals are never carried past 64
      // bits nor made of negative counts.
      {"figures that would overflow the totals", entry(0, 2, 0x6, INT64_MAX, 0x8, 0), E_INVAL, 2,
       0x6, 40},
      {"negative figures", entry(0, 2, 0x6, -7, 0x8, 0), E_INVAL, 2, 0x6, 40},
      {"for a third node", entry(0, 3, 0x6, 40, 0x8, 0), E_ACCES, 2, 0x6, 40},
      {"released broken: nothing to offer", entry(0, AllocNoNode, 0x7 | AllocFlagB, 40, 0x8, 0),
       E_OK, AllocNoNode, AllocFlagB, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // With a good entry behind it, which is applied all the same.
    const Errno rc = update(2, {r.e, entry(4, 2, 0x7, 1, 0x8, 0)}, &errs);
    EXPECT_EQ(rc, r.err);
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(Errno(errs[0]), r.err);
    EXPECT_EQ(errs[1], 0);
    uint32_t regNo;
    memcpy(&regNo, r.e.data(), 4);
    if (regNo >= Regions) continue;
    ThMutexHolder h(&sg_->allocMgrMutex);
    EXPECT_EQ(m->regions[regNo].owner, r.owner);
    EXPECT_EQ(getBE32(&m->regions[regNo].status), r.status);
    EXPECT_EQ(m->regions[regNo].freeData, r.free);
  }
  ThMutexHolder h(&sg_->allocMgrMutex);
  // Released regions go to the list of their space; the node's figures
  // come with the message.
  EXPECT_EQ(m->listOf(3), &m->dataBlockList[6]);
  EXPECT_EQ(m->listOf(0), &m->brokenList);
  // The totals are what the regions sum to.
  int64_t data = 0, meta = 0;
  for (uint32_t r = 0; r < Regions; r++) {
    data += m->regions[r].freeData;
    meta += m->regions[r].freeMeta;
  }
  EXPECT_EQ(m->freeData, data);
  EXPECT_EQ(m->freeMeta, meta);
  EXPECT_EQ(m->nodes.find(2)->freeRegions, 2u);
  EXPECT_EQ(m->nodes.find(2)->time, 9u);
  EXPECT_EQ(m->nUpdateBroken, 1);
}

// ---- Recovery, with this process as the only node that has fs1 open:
// the begin-recovery goes to this node's client, whose first phase
// reports its regions to the manager as a node does.

allocsvctest::FakeClient* recoveryClient = nullptr;
AllocClientOps* findRecoveryClient(StripeGroup*) { return recoveryClient; }

class AllocManagerRecoveryTest : public AllocManagerMsgTest {
 protected:
  void SetUp() override {
    AllocManagerMsgTest::SetUp();
    me_ = uint32_t(NodeAddr(cc_->myAddr));
    client_.mgr = me_;
    setAllocClientFinder(findRecoveryClient);
  }
  void TearDown() override {
    setAllocClientFinder(nullptr);
    recoveryClient = nullptr;
    AllocManagerMsgTest::TearDown();
  }
  // The node's report (message 6) of the regions it holds, as owner.
  Errno report(std::vector<uint32_t> regs) {
    std::vector<uint32_t> w = {2, 0, 0, 0, uint32_t(regs.size()), 0};
    for (uint32_t r : regs) {
      const std::vector<uint32_t> e = {r, me_, 10, 0, 10, 0, getBE32Word(0x7), 0x8, 0x8, 0, 0, 0};
      w.insert(w.end(), e.begin(), e.end());
    }
    std::vector<char> reply;
    const Errno rc = send(allocMsgTypeRecoverRegion,
                          body({record(allocMsgTypeRecoverRegion, w)}), &reply);
    if (rc != E_OK) return rc;
    return reply.size() >= 24 ? Errno(int32_t(rd32(reply.data() + 16))) : E_INVAL;
  }
  // A status word as it travels: big-endian whatever the host.
  static uint32_t getBE32Word(uint32_t v) {
    AllocFlags f = be(v);
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
  }

  allocsvctest::FakeClient client_;
  uint32_t me_ = 0;
};

TEST_F(AllocManagerRecoveryTest, TheNodesReportsRebuildTheOwners) {
  // No node answers: state 0 again and 218; the next request tries again.
  EXPECT_EQ(m_->recover(), E_TOO_MANY_UNAVAIL);
  EXPECT_EQ(m_->recoveryState, RecoveryRequired);
  recoveryClient = &client_;
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    // Region 5 was given up with D: phase one reclaims it.
    m_->updateRegionStatus(5, be(AllocFlagF | AllocFlagD), AllocNoNode);
  }
  Errno reported = E_CANCELED;
  client_.onPhase1 = [&](uint32_t) { reported = report({3}); };
  ASSERT_EQ(m_->recover(), E_OK);
  EXPECT_EQ(reported, E_OK);
  EXPECT_NE(client_.calls.find("phase1 phase2 "), std::string::npos) << client_.calls;
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    EXPECT_EQ(m_->recoveryState, RecoveryPhaseTwo);
    EXPECT_EQ(m_->regions[3].owner, me_);
    EXPECT_EQ(m_->listOf(3), &m_->activeList);
    EXPECT_EQ(members(m_, m_->recoverList), (std::vector<uint32_t>{5}));
    EXPECT_EQ(getBE32(&m_->regions[5].status), AllocFlagA);
    EXPECT_EQ(m_->failedList.length, Regions - 2);
    const AllocManagerNode* n = m_->nodes.find(me_);
    EXPECT_EQ(n->state, NodeAllocatable);
    EXPECT_EQ(n->freeRegions, 3u);  // the reply's status of the node
    EXPECT_EQ(n->regions, 1);
  }

  // A configuration change keeps the owners and runs recovery again, every
  // region to be recovered by its next owner.
  sg_->sgDesc.configVersion++;
  client_.onPhase1 = nullptr;
  AllocRegionInfo got[AllocMaxRegionsPerMsg];
  int n = 0;
  uint32_t ship = 0;
  AMTime t = 0;
  AMCursorId c = 0;
  EXPECT_EQ(m_->requestRegion(me_, 1, 0, AllocNoNode, AMKindRecovery, AMSizeFull, 0, -1, 1, &t,
                              &c, &ship, &n, got),
            E_OK);
  ThMutexHolder h(&sg_->allocMgrMutex);
  EXPECT_EQ(m_->nConfigChanges, 1);
  EXPECT_EQ(m_->config, int32_t(sg_->sgDesc.configVersion));
  EXPECT_GE(m_->recoveryState, RecoveryPhaseTwo);
  EXPECT_EQ(m_->regions[3].owner, me_);
  for (uint32_t r = 0; r < Regions; r++)
    EXPECT_NE(getBE32(&m_->regions[r].status) & AllocFlagA, 0u) << r;
}

TEST_F(AllocManagerRecoveryTest, ANodeFailedWhileItRecoversIsNotMadeAllocatable) {
  recoveryClient = &client_;
  client_.onPhase1 = [&](uint32_t) {
    ThMutexHolder h(&sg_->allocMgrMutex);
    m_->markNodeFailed(me_);
  };
  // Its answer comes from a node no longer recovering: the broadcast failed.
  EXPECT_EQ(m_->recover(), E_CANCELED);
  ThMutexHolder h(&sg_->allocMgrMutex);
  EXPECT_EQ(m_->recoveryState, RecoveryRequired);
  EXPECT_EQ(m_->nodes.find(me_)->state, NodeUnavailable);
  EXPECT_EQ(m_->nNodeFailures, 1);
}

TEST_F(AllocManagerMsgTest, RegionMessagesAreAnsweredAtTheirLengths) {
  const uint32_t me = uint32_t(NodeAddr(cc_->myAddr));
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    recovered(m_);
    for (uint32_t r = 0; r < 3; r++) place(m_, r, 0x7, AllocNoNode, 10, 0x8);
    ASSERT_EQ(m_->updateNode(me, NodeAllocatable, false, true, 0, nullptr, 1), E_OK);
  }
  uint32_t kindSize;
  const uint16_t ks[2] = {AMKindData, AMSizeFull};
  memcpy(&kindSize, ks, 4);
  const std::vector<char> region = record(3, {0, kindSize, 0, 2, uint32_t(-1), AllocNoNode});
  const struct Row {
    const char* what;
    std::vector<std::vector<char>> recs;
    std::vector<uint32_t> lengths;
    std::vector<Errno> errs;
  } rows[] = {
      // Three regions free and one node: one region a request.
      {"a region request and an unknown record", {region, record(99, {0, 0})}, {32 + 40, 24},
       {E_OK, E_INVAL}},
      {"a query of two", {record(4, {2, 0, 1})}, {24 + 2 * 40}, {E_OK}},
      {"an update of none", {record(7, {0, 0, 0, 0, 0, 0})}, {80}, {E_OK}},
      {"inode segments without the server's table", {record(10, {0})}, {24}, {E_CANCELED}},
      {"a query past its record", {record(4, {3, 0})}, {24}, {E_INVAL}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<char> reply;
    ASSERT_EQ(send(uint8_t(rd32(r.recs[0].data())), body(r.recs), &reply), E_OK);
    size_t at = 0;
    for (size_t i = 0; i < r.lengths.size(); i++) {
      ASSERT_LE(at + 24, reply.size());
      EXPECT_EQ(rd32(reply.data() + at), rd32(r.recs[i].data()));
      EXPECT_EQ(rd32(reply.data() + at + 4), r.lengths[i]);
      EXPECT_EQ(Errno(int32_t(rd32(reply.data() + at + 16))), r.errs[i]);
      at += rd32(reply.data() + at + 4);
    }
    EXPECT_EQ(at, reply.size());
  }
}

TEST_F(AllocManagerRecoveryTest, ANodeThatDoesNotKnowTheManagerYetFailsTheBroadcast) {
  recoveryClient = &client_;
  // The node's first phase refuses a manager it does not know as fs1's.
  client_.phase1Err = E_NOT_A_MEMBER;
  EXPECT_EQ(m_->recover(), E_NOT_A_MEMBER);
  EXPECT_EQ(m_->recoveryState, RecoveryRequired);
  EXPECT_EQ(m_->nodes.find(me_)->state, NodeUnavailable);
  // Once it knows, the recovery goes through.
  client_.phase1Err = E_OK;
  EXPECT_EQ(m_->recover(), E_OK);
  EXPECT_EQ(m_->recoveryState, RecoveryPhaseTwo);
  EXPECT_EQ(m_->nodes.find(me_)->state, NodeAllocatable);
}

TEST_F(AllocManagerRecoveryTest, OwnershipRequestsTakeARegionFromItsOwner) {
  recoveryClient = &client_;
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    recovered(m_);
    place(m_, 0, 0x7, me_, 10, 0x8);                     // this node's
    place(m_, 1, 0x7 | AllocFlagB, AllocNoNode, 0, 0);   // nobody's
    place(m_, 2, 0x7 | AllocFlagP, me_, 10, 0x8);        // under revoke
    place(m_, 3, 0x7, me_, 10, 0x8);
    ASSERT_EQ(m_->updateNode(2, NodeAllocShipping, false, true, 0, nullptr, 1), E_OK);
  }
  AllocRegionInfo got{};
  AMTime t = 0;
  const struct Row {
    const char* what;
    uint32_t asker, region;
    bool wait;
    Errno want;
    uint32_t owner;
    const char* calls;
  } rows[] = {
      {"its own: at once", me_, 0, true, E_OK, me_, ""},
      {"nobody's: given, B cleared", 2, 1, true, E_OK, 2, ""},
      {"under revoke, without wait", 2, 2, false, E_AGAIN, me_, ""},
      {"another node's: revoked from it", 2, 0, true, E_OK, 2, "flag2 revoke0 release "},
      {"beyond the count", 2, 99, true, E_INVAL, AllocNoNode, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    client_.calls.clear();
    EXPECT_EQ(m_->requestOwnership(r.asker, 1, r.region, r.wait, &t, &got), r.want);
    EXPECT_EQ(client_.calls, r.calls);
    if (r.want != E_OK) continue;
    EXPECT_EQ(got.owner, r.owner);
    EXPECT_EQ(getBE32(&got.status) & (AllocFlagA | AllocFlagB | AllocFlagP), AllocFlagA);
    ThMutexHolder h(&sg_->allocMgrMutex);
    EXPECT_EQ(m_->regions[r.region].owner, r.owner);
  }
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    EXPECT_EQ(m_->nodes.find(2)->state, NodeAllocatable);
    EXPECT_EQ(m_->nRevokes, 1);
  }
  // An owner that refuses the revoke (22) panics the file system.
  client_.revokeErr = E_INVAL;
  EXPECT_EQ(m_->requestOwnership(2, 1, 3, true, &t, &got), E_PANIC);
  EXPECT_TRUE(sg_->isPanicked());
}

// A request for region 0, which this node owns, by node 2 on a daemon
// thread, so that its waits are seen by their reasons.
class AllocManagerRevokeTest : public AllocManagerRecoveryTest {
 protected:
  void SetUp() override {
    AllocManagerRecoveryTest::SetUp();
    recoveryClient = &client_;
    ThMutexHolder h(&sg_->allocMgrMutex);
    recovered(m_);
    place(m_, 0, 0x7, me_, 10, 0x8);
    ASSERT_EQ(m_->updateNode(2, NodeAllocShipping, false, true, 0, nullptr, 1), E_OK);
  }
  struct Ask {
    AllocManager* m;
    bool wait;
    Errno rc = -1;
    AllocRegionInfo got{};
    std::atomic<bool> done{false};
    static void body(void* arg) {
      auto* a = static_cast<Ask*>(arg);
      AMTime t = 0;
      a->rc = a->m->requestOwnership(2, 1, 0, a->wait, &t, &a->got);
      a->done = true;
    }
  };
  uint32_t owner0() {
    ThMutexHolder h(&sg_->allocMgrMutex);
    return m_->regions[0].owner;
  }
  uint32_t status0() {
    ThMutexHolder h(&sg_->allocMgrMutex);
    return getBE32(&m_->regions[0].status);
  }
};

// The owner changes while the revoke is out: its answer, a refusal that
// would panic the file system, is about a former owner and dropped; the
// revoke starts again and finds the region unowned.
TEST_F(AllocManagerRevokeTest, AnAnswerAfterTheOwnerChangedIsDropped) {
  client_.revokeErr = E_INVAL;
  client_.onRevoke = [&](uint32_t r) {
    ThMutexHolder h(&sg_->allocMgrMutex);
    m_->updateRegionStatus(r, m_->regions[r].status, AllocNoNode);
  };
  AMTime t = 0;
  AllocRegionInfo got{};
  EXPECT_EQ(m_->requestOwnership(2, 1, 0, true, &t, &got), E_OK);
  EXPECT_FALSE(sg_->isPanicked());
  EXPECT_EQ(client_.calls, "flag2 revoke0 release ");
  EXPECT_EQ(got.owner, 2u);
  EXPECT_EQ(owner0(), 2u);
  EXPECT_EQ(status0() & AllocFlagP, 0u);
}

// An owner that answers 233 is taken as failed: the request gets 11
// without wait, and with wait waits for the owner's recovery, which
// hands the region over unowned.
TEST_F(AllocManagerRevokeTest, AnUnreachableOwnerIsFailedAndItsRecoveryWaitedFor) {
  client_.revokeErr = E_NODE_FAILED;
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "wait" : "no wait");
    client_.calls.clear();
    Ask a;
    a.m = m_;
    a.wait = wait;
    Thread* th = newThread(ThNameTestThread, Ask::body, &a, ThPoolNone);
    ASSERT_NE(th, nullptr);
    if (wait) {
      // Marked failed under the mutex, which the request lets go only in its
      // wait for the recovery.
      ASSERT_TRUE(eventually([&] { return (status0() & AllocFlagF) != 0; }));
      EXPECT_FALSE(a.done);
      EXPECT_EQ(owner0(), me_);
      EXPECT_NE(status0() & AllocFlagF, 0u);
      ASSERT_EQ(m_->recoveredNodes(1, &me_), E_OK);
    }
    ASSERT_TRUE(eventually([&] { return a.done.load(); }));
    EXPECT_EQ(client_.calls, "flag2 revoke0 release ");
    if (!wait) {
      EXPECT_EQ(a.rc, E_AGAIN);
      EXPECT_EQ(owner0(), me_);
      EXPECT_EQ(status0() & (AllocFlagF | AllocFlagP), AllocFlagF);
      ThMutexHolder h(&sg_->allocMgrMutex);
      EXPECT_EQ(m_->nodes.find(me_)->state, NodeUnavailable);
      // Made the region's owner again, up: the next request revokes anew.
      m_->updateRegionStatus(0, be(0x7), me_);
    } else {
      EXPECT_EQ(a.rc, E_OK);
      EXPECT_EQ(a.got.owner, 2u);
      EXPECT_EQ(owner0(), 2u);
      EXPECT_EQ(status0() & (AllocFlagF | AllocFlagP | AllocFlagA), AllocFlagA);
    }
  }
}

namespace {

class AllocManagerSyncTest : public AllocManagerRecoveryTest {
 protected:
  // The manager's clock moved on by s seconds, then its sync.
  void syncAfter(int s) {
    {
      ThMutexHolder h(&sg_->allocMgrMutex);
      m_->clockShift += s;
    }
    EXPECT_EQ(syncAllocManager(sg_), E_OK);
  }
  uint32_t period() {
    ThMutexHolder h(&sg_->allocMgrMutex);
    return m_->syncPeriod;
  }
  int32_t state() {
    ThMutexHolder h(&sg_->allocMgrMutex);
    return m_->recoveryState;
  }
};

// A period starts only once 60 seconds have passed since the last one
// began; each ages the activity counters into the prior ones and closes a
// history record, and the ring reuses its first record after 64.
TEST_F(AllocManagerSyncTest, APeriodStartsOnceAMinuteAndTheRingWrapsAfterSixtyFour) {
  int32_t first = -1;
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    recovered(m_);
    // The manager's start opened the current record.
    first = m_->histIndex;
    EXPECT_EQ(first, 1);
    EXPECT_EQ(m_->hist().start, m_->startTime);
    m_->nActive = 5;
    m_->nActiveNodes = 2;
    m_->hist().assigned = 7;
  }
  syncAfter(30);
  syncAfter(29);
  EXPECT_EQ(period(), 0u) << "59 seconds are not a period";
  syncAfter(1);
  EXPECT_EQ(period(), 1u);
  const int32_t next = (first + 1) % AMHistRecords;
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    EXPECT_EQ(m_->nPrior, 5);
    EXPECT_EQ(m_->nActive, 0);
    EXPECT_EQ(m_->nPriorNodes, 2);
    EXPECT_EQ(m_->nActiveNodes, 0);
    EXPECT_EQ(m_->histIndex, next);
    EXPECT_EQ(m_->histRing[first].assigned, 7);
    // The closed record holds the figures at the period's end.
    EXPECT_EQ(m_->histRing[first].priorActiveRegions, 5);
    EXPECT_EQ(m_->histRing[next].assigned, 0);
    EXPECT_EQ(m_->histRing[next].start, m_->now());
    m_->hist().revokes = 3;
  }
  for (int i = 0; i < AMHistRecords - 1; i++) syncAfter(60);
  ThMutexHolder h(&sg_->allocMgrMutex);
  EXPECT_EQ(m_->syncPeriod, uint32_t(AMHistRecords));
  EXPECT_EQ(m_->histIndex, first) << "round the ring";
  EXPECT_EQ(m_->histRing[first].assigned, 0) << "the first record reused, zeroed";
  EXPECT_EQ(m_->histRing[next].revokes, 3);
}

// Recovery moves on with the periods: phase two with nothing to recover
// reaches complete only over two periods; regions to recover send a
// complete manager back to phase two; a phase that has not moved for two
// periods asks the nodes again.
TEST_F(AllocManagerSyncTest, RecoveryMovesOnWithThePeriods) {
  recoveryClient = &client_;
  ASSERT_EQ(m_->recover(), E_OK);
  ASSERT_EQ(state(), RecoveryPhaseTwo);
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    ASSERT_EQ(m_->recoverList.length, 0);
    ASSERT_EQ(m_->failedList.length, Regions);
  }
  client_.calls.clear();
  syncAfter(60);
  EXPECT_EQ(state(), RecoveryPhaseThree);
  EXPECT_NE(client_.calls.find("phase2"), std::string::npos) << "a begin-recovery to this node";
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    // The unowned failed regions were reclaimed: recovered by their next
    // owner.
    EXPECT_EQ(m_->failedList.length, 0);
    EXPECT_EQ(m_->recoverList.length, Regions);
    // Taken, they leave recoverList empty.
    for (uint32_t r = 0; r < Regions; r++) place(m_, r, 0x7, me_, 10, 0x8);
    EXPECT_EQ(m_->recoverList.length, 0);
  }
  syncAfter(60);
  EXPECT_EQ(state(), RecoveryComplete);
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    EXPECT_EQ(m_->nCompletedRecoveries, 1);
    EXPECT_EQ(m_->recoveryEnded, m_->now());
    // A region given back to be recovered: phase two at the next period.
    m_->listOf(2)->dequeueItem(m_->regions, 2);
    m_->updateAndEnqueueRegion(2, false, be(AllocFlagA), AllocNoNode, 0, 0, 0, 0, 0);
    ASSERT_EQ(m_->recoverList.length, 1);
  }
  syncAfter(60);
  EXPECT_EQ(state(), RecoveryPhaseTwo);
  // The region stays there: nothing again for one period, then a
  // begin-recovery.
  client_.calls.clear();
  syncAfter(60);
  EXPECT_EQ(client_.calls, "");
  syncAfter(60);
  EXPECT_NE(client_.calls.find("phase2"), std::string::npos) << client_.calls;
  EXPECT_EQ(state(), RecoveryPhaseTwo);
}

// Region control asks the nodes for regions back (message 12) when the
// assigned regions exceed twice the allocating nodes while fewer are
// available than allocating nodes and nodes active in the last period; at
// most once a period. No answer: 218.
TEST_F(AllocManagerSyncTest, RegionControlReducesWhenAssignedAreManyAndAvailableFew) {
  recoveryClient = &client_;
  const struct Row {
    const char* what;
    int32_t assigned, available;
    bool reduces;
  } rows[] = {
      {"30 assigned, 5 available", 30, 5, true},
      {"10 available", 30, 10, false},
      {"20 assigned", 20, 5, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    client_.calls.clear();
    ThMutexHolder h(&sg_->allocMgrMutex);
    recovered(m_);
    m_->nAllocating = 10;
    m_->nPriorNodes = 10;
    m_->nAssigned = r.assigned;
    m_->nAvail = r.available;
    m_->syncPeriod++;
    const int32_t before = m_->nReductions;
    m_->doRegionControl();
    EXPECT_EQ(m_->nReductions - before, r.reduces ? 1 : 0);
    EXPECT_EQ(client_.calls.find("reduce") != std::string::npos, r.reduces) << client_.calls;
    // The node's answer is its status: applied to its entry.
    if (r.reduces) {
      EXPECT_EQ(m_->nodes.find(me_)->freeRegions, 9u);
    }
    const int32_t once = m_->nReductions;
    m_->doRegionControl();
    EXPECT_EQ(m_->nReductions, once) << "once a period";
    m_->nAllocating = m_->nPriorNodes = m_->nAssigned = m_->nAvail = 0;
  }
  recoveryClient = nullptr;
  ThMutexHolder h(&sg_->allocMgrMutex);
  EXPECT_EQ(m_->sendReduceRegions(), E_TOO_MANY_UNAVAIL);
}

}  // namespace

namespace {

// A node that scans what the manager hands it in a free-space collection:
// each region it gets (kind 16) is given back with per-disk records, region
// r counting r + 1 full blocks on disk 0 and 10 subblocks on disk 1 for this
// node. Other askers (askers) take turns at perRequest regions a request,
// with figures of their own; reported sums every record sent, per disk.
class AllocManagerFreeInfoTest : public AllocManagerSyncTest {
 protected:
  void SetUp() override {
    AllocManagerSyncTest::SetUp();
    recoveryClient = &client_;
    ASSERT_EQ(m_->recover(), E_OK);
    {
      ThMutexHolder h(&sg_->allocMgrMutex);
      recovered(m_);
      // Recovered regions: failed ones are not scanned.
      for (uint32_t r = 0; r < Regions; r++) place(m_, r, 0x7, AllocNoNode, 10, 0x8);
    }
    askers = {me_};
    client_.onPhase2 = [&](uint32_t, uint32_t freeSpace) {
      if (!freeSpace) return;
      if (hold) {
        held = true;
        waitUntil(release);
      }
      if (scanning) scan();
    };
  }
  freeInfoPerDisk figure(uint32_t node, uint32_t r, int disk) const {
    if (node == me_) return disk == 0 ? freeInfoPerDisk{int64_t(r) + 1, 0} : freeInfoPerDisk{0, 10};
    return {int64_t(100 * node + r), int64_t(1000 * disk + r)};
  }
  // Regions of kind for node, at most max: the request's result.
  Errno take(uint32_t node, int kind, uint32_t max, std::vector<AllocRegionInfo>* out) {
    AllocRegionInfo got[AllocMaxRegionsPerMsg];
    int n = 0;
    uint32_t ship = 0;
    AMTime t = 0;
    AMCursorId c = 0;
    const Errno rc = m_->requestRegion(node, 1, 0, AllocNoNode, kind, AMSizeFull, 0, -1, max, &t,
                                       &c, &ship, &n, got);
    out->assign(got, got + n);
    return rc;
  }
  // One region's figures from node, d records, as a region update sends.
  Errno sendFigures(uint32_t node, const AllocRegionInfo& region, int d) {
    std::vector<char> entry(sizeof(allocMsgUpdateRegionData) + size_t(d) * sizeof(freeInfoPerDisk));
    auto* e = reinterpret_cast<allocMsgUpdateRegionData*>(entry.data());
    e->region = region;
    e->region.owner = AllocNoNode;
    if (region.region == brokenRegion) putBE32(&e->region.status, AllocFlagB);
    e->d = uint32_t(d);
    for (int k = 0; k < d; k++) {
      const freeInfoPerDisk f = figure(node, region.region, k);
      memcpy(entry.data() + sizeof *e + size_t(k) * sizeof f, &f, sizeof f);
      if (k < int(reported.size()) && region.region != brokenRegion) {
        reported[size_t(k)].fullBlocks += f.fullBlocks;
        reported[size_t(k)].subblocks += f.subblocks;
      }
    }
    int32_t errs[1];
    allocMStatus ms;
    const allocCStatus cs{};
    AMTime t = 0;
    return m_->updateRegion(node, 1, allocMsgTypeRelinquishRegion, cs, 1, uint32_t(d), entry.data(),
                            int(entry.size()), errs, &ms, &t);
  }
  void scan() {
    scans++;
    for (bool more = true; more;) {
      more = false;
      for (uint32_t node : askers) {
        std::vector<AllocRegionInfo> got;
        if (take(node, AMKindFreeSpace, perRequest, &got) != E_OK || got.empty()) continue;
        more = true;
        for (const AllocRegionInfo& g : got)
          EXPECT_EQ(sendFigures(node, g, node == me_ ? 2 : recordsOfOthers), E_OK);
      }
    }
  }
  Errno ask(bool cachedOk, std::vector<freeInfoPerDisk>* sums, int* broken = nullptr) {
    AMRealTime done = 0;
    int disks = 0, b = 0;
    AMTime t = 0;
    sums->assign(SGDescMaxDisks, freeInfoPerDisk{});
    const Errno rc = m_->requestFreeInfo(me_, 1, cachedOk, &done, &disks, sums->data(), &b, &t);
    sums->resize(size_t(disks));
    if (broken != nullptr) *broken = b;
    return rc;
  }
  int32_t collections() {
    ThMutexHolder h(&sg_->allocMgrMutex);
    return m_->fi.collections;
  }
  // The clock moved on: a cache made before is older than a request now.
  void later(int s = 1) {
    ThMutexHolder h(&sg_->allocMgrMutex);
    m_->clockShift += s;
  }
  // A collection started by a request that wants newer figures, held in
  // the nodes' scanning until go(); its result in heldRc once joined.
  void startHeld() {
    hold = true;
    collector = std::thread([&] { heldRc = ask(false, &heldSums); });
    waitUntil(held);
  }
  void go() {
    release = true;
    collector.join();
    hold = held = release = false;
  }
  int64_t fullOfAll() const {
    int64_t full = 0;
    for (int r = 0; r < Regions; r++) full += r + 1;
    return full;
  }

  std::atomic<int> scans{0};
  uint32_t brokenRegion = AMNoRegion;
  std::atomic<bool> hold{false}, held{false}, release{false}, scanning{true};
  std::vector<uint32_t> askers;
  uint32_t perRequest = AllocMaxRegionsPerMsg;
  int recordsOfOthers = 2;
  std::vector<freeInfoPerDisk> reported = std::vector<freeInfoPerDisk>(2);
  std::thread collector;
  Errno heldRc = E_CANCELED;
  std::vector<freeInfoPerDisk> heldSums;
};

// The sums are those of every region; a request that takes a cached answer
// within the period gets the same sums without a collection; one that
// wants figures newer than itself starts another; two at once share one.
TEST_F(AllocManagerFreeInfoTest, OneCollectionSumsEveryRegionAndItsCacheServesLaterRequests) {
  std::vector<freeInfoPerDisk> first, again;
  ASSERT_EQ(ask(false, &first), E_OK);
  ASSERT_EQ(first.size(), 2u);
  int64_t full = 0;
  for (int r = 0; r < Regions; r++) full += r + 1;
  EXPECT_EQ(first[0].fullBlocks, full);
  EXPECT_EQ(first[1].subblocks, 10 * Regions);
  EXPECT_EQ(collections(), 1);
  EXPECT_EQ(scans.load(), 1);

  ASSERT_EQ(ask(true, &again), E_OK);
  EXPECT_EQ(collections(), 1) << "the cache within the period";
  EXPECT_EQ(again[0].fullBlocks, full);

  // Newer than the request: the clock moves on, so the cache is older.
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    m_->clockShift += 5;
  }
  ASSERT_EQ(ask(false, &again), E_OK);
  EXPECT_EQ(collections(), 2);
  EXPECT_EQ(again[0].fullBlocks, full);

  // A second request while the first one's collection runs waits for it
  // and takes its sums: one collection for both.
  later(5);
  int32_t waited = 0;
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    waited = m_->fi.waited;
  }
  startHeld();
  std::vector<freeInfoPerDisk> b;
  Errno rb = E_CANCELED;
  std::thread two([&] { rb = ask(false, &b); });
  waitUntil([&] {
    ThMutexHolder h(&sg_->allocMgrMutex);
    return m_->fi.waited > waited;
  });
  go();
  two.join();
  EXPECT_EQ(heldRc, E_OK);
  EXPECT_EQ(rb, E_OK);
  EXPECT_EQ(collections(), 3);
  ASSERT_EQ(heldSums.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(heldSums[0].fullBlocks, full);
  EXPECT_EQ(b[0].fullBlocks, full);
  EXPECT_EQ(b[1].subblocks, heldSums[1].subblocks);
}

// A region the asker holds is scanned by it like the others; one the
// scanner finds broken adds nothing and is counted.
TEST_F(AllocManagerFreeInfoTest, AHeldRegionIsScannedByItsOwnerAndABrokenOneCounted) {
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    place(m_, 3, 0x7, me_, 10, 0x8);
  }
  brokenRegion = 5;
  std::vector<freeInfoPerDisk> sums;
  int broken = -1;
  ASSERT_EQ(ask(false, &sums, &broken), E_OK);
  int64_t full = 0;
  for (int r = 0; r < Regions; r++)
    if (r != 5) full += r + 1;
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].fullBlocks, full);
  EXPECT_EQ(sums[1].subblocks, 10 * (Regions - 1));
  EXPECT_EQ(broken, 1);
}

// Figures of period p serve through p + 4; the sync that starts p + 5
// drops them.
// A node that answers the begin-recovery and takes its regions but sends no
// figures keeps no collection waiting: a wait that brings nothing in for
// the stall limit ends its part, the rounds that follow give up with 11,
// and the next collection with a scanning node sums every region.
TEST_F(AllocManagerFreeInfoTest, ANodeThatTakesRegionsButSendsNoFiguresEndsTheCollectionWithTryAgain) {
  // The daemon's timeout watcher ends a timed wait with a broadcast of 110;
  // here a thread gives it to the collector whenever it waits.
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      {
        ThMutexHolder h(&sg_->allocMgrMutex);
        if (m_->fi.collectorWaiting) sg_->allocMgrCond.broadcast(E_TIMEDOUT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // It takes the regions handed to it and sends no figure for them.
  client_.onPhase2 = [&](uint32_t, uint32_t freeSpace) {
    std::vector<AllocRegionInfo> got;
    if (freeSpace) (void)take(me_, AMKindFreeSpace, perRequest, &got);
  };
  std::vector<freeInfoPerDisk> sums;
  EXPECT_EQ(ask(false, &sums), E_AGAIN);
  stop = true;
  watcher.join();
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    EXPECT_GT(m_->fi.stalls, 0);
    EXPECT_EQ(m_->fi.running, 0);
  }
  client_.onPhase2 = [&](uint32_t, uint32_t freeSpace) {
    if (freeSpace) scan();
  };
  ASSERT_EQ(ask(false, &sums), E_OK);
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].fullBlocks, fullOfAll());
}

TEST_F(AllocManagerFreeInfoTest, TheCacheLastsFourPeriods) {
  std::vector<freeInfoPerDisk> sums;
  ASSERT_EQ(ask(false, &sums), E_OK);
  uint32_t p = 0;
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    p = m_->fi.cachePeriod;
  }
  for (uint32_t q = p + 1; q <= p + 4; q++) {
    syncAfter(60);
    ThMutexHolder h(&sg_->allocMgrMutex);
    EXPECT_NE(m_->fi.cache, nullptr) << "period " << q;
  }
  syncAfter(60);
  ThMutexHolder h(&sg_->allocMgrMutex);
  EXPECT_EQ(m_->fi.cache, nullptr);
  EXPECT_EQ(m_->fi.nDisks, 0);
}

// While a collection runs, with a valid cache older than the request: a
// request that wants newer figures waits for the collection (8220) however
// long it is expected to take; one that accepts a cached answer takes a
// cache of this period or the last, and an older one only when the running
// collection is expected to end 60 seconds or more after the request.
TEST_F(AllocManagerFreeInfoTest, WhileACollectionRunsARequestWaitsOrTakesTheCache) {
  const struct Row {
    const char* what;
    bool cachedOk;
    bool oldCache;    // made two periods before
    int64_t endsIn;   // the running collection's expected end after the request
    bool atOnce;
  } rows[] = {
      {"newer wanted, a short collection: waits", false, false, 0, false},
      {"newer wanted, a long collection: waits", false, true, 600, false},
      {"cached, of this period: reused", true, false, 0, true},
      {"cached, old, ends 60 s after: older cache", true, true, 60, true},
      {"cached, old, ends 59 s after: waits", true, true, 59, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The expected end counts from the request's second: a row whose
    // request came in a later second than the one set is run again.
    bool ticked = true;
    for (int attempt = 0; ticked; attempt++) {
      ASSERT_LT(attempt, 20);
      std::vector<freeInfoPerDisk> cache;
      later();
      ASSERT_EQ(ask(false, &cache), E_OK);
      if (r.oldCache) {
        syncAfter(60);
        syncAfter(60);
      }
      later();
      const int32_t before = collections();
      startHeld();
      AMRealTime set = 0;
      int32_t waited = 0, reused = 0, older = 0;
      {
        ThMutexHolder h(&sg_->allocMgrMutex);
        set = m_->now();
        m_->fi.lastDuration = set + AMRealTime(r.endsIn) - m_->fi.start;
        waited = m_->fi.waited;
        reused = m_->fi.reused;
        older = m_->fi.older;
      }
      std::vector<freeInfoPerDisk> got;
      Errno rc = E_CANCELED;
      std::atomic<bool> answered{false};
      std::thread asker([&] {
        rc = ask(r.cachedOk, &got);
        answered = true;
      });
      bool waits = false;
      waitUntil([&] {
        ThMutexHolder h(&sg_->allocMgrMutex);
        waits = m_->fi.waited > waited;
        ticked = m_->now() != set;
        return waits || answered;
      });
      const bool atOnce = answered && !waits;
      int32_t reusedNow = 0, olderNow = 0;
      {
        ThMutexHolder h(&sg_->allocMgrMutex);
        reusedNow = m_->fi.reused - reused;
        olderNow = m_->fi.older - older;
      }
      go();
      asker.join();
      if (ticked) continue;
      EXPECT_EQ(atOnce, r.atOnce);
      EXPECT_EQ(heldRc, E_OK);
      EXPECT_EQ(rc, E_OK);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].fullBlocks, fullOfAll());
      EXPECT_EQ(collections(), before + 1) << "the waiter starts none of its own";
      if (r.atOnce) {
        EXPECT_EQ(reusedNow, r.oldCache ? 0 : 1);
        EXPECT_EQ(olderNow, r.oldCache ? 1 : 0);
      }
    }
  }
}

// A disk added since the last collection: the cache no longer serves, and
// the next answer comes from a new collection over every disk.
TEST_F(AllocManagerFreeInfoTest, AnAddedDiskDropsTheCache) {
  std::vector<freeInfoPerDisk> sums;
  ASSERT_EQ(ask(false, &sums), E_OK);
  ASSERT_EQ(sums.size(), 2u);
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    StripeGroupDesc& d = sg_->sgDesc;
    // Disk 2 like disk 0.
    auto* r = static_cast<SGDiskData*>(sharedAlloc(sizeof(SGDiskData), mdLong, muGeneral));
    memcpy(static_cast<void*>(r), &rec(sg_, 0), sizeof *r);
    d.diskDataPP[2] = r;
    d.nDiskDataItems = 3;
    d.configVersion++;
    recovered(m_);
  }
  ASSERT_EQ(ask(true, &sums), E_OK);
  EXPECT_EQ(collections(), 2);
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[0].fullBlocks, fullOfAll());
  EXPECT_EQ(sums[2].fullBlocks, 0);
}

// A region held by this node, which takes no part in the collection (it
// refuses the free-space begin-recovery), is revoked from it once the
// scanning node 2 has nothing else, and handed to node 2 at the next round.
TEST_F(AllocManagerFreeInfoTest, ARegionOfANodeThatTakesNoPartIsRevokedAndScanned) {
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    place(m_, 3, 0x7, me_, 10, 0x8);
  }
  client_.phase2Err = E_CANCELED;
  askers = {2};
  // At the first round node 2 keeps one region's figures for later, so
  // that it still works once this node has refused.
  AllocRegionInfo kept{};
  int rounds = 0;
  client_.onPhase2 = [&](uint32_t, uint32_t freeSpace) {
    if (!freeSpace) return;
    if (++rounds > 1) return scan();
    // All but this node's region, and no request more: one that got
    // nothing would end node 2's part. The highest one is kept: the
    // search for a region to revoke meets region 3 first.
    std::vector<AllocRegionInfo> taken;
    while (taken.size() < size_t(Regions - 1)) {
      std::vector<AllocRegionInfo> got;
      ASSERT_EQ(take(2, AMKindFreeSpace, Regions, &got), E_OK);
      ASSERT_FALSE(got.empty());
      taken.insert(taken.end(), got.begin(), got.end());
    }
    std::sort(taken.begin(), taken.end(),
              [](const AllocRegionInfo& a, const AllocRegionInfo& b) { return a.region < b.region; });
    kept = taken.back();
    taken.pop_back();
    for (const AllocRegionInfo& g : taken) {
      EXPECT_NE(g.region, 3u);
      EXPECT_EQ(sendFigures(2, g, 2), E_OK);
    }
  };
  client_.calls.clear();
  collector = std::thread([&] { heldRc = ask(false, &heldSums); });
  waitUntil([&] {
    ThMutexHolder h(&sg_->allocMgrMutex);
    return m_->fi.collectorWaiting != 0;
  });
  std::vector<AllocRegionInfo> got;
  EXPECT_EQ(take(2, AMKindFreeSpace, Regions, &got), E_AGAIN) << "region 3 is to be revoked first";
  EXPECT_EQ(sendFigures(2, kept, 2), E_OK);
  collector.join();
  ASSERT_EQ(heldRc, E_OK);
  EXPECT_NE(client_.calls.find("revoke3 "), std::string::npos) << client_.calls;
  EXPECT_EQ(rounds, 2);
  ASSERT_EQ(heldSums.size(), 2u);
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(heldSums[size_t(k)].fullBlocks, reported[size_t(k)].fullBlocks);
    EXPECT_EQ(heldSums[size_t(k)].subblocks, reported[size_t(k)].subblocks);
  }
  EXPECT_EQ(heldSums[0].fullBlocks, 100 * 2 * Regions + Regions * (Regions - 1) / 2)
      << "every region from node 2";
  ThMutexHolder h(&sg_->allocMgrMutex);
  EXPECT_EQ(m_->fi.revokeReqs, 1);
}

// A configuration change while the nodes scan runs the recovery again:
// the collection ends with 11, whatever the nodes report after, and leaves
// no cache of the old configuration.
TEST_F(AllocManagerFreeInfoTest, ARecoveryRestartEndsTheCollectionWithTryAgain) {
  // The node takes its part but has reported nothing yet.
  scanning = false;
  collector = std::thread([&] { heldRc = ask(false, &heldSums); });
  waitUntil([&] {
    ThMutexHolder h(&sg_->allocMgrMutex);
    return m_->fi.collectorWaiting != 0;
  });
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    sg_->sgDesc.configVersion++;
  }
  // A node's region request finds the change and recovers again.
  std::vector<AllocRegionInfo> got;
  EXPECT_EQ(take(me_, AMKindData, 1, &got), E_OK);
  // The node goes on to scan: figures of the old configuration.
  scan();
  collector.join();
  EXPECT_EQ(heldRc, E_AGAIN);
  ThMutexHolder h(&sg_->allocMgrMutex);
  EXPECT_EQ(m_->fi.cache, nullptr);
  EXPECT_EQ(m_->fi.tryAgain, 1);
  EXPECT_EQ(m_->fi.recoveries, 1) << "ended at the restart, the nodes not asked again";
}

// Two scanning nodes take turns, one region a request, each with figures
// of its own, and one sends more records than the file system has disks:
// each disk's sums are those of every record sent for it.
TEST_F(AllocManagerFreeInfoTest, EachDisksSumsAreThoseOfEveryNodesFigures) {
  askers = {me_, 2};
  perRequest = 1;
  recordsOfOthers = 3;
  std::vector<freeInfoPerDisk> sums;
  ASSERT_EQ(ask(false, &sums), E_OK);
  ASSERT_EQ(sums.size(), 2u);
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(sums[size_t(k)].fullBlocks, reported[size_t(k)].fullBlocks);
    EXPECT_EQ(sums[size_t(k)].subblocks, reported[size_t(k)].subblocks);
  }
  // Both nodes scanned.
  EXPECT_NE(reported[0].fullBlocks, fullOfAll());
  EXPECT_NE(reported[1].fullBlocks, 0);
}

}  // namespace
