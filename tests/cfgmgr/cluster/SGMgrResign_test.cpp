// The configuration manager's table on its own, with no other node up:
// resignations, the take-over time-out, deleted names, a choice without
// candidates, and a node's answers that come after it learned a newer manager.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/SGMService.h"
#include "cfgmgr/cluster/SGMgr.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "classes/basic/SysPaths.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tests/classes/zvcomm/TestNode.h"
#include "tests/support/ScratchDir.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class SGMgrTable : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static ClusterConfiguration c;
    char a1[] = "127.0.0.1", a2[] = "127.0.0.2";
    char* addrs[] = {a1, a2};
    setUpTestNode(c, 0, 2, addrs, 4, 16);
    SigActionSerialize_Init();
    SCN.classInit();
    ClusterTablePP[0] = &c;
    nClusters = 1;
    c.initLocks();
    c.myAddr = myNodeAddr.get();
    c.cfgMgr = c.myAddr.get();
    // Nobody is up: no message leaves this process.
    for (NodeInfo* ni = c.nodeList; ni != nullptr; ni = ni->next) ni->status = NodeDown;
    myClusterCfg = &c;
    cc = &c;
  }
  // An entry managed by node 2.
  SGInfo* managedBy2(const char* name) {
    ThMutexHolder h(&cc->mgrMutex);
    SGInfo* s = cc->findSGInfo(name, nullptr, 1);
    s->sgMgr = NodeAddr(2u);
    s->seq = 77;
    return s;
  }
  static ClusterConfiguration* cc;
};
ClusterConfiguration* SGMgrTable::cc = nullptr;

TEST_F(SGMgrTable, ResignationsEndWithoutManagerForReasonsThatForbidOne) {
  for (Errno reason : {225, 214, 228}) {
    managedBy2("fsr");
    NodeAddr mgr;
    int seq = 0;
    EXPECT_EQ(cc->resign_sgmgr("fsr", NodeAddr(2u), 1, &mgr, &seq, reason), 212) << reason;
    EXPECT_EQ(uint32_t(mgr), NONE_APPOINTED) << reason;
  }
  // Only the recorded manager may resign.
  managedBy2("fsr");
  NodeAddr mgr;
  int seq = 0;
  EXPECT_EQ(cc->resign_sgmgr("fsr", NodeAddr(1u), 1, &mgr, &seq, 0), E_INVAL);
  EXPECT_EQ(cc->resign_sgmgr("nosuch", NodeAddr(2u), 1, &mgr, &seq, 0), E_NOENT);
}

TEST_F(SGMgrTable, ASuccessorThatNeverRecoveredInTimeGetsNoSuccessor) {
  SGInfo* s = managedBy2("fst");
  s->doneRecovery = false;
  s->failedAt = HiResTime::now() - HiResTime(unsigned(cfgValues.takeovertimeout) + 5, 0u);
  NodeAddr mgr;
  int seq = 0;
  EXPECT_EQ(cc->resign_sgmgr("fst", NodeAddr(2u), 1, &mgr, &seq, 0), 212);
}

TEST_F(SGMgrTable, ADeletedNameVanishesAndCanBeUsedAgain) {
  managedBy2("fsd");
  NodeAddr mgr;
  int seq = 0;
  cc->resign_sgmgr("fsd", NodeAddr(2u), 0, &mgr, &seq, 253);
  {
    ThMutexHolder h(&cc->mgrMutex);
    EXPECT_EQ(cc->findSGInfo("fsd", nullptr, 0), nullptr);
  }
  SGInfo* again = managedBy2("fsd");
  EXPECT_EQ(again->sgiHold, 1);
  EXPECT_EQ(again->migrateRC, 0);
}

