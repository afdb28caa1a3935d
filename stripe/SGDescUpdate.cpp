// A descriptor the file-system manager wrote, merged into the live
// descriptor of a file system open here: the values copied, the Disk of
// each slot opened, closed, made or destroyed as its record's availability
// and status change, the derived data computed again. The caller holds the
// file system's descMutex.

#include <cstring>
#include <new>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/Trace.h"
#include "disk/Disk.h"
#include "pagemgr/StoragePool.h"
#include "stripe/SGDescCompare.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr uint32_t TRC_DESC_UPDATE = 0x3B110001u;  // old version, new version
constexpr uint32_t TRC_DESC_UPDATE_DONE = 0x3B110002u;  // version, result
constexpr int MinFmtVersion = 5;
constexpr int MaxFmtVersion = 802;

// A null result has two meanings here, a null source or a failed allocation, so callers test src
// for null before they read the result as out of memory.
char* heapString(const char* s) {
  if (s == nullptr) return nullptr;
  char* p = new (std::nothrow) char[strlen(s) + 1];
  if (p != nullptr) strcpy(p, s);
  return p;
}

// A shared-pool string made equal to src; 12 keeps the old one.
Errno replaceSharedString(char** s, const char* src) {
  // The second test keeps a null and a non-null string from passing as equal, whatever the
  // comparison returns for them.
  if (strcmpn(*s, src) == 0 && (*s == nullptr) == (src == nullptr)) return E_OK;
  char* copy = nullptr;
  if (src != nullptr && (copy = StripeGroupDesc::allocSnapName(src, 0)) == nullptr) return E_NOMEM;
  // The old string is given up only once the copy exists, so a failed allocation leaves *s as it
  // was.
  StripeGroupDesc::freeSnapName(*s);
  *s = copy;
  return E_OK;
}

// True for a slot that counts as usable space: it holds data or metadata and its status is in use.
// mergeDisks takes this before and after changing a record and reports a free-space change only
// when the two differ.
bool active(const SGDiskData* r) {
  return r != nullptr && (r->holdsData || r->holdsMetadata) && r->status != DiskNotInUse &&
         diskIsInUse(r->status);
}

}  // namespace

// Replaces a string owned through new[], copying before freeing so that 12 leaves the old one in
// place. Equal text, the same pointer or two nulls return without allocating. A pointer passed
// here must be null or come from new[], since it is deleted.
Errno replaceString(char** s, const char* src) {
  if (*s == src || (*s != nullptr && src != nullptr && strcmp(*s, src) == 0)) return E_OK;
  char* copy = nullptr;
  if (src != nullptr && (copy = heapString(src)) == nullptr) return E_NOMEM;
  delete[] *s;
  *s = copy;
  return E_OK;
}

// Copies a whole record except what belongs to this node: its own string copies and its fencing
// state. Both strings are duplicated first, so the structure assignment is reached only when
// nothing can fail any more.
Errno copyDiskData(SGDiskData* to, const SGDiskData* from) {
  if (Errno rc = replaceString(&to->devNameHintP, from->devNameHintP)) return rc;
  if (Errno rc = replaceString(&to->driverTypeP, from->driverTypeP)) return rc;
  char* const name = to->devNameHintP;
  char* const type = to->driverTypeP;
  const int32_t fenced = to->isFenced;
  const Errno fenceResult = to->fenceResult;
  *to = *from;
  // The assignment has just put the source's pointers into this record. Without restoring the
  // saved ones, both descriptors would own the same strings and this record's own copies would be
  // lost.
  to->devNameHintP = name;
  to->driverTypeP = type;
  to->isFenced = fenced;
  to->fenceResult = fenceResult;
  return E_OK;
}

