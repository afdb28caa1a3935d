/*
 * Drives RcvPool with handlers that block on a gate, so that a test can keep workers busy and
 * watch what the pool queues, starts and drops. A message from msg() goes through service_messageM
 * to a worker running gatedHandler, which shows in running while it waits and in finished
 * afterwards. Gate, counters and the two connections are shared by the tests, so SetUp resets them
 * and TearDown opens the gate.
 */
#include "classes/zvcomm/RcvPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "classes/zvcomm/RcvMsg.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/TcpConn.h"
#include "tests/support/SyncFixture.h"
#include "tasking/threads/Thread.h"
#include "tests/support/Eventually.h"

namespace {


std::atomic<bool> gateOpen{false};
std::atomic<int> running{0};
std::atomic<int> finished{0};

// running falls before finished rises, so once a test sees finished reach its count, those
// handlers have left running.
Errno gatedHandler(RpcContext*, char*) {
  running++;
  waitUntil(gateOpen);
  running--;
  finished++;
  return E_OK;
}

ZvcMsgDesc table[3] = {{gatedHandler, "a", 0}, {gatedHandler, "b", 0}, {gatedHandler, "c", 0}};

class RcvPoolTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // List heads that outlive exit: threads that end unlink their mutexes.
    if (BaseMutexClass::listHeadsP == nullptr) {
      BaseMutexClass::listHeadsP = new StaticThMutex[2];
      BaseMutexClass::initMutexLists();
    }
    synctest::syncTestSetUp();
    char top;
    Thread::registerStack(&top, ThreadStackSize, TH.mainP);
    Thread::changeThreadPoolSize(ThPoolRcvWorkers, 64);
    ASSERT_EQ(zvcRegisterService(5, 1, 3, table), E_OK);
  }
  void SetUp() override {
    gateOpen = false;
    running = 0;
    finished = 0;
    // Needed for each test, because the connections outlive it and one test leaves other broken.
    conn.connstatus = TcpConn::connected;
    other.connstatus = TcpConn::connected;
  }

  // Pools and connections live as long as the process, as the daemon's do:
  // their workers stay behind, idle, after each test.
  static RcvPool& newPool(int maxWorkers) {
    static std::vector<RcvPool*> pools;
    Errno e;
    pools.push_back(new RcvPool(0, maxWorkers, &e));
    EXPECT_EQ(e, E_OK);
    return *pools.back();
  }
  // Opens the gate even when an ASSERT ended the test early; otherwise its handlers would go on
  // waiting into the next test.
  void TearDown() override {
    gateOpen = true;
    eventually([&] { return running == 0; });
  }

  // The message goes to service_messageM and the tests neither free nor touch it afterwards.
  // Service 5 and version 1 must agree with the registration in SetUpTestSuite.
  static RcvMsg* msg(TcpConn* c, uint8_t type) {
    RcvMsg* m = new RcvMsg;
    m->conn = c;
    m->hdr.magic = ZVCOMM_MAGIC;
    m->hdr.service = 5;
    m->hdr.version = 1;
    m->hdr.msg_type = type;
    m->msgClass = int32_t(zvcClassify(&m->hdr));
    return m;
  }
  // Counts messages still waiting, not those in a handler. The class comes from zvcClassify, as in
  // msg(), and the counter is read under poolMutex because workers change it.
  int queued(RcvPool& p, uint8_t type) {
    ZvcMsgHeader h{};
    h.service = 5;
    h.msg_type = type;
    ThMutexHolder g(&p.poolMutex);
    return p.n_queued[zvcClassify(&h)];
  }
  int workers(RcvPool& p) {
    ThMutexHolder h(&p.poolMutex);
    return p.n_workers;
  }

  static inline TcpConn* const connP = new TcpConn(nullptr, NodeAddr(7));
  static inline TcpConn* const otherP = new TcpConn(nullptr, NodeAddr(8));
  TcpConn& conn = *connP;
  TcpConn& other = *otherP;
};

