// The repair of a system file's replicas through the console, for the
// files of "llfile" (the inode file and the allocation map files on the
// manager, and scratch files). The disk and clock settings an operation
// makes hold until the command ends; the disk settings are this node's
// only, never written or sent with the descriptor.
//
//   repair F I N P  the file repaired with flags F as file I of N, P the
//                   last percentage printed before; one line "repair F: err
//                   E flagsok O broken B pct P flags X meta M data D writes
//                   W" (the inode's problem flags and current replica counts
//                   after it, W the disk writes it made), progress lines on
//                   the command's connection before it
//   nometa S        disk slot S holds no metadata: blocks move off it
//   recovering S    disk slot S is recovering: its replicas are rewritten
//                   in place
//   tick            the repair's clock steps 3 seconds at every reading
//   iflags F        the inode's problem flags (exposed 16, ill-replicated 8,
//                   unbalanced 4) set to F and the inode written
//   metastate K V   the descriptor's state K of all metadata files (0
//                   unbalanced, 1 ill-replicated, 2 exposed) taken as V

#include <cstdio>
#include <cstring>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "disk/DiskSched.h"
#include "disk/Disk.h"
#include "fs/DiskAddrFormat.h"
#include "fs/InodeFormat.h"
#include "fs/inodcksm.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "inode/ReplicaRepair.h"
#include "stripe/StripeGroup.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr uint8_t ProblemFlags = InodeFlagExposed | InodeFlagIllReplicated | InodeFlagUnbalanced;
constexpr unsigned TickSeconds = 3;

HiResTime tickNow;
void tickClock(HiResTime* now) {
  tickNow += HiResTime(TickSeconds, 0);
  *now = tickNow;
}

int64_t diskWrites(StripeGroup* sg) {
  int64_t n = 0;
  sg->forEachDisk([&n](const Disk& d) {
    if (d.schedP != nullptr)
      for (int t = 0; t < N_BUFFER_TYPES; t++)
        n += __atomic_load_n(&d.schedP->opsByBufferType[t][1], __ATOMIC_RELAXED);
  });
  return n;
}

int stateIndex(int k) {
  return k == 0 ? MetaFilesUnbalanced : k == 1 ? MetaFilesIllReplicated : MetaFilesExposed;
}

}  // namespace

LLRepairConsole::~LLRepairConsole() {
  if (sg_ == nullptr) return;
  ThMutexHolder h(&sg_->descMutex);
  if (heldDisks_) sg_->dropLocalDiskSettingsM();
  for (int k = 0; k < 3; k++)
    if (stateSaved_[k]) sg_->sgDesc.fileStateFlags[stateIndex(k)] = state_[k];
  if (ticking_) llRepairClockP = savedClock_;
}

SGDiskData* LLRepairConsole::disk(int slot) {
  ThMutexHolder h(&sg_->descMutex);
  // The file system's own value kept out of every descriptor written or
  // sent while the setting lasts.
  if (!sg_->keepSharedDiskValuesM(slot)) return nullptr;
  heldDisks_ = true;
  return sg_->sgDesc.diskDataPP[slot];
}

bool LLRepairConsole::run(LLOpenFile* f, const char* op, const char** p,
                          const LLOpenFile::LLRepairHelpers& helpers) {
  auto number = [&](long long* out) {
    int m = 0;
    if (sscanf(*p, " %lld%n", out, &m) != 1) return false;
    *p += m;
    return true;
  };
  if (strcmp(op, "repair") == 0) {
    long long flags = 0, index = 0, n = 0, pct = 0;
    if (!number(&flags) || !number(&index) || !number(&n) || !number(&pct)) return false;
    if (n < 1 || index < 0 || index >= n || pct < -1 || pct > 100) {
      dprintf("repair %lld: err %d\n", flags, E_INVAL);
      return true;
    }
    unsigned flagsOk = 1, broken = 0;
    int last = int(pct);
    // The progress lines go straight to the connection: what came before
    // goes first.
    dprintfFlush();
    const DumpBuffer* top = threadDumpBuffer();
    const int console = top != nullptr ? top->connection : -1;
    const int64_t before = diskWrites(sg_);
    const Errno rc = sg_->sgMgrData.isMgr()
                         ? f->repairFile(int(flags), helpers, &flagsOk, &broken, int(index), int(n),
                                         &last, console)
                         : Errno(E_NOT_LEADER);
    dprintf("repair %lld: err %d flagsok %u broken %u pct %d flags %d meta %d data %d writes %lld\n",
            flags, rc, flagsOk, broken, last, f->hdr()->flags() & ProblemFlags,
            f->hdr()->currentMetadataReplicas, f->hdr()->currentDataReplicas,
            static_cast<long long>(diskWrites(sg_) - before));
    return true;
  }
  if (strcmp(op, "nometa") == 0 || strcmp(op, "recovering") == 0) {
    long long slot = -1;
    if (!number(&slot)) return false;
    SGDiskData* r = disk(int(slot));
    if (r != nullptr) {
      ThMutexHolder h(&sg_->descMutex);
      if (op[0] == 'n')
        __atomic_store_n(&r->holdsMetadata, int16_t(0), __ATOMIC_RELAXED);
      else
        __atomic_store_n(&r->availability, int32_t(AvailRecovering), __ATOMIC_RELAXED);
    }
    dprintf("%s %lld: err %d\n", op, slot, r != nullptr ? E_OK : E_INVAL);
    return true;
  }
  if (strcmp(op, "tick") == 0) {
    if (!ticking_) savedClock_ = llRepairClockP;
    ticking_ = true;
    llRepairClockP = tickClock;
    dprintf("tick: err 0\n");
    return true;
  }
  if (strcmp(op, "iflags") == 0) {
    long long v = 0;
    if (!number(&v)) return false;
    Errno rc = E_INVAL;
    if ((v & ~ProblemFlags) == 0) {
      ThMutexHolder h(&f->appendTruncMutex);
      f->hdr()->blockCodeFlags = uint8_t((f->hdr()->blockCodeFlags & ~ProblemFlags) | v);
      rc = f->writeInode(0);
    }
    dprintf("iflags %lld: err %d\n", v, rc);
    return true;
  }
  if (strcmp(op, "metastate") == 0) {
    long long k = 0, v = 0;
    if (!number(&k) || !number(&v)) return false;
    const bool fits = k >= 0 && k < 3;
    if (fits) {
      ThMutexHolder h(&sg_->descMutex);
      if (!stateSaved_[k]) state_[k] = sg_->sgDesc.fileStateFlags[stateIndex(int(k))];
      stateSaved_[k] = true;
      sg_->sgDesc.fileStateFlags[stateIndex(int(k))] = int32_t(v);
    }
    dprintf("metastate %lld %lld: err %d\n", k, v, fits ? E_OK : E_INVAL);
    return true;
  }
  return false;
}

