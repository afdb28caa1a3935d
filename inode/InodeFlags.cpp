// The five problem flags of an inode: put on disk at once when set (the
// whole inode or only its flag byte, on the metanode; else asked of the
// metanode), merged from disk before a write, cleared after a truncation,
// and a failure to record a missed replica turned into a panic.
//
// Each flag is kept three times: in the cached inode (byte-10 bits), in
// assignedInodeFlags (set or learned here) and in committedInodeFlags (known
// on disk), the two masks in the reverse bit order. The three change under
// the file's mutex; the shared inode I/O buffer under InodeIOBufMutex.

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/fserrlog.h"
#include "fs/inodcksm.h"
#include "log/LogFile.h"
#include "log/UpdateLogger.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

// Bit i of one form is bit 4 - i of the other.
uint32_t reverse5(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 5; i++)
    if (v & (1u << i)) r |= 1u << (4 - i);
  return r;
}

RankedMutex<RankCacheObj>& fileMutex(OpenFile* f) { return static_cast<CacheObj*>(f)->objMutex; }

// Generations in stored form: when either has its high half zero only the
// low halves are compared.
bool sameGeneration(uint32_t storedA, uint32_t storedB) {
  const uint32_t a = getBE32(reinterpret_cast<const uint8_t*>(&storedA));
  const uint32_t b = getBE32(reinterpret_cast<const uint8_t*>(&storedB));
  if ((a >> 16) == 0 || (b >> 16) == 0) return (a & 0xFFFF) == (b & 0xFFFF);
  return a == b;
}

}  // namespace

uint32_t FileMetadata::flagsToMask(uint32_t inodeFlags) { return reverse5(inodeFlags & InodeMaskAll); }
uint32_t FileMetadata::maskToFlags(uint32_t mask) { return reverse5(mask & InodeMaskAll); }

void FileMetadata::clearInodeFlags() {
  inode.blockCodeFlags &= uint8_t(~InodeHeaderRec::InodeFlagsMask);
  assignedInodeFlags &= ~uint32_t(InodeMaskAll);
  committedInodeFlags &= ~uint32_t(InodeMaskAll);
  if (inodeDAm != nullptr) inodeDAm->outOfBandUpdate = 0;
}

int FileMetadata::resetInodeFlagsAfterTrunc() {
  int64_t size;
  {
    AVPHolder a;
    size = inode.fileSize;
  }
  {
    ThMutexHolder h(&fileMutex(ofP));
    const uint8_t flags = inode.blockCodeFlags & InodeHeaderRec::InodeFlagsMask;
    if (size == 0) {
      if (flags == 0) return 0;
      clearInodeFlags();
    } else {
      if (inode.indirectionLevel() > InodeLevelDirect || (flags & InodeFlagMetaUpdateMiss) == 0) return 0;
      inode.blockCodeFlags &= uint8_t(~InodeFlagMetaUpdateMiss);
      assignedInodeFlags &= ~uint32_t(InodeMaskMetaUpdateMiss);
      committedInodeFlags &= ~uint32_t(InodeMaskMetaUpdateMiss);
    }
  }
  setInodeDirtyAndVerify(1);
  return 1;
}

Errno FileMetadata::forceInodeFlags(uint32_t mask, unsigned second, unsigned mayWriteInode) {
  mask &= InodeMaskAll;
  const uint8_t bits = uint8_t(maskToFlags(mask));
  RankedMutex<RankCacheObj>& mu = fileMutex(ofP);
  for (;;) {
    {
      ThMutexHolder h(&mu);
      if ((inode.blockCodeFlags & bits) == bits && (assignedInodeFlags & mask) == mask &&
          (committedInodeFlags & mask) == mask)
        return E_OK;
      inode.blockCodeFlags |= bits;
      assignedInodeFlags |= mask;
    }
    if (!ofP->mnodeStatusIs(NOT_MN)) {
      // The role held from its check to the write's end; gone meanwhile,
      // the flags go to the new metanode. Another thread of this node that
      // holds it is not waited for (it may wait for the flush flag or the
      // inode logger's write that this thread's caller holds): the write
      // goes on, the role this node's while that holder keeps it.
      OpenFile::MnodeWork how;
      const Errno rc = ofP->runAsMetanode(BECOMING_MN | ACTIVE_MN, &how, [this, mask, second, mayWriteInode] {
        return forceFlagsAsMetanode(mask, second, mayWriteInode);
      });
      if (how == OpenFile::MnodeWorkRan) return rc;
      if (how == OpenFile::MnodeWorkRoleBusy) return forceFlagsAsMetanode(mask, second, mayWriteInode);
      continue;
    }
    const Errno rc = forceFlagsAtMetanode(mask, second);
    if (rc != E_AGAIN) return rc;
  }
}

