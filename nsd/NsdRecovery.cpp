// Which of an NSD's two servers is active: the control messages, the
// deferred reopen of server disks, the hand-over after an I/O error, the
// suspension of a disk's I/O, node joins and failures.

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "disk/Disk.h"
#include "logger/ErrorLog.h"
#include "nsd/NsdDesc.h"
#include "nsd/NsdDiskConfig.h"
#include "nsd/NsdFence.h"
#include "nsd/NsdServerState.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int VerifyMemoryTries = 500;

ClusterConfiguration* localCC() { return ClusterConfiguration::findClusterByIndex(0); }

// A missing configuration or NODE_NONE counts as down, so callers need not test for either first.
bool isUp(NodeAddr a) {
  ClusterConfiguration* cc = localCC();
  return cc != nullptr && a != NODE_NONE && cc->getNodeStatus(a) == NodeUp;
}

NodeAddr me() { return myNodeAddr.get(); }

// Sends to one destination and waits for its outcome. The caller frees the reply data, whatever is
// returned.
Errno sendTo(NodeAddr dest, uint8_t type, const void* rec, int len, ZvcReply* reply) {
  ClusterConfiguration* cc = localCC();
  if (cc == nullptr) return E_NODEV;
  zvcSendVa(cc, NSD_SV, type, 1, &dest, reply, nullptr, len, rec, -1);
  return nsdReplyError(*reply);
}

// StartServer to node: on 0 the disk takes the new status with node active.
Errno reqSetActiveServer(NsdServerDisk* d, NodeAddr node, int newStatus) {
  // The message goes out without the mutex, which is taken here only to record the result, so
  // callers must not hold it. If the peer refuses or fails, the local status and activeServer stay
  // as they were.
  uint8_t rec[NSD_SERVER_REQ_LEN];
  encodeNsdServerReq({d->configP->nsdId, node}, rec);
  ZvcReply r;
  const Errno rc = sendTo(node, nsdMsgStartServer, rec, sizeof rec, &r);
  zvcFreeReplyData(1, &r);
  if (rc == E_OK) {
    ThMutexHolder h(&nsdSrv.mutex);
    nsdSrv.setStatusM(d, newStatus);
    d->activeServer = node;
  }
  return rc;
}

Errno verifyIO(NsdServerDisk* d, NodeAddr node, int64_t sector, int nSectors) {
  // Multiplied in 64 bits. An empty range counts as verified without asking the peer.
  const int64_t nBytes = int64_t(d->sectorSize()) * nSectors;
  if (nBytes <= 0) return E_OK;
  uint8_t rec[NSD_REQ_LEN];
  encodeNsdRequest({d->configP->nsdId, sector, int32_t(nBytes)}, rec);
  ZvcReply r;
  const Errno rc = sendTo(node, nsdMsgIOVerify, rec, sizeof rec, &r);
  zvcFreeReplyData(1, &r);
  return rc;
}

// A stopped server's disks are only waiting for their last holders: nothing
// is suspended or resumed any more.
void suspendIO(NsdServerDisk* d) {
  // Stops new I/O on one disk, then waits for what is running. Calls nest through d->suspended,
  // and each needs its resumeIO. Must be called without the mutex, by a thread that has no I/O of
  // its own counted in d->ioCount, or the wait would not end.
  NsdServerState& s = nsdSrv;
  ThMutexHolder h(&s.mutex);
  if (!s.serverStarted) return;
  // Raised before the wait, because reqDoneM and ioVerify wake this waiter only when they see
  // suspended above 0.
  d->suspended++;
  std::vector<NsdRequest*> moved;
  s.reqQueue.takeIf([&](NsdRequest* r) { return r->id == d->configP->nsdId; }, &moved);
  for (NsdRequest* r : moved) s.suspQueue.append(r);
  // A kill request ends the wait early, so I/O may still be running on return in that case.
  while (d->ioCount > 0 && !s.killRequested)
    s.thCond.wait(WaitNsdSuspendIO, "suspendIO waiting for NSD I/O to finish");
}