TEST_F(SGMgrTable, NoCandidateUpMeansNoAppointment) {
  NodeAddr mgr;
  int seq = 0;
  EXPECT_EQ(cc->query_sgmgr("fsq", 0, 1, &mgr, &seq), 212);
  EXPECT_EQ(uint32_t(mgr), NONE_APPOINTED);
  EXPECT_EQ(cc->pendingOps, 0);
  // A node of another cluster asking for a file system this cluster does
  // not define creates no entry: the administration script knows none.
  ScratchDir root("sgmgr");
  for (const char* d : {"var/vlex/etc", "var/vlex/tmp", "usr/lvq/vlex/bin"})
    ASSERT_EQ(makeDirs(root / d), E_OK);
  {
    std::ofstream(root / "usr/lvq/vlex/bin/qecommon")
        << readFile(ORVO_SOURCE_DIR "/platform/scripts/qecommon");
    std::ofstream(root / "var/vlex/etc/fsoptions") << "fs1 rw,disks=d1\n";
  }
  chmod((root / "usr/lvq/vlex/bin/qecommon").c_str(), 0755);
  setSysRoot(root.path());
  setenv("ORVO_ROOT", root.path().c_str(), 1);
  EXPECT_EQ(cc->query_sgmgr("fsremote", 0, 0, &mgr, &seq), 19);
  setSysRoot("");
  unsetenv("ORVO_ROOT");
  ThMutexHolder h(&cc->mgrMutex);
  EXPECT_EQ(cc->findSGInfo("fsremote", nullptr, 0), nullptr);
}

// The entry's holds, read under the table's mutex.
int holdsOf(ClusterConfiguration* cc, const SGInfo* s) {
  ThMutexHolder h(&cc->mgrMutex);
  return s->sgiHold;
}

// A node asks who manages a file system; the table answers node 2, and
// before the answer is stored this node learns a newer manager (here, its
// own appointment, as the appointment message records it). The old answer
// does not replace what the node learned: it asks again and stores the
// table's newer entry.
TEST_F(SGMgrTable, AnAnswerOlderThanWhatTheNodeLearnedMeanwhileIsNotStored) {
  SGInfo* s = managedBy2("fso");
  StripeGroupMgrInfo sg;
  strcpy(sg.name, "fso");
  sg.ccP = cc;
  SGInfo* held = nullptr;
  ASSERT_EQ(cc->acquireSGInfo("fso", nullptr, 0, &held, 0), E_OK);
  Errno asked = E_IO;
  std::thread asker([&] { asked = querySGMgr(&sg, 0); });
  // The list, this thread and the asker, which waits for the entry.
  while (holdsOf(cc, s) != 3) std::this_thread::yield();
  {
    ThMutexHolder c(&cc->ccMutex);
    cc->releaseSGInfo(held);
    // The asker has read node 2 and waits to store it.
    while (holdsOf(cc, s) != 1) std::this_thread::yield();
    {
      ThMutexHolder m(&cc->mgrMutex);
      s->sgMgr = cc->myAddr;
      s->seq = 99;
    }
    sg.mgrAddr = cc->myAddr;
    sg.mgrSeq = 99;
    sg.mgrChangeCount++;
  }
  asker.join();
  EXPECT_EQ(asked, E_OK);
  EXPECT_EQ(sg.mgrAddr, cc->myAddr);
  EXPECT_EQ(sg.mgrSeq, 99u);
  // An answer to a question asked with nothing learned meanwhile is stored.
  {
    ThMutexHolder m(&cc->mgrMutex);
    s->sgMgr = NodeAddr(2u);
    s->seq = 78;
  }
  EXPECT_EQ(querySGMgr(&sg, 0), E_OK);
  EXPECT_EQ(sg.mgrAddr, NodeAddr(2u));
  EXPECT_EQ(sg.mgrSeq, 78u);
}

// A takeover reply of records (name, manager, seq) in this host's order.
struct Claim {
  const char* name;
  uint32_t mgr, seq;
};
std::string takeoverReply(const std::vector<Claim>& claims) {
  auto word = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string out = word(uint32_t(claims.size()));
  for (const Claim& c : claims)
    out += std::string(c.name) + '\0' + std::string(8, '\0') + word(c.mgr) + word(c.seq) + word(0);
  return out;
}

