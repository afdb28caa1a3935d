// Writing a file's inode: the cached header back into the stored form, the
// whole inode with its pointer array and checksum, and the record write into
// the inode file between the inode update logger's write marks. Only the
// metanode writes; the dirty count is taken before the marshal and
// subtracted after the write, so that a change made meanwhile keeps the
// inode dirty.

#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/fserrlog.h"
#include "fs/inodcksm.h"
#include "log/UpdateLogger.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"

std::atomic<uint64_t> inodeWritesDone{0};

namespace {

void putTime(InodeTimeRec& to, const HiResTime& t) {
  to.sec.set(uint32_t(t.seconds));
  to.nsec.set(uint32_t(t.nanoseconds));
}

// A state of the cached inode that no stored inode may have: recorded, and
// the inode is not written.
void refuse(const FileMetadata* m, const char* image, int inodeSize) {
  const StripeGroup* sg = m->stripeGroup();
  LogFSError(FSErrInodeBlockCounts, sg != nullptr ? sg->volumeName() : "", "4 882 v",
             m->inodeNumber(), static_cast<long long>(m->inode.nFullBlocks),
             static_cast<long long>(m->lastDataBlock), uint32_t(m->inode.lastBlockSubblocks), image,
             uint32_t(inodeSize));
}

}  // namespace

void CachedInodeHeader::copyToStored(void* image, int diskAddrSize, bool withSlots) const {
  auto* w = static_cast<InodeWideHeaderRec*>(image);
  InodeHeaderRec& h = w->h;
  h.objectVersion.set(objectVersion);
  h.fileSize.set(uint64_t(fileSize));
  h.nFullBlocks.set(uint64_t(nFullBlocks));
  h.checksum.set(checksum);
  h.levelStatus = levelStatus;
  h.dirHashLevel = dirHashLevel;
  h.blockCodeFlags = blockCodeFlags;
  h.lastBlockSubblocks = lastBlockSubblocks;
  h.dmBits = dmBits;
  h.currentMetadataReplicas = currentMetadataReplicas;
  h.dmSummary = dmSummary;
  h.maxMetadataReplicas = maxMetadataReplicas;
  h.reserved36 = reserved36;
  h.currentDataReplicas = currentDataReplicas;
  h.reserved38 = reserved38;
  h.maxDataReplicas = maxDataReplicas;
  putTime(h.atime, atime);
  putTime(h.mtime, mtime);
  putTime(h.ctime, ctime);
  memcpy(h.generation.b, &generation, sizeof generation);
  h.mode.set(mode);
  h.uid.set(uid);
  h.gid.set(gid);
  h.dataRate.set(dataRate);
  h.nlink.set(nlink);
  h.reserved86.set(reserved86);
  h.fileModifiedSnapId.set(uint32_t(fileModifiedSnapId));
  h.dataCopiedSnapId.set(uint32_t(dataCopiedSnapId));
  h.accessAcl.set(accessAcl);
  h.defaultAcl.set(defaultAcl);
  if (diskAddrSize == WIDEDASIZE)
    for (int i = 0; i < 6; i++) w->reserved104[i].set(reserved104[i]);
  if (!withSlots) return;
  char* var = Inode::getVar(image, diskAddrSize);
  if (isDevice()) {
    uint32_t dev;
    memcpy(&dev, ptrs.slots[0], 4);
    putBE32(reinterpret_cast<uint8_t*>(var), dev);
    memcpy(var + 4, ptrs.slots[0] + 4, 8);
  } else if (hdrComplete != civCompleteX) {
    DiskAddrContainer to;
    to.init(var, diskAddrSize, 2);
    for (int i = 0; i < 2; i++) {
      DiskAddr96 da;
      memcpy(da.b, ptrs.slots[i], WIDEDASIZE);
      to.setDA(i, da);
    }
  }
}