void resumeIO(NsdServerDisk* d) {
  NsdServerState& s = nsdSrv;
  ThMutexHolder h(&s.mutex);
  if (!s.serverStarted) return;
  d->suspended--;
  LOGASSERT(d->suspended >= 0);
  // Only the last of several nested suspensions lets the requests go back.
  if (d->suspended > 0) return;
  std::vector<NsdRequest*> back;
  s.suspQueue.takeIf([&](NsdRequest* r) { return r->id == d->configP->nsdId; }, &back);
  for (NsdRequest* r : back) {
    // One signal for each request put back, so that as many waiters can wake as there is work.
    s.reqQueue.append(r);
    s.reqCond.signal();
  }
  s.thCond.broadcast(E_OK);
}

// Tries to open every disk that is broken or inactive. It takes the mutex itself, so callers must
// have released it.
void openServerDisks() {
  NsdServerState& s = nsdSrv;
  {
    // Broken disks become inactive first, which is the status the loop below looks for; this is
    // what gives them another try.
    ThMutexHolder h(&s.mutex);
    for (NsdServerDisk* d : s.disks)
      if (d->status == NSD_BROKEN) d->status = NSD_INACTIVE;
  }
  NsdDiskConfig::beginOpen();
  for (;;) {
    NsdServerDisk* d = nullptr;
    {
      // The search starts over on each pass, since the mutex is dropped during an open and
      // statuses may change. Setting NSD_OPENING under the mutex keeps a second scan from picking
      // the same disk, and the hold keeps the disk until releM below.
      ThMutexHolder h(&s.mutex);
      for (NsdServerDisk* x : s.disks)
        if (x->status == NSD_INACTIVE) {
          d = x;
          break;
        }
      if (d == nullptr) break;
      d->status = NSD_OPENING;
      d->holdCount++;
    }
    NsdDiskConfig* cfg = d->configP;
    // A join may move a server's address meanwhile: the slots are read as one.
    NodeAddr slots[NSD_MAX_SERVERS];
    const int nServers = getServerSlots(cfg, slots);
    // The first server asks the second, if that is up, before it opens the device. The result is
    // only traced, so a failed message does not stop the open.
    if (nServers > 1 && slots[0] == me() && isUp(slots[1])) {
      uint8_t rec[NSD_SERVER_REQ_LEN];
      encodeNsdServerReq({cfg->nsdId, me()}, rec);
      ZvcReply r;
      const Errno rc = sendTo(slots[1], nsdMsgUnfenceServer, rec, sizeof rec, &r);
      zvcFreeReplyData(1, &r);
      TRACE(TRC_NSD, 3, 0x4E534410u, uint32_t(rc));
    }
    if (cfg->localDevNameP == nullptr) cfg->setLocalDevName();
    // Runs without the mutex, as an open may take long. A disk with no local device name counts as
    // E_NODEV and becomes broken like one whose open failed.
    Errno rc = cfg->localDevNameP == nullptr ? Errno(E_NODEV) : d->nopen();
    ThMutexHolder h(&s.mutex);
    if (rc != E_OK) s.setStatusM(d, NSD_BROKEN);
    s.releM(d);
  }
  NsdDiskConfig::endOpen();
}

}  // namespace

// Called with the mutex held when a request's I/O has ended. r leaves the queue before the tests,
// so that empty() already tells the state without it.
void NsdServerState::reqDoneM(NsdServerDisk* d, NsdRequest* r) {
  activeQueue.remove(r);
  d->ioCount--;
  // purgeServerReq waits for one purged request to leave the queue, suspendIO for ioCount to reach
  // 0. Both sleep on thCond, so one broadcast serves both and the second test is needed only when
  // the first fails.
  if ((r->disposition == NSD_REQ_PURGED || activeQueue.empty()) && activeWaiters > 0)
    thCond.broadcast(E_OK);
  else if (d->ioCount == 0 && d->suspended > 0)
    thCond.broadcast(E_OK);
}

// Mutex held, but given up during each wait, so callers must read the disk's status again
// afterwards. A kill request returns early, with the open perhaps not done.
void NsdServerState::waitForReOpenM() {
  while (reOpenInProgress || reOpenRequested || !nsdJoinComplete) {
    if (killRequested) return;
    thCond.wait(WaitNsdReOpen, "waiting for open of server disks");
  }
}

