// A file's inode and its metanode: the take-over's merge of the disk's
// inode with this node's changes, the inode and the forced flags asked of
// a metanode on another node (which the metanode service carries), this
// node's inode changes sent to the metanode and merged there, and the
// inode's record address in its inode file.

#include <cstring>
#include <memory>

#include "fs/IndirectBlockFormat.h"
#include "inode/FileMetadata.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

MetanodeCalls metanodeCalls = {nullptr, nullptr};
Errno (*metanodePutInode)(OpenFile* f, NodeAddr metanode, const uint8_t* image, MnodeMergeReply* reply) = nullptr;
void (*takeOverMergedHook)(OpenFile* f) = nullptr;

Errno FileMetadata::MetaNodeBegin(int) {
  OpenFile* f = ofP;
  f->objMutex.acquire();
  // A revoke may have taken the role since the caller saw it could be
  // taken over: the address it recorded stays.
  if (f->mnodeStatusIs(NOT_MN)) {
    f->objMutex.release();
    return E_NOT_METANODE;
  }
  f->mnodeLk.updateMnodeAddrMutexHeld(NODE_LOOPBACK);
  const int32_t surrenders = f->mnodeLk.surrenders;
  mnodeChangeCount++;
  const bool merge = f->isInodeValid();
  f->objMutex.release();
  // The disk's inode with this node's changes merged: what the metanode
  // writes from now on.
  if (merge) {
    if (Errno rc = mergeInode()) return rc;
  }
  if (takeOverMergedHook != nullptr) takeOverMergedHook(f);
  StripeGroup* sg = stripeGroup();
  ThMutexHolder h(&f->objMutex);
  // The take-over holds its token only locally in ro: a revoke that gave
  // the role to another node meanwhile wins, so that the next take-over
  // merges what that node wrote.
  if (f->mnodeLk.surrenders != surrenders || !f->mnodeStatusIs(BECOMING_MN)) return E_NOT_METANODE;
  f->mnodeLk.updateMnodeAddrMutexHeld(sg != nullptr ? sg->myAddr : NodeAddr(NODE_UNKNOWN));
  return E_OK;
}

LLCachedRecAddr* FileMetadata::inodeRecFor(LLOpenFile* ifile) {
  LLCachedRecAddr* rec = &ofP->inodeRec;
  // The entry may still name the record of the file this object was.
  if (rec->llfP != nullptr && (rec->llfP != ifile || rec->recordNum != int32_t(inodeNumber())))
    rec->detach();
  inodeDAm = rec;
  return rec;
}

Errno FileMetadata::setInodeRecAddr(LLOpenFile* ifile, uint32_t cookie) {
  LLCachedRecAddr* rec = inodeRecFor(ifile);
  return ifile->setCachedRecAddr(int32_t(inodeNumber()), ifile->recordSize, cookie, rec);
}

Errno FileMetadata::mnGetInode(Inode* image) {
  OpenFile* f = ofP;
  if (panicked()) return E_PANIC;
  f->objMutex.acquire();
  const NodeAddr mn = f->mnodeLk.trustedMnodeAddr();
  const uint32_t changes = mnodeChangeCount;
  f->objMutex.release();
  auto reply = std::make_unique<MnodeInodeReply>();
  Errno rc = E_NOT_METANODE;
  if (mn != NODE_UNKNOWN && metanodeCalls.getInode != nullptr)
    rc = metanodeCalls.getInode(f, mn, reply.get());
  if (rc == E_OK) {
    memcpy(image, reply->image, MnodeInodeImageBytes);
    {
      AVPHolder avp;
      synchedFileSize = reply->synchedFileSize;
    }
    synchedFileModifiedSnapId = reply->synchedFileModifiedSnapId;
    assignedInodeFlags = reply->assignedInodeFlags & InodeHeaderRec::InodeFlagsMask;
    f->objMutex.acquire();
    if (mnodeChangeCount == changes) flushVersion = reply->flushVersion;
    f->objMutex.release();
    Errno err = E_OK;
    LLOpenFile* ifile = getSnapshotFileP(f->sgP, snapId(), 0, &err);
    if (ifile == nullptr) {
      rc = E_NOENT;
    } else {
      rc = setInodeRecAddr(ifile, 0);
    }
  }
  f->objMutex.acquire();
  if (rc != E_NOT_METANODE) f->mnodeLk.sawOtherMnode = 0;
  f->objMutex.release();
  return rc;
}

Errno FileMetadata::mnForceInodeFlags(uint32_t mask, unsigned on) {
  OpenFile* f = ofP;
  if (panicked()) return E_PANIC;
  f->objMutex.acquire();
  const bool client = f->mnodeStatusIs(NOT_MN) != 0;
  const NodeAddr mn = f->mnodeLk.trustedMnodeAddr();
  f->objMutex.release();
  if (!client) return E_NOT_METANODE;
  Errno rc = E_NOT_METANODE;
  if (mn != NODE_UNKNOWN && metanodeCalls.forceInodeFlags != nullptr)
    rc = metanodeCalls.forceInodeFlags(f, mn, mask & InodeHeaderRec::InodeFlagsMask, on);
  f->objMutex.acquire();
  if (rc != E_NOT_METANODE) f->mnodeLk.sawOtherMnode = 0;
  f->objMutex.release();
  return rc;
}

