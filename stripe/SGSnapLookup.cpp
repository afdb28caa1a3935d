// Snapshot lookups: the snapshot table of the descriptor searched by name,
// id, local id and mount id, a snapshot's system files, and names in the
// virtual snapshot directory. They only read, under descMutex, which guards
// the table (the first matching entry wins).

#include <cstdio>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Trace.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

namespace {

constexpr uint32_t TRC_SNAPDIR_LOOKUP = 0x312C0001u;   // name, fold, the entry, result
constexpr uint32_t TRC_SNAP_QUOTAFILE = 0x312C0002u;   // snapshot, inode, kind
// Ids that differ by a multiple of this share a local id: snapshots 5 and 65541 both have local id
// 5, since 65541 % 65536 = 5.
constexpr int LocalIdModulus = 65536;
// As an int this is -2, so it lies outside the non-negative ids that lookupSnapDirEntry accepts.
constexpr int SnapIdAllSnapshots = int(0xFFFFFFFEu);
constexpr int MountIdAllSnapshots = 32;
constexpr unsigned DirectoryType = 0x4000;

// Only the name lookup in the directory, the validity test and the search for the latest entry
// apply this; the plain id and name searches find an entry in whatever status it has.
bool validStatus(int status) { return status == SnapValid || status == SnapRestoring; }

}  // namespace

// The first entry for which match holds; null for none. Caller holds
// descMutex.
template <typename Match>
static SGSnapData* findSnap(StripeGroupDesc& d, Match match) {
  // Both bounds are tested so that a count above the table's capacity cannot run past its end:
  // with a count of 300 and a capacity of 256 the scan stops after index 255.
  for (int i = 0; i < d.nSGSnapItems && i < d.maxSGSnapItems; i++)
    if (match(d.snapDataP[i])) return &d.snapDataP[i];
  return nullptr;
}

// The id is copied out under the mutex, so the answer stays usable after it is released; -1 means
// no entry has the name.
int StripeGroup::getSnapIdViaName(const char* name) {
  ThMutexHolder h(&descMutex);
  const SGSnapData* s = findSnap(sgDesc, [&](const SGSnapData& e) {
    return e.snapDirNameP != nullptr && strcmp(e.snapDirNameP, name) == 0;
  });
  return s != nullptr ? s->snapId : -1;
}

int StripeGroup::getSnapItemViaId(int snapId, SGSnapStatus* status, RepDiskAddr* inodeFileDA,
                                  const char** name) {
  ThMutexHolder h(&descMutex);
  const SGSnapData* s = findSnap(sgDesc, [&](const SGSnapData& e) { return e.snapId == snapId; });
  // On E_NOENT the three outputs are left as the caller set them.
  if (s == nullptr) return E_NOENT;
  *status = SGSnapStatus(s->snapStatus);
  *inodeFileDA = s->snapInodeDA;
  *name = s->snapDirNameP;
  return E_OK;
}

// When several snapshots share a local id, the one earliest in the table is returned.
int StripeGroup::getSnapIdFromLocalId(int localId) {
  ThMutexHolder h(&descMutex);
  const SGSnapData* s = findSnap(
      sgDesc, [&](const SGSnapData& e) { return e.snapId % LocalIdModulus == localId; });
  return s != nullptr ? s->snapId : -1;
}

int StripeGroup::getMountSnapId(int snapId) {
  // Id 0 and the id for all snapshots are answered before the table is searched, so neither needs
  // an entry or the mutex.
  if (snapId == 0) return 0;
  if (snapId == SnapIdAllSnapshots) return MountIdAllSnapshots;
  ThMutexHolder h(&descMutex);
  const SGSnapData* s = findSnap(sgDesc, [&](const SGSnapData& e) { return e.snapId == snapId; });
  return s != nullptr ? s->snapMountId : -1;
}

