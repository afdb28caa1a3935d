// Record lock sets and ranges of system files. The file system's manager
// sets a lock on its own file first, then on every mounting node with
// message 3; a record writer on any node waits while its records meet the
// lock (writeLockAcquire), and a lock is established only once no writer
// is active. A node that opens the file later copies the manager's state
// (message 4). The lock fields are guarded by rangeLockMutex; every change
// broadcasts on rangeLockCond.
//
// A peer's message that would break the lock's invariants (a second
// holder, a repeat that differs, an unlock of another's lock) is refused
// and logged; nothing of it is applied.

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/Console.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "log/LogFile.h"
#include "logger/ErrorLog.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"

namespace {

constexpr int Room = StripeGroup::SGMaxMountDests + 1;

NodeAddr myAddrIn(StripeGroup* sg) {
  ClusterConfiguration* cc = sg->clusterCfg();
  return cc != nullptr ? NodeAddr(cc->myAddr) : NodeAddr(myNodeAddr);
}

bool isCurrentManager(StripeGroup* sg, const NodeIncarnation& node) {
  ClusterConfiguration* cc = sg->clusterCfg();
  if (cc != nullptr && node.hasFailed(cc)) return false;
  return node.addr == sg->knownManager();
}

LLPeer peerOfChar(const NodeChar* nc) {
  LLPeer p;
  if (nc == nullptr) return p;
  p.swap = nc->swap.load() != 0;
  p.version = nc->version.load();
  p.clusterIndex = nc->clusterIndex.load();
  return p;
}

int lockWordBytes(int setSize, const unsigned int* setP) {
  if (setSize < 0) return 8;
  return setP != nullptr ? 4 * setSize : 0;
}

// Message 3 sent to the n destinations: the layer's failure count.
int sendLockMsg(const LLOpenFile* f, ClusterConfiguration* cc, NodeAddr me, int n, NodeAddr* dests,
                ZvcReply* replies, uint32_t op, int setSize, unsigned int* setP,
                unsigned int migrate, unsigned int outOfBandUpdates) {
  LLMsgLockRangeOrSet m{};
  m.sgId[0] = f->sgP->id.words[0];
  m.sgId[1] = f->sgP->id.words[1];
  m.iNum = f->inodeNum;
  m.snapId = uint32_t(f->snapId);
  m.LockNode = uint32_t(me);
  m.op = op;
  // Without the records a set is released whole.
  m.setSize = setSize < 0 || setP != nullptr ? setSize : 0;
  m.migrate = migrate ? 1 : 0;
  m.outOfBandUpdates = outOfBandUpdates ? 1 : 0;
  const int wordBytes = lockWordBytes(setSize, setP);
  const uint32_t sv = zvcServiceVersion(LL_SERVICE, LL_VERSION);
  if (wordBytes > 0)
    return zvcSendVa(cc, sv, llMsgLockRangeOrSet, n, dests, replies, nullptr, int(sizeof m), &m,
                     wordBytes, setP, -1);
  return zvcSendVa(cc, sv, llMsgLockRangeOrSet, n, dests, replies, nullptr, int(sizeof m), &m, -1);
}

// The console's hold of the recovery's inode record lock set (test only):
// while engaged, a recovery on this node that has locked its set keeps it
// until the console releases it.
std::atomic<bool> recoverySetHold{false};

LLOpenFile* liveInodeFile(StripeGroup* sg) {
  return sg->fsP != nullptr ? sg->fsP->inodeFileP : nullptr;
}

Errno lockInodeRecords(StripeGroup* sg, int n, unsigned int* inodes, bool* locked) {
  *locked = false;
  LLOpenFile* f = liveInodeFile(sg);
  // Only the manager hands out locks; another node replaying a log (a
  // console's replay) has no one to keep off.
  if (f == nullptr || !sg->sgMgrData.isMgr()) return E_OK;
  const Errno rc = f->LockSet(n, inodes, 0);
  *locked = rc == E_OK;
  if (rc == E_OK && recoverySetHold.load()) {
    ThMutexHolder h(&f->rangeLockMutex);
    while (recoverySetHold.load())
      f->rangeLockCond.wait(0, "Log recovery holding the inode record lock set");
  }
  return rc;
}

Errno unlockInodeRecords(StripeGroup* sg, int n, unsigned int* inodes, unsigned int changed) {
  LLOpenFile* f = liveInodeFile(sg);
  return f != nullptr ? f->UnlockSet(n, inodes, changed) : Errno(E_OK);
}

}  // namespace

