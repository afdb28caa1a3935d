// A node's allocation-manager client: the manager's address, the common
// sender and every request to the manager, region requests and their
// tickets, shipping to a region's owner, and the node's side of the
// manager's orders.

#include "fs/allocmgr/AllocMgrClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "classes/zvcomm/MsgTable.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/MultiThreadWork.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr CondvarName CondvarNameAllocClient = 126;     // "SGAllocMapClientCondVar"
constexpr CondvarName CondvarNameDeallocQueue = 89;     // "Dealloc queue condvar"
constexpr ThreadName ThNameAllocRegionRecovery = 253;   // "Alloc region recovery worker"
constexpr int RegionRecoveryWorkers = 8;
// A manager that keeps answering with one handler error is asked again so
// many times at once, then its error is the request's.
constexpr int ImmediateResends = 3;
// Ownership asked for again after the manager handed the region elsewhere.
constexpr int AcquireOwnershipTries = 8;

// The lock kinds of an installation.
uint32_t lockKindOf(uint16_t kind) { return (kind == 8 || kind == 16) ? accRecovery : accLocalAlloc; }

// Maps the one-bit kinds 1, 2, 4, 8 and 16 to slots 0 to 4 of the request counters. Anything else
// shares slot 5, so the array needs six.
int kindIndex(uint16_t kind) {
  switch (kind) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
  }
  return 5;
}

// len is the length of the whole record, header included, but without the 8 bytes of file system
// id that travel in front of it.
void putHeader(void* p, uint32_t type, uint32_t len, uint64_t amTime) {
  auto* h = static_cast<allocMsgHeader*>(p);
  h->type = type;
  h->length = len;
  h->amTime = amTime;
}

// Hands each entry of a reply to a worker as one step. It keeps a bare pointer to the entries, so
// the array must stay in place until the work is done.
class RegionFinishWork : public MultiThreadWork {
 public:
  RegionFinishWork(AllocMgrClient* c, StripeGroup* sg, uint16_t kind, const AllocRegionInfo* e)
      : MultiThreadWork(sg, -1), client_(c), kind_(kind), entries_(e) {}
  Errno doOneStep(int i) override { return client_->finishRequestRegionBody(entries_[i].region, kind_); }

 private:
  AllocMgrClient* client_;
  uint16_t kind_;
  const AllocRegionInfo* entries_;
};

}  // namespace

void ZvcAllocTransport::send(uint8_t type, uint32_t dest, int n, const iovec* p, ZvcReply* reply) {
  // Every piece slot is passed; the first length of -1 ends the list.
  int len[ZVC_MAX_PIECES + 1];
  // Slots past the last piece stay null, because all of them are passed on regardless.
  void* base[ZVC_MAX_PIECES + 1] = {};
  // Two pieces, for example, give len[0] and len[1] their sizes and len[2] the -1 at which the
  // list ends.
  for (int i = 0; i <= ZVC_MAX_PIECES; i++) len[i] = i < n ? int(p[i].iov_len) : -1;
  for (int i = 0; i < n && i < ZVC_MAX_PIECES; i++) base[i] = p[i].iov_base;
  NodeAddr to(dest);
  zvcSendVa(cc_, zvcServiceVersion(AllocService, 1), type, 1, &to, reply, nullptr, len[0], base[0],
            len[1], base[1], len[2], base[2], len[3], base[3], len[4], base[4], len[5], base[5],
            len[6], base[6], len[7], base[7], len[8], base[8], len[9], base[9], len[10]);
}

AllocMgrClient::AllocMgrClient(SGAllocMapRegions* regions, AllocClientCalls* calls,
                               AllocTransport* tx)
    : regs_(regions), calls_(calls), tx_(tx), since_(time(nullptr)) {
  // Each condition belongs to one mutex: a thread waits on clientCond_ under allocMutex and on
  // deallocCond_ under deallocMutex.
  clientCond_.init(&regs_->allocMutex, CondvarNameAllocClient);
  deallocCond_.init(&regs_->deallocMutex, CondvarNameDeallocQueue);
}

// Also called with the main lock held, as in completeTicket, so a thread that holds statsMutex
// must not go for the main lock.
void AllocMgrClient::countStat(int64_t* c, int64_t by) {
  regs_->statsMutex.acquire();
  *c += by;
  regs_->statsMutex.release();
}

// A counter, not a clock: each call gives a distinct and higher number. It takes statsMutex, so it
// must not be called with that mutex held.
uint64_t AllocMgrClient::nextMsgTime() {
  regs_->statsMutex.acquire();
  const uint64_t t = ++msgTime_;
  regs_->statsMutex.release();
  return t;
}

// A percentage above 100 is corrected in the configuration itself. A negative one is returned as
// 0, which updateAllocMStatus takes as no percentage being set, and the configuration keeps it.
int32_t AllocMgrClient::pctToCache() {
  int32_t p = cfgValues.maxAllocPctToCache.load();
  if (p > 100) {
    p = 100;
    cfgValues.maxAllocPctToCache = p;
  }
  return p < 0 ? 0 : p;
}

// ---- The manager's address.

void AllocMgrClient::getAllocMgrAddr(uint32_t* addr, int32_t* change, bool mainHeld) {
  // Address and change count are read under one hold of the main lock, so the count identifies the
  // address. A sender compares it later to learn whether the manager changed while its message was
  // out. mainHeld must say truly whether the caller has the lock.
  if (!mainHeld) regs_->lockMain();
  // With no manager known yet, the file system manager's node is taken. This raises the change
  // count, so it has to come before the count is read.
  if (allocMgr_ == AllocNoNode) setAllocMgrAddrM(calls_->fsManagerNode(), 0, 0);
  *addr = allocMgr_;
  *change = regs_->mgrChangeCount;
  if (!mainHeld) regs_->unlockMain();
}

// Needs the main lock. The count rises even if the address is the same as before, so answers to
// requests sent under the earlier count are no longer accepted. The broadcast wakes the threads in
// waitForAllocMgrChange.
void AllocMgrClient::setAllocMgrAddrM(uint32_t mgr, uint64_t startMsg, uint32_t startTime) {
  regs_->mgrChangeCount++;
  allocMgr_ = mgr;
  startMsg_ = startMsg;
  startTime_ = startTime;
  takeoverStartMsg_ = nextMsgTime();
  takeoverStartTime_ = uint32_t(time(nullptr));
  clientCond_.broadcast(E_OK);
}

// change is the count the failed request went out with. If the manager changed before the lock was
// taken, there is no wait, so a change cannot be missed. A panic ends the wait too, and callers
// must test for it.
void AllocMgrClient::waitForAllocMgrChange(int32_t change) {
  regs_->lockMain();
  while (regs_->mgrChangeCount == change && calls_->panicError() == E_OK)
    clientCond_.wait(8206, "waiting for new allocMgr to be appointed");
  regs_->unlockMain();
}

// Keeps manager recoveries one after another. The main lock alone would not do, since
// phase1Recovery lets go of it while it sends. A panic ends the wait.
void AllocMgrClient::serializeAllocMgrRecoveryM() {
  while (recoveryRunning_ && calls_->panicError() == E_OK)
    clientCond_.wait(8207, "waiting for new allocMgr to be recovered");
  recoveryRunning_ = true;
}

void AllocMgrClient::serializeAllocMgrRecoveryCompleteM() {
  recoveryRunning_ = false;
  // A broadcast, because threads waiting for a new manager share this condition and a single
  // wakeup could go to one of them.
  clientCond_.broadcast(E_OK);
}

// ---- The common sender.

