// Service 8's table and the handler every node runs for the allocation
// manager's orders and the other nodes' shipped allocations and frees.

#include "fs/allocmgr/AllocService.h"

#include <atomic>
#include <cstring>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/DumpSections.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "fs/allocmgr/ALMHandleMsg.h"
#include "fs/allocmgr/AlmMsgs.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"

namespace {

// Null until setAllocClientFinder runs; until then AllocClientHandleMsg finds no client and fails
// the message with E_CANCELED, or with E_PANIC on a panicked file system.
std::atomic<AllocClientFinder> clientFinder{nullptr};
std::atomic<AllocClientRelease> clientRelease{nullptr};

// Takes a null client, so a caller can release whatever the finder gave it without testing first.
// Without a registered release function there is nothing to undo.
void releaseClient(AllocClientOps* ops) {
  AllocClientRelease release = clientRelease.load();
  if (ops != nullptr && release != nullptr) release(ops);
}
std::atomic<AllocManagerHandler> managerHandler{nullptr};

char* newReplyBuffer(size_t bytes) { return new (std::nothrow) char[bytes]; }

// The pointer is loaded once into a local, so the one tested for null is the one called even if
// the handler is changed in between.
Errno AllocManagerHandleMsg(RpcContext* ctx, char* body) {
  AllocManagerHandler h = managerHandler.load();
  if (h == nullptr) return E_CANCELED;
  return h(ctx, body);
}

constexpr ZvcMsgTable<ALLOC_NTYPES> allocMsgTable = zvcMsgTable<ALLOC_NTYPES>({
    ZVC_MSG(almMsgServerSegments, ALMHandleMsg, 0),
    ZVC_MSG(almMsgOwnerDealloc, ALMHandleMsg, 0),
    ZVC_MSG(almMsgDeallocFuncship, ALMHandleMsg, 0),
    ZVC_MSG(allocMsgTypeRequestRegion, AllocManagerHandleMsg, 0),
    ZVC_MSG(allocMsgTypeQueryRegion, AllocManagerHandleMsg, 0),
    ZVC_MSG(allocMsgTypeUpdateRegion, AllocManagerHandleMsg, 0),
    ZVC_MSG(allocMsgTypeRecoverRegion, AllocManagerHandleMsg, 0),
    ZVC_MSG(allocMsgTypeRelinquishRegion, AllocManagerHandleMsg, 0),
    ZVC_MSG(allocMsgTypeRequestFreeSpace, AllocManagerHandleMsg, 0),
    ZVC_MSG(allocMsgTypeRequestOwnership, AllocManagerHandleMsg, 0),
    ZVC_MSG(allocMsgTypeUpdateISegment, AllocManagerHandleMsg, 0),
    ZVC_MSG(allocMsgTypeBeginRecovery, AllocClientHandleMsg, 0),
    ZVC_MSG(allocMsgTypeReduceRegions, AllocClientHandleMsg, 0),
    ZVC_MSG(allocMsgTypeRevokeOwnership, AllocClientHandleMsg, 0),
    ZVC_MSG(allocMsgTypeAllocBlock, AllocClientHandleMsg, 0),
    ZVC_MSG(allocMsgTypeDeallocBlock, AllocClientHandleMsg, 0),
    ZVC_MSG(allocMsgTypeOpenCursor, AllocManagerHandleMsg, 0),
    ZVC_MSG(allocMsgTypeCloseCursor, AllocManagerHandleMsg, 0),
    ZVC_MSG(allocMsgTyepFlushDealloc, AllocClientHandleMsg, 0),
});

// Asked twice: of the message header's type before a reply buffer is taken, and of each record's
// own type in Walk::carryOut, since a record behind the header may be of another type.
bool managerOrder(uint32_t t) {
  return t == allocMsgTypeBeginRecovery || t == allocMsgTypeReduceRegions ||
         t == allocMsgTypeRevokeOwnership;
}
bool nodeRequest(uint32_t t) {
  return t == allocMsgTypeAllocBlock || t == allocMsgTypeDeallocBlock ||
         t == allocMsgTypeFlushDealloc;
}

// The bytes of the reply record to a request of type t.
int replyLenOf(uint32_t t) {
  switch (t) {
    case allocMsgTypeBeginRecovery:
    case allocMsgTypeReduceRegions:
      return sizeof(allocReplyBeginRecovery);
    case allocMsgTypeRevokeOwnership:
      return AllocReplyRevokeLen;
    case allocMsgTypeAllocBlock:
      return sizeof(allocReplyAllocBlock);
  }
  // Frees and flushes answer with the generic record, as do types that carryOut does not know and
  // ends with E_INVAL.
  return sizeof(allocReplyGeneric);
}

// The state shared by the records of one message. Both sender flags start false, so orders and
// shipped requests are refused until AllocClientHandleMsg has established who sent them.
struct Walk final : AllocRecordServer {
  Walk(RpcContext* c, StripeGroup* g, AllocClientOps* o, uint32_t s)
      : ctx(c), sg(g), ops(o), sender(s) {}
  RpcContext* ctx;
  StripeGroup* sg;
  AllocClientOps* ops;
  bool fromManager = false;
  bool fromLiveNode = false;
  uint32_t sender;

