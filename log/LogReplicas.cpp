/*
 * Keeps the addresses of a log's replicas and decides which I/O may run while they change.
 * allocExtents sizes the extent table, placeReplica enters each replica's addresses and
 * dropReplica takes one out; the index methods map a data sector number onto that table. The begin
 * and end methods work in pairs under the log's mutex, each pair around one flag. A migration
 * raises its flag first, which holds back new writes and tail updates, then waits on physIOCond
 * for the running ones.
 */
#include "log/LogReplicas.h"

#include <new>

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"

void LogReplicas::initReplicaConds(ThMutex* logMutex) {
  physIOCond.init(logMutex, CondvarNamePhysLogIOInactive);
  migrateCond.init(logMutex, CondvarNameLogMigrate);
}

void LogReplicas::freeReplicaBuffers() {
  delete[] extentP;
  extentP = nullptr;
  delete migBufferP;
  delete lfdBufferP;
  migBufferP = lfdBufferP = nullptr;
}

// ---- The circular data area

int LogReplicas::firstIndexOf(int e) const {
  int first = 0;
  for (int i = 0; i < e; i++) first += extentP[i].nSectors;
  return first;
}

// With three extents of 30 sectors and 50 in use, the extents give 30, 20 and 0.
int LogReplicas::usableSectors(int e) const {
  const int first = firstIndexOf(e);
  const int inUse = desc.getInUse();
  if (first >= inUse) return 0;
  const int n = extentP[e].nSectors;
  return first + n > inUse ? inUse - first : n;
}

// With extents of 30 sectors, index 45 leaves 15 after the first, giving extent 1, offset 15.
void LogReplicas::locate(int64_t index, int* e, int* off) const {
  int64_t rest = index;
  for (int i = 0; i < nExtents; i++) {
    if (rest < extentP[i].nSectors) {
      *e = i;
      *off = int(rest);
      return;
    }
    rest -= extentP[i].nSectors;
  }
  // Callers keep the index below nLogDataSectorsInUse, which the extents cover.
  LOGASSERT(!"data sector index within the extents");
}

// The search ends with e itself, which is the answer when no other extent has usable sectors.
int LogReplicas::nextExtent(int e) const {
  for (int i = 1; i <= nExtents; i++) {
    const int c = (e + i) % nExtents;
    if (usableSectors(c) > 0) return c;
  }
  LOGASSERT(!"an extent with usable sectors");
  return 0;
}

// ---- The replica set

void LogReplicas::clearReplicaPlaces() {
  lfd0Addr = partial0Addr = partial1Addr = RepDiskAddr();
  delete[] extentP;
  extentP = nullptr;
  nExtents = 0;
}

// Overwrites extentP without freeing it, so an earlier table has to be emptied by
// clearReplicaPlaces first.
Errno LogReplicas::allocExtents(int64_t nBlocks, int spb, int hdr) {
  nExtents = int(nBlocks);
  extentP = new (std::nothrow) LogExtent[size_t(nBlocks)];
  if (extentP == nullptr) return E_NOMEM;
  for (int e = 0; e < nExtents; e++) {
    extentP[e].addr = RepDiskAddr();
    extentP[e].nSectors = logExtentSectors(spb, hdr, e);
  }
  return E_OK;
}

void LogReplicas::placeReplica(int i, const LogReplicaPlaces& p, const char* image, int addrSize,
                               int64_t nBlocks, int spb, int hdr) {
  auto put = [i](RepDiskAddr& a, const DiskAddr96& v) {
    if (i >= 0)
      a.replace(i, v);
    else
      a.append(v);
  };
  put(lfd0Addr, p.lfd0);
  put(partial0Addr, p.slot0);
  put(partial1Addr, p.slot1);
  // An appended replica's index is read from lfd0Addr, so this must follow the puts above.
  dataSectors[i >= 0 ? i : lfd0Addr.nReplicas - 1] =
      int32_t(logReplicaDataSectors(nBlocks, spb, hdr));
  // An extent must exist on every replica, so the smallest one sets the count.
  if (nBlocks < nExtents) nExtents = int(nBlocks);
  for (int e = 0; e < nExtents; e++) {
    const RepDiskAddr b = logReplicaBlock(image, e, addrSize);
    LOGASSERT(b.nReplicas == 1);  // checked with the inode
    // The extent fills the end of its block: with 32 sectors per block and an extent of 30, it
    // starts 2 sectors in.
    put(extentP[e].addr, logAddrPlus(b.addrs[0], spb - extentP[e].nSectors));
  }
}

void LogReplicas::dropReplica(int r, bool places) {
  inodeAddr.remove(r);
  if (places) {
    lfd0Addr.remove(r);
    partial0Addr.remove(r);
    partial1Addr.remove(r);
    // Closes the gap so that an index means the same replica in every list. It runs on the old
    // nReplicas, which is updated last.
    for (int k = r; k + 1 < nReplicas; k++) dataSectors[k] = dataSectors[k + 1];
    for (int e = 0; e < nExtents; e++) extentP[e].addr.remove(r);
  }
  nReplicas = inodeAddr.nReplicas;
}

int LogReplicas::replicaAt(const DiskAddr96& da) const {
  int found = -1;
  for (int r = 0; r < inodeAddr.nReplicas; r++)
    if (inodeAddr.addrs[r] == da) found = r;
  return found;
}

// ---- Which replica I/O runs

void LogReplicas::beginMigrateM() {
  while (migrateInProgress) migrateCond.wait(WaitLogMigrate, "wait for migrate in progress");
  migrateInProgress = 1;
  while (setTailInProgress || writebehindLogIOInProgress)
    physIOCond.wait(WaitLogMigratePhysIO, "wait for physical log I/O done for migrate");
}

// The caller's flag has to go down first: a migration already begun may be waiting for it in
// beginMigrateM, and each would wait for the other.
void LogReplicas::beginIOMigrateM(int32_t* own) {
  *own = 0;
  physIOCond.broadcast(E_OK);
  while (migrateInProgress) migrateCond.wait(WaitLogMigrate, "wait for migrate in progress");
  migrateInProgress = 1;
  const int32_t* other =
      own == &setTailInProgress ? &writebehindLogIOInProgress : &setTailInProgress;
  while (*other) physIOCond.wait(WaitLogMigratePhysIO, "wait for physical log I/O done for migrate");
  *own = 1;
}

void LogReplicas::endMigrateM() {
  migrateInProgress = 0;
  migrateCond.broadcast(E_OK);
}

void LogReplicas::beginBufferWriteM() {
  while (migrateInProgress)
    migrateCond.wait(WaitLogMigrateBeforeWrite, "wait for migrate in progress before write");
  // Callers must keep buffer writes apart themselves; only a migration is waited for, not a tail
  // update.
  LOGASSERT(!writebehindLogIOInProgress);
  writebehindLogIOInProgress = 1;
}

void LogReplicas::endBufferWriteM() {
  writebehindLogIOInProgress = 0;
  physIOCond.broadcast(E_OK);
}

void LogReplicas::beginTailWriteM() {
  // Either flag may have been raised while the mutex was released in a wait, so both are tested
  // again.
  while (migrateInProgress || setTailInProgress) {
    if (migrateInProgress)
      migrateCond.wait(WaitLogMigrateBeforeSetTail, "wait for migrate in progress before setTail");
    else
      physIOCond.wait(WaitLogSetTail, "wait for setTail in progress");
  }
  setTailInProgress = 1;
}

void LogReplicas::endTailWriteM() {
  setTailInProgress = 0;
  physIOCond.broadcast(E_OK);
}
