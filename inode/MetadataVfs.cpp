// The small FileMetadata operations that the daemon and the kernel side
// share, built for each: the time, owner and size setters, the dirty count
// and the snapshot id since which the file was modified, the stored header
// into the cached one, and the bytes of a block before the end of the file.
// A file of a snapshot is read-only: its time and owner setters do nothing.

#include <cstddef>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/CacheObj.h"
#include "inode/FileMetadata.h"

AtomicVarMutex* AVP = nullptr;
MetadataFsCalls metadataFsCalls{};
std::atomic<uint32_t> dmAttributeEvents{0};

namespace {

// The owning OpenFile's first base is its cached object.
const BaseCacheObj* ownerObj(const OpenFile* of) { return reinterpret_cast<const BaseCacheObj*>(of); }

// As stored: a damaged nanosecond count is not carried into the seconds.
HiResTime timeAt(const char* p, size_t off) {
  HiResTime h;
  h.seconds = getBE32(p + off + offsetof(InodeTimeRec, sec));
  h.nanoseconds = getBE32(p + off + offsetof(InodeTimeRec, nsec));
  return h;
}

// Later: seconds first, then nanoseconds.
bool later(const HiResTime& a, const HiResTime& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds > b.nanoseconds;
}

void dmGenerateAttributeEvent(FileMetadata* m) {
  StripeGroup* sg = m->stripeGroup();
  if (sg != nullptr && metadataFsCalls.dmAttrEvents != nullptr && metadataFsCalls.dmAttrEvents(sg))
    dmAttributeEvents.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

int FileMetadata::snapId() const {
  return ofP != nullptr ? int32_t(ownerObj(ofP)->key.w[3]) : 0;
}

StripeGroup* FileMetadata::stripeGroup() const {
  return ofP != nullptr ? ownerObj(ofP)->sgP : nullptr;
}

void CachedInodeHeader::copyToInodeHeader(const void* image, int diskAddrSize) {
  // Every inode read passes here: each field loaded from its stored offset
  // and turned from big-endian into host order; the generation stays in
  // its stored form.
  const char* in = static_cast<const char*>(image);
  objectVersion = getBE64(in + offsetof(InodeHeaderRec, objectVersion));
  levelStatus = uint8_t(in[offsetof(InodeHeaderRec, levelStatus)]);
  dirHashLevel = uint8_t(in[offsetof(InodeHeaderRec, dirHashLevel)]);
  blockCodeFlags = uint8_t(in[offsetof(InodeHeaderRec, blockCodeFlags)]);
  lastBlockSubblocks = uint8_t(in[offsetof(InodeHeaderRec, lastBlockSubblocks)]);
  checksum = getBE32(in + offsetof(InodeHeaderRec, checksum));
  fileSize = int64_t(getBE64(in + offsetof(InodeHeaderRec, fileSize)));
  nFullBlocks = int64_t(getBE64(in + offsetof(InodeHeaderRec, nFullBlocks)));
  // Bytes 32 to 39: eight single-byte fields at the same offsets.
  static_assert(offsetof(CachedInodeHeader, maxDataReplicas) == offsetof(InodeHeaderRec, maxDataReplicas));
  memcpy(&dmBits, in + offsetof(InodeHeaderRec, dmBits), 8);
  atime = timeAt(in, offsetof(InodeHeaderRec, atime));
  mtime = timeAt(in, offsetof(InodeHeaderRec, mtime));
  ctime = timeAt(in, offsetof(InodeHeaderRec, ctime));
  memcpy(&generation, in + offsetof(InodeHeaderRec, generation), sizeof generation);
  mode = getBE32(in + offsetof(InodeHeaderRec, mode));
  uid = getBE32(in + offsetof(InodeHeaderRec, uid));
  gid = getBE32(in + offsetof(InodeHeaderRec, gid));
  dataRate = getBE32(in + offsetof(InodeHeaderRec, dataRate));
  nlink = getBE16(in + offsetof(InodeHeaderRec, nlink));
  reserved86 = getBE16(in + offsetof(InodeHeaderRec, reserved86));
  fileModifiedSnapId = int32_t(getBE32(in + offsetof(InodeHeaderRec, fileModifiedSnapId)));
  dataCopiedSnapId = int32_t(getBE32(in + offsetof(InodeHeaderRec, dataCopiedSnapId)));
  accessAcl = getBE32(in + offsetof(InodeHeaderRec, accessAcl));
  defaultAcl = getBE32(in + offsetof(InodeHeaderRec, defaultAcl));
  const bool wide = diskAddrSize == WIDEDASIZE;
  if (wide) {
    for (int i = 0; i < 6; i++)
      reserved104[i] = getBE32(in + offsetof(InodeWideHeaderRec, reserved104) + 4 * size_t(i));
  } else {
    memset(reserved104, 0, sizeof reserved104);
  }

  const char* var = static_cast<const char*>(image) + inodeHeaderLen(diskAddrSize);
  if (isDevice()) {
    const uint32_t dev = getBE32(reinterpret_cast<const uint8_t*>(var));
    memcpy(ptrs.slots[0], &dev, 4);
    memcpy(ptrs.slots[0] + 4, var + 4, 8);
    return;
  }
  // Every inode read passes here: the stored form is taken as it is, and a
  // narrow address widened in place but for the special values.
  for (int i = 0; i < 2; i++) {
    if (wide) {
      memcpy(ptrs.slots[i], var + i * WIDEDASIZE, WIDEDASIZE);
      continue;
    }
    const auto* n = reinterpret_cast<const DiskAddr48Rec*>(var + i * NARROWDASIZE);
    const uint16_t word = n->diskWord.get();
    auto* to = reinterpret_cast<DiskAddr96Rec*>(ptrs.slots[i]);
    if (word == DA48SpecialDiskWord) {
      DiskAddr48 narrow;
      memcpy(narrow.b, n, NARROWDASIZE);
      DiskAddr96 da;
      da = narrow;
      memcpy(to, da.b, WIDEDASIZE);
    } else {
      const uint32_t disk = uint32_t(word & DA48FlagBits) << 16 | (word & DA48DiskBits);
      char* out = reinterpret_cast<char*>(to);
      putBE32(out + offsetof(DiskAddr96Rec, diskWord), disk);
      putBE64(out + offsetof(DiskAddr96Rec, sector),
              getBE32(reinterpret_cast<const char*>(n) + offsetof(DiskAddr48Rec, sector)));
    }
  }
}

void CachedInodeHeader::importFromInode(const void* image, int diskAddrSize) {
  AVPHolder h;
  copyToInodeHeader(image, diskAddrSize);
}

void FileMetadata::updateFileModifiedSnapId() {
  StripeGroup* sg = stripeGroup();
  const int latest =
      sg != nullptr && metadataFsCalls.latestSnapId != nullptr ? metadataFsCalls.latestSnapId(sg) : 0;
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
    if (flags & 8) {
      a = a && later(now, inode.atime);
      m = m && later(now, inode.mtime);
      c = c && later(now, inode.ctime);
    }
    if (a) inode.atime = now;
    if (m) inode.mtime = now;
    if (c) inode.ctime = now;
  }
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