Errno marshallInodeImage(const InodeImageSource& src, void* image, int len) {
  const int inodeSize = src.inodeSize;
  const int width = src.diskAddrSize;
  if (len < inodeSize) return E_NOMEM;
  const CachedInodeHeader& c = *src.hdr;
  const int hdrLen = Inode::getHeaderLen(width);
  char* img = static_cast<char*>(image);
  const int entries = Inode::pointerEntries(inodeSize, width);
  // A pointer array copied below covers the entries; the rest is cleared.
  const bool copied = src.ptrs != nullptr && c.status() != InodeDeleted && c.indirectionLevel() != InodeLevelNone;
  const int from = copied ? hdrLen + entries * width : hdrLen;
  memset(img + from, 0, size_t(inodeSize - from));
  {
    AtomicVarMutex* avp = src.avpHeld ? nullptr : AVP;
    if (avp != nullptr && avp->kAcquire() != E_OK) avp = nullptr;
    // The pointer array, when there is one, holds entries 0 and 1.
    c.copyToStored(image, width, !copied);
    if (avp != nullptr) avp->release();
  }
  auto* h = static_cast<InodeHeaderRec*>(image);
  if (c.status() != InodeDeleted) {
    const bool hyper = (c.dmSummary & 0x01) != 0;  // pyxHyperAllocated
    if (c.fileSize == 0 && !hyper && (c.nFullBlocks != 0 || c.lastBlockSubblocks != 0)) return E_METADATA;
    if (src.lastDataBlock >= 1 && c.nFullBlocks < 0) return E_METADATA;
    const int level = c.indirectionLevel();
    if (level == InodeLevelNone) {
      if (!c.isDevice()) return E_METADATA;
    } else {
      LOGASSERT(src.ptrs != NULL);
      const int64_t inUse = (src.lastDataBlock + 1) * int64_t(c.maxDataReplicas);
      DiskAddrContainer from;
      from.init(const_cast<char*>(src.ptrs), width, entries);
      if (level == InodeLevelDirect)
        for (int i = int(inUse < entries ? inUse + 1 : entries); i < entries; i++) {
          // Entries past the last block's pointer hold no address, unless
          // marked as a block kept beyond the end.
          const DiskAddr96 da = from[i];
          if (!da.isSpecial() && (da.flags() & DAFlagS) == 0) return E_METADATA;
        }
      memcpy(Inode::getVar(image, width), src.ptrs, size_t(entries) * size_t(width));
    }
  } else {
    h->levelStatus = uint8_t(h->levelStatus & InodeHeaderRec::InodeStatusMask);
    h->fileSize.set(0);
    h->nFullBlocks.set(0);
    h->lastBlockSubblocks = 0;
    DiskAddrContainer to;
    to.initInode(image, inodeSize, width);
    for (int i = 0; i < entries; i++) to.setDA(i, realInvDiskAddr96);
  }
  h->checksum.set(Inode::checksumOf(image, inodeSize));
  return E_OK;
}

void FileMetadata::copyInodeHeader(void* image, unsigned avpHeld) const {
  AtomicVarMutex* avp = avpHeld ? nullptr : AVP;
  if (avp != nullptr && avp->kAcquire() != E_OK) avp = nullptr;
  inode.copyToStored(image, stripeGroup()->sgDesc.diskAddrSize);
  if (avp != nullptr) avp->release();
}

Errno FileMetadata::marshallInode(void* image, int len) {
  LOGASSERT(ofP->isInodeValid());
  LOGASSERT(ofP->mnodeStatusIsLocked(BECOMING_MN | ACTIVE_MN));
  const StripeGroup* sg = stripeGroup();
  InodeImageSource src{&inode, nullptr, lastDataBlock, sg->sgDesc.inodeSize, sg->sgDesc.diskAddrSize, 0};
  if (inode.status() != InodeDeleted && inode.indirectionLevel() != InodeLevelNone) {
    LOGASSERT(pseudoIbdP != NULL && pseudoIbdP->bufferP != NULL);
    src.ptrs = pseudoIbdP->bufferP->getDataP() + IndirectBlockHeaderLen;
  }
  const Errno rc = marshallInodeImage(src, image, len);
  if (rc == E_METADATA) refuse(this, static_cast<const char*>(image), src.inodeSize);
  return rc;
}

LLOpenFile* FileMetadata::inodeFile() const {
  StripeGroup* sg = stripeGroup();
  if (sg == nullptr) return nullptr;
  Errno err = E_OK;
  return getSnapshotFileP(sg, snapId(), 1, &err);
}