Errno AllocMgrClient::sendAllocManagerRequest(uint8_t type, uint32_t dest, int32_t change,
                                              const void* p1, int l1, const void* p2, int l2,
                                              ZvcReply* reply, int32_t* countUsed) {
  // With dest AllocNoNode the request follows the manager through changes until an answer counts;
  // a fixed dest gets one try, and E_NOT_LEADER if that manager has gone. On E_OK the caller must
  // free the reply; on failure it is freed and emptied here.
  countStat(&stats.requests);
  const uint32_t uid[2] = {regs_->fsIdWord0, regs_->fsIdWord1};
  Errno rc = E_OK;
  int resends = 0;
  for (;;) {
    if (calls_->panicError() != E_OK) {
      rc = E_PANIC;
      break;
    }
    // On a repeated pass this still holds the answer of the pass before, which would leak if it
    // were just overwritten.
    if (reply->replyP != nullptr) tx_->freeReply(reply);
    *reply = ZvcReply{};
    uint32_t to = dest;
    int32_t count = change;
    // Looked up on each pass, so a retry goes to the manager of that moment.
    if (dest == AllocNoNode) getAllocMgrAddr(&to, &count, false);
    iovec pieces[3] = {{const_cast<uint32_t*>(uid), 8},
                       {const_cast<void*>(p1), size_t(l1)},
                       {const_cast<void*>(p2), size_t(l2)}};
    // An absent second part is left out altogether, so its pointer may be null.
    tx_->send(type, to, l2 > 0 ? 3 : 2, pieces, reply);
    if (reply->status == zvc_success) {
      regs_->lockMain();
      // A reply that arrived is not enough: if the count moved while the message was out, its
      // content is dropped.
      const bool same = regs_->mgrChangeCount == count;
      regs_->unlockMain();
      if (same) {
        *countUsed = count;
        return E_OK;
      }
      // An answer of a manager that is no longer current.
      if (dest != AllocNoNode) {
        rc = E_NOT_LEADER;
        break;
      }
      continue;
    }
    const ZvcMsgStatus status = reply->status;
    const Errno err = reply->error;
    // Only a failed node, a handler error, E_CANCELED and E_NOT_LEADER may go away by asking
    // again. Any other outcome ends the request, as E_NODE_FAILED if no error code came with it.
    if (status != zvc_node_failed && status != zvc_handler_error && err != E_CANCELED &&
        err != E_NOT_LEADER) {
      rc = err != E_OK ? err : E_NODE_FAILED;
      break;
    }
    countStat(&stats.retries);
    if (dest != AllocNoNode) {
      countStat(&stats.fixedDestRetries);
      rc = E_NOT_LEADER;
      break;
    }
    if (status == zvc_node_failed) {
      // Another send to the failed node would gain nothing, so the request sleeps until a new
      // manager is set.
      waitForAllocMgrChange(count);
      if (calls_->panicError() != E_OK) {
        rc = calls_->panicError();
        break;
      }
      continue;
    }
    // A manager that is not ready yet is asked again after a pause. These rounds do not count
    // towards ImmediateResends; the panic test at the head of the loop still applies to them.
    if (err == E_CANCELED || err == E_NOT_LEADER) {
      Thread::delayFor(HiResTime(unsigned(notReadyPauseSeconds), 0u), 0, "alloc manager getting ready");
      continue;
    }
    // The fourth handler error ends the request: resends goes 1, 2, 3 with a new send each time,
    // and 4 exceeds the limit. It is not reset when the manager changes.
    if (++resends > ImmediateResends) {
      rc = err;
      break;
    }
  }
  countStat(&stats.failedRequests);
  if (reply->replyP != nullptr) tx_->freeReply(reply);
  *reply = ZvcReply{};
  return rc;
}

Errno AllocMgrClient::takeReply(ZvcReply* reply, uint32_t type, int min, char** rec) {
  // A reply without the replier's characteristics is this node's own.
  static const NodeChar localChar = [] {
    NodeChar c;
    c.clusterIndex = -1;
    return c;
  }();
  // Nothing in a reply is used before it has passed here: present, at least min bytes, within
  // AllocReplyBufBytes, imported without error and of the type asked for. rec points into the
  // reply's own buffer and is good until freeReply.
  const NodeChar* nc = reply->replierP != nullptr ? reply->replierP : &localChar;
  if (reply->replyP == nullptr || reply->replyLen < min || reply->replyLen > AllocReplyBufBytes ||
      allocImportReply(nc, type, reply->replyP, reply->replyLen) != E_OK ||
      rd32(reply->replyP) != type)
    return zvcRefuseReply(NodeAddr(AllocNoNode), AllocService,
                          uint8_t(type), "allocation reply short, of another type or past its end",
                          reply->replyLen);
  *rec = reply->replyP;
  return E_OK;
}

// ---- Requests.

Errno AllocMgrClient::sendUpdateRequest(uint8_t type, uint32_t dest, int32_t change, char* buf,
                                        int len, int room, int leave) {
  // room is the space left in buf behind the update; if it suffices, a second record with inode
  // segment counts rides along in the same message. Callers that want none pass 0.
  int total = len;
  if (room > 40) {
    // What the room holds, and no more than the record's 128 entries.
    const int32_t maxN = std::min((room - 40) / 20 + 1, AllocMaxRegionsPerMsg);
    auto* seg = reinterpret_cast<allocMsgUpdateISegment*>(buf + len);
    const int32_t n = calls_->gatherInodeInfo(seg->segs, maxN);
    if (n > 0) {
      // Capped once more, so a larger answer cannot make the record longer than the room.
      const int32_t k = std::min(n, maxN);
      putHeader(seg, allocMsgTypeUpdateISegment, uint32_t(20 + 20 * k), nextMsgTime());
      seg->n = uint32_t(k);
      total += 20 + 20 * k;
      countStat(&stats.iSegUpdates);
      countStat(&stats.iSegEntries, k);
    }
  }
  countStat(&stats.updates);
  ZvcReply reply;
  int32_t used = 0;
  Errno rc = sendAllocManagerRequest(type, dest, change, buf, total, nullptr, 0, &reply, &used);
  const auto* msg = reinterpret_cast<const allocMsgUpdateRegion*>(buf);
  const int32_t* errs = nullptr;
  allocMStatus ms{};
  if (rc == E_OK) {
    char* rec = nullptr;
    // The shortest valid reply is the fixed part alone, since errs is a tail of 4 bytes for each
    // entry.
    rc = takeReply(&reply, type, sizeof(allocReplyUpdateRegion) - 4 * AllocMaxRegionsPerMsg, &rec);
    if (rc == E_OK) {
      const auto* r = reinterpret_cast<const allocReplyUpdateRegion*>(rec);
      rc = Errno(r->err);
      // One error per entry sent, or the entries are not known to be taken.
      if (rc == E_OK && int64_t(r->n) < int64_t(msg->n)) rc = E_INVAL;
      if (rc == E_OK) {
        errs = r->errs;
        ms = r->mstatus;
      }
    }
  }
  // Runs whatever happened, so the regions of the message are settled on failure too; errs is null
  // unless the manager answered for every entry.
  regs_->finishUpdateRequest(leave, msg, errs);
  if (rc == E_OK) updateAllocMStatus(ms, 1);
  if (rc != E_OK) countStat(&stats.updateFailures);
  // Freed this late because errs points into the reply until finishUpdateRequest is through.
  tx_->freeReply(&reply);
  return rc;
}

Errno AllocMgrClient::sendUpdateForDelete(AllocRegion* r, uint32_t dest, int32_t change) {
  // Gives one region back to the manager. Its figures and the node's status are gathered under one
  // hold of the main lock, and the region's per-disk list is used up whether or not the message
  // gets through.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[AllocUpdateBufBytes]());
  if (buf == nullptr) return E_NOMEM;
  // As many 16-byte per-disk records as fit behind one entry; a longer list is cut to that, and a
  // negative count becomes 0.
  const int32_t maxD = (AllocUpdateBufBytes - allocUpdateMsgLen(1, 0)) / 16;
  const int32_t d = std::clamp(r->nFreeInfo, 0, maxD);
  const int len = allocUpdateMsgLen(1, d);
  auto* msg = reinterpret_cast<allocMsgUpdateRegion*>(buf.get());
  putHeader(msg, allocMsgTypeRelinquishRegion, uint32_t(len), 0);
  int64_t data = 0, meta = 0;
  regs_->lockMain();
  msg->status.nFreeRegions = uint32_t(regs_->freeList.count);
  regs_->calls->fillCStatus(&msg->status);
  calls_->resetRegionStatCounters(r, &data, &meta);
  regs_->unlockMain();
  msg->n = 1;
  msg->nDisks = uint32_t(d);
  auto* e = reinterpret_cast<allocMsgUpdateRegionData*>(buf.get() + sizeof(allocMsgUpdateRegion));
  e->region = r->info;
  // No owner in the copy is what tells the manager of the release; the region's own record is not
  // changed.
  e->region.owner = AllocNoNode;
  // Data that is not valid here is sent as stale. The manager then sets flag A, which leaves the
  // recovery to the next owner.
  if (!r->dataValid()) putBE32(&e->region.status, getBE32(&r->info.status) | AllocFlagS);
  e->d = d;
  e->zero = 0;
  if (d > 0) memcpy(e + 1, r->freeInfo, size_t(d) * sizeof(freeInfoPerDisk));
  // Must follow the copy into the message; with pointer and count reset, a second call would send
  // no per-disk records.
  std::free(r->freeInfo);
  r->freeInfo = nullptr;
  r->nFreeInfo = 0;
  countStat(&stats.deleteUpdates);
  if (d > 0) countStat(&stats.deleteWithPerDisk);
  const Errno rc = sendUpdateRequest(allocMsgTypeRelinquishRegion, dest, change, buf.get(), len, 0, 1);
  // Takes back the amounts that resetRegionStatCounters returned. It waits until the request is
  // over and does not depend on its result.
  if (data != 0 || meta != 0) regs_->calls->updateStatCounters(nullptr, -data, -meta);
  if (rc == E_ACCES)
    countStat(&stats.deleteErrors13);
  else if (rc != E_OK)
    countStat(&stats.deleteErrors);
  return rc;
}

