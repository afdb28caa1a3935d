// The token manager's recovery phases on one node: failed nodes blocked
// (their requests refused, requests meeting their holdings queued on the
// recovery queue), then forgotten (their holdings and transitions removed
// by the server, their queued requests answered 5, the others run again);
// and the server's tables discarded before the server moves.

#include <cstring>

#include "classes/basic/EnumNames.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/Trace.h"
#include "tasking/threads/Thread.h"
#include "tm/TellRequest.h"
#include "tm/TokenClass.h"
#include "tm/TokenServer.h"
#include "tm/TokenWalk.h"

namespace {

// The failed node's records of one token taken away on the server: its
// byte ranges over the whole file, then its client record. The token's
// mutex held; the records removed, whose holds the walk gives back.
int dropNodeRecordsM(TokenClass* tc, Token* t, int16_t id) {
  ClientNode* cn = t->clients.clLocate(id);
  if (cn == nullptr) return 0;
  if (t->isSuper()) tc->releaseSubTokenBR(t, cn, 0, 0);
  t->clients.clRemoveNoReorg(cn);
  return 1;
}

// The transitions the failed node owns end: the sub-tokens are stable and
// their first queued requests go on.
void endNodeTransitionsM(TokenClass* tc, Token* t, int16_t id) {
  for (int i = 0; i < t->nSubTokens(); i++) {
    SubToken* st = t->subTokenAt(i);
    if (st->state() != ST_STABLE && st->stTransNode == id)
      stChangeState(st, tc, t, ST_STABLE, -1);
  }
}

constexpr int MigrateLastPass = 30;

}  // namespace

Errno TokenClass::migrate() {
  TokenClassLock l(this);
  if (tcRecoveryState == tcDisabled) return E_OK;
  const bool serves = server == getnodeid();
  if (serves && tcRecoveryState != tcActive) return E_OK;
  tcRecoveryState = tcRecovering;
  if (!serves) return E_OK;
  classCond.broadcast(E_OK);
  for (int pass = 0;; pass++) {
    // The requests waiting on the tokens run and are refused (85); the
    // tables go once no request is in progress.
    for (;;) {
      forEachToken(this, [this](Token* t) {
        for (int i = 0; i < t->nSubTokens(); i++) wakeToken(t->subTokenAt(i), this, t);
        return 0;
      });
      if (__atomic_load_n(&tcThreads, __ATOMIC_ACQUIRE) == 0) break;
      tcUnlock();
      EmptyGlobalWaitQueue();
      Thread::delayFor(HiResTime(1, 0), WaitMigrateRetryPause, "FailureCleanup: try again pause 1 sec");
      tcLock();
      if (tcRecoveryState == tcDisabled) return TmDomainGone;
    }
    forEachToken(this, [this](Token* t) { return cleanEveryRecordM(this, t); });
    ServerRanges = 0;
    ClientRanges = 0;
    const bool remain = hashTable != nullptr && hashTable->FirstTrash(0) != nullptr;
    if (hashTable != nullptr) hashTable->LastTrash();
    tcUnlock();
    EmptyGlobalWaitQueue();
    if (remain && pass < MigrateLastPass)
      Thread::delayFor(HiResTime(1, 0), WaitMigratePassPause, "FailureCleanup: pause 1 sec");
    tcLock();
    if (tcRecoveryState == tcDisabled) return TmDomainGone;
    if (!remain || pass == MigrateLastPass) return E_OK;
  }
}

Errno TokenClass::STM_Unblock(const NodeAddr* nodes, int n) {
  tcLock();
  if (tcRecoveryState == tcDisabled) {
    tcUnlock();
    return E_OK;
  }
  for (int i = 0; i < n; i++) {
    const int16_t id = addr2NodeId(nodes[i]);
    if (id < 0) continue;
    {
      ThMutexHolder h(&GlobalClassTableMutex);
      for (tmMsgQueue_t& q : waitQueues) q.tmCleanup(this, nodes[i]);
    }
    const bool serverCleanup = tcRecoveryState != tcRecovering && server == getnodeid();
    forEachToken(this, [&](Token* t) {
      const int removed = serverCleanup ? dropNodeRecordsM(this, t, id) : 0;
      endNodeTransitionsM(this, t, id);
      return removed;
    });
    if (tcRecoveryState == tcDisabled) {
      tcUnlock();
      return TmDomainGone;
    }
    recoveringNodes[id] = false;
  }
  for (int i = 0; i < n; i++) recoveryQueue.tmCleanup(this, nodes[i]);
  while (tmMsgQElement_t* e = recoveryQueue.tmDequeue()) AppendGlobalWaitQueue(e);
  if (tcRecoveryState == tcRecovering) tcRecoveryState = tcActive;
  classCond.broadcast(E_OK);
  tcUnlock();
  EmptyGlobalWaitQueue();
  return E_OK;
}

Errno TokenClass::FailureCleanup(int phase, const NodeAddr* nodes, int n) {
  if (phase < 0 || phase > TmLastRecPhase || n < 0 || (n > 0 && nodes == nullptr)) return E_INVAL;
  switch (phase) {
    case TM_PHASE_BLOCK: {
      TokenClassLock l(this);
      if (tcRecoveryState == tcDisabled) return E_OK;
      for (int i = 0; i < n; i++) {
        const int16_t id = addr2NodeId(nodes[i]);
        if (id < 0) return E_INVAL;
        if (id == server) tcRecoveryState = tcRecovering;
        recoveringNodes[id] = true;
      }
      return E_OK;
    }
    case TM_PHASE_UNBLOCK: {
      const Errno rc = STM_Unblock(nodes, n);
      TokenClassLock l(this);
      // The failed nodes' cache-size figures start again; the shares the
      // manager gave the other nodes stay.
      for (int i = 0; i < n; i++) {
        const int16_t id = addr2NodeId(nodes[i]);
        if (id < 0) continue;
        nodeStats[id].ReqCount = 0;
        nodeStats[id].StealCount = 0;
        nodeStats[id].cliMaxFilesToCache = 100;
      }
      memset(recoveringNodes, 0, sizeof recoveringNodes);
      __atomic_fetch_and(&tcFlags, ~uint32_t(TcMinTransferFlag), __ATOMIC_RELAXED);
      return rc;
    }
    case TM_PHASE_CLEANUP_NODE:
      return STM_Unblock(nodes, n);
    case TM_PHASE_MIGRATE:
      return migrate();
    case TM_PHASE_TRANSFER:
    case TM_PHASE_MIN_TRANSFER: {
      {
        // Atomic: a transfer request reads it without the class lock.
        TokenClassLock l(this);
        if (phase == TM_PHASE_MIN_TRANSFER)
          __atomic_fetch_or(&tcFlags, uint32_t(TcMinTransferFlag), __ATOMIC_RELAXED);
        else
          __atomic_fetch_and(&tcFlags, ~uint32_t(TcMinTransferFlag), __ATOMIC_RELAXED);
      }
      return STM_Transfer(nodes, n);
    }
    default:
      return E_INVAL;
  }
}