// Merges the disk records in two stages: slots both descriptors have, where the old and new record
// decide what happens to the Disk, then slots only the new one has. With 4 records here and 6 in
// n, slots 0 to 3 are compared and 4 and 5 appended. An error returns at once and leaves the slots
// already handled merged.
Errno StripeGroupDesc::mergeDisks(const StripeGroupDesc& n, StripeGroup* sg, bool* freeSpaceChanged) {
  // Both entries of each weight and quorum pair are taken, so a change still pending at the
  // manager arrives here as pending. writeSGDesc is what later folds entry 1 into entry 0.
  catQuorumWeight[0] = n.catQuorumWeight[0];
  catQuorumWeight[1] = n.catQuorumWeight[1];
  memcpy(readQuorum, n.readQuorum, sizeof readQuorum);
  memcpy(writeQuorum, n.writeQuorum, sizeof writeQuorum);
  // copyAttributes copies these flags too, but it runs under a different version number; a change
  // that raises only the disk version gets them here.
  memcpy(fileStateFlags, n.fileStateFlags, sizeof fileStateFlags);
  const int common = nDiskDataItems < n.nDiskDataItems ? nDiskDataItems : n.nDiskDataItems;
  for (int i = 0; i < common; i++) {
    SGDiskData* o = diskDataPP[i];
    const SGDiskData* nr = n.diskDataPP[i];
    if (o == nullptr || nr == nullptr) return E_INVAL;
    Disk* d = sg->disk(i);
    // A slot's Disk keeps its device: a record that renames a disk still
    // in use here is not taken.
    if (d != nullptr && nr->status != DiskNotInUse && nr->devNameHintP != nullptr &&
        strcmp(d->nameP, nr->devNameHintP) != 0)
      return E_INVAL;
    // Taken before the record is touched, as the code below overwrites the status and the holds
    // flags it depends on.
    const bool wasActive = active(o);
    if (o->availability == AvailUnavailable && nr->availability != AvailUnavailable &&
        nr->status != DiskNotInUse && nr->devNameHintP != nullptr && nr->driverTypeP != nullptr) {
      // A disk coming back needs a Disk that is online. One already online is kept, and only its
      // quiescing is dealt with when the new state is recovering.
      if (d == nullptr || !d->isOnline()) {
        if (Errno rc = sg->makeDisk(nr->devNameHintP, nr->driverTypeP, nr->pSectorSize, i, -1,
                                    nr->availability))
          return rc;
      } else if (nr->availability == AvailRecovering) {
        d->resetIOifQuiescing();
      }
      // makeDisk may have put another Disk in the slot, so the pointer read earlier must not be
      // used further down.
      d = sg->disk(i);
    } else if (o->availability != AvailUnavailable && nr->availability == AvailUnavailable &&
               d != nullptr && d->isOnline()) {
      const Errno rc = d->devClose(1, 0);
      // A disk that answers as quiesced is accepted as closed; another error ends the merge before
      // the record says unavailable.
      if (rc != E_OK && rc != E_DISK_QUIESCED) return rc;
    }
    __atomic_store_n(&o->availability, nr->availability, __ATOMIC_RELAXED);
    if (o->status != nr->status) {
      // Both states drop the names, but the Disk itself goes only with DiskNotInUse. While
      // references are being removed it stays in its slot.
      if (nr->status == DiskNotInUse || nr->status == DiskReferencesBeingRemoved) {
        delete[] o->devNameHintP;
        delete[] o->driverTypeP;
        // The pointers must be null before replaceString sees the record again below, or it would
        // delete the same string twice.
        o->devNameHintP = o->driverTypeP = nullptr;
        if (nr->status == DiskNotInUse && d != nullptr) {
          sg->deleteDiskM(i);
          d = nullptr;
        }
      } else if (nr->status == DiskBeingFormatted || nr->status == DiskBeingAdded) {
        if (Errno rc = copyDiskData(o, nr)) return rc;
        if (d != nullptr && !d->notFormatted) d->diskSize = nr->nSectors;
      } else if (diskIsInUse(nr->status) && !diskIsInUse(o->status)) {
        // The slot enters use here, so unlike the other branches this one needs both strings, to
        // make the Disk.
        if (nr->devNameHintP == nullptr || nr->driverTypeP == nullptr) return E_INVAL;
        if (Errno rc = copyDiskData(o, nr)) return rc;
        if (Errno rc = sg->makeDisk(nr->devNameHintP, nr->driverTypeP, nr->pSectorSize, i, -1,
                                    nr->availability))
          return rc;
      } else if (o->status == DiskNotInUse) {
        // A slot leaving DiskNotInUse for a status not handled above gets its whole record but no
        // Disk yet.
        if (Errno rc = copyDiskData(o, nr)) return rc;
      }
      o->status = nr->status;
      sg->noteDiskStatusChangeM();
    }
    if (Errno rc = sg->setDiskName(i, nr->devNameHintP)) return rc;
    if (Errno rc = replaceString(&o->driverTypeP, nr->driverTypeP)) return rc;
    // These values can change while the status stays the same, so they are copied for each common
    // slot and not only in the branches above.
    o->uid = nr->uid;
    o->quorumWeight[0] = nr->quorumWeight[0];
    o->quorumWeight[1] = nr->quorumWeight[1];
    o->failureConfigVersion = nr->failureConfigVersion;
    o->allocBitsPerRegion = nr->allocBitsPerRegion;
    o->allocRegionLen = nr->allocRegionLen;
    o->allocSegOffset = nr->allocSegOffset;
    o->allocSegNum = nr->allocSegNum;
    o->failureGroupId = nr->failureGroupId;
    o->holdsMetadata = nr->holdsMetadata;
    o->holdsData = nr->holdsData;
    o->suballoc = nr->suballoc;
    if (active(o) != wasActive) *freeSpaceChanged = true;
  }
  for (int i = nDiskDataItems; i < n.nDiskDataItems; i++) {
    const SGDiskData* nr = n.diskDataPP[i];
    if (nr == nullptr) return E_INVAL;
    // A record can already exist past the count, because a merge that shortens the table lowers
    // nDiskDataItems and frees nothing. It is then reused, and copyDiskData releases its old
    // strings.
    if (diskDataPP[i] == nullptr) {
      auto* r = static_cast<SGDiskData*>(sharedAlloc(sizeof(SGDiskData), mdLong, muGeneral));
      if (r == nullptr) return E_NOMEM;
      // The zeroing is needed by copyDiskData, which compares and deletes the string pointers it
      // finds in the target.
      memset(static_cast<void*>(r), 0, sizeof *r);
      diskDataPP[i] = r;
    }
    if (Errno rc = copyDiskData(diskDataPP[i], nr)) return rc;
    // The new slot counts before its Disk is made: makeDisk asks for it.
    nDiskDataItems = i + 1;
    if (diskIsInUse(nr->status) && nr->devNameHintP != nullptr && nr->driverTypeP != nullptr)
      if (Errno rc = sg->makeDisk(nr->devNameHintP, nr->driverTypeP, nr->pSectorSize, i, -1,
                                  nr->availability))
        return rc;
    *freeSpaceChanged = true;
  }
  nDiskDataItems = n.nDiskDataItems;
  if (Errno rc = calcStripeGroupParms2()) return rc;
  if (*freeSpaceChanged) sg->noteFreeSpaceDiskChangeM();
  // Set last: after an early return the old version still differs, so the next update comes back
  // into this merge.
  diskDataVersion = n.diskDataVersion;
  return E_OK;
}