Errno AllocMgrClient::sendFreeInfoRequest(uint32_t cachedOk) {
  allocMsgHeader h;
  putHeader(&h, allocMsgTypeRequestFreeSpace, sizeof(allocMsgRequestFreeSpace), nextMsgTime());
  const uint32_t body[2] = {cachedOk, 0};
  countStat(&stats.freeInfoRequests);
  ZvcReply reply;
  int32_t used = 0;
  Errno rc = sendAllocManagerRequest(allocMsgTypeRequestFreeSpace, AllocNoNode, 0, &h, sizeof h,
                                     body, sizeof body, &reply, &used);
  char* rec = nullptr;
  // The per-disk records lie directly behind the fixed part of the reply and are passed on in
  // place, so setFreeInfoForAllDisks has to run before the reply is freed.
  if (rc == E_OK) rc = takeReply(&reply, allocMsgTypeRequestFreeSpace, sizeof(allocReplyRequestFreeSpace), &rec);
  if (rc == E_OK) {
    const auto* r = reinterpret_cast<const allocReplyRequestFreeSpace*>(rec);
    rc = Errno(r->err);
    if (rc == E_OK)
      calls_->setFreeInfoForAllDisks(r->nBroken, r->completed, r->nDisks,
                                     reinterpret_cast<const freeInfoPerDisk*>(rec + sizeof *r));
  }
  if (rc != E_OK) countStat(&stats.freeInfoFailures);
  tx_->freeReply(&reply);
  return rc;
}

Errno AllocMgrClient::awaitManagerRecovery() {
  allocMsgHeader h;
  // A query about no region: the manager has nothing to look up and just runs its recovery check,
  // so an E_OK says that it now takes requests.
  putHeader(&h, allocMsgTypeQueryRegion, uint32_t(allocMsgQueryRegionLen(0)), nextMsgTime());
  const uint32_t none = 0;
  ZvcReply reply;
  int32_t used = 0;
  Errno rc = sendAllocManagerRequest(allocMsgTypeQueryRegion, AllocNoNode, 0, &h, sizeof h, &none,
                                     sizeof none, &reply, &used);
  char* rec = nullptr;
  if (rc == E_OK) rc = takeReply(&reply, allocMsgTypeQueryRegion, 24, &rec);
  if (rc == E_OK) rc = Errno(reinterpret_cast<const allocReplyQueryRegion*>(rec)->err);
  tx_->freeReply(&reply);
  return rc;
}

// Shared by the cursor and ownership requests, whose records are a header and two words. The reply
// is not freed here, not even on an error, because rec points into it; the caller frees it.
Errno AllocMgrClient::sendTwoWordRequest(uint32_t type, uint32_t w0, uint32_t w1, int minReply,
                                      ZvcReply* reply, int32_t* used, char** rec) {
  uint32_t m[6];
  static_assert(sizeof m == sizeof(allocMsgCloseCursor) &&
                sizeof m == sizeof(allocMsgRequestOwnership));
  putHeader(m, type, sizeof m, nextMsgTime());
  // The header takes m[0] to m[3], 16 of the 24 bytes.
  m[4] = w0;
  m[5] = w1;
  *rec = nullptr;
  Errno rc = sendAllocManagerRequest(uint8_t(type), AllocNoNode, 0, m, sizeof m, nullptr, 0, reply,
                                     used);
  if (rc == E_OK) rc = takeReply(reply, type, minReply, rec);
  if (rc == E_OK) rc = Errno(reinterpret_cast<const allocReplyGeneric*>(*rec)->err);
  return rc;
}

Errno AllocMgrClient::sendCloseCursor(uint32_t cursor, uint32_t keepAccess) {
  countStat(&stats.closeCursors);
  ZvcReply reply;
  int32_t used = 0;
  char* rec = nullptr;
  const Errno rc = sendTwoWordRequest(allocMsgTypeCloseCursor, cursor, keepAccess,
                                   sizeof(allocReplyGeneric), &reply, &used, &rec);
  if (rc != E_OK) countStat(&stats.closeCursorFailures);
  tx_->freeReply(&reply);
  return rc;
}

// E_OK means that the manager answered, not that this node owns the region now: the entry may name
// another node, and a failed installation shows only in the entry. Callers must test the owner
// themselves.
Errno AllocMgrClient::sendOwnershipRequest(uint32_t regNo, uint32_t wait) {
  countStat(&stats.ownershipRequests);
  ZvcReply reply;
  int32_t used = 0;
  char* rec = nullptr;
  Errno rc = sendTwoWordRequest(allocMsgTypeRequestOwnership, regNo, wait, AllocReplyHeadBytes,
                             &reply, &used, &rec);
  if (rc == E_OK) {
    auto* r = reinterpret_cast<allocReplyRequestOwnership*>(rec);
    // The entry is required only on success, since a refusal may consist of the head alone.
    if (reply.replyLen < int(sizeof *r)) rc = E_INVAL;
    if (rc == E_OK) replyRequestRegion(1, used, false, r->hdr.amTime, 1, &r->region);
  }
  if (rc != E_OK) countStat(&stats.ownershipFailures);
  tx_->freeReply(&reply);
  return rc;
}

namespace {

// The manager names again the owner this node knew the region by the last
// two times: rather than go round once more, this node asks to own it.
bool bouncing(const AllocRegion* r, uint32_t me) {
  // Owner 7 now, with 7 as prevOwner and prevOwner2, is such a case; an unknown owner or this node
  // itself is not.
  const uint32_t o = r->info.owner;
  return o != AllocNoNode && o != me && o == r->prevOwner && o == r->prevOwner2;
}

}  // namespace

// Entered and left with deallocMutex held, but released while the request is out, so the caller
// must look at the queue afresh afterwards. Asks about as many ownerless regions of the queue as
// one message holds.
Errno AllocMgrClient::sendQueryRequest(AllocRegion* head, int* queriesSent) {
  std::unique_ptr<allocMsgQueryRegion> m(new (std::nothrow) allocMsgQueryRegion());
  if (m == nullptr) return E_NOMEM;
  AllocRegion* taken[AllocMaxRegionsPerMsg];
  // Read here under the dealloc mutex: once it is let go, a recovery may
  // copy a region's info anew under it.
  uint32_t regNos[AllocMaxRegionsPerMsg];
  int n = 0;
  for (AllocRegion* r = head; r != nullptr && n < AllocMaxRegionsPerMsg; r = r->deallocLinks.next) {
    // A region some other thread is asking about is left to that thread.
    if (r->info.owner != AllocNoNode || (r->flags2.load() & Rg2BeingQueried)) continue;
    // The use count keeps the region in place while neither its lock nor the mutex is held, and
    // the flag makes others wait instead of asking again. Both must be undone for each region, on
    // failure too.
    r->inUse.fetch_add(1);
    r->flags2.fetch_or(Rg2BeingQueried);
    taken[n] = r;
    regNos[n] = r->regNo();
    m->regions[n] = regNos[n];
    n++;
  }
  regs_->deallocMutex.release();
  if (n == 0) {
    regs_->deallocMutex.acquire();
    return E_OK;
  }
  putHeader(m.get(), allocMsgTypeQueryRegion, uint32_t(allocMsgQueryRegionLen(n)), nextMsgTime());
  m->n = uint32_t(n);
  (*queriesSent)++;
  countStat(&stats.queries);
  countStat(&stats.regionsQueried, n);
  ZvcReply reply;
  int32_t used = 0;
  Errno rc = sendAllocManagerRequest(allocMsgTypeQueryRegion, AllocNoNode, 0, m.get(),
                                     allocMsgQueryRegionLen(n), nullptr, 0, &reply, &used);
  allocReplyQueryRegion* r = nullptr;
  if (rc == E_OK) {
    char* rec = nullptr;
    rc = takeReply(&reply, allocMsgTypeQueryRegion, 24, &rec);
    if (rc == E_OK) r = reinterpret_cast<allocReplyQueryRegion*>(rec);
    if (rc == E_OK) rc = Errno(r->err);
  }
  const uint32_t me = regs_->calls->localNode();
  for (int i = 0; i < n; i++) {
    AllocRegion* reg = taken[i];
    AllocRegion* locked = nullptr;
    // An entry the reply lacks, or of another region, failed.
    const AllocRegionInfo* e = (rc == E_OK && uint32_t(i) < r->n && r->regions[i].region == regNos[i])
                                   ? &r->regions[i]
                                   : nullptr;
    Errno erc = E_INVAL;
    // The manager knows no owner either: the region is locked so that its flag can be cleared, and
    // its record stays as it is.
    if (e != nullptr && e->owner == AllocNoNode)
      erc = regs_->lockRegion(regNos[i], 0, accMgmt, &locked);
    else if (e != nullptr)
      erc = regs_->initRegion(regNos[i], used, accMgmt, &r->hdr.amTime, e, &locked);
    if (erc != E_OK) {
      countStat(&stats.queriedFailed);
      if (locked == nullptr && regs_->lockRegion(regNos[i], 0, accMgmt, &locked) != E_OK) {
        // Not to be had: its flag and use are undone all the same.
        regs_->deallocMutex.acquire();
        // In this order, because after signalInUse nothing keeps reg in place any more.
        reg->flags2.fetch_and(~Rg2BeingQueried);
        regs_->deallocMutex.release();
        regs_->signalInUse(reg, 0);
        continue;
      }
    } else if (e->owner != AllocNoNode) {
      countStat(e->owner == me ? &stats.queriedOwnedHere : &stats.queriedOwnedElsewhere);
    }
    // The region's lock holds it from here on, so the use count can go.
    regs_->signalInUse(locked, 0);
    regs_->deallocMutex.acquire();
    locked->flags2.fetch_and(~Rg2BeingQueried);
    if (erc == E_OK && bouncing(locked, me)) {
      regs_->deallocMutex.release();
      // The main lock comes before deallocMutex, so the mutex is let go and both are taken in
      // order. The test is then repeated, as the owner may have changed in between.
      regs_->lockMain();
      regs_->deallocMutex.acquire();
      if (bouncing(locked, me)) {
        regs_->resetOwnerMM(locked);
        regs_->unlockMain();
        // Without wait; when it fails the region's lock is already let go.
        if (requestOwnership(locked, 0) != E_OK) locked = nullptr;
      } else {
        regs_->unlockMain();
      }
    }
    regs_->deallocMutex.release();
    if (locked != nullptr) regs_->unlockRegion(locked);
  }
  tx_->freeReply(&reply);
  regs_->deallocMutex.acquire();
  // Wakes the threads in queryOwner and requestOwnership that found one of these regions being
  // queried.
  deallocCond_.broadcast(E_OK);
  return rc;
}

