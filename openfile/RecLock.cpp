// Cluster fcntl record locks on the holding node: service 10, the queue of
// Fcntl revokes and its workers, the decision of one revoke against the
// kernel's locks, the proxy sleepers' wake-up, reset and reclaim.

#include "openfile/RecLock.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/NodeChar.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "lockmgr/SharedHashTab.h"
#include "lockmgr/SharedHashTabTraversal.h"
#include "logger/ErrorLog.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "openfile/RevokeWorkQueue.h"
#include "cfgmgr/ClusterConfiguration.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/threads/Thread.h"
#include "tm/RangeRevoke.h"
#include "tm/RangeTokenClient.h"
#include "tm/RevokeReq.h"
#include "tm/TokenClass.h"

// ---- Records.

constexpr WireLayout<11> RecLockFlockLayout = {
    64,
    {{0, 8, false}, {8, 4, false}, {12, 4, true}, {16, 2, true}, {18, 2, true}, {20, 4, true},
     {24, 8, true}, {32, 4, true}, {36, 4, true}, {40, 8, true}, {48, 8, true}}};
constexpr WireLayout<3> RecLockRetryLayout = {16, {{0, 8, false}, {8, 4, false}, {12, 4, true}}};
static_assert(wireFieldsFit(RecLockFlockLayout) && wireFieldsFit(RecLockRetryLayout));
static_assert(offsetof(RecLockAnswer, result) == 12 && offsetof(RecLockAnswer, lock) == 16);
static_assert(offsetof(cxiFlockCommon_t, l_pid) == 8 && offsetof(cxiFlockCommon_t, l_kword) == 20);
static_assert(offsetof(cxiFlockCommon_t, l_start) == 24 && offsetof(cxiFlockCommon_t, l_owner) == 40);

namespace {

// The lock record's last field: the owner word at 56 of the message.
constexpr WireField OwnerField{56, 8, true};

}  // namespace

Errno recLockImport(uint8_t type, bool swap, const char* data, int len, RecLockAnswer* out) {
  memset(out, 0, sizeof *out);
  if (type == RecLockFlock) {
    if (data == nullptr || len < RecLockFlockBytes) return E_BADMSG;
    wireGet(RecLockFlockLayout, data, swap, out);
    wireCopyField(reinterpret_cast<char*>(out) + OwnerField.off, data + OwnerField.off, OwnerField, swap);
    return E_OK;
  }
  if (type == RecLockRetry) {
    if (data == nullptr || len < RecLockRetryBytes) return E_BADMSG;
    wireGet(RecLockRetryLayout, data, swap, out);
    return E_OK;
  }
  return E_INVAL;
}

int recLockExport(uint8_t type, const RecLockAnswer& a, char* out) {
  if (type == RecLockFlock) {
    wirePut(RecLockFlockLayout, &a, out);
    memcpy(out + OwnerField.off, reinterpret_cast<const char*>(&a) + OwnerField.off, 8);
    return RecLockFlockBytes;
  }
  wirePut(RecLockRetryLayout, &a, out);
  return RecLockRetryBytes;
}

uint64_t recLockGnode(const ObjKey& key) { return (uint64_t{key.w[1]} << 32) | key.w[2]; }

