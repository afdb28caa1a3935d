// The record-address cache entries of a system file as both sides keep
// them, built for each (orvo_recaddr, and orvo_recaddr_kernel the module's
// build): an entry attached to its file's list and detached under the
// file's range mutex, and filled for a reader that looked its record up
// itself under an update cookie. The module reads the daemon's objects in
// the shared segment and takes the same mutex; after 307 (the daemon gone)
// nothing of the daemon's is touched.

#include "classes/basic/LogAssert.h"
#include "inode/LLOpenFile.h"

namespace {

// On f's list, at its head; f's range mutex held.
void linkM(LLOpenFile* f, LLCachedRecAddr* rec) {
  rec->llfP = f;
  rec->prevP = nullptr;
  rec->nextP = f->cachedRecAddrListP;
  if (rec->nextP != nullptr) rec->nextP->prevP = rec;
  f->cachedRecAddrListP = rec;
}

void forget(LLCachedRecAddr* rec) {
  rec->llfP = nullptr;
  rec->nextP = rec->prevP = nullptr;
}

}  // namespace

void LLCachedRecAddr::attach(LLOpenFile* f) {
  detach();
  if (f->rangeLockMutex.kAcquire() != E_OK) return;
  linkM(f, this);
  f->rangeLockMutex.release();
}

void LLCachedRecAddr::detach() {
  LLOpenFile* f = llfP;
  if (f == nullptr) {
    LOGASSERT(nextP == NULL && prevP == NULL);
    return;
  }
  if (f->rangeLockMutex.kAcquire() != E_OK) {
    // The daemon and its list are gone.
    forget(this);
    return;
  }
  if (prevP != nullptr)
    prevP->nextP = nextP;
  else
    f->cachedRecAddrListP = nextP;
  if (nextP != nullptr) nextP->prevP = prevP;
  forget(this);
  f->rangeLockMutex.release();
}

void LLCachedRecAddr::fillM(LLOpenFile* f, int32_t r, const RepDiskAddr& da, int n) {
  if (llfP != nullptr) {
    LOGASSERT(llfP == f && recordNum == r);
    LOGASSERT(recDA == da || isMigrating());
    nSectors = uint16_t(n);
    return;
  }
  recDA = da;
  nSectors = uint16_t(n);
  recordNum = r;
  linkM(f, this);
}

bool LLCachedRecAddr::isMigrating() const {
  const LLOpenFile* f = llfP;
  if (f == nullptr || f->recordsPerBlock <= 0) return false;
  const int64_t b = recordNum / f->recordsPerBlock;
  return b >= f->migratingBlockBgn && b < f->migratingBlockEnd;
}

Errno LLOpenFile::kSetCachedRecAddr(int32_t r, int len, const RepDiskAddr& da, uint32_t version,
                                    LLCachedRecAddr* rec) {
  if (rec->llfP != nullptr && rec->llfP != this) rec->detach();
  if (Errno rc = rangeLockMutex.kAcquire()) return rc;
  // As a reader: an update wanted goes first.
  while (WantUpdate) {
    if (Errno rc = rangeLockCond.kWait(0, "ll::read waiting for update")) {
      if (rc != E_DAEMON_DEATH) rangeLockMutex.release();
      return rc;
    }
  }
  N_read++;
  // Block addresses moved after the reader's lookup: its address may be
  // the old one.
  const bool stale = lastMigrateUpdateTick.load() > version;
  if (!stale) {
    const int ss = sgDescP->sectorSize;
    rec->fillM(this, r, da, da.isNULL() || ss <= 0 ? 0 : (len + ss - 1) / ss);
    rec->outOfBandUpdate = lastOutOfBandUpdateTick.load() > version ? 1 : 0;
  }
  N_read--;
  rangeLockCond.broadcast(E_OK);
  rangeLockMutex.release();
  return stale ? Errno(E_NEED_DAEMON) : Errno(E_OK);
}
