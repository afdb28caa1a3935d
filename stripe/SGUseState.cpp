/*
 * Tracks dump pins and exception flags of an object. A removal that falls due while pins remain is
 * reported by the unpin that drops the last one, and only once, because the flag is cleared with
 * it.
 */
#include "stripe/SGUseState.h"

#include <cstring>

#include "classes/basic/LogAssert.h"

SGUseState::SGUseState()
    : newVfsUserMutex(MutexNameNewVfsUser), newVfsUserCond(&newVfsUserMutex, CondvarNameNewVfsUser) {}

bool SGUseState::unpinForDumpM() {
  LOGASSERT(dumpPins > 0);
  if (--dumpPins > 0 || !removalDue) return false;
  removalDue = false;
  return true;
}

bool SGUseState::markExceptionNeededM(SGException kind) {
  // False tells the caller that this kind was already pending.
  if (exceptionNeeded[kind]) return false;
  exceptionNeeded[kind] = 1;
  return true;
}

void SGUseState::copyExceptionFlagsUnlocked(int32_t* needed, int32_t* running) const {
  for (int k = 0; k < sgExceptionMax; k++) {
    needed[k] = exceptionNeeded[k];
    running[k] = exceptionRunning[k];
  }
}

void SGUseState::clearExceptionsM() {
  memset(exceptionNeeded, 0, sizeof exceptionNeeded);
  memset(exceptionRunning, 0, sizeof exceptionRunning);
}