// Builds a complete new table beside the old one, carries over this node's open state, then swaps.
// Until the swap a failed allocation can be undone without touching the live table.
Errno StripeGroupDesc::mergeSnapshots(const StripeGroupDesc& n) {
  SGSnapData* t = nullptr;
  if (n.maxSGSnapItems > 0) {
    if ((t = allocSnapData(n.maxSGSnapItems)) == nullptr) return E_NOMEM;
    memset(static_cast<void*>(t), 0, sizeof(SGSnapData) * size_t(n.maxSGSnapItems));
  }
  for (int i = 0; i < n.nSGSnapItems; i++) {
    t[i] = n.snapDataP[i];
    // The pointer just copied belongs to n. It is cleared and replaced by a copy of the name, and
    // the file pointer and counts start empty because they are per node.
    t[i].snapDirNameP = nullptr;
    t[i].inodeFileP = nullptr;
    t[i].execCount = 0;
    t[i].openCount = 0;
    if (n.snapDataP[i].snapDirNameP != nullptr &&
        (t[i].snapDirNameP = allocSnapName(n.snapDataP[i].snapDirNameP, 0)) == nullptr) {
      // Entry i got no name, so only the names before it are released.
      for (int k = 0; k < i; k++) freeSnapName(t[k].snapDirNameP);
      freeSnapData(t);
      return E_NOMEM;
    }
  }
  // Both tables run by increasing id: a snapshot still there keeps what
  // this node holds of it.
  for (int oldI = 0, newI = 0; oldI < nSGSnapItems; oldI++) {
    while (newI < n.nSGSnapItems && t[newI].snapId < snapDataP[oldI].snapId) newI++;
    // With old ids 3, 5, 9 and new ids 5, 9, 12, snapshot 3 finds no match, 5 and 9 hand over
    // their state, and 12 keeps zero counts. Unsorted tables would lose matches, since newI never
    // moves back.
    if (newI < n.nSGSnapItems && t[newI].snapId == snapDataP[oldI].snapId) {
      t[newI].inodeFileP = snapDataP[oldI].inodeFileP;
      t[newI].execCount = snapDataP[oldI].execCount;
      t[newI].openCount = snapDataP[oldI].openCount;
    }
  }
  if (snapDataP != nullptr) {
    for (int i = 0; i < maxSGSnapItems; i++) freeSnapName(snapDataP[i].snapDirNameP);
    freeSnapData(snapDataP);
  }
  snapDataP = t;
  nSGSnapItems = n.nSGSnapItems;
  maxSGSnapItems = n.maxSGSnapItems;
  // Read without the descriptor's mutex (StripeGroup::newestSnapId).
  __atomic_store_n(&maxSGSnapId, n.maxSGSnapId, __ATOMIC_RELEASE);
  snapDataVersion = n.snapDataVersion;
  if (Errno rc = replaceSharedString(&snapDirLatestP, n.snapDirLatestP)) return rc;
  if (Errno rc = replaceSharedString(&snaplinkNameP, n.snaplinkNameP)) return rc;
  snaplinkAllDirs = n.snaplinkAllDirs;
  snaplinkEnabled = n.snaplinkEnabled;
  snaplinkMTime = n.snaplinkMTime;
  return E_OK;
}