// Opens nothing itself: it adds the bits to those already pending and signals reqCond. Setting
// reOpenRequested makes waitForReOpenM block from this moment, even before the work begins. Must
// be called without the mutex.
void reOpenServerDisks(uint32_t bits) {
  NsdServerState& s = nsdSrv;
  if (!s.mutexReady) return;
  ThMutexHolder h(&s.mutex);
  if (!s.serverStarted) return;
  s.osdRequests |= bits;
  s.reOpenRequested = true;
  s.reqCond.signal();
}

void NsdServerState::doReOpenM() {
  // A second caller can leave at once: bits it brought are found by the loop that is already
  // running.
  if (reOpenInProgress) return;
  reOpenInProgress = true;
  // One kind of work per turn, in a fixed order: broken, open, then primary and backup. With
  // OSD_BROKEN, OSD_OPEN and OSD_PRIMARY set, a failed disk first becomes broken, is then opened,
  // and if that leaves it ready and this node is its first server, it becomes active.
  while (osdRequests != 0) {
    if (osdRequests & OSD_BROKEN) {
      osdRequests &= ~OSD_BROKEN;
      for (NsdServerDisk* d : disks)
        if (d->status == NSD_FAILED || d->status == NSD_MOVED) d->status = NSD_BROKEN;
    } else if (osdRequests & OSD_OPEN) {
      // Cleared before the mutex is released, so that an OSD_OPEN asked for during the open stays
      // set and causes another turn.
      osdRequests &= ~OSD_OPEN;
      mutex.release();
      openServerDisks();
      mutex.acquire();
    } else {
      if (osdRequests & OSD_PRIMARY) {
        for (NsdServerDisk* d : disks)
          if (d->status == NSD_READY && d->configP->servers[0] == me()) {
            d->status = NSD_ACTIVE;
            d->activeServer = me();
          }
      }
      if (osdRequests & OSD_BACKUP) {
        for (NsdServerDisk* d : disks) {
          NsdDiskConfig* c = d->configP;
          if (c->nServers < 2 || c->servers[1] != me()) continue;
          // On the second server the disk is active only while the first is down. The step down
          // comes before the step up, so if the first server goes down between the two tests, the
          // disk is taken back at once.
          if (d->status == NSD_ACTIVE && isUp(c->servers[0])) {
            d->status = NSD_READY;
            d->activeServer = c->servers[0];
          }
          if (d->status == NSD_READY && !isUp(c->servers[0])) {
            d->status = NSD_ACTIVE;
            d->activeServer = me();
          }
        }
      }
      osdRequests &= ~(OSD_PRIMARY | OSD_BACKUP);
    }
  }
  reOpenInProgress = false;
  thCond.broadcast(E_OK);
}

// Called with the mutex held. nsdMoveBroken sends a message and locks for itself, so the mutex is
// dropped around it and the caller must look at the status again.
void NsdServerState::moveBrokenM(NsdServerDisk* d) {
  mutex.release();
  nsdMoveBroken(d);
  mutex.acquire();
}

// Offers a broken disk to the next server. Success makes it NSD_MOVED. Only E_NODEV makes it
// NSD_FAILED; after other errors, such as a node that is down, it stays broken.
void nsdMoveBroken(NsdServerDisk* d) {
  const NodeAddr next = d->configP->findNextServer();
  if (next == NODE_NONE) return;
  const Errno rc = reqSetActiveServer(d, next, NSD_MOVED);
  ThMutexHolder h(&nsdSrv.mutex);
  // The status is tested again because the mutex was free while the message was out.
  if (rc == E_NODEV && d->status == NSD_BROKEN) d->status = NSD_FAILED;
}