// An unknown snapshot, or one with a negative mount id, leaves slot below 0: no device call is
// made and the result is E_OK.
Errno StripeGroup::invalidateSnapMount(int snapId) {
  int slot = -1;
  {
    ThMutexHolder h(&descMutex);
    const SGSnapData* s = findSnap(sgDesc, [&](const SGSnapData& e) { return e.snapId == snapId; });
    if (s != nullptr) slot = s->snapMountId;
  }
  // The device call is made with the snapshot table let go.
  return slot >= 0 ? kxInvalidateSnapshot(this, slot) : E_OK;
}

int StripeGroup::getSnapIdFromMountId(int mountId) {
  ThMutexHolder h(&descMutex);
  const SGSnapData* s =
      findSnap(sgDesc, [&](const SGSnapData& e) { return e.snapMountId == mountId; });
  return s != nullptr ? s->snapId : -1;
}

Errno StripeGroup::getSnapBaseId(int snapId, long long* baseSnapId, DiskUID* baseStripeId,
                                 long long* baseTime) {
  ThMutexHolder h(&descMutex);
  const SGSnapData* s = findSnap(sgDesc, [&](const SGSnapData& e) { return e.snapId == snapId; });
  // An unknown snapshot also gives E_OK, with the outputs untouched, so a caller can notice it
  // only by values it set beforehand.
  if (s == nullptr) return E_OK;
  *baseSnapId = static_cast<long long>(getBE64(s->resIdSnapId));
  *baseStripeId = s->resIdStripeId;
  *baseTime = static_cast<long long>(getBE64(s->snapTime));
  return E_OK;
}

int StripeGroup::isSnapshotValid(int snapId) {
  // Id 0 counts as valid without a table entry.
  if (snapId == 0) return 1;
  ThMutexHolder h(&descMutex);
  const SGSnapData* s = findSnap(sgDesc, [&](const SGSnapData& e) {
    return e.snapId == snapId && validStatus(e.snapStatus);
  });
  return s != nullptr ? 1 : 0;
}

// Takes no lock: the caller holds descMutex, as getSnapDirLatestId does, and uses the returned
// pointer into the table only while holding it. The scan runs backwards, so the latest is the last
// valid entry by position, not the one with the highest id.
SGSnapData* StripeGroup::getLatestSnapItem(int minId) {
  for (int i = sgDesc.nSGSnapItems < sgDesc.maxSGSnapItems ? sgDesc.nSGSnapItems
                                                           : sgDesc.maxSGSnapItems;
       i-- > 0;) {
    SGSnapData& e = sgDesc.snapDataP[i];
    if (validStatus(e.snapStatus) && e.snapId >= minId) return &e;
  }
  return nullptr;
}

bool StripeGroup::isBeingRestored(int* id, char* name, size_t nameSize) {
  ThMutexHolder h(&descMutex);
  const SGSnapData* s = findSnap(sgDesc, [](const SGSnapData& e) { return e.snapStatus == SnapRestoring; });
  *id = s != nullptr ? s->snapId : -1;
  // The name is copied while the mutex is held, cut to nameSize with its terminator, and becomes
  // an empty string when no snapshot is being restored.
  if (name != nullptr && nameSize > 0)
    snprintf(name, nameSize, "%s", s != nullptr && s->snapDirNameP != nullptr ? s->snapDirNameP : "");
  return s != nullptr;
}

int StripeGroup::newestSnapId() {
  // Read without descMutex: inode code asks while it holds locks ranked
  // above it. The id changes only under descMutex, with the snapshot table.
  return __atomic_load_n(&sgDesc.maxSGSnapId, __ATOMIC_ACQUIRE);
}

int StripeGroup::getSnapDirLatestId(int* mountId) {
  ThMutexHolder h(&descMutex);
  // Without a configured name for the latest snapshot, mountId is not written.
  if (sgDesc.snapDirLatestP == nullptr) return -1;
  // The answer is kept in latestSnapId and latestMountId, and -1 means it must be searched for. A
  // change to the table has to set latestSnapId back to -1, or the old snapshot keeps being
  // returned. With no valid entry it stays -1 and the next call searches again.
  if (latestSnapId == -1) {
    if (const SGSnapData* s = getLatestSnapItem(0)) {
      latestSnapId = s->snapId;
      latestMountId = s->snapMountId;
    }
  }
  if (mountId != nullptr) *mountId = latestMountId;
  return latestSnapId;
}

