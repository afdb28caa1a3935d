// The RPC layer. Lock order: CommLocks.h.

#include "classes/zvcomm/ZvcRpc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/ErrnoConv.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/RcvMsg.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/TcpConn.h"
#include "logger/ErrorLog.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/threads/Thread.h"

// Sends requests to one or more nodes and matches the replies to them. Each send takes a MsgRecord
// from PendMsgTab, enters it under a new message id, sends to each destination and then waits,
// leaves completion to a callback, or lets go at once. Replies arrive in HandleReply and node
// failures in HandleFailure; both settle result slots and count n_pending down. A record lives
// until neither a user nor a pending slot holds it, and releaseM then recycles it. The table's
// mutex is always taken before a record's.
PendMsgTab* thePendMsgTab = nullptr;
// While this is above zero, getRecordM counts it down and returns null. Set to 2, it makes the
// next two sends fail with E_NOMEM.
std::atomic<int> zvcFailRecordAllocs{0};
std::atomic<int> zvcTestPullAnswer{ZvcPullAsAsked};

namespace {

// Records beyond this number are deleted when freed, so a burst of RPCs does not hold its memory
// for good.
constexpr int MAX_FREE_RECORDS = 21;
constexpr int ReplySpinMicros = 250;

// Indexed by status value, so the order must follow the enum. The assertion below checks only the
// count.
const char* const statusNames[] = {"prepared",       "pending",       "send_failed",
                                   "recv_failed",    "internal_error", "handler_error",
                                   "success",        "node_failed",   "ver_mismatch"};
static_assert(sizeof statusNames / sizeof statusNames[0] == zvc_ver_mismatch + 1);

// Never returns null: it sleeps and tries again until memory is there, so callers need no failure
// path but must be able to block.
char* allocWaiting(uint32_t len, int reasonCode, const char* reason) {
  for (;;) {
    char* p = static_cast<char*>(malloc(len));
    if (p != nullptr) return p;
    Thread::delayFor(HiResTime(500000000), reasonCode, reason);
  }
}

// Pieces in the module's memory go to the record's inline area while it has
// room, then all into one buffer of msg_len bytes.
void copyKernelPieces(MsgRecord* r) {
  // Once the buffer exists, later pieces go there even if they would still fit inline. With room
  // for 100 bytes and pieces of 60, 60 and 20, the first goes inline and the other two into the
  // buffer. As it is msg_len long, it cannot overflow.
  int used = 0;
  uint32_t bufUsed = 0;
  for (int i = 1; i < r->nPieces; i++) {
    iovec& v = r->pieces[i];
    if (!zvcMustCopy(v.iov_base, uint32_t(v.iov_len))) continue;
    char* to;
    if (r->copyBuf == nullptr && used + int(v.iov_len) <= r->inlineRoom) {
      to = r->inlineData + used;
      used += int(v.iov_len);
    } else {
      if (r->copyBuf == nullptr)
        r->copyBuf = allocWaiting(r->hdr.msg_len, WaitFixIovMemory, "fix_iov waiting for memory");
      to = r->copyBuf + bufUsed;
      bufUsed += uint32_t(v.iov_len);
    }
    memcpy(to, v.iov_base, v.iov_len);
    v.iov_base = to;
  }
}

void runLocal(MsgRecord* r, ZvcReply& s, NodeDirectory* cc) {
  s.status = zvc_pending;
  // The handler's reply comes back through HandleReply on this same thread, which locks the
  // record. Keeping the mutex here would deadlock.
  r->mutex.release();
  char* data = nullptr;
  bool gathered = false;
  // A single piece is passed in place and several are joined first, as a handler expects one
  // block. A message without data gives it null.
  if (r->nPieces == 2) {
    data = static_cast<char*>(r->pieces[1].iov_base);
  } else if (r->nPieces > 2) {
    data = allocWaiting(r->hdr.msg_len, WaitMsgRecordMemory, "MsgRecord::send waiting for memory");
    gathered = true;
    uint32_t at = 0;
    for (int i = 1; i < r->nPieces; i++) {
      memcpy(data + at, r->pieces[i].iov_base, r->pieces[i].iov_len);
      at += uint32_t(r->pieces[i].iov_len);
    }
  }
  RpcContext ctx;
  ctx.hdr = r->hdr;
  ctx.hdr.sender_addr = myNodeAddr.get();
  ctx.incarnation.init(cc, myNodeAddr);
  ctx.nodeChar = zvcMyNodeChar(cc);
  ctx.ccP = cc;
  Errno err = E_OK;
  Errno e = services.handleMsg(&ctx, data, err);
  if (gathered) free(data);
  r->mutex.acquire();
  const bool later = e == E_OK && (err == E_LATER || err == E_LATER2);
  LOGASSERT_DATA(later || (e == E_OK && err == E_OK) == ctx.replied,
                 "e %d err %d replied %d msg_id %d", e, err, int(ctx.replied),
                 int(r->hdr.msg_id));
  // A slot that is no longer pending was settled by the handler's reply or by a node failure.
  // Settling it again would count n_pending down twice.
  if (s.status != zvc_pending || later) return;
  if (e != E_OK) {
    s.status = zvc_internal_error;
    s.error = e;
    r->resultInM();
  } else if (err != E_OK) {
    s.status = zvc_handler_error;
    s.error = err;
    r->resultInM();
  }
}

// The reply of a small RPC often comes within microseconds: the sender
// watches for it a little before it sleeps, which saves a wake-up on both
// sides. Record mutex held; released while watching.
void awaitRepliesBriefly(MsgRecord* r) {
  if (r->n_pending.load(std::memory_order_relaxed) == 0) return;
  r->mutex.release();
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(ReplySpinMicros);
  for (int i = 0; r->n_pending.load(std::memory_order_acquire) > 0; i++) {
    // The clock is read only on every 64th round, which keeps the loop cheap; the watch may thus
    // last slightly longer than 250 microseconds.
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= end) break;
    __builtin_ia32_pause();
  }
  r->mutex.acquire();
}