Errno FileMetadata::forceFlagsAsMetanode(uint32_t mask, unsigned second, unsigned mayWriteInode) {
  const uint8_t bits = uint8_t(maskToFlags(mask));
  RankedMutex<RankCacheObj>& mu = fileMutex(ofP);
  {
    ThMutexHolder h(&mu);
    if ((committedInodeFlags & mask) == mask) return E_OK;
  }
  StripeGroup* sg = stripeGroup();
  const int inodeSize = sg->sgDesc.inodeSize;
  Buffer* own = nullptr;
  if (second == 0 && (mask & (InodeMaskDataUpdateMiss | InodeMaskMetaUpdateMiss)) == 0) {
    own = Buffer::newBuffer(inodeSize, BufInode);
    if (own == nullptr) return E_NOMEM;
  }
  LogFile* lf = sg->lfP;
  const uint32_t ino = inodeNumber();
  bool bracket = false;
  Errno rc = E_OK;
  if (lf != nullptr) {
    rc = inodeLoggerP->beginWrite(lf, FileInodeBlock, int(ino), second == 0 ? 1 : 0, 0, inodeDAm,
                                  nullptr, inodeDAm != nullptr ? inodeDAm->nSectors : 0);
    if (rc != E_OK) {
      delete own;
      return rc;
    }
    bracket = true;
    loggedUpdatesPresent = 1;
  }
  Buffer* buf = own;
  if (buf == nullptr) {
    InodeIOBufMutex->acquire();
    buf = InodeIOBufP;
  }
  bool wholeInode = false;
  bool committed;
  {
    ThMutexHolder h(&mu);
    committed = (committedInodeFlags & mask) == mask;
  }
  if (!committed) {
    const UpdateLogger& lg = *inodeLoggerP;
    if (ofP->mnodeStatusIs(ACTIVE_MN) && lf != nullptr &&
        ((second && mayWriteInode) ||
         (lg.lastUpdateLsn > lg.doneLsn && lg.lastUpdateLsn >= lf->getTail()))) {
      wholeInode = true;
      rc = writeInode(buf, WriteInodeNoBracket | WriteInodeLogWrap);
    } else {
      rc = rewriteFlagByte(buf, bits);
    }
  }
  if (own == nullptr)
    InodeIOBufMutex->release();
  else
    delete own;
  if (bracket) {
    const Errno end = inodeLoggerP->endWrite(rc != E_OK ? rc : wholeInode ? E_OK : E_ALREADY, 1);
    if (rc == E_OK && end != E_OK && end != E_ALREADY) rc = end;
  }
  return rc;
}

Errno FileMetadata::rewriteFlagByte(Buffer* buf, uint8_t bits) {
  LLOpenFile* file = inodeFile();
  if (file == nullptr) return E_SNAP_INODE_FILE;
  StripeGroup* sg = stripeGroup();
  const int inodeSize = sg->sgDesc.inodeSize;
  const uint32_t ino = inodeNumber();
  Errno rc = file->readInodeRecord(int32_t(ino), buf, 0, 1, inodeDAm);
  if (rc != E_OK) return rc;
  auto* h = reinterpret_cast<InodeHeaderRec*>(buf->getDataP());
  uint32_t stored;
  memcpy(&stored, h->generation.b, sizeof stored);
  if (!sameGeneration(stored, inode.generation)) {
    // The record holds another file: its flags are not this file's.
    LogFSError(FSErrInodeRecord, sg->volumeName(), "4 444 v", ino, getBE32(h->generation.b),
               getBE32(reinterpret_cast<const uint8_t*>(&inode.generation)), uint32_t(snapId()),
               buf->getDataP(), uint32_t(inodeSize));
    return E_METADATA;
  }
  h->blockCodeFlags |= bits;
  h->checksum.set(Inode::checksumOf(h, inodeSize));
  rc = file->writeRecord(int32_t(ino), buf, inodeSize, inodeDAm, nullptr, FileInodeBlock, 0);
  if (rc != E_OK) return rc;
  ThMutexHolder m(&fileMutex(ofP));
  committedInodeFlags = flagsToMask(uint32_t(h->flags()));
  return E_OK;
}

Errno FileMetadata::refreshInodeFlags(Buffer* buf) {
  LLOpenFile* file = inodeFile();
  if (file == nullptr) return E_SNAP_INODE_FILE;
  Buffer* own = nullptr;
  if (buf == nullptr) {
    own = buf = Buffer::newBuffer(stripeGroup()->sgDesc.inodeSize, BufInode);
    if (buf == nullptr) return E_NOMEM;
  }
  const Errno rc = file->readInodeRecord(int32_t(inodeNumber()), buf, 0, 1, inodeDAm);
  if (rc == E_OK) {
    const auto* h = reinterpret_cast<const InodeHeaderRec*>(buf->getDataP());
    ThMutexHolder m(&fileMutex(ofP));
    inode.blockCodeFlags |= uint8_t(h->flags());
    assignedInodeFlags = flagsToMask(inode.blockCodeFlags);
  }
  delete own;
  return rc;
}

Errno FileMetadata::logMissingUpdate(uint32_t mask, unsigned second) {
  LOGASSERT(ofP->isInodeValid());
  const Errno rc = forceInodeFlags(mask, second, 1);
  if (rc == E_OK) return E_OK;
  StripeGroup* sg = stripeGroup();
  sg->SGPanic(__FILE__, __LINE__, rc, rc, 0);
  return E_PANIC;
}

Errno FileMetadata::forceFlagsAtMetanode(uint32_t mask, unsigned) {
  // The metanode sets them (a force never clears one).
  const Errno rc = mnForceInodeFlags(mask, 1);
  if (rc == E_OK) {
    ThMutexHolder h(&fileMutex(ofP));
    committedInodeFlags |= mask;
    return E_OK;
  }
  if (rc != E_NOT_METANODE) return rc;
  // Nobody to ask: this node takes the role and forces them itself.
  if (Errno t = ofP->mnodeLk.tryToBecomeMnode(lmWW, 8)) return t;
  return E_AGAIN;
}