namespace {

// ---- Answers this node waits for: a requester's word and sequence, and
// the nodes its revokes went to. Only those nodes' answers reach the kernel.

struct Expected {
  uint64_t uword;
  uint32_t rlseq;
  NodeAddr node;
};
constexpr size_t MaxExpected = 4096;
RankedMutex<RankBRLExpected> expectedMutex{MutexNameBRLRevoke};
std::deque<Expected>* expected = nullptr;

void noteRevokeSent(const void* extra, int extraLen, NodeAddr dest) {
  if (extra == nullptr || extraLen < 12) return;
  Expected e{};
  memcpy(&e.uword, extra, 8);
  memcpy(&e.rlseq, static_cast<const char*>(extra) + 8, 4);
  e.node = dest;
  ThMutexHolder h(&expectedMutex);
  if (expected == nullptr) expected = new (std::nothrow) std::deque<Expected>;
  if (expected == nullptr) return;
  for (const Expected& x : *expected)
    if (x.uword == e.uword && x.rlseq == e.rlseq && x.node == e.node) return;
  if (expected->size() >= MaxExpected) expected->pop_front();
  expected->push_back(e);
}

// Whether node's answer for (uword, rlseq) is awaited; an answer ends the wait.
bool takeExpected(uint64_t uword, uint32_t rlseq, NodeAddr node) {
  ThMutexHolder h(&expectedMutex);
  if (expected == nullptr) return false;
  for (auto it = expected->begin(); it != expected->end(); ++it)
    if (it->uword == uword && it->rlseq == rlseq && it->node == node) {
      expected->erase(it);
      return true;
    }
  return false;
}

// What went each way, and the proxy sleepers that stand for requesters now;
// the dump shows them.
std::atomic<int> answersSent[RECLOCK_NTYPES];
std::atomic<int> answersHanded[RECLOCK_NTYPES];
std::atomic<int> proxySleepers{0};
std::atomic<int> resetPasses{0};

// The proxy sleepers that stand for one requesting node's waiters: a
// member's revokes with ever new words must not fill the lock lists.
std::atomic<int> proxySleepersOf[TmMaxNodes];

std::atomic<int>* sleepersOf(NodeAddr node) {
  const int id = node.nodeNumber();
  return id >= 0 && id < TmMaxNodes ? &proxySleepersOf[id] : nullptr;
}

// A proxy sleeper more for node; false when it has as many as it may.
bool takeSleeperSlot(NodeAddr node) {
  std::atomic<int>* n = sleepersOf(node);
  if (n == nullptr) return false;
  if (n->fetch_add(1) >= MaxProxySleepersPerNode) {
    n->fetch_sub(1);
    return false;
  }
  proxySleepers++;
  return true;
}

void giveSleeperSlot(NodeAddr node) {
  if (std::atomic<int>* n = sleepersOf(node)) n->fetch_sub(1);
  proxySleepers--;
}

// ---- Service 10.

Errno handleMsg(RpcContext* ctx, char* data) {
  NodeDirectory* cc = ctx->ccP;
  if (cc != nullptr && ctx->incarnation.hasFailed(cc)) return E_NOT_A_MEMBER;
  const uint8_t type = ctx->hdr.msg_type;
  if (type == RecLockPing) {
    zvcSendReplyVa(ctx, nullptr, -1);
    return E_OK;
  }
  RecLockAnswer a;
  if (recLockImport(type, ctx->nodeChar.swap.load() != 0, data, static_cast<int>(ctx->hdr.msg_len), &a) !=
      E_OK)
    return zvcRefuse(ctx, "record-lock answer shorter than its record", E_BADMSG);
  if (!takeExpected(a.uword, a.rlseq, NodeAddr(ctx->hdr.sender_addr)))
    return zvcRefuse(ctx, "record-lock answer from a node no revoke of ours went to", E_PERM);
  int32_t seq = static_cast<int32_t>(a.rlseq), result = a.result;
  answersHanded[type]++;
  if (type == RecLockFlock) {
    cxiFlock_t k{};
    k.l_type = static_cast<int16_t>(a.lock.l_type);
    k.l_whence = static_cast<int16_t>(a.lock.l_whence);
    k.l_sysid = a.lock.l_sysid;
    k.l_pid = static_cast<uint32_t>(a.lock.l_pid);
    k.l_kword = a.lock.l_kword;
    k.l_start = a.lock.l_start;
    k.l_len = a.lock.l_len;
    k.l_owner = static_cast<uint32_t>(a.lock.l_owner);
    kxSendFlock(a.uword, &seq, &k, &result);
  } else {
    kxSendFlock(a.uword, &seq, nullptr, &result);
  }
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

constexpr ZvcMsgTable<RECLOCK_NTYPES> recLockMsgTable = zvcMsgTable<RECLOCK_NTYPES>({
    ZVC_MSG(RecLockPing, handleMsg, 0),
    ZVC_MSG(RecLockFlock, handleMsg, 0),
    ZVC_MSG(RecLockRetry, handleMsg, 0),
});

// One answer to the requesting node; its reply status.
Errno sendAnswer(StripeGroup* sg, uint8_t type, NodeAddr node, const RecLockAnswer& a) {
  char body[RecLockFlockBytes];
  const int len = recLockExport(type, a, body);
  NodeAddr dest = node;
  ZvcReply reply;
  zvcSendVa(sg != nullptr ? static_cast<NodeDirectory*>(sg->ccP) : nullptr, zvcServiceVersion(RECLOCK_SERVICE, RECLOCK_VERSION), type, 1,
            &dest, &reply, nullptr, len, body, -1);
  zvcFreeReplyData(1, &reply);
  answersSent[type]++;
  return reply.status == zvc_success ? E_OK : (reply.error != E_OK ? reply.error : E_IO);
}

cxiFlockCommon_t wireLock(const cxiFlock_t& k) {
  cxiFlockCommon_t c{};
  c.l_type = static_cast<uint16_t>(k.l_type);
  c.l_whence = static_cast<uint16_t>(k.l_whence);
  c.l_sysid = k.l_sysid;
  c.l_pid = static_cast<int32_t>(k.l_pid);
  c.l_kword = k.l_kword;
  c.l_start = k.l_start;
  c.l_len = k.l_len;
  c.l_owner = k.l_owner;
  return c;
}

// ---- The revoke queue.

// The use of the file system taken when the revoke was queued ends here.
void runRecLockRevoke(RecLockRevokeRequest* r) {
  StripeGroup* sg = r->tcP != nullptr ? r->tcP->sg : nullptr;
  r->handle();
  if (sg != nullptr) sg->EndUse();
}

RevokeWorkQueue<RecLockRevokeRequest> rc({ThNameFcntlRevokeWorker, ThPoolRecLockRevokeWorkers,
                                          MaxRecLockRevokeWorkers, 4105,
                                          "RecLockRevokeWorker waiting for revoke", runRecLockRevoke});

// ---- The kernel's lock list of a file.

cxiFlock_t daemonLock(int16_t type, uint64_t start, uint64_t len) {
  cxiFlock_t l{};
  l.l_type = type;
  l.l_start = start;
  l.l_len = len;
  l.l_pid = static_cast<uint32_t>(getpid());
  l.l_owner = static_cast<uint32_t>(getpid());
  return l;
}

int inodeOf(const ObjKey& k) { return static_cast<int>(k.w[2]); }

// Whether a local lock overlaps [start, end] (the revoke lock held).
bool lockedLocally(const ObjKey& key, uint64_t start, uint64_t end) {
  cxiFlock_t l = daemonLock(F_WRLCK_, start, end == ~uint64_t{0} ? 0 : end - start + 1);
  if (kxCommonReclock(inodeOf(key), recLockGnode(key), &l, F_GETLK_, nullptr) != 0) return true;
  return l.l_type != F_UNLCK_;
}

bool hasKernelLocks(const ObjKey& key) { return lockedLocally(key, 0, ~uint64_t{0}); }

struct Collected {
  const ObjKey* key;
  ByteRange keep;
  std::vector<ByteRange> ranges;
};

// The reclaim's choice: a cached range that no local lock overlaps, and
// that is not the range being granted.
void CollectUnusedFcntlTokens(uint64_t start, uint64_t end, int, void* arg) {
  auto* c = static_cast<Collected*>(arg);
  if (c->ranges.size() >= 100) return;
  if (start <= c->keep.end && c->keep.start <= end) return;
  if (!lockedLocally(*c->key, start, end)) c->ranges.push_back(ByteRange{start, end});
}

// Without a range of its Fcntl token this node's kernel side can hold no
// lock of the file.
void forgetLocksWithoutRangesM(OpenFile* f) {
  if (!f->fcntlToken.crtHasRanges()) f->recordLocks = 0;
}

// In lists of up to 100 ranges, until one is not full.
int reclaimFrozenM(OpenFile* f, ByteRange range, ByteRange keep) {
  TokenClass* tc = f->get_stcP();
  int n = 0;
  for (size_t got = 100; got == 100;) {
    Collected c{&f->key, keep, {}};
    if (keep.start > keep.end && !hasKernelLocks(f->key))
      c.ranges.push_back(range);
    else if (tc != nullptr)
      f->fcntlToken.crtTraverseRecLock(range, tc->getnodeid(), CollectUnusedFcntlTokens, &c);
    const int before = n;
    for (const ByteRange& r : c.ranges)
      if (crtAcquire(&f->fcntlToken, f, brNL, nullptr, CTM_A_EXACT, r, r, nullptr, nullptr, 0, nullptr) == E_OK)
        n++;
    // A full list goes again, unless nothing of it could be given back.
    got = n > before ? c.ranges.size() : 0;
  }
  forgetLocksWithoutRangesM(f);
  return n;
}

// The token layer's reclaim past the file's range limit, keeping keep.
void reclaimForAcquire(CacheObj* obj, ByteRange keep) {
  auto* f = static_cast<OpenFile*>(obj);
  obj->objMutex.release();
  const Errno frozen = static_cast<Errno>(kxRLlockRevoke(0));
  obj->objMutex.acquire();
  if (frozen != E_OK) return;
  reclaimFrozenM(f, zero2infinity, keep);
  obj->objMutex.release();
  kxRLunLockRevoke(0);
  obj->objMutex.acquire();
}

}  // namespace

// ---- One revoke.

Errno RecLockRevokeRequest::handle() {
  LOGASSERT(state == RevokeProcessing);
  StripeGroup* sg = tcP->sg;
  OpenFile* f = nullptr;
  // A file not cached holds no lock: made, it gives its ranges up.
  Errno err = openFileHoldKey(sg, key, LO_CREAT | LO_FOR_REVOKE, &f);
  if (err != E_OK) {
    // Short of memory the requester revokes again.
    replyRevokeReq(revokeReqP, err == E_NOMEM ? E_AGAIN : err);
    return err;
  }
  f->objMutex.release();
  const int16_t type = mode == brRO ? F_RDLCK_ : F_WRLCK_;
  const uint64_t len = req.end == ~uint64_t{0} ? 0 : req.end - req.start + 1;
  cxiFlock_t test = daemonLock(type, req.start, len);
  const int keptMode = mode == brRO ? brRO : brNL;
  const int cmd = (flags & CTM_A_QUERY) ? F_GETLK_ : (flags & CTM_A_RECLOCK_SETLK) ? F_SETLK_ : F_SETLKW_;
  // A grant to this node still in flight is applied first, whatever the
  // local locks: given up before it lands, the range would come back in
  // the grant's mode where the server records this node lower.
  f->objMutex.acquire();
  f->fcntlToken.crtWaitSeqNo(tmSeq);
  f->objMutex.release();
  const int frozenRc = kxRLlockRevoke(0);
  const bool frozen = frozenRc == 0;
  bool holdsTest = false, giveUp = frozen;
  Errno result = E_OK;
  RecLockAnswer a{};
  a.uword = uword;
  a.rlseq = rlseq;
  uint8_t send = 0xFF;
  if (!frozen) {
    // The local locks are read only under the revoke lock: without it the
    // range stays, and the requester revokes again.
    logGenIF(1, __FILE__, __LINE__, frozenRc, inodeOf(key),
             "fcntl revoke without the revoke lock keeps its range", nullptr, 0);
    replyRevokeReq(revokeReqP, E_AGAIN);
    result = E_AGAIN;
  } else if (hasKernelLocks(key)) {
    uint64_t blocker = 0;
    const int r = kxCommonReclock(inodeOf(key), recLockGnode(key), &test, cmd, &blocker);
    holdsTest = r == 0 && cmd != F_GETLK_;
    if (cmd == F_SETLK_ && r != 0) {
      giveUp = false;
      replyRevokeReq(revokeReqP, E_BUSY);
      a.result = r;
      send = RecLockRetry;
    } else if (cmd == F_GETLK_) {
      giveUp = false;
      const bool conflict = !(r == 0 && test.l_type == F_UNLCK_);
      // Kept either way; busy only over a conflict, for which the
      // requester then waits for the lock this node sends.
      if (conflict) {
        f->objMutex.acquire();
        crtAcquire(&f->fcntlToken, f, mode, nullptr, CTM_A_DONT_MULTICAST | CTM_A_NO_RELINQUISH | CTM_A_BUSY, req,
                   req, nullptr, nullptr, 0, revokeReqP);
        f->objMutex.release();
      } else {
        replyRevokeReq(revokeReqP, E_OK);
      }
      if (conflict) {
        test.l_sysid = static_cast<uint32_t>(gethostid());
        a.result = r;
        a.lock = wireLock(test);
        send = RecLockFlock;
      }
    } else if (cmd == F_SETLKW_ && r != 0) {
      giveUp = false;
      if (r == E_AGAIN) {
        // A proxy sleeper stands for the requester until the lock goes.
        const bool slot = takeSleeperSlot(node);
        auto* s = slot ? new (std::nothrow) RecLockSleeper{} : nullptr;
        if (s != nullptr) {
          s->lock = test;
          s->retNode = static_cast<int32_t>(node);
          s->retAddr = uword;
          s->seq = static_cast<int32_t>(rlseq);
          s->result = E_AGAIN;
          if (kxWaitForFlock(s, blocker, 0, reinterpret_cast<uint64_t>(sg)) != 0) {
            delete s;
            giveSleeperSlot(node);
            a.result = E_NOLCK;
            send = RecLockRetry;
          }
        } else {
          // As many waiters of that node as it may have, or no memory: it
          // asks again.
          if (slot) giveSleeperSlot(node);
          a.result = E_AGAIN;
          send = RecLockRetry;
        }
      } else {
        a.result = r;
        send = RecLockRetry;
      }
      f->objMutex.acquire();
      crtAcquire(&f->fcntlToken, f, mode, nullptr, CTM_A_DONT_MULTICAST | CTM_A_NO_RELINQUISH | CTM_A_BUSY, req,
                 req, nullptr, nullptr, 0, revokeReqP);
      f->objMutex.release();
    }
  }
  if (giveUp) {
    f->objMutex.acquire();
    result = crtAcquire(&f->fcntlToken, f, keptMode, nullptr, CTM_A_DONT_MULTICAST | CTM_A_RELINQUISH, req, req,
                        nullptr, nullptr, 0, revokeReqP);
    forgetLocksWithoutRangesM(f);
    f->objMutex.release();
  }
  if (holdsTest) {
    cxiFlock_t un = test;
    un.l_type = F_UNLCK_;
    if (const int u = kxCommonReclock(inodeOf(key), recLockGnode(key), &un, F_SETLK_, nullptr); u != 0 && sg != nullptr)
      sg->SGPanic(__FILE__, __LINE__, u, u, 0);
  }
  f->objMutex.acquire();
  if (frozen && f->fcntlToken.crtGetNRanges() > cfgValues.maxFcntlRangesPerFile.load()) {
    reclaimFrozenM(f, req, ByteRange{1, 0});
  }
  f->objMutex.release();
  if (frozen) kxRLunLockRevoke(0);
  if (send != 0xFF) result = sendAnswer(sg, send, node, a);
  f->objMutex.acquire();
  f->cacheObjReleM();
  return result;
}

// ---- Entry points.

Errno RecLockRevokeHandler(RangeRevokeMsg* m) {
  if (m->mode != brRO && m->mode != brXW) {
    logGenIF(1, __FILE__, __LINE__, E_INVAL, m->mode, "fcntl revoke for a mode other than ro and xw",
             nullptr, 0);
    return replyRevokeReq(m->rr, E_INVAL);
  }
  auto* r = new (std::nothrow) RecLockRevokeRequest{};
  if (r == nullptr) return replyRevokeReq(m->rr, E_AGAIN);
  r->tcP = m->tc;
  r->revokeReqP = m->rr;
  r->revId = m->revId;
  r->key = ObjKey{{m->revId.key[0], m->revId.key[1], m->revId.key[2], m->revId.key[3]}};
  r->tokType = m->revId.tokType;
  r->mode = m->mode;
  r->req = m->required;
  r->tmSeq = m->seq;
  r->flags = m->flags;
  RecLockCallerBytes cb{};
  memcpy(&cb.uword, m->callerData, 8);
  memcpy(&cb.rlseq, m->callerData + 8, 4);
  r->uword = cb.uword;
  r->rlseq = cb.rlseq;
  r->node = m->reqAddr;
  r->created = HiResTime::now();
  // A use of its own while queued and handled, as a byte-range revoke
  // holds: the RevokeReq's ends with its answer.
  rc.addHolding(r, r->tcP->sg);
  return E_OK;
}

int RecLockReset(OpenFile* f) {
  int passes = 0;
  for (;;) {
    cxiFlock_t l = daemonLock(F_WRLCK_, 0, 0);
    if (kxCommonReclock(inodeOf(f->key), recLockGnode(f->key), &l, F_GETLK_, nullptr) != 0 ||
        l.l_type == F_UNLCK_)
      return passes;
    l.l_type = F_UNLCK_;
    l.l_whence = 0;
    l.l_start = 0;
    l.l_len = 0;
    const int rc = kxCommonReclock(inodeOf(f->key), recLockGnode(f->key), &l, F_SETLK_, nullptr);
    LOGASSERT(rc == 0);
    passes++;
  }
}

void RecLockReclaimM(OpenFile* f, ByteRange range, int* count) {
  if (count != nullptr) *count = 0;
  f->objMutex.release();
  const bool frozen = kxRLlockRevoke(0) == 0;
  f->objMutex.acquire();
  if (!frozen) return;
  const int n = reclaimFrozenM(f, range, ByteRange{1, 0});
  if (count != nullptr) *count = n;
  f->objMutex.release();
  kxRLunLockRevoke(0);
  f->objMutex.acquire();
}

namespace {

// The files of sg whose Fcntl tokens this node holds, from its token
// domain: a file that only the kernel side holds is not on the file list.
std::vector<ObjKey> fcntlTokenFiles(StripeGroup* sg) {
  TokenClass* tc = sg->sgMgrData.tokenDomain();
  std::vector<ObjKey> keys;
  if (tc != nullptr) {
    SharedHashTabTraversal walk(tc);
    CacheObj* obj = nullptr;
    ClientToken* token = nullptr;
    uint64_t cursor = 0;
    while (walk.nextTokenP(&obj, &token, &cursor, nullptr) == E_OK) {
      cursor = 0;
      if (token->ctType == otFcntl) keys.push_back(obj->key);
    }
  }
  return keys;
}

// The inode lock a forced unmount holds over a file's reset: taken
// without a token wait, as the manager may be gone.
constexpr int UnmountLockFlags = LKF_NO_TOKEN | LKF_NO_UPGRADE;

}  // namespace

Errno RecLockUnmountReset(StripeGroup* sg) {
  for (const ObjKey& k : fcntlTokenFiles(sg)) {
    OpenFile* f = nullptr;
    if (openFileHoldKey(sg, k, LO_CREAT | LO_FOR_REVOKE, &f) != E_OK) continue;
    LockModeEnum got = lmNL;
    if (const Errno rc = f->inodeLk.lock_vorle_m(f, lmRO, &got, UnmountLockFlags, 0); rc != E_OK) {
      f->cacheObjReleM();
      sg->SGPanic(__FILE__, __LINE__, rc, rc, 0);
      return E_PANIC;
    }
    f->objMutex.release();
    // Frozen, the kernel side's locks are reset; else only the flag goes.
    if (kxRLlockRevoke(f->simpleLockWord) == 0) {
      resetPasses += RecLockReset(f);
      kxRLunLockRevoke(f->simpleLockWord);
    }
    f->objMutex.acquire();
    f->recordLocks = 0;
    f->inodeLk.unlock_vorle_m(f, got);
    f->cacheObjReleM();
  }
  return E_OK;
}

void RecLockPanicCleanup(StripeGroup* sg) {
  for (const ObjKey& k : fcntlTokenFiles(sg)) {
    OpenFile* f = nullptr;
    // Found by the walk, the file is in the table; one that only the
    // kernel side holds is not marked cached, which a plain lookup skips.
    if (openFileHoldKey(sg, k, LO_CREAT | LO_FOR_REVOKE, &f) != E_OK) continue;
    f->objMutex.release();
    const bool frozen = kxRLlockRevoke(0) == 0;
    resetPasses += RecLockReset(f);
    f->objMutex.acquire();
    crtAcquire(&f->fcntlToken, f, brNL, nullptr, CTM_A_EXACT, zero2infinity, zero2infinity, nullptr, nullptr, 0,
               nullptr);
    crtAcquire(&f->brToken, f, brNL, nullptr, CTM_A_EXACT, zero2infinity, zero2infinity, nullptr, nullptr, 0,
               nullptr);
    forgetLocksWithoutRangesM(f);
    f->objMutex.release();
    if (frozen) kxRLunLockRevoke(0);
    f->objMutex.acquire();
    f->cacheObjReleM();
  }
  kxRetryRecover(1);
}

// ---- Mailbox 37.

namespace {

StripeGroup* liveStripeGroup(uint64_t p) {
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++)
    if (reinterpret_cast<uint64_t>(StripeGroupCfg::stripeGroupP[i]) == p) return StripeGroupCfg::stripeGroupP[i];
  return nullptr;
}

void sendRemoteRetry(StripeGroup* sg, RecLockSleeper* s) {
  if (s == nullptr) return;
  RecLockAnswer a{};
  a.uword = s->retAddr;
  a.rlseq = static_cast<uint32_t>(s->seq);
  a.result = 0;
  if (s->retNode == -1) {
    int32_t seq = s->seq, zero = 0;
    kxSendFlock(s->retAddr, &seq, nullptr, &zero);
    return;
  }
  sendAnswer(sg, RecLockRetry, NodeAddr(static_cast<uint32_t>(s->retNode)), a);
}

}  // namespace