void callbackBody(void* parm) { static_cast<PendMsgTab*>(parm)->callbackThreadBody(); }

// What a finished record hands to its callback; taken before the record is
// recycled.
struct Completion {
  ZvcCallback cb = nullptr;
  void* arg = nullptr;
  NodeDirectory* cc = nullptr;
  int n = 0;
  NodeAddr single;
  NodeAddr* dests = nullptr;
  ZvcReply* replies = nullptr;
  ZvcReply* own = nullptr;

  void take(MsgRecord* r) {
    cb = r->callback;
    arg = r->cbArg;
    cc = r->ccP;
    n = r->n_dest;
    single = r->singleDest;
    // For one destination the list points into the record itself, which may be reused before the
    // callback runs, so it is redirected to the copy held here.
    dests = r->dests == &r->singleDest ? &single : r->dests;
    replies = r->replies;
    own = r->ownReplies;
    // The slots now belong to this object, and run frees them after the callback, along with the
    // reply data in them.
    r->ownReplies = nullptr;
  }
  void run() {
    if (cb != nullptr) cb(arg, cc, n, dests, replies);
    if (own != nullptr) {
      zvcFreeReplyData(n, own);
      delete[] own;
    }
  }
};

}  // namespace

const char* zvcStatus2Name(int status) {
  return status >= 0 && status <= zvc_ver_mismatch ? statusNames[status] : "???";
}

// Node failures are counted in the low 16 bits and all other failures above them. Two failed nodes
// and one handler error give 0x10002, and zero means that every slot succeeded.
int zvcFailureCount(int n, const ZvcReply* replies) {
  int count = 0;
  for (int i = 0; i < n; i++) {
    if (replies[i].status == zvc_node_failed)
      count += 1;
    else if (replies[i].status != zvc_success)
      count += 0x10000;
  }
  return count;
}

bool zvcMustCopy(const void* p, uint32_t len) {
  const uint64_t a = reinterpret_cast<uintptr_t>(p);
  // Only the module's region is memory the transport cannot read in place;
  // ordinary heap on this machine lies above it.
  return a >= KernelBoundary && a - KernelBoundary < kAddrMap.kernelRegion.size && len > 0;
}

NodeChar zvcMyNodeChar(NodeDirectory* cc) {
  NodeChar nc;
  nc.version = ZVC_MY_VERSION;
  nc.swap = 0;
  nc.osType = 1;
  nc.clusterIndex = cc != nullptr ? cc->clusterIndex : 0;
  return nc;
}

// Reads pairs of length and pointer until a length of -1. A length of -2 or -3 is followed by a
// minimum or maximum version, of which the minimum is inclusive and the maximum exclusive. The
// list (16, req, -1) gives one piece and a total of 16. Element 0 of iov is left free for the
// header. False means more than max pieces.
bool ZvcPieces::parse(va_list ap, int max) {
  for (;;) {
    int len = va_arg(ap, int);
    if (len == -1) return true;
    if (len == -2) {
      minVersion = va_arg(ap, int);
      continue;
    }
    if (len == -3) {
      maxVersion = va_arg(ap, int);
      continue;
    }
    // The pointer is read even for an empty piece, since otherwise the following arguments would
    // be read out of step.
    void* p = va_arg(ap, void*);
    if (len <= 0) continue;
    if (count == max) return false;
    iov[1 + count].iov_base = p;
    iov[1 + count].iov_len = size_t(len);
    total += uint32_t(len);
    count++;
  }
}

MsgRecord::MsgRecord() : mutex(MutexNameMsgRecord) {
  hdrP = &hdr;
  cond.init(&mutex, CondvarNameMsgRecord);
}

// Only a pending slot matches. If a node is listed twice, its first reply fills the first slot and
// its second reply the next.
int MsgRecord::pendingSlotM(NodeAddr a) const {
  for (int i = 0; i < n_dest; i++)
    if (dests[i] == a && replies[i].status == zvc_pending) return i;
  return -1;
}