  int maxReplyLen(uint32_t type) override { return replyLenOf(type); }
  // The length is set before the record is carried out, so a refused record still gets a reply of
  // its type's full size, its unset fields zero.
  Errno serve(char* rec, int, char* rep, int* repLen) override {
    *repLen = replyLenOf(rd32(rec));
    return carryOut(rec, rep);
  }
  // One request record, converted; the reply record built at out. The
  // reply's error.
  Errno carryOut(char* rec, char* out);
  Errno allocBlock(allocMsgAllocBlock* req, allocReplyAllocBlock* rep);
};

// With 4 disks, indexes -1 to 3 pass and 4 is refused. The copy count in refAddr[1] is looked at
// only when replica is nonzero.
Errno Walk::allocBlock(allocMsgAllocBlock* req, allocReplyAllocBlock* rep) {
  // The owner's allocation trusts what it is given: check it first.
  if (req->diskIndex < -1 || req->diskIndex >= ops->diskCount())
    return zvcRefuse(ctx, "shipped allocation on a disk outside the file system");
  if (req->amount < 1 || req->amount > ops->subblocksPerBlock())
    return zvcRefuse(ctx, "shipped allocation of an amount outside one block");
  if (req->replica != 0 && req->refAddr[1] > AllocShipMaxRefCopies)
    return zvcRefuse(ctx, "shipped allocation whose reference has too many copies");
  // Starts as the request's own time, so the reply carries that unless allocRemote stores another.
  // The other cases in carryOut seed their times the same way.
  uint64_t t = req->hdr.amTime;
  ops->acquireAllocFlag(2);
  const Errno rc = ops->allocRemote(req->hdr.amTime, *req, rep->addr, &t);
  ops->releaseAllocFlag();
  rep->hdr.amTime = t;
  return rc;
}

// Only the reply's time and its type's own fields are filled here; allocServeRecords writes the
// type, length and error afterwards from the returned value.
Errno Walk::carryOut(char* rec, char* out) {
  const uint32_t type = rd32(rec);
  allocReplyGeneric* g = reinterpret_cast<allocReplyGeneric*>(out);
  // Set ahead of the sender checks, so that a refusal also goes back with the request's time.
  g->hdr.amTime = rd64(rec + 8);
  if (managerOrder(type) && !fromManager)
    return zvcRefuse(ctx, "manager's order from a node that is neither manager", E_NOT_A_MEMBER);
  if (nodeRequest(type) && !fromLiveNode)
    return zvcRefuse(ctx, "shipped request from a node not up or of a failed incarnation",
                     E_NOT_A_MEMBER);
  switch (type) {
    case allocMsgTypeBeginRecovery: {
      auto* req = reinterpret_cast<allocMsgBeginRecovery*>(rec);
      auto* rep = reinterpret_cast<allocReplyBeginRecovery*>(out);
      ops->acquireAllocFlag(2);
      Errno rc = E_OK;
      uint64_t t = req->hdr.amTime;
      // Phase 1 runs only for an initial request; otherwise phase 2 starts at once. A failed phase
      // 1 skips phase 2, and the reply's time is the one phase 1 left, taken before phase 2
      // starts.
      if (req->initial != 0) rc = ops->phase1Recovery(sender, req->hdr.amTime, req->startTime, &t);
      rep->hdr.amTime = t;
      if (rc == E_OK) rc = ops->startPhase2Recovery(sender, req->hdr.amTime, req->collectFree);
      allocCStatus cs{};
      // Read after the phases and under the same flag, so the manager sees the state they left, on
      // failure too. The manager's own status is adopted only when both succeeded.
      ops->getCStatus(&cs);
      rep->cstatus = cs;
      if (rc == E_OK) ops->updateAllocMStatus(req->mstatus, 1);
      ops->releaseAllocFlag();
      return rc;
    }
    case allocMsgTypeReduceRegions: {
      auto* req = reinterpret_cast<allocMsgReduceRegions*>(rec);
      auto* rep = reinterpret_cast<allocReplyReduceRegions*>(out);
      uint64_t t = req->hdr.amTime;
      allocCStatus cs{};
      // Mode 0, unlike the other cases: this request queues behind exclusive requests already
      // waiting for the flag.
      ops->acquireAllocFlag(0);
      const Errno rc = ops->reduceRegions(req->hdr.amTime, req->mstatus, &cs, &t);
      ops->releaseAllocFlag();
      rep->cstatus = cs;
      rep->hdr.amTime = t;
      return rc;
    }
    case allocMsgTypeRevokeOwnership: {
      auto* req = reinterpret_cast<allocMsgRevokeOwnership*>(rec);
      uint64_t t = req->hdr.amTime;
      ops->acquireAllocFlag(2);
      const Errno rc = ops->revokeOwnership(req->hdr.amTime, req->region, &t);
      ops->releaseAllocFlag();
      g->hdr.amTime = t;
      return rc;
    }
    case allocMsgTypeAllocBlock:
      return allocBlock(reinterpret_cast<allocMsgAllocBlock*>(rec),
                        reinterpret_cast<allocReplyAllocBlock*>(out));
    case allocMsgTypeDeallocBlock: {
      auto* req = reinterpret_cast<allocMsgDeallocBlock*>(rec);
      if (req->hdr.length != uint32_t(24 + 12 * int64_t(req->n)))
        return zvcRefuse(ctx, "shipped frees whose count does not match the record");
      uint64_t t = req->hdr.amTime;
      ops->acquireAllocFlag(2);
      const Errno rc = ops->deallocRemote(req->hdr.amTime, req->region, req->n, req->elems, &t);
      ops->releaseAllocFlag();
      g->hdr.amTime = t;
      return rc;
    }
    case allocMsgTypeFlushDealloc: {
      auto* req = reinterpret_cast<allocMsgFlushDealloc*>(rec);
      // Runs without taking the allocation flag here. The mask keeps bits 0x13, so flags of 0x17
      // arrive as 0x13.
      const Errno rc = ops->flushDeallocQueue(req->flags & AllocFlushFlagsAccepted);
      // The sender cannot help: the frees stay queued on a panicked map.
      if (rc != E_OK) sg->SGPanic(__FILE__, __LINE__, rc, rc, 0);
      // The reply says success even after a failed flush; the failure shows only as the panic on
      // this node.
      return E_OK;
    }
  }
  return E_INVAL;
}

// What each mounted file system's client was sent ("alloc stats").
void dumpAllocClientStats(const DumpRequest&) {
  AllocClientFinder find = clientFinder.load();
  if (find == nullptr) return;
  StripeGroup* sgs[MAX_STRIPE_GROUPS];
  // The file systems stay pinned for the whole loop, while each client is held only as long as its
  // statistics are printed.
  const int n = StripeGroupCfg::pinSGTable(sgs);
  for (int i = 0; i < n; i++)
    if (AllocClientOps* ops = find(sgs[i])) {
      ops->displayStats(sgs[i]->getFullName());
      releaseClient(ops);
    }
  StripeGroupCfg::unpinSGTable(sgs, n);
}

}  // namespace