Errno FileMetadata::writeInode(Buffer* buf, int flags) {
  StripeGroup* sg = stripeGroup();
  if (sg->isPanicked()) return E_PANIC;
  LOGASSERT(ofP->mnodeStatusIsLocked(BECOMING_MN | ACTIVE_MN));
  LLOpenFile* file = inodeFile();
  if (file == nullptr) return E_SNAP_INODE_FILE;
  const int inodeSize = sg->sgDesc.inodeSize;
  Buffer* own = nullptr;
  if (buf == nullptr) {
    own = buf = Buffer::newBuffer(inodeSize, BufInode);
    if (buf == nullptr) return E_NOMEM;
  }
  LogFile* lf = sg->lfP;
  const uint32_t ino = inodeNumber();
  Errno rc;
  for (;;) {
    const bool bracket = (flags & WriteInodeNoBracket) == 0 && lf != nullptr;
    if (bracket) {
      rc = inodeLoggerP->beginWrite(lf, FileInodeBlock, int(ino), 1, 0, inodeDAm, nullptr,
                                    inodeDAm != nullptr ? inodeDAm->nSectors : 0);
      if (rc != E_OK) break;
    }
    if (!isSnapshotFile() && inode.indirectionLevel() >= InodeLevelDirect && pseudoIbdP != nullptr) {
      if (pseudoIbdP->indDirty.fetch_and(~1u) & 1) {
        dirtyIndBufs.fetch_sub(1);
        if (inodeDirtyCount.load() == 0) setInodeDirtyAndVerify(0);
      }
    }
    const uint32_t d = inodeDirtyCount.load();
    rc = buf->getDataLen() < inodeSize ? E_NOMEM : marshallInode(buf->getDataP(), buf->getDataLen());
    if (rc == E_OK) {
      const auto* h = reinterpret_cast<const InodeHeaderRec*>(buf->getDataP());
      if (int32_t(cfgValues.assertOnStructureError) != 0 && h->nFullBlocks.geti() < 0)
        LogFSError(FSErrInodeBlockCounts, sg->volumeName(), "4 882 v", ino,
                   static_cast<long long>(h->nFullBlocks.geti()), static_cast<long long>(lastDataBlock),
                   uint32_t(h->lastBlockSubblocks), buf->getDataP(), uint32_t(inodeSize));
      rc = file->writeRecord(int32_t(ino), buf, inodeSize, inodeDAm, nullptr, FileInodeBlock, 0);
    }
    if (rc == E_OK) {
      inodeWritesDone.fetch_add(1, std::memory_order_relaxed);
      if (flags & (WriteInodeNoBracket | WriteInodeLogWrap)) loggedUpdatesPresent = 1;
      inodeDirtyCount.fetch_sub(d);
      atimeDirty = 0;
      mtimeDirty = 0;
      const auto* h = reinterpret_cast<const InodeHeaderRec*>(buf->getDataP());
      {
        AVPHolder a;
        synchedFileSize = h->fileSize.geti();
        synchedFileModifiedSnapId = int32_t(h->fileModifiedSnapId.get());
        synchedFileModifiedSnapIdLsn = 0;
      }
      ThMutexHolder m(&static_cast<CacheObj*>(ofP)->objMutex);
      committedInodeFlags = flagsToMask(uint32_t(h->flags()));
    }
    if (bracket) {
      const Errno end = inodeLoggerP->endWrite(rc, (flags & WriteInodeLogWrap) ? 0 : 1);
      if (rc == E_OK) rc = end;
    }
    if (rc != E_STALE) break;
    // The flags changed on disk underneath: merged, then written again.
    rc = refreshInodeFlags(buf);
    if (rc != E_OK) break;
  }
  delete own;
  return rc;
}

Errno FileMetadata::writeInodeForLogWrap(Buffer* buf) {
  // The role held from its check to the write's end. Gone meanwhile, the
  // changes go to the new metanode as any other node's do, or stay dirty
  // for a later flush when none takes them. Another thread of this node
  // that holds it is not waited for (it may be waiting for this logger's
  // write): the write goes on, the role this node's while that holder
  // keeps it.
  OpenFile::MnodeWork how;
  const auto write = [this, buf] { return writeInode(buf, WriteInodeNoBracket | WriteInodeLogWrap); };
  const Errno rc = ofP->runAsMetanode(BECOMING_MN | ACTIVE_MN, &how, write);
  if (how == OpenFile::MnodeWorkRan) return rc;
  if (how == OpenFile::MnodeWorkRoleBusy) return write();
  if (inodeDirtyCount.load() == 0) return E_OK;
  const Errno put = mnPutInode();
  return put == E_NOT_METANODE ? Errno(E_OK) : put;
}

Errno FileMetadata::writeInodeForLogWrapCB(void* md, Buffer* scratch) {
  return static_cast<FileMetadata*>(md)->writeInodeForLogWrap(scratch);
}