void HandleMBRemoteRetry(Mailbox* mb) {
  auto* p = reinterpret_cast<MBRemoteRetryParms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  auto* s = reinterpret_cast<RecLockSleeper*>(p->sleeper);
  sendRemoteRetry(liveStripeGroup(p->stripeGroup), s);
  if (s != nullptr) giveSleeperSlot(NodeAddr(static_cast<uint32_t>(s->retNode)));
  delete s;
  p->sleeper = 0;
  p->result = 0;
}

// The module's Fcntl acquire for a record lock: the caller's bytes ride
// with the request to the holders' revokes.
void HandleMBByteRange(Mailbox* mb) {
  auto* p = reinterpret_cast<MBByteRangeParms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->status = E_STALE;
    return;
  }
  p->status = E_OK;
  constexpr int KernelFlags = CTM_A_RECLOCK_SETLK | CTM_A_QUERY | CTM_A_DONT_MULTICAST;
  // A file of the file table (asked under its mutex, as the LRU list
  // shares the class's byte).
  const KernelNamedFile named(reinterpret_cast<const void*>(p->file));
  OpenFile* f = named.get();
  if (f == nullptr || (p->mode != brRO && p->mode != brXW) ||
      (p->flags & ~KernelFlags) != 0 || p->start > p->end) {
    consprintf(stderr, "fcntl acquire names no file, mode or range of ours (0x%lX mode %d flags 0x%X): refused\n",
               static_cast<unsigned long>(p->file), p->mode, static_cast<unsigned>(p->flags));
    p->tokenResult = E_INVAL;
    return;
  }
  const ByteRange range{p->start, p->end};
  ByteRange granted{1, 0};
  char got = 0;
  f->objMutex.acquire();
  TokenClass* tc = f->get_stcP();
  p->nodeId = tc != nullptr ? tc->getnodeid() : -1;
  p->tokenResult = crtAcquire(&f->fcntlToken, f, p->mode, &got, p->flags, range, range, &granted, p->caller,
                              FcntlCallerBytes, nullptr);
  // A set granted here is a lock the kernel side places next: the file
  // leaves the cache only once its ranges go.
  if (p->tokenResult == E_OK && got >= p->mode && !(p->flags & CTM_A_QUERY)) f->recordLocks = 1;
  f->objMutex.release();
  p->gotMode = static_cast<uint8_t>(got);
  p->grantedStart = granted.start;
  p->grantedEnd = granted.end;
}