// A replacement must return memory from new char[], because AllocClientHandleMsg frees the buffer
// with delete[].
char* (*allocReplyBufferGet)(size_t bytes) = newReplyBuffer;

void setAllocClientFinder(AllocClientFinder f, AllocClientRelease release) {
  // The release function is stored before the finder, so a thread that gets a client from the new
  // finder also has the means to release it.
  clientRelease.store(release);
  clientFinder.store(f);
}
void setAllocManagerHandler(AllocManagerHandler h) { managerHandler.store(h); }

Errno init_alm_comm() {
  registerDumpSection({DumpOrderAllocClient, {"alloc stats"}, DumpMatchWhole, "alloc stats", false,
                       false, dumpAllocClientStats, false});
  return zvcRegisterService(AllocService, 1, allocMsgTable);
}

int allocServeRecords(RpcContext* ctx, char* body, int len, char* reply, AllocRecordServer* s) {
  int off = AllocMsgFsIdBytes, out = 0;
  while (len - off >= int(sizeof(allocMsgHeader))) {
    char* rec = body + off;
    // Conversion works on the record in place, so type and length are read only after it.
    const Errno imported = allocImportRecord(&ctx->nodeChar, rec, len - off);
    const uint32_t type = rd32(rec), recLen = rd32(rec + 4);
    const int room = imported == E_OK ? s->maxReplyLen(type) : int(sizeof(allocReplyGeneric));
    // Tested before the record is served, so nothing is carried out whose reply could not be sent.
    // With out at 33760 a reply of 32 bytes still fits, one of 33 does not. The replies already
    // built are still sent.
    if (out + room > AllocReplyBufBytes) {
      zvcRefuse(ctx, "allocation batch whose replies pass the reply buffer");
      break;
    }
    char* rep = reply + out;
    // The buffer comes uninitialised; clearing the room keeps stale memory out of fields the
    // server leaves unset.
    memset(rep, 0, size_t(room));
    int replyLen = int(sizeof(allocReplyGeneric));
    Errno err = imported;
    if (imported == E_OK) {
      err = s->serve(rec, int(recLen), rep, &replyLen);
    } else {
      zvcRefuse(ctx, "allocation record of a type not served here or past its end");
      wr64(rep + 8, rd64(rec + 8));
    }
    // Written after serve, so these words replace anything it put there. The time at offset 8 is
    // left to the server, or copied above for a record that did not convert.
    wr32(rep, type);
    wr32(rep + 4, uint32_t(replyLen));
    wr32(rep + 16, uint32_t(err));
    out += replyLen;
    // A length below a header cannot be stepped over; one past the
    // message ends it.
    if (recLen < sizeof(allocMsgHeader) || recLen > uint32_t(len - off)) break;
    // A refused record is stepped over too if its length is in range, so later ones are still
    // served: from offset 8, a length of 60 leads to 68.
    off += int(recLen);
  }
  return out;
}

