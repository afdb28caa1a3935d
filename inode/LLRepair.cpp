// The manager's changes of a system file outside the normal update path,
// made known to every mounting node: the file's inode read again here and
// sent with the addresses of the blocks concerned (message 2), so that
// every node rebuilds its cache of the file's tree and re-points its cached
// record addresses; and the repair of the file's replicas, node by node of
// its tree, each batch of pointers changed under a record lock held on
// every mounting node and announced with message 0.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "bufmgr/Buffer.h"
#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "disk/Buffer.h"
#include "fs/fileAlloc.h"
#include "fs/inodcksm.h"
#include "log/LogFile.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "inode/ReplicaRepair.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

// Changes a system file's metadata from the manager's side in two ways and makes the result known
// to the nodes that mount the file system. updateOrInvalidateMetadata reloads the inode and the
// tree cache under the update lock and sends the inode image with block addresses. repairFile
// drives one LLRepairRun: setup, the block of inode 0, then a walk that takes the tree level by
// level from the leaves up and cuts each node's pointers into batches. A batch copies contents
// first, then writes the node, then tells the nodes, and only then frees old replicas. What a run
// holds at the moment is kept in its members, so finish can give it back after an error at any
// step.
int LLOpenFile::getLLMigrateRange(int64_t* first, int64_t* end) const {
  // An empty range (both ends equal, as the fields start out) answers 0 and leaves the two outputs
  // untouched, so callers may read them only after a 1.
  if (migratingBlockEnd <= migratingBlockBgn) return 0;
  *first = migratingBlockBgn;
  *end = migratingBlockEnd;
  return 1;
}

// Runs in a fixed order: reload the inode, look up the addresses through the rebuilt tree,
// re-point this node's cached records, drop the range lock here, then send. The update lock is
// held from before the reload until the replies are in, and every return after it is taken has to
// release it.
Errno LLOpenFile::updateOrInvalidateMetadata(uint32_t flags, int64_t first, int64_t end) {
  constexpr int Room = StripeGroup::SGMaxMountDests + 1;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[Room]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[Room]);
  const int n = (flags & LLUpdListsAddrs) ? int(end - first) : 0;
  // getBlockAddrs gives back a single index for the whole list, and the message has one field for
  // it, so the range must stay shorter than one indirect block's worth of data blocks.
  if (flags & LLUpdListsAddrs) LOGASSERT(n > 0 && n < dataBlocksPerIndirectBlock);
  // The extra element keeps the array from having length zero when no addresses are listed.
  std::unique_ptr<LLAddrUpdate[]> list(new (std::nothrow) LLAddrUpdate[size_t(n) + 1]);
  if (dests == nullptr || replies == nullptr || list == nullptr) return E_NOMEM;
  updateLockAcquire();
  Errno rc;
  {
    // The inode buffer and the tree cache built from it change under one hold of indCacheMutex, so
    // no holder of that mutex meets the new inode with the old cache. The scope ends before
    // rangeLockMutex is taken further down, as the lock order demands.
    ThMutexHolder h(&indCacheMutex);
    int32_t inodeSize = sgDescP->inodeSize;
    // As open reads it; the record's address is not kept.
    rc = inodeNum == INODENUM_INODE_FILE
             ? sgP->readRepDA(llInode0DA, sgDescP->sectorsPerInode, inodeBufP, 1,
                              Inode::validateInodeCB, &inodeSize)
             : inode0FileP->readRecord(inodeNum, inodeBufP, 0, inodeSize, Inode::validateInodeCB,
                                       &inodeSize, nullptr);
    if (rc == E_OK) initIndCache();
  }
  // The cache was not rebuilt, and the buffer may already have been overwritten by the failed
  // read, so the file system is panicked rather than left running on the two.
  if (rc != E_OK) {
    sgP->SGPanic(__FILE__, __LINE__, rc, rc, 0);
    updateLockRelease();
    return rc;
  }
  int64_t index = 0;
  if (n > 0) {
    rc = getBlockAddrs(first, &index, n, list.get());
    if (rc != E_OK) {
      sgP->SGPanic(__FILE__, __LINE__, rc, rc, 0);
      updateLockRelease();
      return rc;
    }
  }
  {
    ThMutexHolder h(&rangeLockMutex);
    if (lockRangeNode != NODE_NONE) {
      // Must come before LocalUnlock: the cached record addresses are re-pointed while the range
      // lock still covers them, and after the unlock readers may use them again.
      if (n > 0) updateCachedRecAddrs(index, n, list.get());
      LocalUnlock(lockRangeNode, -1, nullptr, 0);
    }
  }
  ClusterConfiguration* cc = sgP->clusterCfg();
  int nDests = 0;
  if (cc != nullptr && sgP->getMountDests(dests.get(), &nDests) == E_OK && nDests > 0) {
    LLMsgFailureUpdate m{};
    m.hdr.sgId[0] = sgP->id.words[0];
    m.hdr.sgId[1] = sgP->id.words[1];
    m.hdr.snapId = uint32_t(snapId);
    m.hdr.inodeNum = inodeNum;
    m.indIndex = index;
    m.nUpdates = uint32_t(n);
    m.inodeLength = uint32_t(sgDescP->inodeSize);
    uint32_t trailer = flags;
    // The payload goes out as length and pointer pairs closed by -1: message, inode image, the
    // address list if there is one, and the flags as a trailer. The list pair is left out when n
    // is 0, so the receiver has to go by nUpdates to find the trailer.
    const int failures =
        n > 0 ? zvcSendVa(cc, zvcServiceVersion(LL_SERVICE, LL_VERSION), llMsgFailureUpdate, nDests,
                          dests.get(), replies.get(), nullptr, int(sizeof m), &m,
                          int(m.inodeLength), inodeP, n * int(sizeof(LLAddrUpdate)), list.get(),
                          int(sizeof trailer), &trailer, -1)
              : zvcSendVa(cc, zvcServiceVersion(LL_SERVICE, LL_VERSION), llMsgFailureUpdate, nDests,
                          dests.get(), replies.get(), nullptr, int(sizeof m), &m,
                          int(m.inodeLength), inodeP, int(sizeof trailer), &trailer, -1);
    // The replies are judged before zvcFreeReplyData lets their data go. With no destinations rc
    // is still E_OK from the steps above.
    rc = panicOnRefusal(failures, nDests, replies.get());
    zvcFreeReplyData(nDests, replies.get());
  }
  updateLockRelease();
  return rc;
}