// Takes a region only if the manager names this node as its owner; with another owner the answer
// is E_BUSY. On E_OK the region comes back locked.
Errno AllocMgrClient::queryRegion(uint32_t regNo, AllocRegion** out) {
  *out = nullptr;
  // Polled, because phase2Body lowers this count without signalling anyone.
  while (phase2Running_.load() > 0) {
    if (calls_->panicError() != E_OK) return E_PANIC;
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "waiting for region recovery to end");
  }
  allocMsgQueryRegion m{};
  putHeader(&m, allocMsgTypeQueryRegion, uint32_t(allocMsgQueryRegionLen(1)), nextMsgTime());
  m.n = 1;
  m.regions[0] = regNo;
  countStat(&stats.queries);
  countStat(&stats.regionsQueried);
  ZvcReply reply;
  int32_t used = 0;
  Errno rc = sendAllocManagerRequest(allocMsgTypeQueryRegion, AllocNoNode, 0, &m,
                                     allocMsgQueryRegionLen(1), nullptr, 0, &reply, &used);
  char* rec = nullptr;
  // A head of 24 bytes and the one entry of 40 that was asked for.
  if (rc == E_OK) rc = takeReply(&reply, allocMsgTypeQueryRegion, 24 + 40, &rec);
  if (rc == E_OK) {
    auto* r = reinterpret_cast<allocReplyQueryRegion*>(rec);
    rc = Errno(r->err);
    if (rc == E_OK && (r->n != 1 || r->regions[0].region != regNo)) rc = E_INVAL;
    if (rc == E_OK && r->regions[0].owner != regs_->calls->localNode()) rc = E_BUSY;
    if (rc == E_OK) rc = regs_->initRegion(regNo, used, accMgmt, &r->hdr.amTime, &r->regions[0], out);
  }
  tx_->freeReply(&reply);
  return rc;
}

// Entered with the region's lock and deallocMutex held; E_OK returns with both held and the owner
// known. In between both are let go, so anything the caller read before is out of date. If the
// region cannot be locked again, only the mutex is held.
Errno AllocMgrClient::queryOwner(AllocRegion* r, AllocRegion* deallocHead, int* queriesSent) {
  while (r->info.owner == AllocNoNode) {
    if (calls_->panicError() != E_OK) return E_PANIC;
    const bool waitOnly = (r->flags2.load() & Rg2BeingQueried) != 0;
    regs_->holdAndUnlock(r);
    Errno rc = E_OK;
    if (waitOnly)
      deallocCond_.wait(0, "Waiting for owner query to complete");
    else
      rc = sendQueryRequest(deallocHead, queriesSent);
    // The region's lock is taken before deallocMutex, so the mutex has to go before relocking.
    regs_->deallocMutex.release();
    const Errno lrc = regs_->relockAndRelease(r);
    regs_->deallocMutex.acquire();
    if (lrc != E_OK) return lrc;
    if (rc != E_OK) return rc;
    // Asked about, and still not known: the manager knows no owner.
    if (!waitOnly && r->info.owner == AllocNoNode) return E_AGAIN;
  }
  return E_OK;
}

// Expects the same locks as queryOwner. With wait at 0 it returns E_OK at once if a query is
// running, so E_OK is not ownership. When the request itself fails, the region's lock is let go
// here, and sendQueryRequest relies on that.
Errno AllocMgrClient::requestOwnership(AllocRegion* r, uint32_t wait) {
  const uint32_t me = regs_->calls->localNode();
  while (r->flags2.load() & Rg2BeingQueried) {
    if (!wait) return E_OK;
    if (calls_->panicError() != E_OK) return E_PANIC;
    regs_->holdAndUnlock(r);
    deallocCond_.wait(0, "Waiting for owner query to complete");
    regs_->deallocMutex.release();
    const Errno lrc = regs_->relockAndRelease(r);
    regs_->deallocMutex.acquire();
    if (lrc != E_OK) return lrc;
    // The query waited for may have brought the ownership, and then there is nothing left to ask.
    if (r->ownedBy(me)) return E_OK;
    if (calls_->panicError() != E_OK) {
      regs_->unlockRegion(r);
      return E_PANIC;
    }
  }
  r->flags2.fetch_or(Rg2BeingQueried);
  // The request goes out with neither lock held, since the answer has to lock the region itself to
  // install the new owner.
  regs_->holdAndUnlock(r);
  regs_->deallocMutex.release();
  const Errno rc = sendOwnershipRequest(r->regNo(), wait);
  const Errno lrc = regs_->relockAndRelease(r);
  regs_->deallocMutex.acquire();
  r->flags2.fetch_and(~Rg2BeingQueried);
  deallocCond_.broadcast(E_OK);
  if (lrc != E_OK) return lrc;
  if (rc != E_OK) regs_->unlockRegion(r);
  return rc;
}

// On E_OK the region is locked, owned here and has valid data. If the ownership request fails, out
// is set as well, locked, beside the error, and the caller must let it go; the other errors leave
// out null.
Errno AllocMgrClient::acquireRegionOwnership(uint32_t regNo, AllocRegion** out) {
  *out = nullptr;
  for (int tries = 0; tries < AcquireOwnershipTries; tries++) {
    AllocRegion* r = nullptr;
    Errno rc = regs_->initRegion(regNo, changeCount(), accExternal, nullptr, nullptr, &r);
    if (rc != E_OK) return rc;
    if (!r->ownedBy(regs_->calls->localNode())) {
      // Asked for with the region unlocked and kept alive by its use count.
      regs_->holdAndUnlock(r);
      rc = sendOwnershipRequest(regNo, 1);
      const Errno lrc = regs_->relockAndRelease(r);
      if (lrc != E_OK) return lrc;
      if (rc != E_OK) {
        *out = r;
        return rc;
      }
      // The answer may have named another node, so the region is looked up again and its owner
      // tested on the next try. After AcquireOwnershipTries rounds the result is E_AGAIN.
      regs_->unlockRegion(r);
      continue;
    }
    while (rc == E_OK && !r->dataValid()) rc = regs_->makeDataValid(r, nullptr);
    // Here r is gone and must not be unlocked, unlike after E_PERM and the errors below.
    if (rc == E_NOENT) continue;  // deleted meanwhile
    if (rc == E_PERM) {           // no longer owned here
      regs_->unlockRegion(r);
      continue;
    }
    if (rc != E_OK) {
      regs_->unlockRegion(r);
      return rc;
    }
    *out = r;
    return E_OK;
  }
  return E_AGAIN;
}

// Lets copy read one segment of a region this node has first made its own. The segment number is
// checked before the allocation flag is taken, so that exit has nothing to release.
Errno AllocMgrClient::getAllocSegmentData(uint32_t regNo, int32_t segNo,
                                          const std::function<Errno(AllocSegment*)>& copy,
                                          int) {
  if (segNo < 0 || segNo >= regs_->calls->segmentsPerRegion()) return E_INVAL;
  calls_->acquireAllocFlag(0);
  AllocRegion* r = nullptr;
  Errno rc = acquireRegionOwnership(regNo, &r);
  AllocSegment* seg = nullptr;
  if (rc == E_OK) rc = regs_->getAllocSegmentP(r, segNo, AllocSegCreate, &seg);
  if (rc == E_OK) {
    // copy runs without the region's lock; the use count keeps the region, and with it the
    // segment, in place meanwhile.
    regs_->holdAndUnlock(r);
    rc = copy(seg);
    const Errno lrc = regs_->relockAndRelease(r);
    if (lrc != E_OK) {
      r = nullptr;  // gone meanwhile
      if (rc == E_OK) rc = lrc;
    }
  }
  // r is also set when the ownership request failed, so the lock taken then is released here. The
  // first error stays the result.
  if (r != nullptr) {
    const Errno drc = regs_->unlockAndDeleteRegion(r, rc, 0);
    if (rc == E_OK) rc = drc;
  }
  calls_->releaseAllocFlag();
  return rc;
}