// Gives a disk to the other server after an I/O error here. Returns E_NSD_MOVED when the disk is
// no longer active on this node, otherwise the original error. The failed request must already be
// out of d->ioCount, since suspendIO waits for that to reach 0.
Errno nsdIOErrorHandover(NsdServerDisk* d, Errno err, int64_t sector, int nSectors) {
  const NodeAddr next = d->configP->findNextServer();
  if (next == NODE_NONE) return err;
  suspendIO(d);
  {
    ThMutexHolder h(&nsdSrv.mutex);
    // One recovery per disk at a time. When two requests fail together, the second waits here,
    // then finds the status NSD_ERROR and returns E_NSD_MOVED without sending anything.
    while (d->recoveryActive)
      nsdSrv.thCond.wait(WaitNsdEIORecovery, "waiting for E_IO recovery to complete");
    d->recoveryActive = true;
  }
  int status;
  {
    ThMutexHolder h(&nsdSrv.mutex);
    status = d->status;
  }
  Errno rc = err;
  if (status != NSD_ACTIVE) {
    // Otherwise the peer must first read the failed range, and only then is it made active. If
    // either step fails, the disk stays here and the caller gets its own error.
    rc = E_NSD_MOVED;
  } else if (verifyIO(d, next, sector, nSectors) == E_OK &&
             reqSetActiveServer(d, next, NSD_ERROR) == E_OK) {
    rc = E_NSD_MOVED;
  }
  {
    ThMutexHolder h(&nsdSrv.mutex);
    d->recoveryActive = false;
    nsdSrv.thCond.broadcast(E_OK);
  }
  // Reached on each path after the suspension, or the disk's requests would stay in suspQueue.
  resumeIO(d);
  return rc;
}

void nsdJoined() {
  NsdServerState& s = nsdSrv;
  if (!s.mutexReady) return;
  ThMutexHolder h(&s.mutex);
  if (!s.serverStarted) return;
  s.nsdJoinComplete = true;
  // Both conditions are woken, because waitForReOpenM sleeps on thCond while others wait on
  // reqCond.
  s.reqCond.broadcast(E_OK);
  s.thCond.broadcast(E_OK);
}

namespace {

bool sharesWith(const NsdDiskConfig* c, NodeAddr n) {
  return c->isThisNodeAServer(me()) && c->isThisNodeAServer(n);
}

// Mutex held: queued requests of disks shared with n are answered 311.
void returnServerReqM(NodeAddr n) {
  // Requests are only marked and stay in their queues. Those already in activeQueue are not
  // touched. Every disk shared with n is covered, not just one.
  NsdServerState& s = nsdSrv;
  for (NsdServerDisk* d : s.disks) {
    if (!sharesWith(d->configP, n)) continue;
    auto mark = [&](NsdRequest* r) {
      if (r->id == d->configP->nsdId) r->disposition = NSD_REQ_RETURNED;
    };
    s.reqQueue.forEach(mark);
    s.suspQueue.forEach(mark);
  }
}

// Mutex held. Acts on disks whose second server is this node: when the first server is up, it is
// recorded as active and this node steps back to ready. Broken, failed or moved disks keep their
// status.
void activatePrimaryM() {
  for (NsdServerDisk* d : nsdSrv.disks) {
    NsdDiskConfig* c = d->configP;
    if (c->nServers < 2 || c->servers[1] != me() || !isUp(c->servers[0])) continue;
    d->activeServer = c->servers[0];
    if (d->status == NSD_ACTIVE || d->status == NSD_READY) d->status = NSD_READY;
  }
}

// Returns when no unpurged request from f is left in activeQueue. Queued requests only need the
// mark, but running I/O cannot be called back and has to be waited for.
void purgeServerReq(NodeAddr f) {
  NsdServerState& s = nsdSrv;
  ThMutexHolder h(&s.mutex);
  auto mark = [&](NsdRequest* r) {
    if (NodeAddr(r->ctx.hdr.sender_addr) == f) r->disposition = NSD_REQ_PURGED;
  };
  s.reqQueue.forEach(mark);
  s.suspQueue.forEach(mark);
  // Tells reqDoneM that someone is waiting; without it the end of a purged request might wake
  // nobody.
  s.activeWaiters++;
  for (;;) {
    NsdRequest* found = nullptr;
    s.activeQueue.forEach([&](NsdRequest* r) {
      if (found == nullptr && NodeAddr(r->ctx.hdr.sender_addr) == f &&
          r->disposition != NSD_REQ_PURGED)
        found = r;
    });
    if (found == nullptr) break;
    // The mark makes reqDoneM broadcast for this very request. After the wait the queue is
    // searched from the start, as it may have changed meanwhile.
    found->disposition = NSD_REQ_PURGED;
    while (s.activeQueue.contains(found))
      s.thCond.wait(WaitNsdActiveQueue, "waiting for NSD active I/O queue to empty");
  }
  s.activeWaiters--;
}

void doNsdServerTakeover(NodeAddr f) {
  uint32_t bits = 0;
  {
    ThMutexHolder h(&nsdSrv.mutex);
    for (NsdServerDisk* d : nsdSrv.disks) {
      NsdDiskConfig* c = d->configP;
      if (c->nServers < 2) continue;
      // Taken before the status changes below: a disk that goes from ready to active here still
      // counts as not active before, and so still gets its reopen.
      const bool wasActive = d->status == NSD_ACTIVE;
      if (c->servers[1] == me() && c->servers[0] == f) {
        if (d->status == NSD_READY) {
          d->status = NSD_ACTIVE;
          d->activeServer = me();
        } else if (d->status == NSD_BROKEN) {
          // The second server only needs a new open, after which OSD_BACKUP makes the disk active
          // if the first server is still down.
          bits |= OSD_OPEN | OSD_BACKUP;
        }
      } else if (c->servers[0] == me() && c->servers[1] == f) {
        if (d->status == NSD_READY) {
          d->status = NSD_ACTIVE;
          d->activeServer = me();
        } else if (d->status == NSD_ERROR) {
          // Broken is a status that openServerDisks retries; NSD_ERROR is not. With its peer gone,
          // this node tries its own device again.
          d->status = NSD_BROKEN;
        }
        if (!wasActive) bits |= OSD_BROKEN | OSD_OPEN | OSD_PRIMARY;
      }
    }
  }
  // Called after the mutex is released, since it takes it, and once for all disks with their bits
  // combined.
  if (bits != 0) reOpenServerDisks(bits);
}

bool started() {
  if (!nsdSrv.mutexReady) return false;
  ThMutexHolder h(&nsdSrv.mutex);
  return nsdSrv.serverStarted;
}

}  // namespace

