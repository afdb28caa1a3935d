// The warning that a file system whose inode file cannot grow is running
// out of inodes: given by the manager once per inode map.

#include <cstdio>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "fs/allocmgr/AllocMgrServer.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogEntry.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int InodeLimitMsgSet = 8;
constexpr int InodeLimitMsgNumber = 151;
constexpr int InodeLimitMsgBytes = 200;
// At most one part in this many free: 5 %.
constexpr int64_t InodeLimitParts = 20;

}  // namespace

void AllocMgrServer::checkInodeLimit(int32_t nInodes, int32_t maxInodes, bool* warned) {
  if (*warned || !sgP->isMountedHere() || maxInodes <= 0) return;
  int64_t free;
  {
    ThMutexHolder h(&sgP->allocMgrServerMutex);
    if (sisiP == nullptr) return;
    free = int64_t(__atomic_load_n(&total_free_inodes, __ATOMIC_RELAXED)) +
           int64_t(__atomic_load_n(&local_inode_activity, __ATOMIC_RELAXED));
  }
  if (nInodes != maxInodes || free * InodeLimitParts > int64_t(maxInodes)) return;
  char msg[InodeLimitMsgBytes];
  snprintf(msg, sizeof msg,
           CatGets(InodeLimitMsgSet, InodeLimitMsgNumber,
                   "File system %s is approaching the limit for the maximum number of "
                   "inodes/files."),
           sgP->getFullName());
  consprintf(stderr, "%s\n", msg);
  LOGSPECIFIC(1, ELOG_ID_SYSTEM_WARNING, logGetTag(),
              "File system warning. Volume %64s. Reason: %156s", sgP->getFullName(), msg);
  *warned = true;
}