void LLOpenFileClassInitLockSets() {
  sgUpperHooks.lockInodeRecords = lockInodeRecords;
  sgUpperHooks.unlockInodeRecords = unlockInodeRecords;
}

void LLOpenFile::holdRecoverySets() { recoverySetHold.store(true); }

void LLOpenFile::releaseRecoverySets() {
  ThMutexHolder h(&rangeLockMutex);
  recoverySetHold.store(false);
  rangeLockCond.broadcast(E_OK);
}

// ---- This node's copy of the lock

Errno LLOpenFile::LocalLock(NodeAddr node, int setSize, const unsigned int* setP,
                            unsigned int migrate, const char** why) {
  const char* broken = nullptr;
  if (setSize < 0) {
    if (lockRangeNode != NODE_NONE) {
      if (lockRangeNode != node)
        broken = "lockRangeNode == node";
      else if (!migrate && !(LLRecNum_t(lockFrom) == setP[0] && LLRecNum_t(lockTo) == setP[1]))
        broken = "lockFrom == setP[0] && lockTo == setP[1]";
    }
  } else if (lockSetNode != NODE_NONE) {
    if (lockSetNode != node)
      broken = "lockSetNode == node";
    else if (lockSetSize != setSize)
      broken = "lockSetSize == setSize";
    else if (lockSetP == nullptr && setSize > 0)
      broken = "lockSetP != NULL";
    else if (setSize > 0 && memcmp(lockSetP, setP, size_t(setSize) * sizeof(LLRecNum_t)) != 0)
      broken = "memcmp(lockSetP, setP, setSize*sizeof(LLRecNum_t)) == 0";
  }
  if (broken != nullptr) {
    if (why != nullptr) *why = broken;
    return E_INVAL;
  }
  if (setSize < 0) {
    lockFrom = int32_t(setP[0]);
    lockTo = int32_t(setP[1]);
    lockRangeNode = node;
  } else if (lockSetNode == NODE_NONE) {
    LOGASSERT(lockSetP == NULL);
    // The set's copy is the lock itself: without it no writer could be
    // kept off the records.
    lockSetP = new (std::nothrow) LLRecNum_t[size_t(setSize) + 1];
    if (lockSetP == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
    if (setSize > 0) memcpy(lockSetP, setP, size_t(setSize) * sizeof(LLRecNum_t));
    lockSetSize = setSize;
    lockSetNode = node;
  }
  WantLock = 1;
  while (N_write != 0) rangeLockCond.wait(0, "Waiting for existing range lock to release");
  WantLock = 0;
  rangeLockCond.broadcast(E_OK);
  return E_OK;
}

void LLOpenFile::LocalUnlock(NodeAddr, int setSize, const unsigned int*,
                             unsigned int outOfBandUpdates) {
  if (outOfBandUpdates) {
    lastOutOfBandUpdateTick = ++asyncUpdateTick;
    for (LLCachedRecAddr* r = cachedRecAddrListP; r != nullptr; r = r->nextP) {
      const LLRecNum_t n = LLRecNum_t(r->recordNum);
      const bool inRange = lockRangeNode != NODE_NONE && LLRecNum_t(lockFrom) <= n &&
                           n < LLRecNum_t(lockTo);
      const bool inSet = lockSetNode != NODE_NONE && isInLockSet(n, lockSetSize, lockSetP);
      if (inRange || inSet) r->outOfBandUpdate = 1;
    }
  }
  if (setSize < 0) {
    lockFrom = lockTo = 0;
    lockRangeNode = NODE_NONE;
    migratingBlockBgn = migratingBlockEnd = 0;
  } else {
    lockSetSize = 0;
    delete[] lockSetP;
    lockSetP = nullptr;
    lockSetNode = NODE_NONE;
  }
  rangeLockCond.broadcast(E_OK);
}

Errno LLOpenFile::checkMigrate(NodeAddr node, unsigned int recFrom, unsigned int recTo,
                               const char** why) const {
  const char* broken = nullptr;
  if (lockRangeNode == NODE_NONE) {
    if (lockFrom != 0 || lockTo != 0) broken = "lockFrom == 0 && lockTo == 0";
  } else if (lockRangeNode != node) {
    broken = "lockRangeNode == node";
  } else if (!(LLRecNum_t(lockFrom) == recFrom && LLRecNum_t(lockTo) == recTo)) {
    broken = "lockFrom == recFrom && lockTo == recTo";
  }
  if (broken == nullptr && !(migratingBlockBgn == 0 && migratingBlockEnd == 0))
    broken = "migratingBlockBgn == 0 && migratingBlockEnd == 0";
  if (broken == nullptr && (recFrom >= recTo || recordsPerBlock <= 0)) broken = "recFrom < recTo";
  if (broken == nullptr) return E_OK;
  if (why != nullptr) *why = broken;
  return E_INVAL;
}

Errno LLOpenFile::prepareMigrate(NodeAddr node, unsigned int recFrom, unsigned int recTo) {
  LOGASSERT(checkMigrate(node, recFrom, recTo, nullptr) == E_OK);
  if (lockRangeNode != NODE_NONE) {
    lockRangeNode = NODE_NONE;
    lockFrom = lockTo = 0;
    rangeLockCond.broadcast(E_OK);
  }
  // The range's node marks the migration while its bounds are still 0:
  // writers pass, readers of the blocks wait.
  lockRangeNode = node;
  migratingBlockBgn = int64_t(recFrom) / recordsPerBlock;
  migratingBlockEnd = (int64_t(recTo) - 1) / recordsPerBlock + 1;
  rangeLockMutex.release();
  // The updates logged so far reach the log's disk before any block of
  // the range moves, so that a replay never finds them at the old place.
  Errno rc = E_OK;
  LogFile* lf = sgP->lfP;
  if (lf != nullptr) {
    const int64_t lsn = lf->getLastLsn();
    if (lsn != 0) {
      ThMutexHolder h(&lf->mutex);
      rc = lf->forceHaveLock(lsn);
    }
  }
  rangeLockMutex.acquire();
  if (rc != E_OK) {
    lockRangeNode = NODE_NONE;
    migratingBlockBgn = migratingBlockEnd = 0;
    rangeLockCond.broadcast(E_OK);
    return rc;
  }
  return lockRangeNode == node ? Errno(E_OK) : Errno(E_OWNERDEAD);
}

void LLOpenFile::waitForMigrate(int64_t blockNum) {
  ThMutexHolder h(&rangeLockMutex);
  while (migratingBlockBgn <= blockNum && blockNum < migratingBlockEnd)
    rangeLockCond.wait(0, "Waiting for ll block migrate");
}

Errno LLOpenFile::ClearSetLock(const NodeIncarnation& requester) {
  ThMutexHolder h(&rangeLockMutex);
  if (!isCurrentManager(sgP, requester)) return E_NOT_LEADER;
  if (lockSetNode != NODE_NONE) LocalUnlock(lockSetNode, lockSetSize, nullptr, 1);
  return E_OK;
}

// ---- The manager's broadcasts

Errno LLOpenFile::LockSet(int setSize, unsigned int* setP, unsigned int migrate) {
  const bool range = setSize < 0;
  LOGASSERT(!migrate || range);
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[Room]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[Room]);
  if (dests == nullptr || replies == nullptr) return E_NOMEM;
  ClusterConfiguration* cc = sgP->clusterCfg();
  const NodeAddr me = myAddrIn(sgP);
  if (range && !migrate) {
    // A repeat of the range this node holds changes nothing: every node
    // holds it already, and the broadcast's state is held once.
    ThMutexHolder h(&rangeLockMutex);
    if (lockRangeNode == me && LLRecNum_t(lockFrom) == setP[0] && LLRecNum_t(lockTo) == setP[1] &&
        migratingBlockEnd == 0)
      return E_OK;
  }
  Errno rc = E_OK;
  for (;;) {
    if (sgP->isPanicked()) {
      rc = E_PANIC;
      break;
    }
    // The role may go while the caller runs: the lock is then not taken.
    if (cc == nullptr || !sgP->sgMgrData.isMgr()) {
      rc = E_NOT_LEADER;
      break;
    }
    {
      ThMutexHolder h(&rangeLockMutex);
      if (migrate) rc = prepareMigrate(me, setP[0], setP[1]);
      if (rc == E_OK) {
        const char* why = "";
        const Errno locked = LocalLock(me, setSize, setP, migrate, &why);
        LOGASSERT_DATA(locked == E_OK, "%s", why);
      }
    }
    if (rc != E_OK) break;
    LOGASSERT(this == InodeToOpenFile(sgP, inodeNum, snapId, false));
    sgP->raiseLlLockMask();
    int n = 0, count = 0;
    rc = range ? sgP->llLockSync.llRepairPrepare(sgP, dests.get(), &n, &count)
               : sgP->getMountDests(dests.get(), &n);
    if (rc != E_OK) {
      // No longer the manager: nobody else holds the lock, neither may we.
      ThMutexHolder h(&rangeLockMutex);
      LocalUnlock(me, setSize, setP, 0);
      if (lockRangeNode == NODE_NONE && lockSetNode == NODE_NONE) sgP->lowerLlLockMask();
      break;
    }
    if (n == 0) break;
    sendLockMsg(this, cc, me, n, dests.get(), replies.get(), 0, setSize, setP, migrate, 0);
    bool lost = false;
    if (sgP->isPanicked()) {
      rc = E_PANIC;
    } else {
      for (int i = 0; i < n && rc == E_OK; i++) {
        const ZvcReply& r = replies[i];
        if (r.status == zvc_success) continue;
        if (r.status == zvc_node_failed || (r.status == zvc_handler_error && r.error == E_PANIC)) {
          lost = true;
          continue;
        }
        const Errno e = r.error != E_OK ? r.error : Errno(E_IO);
        sgP->SGPanic(__FILE__, __LINE__, e, e, 0);
        rc = E_PANIC;
      }
    }
    zvcFreeReplyData(n, replies.get());
    if (rc != E_OK || !migrate || !lost) break;
    // A node lost under a migrate lock may have been reading the blocks:
    // the lock is set again once its recovery has run.
    consprintf(stdout, "Record range lock of system file %d lost a node: set again after its recovery\n",
               inodeNum);
    if (Errno u = UnlockSet(setSize, setP, 0)) {
      rc = u;
      break;
    }
    sgP->llLockSync.llRepairWaitForRecovery(count);
  }
  if (range) {
    if (rc == E_OK)
      sgP->llLockSync.llRepairLockSet();
    else
      sgP->llLockSync.llRepairLockUnset();
  }
  return rc;
}

