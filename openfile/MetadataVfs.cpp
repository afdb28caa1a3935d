// The small FileMetadata operations that the daemon and the kernel side
// share, built for each: the time, owner and size setters, the dirty count
// and the snapshot id since which the file was modified, the stored header
// into the cached one, and the bytes of a block before the end of the file.
// A file of a snapshot is read-only: its time and owner setters do nothing.

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/CacheObj.h"
#include "openfile/FileMetadata.h"

// Changes and reads a file's cached inode header. Most setters follow one path: they store the new
// value inside an AVPHolder scope, close it, then mark the inode dirty and bring the
// modified-snapshot id up to date. That last step opens an AVPHolder scope of its own, so callers
// leave theirs first. An access time changed alone takes a lighter path and only sets atimeDirty.
ThMutex* AVP = nullptr;
MetadataFsCalls metadataFsCalls{};
std::atomic<uint32_t> dmAttributeEvents{0};

namespace {

// The owning OpenFile's first base is its cached object.
const BaseCacheObj* ownerObj(const OpenFile* of) { return reinterpret_cast<const BaseCacheObj*>(of); }

// As stored: a damaged nanosecond count is not carried into the seconds.
HiResTime fromStored(const InodeTimeRec& t) {
  HiResTime h;
  h.seconds = t.sec.get();
  h.nanoseconds = t.nsec.get();
  return h;
}

// Later: seconds first, then nanoseconds.
bool later(const HiResTime& a, const HiResTime& b) {
  // Equal times are not later, so under flag 8 of setTimes an equal time changes nothing.
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds > b.nanoseconds;
}

// Counts an event only when the hook is installed and says yes for this file system. Relaxed order
// is enough for a bare counter that publishes no other data.
void dmGenerateAttributeEvent(FileMetadata* m) {
  StripeGroup* sg = m->stripeGroup();
  if (sg != nullptr && metadataFsCalls.dmAttrEvents != nullptr && metadataFsCalls.dmAttrEvents(sg))
    dmAttributeEvents.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

int FileMetadata::snapId() const {
  // The fourth key word tells versions of one inode apart; openFileHold builds its keys with 0
  // there.
  return ofP != nullptr ? int32_t(ownerObj(ofP)->key.w[3]) : 0;
}

StripeGroup* FileMetadata::stripeGroup() const {
  return ofP != nullptr ? ownerObj(ofP)->sgP : nullptr;
}

void CachedInodeHeader::copyToInodeHeader(const void* image, int diskAddrSize) {
  const auto* w = static_cast<const InodeWideHeaderRec*>(image);
  const InodeHeaderRec& h = w->h;
  objectVersion = h.objectVersion.get();
  fileSize = h.fileSize.geti();
  nFullBlocks = h.nFullBlocks.geti();
  checksum = h.checksum.get();
  levelStatus = h.levelStatus;
  dirHashLevel = h.dirHashLevel;
  blockCodeFlags = h.blockCodeFlags;
  lastBlockSubblocks = h.lastBlockSubblocks;
  dmBits = h.dmBits;
  currentMetadataReplicas = h.currentMetadataReplicas;
  dmSummary = h.dmSummary;
  maxMetadataReplicas = h.maxMetadataReplicas;
  reserved36 = h.reserved36;
  currentDataReplicas = h.currentDataReplicas;
  reserved38 = h.reserved38;
  maxDataReplicas = h.maxDataReplicas;
  atime = fromStored(h.atime);
  mtime = fromStored(h.mtime);
  ctime = fromStored(h.ctime);
  // Copied byte for byte, without the conversion that get() does for the neighbouring fields.
  memcpy(&generation, h.generation.b, sizeof generation);
  mode = h.mode.get();
  uid = h.uid.get();
  gid = h.gid.get();
  dataRate = h.dataRate.get();
  nlink = h.nlink.get();
  reserved86 = h.reserved86.get();
  fileModifiedSnapId = h.fileModifiedSnapId.geti();
  dataCopiedSnapId = h.dataCopiedSnapId.geti();
  accessAcl = h.accessAcl.get();
  defaultAcl = h.defaultAcl.get();
  const bool wide = diskAddrSize == WIDEDASIZE;
  // Only the wide header has these fields; in a narrow image the same offsets lie beyond the
  // header, so they are zeroed instead of read.
  for (int i = 0; i < 6; i++) reserved104[i] = wide ? w->reserved104[i].get() : 0;

  const char* var = static_cast<const char*>(image) + inodeHeaderLen(diskAddrSize);
  // A device has no disk addresses here: a 4-byte big-endian number is turned to host order and
  // the 8 bytes after it are copied as they are.
  if (isDevice()) {
    const uint32_t dev = getBE32(reinterpret_cast<const uint8_t*>(var));
    memcpy(ptrs.slots[0], &dev, 4);
    memcpy(ptrs.slots[0] + 4, var + 4, 8);
    return;
  }
  DiskAddrContainer c;
  c.init(const_cast<char*>(var), diskAddrSize, 2);
  for (int i = 0; i < 2; i++) {
    const DiskAddr96 da = c[i];
    // Each slot receives WIDEDASIZE bytes whichever address size the image uses.
    memcpy(ptrs.slots[i], da.b, WIDEDASIZE);
  }
}

void CachedInodeHeader::importFromInode(const void* image, int diskAddrSize) {
  // Held over the whole copy, since copyToInodeHeader takes no hold itself.
  AVPHolder h;
  copyToInodeHeader(image, diskAddrSize);
}

void FileMetadata::updateFileModifiedSnapId() {
  StripeGroup* sg = stripeGroup();
  const int latest =
      sg != nullptr && metadataFsCalls.latestSnapId != nullptr ? metadataFsCalls.latestSnapId(sg) : 0;
  // With 3 recorded and 5 the latest, the first change stores 5 and dirties the inode; later calls
  // return here until the latest id moves again.
  if (inode.fileModifiedSnapId == latest) return;
  inode.fileModifiedSnapId = latest;
  {
    AVPHolder h;
    synchedFileModifiedSnapIdLsn = 0;
  }
  setInodeDirtyAndVerify(0);
}

void FileMetadata::set_mtimeUpdate() {
  if (isSnapshotFile()) return;
  // Takes the clock's time, not the modification time being set, which may lie in the past.
  mtimeUpdate = HiResTime::now().seconds;
}

void FileMetadata::setCtime(const HiResTime& t) {
  if (isSnapshotFile()) return;
  {
    AVPHolder h;
    inode.ctime = t;
  }
  setInodeDirtyAndVerify(0);
  updateFileModifiedSnapId();
  dmGenerateAttributeEvent(this);
}

void FileMetadata::setAtime(const HiResTime& t) {
  if (isSnapshotFile()) return;
  {
    AVPHolder h;
    inode.atime = t;
  }
  // Neither the inode is marked dirty nor the snapshot id moved for an access time.
  atimeDirty = 1;
}

void FileMetadata::setMtime(const HiResTime& t) {
  if (isSnapshotFile()) return;
  {
    AVPHolder h;
    inode.mtime = t;
  }
  setInodeDirtyAndVerify(0);
  set_mtimeUpdate();
  mtimeDirty = 1;
  updateFileModifiedSnapId();
}

void FileMetadata::newCtime() {
  if (isSnapshotFile()) return;
  setCtime(HiResTime::now());
}

void FileMetadata::setOwn(int mask, unsigned uid, unsigned gid) {
  if (isSnapshotFile()) return;
  // A mask bit that is set keeps the old id: mask 4 leaves uid alone and lets gid change. newCtime
  // then marks the inode dirty, even when both ids stayed the same.
  if ((mask & 4) == 0 && inode.uid != uid) inode.uid = uid;
  if ((mask & 32) == 0 && inode.gid != gid) inode.gid = gid;
  newCtime();
}

void FileMetadata::setTimes(int flags, const HiResTime* t) {
  if (isSnapshotFile()) return;
  bool a = (flags & 1) != 0, m = (flags & 2) != 0, c = (flags & 4) != 0;
  {
    AVPHolder h;
    const HiResTime now = t != nullptr ? *t : HiResTime::now();
    // Flag 8 moves times forward only. Flags 11 (1 + 2 + 8) set the access and modification times,
    // each only if the new time is later. Comparing and storing share one hold, so no other holder
    // can slip between.
    if (flags & 8) {
      a = a && later(now, inode.atime);
      m = m && later(now, inode.mtime);
      c = c && later(now, inode.ctime);
    }
    if (a) inode.atime = now;
    if (m) inode.mtime = now;
    if (c) inode.ctime = now;
  }
  // Flag 16 changes the cached times without any dirty mark. The tests below use the flags as
  // narrowed by flag 8, so a time that did not move marks nothing.
  if ((flags & 16) == 0) {
    if (m) {
      set_mtimeUpdate();
      mtimeDirty = 1;
    }
    if (m || c) {
      setInodeDirtyAndVerify(0);
      updateFileModifiedSnapId();
    } else if (a) {
      atimeDirty = 1;
    }
  }
  if (c) dmGenerateAttributeEvent(this);
}

int FileMetadata::setFileSizeIfBigger(long long size, long long lastBlock, unsigned markDirty) {
  {
    AVPHolder h;
    // Tested under the same hold that stores the size, so a smaller size cannot overwrite a larger
    // one just set. Size and last block change together because calcEOFOffset reads them as a
    // pair.
    if (size <= inode.fileSize) return 0;
    inode.fileSize = size;
    lastDataBlock = lastBlock;
  }
  if (markDirty) {
    setInodeDirtyAndVerify(0);
    updateFileModifiedSnapId();
  }
  return 1;
}

int FileMetadata::calcEOFOffset(int64_t blockNum, long long size, unsigned useGiven) const {
  LOGASSERT(getDataBytesPerFileBlock() != -1);
  const int64_t bpb = dataBytesPerFileBlock;
  int64_t last;
  {
    AVPHolder h;
    if (useGiven == 1) {
      // Subtracting 1 keeps an exact multiple in its own block. With 4096 bytes per block, size
      // 10000 gives last block 2: block 1 returns 4096, block 2 returns 10000 - 8192 = 1808, block
      // 3 returns 0. An empty file gives -1, so block 0 returns 0.
      last = size <= 0 ? -1 : (size - 1) / bpb;
    } else {
      size = inode.fileSize;
      last = lastDataBlock;
    }
  }
  if (blockNum < last) return int(bpb);
  if (blockNum > last) return 0;
  return int(size - last * bpb);
}