namespace {

void dumpReclock(const DumpRequest&) { RecLockDumpRevokes(); }

const DumpSection reclockSection{DumpOrderReclock, {"reclock"}, DumpMatchPrefix, "reclock", true, false,
                                 dumpReclock, false};

}  // namespace

Errno RecLockInit() { return zvcRegisterService(RECLOCK_SERVICE, RECLOCK_VERSION, recLockMsgTable); }

Errno RecLockInitialize(bool multiNode) {
  sgUpperHooks.localPanicFiles = RecLockPanicCleanup;
  crtFcntlRevokeSent = noteRevokeSent;
  crtFcntlReclaim = reclaimForAcquire;
  registerDumpSection(reclockSection);
  if (multiNode) Thread::changeThreadPoolSize(ThPoolRecLockRevokeWorkers, MaxRecLockRevokeWorkers);
  return E_OK;
}

void RecLockDumpRevokes() {
  const HiResTime now = HiResTime::now();
  rc.dump([now](const RecLockRevokeRequest& r) {
    const HiResTime d = now - r.created;
    const uint32_t n = r.node;
    dprintf("    key %08X:%08X:%08X:%08X, req %llX-%llX mode %s tmSeq %lld rlseq %d uword 0x%llX node "
            "%d.%d.%d.%d %7.2lf s state %s\n",
            fromBE32(r.key.w[0]), fromBE32(r.key.w[1]), r.key.w[2], r.key.w[3],
            static_cast<unsigned long long>(r.req.start), static_cast<unsigned long long>(r.req.end),
            brModeName(r.mode), static_cast<long long>(r.tmSeq), static_cast<int>(r.rlseq),
            static_cast<unsigned long long>(r.uword), n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255,
            d.seconds + d.nanoseconds / 1e9, revokeStateName(r.state));
  });
  dprintf("answers sent: flock %d retry %d; handed to the kernel: flock %d retry %d; proxy sleepers %d; reset passes %d\n",
          answersSent[RecLockFlock].load(), answersSent[RecLockRetry].load(), answersHanded[RecLockFlock].load(),
          answersHanded[RecLockRetry].load(), proxySleepers.load(), resetPasses.load());
}