Errno LLOpenFile::UnlockSet(int setSize, unsigned int* setP, unsigned int outOfBandUpdates) {
  const bool range = setSize < 0;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[Room]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[Room]);
  if (dests == nullptr || replies == nullptr) {
    if (range) sgP->llLockSync.llRepairLockUnset();
    return E_NOMEM;
  }
  const NodeAddr me = myAddrIn(sgP);
  {
    ThMutexHolder h(&rangeLockMutex);
    if (range) {
      LOGASSERT(lockRangeNode == me);
      LOGASSERT(LLRecNum_t(lockFrom) == setP[0] && LLRecNum_t(lockTo) == setP[1]);
      LOGASSERT(!outOfBandUpdates);
    } else {
      LOGASSERT(lockSetNode == me);
    }
    LocalUnlock(me, setSize, setP, outOfBandUpdates);
    LOGASSERT(this == InodeToOpenFile(sgP, inodeNum, snapId, false));
    LOGASSERT(sgP->getLlLockMask() != 0);
    if (lockRangeNode == NODE_NONE && lockSetNode == NODE_NONE) sgP->lowerLlLockMask();
  }
  Errno rc = E_OK;
  int n = 0;
  ClusterConfiguration* cc = sgP->clusterCfg();
  if (cc != nullptr && sgP->getMountDests(dests.get(), &n) == E_OK && n > 0) {
    const int failures = sendLockMsg(this, cc, me, n, dests.get(), replies.get(), 1, setSize,
                                     setP, 0, outOfBandUpdates);
    rc = panicOnRefusal(failures, n, replies.get());
    zvcFreeReplyData(n, replies.get());
  }
  if (range) sgP->llLockSync.llRepairLockUnset();
  return rc;
}