// To be called with the mutex held and after the slot's status is set, exactly once for each slot
// that was pending. The last result wakes the sender.
void MsgRecord::resultInM() {
  LOGASSERT(n_pending > 0);
  if (--n_pending == 0) cond.signal();
}

// Entered with the record's mutex held and left with it released. The record may be gone
// afterwards, so a caller must not touch it again. It is recycled only when no user and no pending
// slot is left.
void MsgRecord::releaseM() {
  if (users > 0 || n_pending > 0) {
    mutex.release();
    return;
  }
  // Table before record: hold the record as a user while taking both.
  users++;
  mutex.release();
  PendMsgTab* t = thePendMsgTab;
  t->tabMutex.acquire();
  mutex.acquire();
  users--;
  // The record was unlocked for a moment, so another thread may have found it and become a user.
  // The conditions are therefore tested again under both locks.
  if (users > 0 || n_pending > 0 || !inTable) {
    mutex.release();
    t->tabMutex.release();
    return;
  }
  t->table.remove(key);
  inTable = false;
  Completion c;
  c.take(this);
  mutex.release();
  t->freeRecordM(this);
  t->tabMutex.release();
  // Run with no lock held, so the callback may itself send an RPC, which takes tabMutex.
  c.run();
}

PendMsgTab::PendMsgTab(Errno& err) : table(512, &err), tabMutex(MutexNamePendMsgTab) {}

// Caller holds tabMutex. A recycled record is not constructed anew, so it relies on the clean-up
// in freeRecordM.
MsgRecord* PendMsgTab::getRecordM() {
  if (zvcFailRecordAllocs > 0) {
    zvcFailRecordAllocs--;
    return nullptr;
  }
  if (freeList != nullptr) {
    MsgRecord* r = freeList;
    freeList = r->link;
    nFree--;
    r->link = nullptr;
    return r;
  }
  return new (std::nothrow) MsgRecord;
}

// Caller holds tabMutex and has already taken the record out of the hash table. ownReplies is not
// freed here; Completion::take must have moved it out.
void PendMsgTab::freeRecordM(MsgRecord* r) {
  free(r->copyBuf);
  r->copyBuf = nullptr;
  r->callback = nullptr;
  r->cbArg = nullptr;
  r->srcAddrP = nullptr;
  r->srcLen = 0;
  r->replies = nullptr;
  r->dests = nullptr;
  r->sender = nullptr;
  r->n_dest = r->n_pending = r->users = 0;
  if (nFree >= MAX_FREE_RECORDS) {
    delete r;
    return;
  }
  r->link = freeList;
  freeList = r;
  nFree++;
}

int PendMsgTab::freeCount() {
  ThMutexHolder h(&tabMutex);
  return nFree;
}

// Caller holds tabMutex. On success the record is returned with its own mutex held, so tabMutex
// can then be dropped. Null means that the id is unknown or that this node has no pending slot in
// it.
MsgRecord* PendMsgTab::findM(uint32_t msgId, NodeAddr node, uint32_t, int* slot) {
  for (HashObj* o = table.buckets[HashTab::hash_func(msgId, table.nBuckets)]; o != nullptr;
       o = o->next) {
    if (o->key != msgId) continue;
    MsgRecord* r = static_cast<MsgRecord*>(o);
    r->mutex.acquire();
    *slot = r->pendingSlotM(node);
    if (*slot >= 0) return r;
    r->mutex.release();
    return nullptr;
  }
  return nullptr;
}

