#pragma once
// What the module reads and changes of a daemon's file system: a record
// that the daemon lays out just before each StripeGroup in the shared pool
// (StripeGroup's own allocation makes it) and keeps up to date, so that the
// module, another process, finds it from the StripeGroup's address without
// knowing the class. Plain words only: no virtual call is ever made on the
// daemon's object from the module.

#include <cstddef>
#include <cstdint>

#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

class StripeGroup;

namespace kext {

// The kernel side's form of the file system's newVfsUserMutex, ranked as it.
using VfsTransitionMutex = RankedMutex<RankSGNewVfsUser>;

// The words of a file system that kernel holds use, in the record before
// it; all but the transition mutex and condition change under SegmentLock.
struct SGVfsUse {
  int32_t vfsUserCount;
  int32_t transitionPending;
  int32_t transitionExemptCount;
  int32_t quiesceAll;
  int32_t parkedCount;
  int32_t pad;
  VfsTransitionMutex transitionMutex;
  StaticThCond transitionCond;  // "Waiting for VFS threads to complete"
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(SGVfsUse, transitionPending) == 4);
static_assert(offsetof(SGVfsUse, transitionExemptCount) == 8);
static_assert(offsetof(SGVfsUse, quiesceAll) == 12);
static_assert(offsetof(SGVfsUse, parkedCount) == 16);
static_assert(offsetof(SGVfsUse, transitionMutex) == 24);
static_assert(offsetof(SGVfsUse, transitionCond) == 56);
static_assert(sizeof(SGVfsUse) == 80);
#pragma GCC diagnostic pop

// The record's figures of the file system's statistics, as the daemon last
// wrote them.
struct SGModuleStatfs {
  int32_t hasAllocMap;    // the allocation map's free totals are set
  int32_t hasInodeAlloc;  // the inode allocation's figures are set
  int64_t totalBlocks;    // full blocks
  int64_t freeSubblocks[2];  // the manager's free data space, this node's change since
  int32_t subblocksPerBlock;
  int32_t blockSize;
  int32_t subblockSize;
  int32_t inodeLimit;
  int32_t inodesAllocated;
  // Set by the module's statistics, cleared by the daemon's periodic pass
  // when it refreshes the free figures: they are fetched only while wanted.
  int32_t freeSpaceWanted;
  int64_t localFreeInodes;   // this node's inode changes not yet reported
  int64_t mapFreeInodes;     // the allocation manager's free-inode total
};

constexpr int SG_MODULE_NAME = 256;
constexpr uint32_t SG_MODULE_VIEW_MAGIC = 0x53475631u;  // "SGV1"

struct SGModuleView {
  uint32_t magic;         // SG_MODULE_VIEW_MAGIC while the StripeGroup lives
  int32_t mountId;        // the mount's key while mounted here, else 0
  int32_t shareMode;      // nonzero: rename and remove ask 120
  int32_t dmapiRights;    // DMAPI access rights held on its files
  uint64_t clusterValue;  // its home cluster's configuration, as a value
  SGVfsUse use;
  SGModuleStatfs statfs;
  int32_t aclSemantics;   // its ACL semantics (kxAccess.h, KxAclSemantics)
  uint32_t aclOtherOrder; // its ACLs are stored in the other byte order
  int32_t aclBlockBytes;  // data bytes per block of its ACL file once open, else 0
  int32_t aclPad;
  char name[SG_MODULE_NAME];      // the base name, terminated
  char fullName[SG_MODULE_NAME];  // the name messages use, terminated
};

// The bytes kept before each StripeGroup: the record, rounded so that the
// object keeps the pool's alignment.
constexpr size_t SGModuleViewBytes = (sizeof(SGModuleView) + 63) & ~size_t(63);

inline SGModuleView* sgModuleViewOf(StripeGroup* sg) {
  return reinterpret_cast<SGModuleView*>(reinterpret_cast<char*>(sg) - SGModuleViewBytes);
}

// The transition mutex and condition of a zeroed SGVfsUse set up.
inline void sgVfsUseInit(SGVfsUse* u) {
  u->transitionMutex.init(MutexNameNewVfsUser);
  u->transitionCond.init(&u->transitionMutex, CondvarNameNewVfsUser);
}
// Ready for use: zero, its mutex and condition set up, the magic set last.
inline void sgModuleViewInit(SGModuleView* v) {
  __builtin_memset(static_cast<void*>(v), 0, sizeof *v);
  sgVfsUseInit(&v->use);
  __atomic_store_n(&v->magic, SG_MODULE_VIEW_MAGIC, __ATOMIC_RELEASE);
}
// Gone with its StripeGroup: the module reads nothing of it any more, and
// its mutex leaves the daemon's list of mutexes before the block is freed.
inline void sgModuleViewEnd(SGModuleView* v) {
  __atomic_store_n(&v->magic, 0u, __ATOMIC_RELEASE);
  v->use.transitionMutex.~VfsTransitionMutex();
}

}  // namespace kext

static_assert(offsetof(kext::SGModuleView, use) == 24);
static_assert(offsetof(kext::SGModuleView, statfs) == 104);
static_assert(sizeof(kext::SGModuleStatfs) == 72);
static_assert(offsetof(kext::SGModuleStatfs, freeSpaceWanted) == 52);
static_assert(offsetof(kext::SGModuleView, aclSemantics) == 176);
static_assert(sizeof(kext::SGModuleView) == 704);
static_assert(kext::SGModuleViewBytes % 64 == 0);