Errno AllocMgrClient::sendRequestRegion(uint32_t dest, int32_t change, uint32_t maxRegions,
                                        uint32_t cursor, int32_t disk, uint16_t kind, uint16_t size,
                                        uint32_t fgMask, uint32_t shipNode, int32_t* nReceived,
                                        uint32_t* cursorOut, uint32_t* shipTarget,
                                        AllocRegion** first) {
  regs_->lockMain();
  // Tickets put the replies in the order in which the requests began. With acquireCompleted at 5,
  // the request with ticket 5 may pass and the one with 6 waits until it has.
  const uint64_t ticket = regs_->acquireStarted++;
  regs_->unlockMain();
  countStat(&stats.regionRequests[kindIndex(kind)]);
  *nReceived = 0;
  *cursorOut = cursor;
  *shipTarget = AllocNoNode;
  if (first != nullptr) *first = nullptr;

  allocMsgHeader h;
  putHeader(&h, allocMsgTypeRequestRegion, sizeof(allocMsgRequestRegion), nextMsgTime());
  char body[sizeof(allocMsgRequestRegion) - sizeof h];
  wr32(body, cursor);
  memcpy(body + 4, &kind, 2);
  memcpy(body + 6, &size, 2);
  wr32(body + 8, fgMask);
  wr32(body + 12, std::min<uint32_t>(maxRegions, AllocMaxRegionsPerMsg));
  wr32(body + 16, uint32_t(disk));
  wr32(body + 20, shipNode);
  ZvcReply reply;
  int32_t used = 0;
  Errno rc = sendAllocManagerRequest(allocMsgTypeRequestRegion, dest, change, &h, sizeof h, body,
                                     sizeof body, &reply, &used);
  bool ticketDone = false;
  auto completeTicket = [&] {
    // Runs more than once on the success path but takes effect the first time. A second increment
    // would let a later request through too early.
    if (ticketDone) return;
    ticketDone = true;
    regs_->lockMain();
    while (regs_->acquireCompleted < ticket && calls_->panicError() == E_OK) {
      countStat(&stats.acquireWaits);
      regs_->acquirePendingCond.wait(0, "Wait for previous acquires to complete");
    }
    regs_->acquireCompleted++;
    regs_->acquirePendingCond.broadcast(E_OK);
    regs_->unlockMain();
  };
  char* rec = nullptr;
  if (rc == E_OK) rc = takeReply(&reply, allocMsgTypeRequestRegion, 32, &rec);
  if (rc == E_OK) {
    auto* r = reinterpret_cast<allocReplyRequestRegion*>(rec);
    *cursorOut = r->cursor;
    rc = Errno(r->err);
    if (rc == E_OK) {
      const int n = r->n;
      replyRequestRegion(kind, used, true, r->hdr.amTime, n, r->regions);
      // Done as soon as the regions are installed, so requests behind this one do not wait for the
      // longer work of making the data valid.
      completeTicket();
      uint32_t kept = AllocNoNode;
      if (first != nullptr && n > 0 && r->regions[0].region != AllocNoNode) {
        // The first region is set aside for the caller, and its entry is blanked so that
        // finishRequestRegion skips it. It is returned locked, without its data having been made
        // valid here.
        kept = r->regions[0].region;
        r->regions[0].region = AllocNoNode;
      }
      bool rest = false;
      for (int i = 0; i < n; i++) rest = rest || r->regions[i].region != AllocNoNode;
      if (rest) rc = finishRequestRegion(kind, n, r->regions);
      if (kept != AllocNoNode) {
        AllocRegion* reg = nullptr;
        const Errno lrc = regs_->lockRegion(kept, 0, accMgmt, &reg);
        if (lrc == E_NOENT) {
          // Deleted since the reply: the caller has no region from it.
        } else if (lrc != E_OK) {
          rc = lrc;
        } else {
          // The use count taken by replyRequestRegion is given back once the lock protects the
          // region instead.
          regs_->signalInUse(reg, 0);
          if (rc == E_OK)
            *first = reg;
          else
            regs_->unlockRegion(reg);
        }
      }
      *nReceived = n;
      // n is the number of entries in the reply, including those that could not be installed, so
      // it is no count of usable regions.
      countStat(&stats.regionsReceived, n);
    }
    if (rc == E_ALLOC_SHIP) *shipTarget = r->shipTarget;
  }
  // Needed for failed requests as well: a ticket left open would hold up every later one until a
  // panic.
  completeTicket();
  switch (int(rc)) {
    case E_OK: break;
    case E_AGAIN: countStat(&stats.regionFailures11); break;
    case E_ALLOC_TOO_HARD: countStat(&stats.regionFailures252); break;
    case E_NOSPC: countStat(&stats.regionFailures28); break;
    case E_ALLOC_SHIP: countStat(&stats.regionFailures320); break;
    default: countStat(&stats.regionFailuresOther); break;
  }
  tx_->freeReply(&reply);
  return rc;
}

// Installs the entries one by one. A failure is reported by setting the entry's region to
// AllocNoNode while the result stays E_OK, so callers must look at the entries. With takeInUse,
// each installed region keeps a use count that a later signalInUse has to give back.
Errno AllocMgrClient::replyRequestRegion(uint16_t kind, int32_t change, bool takeInUse,
                                         uint64_t amTime, int n, AllocRegionInfo* entries) {
  const uint32_t lockKind = lockKindOf(kind);
  const uint32_t me = regs_->calls->localNode();
  for (int i = 0; i < n; i++) {
    AllocRegionInfo& e = entries[i];
    AllocRegion* r = nullptr;
    Errno rc = E_OK;
    if (e.region >= regs_->nRegions) {
      // The manager named a region the map does not have.
      rc = E_INVAL;
    } else if (getBE32(&e.status) & AllocFlagQ) {
      // An entry with flag Q installs nothing: it holds only if the region is already owned here
      // and not being deleted.
      rc = regs_->lockRegion(e.region, 0, lockKind, &r);
      if (rc == E_OK && (!r->ownedBy(me) || (r->flags.load() & RgBeingDeleted))) {
        regs_->unlockRegion(r);
        r = nullptr;
        rc = E_NOENT;
      }
      countStat(rc == E_OK ? &stats.regionsConfirmed : &stats.regionsNotConfirmed);
    } else {
      rc = regs_->initRegion(e.region, change, lockKind, &amTime, &e, &r);
    }
    if (rc != E_OK) {
      e.region = AllocNoNode;
      countStat(&stats.regionsFailed);
      continue;
    }
    // Raised under the region's lock, so the region cannot go away between the unlock below and
    // the work that follows.
    if (takeInUse) r->inUse.fetch_add(1);
    regs_->unlockRegion(r);
  }
  return E_OK;
}

// A single region is finished on the calling thread, and more are spread over up to
// RegionRecoveryWorkers threads. Blanked entries may be among them; the body skips those.
Errno AllocMgrClient::finishRequestRegion(uint16_t kind, int n, const AllocRegionInfo* entries) {
  if (n <= 0) return E_OK;
  if (n == 1) return finishRequestRegionBody(entries[0].region, kind);
  RegionFinishWork work(this, regs_->sg, kind, entries);
  work.init(0, n, 0);
  return work.doit(RegionRecoveryWorkers, ThNameAllocRegionRecovery);
}

// Every path returns E_OK: what became of a region shows in its state, not in the result. The use
// count from the reply is given back as soon as the region is locked, before the owner is tested.
Errno AllocMgrClient::finishRequestRegionBody(uint32_t regNo, uint16_t kind) {
  if (regNo == AllocNoNode) return E_OK;
  AllocRegion* r = nullptr;
  if (regs_->lockRegion(regNo, 0, accMgmt, &r) != E_OK) return E_OK;
  regs_->signalInUse(r, 0);
  if (!r->ownedBy(regs_->calls->localNode())) {
    regs_->unlockRegion(r);
    return E_OK;
  }
  Errno rc = E_OK;
  // A free-space collection (16) just needs the region's free space worked out, so its data is not
  // made valid.
  if (kind == 16) {
    rc = calls_->recoverFreeSpace(r);
  } else {
    while (rc == E_OK && !r->dataValid()) rc = regs_->makeDataValid(r, nullptr);
  }
  if (rc == E_NOENT) return E_OK;  // deleted meanwhile, left unlocked
  regs_->lockMain();
  // A region taken for allocation stays with this node and goes on the changed list. One of kind 8
  // or 16, one that failed or one being deleted goes to unlockAndDeleteRegion instead.
  if (rc == E_OK && !(r->flags.load() & RgBeingDeleted) && kind != 8 && kind != 16) {
    regs_->addRegionToChangedListM(r);
    regs_->unlockMain();
    regs_->unlockRegion(r);
  } else {
    // Called with the main lock held and 1 as last argument; getAllocSegmentData calls it without
    // the lock and passes 0.
    regs_->unlockAndDeleteRegion(r, rc, 1);
    regs_->unlockMain();
  }
  return E_OK;
}