Errno PendMsgTab::HandleReply(const ZvcMsgHeader* h, MsgDataBuf* data, const NodeIncarnation& inc,
                              NodeChar* nc) {
  int i;
  tabMutex.acquire();
  MsgRecord* r = findM(h->msg_id, h->sender_addr, 0, &i);
  tabMutex.release();
  if (r == nullptr) {
    // A reply may come after its slot timed out or was failed; it is dropped here.
    TRACE(TRC_ZV, 2, 0x31310101u, h->msg_id, h->sender_addr);
    return E_NOENT;
  }
  const uint32_t flags = zvcGetMsgHandlerFlags(r->hdr.service, r->hdr.msg_type);
  // The slot is left pending, because HandleFailure settles it when the failure is processed.
  if (!(flags & ZVC_FLAG_FAILED_OK) && inc.hasFailed(r->ccP)) {
    r->mutex.release();
    return E_NOT_A_MEMBER;
  }
  ZvcReply& s = r->replies[i];
  if (h->msg_type == MSGT_REPLY) {
    // Without a preset buffer the slot takes over the received block, or a copy of it if the block
    // is only borrowed. The RPC's caller then owns it and frees it with zvcFreeReplyData.
    if (!(r->hdr.reply_in_buf & 1)) {
      s.replyP = nullptr;
      if (h->msg_len > 0) {
        if (data->owned) {
          s.replyP = data->dataP;
          data->owned = false;
          data->dataP = nullptr;
        } else {
          s.replyP = allocWaiting(h->msg_len, WaitMsgDataBufMemory, "MsgDataBuf::allocBuf waiting for memory");
          memcpy(s.replyP, data->dataP, h->msg_len);
        }
      }
      s.replyLen = int32_t(h->msg_len);
      s.status = zvc_success;
      s.error = E_OK;
    } else if (h->msg_len > uint32_t(s.replyLen)) {
      s.status = zvc_recv_failed;
      s.error = E_FBIG;
    } else {
      // The data is already in place if the transport received it into the buffer that
      // claimReplyBuffer handed out.
      if (h->msg_len > 0 && data->dataP != s.replyP) memcpy(s.replyP, data->dataP, h->msg_len);
      s.replyLen = int32_t(h->msg_len);
      s.status = zvc_success;
      s.error = E_OK;
    }
  } else {
    uint32_t w = 74;  // a malformed error reply
    if (h->msg_len >= 4 && data->dataP != nullptr) {
      memcpy(&w, data->dataP, 4);
      // The swap comes first, since the conversion to this system's error numbers needs the value
      // in local byte order.
      if (nc != nullptr && nc->swap) w = swap32(w);
      if (nc != nullptr && nc->osType != 1) w = uint32_t(UlmoToLinuxErrno(Errno(w)));
    }
    s.status = h->msg_type == MSGT_HANDLER_ERROR ? zvc_handler_error : zvc_internal_error;
    s.error = Errno(w);
  }
  s.replierP = nc;
  // The status is complete before the count drops. If this was the last result and the sender has
  // let go, releaseM runs the callback on this thread.
  r->resultInM();
  r->releaseM();
  return E_OK;
}

// Lets the transport receive a reply straight into the sender's buffer. Null means the data must
// be received elsewhere. Otherwise recP is held and must be given back through
// zvcReleaseReplyBuffer.
char* PendMsgTab::claimReplyBuffer(const ZvcMsgHeader* h, MsgRecord** recP) {
  *recP = nullptr;
  if (h->msg_type != MSGT_REPLY || !(h->reply_in_buf & 1) || h->msg_len == 0) return nullptr;
  int i;
  tabMutex.acquire();
  MsgRecord* r = findM(h->msg_id, h->sender_addr, 0, &i);
  tabMutex.release();
  if (r == nullptr) return nullptr;
  const ZvcReply& s = r->replies[i];
  // Held, the record keeps its sender from reusing the buffer until the
  // data is in: a limit that passes meanwhile ends the wait for a reply
  // that has not begun, not for one that is coming in.
  char* dst = nullptr;
  if ((r->hdr.reply_in_buf & 1) && s.replyP != nullptr && h->msg_len <= uint32_t(s.replyLen)) {
    r->users++;
    dst = s.replyP;
    *recP = r;
  }
  r->mutex.release();
  return dst;
}

void zvcReleaseReplyBuffer(MsgRecord* r) {
  r->mutex.acquire();
  // One remaining user is the sender, which may be waiting in zvcSendInternal for its buffer to be
  // free.
  if (--r->users == 1) r->cond.broadcast(E_OK);
  r->releaseM();
}

void PendMsgTab::HandleFailure(NodeDirectory* cc, NodeAddr node) {
  tabMutex.acquire();
  for (unsigned b = 0; b < table.nBuckets; b++) {
    HashObj* next;
    for (HashObj* o = table.buckets[b]; o != nullptr; o = next) {
      // Read in advance, because the removal below unlinks the record and reuses it on another
      // list.
      next = o->next;
      MsgRecord* r = static_cast<MsgRecord*>(o);
      if (r->ccP != cc) continue;
      r->mutex.acquire();
      for (int i = 0; i < r->n_dest; i++) {
        if (r->dests[i] != node || r->replies[i].status != zvc_pending) continue;
        r->replies[i].status = zvc_node_failed;
        r->replies[i].error = E_NODE_FAILED;
        r->resultInM();
      }
      // Without a user no sender is waiting, so completion falls to this side. The record is
      // queued for a thread of its own, since a callback must not run under the locks held here.
      if (r->users == 0 && r->n_pending == 0 && r->inTable) {
        table.remove(r->key);
        r->inTable = false;
        r->link = callbackList;
        callbackList = r;
      }
      r->mutex.release();
    }
  }
  // At most one callback thread runs at a time, and one already running picks up the new records
  // too. If none can be had without a pool, one is taken from the non-critical pool.
  if (callbackList != nullptr && !callbackThreadRunning) {
    Thread* t = newThread(ThNameZvcCallback, callbackBody, this, ThPoolNone);
    if (t == nullptr) t = newThread(ThNameZvcCallback, callbackBody, this, ThPoolNonCritical);
    LOGASSERT(t != nullptr);
    callbackThreadRunning = true;
  }
  tabMutex.release();
}

