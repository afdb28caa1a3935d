#include "stripe/SGUseState.h"

#include <cstring>

SGUseState::SGUseState()
    : newVfsUserMutex(MutexNameNewVfsUser), newVfsUserCond(&newVfsUserMutex, CondvarNameNewVfsUser) {}

void SGUseState::clearExceptionsM() {
  memset(exceptionNeeded, 0, sizeof exceptionNeeded);
  memset(exceptionRunning, 0, sizeof exceptionRunning);
}