Errno FileMetadata::mnPutInode() {
  OpenFile* f = ofP;
  if (panicked()) return E_PANIC;
  f->objMutex.acquire();
  const bool client = f->mnodeStatusIs(NOT_MN) != 0;
  const NodeAddr mn = f->mnodeLk.trustedMnodeAddr();
  const uint32_t changes = mnodeChangeCount;
  f->objMutex.release();
  if (!client) return E_NOT_METANODE;
  // Counted before the image is taken: a change made while the put is out
  // stays dirty.
  const uint32_t sent = inodeDirtyCount.load();
  uint8_t image[MnodeInodeImageBytes] = {};
  copyInodeHeader(image, 0);
  MnodeMergeReply reply{};
  Errno rc = E_NOT_METANODE;
  if (metanodePutInode != nullptr) rc = metanodePutInode(f, mn, image, &reply);
  if (rc == E_OK) {
    {
      AVPHolder avp;
      synchedFileSize = reply.synchedFileSize;
    }
    f->objMutex.acquire();
    // A reply begun before a take-over or a failure leaves the versions
    // that it reset.
    if (mnodeChangeCount == changes) {
      inodeUpdateVersion = reply.flushVersionBefore;
      flushVersion = reply.flushVersionAfter;
    }
    uint32_t now = inodeDirtyCount.load();
    while (!inodeDirtyCount.compare_exchange_weak(now, now > sent ? now - sent : 0)) {
    }
    atimeDirty = 0;
    mtimeDirty = 0;
    f->objMutex.release();
  }
  f->objMutex.acquire();
  if (rc != E_NOT_METANODE) f->mnodeLk.sawOtherMnode = 0;
  f->objMutex.release();
  return rc;
}

namespace {

// Another node's image as a header of the cached file: 235 when the
// cached inode is not valid; 22 for an image of another status or
// generation, or of a deleted inode.
Errno headerOfCachedFile(FileMetadata* m, const uint8_t* image, CachedInodeHeader* got) {
  StripeGroup* sg = m->stripeGroup();
  if (sg == nullptr || !m->ofP->isInodeValid()) return E_NOT_METANODE;
  got->copyToInodeHeader(image, sg->sgDesc.diskAddrSize);
  if (got->status() == InodeDeleted || got->status() != m->inode.status() ||
      !generationMatches(got->generation, m->inode.generation))
    return E_INVAL;
  return E_OK;
}

}  // namespace

Errno FileMetadata::mnUpdateInode(const uint8_t* image) {
  CachedInodeHeader got{};
  if (Errno rc = headerOfCachedFile(this, image, &got)) return rc;
  inode.blockCodeFlags |= got.blockCodeFlags & InodeHeaderRec::InodeFlagsMask;
  if (got.indirectionLevel() > inode.indirectionLevel())
    inode.levelStatus = uint8_t((got.levelStatus & ~InodeHeaderRec::InodeStatusMask) |
                                (inode.levelStatus & InodeHeaderRec::InodeStatusMask));
  if (got.fileModifiedSnapId > inode.fileModifiedSnapId) inode.fileModifiedSnapId = got.fileModifiedSnapId;
  inode.lastBlockSubblocks = got.lastBlockSubblocks;
  fragmentSubblocks = got.lastBlockSubblocks;
  {
    AVPHolder avp;
    inode.nFullBlocks = got.nFullBlocks;
  }
  if (got.fileSize > 0 && dataBytesPerFileBlock > 0)
    setFileSizeIfBigger(got.fileSize, (got.fileSize - 1) / dataBytesPerFileBlock, 0);
  // Later times only, and nothing to send back for them.
  constexpr int OnlyLater = 8, NoBookkeeping = 16;
  setTimes(SetAtime | OnlyLater | NoBookkeeping, &got.atime);
  setTimes(SetMtime | OnlyLater | NoBookkeeping, &got.mtime);
  setTimes(SetCtime | OnlyLater | NoBookkeeping, &got.ctime);
  return E_OK;
}

Errno FileMetadata::mhPutInode(const uint8_t* image) {
  OpenFile* f = ofP;
  StripeGroup* sg = stripeGroup();
  CachedInodeHeader got{};
  if (Errno rc = headerOfCachedFile(this, image, &got)) return rc;
  if (!isSnapshotFile() && inodeCopyDue())
    if (Errno rc = verifyInodeWasCopied()) return rc;
  if (!sg->skipsAtimeUpdates()) setTimes(SetAtime | 8, &got.atime);
  setTimes(SetMtime | 8, &got.mtime);
  setTimes(SetCtime | 8, &got.ctime);
  if (got.fileModifiedSnapId > inode.fileModifiedSnapId) updateFileModifiedSnapId();
  if (Errno rc = raiseSizeAsMetanode(got.fileSize)) return rc;
  // What the kernel side keeps of the file's attributes is stale now.
  (void)kxUpdateOSNode(f, 0);
  return E_OK;
}

Errno FileMetadata::raiseSizeAsMetanode(int64_t size) {
  int64_t cachedSize = 0;
  int64_t capacity = INT64_MAX;
  {
    AVPHolder avp;
    cachedSize = inode.fileSize;
    capacity = IndGeometry{inode.indirectionLevel(), dataPtrsPerInode, indPtrsPerInode, dataBlocksPerIndirectBlock,
                           indPtrsPerIndirectBlock}
                   .capacity();
  }
  if (size <= 0 || size <= cachedSize || dataBytesPerFileBlock <= 0) return E_OK;
  const int64_t last = (size - 1) / dataBytesPerFileBlock;
  // The tree reaches the new last block before the size names it.
  if (last >= capacity)
    if (Errno rc = intendModifyIndirect(last, 1)) return rc;
  setFileSizeIfBigger(size, last, 1);
  return E_OK;
}