void PendMsgTab::callbackThreadBody() {
  tabMutex.acquire();
  LOGASSERT(callbackThreadRunning);
  while (callbackList != nullptr) {
    MsgRecord* r = callbackList;
    callbackList = r->link;
    r->link = nullptr;
    Completion c;
    c.take(r);
    // Callbacks may block or send RPCs, so the table is unlocked while one runs. The record has
    // left the hash table by then, so nobody else can find it.
    tabMutex.release();
    c.run();
    tabMutex.acquire();
    freeRecordM(r);
  }
  // Cleared under the same lock that showed the list to be empty. A record queued later therefore
  // finds the flag down and starts a new thread.
  callbackThreadRunning = false;
  tabMutex.release();
}

void PendMsgTab::dump() {
  ThMutexHolder h(&tabMutex);
  dprintf("\nPending messages:\n");
  bool any = false;
  for (unsigned b = 0; b < table.nBuckets; b++)
    for (HashObj* o = table.buckets[b]; o != nullptr; o = o->next) {
      MsgRecord* r = static_cast<MsgRecord*>(o);
      any = true;
      ThMutexHolder rh(&r->mutex);
      dprintf("  msg_id %4d, service %d.%d, msg_type %2d '%s', n_dest %d, n_pending %d\n",
              int(r->hdr.msg_id), r->hdr.service, r->hdr.version, r->hdr.msg_type,
              zvcMsgName(r->hdr.service, r->hdr.msg_type), r->n_dest, r->n_pending.load());
      char buf[NODEADDR_STRLEN];
      for (int i = 0; i < r->n_dest; i++) {
        const ZvcReply& s = r->replies[i];
        dprintf("    dest %-15s status %-10s, err %d, reply len %d\n", r->dests[i].tostring(buf),
                zvcStatus2Name(s.status), s.error, s.replyLen);
      }
    }
  if (!any) dprintf("  (none)\n");
  dprintf("\n  message record free list: %d entry(ies)\n", nFree);
}

