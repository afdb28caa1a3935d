/*
 * Connects the core's hook table to the token-domain and log functions, then installs the
 * exception handlers, so that the core reaches these layers through pointers alone.
 */
#include "stripe/fsobj/SGUpperHooks.h"

#include "log/LogFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/fsobj/SGRecovery.h"
#include "stripe/fsobj/SGTokenDomain.h"

void installSGUpperHooks() {
  sgUpperHooks.findServer = findTokenServer;
  sgUpperHooks.openDomain = openTokenDomain;
  sgUpperHooks.dropDomain = dropTokenDomain;
  sgUpperHooks.execTMPhase = tokenPhaseFromManager;
  sgUpperHooks.migrateTokens = BlockCetmForMigrate;
  sgUpperHooks.takeOverTokens = takeOverTokenService;
  sgUpperHooks.closeLog = closeLogAtLastUse;
  installSGRecovery();
}
