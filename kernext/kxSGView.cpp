// The module's view of the daemon's file systems: the record the daemon
// keeps before each StripeGroup (kernext/SGModuleView.h), read as plain
// words. A file system of the local cluster: no remapping settings, and no
// uid-domain cache answers (the daemon is asked).

#include <cstring>

#include "kernext/SGModuleView.h"
#include "kernext/vlexMount.h"

namespace kext {

namespace {

// The record of sg, or null for anything that carries none.
SGModuleView* viewOf(StripeGroup* sg) {
  if (sg == nullptr) return nullptr;
  SGModuleView* v = sgModuleViewOf(sg);
  return __atomic_load_n(&v->magic, __ATOMIC_ACQUIRE) == SG_MODULE_VIEW_MAGIC ? v : nullptr;
}

SGVfsUse* vfsUseOf(StripeGroup* sg) {
  SGModuleView* v = viewOf(sg);
  return v ? &v->use : nullptr;
}

int mountIdOf(StripeGroup* sg) {
  SGModuleView* v = viewOf(sg);
  return v ? __atomic_load_n(&v->mountId, __ATOMIC_ACQUIRE) : 0;
}

bool nameIs(StripeGroup* sg, const char* name) {
  SGModuleView* v = viewOf(sg);
  return v && name && strncmp(v->name, name, SG_MODULE_NAME) == 0 && v->name[0] != 0;
}

uint64_t clusterValueOf(StripeGroup* sg) {
  SGModuleView* v = viewOf(sg);
  return v ? __atomic_load_n(&v->clusterValue, __ATOMIC_RELAXED) : 0;
}

// The active file system is mount slot 0; no snapshot is mounted here.
int mountSnapIdOf(StripeGroup*, int snapId) { return snapId == 0 ? 0 : -1; }

int shareModeOf(StripeGroup* sg) {
  SGModuleView* v = viewOf(sg);
  return v ? __atomic_load_n(&v->shareMode, __ATOMIC_RELAXED) : 0;
}

void statfsOf(StripeGroup* sg, KxSGStatfs* out) {
  *out = KxSGStatfs{};
  SGModuleView* v = viewOf(sg);
  if (v == nullptr) return;
  SGModuleStatfs& f = v->statfs;
  __atomic_store_n(&f.freeSpaceWanted, 1, __ATOMIC_RELEASE);
  out->hasAllocMap = __atomic_load_n(&f.hasAllocMap, __ATOMIC_ACQUIRE) != 0;
  out->hasInodeAlloc = __atomic_load_n(&f.hasInodeAlloc, __ATOMIC_ACQUIRE) != 0;
  out->totalBlocks = f.totalBlocks > 0 ? static_cast<uint64_t>(f.totalBlocks) : 0;
  const int64_t base = __atomic_load_n(&f.freeSubblocks[0], __ATOMIC_RELAXED);
  out->freeSubblocks[0] = base > 0 ? static_cast<uint64_t>(base) : 0;
  // The change since the base is below 0 after allocations: it is added
  // modulo 2^64, and a sum that passes the total falls back to the base.
  out->freeSubblocks[1] = static_cast<uint64_t>(__atomic_load_n(&f.freeSubblocks[1], __ATOMIC_RELAXED));
  out->subblocksPerBlock = f.subblocksPerBlock > 0 ? static_cast<uint32_t>(f.subblocksPerBlock) : 0;
  out->blockSize = f.blockSize > 0 ? static_cast<uint32_t>(f.blockSize) : 0;
  out->subblockSize = f.subblockSize > 0 ? static_cast<uint32_t>(f.subblockSize) : 0;
  out->inodeLimit = f.inodeLimit > 0 ? static_cast<uint32_t>(f.inodeLimit) : 0;
  const int32_t allocated = __atomic_load_n(&f.inodesAllocated, __ATOMIC_RELAXED);
  out->inodesAllocated = allocated > 0 ? static_cast<uint32_t>(allocated) : 0;
  out->localFreeInodes = __atomic_load_n(&f.localFreeInodes, __ATOMIC_RELAXED);
  out->mapFreeInodes = __atomic_load_n(&f.mapFreeInodes, __ATOMIC_RELAXED);
  // The daemon's copy is terminated when written; the last byte keeps the
  // read within the record whatever it holds now. Concurrent stats all
  // store it: one atomic store each.
  __atomic_store_n(&v->fullName[SG_MODULE_NAME - 1], char(0), __ATOMIC_RELAXED);
  out->fullName = v->fullName;
}

int dmapiRightsHeld(StripeGroup* sg) {
  SGModuleView* v = viewOf(sg);
  return v ? __atomic_load_n(&v->dmapiRights, __ATOMIC_ACQUIRE) : 0;
}

void aclOf(StripeGroup* sg, KxSGAcl* out) {
  *out = KxSGAcl{0, 0, 0};
  SGModuleView* v = viewOf(sg);
  if (v == nullptr) return;
  out->semantics = __atomic_load_n(&v->aclSemantics, __ATOMIC_RELAXED);
  out->otherOrder = __atomic_load_n(&v->aclOtherOrder, __ATOMIC_RELAXED);
  out->aclBlockBytes = __atomic_load_n(&v->aclBlockBytes, __ATOMIC_ACQUIRE);
}

// Its record lies before the address: nothing is read at it.
const KxSGView daemonView = {
    vfsUseOf, mountIdOf, nameIs,  clusterValueOf, mountSnapIdOf,   shareModeOf,
    nullptr,  nullptr,   nullptr, statfsOf,       dmapiRightsHeld, aclOf,
    0,
};

}  // namespace

void kxUseDaemonSGView() { kxSetSGView(&daemonView); }

}  // namespace kext