namespace {

// Also the size of the arrays in RepairBatch and of the entry list in tellNodes, so no batch may
// grow beyond it.
constexpr int BatchMax = 16;
constexpr int64_t BatchBytes = 1 << 20;
constexpr int ProgressMsgSet = 8;
constexpr int ProgressMsgNumber = 77;
constexpr int ProgressSeconds = 2;
// The repair of the block that holds inode 0.
constexpr int RepairKindInode0 = 3;

void systemClock(HiResTime* now) { kxGetTimeOfDay(now); }

// One progress line on the caller's command connection (none: -1).
void progressLine(int console, int percent) {
  // A caller without a connection gets no output, but progress still records the percentage for
  // it.
  if (console < 0) return;
  char when[64];
  (void)cprintf(console, ProgressMsgSet, ProgressMsgNumber, " %3d %% complete on %s\n", percent,
                consoleTime(when));
}

// One node's pointers under repair: per entry the child's slot, its old
// address and what PrepareRepair made of it.
struct RepairBatch {
  // Entries 0 to n-1 are in use, in ascending slot order, which processBatch relies on to take its
  // block range from the first and the last. changes counts the entries whose address differs from
  // the old one; lsn is the highest log position any of their allocations returned.
  int n = 0;
  int changes = 0;
  int64_t lsn = 0;
  int slot[BatchMax] = {};
  // newDA is what the pointer will hold, copyDA the replicas that must be written, allocDA the
  // space to give back if the batch fails, and freeDA the space to give back once it has
  // succeeded.
  fsDiskAddr oldDA[BatchMax], newDA[BatchMax], copyDA[BatchMax], allocDA[BatchMax],
      freeDA[BatchMax];
};

}  // namespace

// Both clock readings of the progress lines go through this pointer, so a replacement decides when
// a line is due.
LLRepairClock llRepairClockP = systemClock;

// Rounds 1 MiB divided by the block size to the nearest whole number, then clamps it to 1..16. For
// 256 KiB blocks (131072 + 1048576) / 262144 gives 4; for 16 KiB blocks 64 is cut to 16; for 16
// MiB blocks 0 is raised to 1. A size of zero or less gives 1, which also avoids the division.
int llRepairBatchBlocks(int32_t bytes) {
  if (bytes <= 0) return 1;
  const int64_t n = (int64_t(bytes) / 2 + BatchBytes) / bytes;
  return int(n < 1 ? 1 : n > BatchMax ? BatchMax : n);
}

namespace {

// One run of LLOpenFile::repairFile: what its end gives back.
class LLRepairRun {
 public:
  LLRepairRun(LLOpenFile* f, int flags, const LLOpenFile::LLRepairHelpers& helpers,
              unsigned* brokenAddr)
      : f_(f), sg_(f->sgP), flags_(flags), helpers_(helpers), brokenAddr_(brokenAddr) {}

  // Allocates everything the run needs in memory up front, so that the walk itself does not fail
  // on these buffers halfway through.
  Errno setup() {
    batch_.reset(new (std::nothrow) RepairBatch);
    // The pointer copy serves both the pseudo-indirect block in the inode and real indirect
    // blocks, hence the larger of the two slot counts.
    const size_t ptrBytes =
        size_t(std::max(f_->slotsPerInode(), f_->slotsPerIndBlock())) * size_t(f_->addrWidth());
    ptrs_.reset(new (std::nothrow) char[ptrBytes]);
    ptrBytes_ = ptrBytes;
    // One buffer carries data blocks and indirect blocks in turn, so it is sized for the larger.
    const int32_t bytes = std::max(f_->dataBytesPerFileBlock, f_->sgDescP->indirectBlockSize);
    scratch_.reset(Buffer::newBuffer(bytes, BufLLData));
    if (batch_ == nullptr || ptrs_ == nullptr || scratch_ == nullptr) return E_NOMEM;
    const StripeGroupDesc& d = *f_->sgDescP;
    // The replica count aimed at never exceeds what the inode allows for either metadata or data,
    // whatever the file system's default says.
    target_ = std::min({int(d.defaultMetadataReplicas), int(f_->hdr()->maxMetadataReplicas),
                        int(f_->hdr()->maxDataReplicas)});
    return E_OK;
  }

  Errno repairInode0Block();
  Errno walk(int fileIndex, int nFiles, int* lastPct, int console);
  // The end on every path: what is still held given back.
  void finish(Errno rc);
  Errno worst() const { return worst_; }
  bool inodeChanged() const { return changed_; }
  int target() const { return target_; }