// ---- Shipping.

Errno AllocMgrClient::sendDeallocRequest(uint32_t regNo, uint32_t owner, int nGroups,
                                         const deallocFuncshipElement* const* groups,
                                         const int32_t* counts) {
  // Brings the many outcomes down to what the caller must do: E_OK is done, E_PERM means find the
  // owner anew, E_NODE_FAILED that the owner is lost, and E_AGAIN keep the frees and send them
  // later. An owner that is down counts as E_PERM without a message.
  if (!calls_->nodeUp(owner)) {
    countStat(&stats.deallocAgain);
    return E_PERM;
  }
  // The head takes one piece, which leaves ZVC_MAX_PIECES - 1 for groups; a caller with more has
  // to split its batch.
  nGroups = std::clamp(nGroups, 0, ZVC_MAX_PIECES - 1);
  int64_t n = 0, subblocks = 0;
  for (int g = 0; g < nGroups; g++) {
    n += counts[g];
    for (int i = 0; i < counts[g]; i++) subblocks += groups[g][i].nSubblocks;
  }
  // Eight bytes of file system id, a 16-byte header, the region and the element count. The record
  // length leaves out the id: 10 elements give 24 + 120 = 144, in a message of 152 bytes.
  char head[32];
  memcpy(head, &regs_->fsIdWord0, 4);
  memcpy(head + 4, &regs_->fsIdWord1, 4);
  putHeader(head + 8, allocMsgTypeDeallocBlock, uint32_t(24 + 12 * n), nextMsgTime());
  wr32(head + 24, regNo);
  wr32(head + 28, uint32_t(n));
  countStat(&stats.deallocShipments);
  countStat(&stats.deallocElems, n);
  countStat(&stats.deallocSubblocks, subblocks);
  iovec pieces[ZVC_MAX_PIECES];
  pieces[0] = {head, sizeof head};
  for (int g = 0; g < nGroups; g++)
    pieces[1 + g] = {const_cast<deallocFuncshipElement*>(groups[g]), size_t(12 * counts[g])};
  ZvcReply reply;
  // Sent straight to the owner and once, without the retries of sendAllocManagerRequest, which
  // follow the manager and not a region's owner.
  tx_->send(allocMsgTypeDeallocBlock, owner, 1 + nGroups, pieces, &reply);
  Errno rc;
  if (reply.status == zvc_success) {
    char* rec = nullptr;
    rc = takeReply(&reply, allocMsgTypeDeallocBlock, sizeof(allocReplyGeneric), &rec);
    if (rc == E_OK) rc = Errno(reinterpret_cast<const allocReplyGeneric*>(rec)->err);
  } else {
    rc = reply.status == zvc_handler_error ? reply.error : E_NODE_FAILED;
  }
  tx_->freeReply(&reply);
  switch (int(rc)) {
    case E_OK: return E_OK;
    case E_PERM: countStat(&stats.deallocNotOwner); return E_PERM;
    case E_AGAIN: countStat(&stats.deallocAgain); return E_PERM;
    case E_CANCELED: countStat(&stats.deallocNotReady); return E_PERM;
    case E_NODE_FAILED: countStat(&stats.deallocFailed); return E_NODE_FAILED;
  }
  // A live owner that did not take them (a message it found wrong, a view
  // of the group behind this node's, a reply that does not parse): the
  // frees are kept for a later flush, and the owner stays known.
  countStat(&stats.deallocKept);
  return E_AGAIN;
}

Errno AllocMgrClient::sendAllocRequest(uint32_t owner, const allocMsgAllocBlock& body,
                                       uint8_t outAddr[12]) {
  // Copied because the header has to be filled in and body belongs to the caller.
  allocMsgAllocBlock m = body;
  putHeader(&m, allocMsgTypeAllocBlock, sizeof m, nextMsgTime());
  countStat(&stats.allocShipments);
  countStat(m.replica ? &stats.allocShipReplica : &stats.allocShipRestricted, m.amount);
  const uint32_t uid[2] = {regs_->fsIdWord0, regs_->fsIdWord1};
  iovec pieces[2] = {{const_cast<uint32_t*>(uid), 8}, {&m, sizeof m}};
  ZvcReply reply;
  tx_->send(allocMsgTypeAllocBlock, owner, 2, pieces, &reply);
  Errno rc;
  if (reply.status == zvc_success) {
    char* rec = nullptr;
    rc = takeReply(&reply, allocMsgTypeAllocBlock, sizeof(allocReplyAllocBlock), &rec);
    if (rc == E_OK) {
      const auto* r = reinterpret_cast<const allocReplyAllocBlock*>(rec);
      rc = Errno(r->err);
      // Copied for a refusal as well, so outAddr means something only with E_OK.
      memcpy(outAddr, r->addr, 12);
    }
  } else if (reply.status == zvc_node_failed ||
             (reply.status == zvc_handler_error && reply.error == E_CANCELED)) {
    // An owner that answers E_CANCELED is treated like one that is down.
    rc = E_NODE_FAILED;
  } else {
    rc = reply.error != E_OK ? reply.error : E_NODE_FAILED;
  }
  tx_->freeReply(&reply);
  switch (int(rc)) {
    case E_OK: break;
    case E_NODE_FAILED: countStat(&stats.allocShip233); break;
    case E_ALLOC_SHIP: countStat(&stats.allocShip320); break;
    case E_ALLOC_TOO_HARD: countStat(&stats.allocShip252); break;
    default: countStat(&stats.allocShipOther); break;
  }
  return rc;
}

// ---- The manager's status.

void AllocMgrClient::updateAllocMStatus(const allocMStatus& s, uint32_t startHelpers) {
  // A status without usable regions is ignored, so the limits in force stay. This also keeps
  // maxRegs, a divisor below, above zero.
  if (int32_t(s.usableRegions) <= 0) return;
  regs_->lockMain();
  am_ = s;
  // Both node counts are divisors below, so neither may stay at zero.
  if (int32_t(am_.allocNodes) < 1) am_.allocNodes = 1;
  if (am_.activeNodes == 0) am_.activeNodes = 1;
  calls_->setStatCounters(am_.freeData, am_.freeMeta, am_.freeInodes);
  const int64_t P = pctToCache();
  const int64_t maxRegs = int32_t(am_.usableRegions), freeRegs = int32_t(am_.freeRegions);
  const int64_t clients = int32_t(am_.allocNodes), active = int32_t(am_.activeNodes);
  // With 1000 usable regions and 20 percent set, the limit is 200. With no percentage and 10
  // allocating nodes it is (1000 - 10) * 2 / 10 = 198, twice an even share of 99 percent.
  int64_t owned = P >= 1 ? P * maxRegs / 100 : (maxRegs - maxRegs / 100) * 2 / clients;
  // The lower bound is applied last, so it wins: even a single usable region gives a limit of 2.
  owned = std::max<int64_t>(std::min(owned, maxRegs), 2);
  // An even share of 99 percent of the free regions: 500 free and 5 active nodes give (500 - 5) /
  // 5 = 99, then held between 2 and the owned limit.
  int64_t freeMax = std::min(freeRegs, (freeRegs - freeRegs / 100) / active);
  freeMax = std::max<int64_t>(std::min(freeMax, owned), 2);
  int64_t remote = P >= 1 ? P * maxRegs / 100 : maxRegs / 2;
  remote = std::max<int64_t>(std::min(remote, maxRegs), 2);
  regs_->ownedMax = int32_t(owned);
  regs_->freeListMax = int32_t(freeMax);
  regs_->remoteMax = int32_t(remote);
  if (freeRegs > 1) {
    // The reserve of unassigned regions wanted is one percent of the free ones, at most one for
    // each active node and at least one: 500 free and 8 active nodes give 5.
    const int64_t x = std::max<int64_t>(std::min(freeRegs / 100, active), 1);
    const int64_t avail = int32_t(am_.unassignedRegions);
    const int64_t f = regs_->freeList.count;
    // When the reserve is short, the chance of giving regions up grows with this node's share.
    // With 49 on its free list out of 500, the draws 0 to 49 count, 50 in 500, so about one node
    // status in ten leads to releases.
    if (avail < x && int64_t(random()) % freeRegs <= f)
      regs_->pendingReleases = int32_t(std::max<int64_t>((x - avail) * f / maxRegs, 1));
  }
  // reduceRegions passes 0 because it cuts the lists itself right afterwards.
  if (startHelpers)
    calls_->startReduceHelpers(regs_->ownedList.count > regs_->ownedMax ||
                                   regs_->freeList.count > regs_->freeListMax,
                               regs_->remoteList.count > regs_->remoteMax);
  regs_->unlockMain();
}