namespace {

// A send that could not start: every slot failed, told through the
// callback or counted.
int failSend(NodeDirectory* cc, Errno fail, int n, NodeAddr* dests, ZvcReply* replies,
             ZvcCallback cb, void* cbArg) {
  for (int i = 0; replies != nullptr && i < n; i++) {
    replies[i].status = zvc_send_failed;
    replies[i].error = fail;
  }
  if (cb != nullptr) {
    // The callback runs on the sender's own thread, before the send call returns.
    cb(cbArg, cc, n, dests, replies);
    return 0;
  }
  // Every slot failed without being a node failure.
  return replies != nullptr ? zvcFailureCount(n, replies) : n * 0x10000;
}

// The record of one message: its header and pieces, destinations, result
// slots and completion.
void fillRecord(MsgRecord* r, uint32_t id, NodeDirectory* cc, uint32_t serviceVersion, uint8_t type,
                bool replyInBuf, const ZvcPieces& pcs, int n, NodeAddr* dests, ZvcReply* replies,
                ZvcReply* own, char* srcAddr, int srcLen, HiResTime* limit, ZvcCallback cb,
                void* cbArg) {
  // The service is in the upper 16 bits of serviceVersion and its version in the lower: 0x00030002
  // is service 3, version 2.
  r->key = id;
  r->ccP = cc;
  r->hdr = ZvcMsgHeader{ZVCOMM_MAGIC,
                        uint16_t(serviceVersion >> 16),
                        uint16_t(serviceVersion & 0xFFFF),
                        myNodeAddr.get(),
                        id,
                        0,
                        type,
                        uint16_t(replyInBuf ? 1 : 0),
                        pcs.total,
                        cc != nullptr ? cc->seq.load() : 0u,
                        0};
  r->pieces[0] = {&r->hdr, sizeof(ZvcMsgHeader)};
  for (int i = 0; i < pcs.count; i++) r->pieces[1 + i] = pcs.iov[1 + i];
  r->nPieces = 1 + pcs.count;
  r->lowVersion = pcs.minVersion;
  r->highVersion = pcs.maxVersion;
  r->limit = limit != nullptr ? *limit : realNever;
  r->n_dest = n;
  // A single address is copied, so the caller's variable may go away. A longer list is only
  // pointed to and must stay valid until the RPC completes.
  if (n == 1) {
    r->singleDest = dests[0];
    r->dests = &r->singleDest;
  } else {
    r->dests = dests;
  }
  r->ownReplies = own;
  r->replies = replies != nullptr ? replies : own;
  r->srcAddrP = srcAddr;
  r->srcLen = srcAddr != nullptr && srcLen > 0 ? srcLen : 0;
  r->callback = cb;
  r->cbArg = cbArg;
  r->sender = Thread::currentThP();
  // Every slot counts as pending from the start, and the sender counts as a user. Early replies
  // thus cannot finish the record while destinations are still being worked through.
  r->n_pending = n;
  r->users = 1;
  // Comes last, as it changes the pieces set above and sizes its buffer by the header's msg_len.
  copyKernelPieces(r);
}

// Sends to every destination, this node's own last (its handler runs
// here). Caller holds the record's mutex, released around each send.
void sendToDests(MsgRecord* r, NodeDirectory* cc, uint8_t type, HiResTime* limit) {
  const uint32_t flags = zvcGetMsgHandlerFlags(r->hdr.service, type);
  int local = -1;
  for (int i = 0; i < r->n_dest; i++) {
    ZvcReply& s = r->replies[i];
    const NodeAddr d = r->dests[i];
    if (s.status != zvc_prepared) {  // a resend leaves earlier results alone
      r->n_pending--;
      continue;
    }
    // An empty entry in the list counts as answered, so callers need not close gaps.
    if (d == NODE_NONE) {
      s.status = zvc_success;
      s.error = E_OK;
      r->n_pending--;
      continue;
    }
    // Put off to the end, so that the other nodes already work on the request while the local
    // handler occupies this thread.
    if (d == myNodeAddr && local < 0) {
      local = i;
      continue;
    }
    // Set before the send, because the reply may arrive before llc_send_msg returns and is matched
    // only to a pending slot.
    s.status = zvc_pending;
    r->mutex.release();
    HiResTime left = r->limit;
    Errno e = llc_send_msg(cc, d, r->pieces, r->nPieces, r->lowVersion, r->highVersion,
                           limit != nullptr ? &left : nullptr);
    r->mutex.acquire();
    // The slot may have been settled while the mutex was free, and that result stands.
    if (e == E_OK || s.status != zvc_pending) continue;
    // A broken connection does not yet prove that the node failed. The slot stays pending until
    // HandleFailure or the limit ends it.
    if (e == E_CONN_BROKEN && !(flags & ZVC_FLAG_FAILED_OK)) continue;
    s.error = e;
    s.status = e == E_VERSION ? zvc_ver_mismatch : zvc_node_failed;
    r->resultInM();
  }
  if (local < 0) return;
  ZvcReply& s = r->replies[local];
  if (ZVC_MY_VERSION < r->lowVersion || ZVC_MY_VERSION >= r->highVersion) {
    s.status = zvc_ver_mismatch;
    s.error = E_VERSION;
    r->resultInM();
  } else {
    runLocal(r, s, cc);
  }
}

// Waits for every reply, or until the limit, after which the slots still
// pending fail with 110. Caller holds the record's mutex.
void awaitReplies(MsgRecord* r, uint8_t type, HiResTime* limit) {
  Thread* me = Thread::currentThP();
  if (me != nullptr) {
    me->waitingFor = zvcMsgName(r->hdr.service, type);
    me->waitStart = HiResTime::now();
    me->waitTarget.node = r->n_dest == 1 ? uint32_t(r->dests[0]) : NODE_NONE;
  }
  // Starts from the full limit again, so time already spent on sending is not deducted.
  HiResTime left = r->limit;
  awaitRepliesBriefly(r);
  while (r->n_pending > 0) {
    Errno rc = r->cond.waitTimed(WaitRpcReplies, "waiting for RPC replies",
                                 limit != nullptr ? &left : nullptr);
    if (limit == nullptr || (rc != E_TIMEDOUT && left != 0u) || r->n_pending == 0) continue;
    for (int i = 0; i < r->n_dest; i++)
      if (r->replies[i].status == zvc_pending) {
        r->replies[i].status = zvc_send_failed;
        r->replies[i].error = 110;
        // Counted down without a signal, since the only waiter is this thread. A reply that comes
        // later no longer finds a pending slot.
        r->n_pending--;
      }
  }
  if (me != nullptr) me->waitingFor = nullptr;
}

}  // namespace

