#include "stripe/fsobj/SGUpperHooks.h"

#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "stripe/StripeGroup.h"
#include "stripe/fsobj/SGTokenDomain.h"

void installSGUpperHooks() {
  sgUpperHooks.findServer = findTokenServer;
  sgUpperHooks.openDomain = openTokenDomain;
  sgUpperHooks.dropDomain = dropTokenDomain;
  sgUpperHooks.nodesFailed = tokenDomainNodesFailed;
  sgUpperHooks.blockTokens = BlockCetm;
  sgUpperHooks.unblockTokens = UnBlockCetm;
  sgUpperHooks.execTMPhase = tokenPhaseFromManager;
  sgUpperHooks.migrateTokens = BlockCetmForMigrate;
  sgUpperHooks.takeOverTokens = takeOverTokenService;
  sgUpperHooks.closeLog = closeLogAtLastUse;
  sgUpperHooks.logAlmostFull = logAlmostFullException;
  sgUpperHooks.logBufferFull = logBufferFullException;
  sgUpperHooks.recoverFailedLogs = recoverFailedLogGroups;
}
