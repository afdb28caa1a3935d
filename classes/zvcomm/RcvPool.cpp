// The receive pool and its workers. Lock order: CommLocks.h.

#include "classes/zvcomm/RcvPool.h"

#include <chrono>
#include <cstdio>
#include <new>

#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/RcvMsg.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/TcpConnReceiver.h"
#include "logger/ErrorLog.h"
#include "tasking/threads/Thread.h"

std::atomic<uint32_t> rcvWatchedNode{0};
std::atomic<int> rcvWatchedNotUp{0};

namespace {
constexpr int IdleSpinMicros = 100;

// ahead: the sender's group sequence is above this node's. Connection
// mutex held.
void countIfWatched(const TcpConn* c, bool ahead) {
  const uint32_t ip = rcvWatchedNode.load(std::memory_order_relaxed);
  if (ahead && ip != 0 && uint32_t(c->peerIP) == ip) rcvWatchedNotUp++;
}
}  // namespace

void RcvPool::freeMsg(RcvMsg* m) { delete m; }

RcvWorker::RcvWorker(RcvPool* p) : workerMutex(MutexNameRcvWorker), pool(p) {
  workCond.init(&workerMutex, CondvarNameRcvWorker);
}

// Hands m to a worker that dispatchM has just taken off idleList. Call it without poolMutex:
// RcvMain asks the pool for work with workerMutex held, and the opposite order could deadlock.
void RcvWorker::activate(RcvMsg* m) {
  ThMutexHolder h(&workerMutex);
  LOGASSERT(rmsgP == nullptr);
  rmsgP = m;
  // The flag ends the spin in awaitWorkBriefly, the signal ends the wait on workCond. A worker
  // between the two finds rmsgP set once it has the mutex, so no hand-over is lost.
  handed.store(true, std::memory_order_release);
  workCond.signal();
}

// Messages often come in quick succession: a worker that has just gone idle
// watches for the next one a little before it sleeps, so that the receiver
// hands it over without a wake-up. workerMutex held; released meanwhile.
void RcvWorker::awaitWorkBriefly() {
  workerMutex.release();
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(IdleSpinMicros);
  for (int i = 0; !handed.load(std::memory_order_acquire); i++) {
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= end) break;
    __builtin_ia32_pause();
  }
  workerMutex.acquire();
}

void RcvWorker::thread(void* parm) { static_cast<RcvWorker*>(parm)->RcvMain(); }

void RcvWorker::RcvMain() {
  workerMutex.acquire();
  for (;;) {
    // activate may already have handed this worker a message.
    if (rmsgP == nullptr) rmsgP = pool->get_next_waiting_message(this);
    // Null means get_next_waiting_message has put this worker on idleList, so activate may come
    // from now on.
    if (rmsgP == nullptr) awaitWorkBriefly();
    while (rmsgP == nullptr) workCond.wait(WaitRcvWorkerIdle, "idle waiting for work");
    handed.store(false, std::memory_order_relaxed);
    RcvMsg* m = rmsgP;
    int cls = m->msgClass;
    workerMutex.release();
    if (m->hdr.msg_type == MSGT_CONNECT) {
      Thread::changeName(ThNameConnectionHandler);
      handleConnMsg(m->sock, m->serial, m->peerIP, &m->hdr, &m->data, m->err);
      Thread::changeName(ThNameReceiveWorker);
    } else {
      TcpConn* c = m->conn;
      c->begin_handler(false);
      zvcHandleMsg(c->ccP, &m->hdr, &m->data, &m->incarnation, &c->nodeChar);
      c->end_handler(false);
    }
    RcvPool::freeMsg(m);
    workerMutex.acquire();
    // Cleared before the next round: the loop would otherwise run the freed message again, and
    // activate would fail its assertion.
    rmsgP = nullptr;
    if (pool->message_finished(cls)) break;
    workerMutex.release();
    Thread::cede(0, "ceded processor");
    workerMutex.acquire();
  }
  // The mutex is a member, so it is released before the object goes. message_finished has already
  // taken this worker out of n_workers.
  workerMutex.release();
  delete this;
}