Errno LLOpenFile::panicOnRefusal(int failures, int n, const ZvcReply* replies) {
  // Nodes that failed meanwhile need no word.
  if (failures / 65536 <= 0) return E_OK;
  Errno first = E_OK;
  for (int i = 0; i < n && first == E_OK; i++)
    if (replies[i].status != zvc_success && replies[i].status != zvc_node_failed)
      first = replies[i].error != E_OK ? replies[i].error : Errno(E_IO);
  sgP->SGPanic(__FILE__, __LINE__, first, first, 0);
  return E_PANIC;
}

// ---- Message 3: a lock or unlock from the manager

Errno LLOpenFile::mhLockRangeOrSet(RpcContext* ctx, char* msg) {
  const int len = int(ctx->hdr.msg_len);
  const LLPeer peer = peerOfChar(&ctx->nodeChar);
  if (llCheckMsgLength(llMsgLockRangeOrSet, msg, len, peer) != E_OK)
    return zvcRefuse(ctx, "record lock whose length does not match its count");
  DiskUID uid;
  memcpy(uid.words, msg, sizeof uid.words);
  StripeGroup* sg = nullptr;
  // A file system not known here has no file to lock.
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) != E_OK || sg == nullptr) {
    zvcSendReplyVa(ctx, nullptr, -1);
    return E_OK;
  }
  Errno rc = E_OK;
  // Whoever is not the manager in the life it sent this in holds no lock:
  // nothing of its message is converted, counted or applied.
  if (!isCurrentManager(sg, ctx->incarnation)) {
    rc = zvcRefuse(ctx, "record lock from a node that is not the file system's manager",
                   E_OWNERDEAD);
  } else if (llImportMsg(llMsgLockRangeOrSet, msg, len, peer, nullptr) != E_OK) {
    rc = zvcRefuse(ctx, "record lock whose length does not match its count");
  } else {
    const auto* m = reinterpret_cast<const LLMsgLockRangeOrSet*>(msg);
    const auto* words = reinterpret_cast<const unsigned int*>(msg + sizeof(LLMsgLockRangeOrSet));
    LLRecNum_t range[2];
    if (m->setSize < 0) {
      memcpy(range, words, sizeof range);
      words = range;
    }
    const NodeAddr node(m->LockNode);
    if (m->iNum < INODENUM_INODE_FILE || m->iNum > INODENUM_IALLOC_FILE) {
      rc = zvcRefuse(ctx, "record lock of a file that is no system file");
    } else if (m->op != 0 && m->op != 1) {
      rc = zvcRefuse(ctx, "Wrong operation in mhLockRange\n");
    } else if (m->migrate && m->setSize >= 0) {
      rc = zvcRefuse(ctx, "record lock set with migrate");
    } else {
      LLOpenFile* f = InodeToOpenFile(sg, int(m->iNum), int(m->snapId), 1);
      if (f == nullptr) {
        // A later open asks the manager for the lock state while a lock
        // counted here is held; its release counts it off.
        if (m->op == 0)
          sg->raiseLlLockMask();
        else
          sg->lowerLlLockMaskIfRaised();
      } else {
        const char* why = nullptr;
        ThMutexHolder h(&f->rangeLockMutex);
        if (m->op == 0) {
          if (m->migrate && f->checkMigrate(node, words[0], words[1], &why) == E_OK)
            rc = f->prepareMigrate(node, words[0], words[1]);
          else if (m->migrate)
            rc = E_INVAL;
          if (rc == E_OK) rc = f->LocalLock(node, m->setSize, words, m->migrate, &why);
        } else if (m->setSize < 0 && f->lockRangeNode != NODE_NONE &&
                   f->lockRangeNode != node) {
          why = "ofP->lockRangeNode == lrP->LockNode";
          rc = E_INVAL;
        } else if (m->setSize < 0 && f->lockRangeNode != NODE_NONE &&
                   !(LLRecNum_t(f->lockFrom) == words[0] && LLRecNum_t(f->lockTo) == words[1])) {
          why = "ofP->lockFrom == setP[0] && ofP->lockTo == setP[1]";
          rc = E_INVAL;
        } else if (m->setSize >= 0 && f->lockSetNode != NODE_NONE && f->lockSetNode != node) {
          why = "ofP->lockSetNode == lrP->LockNode";
          rc = E_INVAL;
        } else {
          f->LocalUnlock(node, m->setSize, words, m->outOfBandUpdates);
        }
        if (rc == E_INVAL) {
          rc = zvcRefuse(ctx, why != nullptr ? why : "record lock that breaks the held lock");
        } else if (rc != E_OK && rc != E_OWNERDEAD) {
          sg->SGPanic(__FILE__, __LINE__, rc, rc, 0);
          rc = zvcRefuse(ctx, "record lock failed here", E_PANIC);
        }
      }
    }
  }
  sg->EndUse();
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