// An error returned here means no reply was sent. Once the records are walked the result is E_OK,
// and each record's own error travels in its reply record.
Errno AllocClientHandleMsg(RpcContext* ctx, char* body) {
  const int len = int(ctx->hdr.msg_len);
  if (body == nullptr || len < AllocMsgFsIdBytes)
    return zvcRefuse(ctx, "allocation message without a file system");
  DiskUID uid;
  memcpy(uid.words, body, sizeof uid.words);
  StripeGroup* sg = nullptr;
  if (Errno rc = StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1)) {
    // These lookup failures are reported as not ready; other errors go back unchanged.
    if (rc == E_2BIG || rc == E_NOMEM || rc == E_NODEV || rc == E_INVAL) return E_CANCELED;
    return rc;
  }
  // The client is looked up even on a panicked file system, so the common exit below can count and
  // release in every case.
  AllocClientFinder find = clientFinder.load();
  AllocClientOps* ops = find != nullptr ? find(sg) : nullptr;
  Errno rc = E_OK;
  if (sg->isPanicked())
    rc = E_PANIC;
  else if (__atomic_load_n(&sg->fsP, __ATOMIC_ACQUIRE) == nullptr || ops == nullptr)
    rc = E_CANCELED;
  Walk w(ctx, sg, ops, ctx->hdr.sender_addr);
  if (rc == E_OK) {
    uint32_t mgr = AllocNoNode;
    int32_t change = 0;
    ops->getAllocMgrAddr(&mgr, &change);
    // Either view of the manager is enough: the address the allocation client holds or the node
    // the stripe group knows.
    w.fromManager = w.sender == mgr || w.sender == uint32_t(sg->knownManager());
    // Without a cluster configuration the sender does not count as live, and its shipped requests
    // are refused record by record.
    w.fromLiveNode = ctx->ccP != nullptr && ctx->ccP->getNodeStatus(w.sender) == NodeUp &&
                     !ctx->incarnation.hasFailed(ctx->ccP);
    if (managerOrder(ctx->hdr.msg_type) && !w.fromManager)
      rc = zvcRefuse(ctx, "manager's order from a node that is neither manager", E_NOT_A_MEMBER);
  }
  char* reply = nullptr;
  if (rc == E_OK && (reply = allocReplyBufferGet(AllocReplyBufBytes)) == nullptr) {
    sg->SGPanic(__FILE__, __LINE__, E_NOMEM, E_NOMEM, 0);
    rc = E_PANIC;
  }
  if (rc == E_OK) {
    const int out = allocServeRecords(ctx, body, len, reply, &w);
    zvcSendReplyVa(ctx, nullptr, out, reply, -1);
    delete[] reply;
  }
  // Counting uses the client, so it comes before the release; the client in turn is released
  // before the use of its file system ends.
  if (ops != nullptr) ops->countMessage(rc);
  releaseClient(ops);
  sg->EndUse();
  return rc;
}