 private:
  Errno node(int lev, indBlockDesc* d);
  Errno processBatch(int lev, int64_t x, bool pseudo, const fsDiskAddr& nodeDA);
  Errno copyChild(int lev, int i, int64_t child);
  Errno writeNode(int lev, int64_t x);
  Errno tellNodes(int lev, int64_t x);
  void freeUnused();
  void progress(int fileIndex, int nFiles, int* lastPct, int console);
  // How many records of block b are to be checked. With 130 records at 64 per block, blocks 0 and
  // 1 give 64, block 2 gives 2 and block 3 gives 0. Without a record count lastRecBlock_ stays -1
  // and the answer is 0 throughout.
  uint32_t recordsIn(int64_t b) const {
    if (lastRecBlock_ < 0 || b > lastRecBlock_) return 0;
    return b < lastRecBlock_ ? uint32_t(f_->recordsPerBlock) : lastRecCount_;
  }

  LLOpenFile* f_;
  StripeGroup* sg_;
  const int flags_;
  const LLOpenFile::LLRepairHelpers& helpers_;
  unsigned* brokenAddr_;
  std::unique_ptr<RepairBatch> batch_;
  std::unique_ptr<char[]> ptrs_;
  size_t ptrBytes_ = 0;
  std::unique_ptr<Buffer> scratch_;
  int target_ = 1;
  Errno worst_ = E_OK;
  bool changed_ = false;
  // The node descriptor currently held by the run. It must be cleared whenever the descriptor is
  // released, or finish would release it a second time.
  indBlockDesc* held_ = nullptr;
  bool rangeLocked_ = false;
  unsigned range_[2] = {};
  // Log space reserved but not yet used by a write. reservedType_ must name the same type as the
  // reservation, since finish passes it back.
  bool reserved_ = false;
  DiskBlockType reservedType_ = LLInodeBlock;
  int64_t lastRecBlock_ = -1;
  uint32_t lastRecCount_ = 0;
  int64_t total_ = 0;
  int64_t done_ = 0;
  HiResTime lastLine_;
  // A snapshot's inode file whose block 0 this batch copied: its old
  // address, given back to llInode0DA unless the descriptor took the new.
  bool snapBlock0_ = false;
  RepDiskAddr oldInode0DA_;
  // Progress: the file's part of the caller's work.
  int fileIndex_ = 0, nFiles_ = 1;
  int* lastPct_ = nullptr;
  int console_ = -1;
};

// Concerns only the live inode file; any other file returns at once. The block of inode 0 is found
// through the descriptor and not through a tree pointer, so it is moved here: copy written,
// descriptor changed and broadcast, old replicas freed.
Errno LLRepairRun::repairInode0Block() {
  if (f_->inodeNum != INODENUM_INODE_FILE || f_->snapId != SNAPID_ROOT) return E_OK;
  fsDiskAddr old;
  static_cast<RepDiskAddr&>(old) = f_->llInode0DA;
  old.nSubblocks = 1;
  fsDiskAddr newDA, copyDA, allocDA, freeDA;
  FileAllocator* alloc = f_->metadataAllocP;
  long long lsn = 0;
  Errno prep = PrepareRepair(sg_, flags_, RepairKindInode0, old, target_, 1, newDA, copyDA, allocDA,
                             freeDA, &alloc, &lsn, nullptr);
  // Translated before the fatal check, so that a lost inode 0 is judged and reported as this error
  // and not as ordinary lost data.
  if (prep == E_DATA_LOST) prep = E_SNAP_INODE_FILE;
  if (IsFatalRepairError(flags_, prep, &worst_)) return prep;
  auto giveBack = [&](const fsDiskAddr& a) {
    if (a.nReplicas > 0 && f_->allocP != nullptr) (void)f_->allocP->dealloc(a, -1, 0);
  };
  if (newDA.isBroken() && brokenAddr_ != nullptr) *brokenAddr_ = 1;
  if (copyDA.nReplicas > 0) {
    // The allocation must be on the log before the descriptor can name the new replicas. If the
    // force fails nothing refers to them yet, so they go straight back.
    if (LogFile* lf = sg_->lfP; lf != nullptr && lsn > 0) {
      ThMutexHolder h(&lf->mutex);
      if (Errno rc = lf->forceHaveLock(lsn)) {
        giveBack(allocDA);
        return rc;
      }
    }
    // The image with the pointers as the tree holds them now.
    memcpy(Inode::getVar(f_->inodeP, f_->addrWidth()), f_->pseudoPtrs(),
           size_t(f_->slotsPerInode()) * size_t(f_->addrWidth()));
    Errno rc = sg_->writeRepDA(copyDA, f_->sgDescP->sectorsPerInode, f_->inodeBufP, 4);
    if (rc == E_DISK_DOWN) rc = E_OK;
    // Accepted only when some replica of the new address was not among those written and so keeps
    // the contents. With two new replicas and one to copy the error is dropped; with two to copy
    // it stands.
    if (rc == E_TOO_MANY_UNAVAIL && copyDA.nReplicas < newDA.nReplicas) rc = E_OK;
    if (rc != E_OK) {
      giveBack(allocDA);
      return rc;
    }
  }
  if (!newDA.compAddr(old)) {
    {
      // Both places that name inode 0's address change under one hold of descMutex. From here on
      // the new replicas are in use, so a failing broadcast does not give them back.
      ThMutexHolder h(&sg_->descMutex);
      f_->llInode0DA = newDA;
      f_->sgDescP->inode0Addr = newDA;
    }
    if (Errno rc = sg_->writeSGDescAndBcast(0)) return rc;
  }
  // Inode 0 lies at the start of the file's block 0: a replica they share
  // goes with the block's own repair, which frees it whole.
  RepDiskAddr block0;
  if (freeDA.nReplicas > 0 && f_->getBlockAddr(0, &block0, GbaMayWait) == E_OK) {
    fsDiskAddr own;
    own.nSubblocks = freeDA.nSubblocks;
    // Suppose the replicas to free are A and B and block 0 still uses A: only B is freed here.
    // Freeing A as well would release space that block 0 still names.
    for (int r = 0; r < freeDA.nReplicas; r++) {
      bool shared = false;
      for (int k = 0; k < block0.nReplicas && !shared; k++)
        shared = SameReplica(freeDA.addrs[r], block0.addrs[k]);
      if (!shared) own.append(freeDA.addrs[r]);
    }
    freeDA = own;
  }
  giveBack(freeDA);
  return E_OK;
}

// Goes bottom up: the pointers in a lower node are settled before the node itself is copied as a
// child of the next level. Returns at the first fatal error and leaves finish to clean up.
Errno LLRepairRun::walk(int fileIndex, int nFiles, int* lastPct, int console) {
  fileIndex_ = fileIndex;
  nFiles_ = nFiles;
  lastPct_ = lastPct;
  console_ = console;
  LOGASSERT(f_->recordsPerBlock > 0 && f_->recordSectors > 0);
  if (helpers_.nRecords > 0) {
    // The subtraction of 1 keeps a full last block full: 128 records at 64 per block give last
    // block 1 with 64 records, not block 2 with none.
    lastRecBlock_ = int64_t(helpers_.nRecords - 1) / f_->recordsPerBlock;
    lastRecCount_ = helpers_.nRecords - uint32_t(lastRecBlock_ * f_->recordsPerBlock);
  }
  LOGASSERT(f_->fileSize() > 0);
  const IndGeometry g = f_->geometry();
  const int L = f_->level();
  const int64_t B = f_->dataBytesPerFileBlock;
  // Counts the blocks that pointers lead to. 1000 data blocks under leaf nodes of 100 pointers,
  // with one level above, give 1000 + 10 = 1010. The block at the top level is nobody's child and
  // is not counted.
  int64_t count = (f_->fileSize() + B - 1) / B;
  total_ = count;
  for (int lev = INDLEV_LEAF; lev < L; lev++) {
    const int64_t fan = g.indFanout(lev);
    count = (count + fan - 1) / fan;
    total_ += count;
  }
  llRepairClockP(&lastLine_);
  for (int lev = INDLEV_LEAF; lev <= L; lev++) {
    for (int64_t next = 0;;) {
      indBlockDesc* d = nullptr;
      // A null descriptor, not an error, marks the end of the level.
      if (Errno rc = f_->accessNextIndBlock(lev, next, 1, &d)) return rc;
      if (d == nullptr) break;
      held_ = d;
      // Read before node() runs, because node() releases the descriptor.
      next = d->getIndex() + 1;
      if (Errno rc = node(lev, d)) return rc;
    }
  }
  return E_OK;
}

// The node held in held_: its pointers copied, the node let go, each child
// with disk space prepared and the batches processed.
Errno LLRepairRun::node(int lev, indBlockDesc* d) {
  // The buffer may have been given up since the descriptor was last used, so the contents are made
  // valid before they are copied.
  if (Errno rc = f_->makeIndBufferValid(d)) return rc;
  const int64_t x = d->getIndex();
  const bool pseudo = d == f_->pseudoIbdP;
  const fsDiskAddr nodeDA = d->assignedIndDA;
  const int slots = pseudo ? f_->slotsPerInode() : f_->slotsPerIndBlock();
  memcpy(ptrs_.get(), d->bufferP->getDataP() + IndirectBlockHeaderLen,
         std::min(ptrBytes_, size_t(slots) * size_t(f_->addrWidth())));
  // The node is let go before any disk space is prepared or contents copied. From here the work is
  // done on the copy in ptrs_, and writeNode looks the node up again.
  f_->releaseDesc(d);
  held_ = nullptr;
  const IndGeometry g = f_->geometry();
  const int fan = g.indFanout(lev);
  const int reps = lev == INDLEV_LEAF ? f_->dataReplicas : f_->metaReplicas;
  const int width = f_->addrWidth();
  const int childSubblocks =
      lev == INDLEV_LEAF ? f_->subblocksPerFileBlock : f_->sgDescP->subblocksPerIndBlock;
  const int batchMax = lev == INDLEV_LEAF ? llRepairBatchBlocks(f_->dataBytesPerFileBlock) : BatchMax;
  // Decodes slot s of the copied pointers. A slot without disk space gets a subblock count of 0.
  auto child = [&](int s) {
    fsDiskAddr a;
    static_cast<RepDiskAddr&>(a).getFromArray(ptrs_.get(), s, reps, width);
    a.nSubblocks = uint8_t(a.isOK() ? childSubblocks : 0);
    return a;
  };
  RepairBatch& b = *batch_;
  int run = 0;
  for (int s = 0; s < fan; s++) {
    const fsDiskAddr old = child(s);
    if (old.isOK()) {
      done_++;
      // Length of the unbroken stretch of used slots starting here, measured once and counted down
      // afterwards. With slots 4, 5 and 6 used and 7 empty, PrepareRepair is given 3, 2 and 1.
      if (run == 0)
        while (s + run < fan && child(s + run).isOK()) run++;
      // An entry that turns out to need nothing does not advance b.n, so the next child overwrites
      // it.
      const int i = b.n;
      FileAllocator* alloc = f_->metadataAllocP;
      long long lsn = 0;
      const Errno prep = PrepareRepair(sg_, flags_, RepairKindMeta, old, target_, run, b.newDA[i],
                                       b.copyDA[i], b.allocDA[i], b.freeDA[i], &alloc, &lsn, nullptr);
      run--;
      if (IsFatalRepairError(flags_, prep, &worst_)) return prep;
      if (b.newDA[i].isBroken() && brokenAddr_ != nullptr) *brokenAddr_ = 1;
      // An entry is kept for either reason: replicas to write, even at an unchanged address, or a
      // changed address, even with nothing to write. Only the second kind counts as a change and
      // makes the node itself be written.
      const bool moved = !b.newDA[i].compAddr(old);
      if (b.copyDA[i].nReplicas > 0 || moved) {
        b.slot[i] = s;
        b.oldDA[i] = old;
        b.n++;
        if (moved) b.changes++;
        if (lsn > b.lsn) b.lsn = lsn;
      }
    }
    // Tested for empty slots too, so a part-filled batch is still processed when the node ends in
    // a hole.
    if (b.n == batchMax || (s == fan - 1 && b.n > 0)) {
      if (Errno rc = processBatch(lev, x, pseudo, nodeDA)) return rc;
    }
  }
  return E_OK;
}

// Carries one batch through to the end. The order matters: contents reach the new replicas before
// a pointer names them, the nodes hear of the new addresses before the records are unlocked, and
// the old replicas are freed last, when no pointer leads to them. An early return leaves the batch
// filled for finish.
Errno LLRepairRun::processBatch(int lev, int64_t x, bool pseudo, const fsDiskAddr& nodeDA) {
  RepairBatch& b = *batch_;
  const bool changes = b.changes > 0;
  LogFile* lf = sg_->lfP;
  // The new replicas' allocation is on the log before any pointer names
  // them.
  if (changes && lf != nullptr && b.lsn > 0) {
    ThMutexHolder h(&lf->mutex);
    if (Errno rc = lf->forceHaveLock(b.lsn)) return rc;
  }
  const int fan = f_->indFanout(lev);
  if (lev == INDLEV_LEAF) {
    // Reserved before the records are locked, so a refusal ends the batch without a lock to undo.
    // Without a changed pointer no node is written and nothing is reserved.
    if (changes && lf != nullptr && (pseudo || nodeDA.nReplicas > 1)) {
      const DiskBlockType what = pseudo ? LLInodeBlock : LLIndirectBlock;
      if (Errno rc = f_->inodeUpdateLogger.reserveLogSpace(lf, what)) return rc;
      reserved_ = true;
      reservedType_ = what;
    }
    // The range spans everything from the first to the last entry, including untouched blocks
    // between them. For node 2 with a fanout of 100, slots 3 and 7 and 8 records per block, blocks
    // 203 to 207 give records 1624 up to, but not including, 1664.
    const int64_t first = x * fan + b.slot[0];
    const int64_t last = x * fan + b.slot[b.n - 1];
    range_[0] = unsigned(first * f_->recordsPerBlock);
    range_[1] = unsigned((last + 1) * f_->recordsPerBlock);
    // A file that no lookup by its inode number reaches (a console's
    // scratch file) has no record users anywhere to keep off.
    if (LLOpenFile::InodeToOpenFile(sg_, f_->inodeNum, f_->snapId, 0) == f_) {
      // The last argument tells a range whose blocks move from one whose replicas are only
      // rewritten in place.
      if (Errno rc = f_->LockSet(-1, range_, changes ? 1 : 0)) return rc;
      rangeLocked_ = true;
    }
  }
  for (int i = 0; i < b.n; i++)
    if (b.copyDA[i].nReplicas > 0) {
      if (Errno rc = copyChild(lev, i, x * fan + b.slot[i])) return rc;
    }
  if (changes) {
    if (Errno rc = writeNode(lev, x)) return rc;
    if (snapBlock0_) {
      // Status and name are read back first so that only the address in the snapshot's entry
      // changes. If the entry cannot be changed snapBlock0_ stays set, and finish restores the old
      // address.
      SGSnapStatus status = SnapInvalid;
      RepDiskAddr da;
      const char* name = nullptr;
      if (sg_->getSnapItemViaId(f_->snapId, &status, &da, &name) != E_OK ||
          sg_->setSnapItem(f_->snapId, status, f_->llInode0DA, name) != E_OK)
        return E_SNAP_INODE_FILE;
      snapBlock0_ = false;
    }
    if (Errno rc = tellNodes(lev, x)) return rc;
  }
  if (rangeLocked_) {
    // Cleared before the call, so finish does not unlock a second time when UnlockSet fails.
    rangeLocked_ = false;
    if (Errno rc = f_->UnlockSet(-1, range_, 0)) return rc;
  }
  if (f_->allocP != nullptr)
    for (int i = 0; i < b.n; i++)
      if (b.freeDA[i].nReplicas > 0) (void)f_->allocP->dealloc(b.freeDA[i], -1, 0);
  // Empties the batch for the next slots of the node; finish takes any entry left in it as
  // unfinished.
  b = RepairBatch{};
  progress(fileIndex_, nFiles_, lastPct_, console_);
  return E_OK;
}

// The child's contents read from its old address, checked, and written to
// the replicas to write.
Errno LLRepairRun::copyChild(int lev, int i, int64_t child) {
  RepairBatch& b = *batch_;
  const StripeGroupDesc& d = *f_->sgDescP;
  Buffer* buf = scratch_.get();
  int sectors;
  Errno rc;
  if (lev > INDLEV_LEAF) {
    // Changes cached but not written yet go first: the copy takes the
    // block as it stands.
    indBlockDesc* cd = nullptr;
    // A failed lookup is not an error here: the block is then read as it stands on disk.
    if (f_->getIndirectDescriptor(lev - 1, child, 0, &cd, nullptr) == E_OK) {
      rc = (cd->indDirty.load() & 1) ? f_->flushIndirect(cd) : Errno(E_OK);
      f_->releaseDesc(cd);
      if (rc != E_OK) return rc;
    }
    sectors = d.indirectBlockSize / d.sectorSize;
    uint32_t storedGen;  // the check compares the stored form
    memcpy(&storedGen, f_->hdr()->generation.b, 4);
    IndBlockCheck check{uint32_t(f_->inodeNum), storedGen, child, lev - 1};
    rc = sg_->readRepDA(b.oldDA[i], sectors, buf, 0, ValidateIndirectBlock, &check);
  } else {
    sectors = f_->sectorsPerFileBlock;
    // Without a check from the caller the record count is 0, so the block is copied with no record
    // examined.
    LLValidateInfo info{helpers_.validate != nullptr ? recordsIn(child) : 0,
                        uint32_t(f_->recordSectors * d.sectorSize), helpers_.validate, helpers_.arg};
    rc = f_->readAndValidateBlock(b.oldDA[i], buf, info);
  }
  if (rc != E_OK) return rc;
  // Applies only when the address really changes. oldInode0DA_ is saved first because the copy,
  // the node's write or the snapshot entry may still fail.
  if (lev == INDLEV_LEAF && child == 0 && f_->inodeNum == INODENUM_INODE_FILE &&
      f_->snapId != SNAPID_ROOT && !b.newDA[i].compAddr(b.oldDA[i])) {
    // The snapshot's inode lies in its block 0: written there from now on.
    oldInode0DA_ = f_->llInode0DA;
    f_->llInode0DA = b.newDA[i];
    snapBlock0_ = true;
  }
  rc = sg_->writeRepDAExt(b.copyDA[i], sectors, buf, 5, 0, f_->inodeNum, child);
  if (rc == E_DISK_DOWN) rc = E_OK;
  // As for inode 0: the error is dropped only if the new address has a replica that was not
  // written here.
  if (rc == E_TOO_MANY_UNAVAIL && b.copyDA[i].nReplicas < b.newDA[i].nReplicas) rc = E_OK;
  return rc;
}

// The changed pointers stored in the node, which is written.
Errno LLRepairRun::writeNode(int lev, int64_t x) {
  RepairBatch& b = *batch_;
  const int fan = f_->indFanout(lev);
  indBlockDesc* d = nullptr;
  // The node is found again through its first child's index, x * fan; the assertion below confirms
  // that the lookup came back with the same node.
  if (Errno rc = f_->accessParentIndBlock(lev, x * fan, 0, &d, nullptr)) return rc;
  held_ = d;
  LOGASSERT(d->getIndLevel() == lev && d->getIndex() == x);
  if (Errno rc = f_->makeIndBufferValid(d)) return rc;
  const int reps = lev == INDLEV_LEAF ? f_->dataReplicas : f_->metaReplicas;
  char* area = d->bufferP->getDataP() + IndirectBlockHeaderLen;
  int64_t delta = 0;
  for (int i = 0; i < b.n; i++) {
    // Entries that only had replicas rewritten keep their pointer.
    if (b.newDA[i].compAddr(b.oldDA[i])) continue;
    b.newDA[i].putIntoArray(area, b.slot[i], reps, f_->addrWidth());
    // Counts replicas, not blocks: three children going from one replica to two add 3 to the
    // inode's count, and one losing a replica takes 1 off.
    delta += int64_t(b.newDA[i].nReplicas) - int64_t(b.oldDA[i].nReplicas);
  }
  // The count lives in the inode, which has to be written even if only a real indirect block is
  // written here; changed_ makes repairFile do that.
  if (delta != 0) {
    f_->hdr()->nFullBlocks.set(uint64_t(int64_t(f_->hdr()->nFullBlocks.get()) + delta));
    changed_ = true;
  }
  const unsigned reserved = reserved_ ? 1 : 0;
  Errno rc;
  // A real indirect block is written by itself, while the pseudo-indirect block goes to disk as
  // part of the inode. The assertions check that the header in the buffer belongs to this file,
  // level and position before it is written.
  if (d != f_->pseudoIbdP) {
    auto* h = reinterpret_cast<IndirectBlockRec*>(d->bufferP->getDataP());
    h->ibChecksum.set(66);
    LOGASSERT(int(h->ibLevel) + 1 == lev);
    LOGASSERT(int64_t(h->ibBlockNum.get()) == x);
    LOGASSERT(h->ibGeneration.get() == f_->hdr()->generation.get());
    LOGASSERT(int64_t(h->ibInodeNum.get()) == f_->inodeNum);
    rc = f_->writeIndirect(d, reserved);
    // The same bit that copyChild tests, so a later copy of this node does not flush it again.
    // After any error, E_DISK_DOWN included, it stays set.
    if (rc == E_OK) d->indDirty.fetch_and(~1u);
  } else {
    rc = f_->writeInode(reserved);
  }
  // A reservation is used by the write, whatever it gave.
  reserved_ = false;
  f_->releaseDesc(d);
  held_ = nullptr;
  if (rc == E_DISK_DOWN) rc = E_OK;
  if (rc != E_OK) return rc;
  // The new replicas are the file's now.
  for (int i = 0; i < b.n; i++) b.allocDA[i] = fsDiskAddr{};
  // Children of the manager's own tree at their new places.
  if (lev > INDLEV_LEAF) {
    // The old replicas are freed soon after, so a cached descriptor must not go on naming them. A
    // child with no descriptor to be had is passed over.
    for (int i = 0; i < b.n; i++) {
      if (b.newDA[i].compAddr(b.oldDA[i])) continue;
      indBlockDesc* c = nullptr;
      if (f_->getIndirectDescriptor(lev - 1, x * fan + b.slot[i], 0, &c, nullptr) != E_OK) continue;
      c->assignedIndDA = b.newDA[i];
      f_->releaseDesc(c);
    }
  }
  return E_OK;
}

// Message 0 with every changed pointer of the node, to every mounting node
// and to this one (its cached record addresses).
Errno LLRepairRun::tellNodes(int lev, int64_t x) {
  ClusterConfiguration* cc = sg_->clusterCfg();
  if (cc == nullptr) return E_OK;
  RepairBatch& b = *batch_;
  constexpr int Room = StripeGroup::SGMaxMountDests + 1;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[Room]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[Room]);
  if (dests == nullptr || replies == nullptr) return E_NOMEM;
  int n = 0;
  if (sg_->getMountDests(dests.get(), &n) != E_OK) n = 0;
  // This node is added to the list so that its own record addresses are updated by the same
  // message; the arrays have one place more than the mount limit for it.
  dests[n++] = cc->myAddr;
  LLMsgIndBlockUpdate m;
  m.hdr.sgId[0] = sg_->id.words[0];
  m.hdr.sgId[1] = sg_->id.words[1];
  m.hdr.snapId = uint32_t(f_->snapId);
  m.hdr.inodeNum = f_->inodeNum;
  m.nFullBlocks = int64_t(f_->hdr()->nFullBlocks.get());
  m.indirectionLevel = uint32_t(f_->level());
  m.indLevel = lev;
  m.indIndex = x;
  LLAddrUpdate entries[BatchMax];
  int k = 0;
  // Only moved entries are sent, each with its slot and its new address; the node they belong to
  // is named once, by indLevel and indIndex.
  for (int i = 0; i < b.n; i++)
    if (!b.newDA[i].compAddr(b.oldDA[i])) entries[k++] = {uint32_t(b.slot[i]), b.newDA[i]};
  m.nEntries = uint32_t(k);
  const int failures = zvcSendVa(cc, zvcServiceVersion(LL_SERVICE, LL_VERSION), llMsgIndBlockUpdate,
                                 n, dests.get(), replies.get(), nullptr, LLMsgIndBlockUpdateBytes,
                                 &m, k * int(sizeof(LLAddrUpdate)), entries, -1);
  const Errno rc = f_->panicOnRefusal(failures, n, replies.get());
  zvcFreeReplyData(n, replies.get());
  return rc;
}

