// Quiescing and emptying a token domain.

#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "lockmgr/ClientToken.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTab.h"
#include "lockmgr/SharedHashTabTraversal.h"
#include "tasking/threads/Thread.h"
#include "tm/RevokeReq.h"
#include "tm/TokenClass.h"
#include "tm/TokenServer.h"
#include "tm/TokenWalk.h"

namespace {

constexpr Errno TokensRemain = -1;

void traceTrash(const TokenClass* tc, int flags) {
  // "Trash_Domain: trashing domain %s flags 0x%X phase %s"
  TRACE(TRC_TM, 2, TRC_TRASH_DOMAIN, tc->domainId.words[0], tc->domainId.words[1],
        static_cast<uint32_t>(flags), static_cast<uint32_t>(flags & TrashQuiesce));
}

}  // namespace

// *table is set even when null is returned, which lets a caller tell a missing table from a
// scratch object that could not be had.
CacheObj* newScratch(SharedHashTab** table) {
  *table = SharedHashTab::ofClass(ocFile);
  const SharedHashClassOps* ops = SharedHashTab::classOps(ocFile);
  if (*table == nullptr || ops == nullptr || ops->new_entry == nullptr) return nullptr;
  return ops->new_entry(*table);
}

void freeScratch(SharedHashTab* table, CacheObj* scratch) {
  const SharedHashClassOps* ops = SharedHashTab::classOps(ocFile);
  if (scratch != nullptr && ops != nullptr && ops->delete_entry != nullptr)
    ops->delete_entry(table, scratch);
}

void cleanScratch(CacheObj* obj, CacheObj* scratch) {
  // Only the scratch object is cleaned. A real cached object keeps its byte-range states, since
  // they are in use beyond the walk.
  if (obj != scratch || tokenClientCalls.crtCleanup == nullptr) return;
  tokenClientCalls.crtCleanup(scratch->brObjP(otBR));
  tokenClientCalls.crtCleanup(scratch->brObjP(otFcntl));
}

int cleanEveryRecordM(TokenClass* tc, Token* t) {
  for (int i = 0; i < t->nSubTokens(); i++) {
    SubToken* st = t->subTokenAt(i);
    // Index 5 exists only in a super token, which has six sub-tokens, so the cast is never reached
    // for a plain token with its single index 0.
    if (i == 5)
      cleanTokenBR(static_cast<BRSubToken*>(st), tc, t);
    else
      cleanToken(st, tc, t);
  }
  return t->clients.clEmptyList();
}

void TokenClass::wakeClientTokens() {
  forEachClientToken(this, [](CacheObj* obj, ClientToken* token) {
    obj->objMutex.acquire();
    token->ctTransitionWake();
    obj->objMutex.release();
  });
}

void TokenClass::dumpClientTokens() {
  dprintf("SharedHashTabTraversal begin ...\n");
  forEachClientToken(this, [](CacheObj* obj, ClientToken* token) {
    dprintf("  CacheObj 0x%lX tokenP 0x%lX type %s\n", reinterpret_cast<unsigned long>(obj),
            reinterpret_cast<unsigned long>(token), objTypeName(token->ctType));
  });
  dprintf("SharedHashTabTraversal end ...\n");
}

Errno TokenClass::quiesce() {
  tcLock();
  // The state is set before anything is woken, under the class lock, so a waiter that looks at it
  // after its wakeup finds the domain disabled.
  tcRecoveryState = tcDisabled;
  // No manager's unblock reaches a domain its file system gave up: the
  // nodes it was recovering are forgotten here, and the requests held for
  // them are ready to run again (and be refused), as those woken below.
  memset(recoveringNodes, 0, sizeof recoveringNodes);
  while (tmMsgQElement_t* e = recoveryQueue.tmDequeue()) AppendGlobalWaitQueue(e);
  classCond.broadcast(E_OK);
  // Waiters are woken but no client record is removed, hence the 0: forEachToken then gives back
  // only its own hold and the tokens stay.
  forEachToken(this, [this](Token* t) {
    for (int i = 0; i < t->nSubTokens(); i++) wakeToken(t->subTokenAt(i), this, t);
    return 0;
  });
  tcUnlock();
  // This walk takes the mutex of each object, so it runs after the class lock has been released.
  wakeClientTokens();
  return E_OK;
}

Errno TokenClass::emptyPass(int pass) {
  // The slot's lock is tried, not waited for. When it is taken, E_AGAIN is returned before
  // anything in the domain has changed.
  if (slot != nullptr && !slot->lock.tryExclusive()) return E_AGAIN;
  tcLock();
  memset(recoveringNodes, 0, sizeof recoveringNodes);
  forEachToken(this, [this](Token* t) { return cleanEveryRecordM(this, t); });
  while (tmMsgQElement_t* e = recoveryQueue.tmDequeue()) AppendGlobalWaitQueue(e);
  Errno rc = E_OK;
  // A token that outlives the walk still has a reference beyond its client records. The counters
  // are zeroed only when the table is empty or absent.
  if (hashTable != nullptr && hashTable->FirstTrash(0) != nullptr) {
    // Held by running handlers: their releases still count them down.
    rc = TokensRemain;
    if (pass == TrashAssertPass) LOGASSERT(tcThreads == 0);
  } else {
    nTokens = 0;
    ServerRanges = 0;
  }
  // The check above began a traversal of its own, which must be ended while the class lock is
  // still held.
  if (hashTable != nullptr) hashTable->LastTrash();
  tcUnlock();
  if (slot != nullptr) slot->lock.releaseExclusive();
  return rc;
}

Errno TokenClass::Trash_Domain(int flags) {
  traceTrash(this, flags);
  // Requests a panic held back wait for this teardown alone.
  answerHeldBackRevokes(this);
  // Quiescing ends here with the tokens still in the table; emptying it takes a call without this
  // flag.
  if (flags & TrashQuiesce) return quiesce();
  Errno rc = E_OK;
  for (int pass = 0; pass <= TrashLastPass; pass++) {
    rc = emptyPass(pass);
    // Only remaining tokens are worth another pass, as running handlers may release them during
    // the pause. emptyPass has dropped both its locks by then, so those handlers are not held up.
    // There is no pause after the last pass.
    if (rc == E_OK || rc == E_AGAIN) return rc;
    if (pass < TrashLastPass)
      Thread::delayFor(HiResTime(1, 0), WaitTokenDeleteDomainPause,
                       "TokenClass::Delete_Domain pause 1 sec");
  }
  return rc;
}