void NsdNodeJoinSinglePhase(ClusterConfiguration*, const NodeAddr* nodes, int n) {
  if (!started()) return;
  nsdAdmitNodes(nodes, n);
  bool mine = false;
  {
    ThMutexHolder h(&nsdSrv.mutex);
    for (int i = 0; i < n; i++) {
      returnServerReqM(nodes[i]);
      if (nodes[i] == me()) mine = true;
    }
  }
  // Asked for only when this node itself is joining; the joins of other nodes leave its opened
  // disks alone.
  if (mine) reOpenServerDisks(OSD_OPEN);
  {
    ThMutexHolder h(&nsdSrv.mutex);
    // Runs on every join, because a first server that comes back takes its disks over from this
    // node.
    activatePrimaryM();
  }
  if (mine) {
    // The bits are set before the join is marked complete. In the other order, waitForReOpenM
    // could let a caller through before the disks had their roles.
    reOpenServerDisks(OSD_PRIMARY | OSD_BACKUP);
    nsdJoined();
  }
}

void NsdNodeLeavePhaseOne(ClusterConfiguration*, const NodeAddr* nodes, int n) {
  if (!started()) return;
  for (int i = 0; i < n; i++) {
    LOGASSERT(nodes[i] != me());
    // Purge before takeover: I/O of the failed node has ended before a disk changes its state
    // here.
    purgeServerReq(nodes[i]);
    doNsdServerTakeover(nodes[i]);
  }
}

// ---- GetInfo and control messages ------------------------------------------------

// A GetInfo of an NSD this node does not know reads the configuration
// again, since it may be new; peers decide how often they ask, so the
// re-reads they cause are at most one a while.
constexpr int ReReadIntervalSeconds = 10;

bool reReadDue() {
  static std::atomic<int64_t> last{INT64_MIN};
  const int64_t now = int64_t(HiResTime::now().seconds);
  int64_t was = last.load();
  // The exchange lets one of several threads win each interval. With last = 100, calls are due
  // from 110 on. The interval is subtracted from now, because now - was would overflow on the
  // starting INT64_MIN.
  return was <= now - ReReadIntervalSeconds && last.compare_exchange_strong(was, now);
}