// Prints only when more than two seconds have passed and the percentage has risen; exactly two
// seconds is not enough. If the percentage has not risen, the time of the last line stays, so the
// next rise prints at once.
void LLRepairRun::progress(int fileIndex, int nFiles, int* lastPct, int console) {
  if (lastPct == nullptr || nFiles <= 0 || total_ <= 0) return;
  HiResTime now;
  llRepairClockP(&now);
  const HiResTime gap = now - lastLine_;
  if (gap.seconds < ProgressSeconds || (gap.seconds == ProgressSeconds && gap.nanoseconds == 0))
    return;
  const int64_t done = std::min(done_, total_);
  // Each file counts as an equal share. For file index 1 of 4, with 50 of 200 blocks done, (200 +
  // 50) * 100 / 800 gives 31. Capping done at the total keeps a file inside its share.
  const int p = int((int64_t(fileIndex) * total_ + done) * 100 / (int64_t(nFiles) * total_));
  if (p <= *lastPct) return;
  progressLine(console, p);
  *lastPct = p;
  lastLine_ = now;
}

void LLRepairRun::freeUnused() {
  if (batch_ == nullptr) return;
  RepairBatch& b = *batch_;
  // writeNode empties allocDA once the node is written, so what is found here belongs to a batch
  // that did not get that far.
  for (int i = 0; i < b.n; i++)
    if (b.allocDA[i].nReplicas > 0 && f_->allocP != nullptr)
      (void)f_->allocP->dealloc(b.allocDA[i], -1, 0);
  b = RepairBatch{};
}

