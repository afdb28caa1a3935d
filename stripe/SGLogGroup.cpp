// This node's log group as the file-system manager keeps it: spare log
// files for replicas that must move, and changes of the group's replicas,
// which the manager records in the descriptor. The calls keep this node's
// copy of its group (sgMgrData) in step with what the manager accepted.

#include "classes/basic/LogAssert.h"
#include "stripe/StripeGroup.h"

namespace {

// Adapts this node's log-group calls to a replaceable table of service functions,
// sgLogGroupService. Until something else is put in the table, each entry answers E_CANCELED. The
// StripeGroup methods add the node's own group number and translate their switches into flag bits,
// then pass on the service's result. Replica changes are copied into sgMgrData only after the
// service returns success, while CheckLogFile reads the descriptor's log table under descMutex.
// The three bits here have the same values as LogPlaceCreate, LogPlaceSameFailureGroup and
// LogPlaceSameDisk.
constexpr uint32_t SpareMayCreate = 8, SpareWiden = 4, SpareWidenMore = 2;

Errno noSpareService(StripeGroup*, int32_t, uint32_t, const DiskAddr96&, DiskAddr96*) {
  return E_CANCELED;
}
Errno noReleaseService(StripeGroup*, const DiskAddr96&) { return E_CANCELED; }
Errno noChangeService(StripeGroup*, int32_t, const DiskAddr96&, const DiskAddr96&) {
  return E_CANCELED;
}
Errno noDissolveService(StripeGroup*, int32_t, int) { return E_CANCELED; }

}  // namespace

SGLogGroupService::SGLogGroupService()
    : getSpareLogFile(noSpareService),
      releaseSpareLogFile(noReleaseService),
      changeLogGroup(noChangeService),
      dissolveLogGroup(noDissolveService) {}

SGLogGroupService sgLogGroupService;

Errno StripeGroup::SGGetSpareLogFile(int allowCreate, int widen, int widenMore,
                                     const DiskAddr96& current, DiskAddr96* spare) {
  *spare = realInvDiskAddr96;
  // Any nonzero switch sets its bit: allowCreate and widen without widenMore give 8 | 4 = 12.
  const uint32_t flags = (allowCreate ? SpareMayCreate : 0) | (widen ? SpareWiden : 0) |
                         (widenMore ? SpareWidenMore : 0);
  return sgLogGroupService.getSpareLogFile(this, sgMgrData.logGroupNum, flags, current, spare);
}

Errno StripeGroup::SGReleaseSpareLogFile(const DiskAddr96& spare) {
  return sgLogGroupService.releaseSpareLogFile(this, spare);
}

Errno StripeGroup::SGChangeLogGroup(const DiskAddr96& oldDA, const DiskAddr96& newDA) {
  LOGASSERT(!oldDA.isNull() || !newDA.isNull());
  // A refusal returns here, before the local replica set is touched.
  if (Errno rc = sgLogGroupService.changeLogGroup(this, sgMgrData.logGroupNum, oldDA, newDA))
    return rc;
  RepDiskAddr& group = sgMgrData.logFileInodeDA;
  // Stays -1 when oldDA is not in the local set; a remove or replace then leaves the set alone and
  // still reports success.
  int at = -1;
  for (int i = 0; i < group.nReplicas; i++)
    if (group.addrs[i] == oldDA) at = i;
  // A null oldDA means add, a null newDA means remove, and two real addresses mean replace in the
  // same slot. The assertion above rules out both being null.
  if (oldDA.isNull()) {
    if (group.nReplicas < MAX_REPLICAS) group.append(newDA);
  } else if (at >= 0) {
    if (newDA.isNull())
      group.remove(at);
    else
      group.replace(at, newDA);
  }
  return E_OK;
}

Errno StripeGroup::SGDissolveLogGroup(int32_t group, int duringRecovery) {
  // In recovery the group need not be this node's, so neither the check nor the reset of the local
  // group applies.
  if (!duringRecovery) {
    LOGASSERT(group == sgMgrData.logGroupNum);
    sgMgrData.logGroupNum = -1;
    sgMgrData.logFileInodeDA = RepDiskAddr();
  }
  return sgLogGroupService.dissolveLogGroup(this, group, duringRecovery);
}

Errno StripeGroup::CheckLogFile(int inode, int* count) {
  // The log table belongs to the descriptor, so it is counted under descMutex. A missing table
  // gives a count of 0, not an error.
  ThMutexHolder h(&descMutex);
  int n = 0;
  if (sgDesc.logDataP != nullptr)
    for (int i = 0; i < sgDesc.nLogDataItems; i++)
      if (sgDesc.logDataP[i].logInodeNum == inode) n++;
  *count = n;
  return E_OK;
}