RcvPool::RcvPool(int nInitial, int maxWorkers, Errno* err)
    : poolMutex(MutexNameRcvPool), max_workers(maxWorkers) {
  *err = E_OK;
  ThMutexHolder h(&poolMutex);
  for (int i = 0; i < nInitial; i++) startWorkerM();
}

// Numbers outside 0 to RCV_MAX_CLASSES - 1, such as the default -1, count as class 0, which keeps
// the counters indexed in range. message_finished repeats this rule; the two must agree.
int RcvPool::classOf(const RcvMsg* m) const {
  return m->msgClass >= 0 && m->msgClass < RCV_MAX_CLASSES ? m->msgClass : 0;
}

void RcvPool::append(Entry** head, Entry** tail, Entry* e) {
  e->next = nullptr;
  e->prev = *tail;
  if (*tail != nullptr) (*tail)->next = e;
  else *head = e;
  *tail = e;
}

void RcvPool::unlink(Entry** head, Entry** tail, Entry* e) {
  if (e->prev != nullptr) e->prev->next = e->next;
  else *head = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  else *tail = e->prev;
}

// poolMutex held, so the new thread cannot take a message before n_workers includes it. The second
// thread pool is a fallback for the first.
bool RcvPool::startWorkerM() {
  RcvWorker* w = new (std::nothrow) RcvWorker(this);
  if (w == nullptr) return false;
  Thread* t = newThread(ThNameReceiveWorker, RcvWorker::thread, w, ThPoolRcvWorkers);
  if (t == nullptr) t = newThread(ThNameReceiveWorker, RcvWorker::thread, w, ThPoolNonCritical);
  if (t == nullptr) {
    delete w;
    return false;
  }
  w->threadP = t;
  n_workers++;
  return true;
}

// An idle worker comes back in *wake, to be activated once poolMutex is
// free: an idle worker takes poolMutex with its own mutex held.
void RcvPool::dispatchM(RcvMsg* m, RcvWorker** wake) {
  int cls = classOf(m);
  *wake = nullptr;
  // Idle workers and waiting messages do not coexist: a worker goes idle on an empty queue, and a
  // message is queued when idleList is empty. So this hand-over overtakes nothing. It is counted
  // active here because the worker skips get_next_waiting_message.
  if (idleList != nullptr) {
    RcvWorker* w = idleList;
    idleList = w->nextIdle;
    w->nextIdle = nullptr;
    assigned[cls] = 1;
    n_active[cls]++;
    *wake = w;
    return;
  }
  Entry* e = new (std::nothrow) Entry{m, nullptr, nullptr};
  LOGASSERT(e != nullptr);
  append(&waitHead_, &waitTail_, e);
  nWaiting++;
  n_queued[cls]++;
  // The limit yields to a class with no thread assigned. With max_workers 4 and 4 workers running,
  // a first message of class 7 starts a fifth worker and sets assigned[7]; a second one finds it
  // set and waits.
  if (n_workers >= max_workers && assigned[cls] && n_workers > 0) {
    TRACE(TRC_ZV, 3, 0x30410401u, uint32_t(cls), uint32_t(n_workers));
    return;
  }
  // With no thread to be had the message stays queued: a worker that
  // finishes takes it.
  if (startWorkerM()) assigned[cls] = 1;
  else TRACE(TRC_ZV, 1, 0x30410402u, uint32_t(cls), uint32_t(n_workers));
}

void RcvPool::dispatch(RcvMsg* m) {
  RcvWorker* w;
  poolMutex.acquire();
  dispatchM(m, &w);
  poolMutex.release();
  if (w != nullptr) w->activate(m);
}