void StripeGroupDesc::copyAttributes(const StripeGroupDesc& n, StripeGroup* sg) {
  memcpy(fileStateFlags, n.fileStateFlags, sizeof fileStateFlags);
  if (stripeMethod != n.stripeMethod) {
    stripeMethod = n.stripeMethod;
    sg->noteDiskStatusChangeM();
  }
  prefetchBuffers = n.prefetchBuffers;
  defaultMetadataReplicas = n.defaultMetadataReplicas;
  defaultMaxMetadataReplicas = n.defaultMaxMetadataReplicas;
  defaultDataReplicas = n.defaultDataReplicas;
  defaultMaxDataReplicas = n.defaultMaxDataReplicas;
  longIOWarnLen = n.longIOWarnLen;
  AllocBlockTime = n.AllocBlockTime;
  maxInodes = n.maxInodes;
  origFmtVersion = n.origFmtVersion;
  curFmtVersion = n.curFmtVersion;
  curSGMgrVersion = n.curSGMgrVersion;
  curHelperVersion = n.curHelperVersion;
  curMNodeVersion = n.curMNodeVersion;
  setSpecialFileInode(&xAttrFileInode, n.xAttrFileInode);
  setSpecialFileInode(&sumFileInode, n.sumFileInode);
  zvchfsVersion = n.zvchfsVersion;
  tokenPrefetchLevel = n.tokenPrefetchLevel;
  SMBCIFSSemantic = n.SMBCIFSSemantic;
  AclSupport = n.AclSupport;
  maxAllowedReplicas = n.maxAllowedReplicas;
  sgDescAreaSize = n.sgDescAreaSize;
  sg->setIOParallelism(n.ioParallelism);
}