allocMStatus AllocMgrClient::amStatus() const {
  regs_->lockMain();
  const allocMStatus s = am_;
  regs_->unlockMain();
  return s;
}

// ---- What the manager and the other nodes ask of this node.

void AllocMgrClient::getCStatus(allocCStatus* out) {
  regs_->lockMain();
  *out = allocCStatus{};
  out->nFreeRegions = uint32_t(regs_->freeList.count);
  regs_->calls->fillCStatus(out);
  regs_->unlockMain();
}

// Reports each owned region to a manager that is starting over, in as many messages as it takes. T
// marks the run: a region sent gets it as updateSent, so a scan that restarts at the head after
// the lock was released passes over it, and a scan that finds nothing ends the loop.
Errno AllocMgrClient::phase1Recovery(uint32_t mgr, uint64_t startMsg, uint32_t startTime,
                                     uint64_t* recoveryTime) {
  regs_->lockMain();
  serializeAllocMgrRecoveryM();
  uint32_t cur = AllocNoNode;
  int32_t change = 0;
  getAllocMgrAddr(&cur, &change, true);
  Errno rc = E_OK;
  const uint64_t T = nextMsgTime();
  if (cur != mgr) {
    // A manager this node did not know is accepted only if the node's own view of the file system
    // names it too.
    if (mgr != calls_->fsManagerNode()) rc = E_NOT_A_MEMBER;
    else setAllocMgrAddrM(mgr, startMsg, startTime);
    // Read again because setAllocMgrAddrM raised the count; with the old value the first answer
    // would look outdated.
    change = regs_->mgrChangeCount;
  }
  std::unique_ptr<char[]> buf;
  if (rc == E_OK) {
    calls_->resetCursorsAmInfo();
    buf.reset(new (std::nothrow) char[AllocUpdateBufBytes]);
    if (buf == nullptr) rc = E_NOMEM;
  }
  while (rc == E_OK) {
    // Cleared for each batch, since the loop below does not set the number of per-disk records in
    // an entry and relies on its being 0.
    memset(buf.get(), 0, AllocUpdateBufBytes);
    auto* msg = reinterpret_cast<allocMsgUpdateRegion*>(buf.get());
    int n = 0;
    int64_t sumData = 0, sumMeta = 0;
    for (AllocRegion* r = regs_->ownedList.head; r != nullptr && n < AllocMaxRegionsPerMsg;
         r = r->ownLinks.next) {
      if (r->updateSent >= uint32_t(T)) continue;
      auto* e = reinterpret_cast<allocMsgUpdateRegionData*>(buf.get() + allocUpdateMsgLen(n, 0));
      e->region = r->info;
      if (!r->dataValid()) {
        // The mark goes into the copy that is sent, not into the region's own record.
        putBE32(&e->region.status, getBE32(&e->region.status) | 0x100);
        regs_->addRegionToChangedListM(r);
      }
      r->updateSent = uint32_t(T);
      int64_t d = 0, m = 0;
      calls_->resetRegionStatCounters(r, &d, &m);
      sumData += d;
      sumMeta += m;
      n++;
    }
    if (n == 0) break;
    putHeader(msg, allocMsgTypeRecoverRegion, uint32_t(allocUpdateMsgLen(n, 0)), nextMsgTime());
    msg->status.nFreeRegions = uint32_t(regs_->freeList.count);
    regs_->calls->fillCStatus(&msg->status);
    msg->n = n;
    // The send may take long and takes the main lock itself, so the lock must be let go. The owned
    // list may change meanwhile, which is why the next scan begins at its head.
    regs_->unlockMain();
    rc = sendUpdateRequest(allocMsgTypeRecoverRegion, mgr, change, buf.get(), allocUpdateMsgLen(n, 0),
                           0, 1);
    if (sumData != 0 || sumMeta != 0) regs_->calls->updateStatCounters(nullptr, -sumData, -sumMeta);
    regs_->lockMain();
    // If the manager changed between the answer and this lock, the rest must not go to the old
    // one; the new manager runs its own phase one.
    if (rc == E_OK && regs_->mgrChangeCount != change) rc = E_NOT_LEADER;
  }
  // Reached on every path after the recovery was claimed, since other recoveries would otherwise
  // keep waiting.
  serializeAllocMgrRecoveryCompleteM();
  regs_->unlockMain();
  *recoveryTime = T;
  countStat(&stats.phase1Runs);
  if (rc != E_OK) countStat(&stats.phase1Failures);
  return rc;
}

// Made on the heap by startPhase2Recovery. Once the helper has started, phase2Body owns and
// deletes it; if the start fails, the starter does.
struct AllocMgrClient::Phase2Arg {
  AllocMgrClient* client;
  uint32_t mgr;
  uint64_t time;
  uint32_t freeSpace;
};

// The helper thread's entry point. The result of phase2Recovery goes nowhere from here, so a
// failure shows only in the statistics.
void AllocMgrClient::phase2Body(void* p) {
  std::unique_ptr<Phase2Arg> a(static_cast<Phase2Arg*>(p));
  AllocMgrClient* c = a->client;
  c->phase2Recovery(a->mgr, a->time, a->freeSpace);
  // The allocation flag keeps the client alive: a close waits for it and
  // then frees the client, so nothing of it is touched once it is let go.
  c->phase2Running_.fetch_sub(1);
  c->calls_->releaseAllocFlag();
}

Errno AllocMgrClient::startPhase2Recovery(uint32_t mgr, uint64_t time, uint32_t freeSpace) {
  auto* a = new (std::nothrow) Phase2Arg{this, mgr, time, freeSpace};
  if (a == nullptr) return E_NOMEM;
  // Flag and count are raised before the start, because the helper lowers both when it ends and
  // could do so before this thread runs again. A failed start undoes them here.
  calls_->acquireAllocFlag(2);
  phase2Running_.fetch_add(1);
  if (calls_->startRecoveryHelper(phase2Body, a) != E_OK) {
    phase2Running_.fetch_sub(1);
    calls_->releaseAllocFlag();
    delete a;
    return E_CHILD;
  }
  if (freeSpace) countStat(&stats.freeSpaceCollections);
  return E_OK;
}

// Asks the manager for regions to recover, or with freeSpace for regions to measure, batch after
// batch until a reply brings none. The address is compared first, so that work ordered by an
// earlier manager is not done for the current one.
Errno AllocMgrClient::phase2Recovery(uint32_t mgr, uint64_t, uint32_t freeSpace) {
  countStat(&stats.phase2Runs);
  uint32_t cur = AllocNoNode;
  int32_t change = 0;
  getAllocMgrAddr(&cur, &change, false);
  if (cur != mgr) {
    countStat(&stats.phase2Failures);
    return E_NOT_A_MEMBER;
  }
  if (freeSpace) {
    regs_->lockMain();
    // One collection at a time: a second gets E_ALREADY and must leave the flag alone, as it
    // belongs to the one that is running.
    const bool running = freeInfoRunning_;
    freeInfoRunning_ = true;
    regs_->unlockMain();
    if (running) {
      countStat(&stats.phase2Failures);
      return E_ALREADY;
    }
    calls_->flushOwnedList();
  }
  Errno rc = E_OK;
  for (;;) {
    int32_t got = 0;
    uint32_t cursorOut = 0, ship = AllocNoNode;
    rc = sendRequestRegion(mgr, change, AllocMaxRegionsPerMsg, 0, -1, freeSpace ? 16 : 8, 1, 0,
                           AllocNoNode, &got, &cursorOut, &ship, nullptr);
    // E_AGAIN does not end the loop: regions may still turn up, so the manager is asked again.
    if (rc != E_OK && rc != E_AGAIN) break;
    if (rc == E_OK && got == 0) break;
    if (regs_->flushChangedList(freeSpace ? 0 : 1, int(freeSpace), 0) != E_OK) break;
  }
  if (freeSpace) {
    regs_->lockMain();
    freeInfoRunning_ = false;
    regs_->unlockMain();
  }
  if (rc != E_OK) countStat(&stats.phase2Failures);
  return rc;
}

// Queued frees are flushed first, then the manager's figures set new limits, and then both lists
// are cut to them. The status is filled last, so the manager sees the counts after the reduction.
// The result is that of the flush alone.
Errno AllocMgrClient::reduceRegions(uint64_t, const allocMStatus& s, allocCStatus* out,
                                    uint64_t* outTime) {
  countStat(&stats.reduceRuns);
  const Errno rc = calls_->flushDeallocQueue(0x112);
  updateAllocMStatus(s, 0);
  regs_->lockMain();
  regs_->reduceOwnedListM(0);
  regs_->reduceRemoteListM(0);
  *out = allocCStatus{};
  out->nFreeRegions = uint32_t(regs_->freeList.count);
  regs_->calls->fillCStatus(out);
  regs_->unlockMain();
  *outTime = nextMsgTime();
  if (rc != E_OK) countStat(&stats.reduceFailures);
  return rc;
}