// ---- Message 4: the lock state asked for at open

Errno LLOpenFile::mhQueryLlLock(RpcContext* ctx, char* msg) {
  const int len = int(ctx->hdr.msg_len);
  const LLPeer peer = peerOfChar(&ctx->nodeChar);
  if (llImportMsg(llMsgQueryLlLock, msg, len, peer, nullptr) != E_OK)
    return zvcRefuse(ctx, "lock-state query whose length is not its record's");
  const auto* q = reinterpret_cast<const LLMsgQueryLlLock*>(msg);
  DiskUID uid;
  memcpy(uid.words, q->sgId, sizeof uid.words);
  StripeGroup* sg = nullptr;
  Errno rc = StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1);
  if (rc != E_OK || sg == nullptr)
    return zvcRefuse(ctx, "lock-state query of a file system not known here",
                     rc != E_OK ? rc : Errno(E_NODEV));
  LLReplyQueryLlLock r{uint32_t(NODE_NONE), uint32_t(NODE_NONE), 0, 0, 0};
  std::unique_ptr<LLRecNum_t[]> set;
  LLOpenFile* f = q->inodeNum >= INODENUM_INODE_FILE && q->inodeNum <= INODENUM_IALLOC_FILE
                      ? InodeToOpenFile(sg, int(q->inodeNum), int(q->snapId), 0)
                      : nullptr;
  if (f != nullptr) {
    ThMutexHolder h(&f->rangeLockMutex);
    // A range being prepared for migration has no bounds yet.
    if (f->lockRangeNode != NODE_NONE && !(f->lockFrom == 0 && f->lockTo == 0)) {
      r.lockRangeNode = uint32_t(f->lockRangeNode);
      r.lockFrom = uint32_t(f->lockFrom);
      r.lockTo = uint32_t(f->lockTo);
    }
    if (f->lockSetNode != NODE_NONE) {
      r.lockSetNode = uint32_t(f->lockSetNode);
      const int n = f->lockSetSize;
      if (n > 0) {
        set.reset(new (std::nothrow) LLRecNum_t[size_t(n)]);
        if (set == nullptr) {
          rc = E_NOMEM;
        } else {
          memcpy(set.get(), f->lockSetP, size_t(n) * sizeof(LLRecNum_t));
          r.lockSetSize = n;
        }
      }
    }
  }
  sg->EndUse();
  if (rc != E_OK) return zvcRefuse(ctx, "lock-state query answered without memory", rc);
  if (r.lockSetSize > 0)
    zvcSendReplyVa(ctx, nullptr, int(sizeof r), &r, 4 * r.lockSetSize, set.get(), -1);
  else
    zvcSendReplyVa(ctx, nullptr, int(sizeof r), &r, -1);
  return E_OK;
}