// Two nodes that both report themselves manager of one file system: the
// claim of the higher appointment sequence is kept whichever reply comes
// first, the other claimant is to be asked to resign, and each node's count
// of managed file systems follows. A tie keeps the first; a node that names
// itself twice is one claim.
TEST_F(SGMgrTable, OfTwoClaimedManagersTheHigherAppointmentSequenceIsKept) {
  struct Case {
    const char* name;
    Claim first, second;  // each reported by the node it names
    uint32_t kept, seq;
    std::vector<uint32_t> losers;
  } cases[] = {
      {"fsk1", {"fsk1", 1, 10}, {"fsk1", 2, 20}, 2, 20, {1}},
      {"fsk2", {"fsk2", 2, 20}, {"fsk2", 1, 10}, 2, 20, {1}},
      {"fsk3", {"fsk3", 1, 5}, {"fsk3", 2, 5}, 1, 5, {2}},
      {"fsk4", {"fsk4", 2, 7}, {"fsk4", 2, 9}, 2, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (NodeInfo* ni = cc->nodeList; ni != nullptr; ni = ni->next) ni->nSGsManaged = 0;
    std::vector<std::pair<std::string, NodeAddr>> losers;
    for (const Claim& claim : {c.first, c.second}) {
      std::string body = takeoverReply({claim});
      ZvcReply r;
      r.status = zvc_success;
      r.replyP = body.data();
      r.replyLen = int32_t(body.size());
      ASSERT_EQ(cc->takeTakeoverReply(NodeAddr(claim.mgr), r, &losers), E_OK);
    }
    ThMutexHolder h(&cc->mgrMutex);
    const SGInfo* s = cc->findSGInfo(c.name, nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(uint32_t(s->sgMgr), c.kept);
    EXPECT_EQ(s->seq, c.seq);
    ASSERT_EQ(losers.size(), c.losers.size());
    for (size_t i = 0; i < losers.size(); i++) {
      EXPECT_EQ(losers[i].first, c.name);
      EXPECT_EQ(uint32_t(losers[i].second), c.losers[i]);
    }
    for (uint32_t n : {1u, 2u})
      EXPECT_EQ(cc->addr2NodeInfo(NodeAddr(n))->nSGsManaged, n == c.kept ? 1 : 0) << "node " << n;
  }
}

Errno notTheManager(RpcContext*, char*) { return E_NOT_LEADER; }

// The recorded manager answers the migration's request with 231: it is no
// manager, so no resignation follows and the command ends with that answer.
TEST_F(SGMgrTable, AMigrationThatTheManagerRefusesWith231Ends) {
  static constexpr ZvcMsgTable<SGM_NTYPES> refusing =
      zvcMsgTable<SGM_NTYPES>({ZVC_MSG(sgmMsgQuiesce, notTheManager, 0)}, "sgmMsg");
  ASSERT_EQ(zvcRegisterService(SGM_SERVICE, 1, refusing), E_OK);
  // The request goes to this node itself, through the RPC layer's table.
  Errno made = E_OK;
  if (thePendMsgTab == nullptr) thePendMsgTab = new PendMsgTab(made);
  ASSERT_EQ(made, E_OK);
  {
    ThMutexHolder h(&cc->mgrMutex);
    SGInfo* s = cc->findSGInfo("fsm", nullptr, 1);
    s->sgMgr = cc->myAddr;
  }
  NodeInfo* target = cc->addr2NodeInfo(NodeAddr(2u));
  target->status = NodeUp;
  EXPECT_EQ(cc->migrateMgrCmd(-1, "fsm", NodeAddr(2u), 0), E_NOT_LEADER);
  target->status = NodeDown;
}

}  // namespace
