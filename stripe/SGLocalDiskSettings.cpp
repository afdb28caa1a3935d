// Disk settings local to this node: a console test's change of a disk's
// record that the file system does not share. The records hold the local
// values while the setting lasts; each descriptor written or sent swaps the
// shared ones in for that moment, so that neither the disks nor the other
// nodes ever see it.

#include <utility>

#include "stripe/StripeGroup.h"

bool StripeGroup::keepSharedDiskValuesM(int slot) {
  SGDiskData* r = slot >= 0 && slot < sgDesc.nDiskDataItems ? sgDesc.diskDataPP[slot] : nullptr;
  if (r == nullptr) return false;
  for (const LocalDiskSetting& s : localDiskSettings)
    if (s.slot == slot) return true;
  localDiskSettings.push_back({slot, __atomic_load_n(&r->holdsMetadata, __ATOMIC_RELAXED),
                               __atomic_load_n(&r->availability, __ATOMIC_RELAXED)});
  return true;
}

void StripeGroup::swapLocalDiskSettingsM() {
  for (LocalDiskSetting& s : localDiskSettings) {
    SGDiskData* r = s.slot < sgDesc.nDiskDataItems ? sgDesc.diskDataPP[s.slot] : nullptr;
    if (r == nullptr) continue;
    s.holdsMetadata = __atomic_exchange_n(&r->holdsMetadata, s.holdsMetadata, __ATOMIC_RELAXED);
    s.availability = __atomic_exchange_n(&r->availability, s.availability, __ATOMIC_RELAXED);
  }
}

void StripeGroup::dropLocalDiskSettingsM() {
  swapLocalDiskSettingsM();
  localDiskSettings.clear();
}