namespace {

bool contains(const std::vector<DiskAddr96>& list, const DiskAddr96& a) {
  for (const DiskAddr96& x : list)
    if (SameReplica(x, a)) return true;
  return false;
}

}  // namespace

Errno llUniformRecord(const char* data, void* arg) {
  const int32_t len = *static_cast<const int32_t*>(arg);
  for (int32_t i = 1; i < len; i++)
    if (data[i] != data[0]) return E_METADATA;
  return E_OK;
}

Errno LLRecordingMap::allocReplica(const fsDiskAddr& da, int diskIndex, int nSubblocks,
                                   unsigned isData, DiskAddr96* out, long long* hint) {
  const Errno rc = under_->allocReplica(da, diskIndex, nSubblocks, isData, out, hint);
  if (rc == E_OK) live_.push_back(*out);
  return rc;
}

Errno LLRecordingMap::allocRestricted(int diskIndex, int nSubblocks, unsigned isData,
                                      DiskAddr96* out, long long* hint) {
  const Errno rc = under_->allocRestricted(diskIndex, nSubblocks, isData, out, hint);
  if (rc == E_OK) live_.push_back(*out);
  return rc;
}

Errno LLRecordingMap::dealloc(const fsDiskAddr& da, long long lsn, int flags) {
  if (onFree) onFree(da);
  for (int r = 0; r < da.nReplicas && r < MAX_REPLICAS; r++) {
    bool found = false;
    for (size_t i = 0; i < live_.size() && !found; i++)
      if (SameReplica(live_[i], da.addrs[r])) {
        live_.erase(live_.begin() + long(i));
        found = true;
      }
    if (!found) badFrees_++;
  }
  return under_->dealloc(da, lsn, flags);
}

std::vector<DiskAddr96> llNamedReplicas(LLOpenFile* f) {
  std::vector<DiskAddr96> out;
  const int64_t n = f->fileSize() / f->dataBytesPerFileBlock;
  for (int64_t b = 0; b < n; b++) {
    RepDiskAddr da;
    if (f->getBlockAddr(b, &da, GbaMayWait) != E_OK) continue;
    for (int r = 0; r < da.nReplicas && r < MAX_REPLICAS; r++) out.push_back(da.addrs[r]);
  }
  for (int lev = INDLEV_LEAF; lev < f->level(); lev++) {
    for (int64_t next = 0;;) {
      indBlockDesc* d = nullptr;
      if (f->accessNextIndBlock(lev, next, 1, &d) != E_OK || d == nullptr) break;
      next = d->getIndex() + 1;
      for (int r = 0; r < d->assignedIndDA.nReplicas && r < MAX_REPLICAS; r++)
        out.push_back(d->assignedIndDA.addrs[r]);
      f->releaseDesc(d);
    }
  }
  return out;
}

void llPrintAllocs(LLOpenFile* f, const LLRecordingMap& map) {
  const std::vector<DiskAddr96> named = llNamedReplicas(f);
  int leaked = 0, freedNamed = 0;
  for (const DiskAddr96& a : map.live())
    if (!contains(named, a)) leaked++;
  for (const DiskAddr96& a : named)
    if (!contains(map.live(), a)) freedNamed++;
  dprintf("allocs: live %zu named %zu leaked %d freednamed %d badfrees %d\n", map.live().size(),
          named.size(), leaked, freedNamed, map.badFrees());
}