// Harmless when nothing is held, since each item is tested first. The descriptor is let go before
// UnlockSet is called, and errors of the clean-up are ignored so that the caller keeps the error
// that stopped the run.
void LLRepairRun::finish(Errno rc) {
  if (held_ != nullptr) f_->releaseDesc(held_);
  held_ = nullptr;
  if (reserved_ && sg_->lfP != nullptr) f_->inodeUpdateLogger.releaseLogSpace(sg_->lfP, reservedType_);
  reserved_ = false;
  if (rangeLocked_) (void)f_->UnlockSet(-1, range_, 0);
  rangeLocked_ = false;
  if (snapBlock0_) f_->llInode0DA = oldInode0DA_;
  snapBlock0_ = false;
  if (batch_ != nullptr) {
    bool unused = false;
    // Space still marked as unused after a successful run would mean that a batch was skipped,
    // hence the assertion.
    for (int i = 0; i < batch_->n; i++) unused = unused || batch_->allocDA[i].nReplicas > 0;
    if (unused) LOGASSERT(rc != E_OK);
  }
  freeUnused();
}

}  // namespace

Errno LLOpenFile::repairFile(int flags, const LLRepairHelpers& helpers, unsigned* inodeFlagsOk,
                             unsigned* brokenAddr, int fileIndex, int nFiles, int* lastPct,
                             int console) {
  LOGASSERT(recordSize > 0);
  // A condition is repaired where the file has it, or where the descriptor
  // says that every metadata file may have it.
  const int have = hdr()->flags();
  const int32_t* state = sgDescP->fileStateFlags;
  int f = flags;
  if (!(have & InodeFlagUnbalanced) && state[MetaFilesUnbalanced] != 2) f &= ~RPR_BALANCE;
  if (!(have & InodeFlagIllReplicated) && state[MetaFilesIllReplicated] != 2) f &= ~RPR_REPLICATE;
  if (!(have & InodeFlagExposed) && state[MetaFilesExposed] != 2) f &= ~RPR_MIGRATE;
  LLRepairRun trimmed(this, f, helpers, brokenAddr);
  if (Errno rc = trimmed.setup()) return rc;
  if (f == 0) return E_OK;

  // Held until the function returns, and taken first because it stands first in the lock order.
  ThMutexHolder serial(&appendTruncMutex);
  // New replicas come from, and old ones go back to, the file's map; a
  // snapshot's inode file that never allocated takes the live one's.
  if (metadataAllocP == nullptr) {
    LLOpenFile* live = InodeToOpenFile(sgP, INODENUM_INODE_FILE, SNAPID_ROOT, 0);
    if (live == nullptr || live->allocP == nullptr) return E_NOSPC;
    if (Errno rc = useAllocator(live->allocP)) return rc;
  }
  Errno rc = trimmed.repairInode0Block();
  if (rc == E_OK) rc = trimmed.walk(fileIndex, nFiles, lastPct, console);
  bool changed = trimmed.inodeChanged();
  const int target = trimmed.target();
  // Decided before worst() is merged into rc: a repair that ran to its end with non-fatal results
  // still records the new replica counts, although its flags will show work left over.
  if (rc == E_OK && (f & RPR_REPLICATE) &&
      (hdr()->currentMetadataReplicas != target || hdr()->currentDataReplicas != target)) {
    hdr()->currentMetadataReplicas = uint8_t(target);
    hdr()->currentDataReplicas = uint8_t(target);
    changed = true;
  }
  if (rc == E_OK) rc = trimmed.worst();
  trimmed.finish(rc);
  // Blocks missing from a sparse file and the two-second limit can leave the last line short of
  // 100. The closing line comes only after the last file, and only if some percentage had been
  // reported.
  if (fileIndex + 1 == nFiles && lastPct != nullptr && *lastPct > 0 && *lastPct < 100) {
    progressLine(console, 100);
    *lastPct = 100;
  }

  // The inode's flags say what the repair left undone.
  uint8_t bits = hdr()->blockCodeFlags;
  const uint8_t before = bits;
  // A successful rebalance clears all three conditions, a successful replication the last two; a
  // failed one sets its own flag again so that a later repair takes the file up.
  if (f & RPR_BALANCE) {
    if (rc != E_OK)
      bits |= InodeFlagUnbalanced;
    else
      bits &= uint8_t(~(InodeFlagUnbalanced | InodeFlagIllReplicated | InodeFlagExposed));
  }
  if (f & RPR_REPLICATE) {
    if (rc != E_OK)
      bits |= InodeFlagIllReplicated;
    else
      bits &= uint8_t(~(InodeFlagIllReplicated | InodeFlagExposed));
  }
  if (bits != before) {
    hdr()->blockCodeFlags = bits;
    changed = true;
  }
  // The inode is written only if a count or a flag changed. A failure other than E_DISK_DOWN
  // replaces the repair's result.
  if (changed) {
    const Errno w = writeInode(0);
    if (w != E_OK && w != E_DISK_DOWN) {
      rc = w;
      if (inodeFlagsOk != nullptr) *inodeFlagsOk = 0;
    }
  }
  ClusterConfiguration* cc = sgP->clusterCfg();
  constexpr int Room = StripeGroup::SGMaxMountDests + 1;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[Room]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[Room]);
  int nDests = 0;
  if (cc != nullptr && dests != nullptr && replies != nullptr &&
      sgP->getMountDests(dests.get(), &nDests) == E_OK && nDests > 0) {
    // Sent whether or not the repair succeeded, so the other nodes get the flags and counts as
    // they now stand. A refusal replaces the result returned.
    LLMsgInodeStatUpdate m{};
    m.hdr.sgId[0] = sgP->id.words[0];
    m.hdr.sgId[1] = sgP->id.words[1];
    m.hdr.snapId = uint32_t(snapId);
    m.hdr.inodeNum = inodeNum;
    const uint8_t now = hdr()->blockCodeFlags;
    m.statFlags = uint8_t(((now & InodeFlagExposed) ? LLStatExposed : 0) |
                          ((now & InodeFlagIllReplicated) ? LLStatIllReplicated : 0) |
                          ((now & InodeFlagUnbalanced) ? LLStatUnbalanced : 0));
    m.currentMetadataReplicas = hdr()->currentMetadataReplicas;
    m.currentDataReplicas = hdr()->currentDataReplicas;
    const int failures =
        zvcSendVa(cc, zvcServiceVersion(LL_SERVICE, LL_VERSION), llMsgInodeStatUpdate, nDests,
                  dests.get(), replies.get(), nullptr, int(sizeof m), &m, -1);
    const Errno sent = panicOnRefusal(failures, nDests, replies.get());
    zvcFreeReplyData(nDests, replies.get());
    if (sent != E_OK) rc = sent;
  }
  return rc;
}