// Takes over m, which ends up freed, held or dispatched. On paths that take connMutex, the
// receiver's mutex is released first and taken back after connMutex is free, so the two do not
// nest here.
void RcvPool::service_messageM(RcvMsg* m) {
  TcpConn* c = m->conn;
  if (c == nullptr) {
    dispatch(m);
    return;
  }
  TcpConnReceiver* r = theReceiver;
  if (r != nullptr) r->rcvMutex.release();
  c->connMutex.acquire();
  bool done = false;
  uint32_t flags = zvcGetMsgHandlerFlags(&m->hdr);
  NodeDirectory* cc = c->ccP;
  if (c->connstatus != TcpConn::connected) {
    TRACE(TRC_ZV, 3, 0x30410403u, uint32_t(c->naddr()), uint32_t(m->hdr.msg_type));
    freeMsg(m);
    done = true;
  } else if (!(flags & ZVC_FLAG_BEFORE_JOIN)) {
    // With cc->seq at 11, a message of sequence 12 is put to isEarlyMessage, without connMutex,
    // and perhaps held; one of 11 goes straight to the status check below.
    if (cc != nullptr && m->hdr.group_seq > cc->seq) {
      const NodeAddr from = c->naddr();
      c->connMutex.release();
      if (cc->isEarlyMessage(m->hdr.group_seq, from)) {
        if (cc->getNodeStatus(from) != NodeUp) {
          ThMutexHolder ch(&c->connMutex);
          countIfWatched(c, true);
        }
        put_on_heldq(m);
        if (r != nullptr) r->rcvMutex.acquire();
        return;
      }
      c->connMutex.acquire();
    }
    if (cc != nullptr && cc->getNodeStatus(c->naddr()) != NodeUp) {
      TRACE(TRC_ZV, 3, 0x30410404u, uint32_t(c->naddr()), uint32_t(m->hdr.msg_type));
      countIfWatched(c, m->hdr.group_seq > cc->seq);
      freeMsg(m);
      done = true;
    }
  }
  if (!done) {
    // Held messages are not counted yet; they pass here when service_again brings them back.
    c->nRecvd++;
    if (m->incarnation.addr.isProvisional() && m->incarnation.addr != c->naddr()) {
      m->incarnation.addr = c->naddr();
      m->hdr.sender_addr = c->naddr();
    }
    // The handler runs on this thread without connMutex, but begin_handler and end_handler are
    // called with it held. A result other than E_OK sends m on to a worker.
    if (flags & ZVC_FLAG_DIRECT) {
      c->begin_handler(true);
      c->connMutex.release();
      Errno rc = zvcHandleMsgDirectly(cc, &m->hdr, &m->data, &m->incarnation, &c->nodeChar);
      c->connMutex.acquire();
      c->end_handler(true);
      if (rc == E_OK) {
        freeMsg(m);
        done = true;
      }
    }
  }
  // dispatch takes poolMutex while connMutex is held, which fixes their order: code under
  // poolMutex must not take connMutex.
  if (!done) dispatch(m);
  c->connMutex.release();
  if (r != nullptr) r->rcvMutex.acquire();
}

void RcvPool::put_on_heldq(RcvMsg* m) {
  Entry* e = new (std::nothrow) Entry{m, nullptr, nullptr};
  LOGASSERT(e != nullptr);
  ThMutexHolder h(&poolMutex);
  append(&heldHead_, &heldTail_, e);
  nHeld++;
}

// Runs the held messages through service_messageM again, oldest first. The list is detached in one
// step, so messages held once more go onto a fresh list and the loop still ends.
void RcvPool::service_again() {
  Entry* list;
  {
    ThMutexHolder h(&poolMutex);
    list = heldHead_;
    heldHead_ = heldTail_ = nullptr;
    nHeld = 0;
  }
  if (list == nullptr) return;
  TcpConnReceiver* r = theReceiver;
  if (r != nullptr) r->rcvMutex.acquire();
  while (list != nullptr) {
    Entry* e = list;
    list = e->next;
    RcvMsg* m = e->m;
    delete e;
    service_messageM(m);
  }
  if (r != nullptr) r->rcvMutex.release();
}

RcvMsg* RcvPool::get_next_waiting_message(RcvWorker* w) {
  ThMutexHolder h(&poolMutex);
  if (waitHead_ == nullptr) {
    // The empty check and the entry into idleList share one hold of poolMutex, so no message can
    // be queued in between and left without a worker.
    w->nextIdle = idleList;
    idleList = w;
    return nullptr;
  }
  Entry* pick = nullptr;
  // The oldest message of a class with nothing active goes first, so that a busy class does not
  // hold up the others. With classes 2, 2, 5 waiting and just class 2 active, the class 5 message
  // is picked.
  for (Entry* e = waitHead_; e != nullptr; e = e->next) {
    int cls = classOf(e->m);
    if (n_queued[cls] > 0 && n_active[cls] == 0) {
      pick = e;
      break;
    }
  }
  if (pick == nullptr) pick = waitHead_;
  unlink(&waitHead_, &waitTail_, pick);
  nWaiting--;
  RcvMsg* m = pick->m;
  delete pick;
  int cls = classOf(m);
  n_queued[cls]--;
  LOGASSERT(n_queued[cls] >= 0);
  n_active[cls]++;
  return m;
}

