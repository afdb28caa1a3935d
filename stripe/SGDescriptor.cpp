/*
 * Holds the in-memory descriptor with its mutex and condition variables, and answers questions
 * about disk slots from it. Disk addresses are turned into slot indexes, checked against the
 * table, and then looked up in the slot's record. Only the failure-version query and the wait for
 * pending changes take descMutex themselves; the other lookups read without locking it.
 */
#include "stripe/SGDescriptor.h"

#include "classes/basic/HiResTime.h"

namespace {

constexpr int WaitDescCommit = 28680;

// Pairs with the atomic store in mergeDisks. Being relaxed, it gives a whole value but no ordering
// with the record's other fields.
int32_t availabilityOf(const SGDiskData* r) {
  return __atomic_load_n(&r->availability, __ATOMIC_RELAXED);
}

}  // namespace

SGDescriptor::SGDescriptor()
    : descMutex(MutexNameChangeSGDesc),
      descUpdateCond(&descMutex, CondvarNameDescUpdate),
      openSnapFileCond(&descMutex, CondvarNameOpenSnapFile) {
  setDescDefaults();
}

void SGDescriptor::setDescDefaults() {
  StripeGroupDesc& d = sgDesc;
  d.sectorSize = 512;
  d.subblockSize = 8192;
  d.subblocksPerFullBlock = 32;
  d.inodeSize = 512;
  d.indirectBlockSize = 16384;
  d.stripeMethod = StripeBalancedRandom;
  d.defaultMetadataReplicas = d.defaultMaxMetadataReplicas = 1;
  d.defaultDataReplicas = d.defaultMaxDataReplicas = 1;
  d.nNodes = 1;
  d.avgFileSize = -1;
  d.longIOWarnLen = HiResTime(0u, 500000000u);
}

void SGDescriptor::resetDesc() {
  sgDesc.recycle();
  setDescDefaults();
}

// Disk numbers in addresses start at 1: number 1 is slot 0, number 0 gives -1 and a negative
// number gives -2. validDiskIndex refuses both negative results.
int SGDescriptor::diskIndexOf(const DiskAddr96& da) {
  const int n = da.getDiskNum();
  return n < 0 ? -2 : n - 1;
}

bool SGDescriptor::validDiskIndex(int index) const {
  return index >= 0 && index < sgDesc.nDiskDataItems && index < SGDescMaxDisks &&
         sgDesc.diskDataPP[index] != nullptr;
}

int SGDescriptor::getNUndeletedDisks() const {
  int n = 0;
  for (int i = 0; i < sgDesc.nDiskDataItems && i < SGDescMaxDisks; i++)
    if (sgDesc.diskDataPP[i] != nullptr && sgDesc.diskDataPP[i]->status != DiskNotInUse) n++;
  return n;
}

// The index is not checked here or in the two methods below, so it must name an existing record.
bool SGDescriptor::DiskTable::diskInUse(int index) const {
  return diskIsInUse(d_.sgDesc.diskDataPP[index]->status);
}

bool SGDescriptor::DiskTable::diskReferencesGoing(int index) const {
  const int status = d_.sgDesc.diskDataPP[index]->status;
  return status == DiskBeingDeletedP || status == DiskReferencesBeingRemoved;
}

int SGDescriptor::DiskTable::diskFailureGroup(int index) const {
  return d_.sgDesc.diskDataPP[index]->failureGroupId;
}

int SGDescriptor::getDiskIndexForRead(const RepDiskAddr& rda) const {
  return rda.diskIndexForRead(diskTable());
}

bool SGDescriptor::diskIsDown(int index) const {
  return validDiskIndex(index) && sgDesc.diskDataPP[index]->availability == AvailUnavailable;
}

bool SGDescriptor::diskUIDOf(int index, DiskUID* out) const {
  if (!validDiskIndex(index)) return false;
  *out = sgDesc.diskDataPP[index]->uid;
  return true;
}

// Returns 0 as soon as one replica's disk is available, otherwise the highest failure version
// among them: disks that failed at 12 and 15 give 15. Addresses without a valid slot are skipped,
// so 0 also results when none is valid.
uint32_t SGDescriptor::getLatestFailureConfigVersion(const RepDiskAddr& rda) {
  ThMutexHolder h(&descMutex);
  uint32_t latest = 0;
  for (int i = 0; i < rda.nReplicas && i < MAX_REPLICAS; i++) {
    const int index = diskIndexOf(rda.addrs[i]);
    if (!validDiskIndex(index)) continue;
    const SGDiskData* r = sgDesc.diskDataPP[index];
    if (availabilityOf(r) == AvailOK) return 0;
    if (uint32_t(r->failureConfigVersion) > latest) latest = uint32_t(r->failureConfigVersion);
  }
  return latest;
}

// Returns once no bit of mask is set. The flags are tested again after each wakeup, because a
// wakeup may concern other bits.
void SGDescriptor::waitPendingSGDescChange(int mask) {
  ThMutexHolder h(&descMutex);
  while (DescUpdateFlags & mask)
    descUpdateCond.wait(WaitDescCommit, "Wait for commit of SG desc update");
}