int zvcSendInternal(NodeDirectory* cc, uint32_t serviceVersion, uint8_t type, bool replyInBuf,
                    int n, NodeAddr* dests, ZvcReply* replies, char* srcAddr, int srcLen,
                    HiResTime* limit, ZvcCallback cb, void* cbArg, va_list ap) {
  ZvcPieces pcs;
  const bool fits = pcs.parse(ap, ZVC_MAX_PIECES);
  LOGASSERT(fits);
  PendMsgTab* t = thePendMsgTab;
  LOGASSERT(t != nullptr);
  t->tabMutex.acquire();
  // Taken under tabMutex, so two senders cannot get the same id.
  const uint32_t id = t->nextMsgId++;
  MsgRecord* r = t->getRecordM();
  ZvcReply* own = nullptr;
  Errno fail = r == nullptr              ? Errno(E_NOMEM)
               : pcs.total > MAX_MSG_LEN ? Errno(E_MSGSIZE)
                                         : Errno(E_OK);
  // The record needs slots to track its destinations even if the caller wants no results. These
  // private ones are freed on completion.
  if (fail == E_OK && replies == nullptr && n > 0) {
    own = new (std::nothrow) ZvcReply[n];
    if (own == nullptr) fail = E_NOMEM;
  }
  if (fail != E_OK) {
    if (r != nullptr) t->freeRecordM(r);
    t->tabMutex.release();
    return failSend(cc, fail, n, dests, replies, cb, cbArg);
  }
  fillRecord(r, id, cc, serviceVersion, type, replyInBuf, pcs, n, dests, replies, own, srcAddr,
             srcLen, limit, cb, cbArg);
  // The record's mutex is held before the record can be found in the table, and the record is in
  // the table before the first send. A very quick reply then finds it and waits for the lock.
  r->mutex.acquire();
  t->table.insert(r);
  r->inTable = true;
  t->tabMutex.release();
  sendToDests(r, cc, type, limit);
  // Sent without reply slots or a callback: nobody takes an answer, so the
  // record is done once sent; an answer that comes anyway finds no record.
  if (replies == nullptr && cb == nullptr) {
    for (int i = 0; i < n; i++)
      if (r->replies[i].status == zvc_pending) {
        r->replies[i].status = zvc_success;
        r->resultInM();
      }
  }
  int count = 0;
  if (replies != nullptr && cb == nullptr) {
    awaitReplies(r, type, limit);
    count = zvcFailureCount(n, replies);
  }
  // The caller frees the data that receivers pull once this returns (a
  // destination may fail while its pull is being answered): every getData
  // handler still sending from it is waited for; and reuses the buffer it
  // preset, which a reply may still be received into.
  while (cb == nullptr && (srcAddr != nullptr || replyInBuf) && r->users > 1)
    r->cond.wait(WaitRpcReplies, "waiting for a pull of the RPC's data to end");
  // Gives up the sender's hold. With a callback and replies still due, the record stays in the
  // table and the last result completes it.
  r->users--;
  r->releaseM();
  return count;
}

namespace {

// Slots must be in the prepared state, as sendToDests skips the others. keepBuffers leaves replyP
// and replyLen alone where the caller has preset them.
void clearSlots(int n, ZvcReply* replies, bool keepBuffers) {
  for (int i = 0; replies != nullptr && i < n; i++) {
    replies[i].status = zvc_prepared;
    replies[i].error = E_OK;
    if (keepBuffers) continue;
    replies[i].replyLen = 0;
    replies[i].replyP = nullptr;
  }
}

}  // namespace

int zvcSendVa(NodeDirectory* cc, uint32_t sv, uint8_t type, int n, NodeAddr* dests,
              ZvcReply* replies, HiResTime* limit, ...) {
  clearSlots(n, replies, false);
  va_list ap;
  va_start(ap, limit);
  int rc = zvcSendInternal(cc, sv, type, false, n, dests, replies, nullptr, 0, limit, nullptr,
                           nullptr, ap);
  va_end(ap);
  return rc;
}

int zvcResendVa(NodeDirectory* cc, uint32_t sv, uint8_t type, int n, NodeAddr* dests,
                ZvcReply* replies, ...) {
  // Only slots that failed for their version are sent again, normally with the message in another
  // form. Of three slots with one mismatch, one is sent, and the returned count covers all three.
  bool any = false;
  for (int i = 0; i < n; i++)
    if (replies[i].status == zvc_ver_mismatch) {
      any = true;
      replies[i].status = zvc_prepared;
      replies[i].error = E_OK;
      replies[i].replyLen = 0;
      replies[i].replyP = nullptr;
    }
  if (!any) return zvcFailureCount(n, replies);
  va_list ap;
  va_start(ap, replies);
  int rc = zvcSendInternal(cc, sv, type, false, n, dests, replies, nullptr, 0, nullptr, nullptr,
                           nullptr, ap);
  va_end(ap);
  return rc;
}

// srcAddr and srcLen name data that is not sent along; receivers fetch it with zvcGetData while
// their slot is pending. The buffer may be reused once this returns.
int zvcSendWithSrcAddr(NodeDirectory* cc, uint32_t sv, uint8_t type, int n,
                       NodeAddr* dests, ZvcReply* replies, char* srcAddr, int srcLen, ...) {
  clearSlots(n, replies, false);
  va_list ap;
  va_start(ap, srcLen);
  int rc = zvcSendInternal(cc, sv, type, false, n, dests, replies, srcAddr, srcLen, nullptr, nullptr,
                           nullptr, ap);
  va_end(ap);
  return rc;
}

int zvcSendWithReplyBuf(NodeDirectory* cc, uint32_t sv, uint8_t type, int n,
                        NodeAddr* dests, ZvcReply* replies, char* srcAddr, int srcLen, ...) {
  // Each slot must come in with replyP and replyLen set to the caller's buffer and its size.
  clearSlots(n, replies, true);
  va_list ap;
  va_start(ap, srcLen);
  int rc = zvcSendInternal(cc, sv, type, true, n, dests, replies, srcAddr, srcLen, nullptr, nullptr,
                           nullptr, ap);
  va_end(ap);
  return rc;
}

