#include "inode/ReplicaRepair.h"

#include <bitset>

#include "fs/DiskAddrFormat.h"
#include "fs/fileAlloc.h"
#include "inode/FileMetadata.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

using Candidates = std::bitset<SGDescMaxDisks>;

const SGDiskData* diskRec(StripeGroup* sg, int index) {
  if (index < 0 || index >= sg->sgDesc.nDiskDataItems || index >= SGDescMaxDisks) return nullptr;
  return sg->sgDesc.diskDataPP[index];
}
int slotOf(StripeGroup* sg, const DiskAddr96& da) {
  const int i = SGDescriptor::diskIndexOf(da);
  return diskRec(sg, i) != nullptr ? i : -1;
}
int statusOf(StripeGroup* sg, int index) {
  const SGDiskData* r = diskRec(sg, index);
  return r != nullptr ? r->status : DiskNotInUse;
}
bool usable(StripeGroup* sg, int index) { return diskIsInUse(statusOf(sg, index)); }
int availabilityOf(StripeGroup* sg, int index) {
  const SGDiskData* r = diskRec(sg, index);
  return r != nullptr ? __atomic_load_n(&r->availability, __ATOMIC_RELAXED) : AvailUnavailable;
}

bool blockCanRemainOnDisk(StripeGroup* sg, int kind, int index) {
  const SGDiskData* r = diskRec(sg, index);
  if (r == nullptr || !diskIsInUse(r->status)) return false;
  return kind == RepairKindData ? r->holdsData != 0 : r->holdsMetadata != 0;
}

// Every disk of index's failure group (index alone when it has none).
void removeGroup(StripeGroup* sg, int index, Candidates* c) {
  const auto table = sg->diskTable();
  const int fg = table.diskFailureGroup(index);
  for (int i = 0; i < sg->sgDesc.nDiskDataItems && i < SGDescMaxDisks; i++)
    if (i == index || (fg >= 0 && diskRec(sg, i) != nullptr && table.diskFailureGroup(i) == fg))
      c->reset(size_t(i));
}