Errno AllocMgrClient::revokeOwnership(uint64_t, uint32_t regNo, uint64_t* outTime) {
  countStat(&stats.revokes);
  Errno rc = E_OK;
  // A region beyond the map this node holds nothing of: nothing to give up.
  while (regNo < regs_->nRegions) {
    AllocRegion* r = nullptr;
    rc = regs_->initRegion(regNo, regs_->mgrChangeCount, accDeletion, nullptr, nullptr, &r);
    if (rc != E_OK) break;
    regs_->lockMain();
    // If somebody else was deleting the region already, this pass only sees that deletion through
    // and the loop looks the region up again. It ends after a pass that began the deletion itself.
    const bool wasDeleting = (r->flags.load() & RgBeingDeleted) != 0;
    if (!wasDeleting) putBE32(&r->info.status, getBE32(&r->info.status) | AllocFlagD);
    const Errno drc = regs_->prepareToDeleteRegionM(r, E_OK, 1);
    regs_->unlockMain();
    // The manager counts on the region being given up, so a failure here brings the file system to
    // a panic instead of leaving the region with two owners.
    if (drc != E_OK) {
      calls_->panic(drc);
      rc = E_PANIC;
      break;
    }
    if (!wasDeleting) break;
  }
  *outTime = nextMsgTime();
  if (rc != E_OK) countStat(&stats.revokeFailures);
  return rc;
}

Errno AllocMgrClient::allocRemote(uint64_t, const allocMsgAllocBlock& req, uint8_t outAddr[12],
                                  uint64_t* outTime) {
  countStat(&stats.remoteAllocs);
  countStat(&stats.remoteAllocSubblocks, req.amount);
  if (req.replica != 0) countStat(&stats.remoteAllocReplica);
  int64_t lsn = 0;
  Errno rc = calls_->allocLocalForRemote(req, outAddr, &lsn);
  // Both say how this node stands, not the requester. Passed on, E_ALLOC_SHIP would send an
  // already shipped request round again.
  if (rc == E_NOSPC || rc == E_ALLOC_SHIP) rc = E_ALLOC_TOO_HARD;
  // The log goes to disk before the address leaves this node; otherwise a crash here could lose
  // the allocation of a block the requester already uses. An lsn of 0 means that there is nothing
  // to force.
  if (rc == E_OK && lsn != 0) rc = calls_->forceLog(lsn);
  *outTime = nextMsgTime();
  if (rc == E_ALLOC_TOO_HARD)
    countStat(&stats.remoteAllocTooHard);
  else if (rc != E_OK)
    countStat(&stats.remoteAllocErrors);
  return rc;
}

// Frees blocks for another node in a region owned here. A region beyond the map, not present, not
// owned or being deleted all give E_PERM, on which the sender finds the owner anew.
Errno AllocMgrClient::deallocRemote(uint64_t, uint32_t regNo, int32_t n,
                                    deallocFuncshipElement* elems, uint64_t* outTime) {
  countStat(&stats.remoteDeallocs);
  AllocRegion* r = nullptr;
  Errno rc = regNo < regs_->nRegions ? regs_->lockRegion(regNo, 0, accRemoteDealloc, &r) : E_NOENT;
  uint32_t mask = 0;
  if (rc == E_OK) {
    if (r->ownedBy(regs_->calls->localNode()) && !(r->flags.load() & RgBeingDeleted)) {
      const AllocDiskTable& disks = regs_->calls->disks();
      int64_t subblocks = 0;
      for (int i = 0; i < n; i++) {
        subblocks += elems[i].nSubblocks;
        const int32_t k = int32_t(elems[i].diskIndex);
        // An index outside the disk table adds nothing to the mask; the element itself is still
        // passed to deallocInRegion.
        if (k < 0 || k >= disks.nDisks()) continue;
        const AllocDiskInfo info = disks.disk(k);
        // Groups fold into 32 bits, so group 35 shares bit 3 with group 3. The unsigned conversion
        // keeps the shift in range for a negative group: -1 gives bit 31.
        if (allocDiskEligible(info)) mask |= 1u << (uint32_t(info.failureGroup) % 32);
      }
      countStat(&stats.remoteDeallocElems, n);
      countStat(&stats.remoteDeallocSubblocks, subblocks);
      int32_t applied = 0;
      int64_t appliedSubblocks = 0;
      rc = calls_->deallocInRegion(r, n, elems, &applied, &appliedSubblocks);
      if (rc != E_OK) {
        // If 4 of 10 elements were applied before the failure, 6 are counted as lost.
        countStat(&stats.lostElems, n - applied);
        countStat(&stats.lostSubblocks, subblocks - appliedSubblocks);
        // An error tells the sender that nothing was applied, so that it
        // may send the batch again; once a part was, a second sending
        // would free it twice: what failed here is lost, and counted.
        if (applied > 0 && rc != E_NOENT && rc != E_PANIC) rc = E_OK;
      }
      // After E_NOENT the region is gone, and there is no lock left to release.
      if (rc == E_NOENT) r = nullptr;
    } else {
      rc = E_PERM;
    }
    if (r != nullptr) regs_->unlockRegion(r);
  } else if (rc == E_NOENT) {
    rc = E_PERM;
  }
  // Done once the region's lock is released, so the main lock is not taken on top of it here. The
  // mask is empty unless the region was owned here.
  if (mask != 0) {
    regs_->lockMain();
    calls_->checkCursorAccess(mask);
    regs_->unlockMain();
  }
  *outTime = nextMsgTime();
  if (rc == E_PERM)
    countStat(&stats.remoteDeallocNotOwner);
  else if (rc != E_OK)
    countStat(&stats.remoteDeallocErrors);
  return rc;
}

// E_OK raises the total alone. Both counters change under one hold of statsMutex, so the copy
// displayStats takes cannot show one without the other.
void AllocMgrClient::countMessage(Errno rc) {
  int64_t* c = &stats.handledErrors;
  switch (rc) {
    case E_OK: c = nullptr; break;
    case E_CANCELED: c = &stats.handledNotReady; break;
    case E_NOT_A_MEMBER: c = &stats.handledStale; break;
    case E_PANIC: c = &stats.handledPanic; break;
  }
  regs_->statsMutex.acquire();
  stats.handled++;
  if (c != nullptr) (*c)++;
  regs_->statsMutex.release();
}

void AllocMgrClient::displayStats(const char* fsName) {
  // The counters are copied under the mutex and printed without it, so the figures fit together
  // and slow output holds up no one who counts.
  regs_->statsMutex.acquire();
  const AllocClientStats t = stats;
  regs_->statsMutex.release();
  char since[32] = "";
  struct tm tmv;
  if (localtime_r(&since_, &tmv) != nullptr) strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &tmv);
  dprintf("Stats for AllocClient for %s at 0x%08X since %s\n", fsName, regs_->calls->localNode(),
          since);
  // The formats use %d, so each 64-bit counter is narrowed to an int first.
  auto d = [](int64_t v) { return int(v); };
  dprintf("  totalRequests received %d reply notReady %d zombie %d panic %d errors %d\n",
          d(t.handled), d(t.handledNotReady), d(t.handledStale), d(t.handledPanic),
          d(t.handledErrors));
  dprintf("    beginRecover %d errors %d\n", d(t.phase1Runs), d(t.phase1Failures));
  dprintf("    recoverRegion %d freeSpace %d errors %d\n", d(t.phase2Runs),
          d(t.freeSpaceCollections), d(t.phase2Failures));
  dprintf("    reduceRegions %d errors %d\n", d(t.reduceRuns), d(t.reduceFailures));
  dprintf("    revokeRegions %d errors %d\n", d(t.revokes), d(t.revokeFailures));
  dprintf("    allocReqs %d (%d replica %d) tooHard %d errors %d\n", d(t.remoteAllocs),
          d(t.remoteAllocSubblocks), d(t.remoteAllocReplica), d(t.remoteAllocTooHard),
          d(t.remoteAllocErrors));
  dprintf("    deallocShipments %d blks %d (%d) notOwner %d again %d notReady %d failed %d kept %d\n",
          d(t.deallocShipments), d(t.deallocElems), d(t.deallocSubblocks), d(t.deallocNotOwner),
          d(t.deallocAgain), d(t.deallocNotReady), d(t.deallocFailed), d(t.deallocKept));
  dprintf("    deallocReqs %d blks %d (%d) reply notOwner %d errors %d\n", d(t.remoteDeallocs),
          d(t.remoteDeallocElems), d(t.remoteDeallocSubblocks), d(t.remoteDeallocNotOwner),
          d(t.remoteDeallocErrors));
}