int zvcSendWithCallback(NodeDirectory* cc, uint32_t sv, uint8_t type, int n,
                        NodeAddr* dests, ZvcReply* replies, ZvcCallback cb, void* arg, ...) {
  // The replies, and the list of destinations if there is more than one, must stay valid until the
  // callback has run, which may be before this returns. The result is always 0; failures show in
  // the slots.
  clearSlots(n, replies, false);
  va_list ap;
  va_start(ap, arg);
  int rc = zvcSendInternal(cc, sv, type, false, n, dests, replies, nullptr, 0, nullptr, cb, arg, ap);
  va_end(ap);
  return rc;
}

void zvcFreeReplyData(int n, ZvcReply* replies) {
  for (int i = 0; i < n; i++) {
    free(replies[i].replyP);
    // Cleared so that a second call on the same slots does no harm.
    replies[i].replyP = nullptr;
  }
}

namespace {

int sendWithReplyBufTimed(NodeDirectory* cc, uint32_t sv, uint8_t type, NodeAddr* dest,
                          ZvcReply* reply, HiResTime* limit, ...) {
  clearSlots(1, reply, true);
  va_list ap;
  va_start(ap, limit);
  int rc = zvcSendInternal(cc, sv, type, true, 1, dest, reply, nullptr, 0, limit, nullptr, nullptr,
                           ap);
  va_end(ap);
  return rc;
}

}  // namespace

Errno zvcGetData(NodeDirectory* cc, const ZvcMsgHeader* received, int length,
                 char* buffer, HiResTime* limit) {
  // Four words make up the 16 bytes that zvcGetDataHandler requires; it reads the first two, the
  // RPC's id and the wanted length.
  uint32_t req[4] = {received->msg_id, uint32_t(length), 0, 0};
  NodeAddr from = received->sender_addr;
  ZvcReply r;
  r.replyLen = length;
  r.replyP = buffer;
  sendWithReplyBufTimed(cc, 0, MSGT_GETDATA, &from, &r, limit, int(sizeof req), req, -1);
  // The sender's data, all of it: what a shorter answer left in the buffer
  // is not its.
  if (r.status == zvc_success) return r.replyLen == length ? E_OK : E_BADMSG;
  // A failed slot without an error number must not look like success.
  return r.error != E_OK ? r.error : E_NODE_FAILED;
}

// The getData handler: a receiver of one of our pending RPCs pulls the head
// of its source buffer.
Errno zvcGetDataHandler(RpcContext* ctx, char* data) {
  if (data == nullptr || ctx->hdr.msg_len < 16) return E_INVAL;
  uint32_t id, len;
  memcpy(&id, data, 4);
  memcpy(&len, data + 4, 4);
  if (ctx->nodeChar.swap) {
    id = swap32(id);
    len = swap32(len);
  }
  // Bounded before use, as the length comes from a peer and is passed on as an int.
  if (len > MAX_MSG_LEN) return E_MSGSIZE;
  switch (zvcTestPullAnswer.load(std::memory_order_relaxed)) {
    case ZvcPullUnanswered:
      return E_LATER;
    case ZvcPullFails:
      return E_IO;
    case ZvcPullShort:
      if (len > 4096) len = 4096;
      break;
    default:
      break;
  }
  PendMsgTab* t = thePendMsgTab;
  int slot;
  t->tabMutex.acquire();
  // Succeeds only if the asking node is a destination of that RPC and its slot is still pending.
  MsgRecord* r = t->findM(id, ctx->hdr.sender_addr, 0, &slot);
  t->tabMutex.release();
  if (r == nullptr) return E_NOENT;
  // A peer names the RPC: one without a source buffer is its mistake, not ours.
  // Nor may it read past the data the RPC offered.
  if (r->srcAddrP == nullptr || len > static_cast<uint32_t>(r->srcLen)) {
    r->mutex.release();
    return E_INVAL;
  }
  // The hold keeps the sender from returning, and its caller from freeing the source buffer, while
  // the data goes out without the mutex.
  r->users++;
  char* src = r->srcAddrP;
  r->mutex.release();
  zvcSendReplyVa(ctx, nullptr, int(len), src, -1);
  r->mutex.acquire();
  // With only the sender's hold left, it may be waiting for this pull to end.
  if (--r->users == 1) r->cond.broadcast(E_OK);
  r->releaseM();
  return E_OK;
}

void zvcNodeFailed(NodeDirectory* cc, NodeAddr node) {
  // The connection is put in error first. The sweep then settles the slots still waiting for this
  // node, among them those whose send ended with E_CONN_BROKEN.
  llc_set_error(cc, node, E_NODE_FAILED);
  if (thePendMsgTab != nullptr) thePendMsgTab->HandleFailure(cc, node);
}

void zvcNodeRecovered(NodeDirectory* cc, NodeAddr node) { llc_clear_error(cc, node); }
