/*
 * Creates, disables and deletes a file system's token domain on top of TokenClass. Disabling and
 * deletion both set tcDisabled under the class lock and call Trash_Domain after releasing it.
 * Deletion then empties the domain and has its server clean up. Only disabling accepts the null
 * domain that creation yields on a single node.
 */
#include "tm/TMDomain.h"

#include "classes/basic/EnumNames.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/Trace.h"
#include "lockmgr/SharedHashTab.h"
#include "tasking/threads/Thread.h"
#include "tm/TokenClass.h"

Errno CreateTMDomain(NodeAddr server, StripeGroup* sg, TokenClass** out) {
  TokenClass* tc = nullptr;
  if (tokensBetweenNodes()) {
    tc = AddNewDomain(sg, server);
    if (tc == nullptr) return E_NOMEM;
  }
  *out = tc;
  return E_OK;
}

void DisableTMDomain(TokenClass* tc) {
  if (tc == nullptr) return;
  tc->tcLock();
  if (tc->tcRecoveryState == tcDisabled) {
    tc->tcUnlock();
    return;
  }
  tc->tcRecoveryState = tcDisabled;
  tc->tcUnlock();
  tc->Trash_Domain(TrashQuiesce);
}

Errno DeleteTMDomain(TokenClass* tc) {
  tc->tcLock();
  tc->tcRecoveryState = tcDisabled;
  tc->tcUnlock();
  tc->Trash_Domain(TrashQuiesce);
  Errno rc = tc->Trash_Domain(TrashEmpty);
  // The attempt above counts as the first, so 31 passes mean at most 30 one-second pauses; a
  // result other than E_AGAIN ends the loop early.
  for (int pass = 1; rc == E_AGAIN && pass < DeleteDomainEmptyPasses; pass++) {
    Thread::delayFor(HiResTime(1, 0), WaitTokenDisableDomainPause, "DeleteDomain pause 1 sec");
    tc->Trash_Domain(TrashQuiesce);
    rc = tc->Trash_Domain(TrashEmpty);
  }

  Errno replyErr = E_OK;
  const Errno sent = tmSendCleanup(tc, tc->getnodeid(), __atomic_load_n(&tc->tcFlags, __ATOMIC_RELAXED), &replyErr);
  if (sent == E_NOMEM) return E_NOMEM;
  if (sent != E_OK) {
    TRACE(TRC_TM, 1, TRC_DELETE_DOMAIN_SEND, static_cast<uint32_t>(sent));
    return rc;
  }
  // These replies only skip the trace; the caller still receives them.
  if (replyErr != E_OK && replyErr != E_NOENT && replyErr != E_RESTART)
    TRACE(TRC_TM, 1, TRC_DELETE_DOMAIN_REPLY, static_cast<uint32_t>(replyErr));
  return replyErr;
}