uint32_t nextRandom() {
  thread_local uint32_t x = 0x9E3779B9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// One replica on a random candidate disk: 0 or 28. The map places it on
// exactly the disk picked, so a restricted set of candidates needs nothing
// more. map: the allocating file's own map, null for the file system's.
Errno allocReplica(StripeGroup* sg, BaseAllocMap* map, int kind, const fsDiskAddr& a, bool skipDown,
                   bool requireUp, Candidates* c, DiskAddr96* out, long long* hint) {
  while (c->any()) {
    int pick = int(nextRandom() % c->count());
    int index = 0;
    for (; index < SGDescMaxDisks; index++)
      if ((*c)[size_t(index)] && pick-- == 0) break;
    Errno rc = E_NOSPC;
    const int avail = availabilityOf(sg, index);
    const bool up = !(skipDown && avail == AvailUnavailable) && !(requireUp && avail != AvailOK);
    const unsigned isData = kind == RepairKindData ? 1 : 0;
    if (up && blockCanRemainOnDisk(sg, kind, index)) {
      if (map != nullptr)
        rc = map->allocReplica(a, index, a.nSubblocks, isData, out, hint);
      else if (fileAllocCalls.allocReplica != nullptr)
        rc = fileAllocCalls.allocReplica(sg, a, index, a.nSubblocks, isData, out, hint);
    }
    if (rc == E_OK) return E_OK;
    c->reset(size_t(index));
  }
  return E_NOSPC;
}

// One more replica in a failure group that a does not use yet: 0, 219.
Errno allocNewReplica(StripeGroup* sg, BaseAllocMap* map, const fsDiskAddr& a, int kind, int wanted,
                      Candidates* c, bool* built, bool restricted, DiskAddr96* out,
                      long long* hint) {
  if (!*built) {
    *built = true;
    c->reset();
    for (int i = 0; i < sg->sgDesc.nDiskDataItems && i < SGDescMaxDisks; i++)
      if (!restricted || statusOf(sg, i) == DiskReplacement) c->set(size_t(i));
    if (!restricted && wanted >= 1) {
      int kept = 0;
      for (int r = 0; r < a.nReplicas && kept < wanted; r++) {
        const int i = slotOf(sg, a.addrs[r]);
        if (i >= 0 && usable(sg, i)) {
          removeGroup(sg, i, c);
          kept++;
        }
      }
    }
  }
  if (allocReplica(sg, map, kind, a, false, false, c, out, hint) != E_OK) return E_REPL_FG_LIMIT;
  if (!restricted) removeGroup(sg, slotOf(sg, *out), c);
  return E_OK;
}

// Into the map they came from: the file's own, or through the file
// system's allocator, charged to the file.
void freeAllocated(OpenFile* file, BaseAllocMap* map, const fsDiskAddr& a) {
  if (a.nReplicas == 0) return;
  if (map != nullptr) {
    (void)map->dealloc(a, -1, 0);
    return;
  }
  if (file == nullptr || fileAllocCalls.deallocBlock == nullptr) return;
  (void)fileAllocCalls.deallocBlock(a, file, -1, 0);
}

// 1 when old was found in list and replaced by new, 0 when new was
// appended.
int replaceOrAppendDA(fsDiskAddr& list, const DiskAddr96& old, const DiskAddr96& now) {
  for (int r = 0; r < list.nReplicas; r++)
    if (list.isBroken() || SameReplica(list.addrs[r], old)) {
      list.replace(r, now);
      return 1;
    }
  if (list.nReplicas < MAX_REPLICAS) list.append(now);
  return 0;
}

// None of a's replicas readable: one replaced by a fresh replica in a
// failure group the others do not use (*replaced its index). 0 when a is
// readable or a replica was placed, 218 when none could be.
Errno checkAvailability(StripeGroup* sg, BaseAllocMap* map, const fsDiskAddr& a, int kind,
                        bool recovering, Candidates* c, int* replaced, DiskAddr96* out,
                        long long* hint) {
  *replaced = -1;
  for (int r = 0; r < a.nReplicas; r++) {
    const int avail = availabilityOf(sg, slotOf(sg, a.addrs[r]));
    if (avail == AvailOK || (recovering && avail != AvailUnavailable)) return E_OK;
  }
  for (int j = 0; j < a.nReplicas; j++) {
    c->reset();
    for (int i = 0; i < sg->sgDesc.nDiskDataItems && i < SGDescMaxDisks; i++) c->set(size_t(i));
    for (int r = 0; r < a.nReplicas; r++) {
      const int i = slotOf(sg, a.addrs[r]);
      if (r != j && i >= 0 && usable(sg, i)) removeGroup(sg, i, c);
    }
    if (allocReplica(sg, map, kind, a, true, !recovering, c, out, hint) == E_OK) {
      *replaced = j;
      return E_OK;
    }
  }
  return E_TOO_MANY_UNAVAIL;
}

}  // namespace

bool SameReplica(const DiskAddr96& x, const DiskAddr96& y) {
  return x.getSector() == y.getSector() && (x.diskWord() & ~DA96FlagBits) == (y.diskWord() & ~DA96FlagBits);
}

int ErrorSeverity(int, Errno err) {
  switch (err) {
    case E_OK: return 0;
    case E_REPL_FG_LIMIT: return 1;
    case E_REPL_NO_SPACE: return 2;
    case E_ALLOC_FIRST_FAILED: return 3;
    case E_REPL_UNAVAIL: return 4;
    case E_DATA_LOST: return 5;
    case E_TOO_MANY_UNAVAIL: return 6;
    default: return 7;
  }
}

bool IsFatalRepairError(int flags, Errno err, Errno* worst) {
  if (ErrorSeverity(flags, err) > ErrorSeverity(flags, *worst)) *worst = err;
  return ErrorSeverity(flags, err) > 6;
}