// Merges section by section, each guarded by its own version or flags, and raises configVersion
// only near the end. After an error the caller can therefore pass the same descriptor again, and
// sections whose version already matches are skipped.
Errno StripeGroupDesc::update(const StripeGroupDesc& n, StripeGroup* sg) {
  TRACE(TRC_FS, 2, TRC_DESC_UPDATE, configVersion, n.configVersion);
  // A descriptor of another file system, or one whose records cannot be
  // those of this one, is not merged.
  if (memcmp(uid.words, n.uid.words, sizeof uid.words) != 0 ||
      n.nDiskDataItems < 0 || n.nDiskDataItems > SGDescMaxDisks)
    return E_INVAL;
  // An equal version must mean equal content: nothing is merged, and a difference is reported as
  // 22.
  if (n.configVersion == configVersion) return *this == n ? Errno(E_OK) : Errno(E_INVAL);
  if (zvchfsVersion != n.zvchfsVersion) {
    // Checked before any field changes, so a refused descriptor leaves the live one untouched.
    // Both bounds are included: 5 and 802 pass, 4 and 803 do not.
    if (n.curFmtVersion < MinFmtVersion || n.curFmtVersion > MaxFmtVersion) {
      consprintf(stderr, "%s",
                 CatGets(SGDescMsgSet, 1,
                         "Incompatible file system descriptor version or not formatted.\n"));
      return E_SGDESC_INCOMPATIBLE;
    }
    copyAttributes(n, sg);
  }
  inode0Addr = n.inode0Addr;
  if (logDataVersion != n.logDataVersion) {
    SGLogData* logs = nullptr;
    if (n.nLogDataItems > 0) {
      // The new array is filled before the old one is deleted; with no log items the pointer
      // becomes null.
      logs = new (std::nothrow) SGLogData[size_t(n.nLogDataItems)];
      if (logs == nullptr) return E_NOMEM;
      memcpy(static_cast<void*>(logs), n.logDataP, sizeof(SGLogData) * size_t(n.nLogDataItems));
    }
    delete[] logDataP;
    logDataP = logs;
    maxLogGroupNum = n.maxLogGroupNum;
    nLogDataItems = n.nLogDataItems;
    logDataVersion = n.logDataVersion;
  }
  if (snapDataVersion != n.snapDataVersion)
    if (Errno rc = mergeSnapshots(n)) return rc;
  if (resIdFlags != n.resIdFlags) {
    resIdVersion = n.resIdVersion;
    memcpy(resIdSnapId, n.resIdSnapId, sizeof resIdSnapId);
    resIdStripeId = n.resIdStripeId;
    memcpy(resIdTime, n.resIdTime, sizeof resIdTime);
    resIdFlags = n.resIdFlags;
  }
  descMigratePending = n.descMigratePending;
  if (diskDataVersion != n.diskDataVersion) {
    bool freeSpaceChanged = false;
    if (Errno rc = mergeDisks(n, sg, &freeSpaceChanged)) return rc;
  }
  // The maps' threads read the segment counts without the mutex; they stay
  // as the format made them, so they are written only when they differ.
  if (nSegmentsPerRegion != n.nSegmentsPerRegion) nSegmentsPerRegion = n.nSegmentsPerRegion;
  if (nSegmentsPerIRegion != n.nSegmentsPerIRegion) nSegmentsPerIRegion = n.nSegmentsPerIRegion;
  nInodes = n.nInodes;
  surplusInodes = n.surplusInodes;
  calcActiveInodesPerISegment();
  EnableDmapi = n.EnableDmapi;
  dmSGEventList = n.dmSGEventList;
  EnablePyxolon = n.EnablePyxolon;
  diskConfigVersion = n.diskConfigVersion;
  sgnameChgInProgress = n.sgnameChgInProgress;
  // Readers without the descriptor's mutex read the version whole.
  __atomic_store_n(&configVersion, n.configVersion, __ATOMIC_RELAXED);
  // With both versions equal, one later increment still meets the assertion in writeSGDesc that
  // configVersion is at most one ahead of the disk.
  configVersionOnDisk = n.configVersion;
  // What the manager changed without raising the version of its section is
  // not merged: the copy here is stale, and the caller says so.
  const Errno rc = *this == n ? Errno(E_OK) : Errno(E_INVAL);
  TRACE(TRC_FS, 2, TRC_DESC_UPDATE_DONE, configVersion, uint32_t(rc));
  return rc;
}