Errno nsdGetInfo(RpcContext* ctx, NsdId id) {
  NsdServerDisk* d = findServerDisk(id);
  if (d == nullptr && reReadDue()) {
    NsdDiskConfig::reReadConfig();
    d = findServerDisk(id);
  }
  if (d == nullptr) return E_NODEV;
  NsdServerState& s = nsdSrv;
  s.mutex.acquire();
  if (d->status == NSD_BROKEN || d->status == NSD_FAILED) {
    // A failed disk needs OSD_BROKEN as well, since the open looks only at broken and inactive
    // ones.
    const uint32_t bits = d->status == NSD_BROKEN ? OSD_OPEN | OSD_PRIMARY
                                                  : OSD_BROKEN | OSD_OPEN | OSD_PRIMARY;
    s.mutex.release();
    reOpenServerDisks(bits);
    s.mutex.acquire();
  }
  // An active disk is answered at once, even while other disks are being opened.
  if (d->status != NSD_ACTIVE) s.waitForReOpenM();
  // Still broken after the reopen, so the other server is asked to take it; if it does, the status
  // is NSD_MOVED and the client is sent there.
  if (d->status == NSD_BROKEN) s.moveBrokenM(d);
  Errno rc = E_OK;
  NsdDiskInfo info;
  if (d->status == NSD_ACTIVE && d->diskP != nullptr) {
    info.totalSectors = d->diskP->diskSize;
    info.startPhysicalSector = d->diskP->startPhysicalSector;
    info.sectorSize = d->diskP->effectiveSectorSize();
  } else if (d->status == NSD_READY || d->status == NSD_ERROR || d->status == NSD_MOVED) {
    rc = E_NSD_MOVED;
  } else {
    d->printErrMsg();
    rc = E_NODEV;
  }
  // The geometry is already in info, so hold and mutex can go before the reply is sent.
  s.releM(d);
  s.mutex.release();
  if (rc != E_OK) return rc;
  uint8_t rec[NSD_DISK_INFO_LEN];
  encodeNsdDiskInfo(info, rec);
  zvcSendReplyVa(ctx, nullptr, int(sizeof rec), rec, -1);
  return E_OK;
}

