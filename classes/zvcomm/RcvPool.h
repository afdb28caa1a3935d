#pragma once
// The receive pool: runs each received message on the receiver thread (for
// handlers that allow it), holds it back as early, drops it, or gives it to
// a receive worker thread.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

struct RcvMsg;
class RcvPool;
class TcpConn;
class Thread;

// Every class number the registry can hand out, so that no registration can
// index past the counters.
constexpr int RCV_MAX_CLASSES = ZVC_MAX_MSG_CLASSES;

class RcvWorker {
 public:
  explicit RcvWorker(RcvPool* p);
  RcvWorker(const RcvWorker&) = delete;
  RcvWorker& operator=(const RcvWorker&) = delete;

  static void thread(void* parm);
  void RcvMain();
  void activate(RcvMsg* m);
  void awaitWorkBriefly();

  RankedMutex<RankRcvWorker> workerMutex;
  ThCond workCond;
  RcvPool* pool;
  RcvWorker* nextIdle = nullptr;
  RcvMsg* rmsgP = nullptr;
  std::atomic<bool> handed{false};  // set with rmsgP; watched by the idle worker
  Thread* threadP = nullptr;
};

// A test's watch: the requests that came from the node of IP address
// rcvWatchedNode (0: none), of a group sequence above this node's, while
// the node was not up here: held for a join or dropped.
extern std::atomic<uint32_t> rcvWatchedNode;
extern std::atomic<int> rcvWatchedNotUp;

class RcvPool {
 public:
  RcvPool(int nInitial, int maxWorkers, Errno* err);
  RcvPool(const RcvPool&) = delete;
  RcvPool& operator=(const RcvPool&) = delete;

  void service_messageM(RcvMsg* m);  // the receiver's mutex held
  void put_on_heldq(RcvMsg* m);
  bool heldq_empty() const { return nHeld.load(std::memory_order_relaxed) == 0; }
  void service_again();
  RcvMsg* get_next_waiting_message(RcvWorker* w);
  bool message_finished(int msgClass);
  void purgeQueuedMessages(TcpConn* c);
  void changeAddr(NodeAddr oldA, NodeAddr newA);
  void dump();
  static void freeMsg(RcvMsg* m);

  RankedMutex<RankRcvPool> poolMutex;
  int32_t n_workers = 0;
  int32_t n_active[RCV_MAX_CLASSES] = {};
  int32_t n_queued[RCV_MAX_CLASSES] = {};
  uint32_t assigned[RCV_MAX_CLASSES] = {};
  int32_t max_workers;
  RcvWorker* idleList = nullptr;
  std::atomic<int32_t> nHeld{0};  // read without the mutex
  int32_t nWaiting = 0;

 private:
  struct Entry {
    RcvMsg* m;
    Entry* prev;
    Entry* next;
  };
  static void append(Entry** head, Entry** tail, Entry* e);
  static void unlink(Entry** head, Entry** tail, Entry* e);
  void dispatch(RcvMsg* m);
  void dispatchM(RcvMsg* m, RcvWorker** wake);
  bool startWorkerM();
  int classOf(const RcvMsg* m) const;

  Entry* waitHead_ = nullptr;
  Entry* waitTail_ = nullptr;
  Entry* heldHead_ = nullptr;
  Entry* heldTail_ = nullptr;
};