namespace {

// The move check: whether replicas on disks the block may not stay on move
// to new ones.
bool replicasMove(StripeGroup* sg, int flags, int kind, const fsDiskAddr& oldDA) {
  if (flags & RPR_REPLACE) {
    for (int r = 0; r < oldDA.nReplicas; r++)
      if (statusOf(sg, slotOf(sg, oldDA.addrs[r])) == DiskBeingReplaced) return true;
    return false;
  }
  if (kind != RepairKindData) return (flags & (RPR_MIGRATE | RPR_REPLICATE)) != 0;
  if (flags & RPR_REPLICATE) return true;
  if (!(flags & RPR_MIGRATE)) return false;
  for (int r = 0; r < oldDA.nReplicas; r++)
    if (usable(sg, slotOf(sg, oldDA.addrs[r]))) return false;
  return true;
}

// One PrepareRepair: what it is asked, the four addresses it fills, and its
// result (the worst of what its steps met).
struct RepairPrep {
  StripeGroup* sg;
  int flags;
  int kind;
  int wanted;
  BaseAllocMap* map;
  long long* hint;
  OpenFile* file;
  fsDiskAddr& newDA;
  fsDiskAddr& copyDA;
  fsDiskAddr& allocDA;
  fsDiskAddr& freeDA;
  Errno result = E_OK;
  Candidates cand{};
  bool built = false;
  bool allocFailed = false;

  bool worst(Errno e) { return IsFatalRepairError(flags, e, &result); }

  // One replica more for work, in a failure group it does not use yet,
  // into the new, copied and allocated addresses; false (and no more
  // tries) when none can be had.
  bool addReplica(const fsDiskAddr& work, bool restricted) {
    DiskAddr96 out;
    const Errno rc = allocNewReplica(sg, map, work, kind, wanted, &cand, &built, restricted, &out, hint);
    worst(rc);
    if (rc != E_OK) {
      allocFailed = true;
      return false;
    }
    newDA.append(out);
    copyDA.append(out);
    allocDA.append(out);
    return true;
  }

  // Each replica of work kept, moved to a new one, freed, or dropped from
  // the address as the options and its disk's state say; beyond wanted
  // (shortfall < 0) the last or unusable ones are freed.
  void sortReplicas(const fsDiskAddr& work, int shortfall, bool move, uint32_t latest) {
    int excess = shortfall < 0 ? -shortfall : 0;
    for (int r = 0; r < work.nReplicas; r++) {
      const DiskAddr96& da = work.addrs[r];
      const int i = slotOf(sg, da);
      const int st = statusOf(sg, i);
      if (excess > 0 && (work.nReplicas - r <= excess || !usable(sg, i))) {
        freeDA.append(da);
        excess--;
        continue;
      }
      if (move && !blockCanRemainOnDisk(sg, kind, i)) {
        if (!allocFailed) addReplica(work, (flags & RPR_REPLACE) != 0);
        freeDA.append(da);
        continue;
      }
      if ((flags & RPR_RECOVER) && availabilityOf(sg, i) == AvailRecovering) {
        const SGDiskData* rec = diskRec(sg, i);
        if (latest == 0 || rec == nullptr || rec->failureConfigVersion != int32_t(latest)) {
          newDA.append(da);  // kept, its copy stale
          copyDA.append(da);
          continue;
        }
      }
      if ((flags & RPR_DELDISK) && st == DiskBeingEmptied) {
        freeDA.append(da);
        continue;
      }
      if ((flags & RPR_DELDISK) && st == DiskReferencesBeingRemoved) continue;
      newDA.append(da);
      if (file != nullptr && (flags & RPR_RECOVER) && availabilityOf(sg, i) == AvailUnavailable)
        result = file->metadata.logMissingUpdate((flags & RPR_INDIRECT) ? 16 : 8, 0);
    }
  }