TEST_F(RcvPoolTest, BusyWorkersQueueTheirClassAndANewClassGetsOneMore) {
  RcvPool& pool = newPool(2);
  // conn keeps its count from earlier tests, so only the difference is compared.
  const uint32_t recvdBefore = conn.nRecvd;
  pool.service_messageM(msg(&conn, 0));
  pool.service_messageM(msg(&conn, 0));
  // With both workers held at the gate, none is free for the third message.
  ASSERT_TRUE(eventually([] { return running == 2; }));
  pool.service_messageM(msg(&conn, 0));  // its class has workers: it waits
  EXPECT_EQ(workers(pool), 2);
  EXPECT_EQ(queued(pool, 0), 1);
  pool.service_messageM(msg(&conn, 1));  // a class without a worker starts one
  ASSERT_TRUE(eventually([] { return running == 3; }));
  // One above the base of 2: class 0 had workers to wait for, class 1 had none.
  EXPECT_EQ(workers(pool), 3);
  EXPECT_EQ(queued(pool, 1), 0);
  gateOpen = true;
  ASSERT_TRUE(eventually([] { return finished == 4; }));
  // The worker above the base number ends after its message.
  EXPECT_TRUE(eventually([&] { return workers(pool) == 2; }));
  EXPECT_EQ(conn.nRecvd - recvdBefore, 4u);
}

TEST_F(RcvPoolTest, NoThreadToBeHadQueuesTheMessageUntilAWorkerCan) {
  RcvPool& pool = newPool(2);
  // Every pool that a worker may come from is full.
  int others = 0;
  // Sums the limits of the remaining pools. With RcvWorkers at 0, giving NsdWorkers the rest
  // brings the total to exactly MAX_ORVO_THREADS and leaves no room for another thread.
  for (int p = 0; p < ThPoolCount; p++)
    if (p != ThPoolNonCritical && p != ThPoolNsdWorkers && p != ThPoolRcvWorkers)
      others += TH.maxPoolSizeP[p];
  const int nsdBefore = TH.maxPoolSizeP[ThPoolNsdWorkers];
  Thread::changeThreadPoolSize(ThPoolRcvWorkers, 0);
  Thread::changeThreadPoolSize(ThPoolNsdWorkers, MAX_ORVO_THREADS - others);
  pool.service_messageM(msg(&conn, 2));
  EXPECT_EQ(workers(pool), 0);
  EXPECT_EQ(queued(pool, 2), 1);
  // NsdWorkers shrinks first; raising RcvWorkers before it would put the total 64 over
  // MAX_ORVO_THREADS.
  Thread::changeThreadPoolSize(ThPoolNsdWorkers, nsdBefore);
  Thread::changeThreadPoolSize(ThPoolRcvWorkers, 64);
  gateOpen = true;
  // This arrival lets the pool start a worker. Two finished handlers show that the message queued
  // earlier was kept and served too.
  pool.service_messageM(msg(&conn, 2));
  EXPECT_TRUE(eventually([] { return finished == 2; }));
}

TEST_F(RcvPoolTest, BrokenConnectionTakesItsWaitingMessagesAlong) {
  RcvPool& pool = newPool(1);
  pool.service_messageM(msg(&conn, 0));
  ASSERT_TRUE(eventually([] { return running == 1; }));
  pool.service_messageM(msg(&other, 0));
  pool.service_messageM(msg(&other, 0));
  // Queued behind the two of other, so the purge has to pick by connection and not simply empty
  // the queue.
  pool.service_messageM(msg(&conn, 0));
  EXPECT_EQ(queued(pool, 0), 3);
  pool.purgeQueuedMessages(&other);
  EXPECT_EQ(queued(pool, 0), 1);
  EXPECT_EQ(pool.nWaiting, 1);
  // A message of a connection that is not connected is dropped.
  other.connstatus = TcpConn::broken;
  // Class 1 has no worker, so a live connection's message would start one, as in the first test,
  // and also leave the queue at 0. Only the final count of finished tells a drop from that.
  pool.service_messageM(msg(&other, 1));
  EXPECT_EQ(queued(pool, 1), 0);
  gateOpen = true;
  // The message that was running during the purge and the one of conn that stayed queued.
  ASSERT_TRUE(eventually([] { return finished == 2; }));
  // Nothing else is left to run: the purge and the drop happened in place.
  EXPECT_EQ(queued(pool, 0), 0);
  EXPECT_EQ(queued(pool, 1), 0);
  EXPECT_EQ(finished, 2);
}

}  // namespace