bool RcvPool::message_finished(int msgClass) {
  ThMutexHolder h(&poolMutex);
  int cls = msgClass >= 0 && msgClass < RCV_MAX_CLASSES ? msgClass : 0;
  n_active[cls]--;
  LOGASSERT(n_active[cls] >= 0);
  if (n_active[cls] == 0 && n_queued[cls] == 0) assigned[cls] = 0;
  if (n_workers > max_workers) {
    // A surplus worker stays if its class has messages queued and nobody active on them. Otherwise
    // it leaves, and the count drops under poolMutex: with 5 workers and a limit of 4, the first
    // to finish goes and the next stays.
    if (n_active[cls] == 0 && assigned[cls]) return false;
    n_workers--;
    return true;
  }
  return false;
}

// Drops the messages of c from both lists; one already given to a worker is on neither and runs
// on. Held messages were not counted in n_queued, so the class counters change for the waiting
// list alone.
void RcvPool::purgeQueuedMessages(TcpConn* c) {
  ThMutexHolder h(&poolMutex);
  for (Entry* e = waitHead_; e != nullptr;) {
    Entry* next = e->next;
    if (e->m->conn == c) {
      int cls = classOf(e->m);
      unlink(&waitHead_, &waitTail_, e);
      nWaiting--;
      n_queued[cls]--;
      if (n_active[cls] == 0 && n_queued[cls] == 0) assigned[cls] = 0;
      TRACE(TRC_ZV, 3, 0x30410405u, uint32_t(c->naddr()), uint32_t(cls));
      freeMsg(e->m);
      delete e;
    }
    e = next;
  }
  for (Entry* e = heldHead_; e != nullptr;) {
    Entry* next = e->next;
    if (e->m->conn == c) {
      unlink(&heldHead_, &heldTail_, e);
      nHeld--;
      freeMsg(e->m);
      delete e;
    }
    e = next;
  }
}

void RcvPool::changeAddr(NodeAddr oldA, NodeAddr newA) {
  ThMutexHolder h(&poolMutex);
  for (Entry* e = heldHead_; e != nullptr; e = e->next)
    if (e->m->conn != nullptr && e->m->incarnation.addr == oldA) {
      e->m->incarnation.addr = newA;
      e->m->hdr.sender_addr = newA;
    }
}

void RcvPool::dump() {
  ThMutexHolder h(&poolMutex);
  int idle = 0;
  for (RcvWorker* w = idleList; w != nullptr; w = w->nextIdle) idle++;
  dprintf("  n_workers = %d\n", n_workers);
  dprintf("  max_workers = %d\n", max_workers);
  dprintf("  n idle workers = %d\n", idle);
  dprintf("  Msg class status:\n");
  for (int i = 0; i < RCV_MAX_CLASSES; i++)
    if (n_active[i] != 0 || n_queued[i] != 0 || assigned[i] != 0)
      dprintf("    class %d: active %d queued %d thread assigned %s\n", i, n_active[i], n_queued[i],
              assigned[i] ? "TRUE" : "FALSE");
  auto list = [](Entry* e) {
    if (e == nullptr) dprintf("  (none)");
    for (; e != nullptr; e = e->next) {
      char text[NODEADDR_STRLEN];
      dprintf("    %s/%s\n", e->m->incarnation.addr.tostring(text),
              zvcMsgName(e->m->hdr.service, e->m->hdr.msg_type));
    }
  };
  dprintf("\n  waiting messages:");
  list(waitHead_);
  if (heldHead_ != nullptr) {
    dprintf("\n  held messages:");
    list(heldHead_);
  }
  dprintf("\n");
}