  // None of the new address's replicas readable: one replaced by a fresh
  // replica, the one it replaces freed (given back at once when this call
  // allocated it).
  void replaceUnavailable(const fsDiskAddr& oldDA) {
    int j = -1;
    DiskAddr96 fresh;
    if (Errno rc = checkAvailability(sg, map, newDA, kind, (flags & RPR_RECOVER) != 0, &cand, &j, &fresh, hint)) {
      result = rc;
      return;
    }
    if (j < 0) return;
    const DiskAddr96 gone = newDA.addrs[j];
    newDA.replace(j, fresh);
    replaceOrAppendDA(copyDA, gone, fresh);
    if (replaceOrAppendDA(allocDA, gone, fresh) == 1) {
      fsDiskAddr one;
      one.append(gone);
      one.nSubblocks = oldDA.nSubblocks;
      freeAllocated(file, map, one);
    } else {
      freeDA.append(gone);
    }
  }

  void prepare(const fsDiskAddr& oldDA) {
    if (sg->isPanicked()) {
      result = E_PANIC;
      return;
    }
    const auto table = sg->diskTable();
    const uint32_t latest = (flags & RPR_RECOVER) ? sg->getLatestFailureConfigVersion(oldDA) : 0;
    const bool move = replicasMove(sg, flags, kind, oldDA);
    if ((flags & RPR_DELDISK) && oldDA.chkBroken(table)) {
      newDA = fsDiskAddr{};
      newDA.broken = 1;
      freeDA = oldDA;
      result = E_DATA_LOST;
      return;
    }
    fsDiskAddr work = oldDA;
    int shortfall = 0;
    if (flags & RPR_REPLICATE) {
      fsDiskAddr distinct;
      oldDA.extractDupReplicasInFGs(table, &distinct, &freeDA);
      static_cast<RepDiskAddr&>(work) = distinct;
      shortfall = wanted - work.nReplicas;
    }
    sortReplicas(work, shortfall, move, latest);
    while (shortfall > 0 && !allocFailed && newDA.nReplicas < MAX_REPLICAS && addReplica(work, false))
      shortfall--;
    if (allocFailed) {
      Errno cause = E_REPL_FG_LIMIT;
      if (newDA.nReplicas == 0) cause = E_NOSPC;
      else if (newDA.nReplicas < sg->sgDesc.nFailureGroups) cause = E_REPL_NO_SPACE;
      if (worst(cause)) return;
    }
    if (newDA.nReplicas == 0) {
      newDA = fsDiskAddr{};
      newDA.broken = 1;
      result = E_DATA_LOST;
      return;
    }
    replaceUnavailable(oldDA);
  }

  // The old address's preallocated and snapshot bits carried into the
  // four; after a fatal result what was allocated is given back and
  // nothing is freed.
  void finish(const fsDiskAddr& oldDA) {
    if (oldDA.nReplicas > 0 && !oldDA.isBroken()) {
      const uint32_t bits = oldDA.addrs[0].diskWord() & (DAFlagP | DAFlagS);
      if (bits != 0)
        for (fsDiskAddr* o : {&newDA, &copyDA, &allocDA, &freeDA})
          for (int r = 0; r < o->nReplicas; r++)
            o->addrs[r] = DiskAddr96::make(o->addrs[r].diskWord() | bits, o->addrs[r].getSector());
    }
    if (ErrorSeverity(flags, result) > 6) {
      freeAllocated(file, map, allocDA);
      allocDA.nReplicas = 0;
      freeDA.nReplicas = 0;
    }
  }
};

}  // namespace

Errno PrepareRepair(StripeGroup* sg, int flags, int kind, const fsDiskAddr& oldDA, int wanted,
                    int, fsDiskAddr& newDA, fsDiskAddr& copyDA, fsDiskAddr& allocDA,
                    fsDiskAddr& freeDA, FileAllocator** allocator, long long* hint, OpenFile* file) {
  BaseAllocMap* map =
      allocator != nullptr && *allocator != nullptr ? (*allocator)->allocMap : nullptr;
  for (fsDiskAddr* o : {&newDA, &copyDA, &allocDA, &freeDA}) {
    *o = fsDiskAddr{};
    o->nSubblocks = oldDA.nSubblocks;
  }
  RepairPrep p{sg, flags, kind, wanted, map, hint, file, newDA, copyDA, allocDA, freeDA};
  p.prepare(oldDA);
  p.finish(oldDA);
  return p.result;
}