int StripeGroup::lookupSnapLinkEntry(const char* name, unsigned fold, FileUID dir,
                                     FileUID parent, FileUID* entry, unsigned* type,
                                     unsigned* isVolatile) {
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    *entry = name[1] == '\0' ? dir : parent;
    *type = DirectoryType;
    *isVolatile = 0;
    return E_OK;
  }
  // The parent is passed as the base, so the entry found is the parent directory as it stands in
  // that snapshot.
  return lookupSnapDirEntry(name, fold, parent, entry, type, isVolatile);
}

// An entry is the base's inode number and generation under the snapshot's id: base inode 100,
// generation 3, looked up by the name of snapshot 7, gives {7, 100, 3}.
int StripeGroup::lookupSnapDirEntry(const char* name, unsigned fold, FileUID base,
                                    FileUID* entry, unsigned* type, unsigned* isVolatile) {
  int snapId = -1;
  unsigned isLatest = 0;
  {
    ThMutexHolder h(&descMutex);
    const SGSnapData* s = findSnap(sgDesc, [&](const SGSnapData& e) {
      return validStatus(e.snapStatus) && e.snapDirNameP != nullptr &&
             strcmp(e.snapDirNameP, name) == 0;
    });
    // A real snapshot name takes precedence over an equal name configured for the latest one.
    if (s != nullptr) {
      snapId = s->snapId;
    } else if (sgDesc.snapDirLatestP != nullptr && strcmp(sgDesc.snapDirLatestP, name) == 0) {
      isLatest = 1;
    }
  }
  // getSnapDirLatestId takes descMutex itself, so it is called after the block above has released
  // it. Its -1 becomes E_NOENT below.
  if (isLatest) snapId = getSnapDirLatestId(nullptr);
  const int rc = snapId >= 0 ? E_OK : E_NOENT;
  if (rc == E_OK) {
    *entry = FileUID{snapId, base.inodeNum, base.gen};
    *type = DirectoryType;
    *isVolatile = isLatest;
  }
  if (traceOn(TRC_FS, 3))
    _XTrace(TRC_SNAPDIR_LOOKUP,
            "lookupSnapDirEntry(%s, fold %d) returns inode %d gen 0x%X snap %d %s err %d\n", name,
            int(fold), rc == E_OK ? int(entry->inodeNum) : -1, rc == E_OK ? entry->gen : 0u,
            snapId, isLatest ? "Volatile" : "stable", rc);
  return rc;
}

int StripeGroup::isSnapQuotaFile(int inode, int snapId, int group) {
  // Refused first, so that -1 cannot match a quota file field that itself holds -1.
  if (inode == -1) return 0;
  ThMutexHolder h(&descMutex);
  const SGSnapData* s = findSnap(sgDesc, [&](const SGSnapData& e) { return e.snapId == snapId; });
  if (s == nullptr) return 0;
  if (inode != (group ? s->snapGroupQFInode : s->snapUserQFInode)) return 0;
  if (traceOn(TRC_FS, 3))
    _XTrace(TRC_SNAP_QUOTAFILE, "isSnapQuotaFile snap %d inode %d type %s returns %s\n", snapId,
            inode, group ? "Group" : "User", "true");
  return 1;
}

int StripeGroup::isSnapQuotaFile(int inode, int snapId) {
  if (inode == -1) return 0;
  ThMutexHolder h(&descMutex);
  const SGSnapData* s = findSnap(sgDesc, [&](const SGSnapData& e) { return e.snapId == snapId; });
  return s != nullptr && (inode == s->snapUserQFInode || inode == s->snapGroupQFInode) ? 1 : 0;
}

int StripeGroup::isSnapXAttrFile(int inode, int snapId) {
  if (inode == -1) return 0;
  ThMutexHolder h(&descMutex);
  const SGSnapData* s = findSnap(sgDesc, [&](const SGSnapData& e) { return e.snapId == snapId; });
  return s != nullptr && inode == s->snapXAttrFileInode ? 1 : 0;
}