Errno LLOpenFile::queryLlLock() {
  ClusterConfiguration* cc = sgP->clusterCfg();
  if (sgP->getLlLockMask() == 0 || cc == nullptr || sgP->sgMgrData.isMgr()) return E_OK;
  NodeAddr mgr = sgP->knownManager();
  if (mgr == NODE_NONE || mgr == NodeAddr(cc->myAddr)) return E_OK;
  LLMsgQueryLlLock q{};
  q.sgId[0] = sgP->id.words[0];
  q.sgId[1] = sgP->id.words[1];
  q.inodeNum = inodeNum;
  q.snapId = uint32_t(snapId);
  ZvcReply reply;
  zvcSendVa(cc, zvcServiceVersion(LL_SERVICE, LL_VERSION), llMsgQueryLlLock, 1, &mgr, &reply,
            nullptr, int(sizeof q), &q, -1);
  Errno rc = E_OK;
  if (reply.status == zvc_node_failed) {
    // The manager's successor starts with no lock held.
    sgP->clearLlLockMask();
  } else if (reply.status != zvc_success) {
    rc = reply.error != E_OK ? reply.error : Errno(E_IO);
  } else if (llImportQueryReply(reply.replyP, reply.replyLen, peerOfChar(reply.replierP)) != E_OK) {
    rc = zvcRefuseReply(mgr, LL_SERVICE, llMsgQueryLlLock,
                        "lock state whose length does not match its count", reply.replyLen);
  } else {
    const auto* r = reinterpret_cast<const LLReplyQueryLlLock*>(reply.replyP);
    const auto* set = reinterpret_cast<const LLRecNum_t*>(reply.replyP + sizeof *r);
    ThMutexHolder h(&rangeLockMutex);
    lockRangeNode = NodeAddr(r->lockRangeNode);
    lockFrom = int32_t(r->lockFrom);
    lockTo = int32_t(r->lockTo);
    lockSetNode = NodeAddr(r->lockSetNode);
    delete[] lockSetP;
    lockSetP = nullptr;
    lockSetSize = 0;
    if (lockSetNode != NODE_NONE) {
      lockSetP = new (std::nothrow) LLRecNum_t[size_t(r->lockSetSize) + 1];
      if (lockSetP == nullptr) {
        rc = E_NOMEM;
      } else {
        if (r->lockSetSize > 0) memcpy(lockSetP, set, size_t(r->lockSetSize) * sizeof(LLRecNum_t));
        lockSetSize = r->lockSetSize;
      }
    }
    rangeLockCond.broadcast(E_OK);
  }
  zvcFreeReplyData(1, &reply);
  return rc;
}