namespace {

// The buffer comes from the server's own, within its share of the page
// pool, as a worker's does.
Errno ioVerify(NsdServerDisk* d, const NsdRequestRec& rec) {
  NsdServerState& s = nsdSrv;
  s.mutex.acquire();
  // Ready is enough, since the asking server is normally still the active one and only wants to
  // know whether this node can read the range.
  if (d->status != NSD_ACTIVE && d->status != NSD_READY) {
    if (d->status == NSD_BROKEN) {
      s.mutex.release();
      openServerDisks();
      s.mutex.acquire();
    }
    s.waitForReOpenM();
    if (d->status != NSD_ACTIVE && d->status != NSD_READY) {
      s.mutex.release();
      return E_NODEV;
    }
  }
  if (rec.nBytes <= 0) {
    s.mutex.release();
    return E_OK;
  }
  NsdBuffer* buf = nullptr;
  for (int tries = 1;; tries++) {
    while (s.suspendCount > 0 && !s.killRequested)
      s.thCond.wait(WaitNsdResumeIO, "waiting for resume NSD I/O");
    if (s.killRequested) {
      s.mutex.release();
      return E_DAEMON_DEATH;
    }
    if (s.memoryAvailableM()) {
      // Counted before the buffer is asked for and taken back if there is none. The loop is left
      // with the mutex held and the thread counted.
      s.activeThreads++;
      if ((buf = s.getBuffM(rec.nBytes)) != nullptr) break;
      s.activeThreadDoneM();
    }
    s.mutex.release();
    // The last try gives up without a pause, so there are at most 499 pauses. The mutex is free
    // during each.
    if (tries == VerifyMemoryTries) return E_NOMEM;
    Thread::delayFor(HiResTime(0u, 500000000u), WaitNsdVerifyMemory, "IO verify thread waiting for memory");
    s.mutex.acquire();
  }
  // Counted like a worker's I/O, so that suspendIO waits for this read too.
  d->ioCount++;
  s.mutex.release();
  const int ss = d->sectorSize();
  // The length must be whole sectors: 6144 bytes on 4096-byte sectors leaves 2048 and is E_INVAL.
  // The data is dropped; only the result matters.
  const Errno rc = rec.nBytes % ss != 0 ? Errno(E_INVAL)
                                       : d->sdoIO(DiskRead, rec.sector, rec.nBytes / ss, buf->data(), false);
  ThMutexHolder h(&s.mutex);
  s.freeBuffM(buf);
  s.activeThreadDoneM();
  d->ioCount--;
  // Done here because this read is not in activeQueue and does not pass through reqDoneM.
  if (d->ioCount == 0 && d->suspended > 0) s.thCond.broadcast(E_OK);
  return rc;
}

// Makes r the active server in this node's view: either this node takes the disk, or it steps back
// to ready for r. Repeating a request that already took effect succeeds.
Errno startServer(RpcContext* ctx, NsdServerDisk* d, NodeAddr r) {
  NsdServerState& s = nsdSrv;
  const NodeAddr sender = ctx->hdr.sender_addr;
  ThMutexHolder h(&s.mutex);
  s.waitForReOpenM();
  if (d->status == NSD_ACTIVE && r == me()) return E_OK;
  if (d->status == NSD_BROKEN) {
    s.mutex.release();
    reOpenServerDisks(OSD_OPEN | OSD_PRIMARY);
    s.mutex.acquire();
    s.waitForReOpenM();
  }
  if (d->status != NSD_READY && d->status != NSD_ACTIVE) return E_NODEV;
  const NodeAddr a = d->activeServer;
  // When the sender is not the server recorded as active, that one is told to stop first. A sender
  // that is itself active is handing the disk over and needs no message. The result is not looked
  // at, so a dead server does not block the change.
  if (r == me() && sender != a && a != NODE_NONE && a != me()) {
    s.mutex.release();
    uint8_t rec[NSD_ID_REC_LEN];
    memcpy(rec, d->configP->nsdId.b, 8);
    ZvcReply rep;
    sendTo(a, nsdMsgStopServer, rec, sizeof rec, &rep);
    zvcFreeReplyData(1, &rep);
    s.mutex.acquire();
  }
  if (r == me()) {
    // Read again, because the mutex was free during the message.
    if (d->status == NSD_READY) {
      d->status = NSD_ACTIVE;
      d->activeServer = me();
    } else if (d->status != NSD_ACTIVE) {
      return E_NODEV;
    }
    return E_OK;
  }
  if (!isUp(r)) return E_NODE_FAILED;
  d->activeServer = r;
  if (d->status == NSD_READY || d->status == NSD_ACTIVE) d->status = NSD_READY;
  return E_OK;
}

Errno stopServer(RpcContext* ctx, NsdServerDisk* d) {
  NsdServerState& s = nsdSrv;
  const NodeAddr sender = ctx->hdr.sender_addr;
  {
    ThMutexHolder h(&s.mutex);
    s.waitForReOpenM();
    if (d->status != NSD_ACTIVE) return E_NSD_MOVED;
  }
  // Running I/O has to end before the sender becomes active, or both servers could work on the
  // disk at once.
  suspendIO(d);
  Errno rc = E_OK;
  {
    ThMutexHolder h(&s.mutex);
    // Comes after suspendIO, which has moved this disk's queued requests to suspQueue; the marking
    // covers both queues.
    returnServerReqM(sender);
    if (isUp(sender)) {
      d->activeServer = sender;
      if (d->status == NSD_READY || d->status == NSD_ACTIVE) d->status = NSD_READY;
    } else {
      rc = E_NODE_FAILED;
    }
  }
  // Also runs when the sender is down; the disk then stays active here and its requests go on.
  resumeIO(d);
  return rc;
}

NodeAddr queryServer(NsdServerDisk* d) {
  NsdServerState& s = nsdSrv;
  s.mutex.acquire();
  s.waitForReOpenM();
  NodeAddr a = d->activeServer;
  const int status = d->status;
  s.mutex.release();
  // A disk given away earlier is confirmed by a new StartServer to the server on record, or to the
  // next one if none is. If that fails the answer is NODE_NONE, not a server that may no longer
  // take it. The same status is passed, so it does not change here.
  if (status == NSD_MOVED || status == NSD_ERROR) {
    if (a == NODE_NONE) a = d->configP->findNextServer();
    if (a != NODE_NONE && reqSetActiveServer(d, a, status) != E_OK) a = NODE_NONE;
  }
  return a;
}

constexpr const char* ShortControl = "short NSD control message";
constexpr const char* NotServerChange = "NSD server change from a node that does not serve the disk";

// op run on the server disk of id and answered with an empty reply. A disk
// moves between its own servers only: another node's StartServer or
// StopServer would take it from the node that serves it, and only its other
// server verifies it, after an error of its own device; a message from any
// other node is refused (refusal).
Errno withServedDisk(RpcContext* ctx, NsdId id, const char* refusal,
                     const std::function<Errno(NsdServerDisk*)>& op) {
  NsdServerDisk* d = findServerDisk(id);
  if (d == nullptr) return E_INVAL;
  // Tested before op runs, so a refused node has changed nothing. The hold from findServerDisk is
  // dropped on this path as on the others.
  if (!d->configP->isThisNodeAServer(ctx->hdr.sender_addr)) {
    releServerDisk(d);
    return zvcRefuse(ctx, refusal, E_PERM);
  }
  const Errno rc = op(d);
  releServerDisk(d);
  // An error is returned without a reply being sent here; the empty reply means success only.
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

}  // namespace

Errno nsdHandleIOVerify(RpcContext* ctx, char* data) {
  NsdRequestRec req;
  if (decodeNsdRequest(data, nsdBodyLen(ctx, data), ctx->nodeChar, &req) != E_OK)
    return zvcRefuse(ctx, ShortControl);
  return withServedDisk(ctx, req.id, "NSD verify from a node that does not serve the disk",
                        [&](NsdServerDisk* d) {
                          // The other server verifies what it failed to do
                          // itself, a transfer: no larger than a request.
                          if (req.sector < 0 || req.nBytes < 0 || req.nBytes > nsdMaxRequestBytes())
                            return zvcRefuse(ctx, "NSD verify range out of bounds", E_MSGSIZE);
                          return ioVerify(d, req);
                        });
}

Errno nsdHandleStartServer(RpcContext* ctx, char* data) {
  NsdServerReqRec srv;
  if (decodeNsdServerReq(data, nsdBodyLen(ctx, data), ctx->nodeChar, &srv) != E_OK)
    return zvcRefuse(ctx, ShortControl);
  return withServedDisk(ctx, srv.id, NotServerChange,
                        [&](NsdServerDisk* d) { return startServer(ctx, d, srv.node); });
}

Errno nsdHandleStopServer(RpcContext* ctx, char* data) {
  NsdId id;
  if (decodeNsdId(data, nsdBodyLen(ctx, data), &id) != E_OK) return zvcRefuse(ctx, ShortControl);
  return withServedDisk(ctx, id, NotServerChange, [&](NsdServerDisk* d) { return stopServer(ctx, d); });
}

Errno nsdHandleQueryServer(RpcContext* ctx, char* data) {
  NsdId id;
  if (decodeNsdId(data, nsdBodyLen(ctx, data), &id) != E_OK) return zvcRefuse(ctx, ShortControl);
  NsdServerDisk* d = findServerDisk(id);
  // Any node may ask, so the sender is not tested as it is for the other disk messages. An unknown
  // disk gives NODE_NONE in a normal reply, not an error.
  const NodeAddr a = d != nullptr ? queryServer(d) : NodeAddr(NODE_NONE);
  if (d != nullptr) releServerDisk(d);
  uint32_t word = a.addr;
  zvcSendReplyVa(ctx, nullptr, 4, &word, -1);
  return E_OK;
}

Errno nsdHandleUnfenceServer(RpcContext* ctx, char* data) {
  NsdServerReqRec srv;
  if (decodeNsdServerReq(data, nsdBodyLen(ctx, data), ctx->nodeChar, &srv) != E_OK)
    return zvcRefuse(ctx, ShortControl);
  TRACE(TRC_NSD, 3, 0x4E534411u, srv.id.word(0), srv.id.word(1), uint32_t(srv.node));
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}
