// A user file's indirect tree: the access to the leaf of a data block
// (from the metanode on any other node), the descent from the deepest
// cached node that creates missing blocks, the creation of one block, the
// raise of the file's level, the change of a parent's pointer and the walk
// to the next existing node or allocated block.
//
// Every change is written ahead: its log records are reserved first, the
// changed block's update logger (the inode's for the pseudo-indirect
// block) is opened, the cached block changed, the record appended and the
// update ended with its LSN. A file system without a log changes its
// cached blocks alone. Blocks are made top-down: a new block is logged
// before its parent's pointer to it.
//
// Lock: one descriptor lock at a time, but the two roots of a level raise;
// creating walks and level changes of a file under its indirect-access
// flag.

#include <cstring>

#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/fsDiskAddr.h"
#include "log/LogFile.h"
#include "log/UpdateLogger.h"
#include "inode/IndBlockDesc.h"
#include "inode/IndTreeLogging.h"
#include "inode/IndTreeReplay.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

// Finds, makes and rewrites the nodes of a file's block tree, whose root is the pointer area of
// the inode, held in the descriptor pseudoIbdP. Access to a data block's leaf goes one of two
// ways: on the metanode path the level is raised until the block is in reach and the tree is then
// descended; on another node the leaf is attached directly and filled from the metanode's answer.
// The descent and the pointer update share one store routine, so a changed pointer is logged the
// same way from both. The scan for the next data block is a loop over the walk to the next node. A
// descriptor handed out is still locked, and the caller has to release it.
FileMetadata::MetanodeTreeCalls FileMetadata::metanodeTreeCalls{nullptr, nullptr};

namespace {

using indtree::beginInodeUpdate;
using indtree::indSectors;
using indtree::Reserved;


// The pointers start behind the block's header. The descriptor must already have a buffer, as
// bufferP is followed without a test.
char* ptrArea(indBlockDesc* d) { return d->bufferP->getDataP() + IndirectBlockHeaderLen; }
bool isValid(const indBlockDesc* d) { return d->lk.status == lkValid; }
void setValid(indBlockDesc* d) {
  ThMutexHolder h(&d->objMutex);
  d->lk.status = lkValid;
}
// fetch_or returns the old bits, so dirtyIndBufs goes up just on the change from clean to dirty;
// marking a dirty block again does not count it twice. markClean mirrors this.
void markDirty(FileMetadata& m, indBlockDesc* d) {
  if ((d->indDirty.fetch_or(1) & 1) == 0) m.dirtyIndBufs.fetch_add(1);
}
void markClean(FileMetadata& m, indBlockDesc* d) {
  if (d->indDirty.fetch_and(~1u) & 1) m.dirtyIndBufs.fetch_sub(1);
}
int inodeEntries(const StripeGroupDesc& d) { return Inode::pointerEntries(d.inodeSize, d.diskAddrSize); }

// A pointer of a node already on disk or in the inode: only a DITTO or an
// allocated one names a block.
fsDiskAddr childAt(indBlockDesc* d, int p, int n, const StripeGroupDesc& sd) {
  fsDiskAddr a;
  static_cast<RepDiskAddr&>(a).getFromArray(ptrArea(d), p, n, sd.diskAddrSize);
  // An allocated child gets the size of a whole indirect block, any other 0. The descent asserts
  // this value against the nSubblocks of a descriptor that already has its address.
  a.nSubblocks = uint8_t(a.isALLOC() ? sd.subblocksPerIndBlock : 0);
  return a;
}

// Pointer p of node d := child (maxMetadataReplicas entries), logged: 34
// in the inode's area, 41 in an indirect block. A store that would change
// nothing writes nothing (*changed 0).
Errno storeChildPointer(FileMetadata& m, indBlockDesc* d, int p, const RepDiskAddr& child,
                        Reserved& r34, Reserved& r41, int* changed) {
  StripeGroup* sg = m.stripeGroup();
  const StripeGroupDesc& sd = sg->sgDesc;
  const int width = sd.diskAddrSize;
  const int n = m.inode.maxMetadataReplicas;
  // The new pointer is first put into a copy of the entry, so a store without effect is known
  // before an update is opened or a record spent. With 2 replicas of 12 bytes each, pointer 3
  // would start at byte 3 * 2 * 12 = 72.
  char probe[MAX_REPLICAS * WIDEDASIZE];
  memcpy(probe, ptrArea(d) + size_t(p) * size_t(n) * size_t(width), size_t(n) * size_t(width));
  *changed = child.putIntoArray(probe, 0, n, width);
  if (!*changed) return E_OK;
  LogFile* lf = sg->lfP;
  // The root's pointers are part of the inode, so their change goes through the inode's logger and
  // record; any other node has a disk address and a logger of its own.
  const bool pseudo = d == m.pseudoIbdP;
  UpdateLogger* logger = pseudo ? m.inodeLoggerP : &d->logger;
  const uint32_t ino = m.inodeNumber();
  int64_t lsn = 0;
  if (lf != nullptr) {
    LOGASSERT(m.inodeDAm != NULL && m.inodeDAm->recDA.isALLOC());
    Errno rc;
    if (pseudo) {
      LOGASSERT(m.inode.maxDataReplicas == 1 || m.inode.maxDataReplicas == 2);
      rc = beginInodeUpdate(m);
    } else {
      LOGASSERT(d->assignedIndDA.isALLOC());
      rc = d->logger.beginUpdate(lf, IndirectBlock, m.inodeDAm, &d->assignedIndDA, indSectors(sd));
    }
    if (rc != E_OK) return rc;
    // The record carries the inode's new version, so the version is raised before the append and
    // lowered again when the append fails.
    if (pseudo) {
      uint64_t version;
      {
        AVPHolder h;
        version = ++m.inode.objectVersion;
      }
      rc = lf->append(LogFilePtrChange2, singleRecord, LogFile::AppendReserved, 0, &lsn, FilePtrLogFormat,
                      &m.inodeDAm->recDA, int(m.inodeDAm->nSectors), int64_t(version), uint32_t(p), n, &child);
      if (rc == E_OK) r34.used();
      if (rc != E_OK) {
        AVPHolder h;
        m.inode.objectVersion--;
      }
    } else {
      rc = lf->append(LogSnapIndirectPtrChange2, singleRecord, LogFile::AppendReserved, 0, &lsn,
                      SnapIndPtrLogFormat, &d->assignedIndDA, indSectors(sd), ino, uint32_t(m.snapId()),
                      &m.inodeDAm->recDA, d->getIndLevel(), d->getIndex(), uint32_t(p), n, &child);
      if (rc == E_OK) r41.used();
    }
    if (rc != E_OK) {
      // No cached byte has been changed yet, so cancelling the update is the whole undo.
      logger->cancelUpdate();
      *changed = 0;
      return rc;
    }
  }
  child.putIntoArray(ptrArea(d), p, n, width);
  markDirty(m, d);
  m.setInodeDirtyAndVerify(0);
  // The update stays open until the block is changed and marked dirty. There is one record, so its
  // LSN serves as both first and last.
  if (lf != nullptr) logger->endUpdate(lsn, lsn, 1);
  return E_OK;
}

// Multiplies counts, stopping at INT64_MAX instead of overflowing: for 2^40 and 2^30 the limit
// INT64_MAX / 2^30 is below 2^40, so the result is INT64_MAX. A zero factor gives 0, so a backward
// walk past node 0 arrives at 0 - 1 = -1 and ends.
int64_t mulSat(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  return a > INT64_MAX / b ? INT64_MAX : a * b;
}

}  // namespace

// ---- Creating blocks.

Errno FileMetadata::createIndirectBlock(int level, int64_t index, fsDiskAddr* out) {
  // A failure here leaves nothing to undo. Each later failure runs through the common end, which
  // gives the block back and clears *out.
  if (Errno rc = allocIndirect(out)) return rc;
  StripeGroup* sg = stripeGroup();
  const StripeGroupDesc& sd = sg->sgDesc;
  LogFile* lf = sg->lfP;
  Reserved r39;
  Errno rc = r39.take(lf, LogSnapIndirectCreate, 1);
  indBlockDesc* d = nullptr;
  if (rc == E_OK) rc = getIndirectDescriptor(level, index, IBD_CREATE, &d, nullptr);
  if (rc == E_OK) {
    // The descriptor may have been attached earlier, but an allocated address in it would mean
    // that this node already has a block.
    LOGASSERT(d->assignedIndDA.isNULL() || d->assignedIndDA.isDITTO());
    const fsDiskAddr before = d->assignedIndDA;
    rc = makeIndBufferValid(d);
    if (rc == E_OK) {
      // The address is set before beginUpdate, which is given a pointer to it. The old value is
      // kept in before and put back on failure.
      d->assignedIndDA = *out;
      if (lf != nullptr) rc = d->logger.beginUpdate(lf, IndirectBlock, inodeDAm, &d->assignedIndDA, indSectors(sd));
    }
    if (rc == E_OK) {
      markDirty(*this, d);
      if (lf != nullptr) {
        int64_t lsn = 0;
        rc = lf->append(LogSnapIndirectCreate, singleRecord, LogFile::AppendReserved, 0, &lsn,
                        SnapIndCreateLogFormat, &d->assignedIndDA, indSectors(sd), inodeNumber(),
                        uint32_t(snapId()), &inodeDAm->recDA, inode.generation, level, index);
        if (rc == E_OK) {
          r39.used();
          d->logger.endUpdate(lsn, lsn, 1);
        } else {
          // With the record reserved and the update open, a panic is the one append failure
          // accepted here; the update and the dirty mark are then taken back.
          LOGASSERT(rc == E_PANIC);
          d->logger.cancelUpdate();
          markClean(*this, d);
        }
      }
    }
    if (rc != E_OK) d->assignedIndDA = before;
    releaseIndirectBlock(d);
  }
  if (rc != E_OK) {
    if (fileAllocCalls.deallocBlock != nullptr) fileAllocCalls.deallocBlock(*out, ofP, -1, 1);
    *out = fsDiskAddr{};
  }
  return rc;
}

// ---- The descent.

Errno FileMetadata::accessParentIndBlock(int v, int64_t c, int options, indBlockDesc** out) {
  *out = nullptr;
  const IndGeometry g = geometry();
  const int L = g.level;
  LOGASSERT(v >= INDLEV_LEAF && v <= L);
  int64_t x[INDIRECTION_INDIRECT_MAX + 3] = {};
  // x[v] is c itself, and x[lev + 1] is the index of the node of level lev above it. With a
  // fan-out of 100 on both levels, c = 12345 lies under node 123 of level v and node 1 of level v
  // + 1. The root has index 0, so anything else at x[L + 1] is out of reach.
  g.pathFrom(v, c, x);
  // Beyond the tree's reach nothing exists.
  if (x[L + 1] != 0) return E_NO_BLOCK_ADDR;
  // For a caller that creates or wants the deepest node, a DITTO block counts as missing: the
  // search upwards passes over it, and the descent makes a block in its place or stops at its
  // parent. Other callers follow it like an allocated one.
  const bool dittoMissing = (options & (API_CREATE | API_DEEPEST)) != 0;
  StripeGroup* sg = stripeGroup();
  const StripeGroupDesc& sd = sg->sgDesc;
  const int n = inode.maxMetadataReplicas;

  // The deepest attached node on the path; the root always is.
  indBlockDesc* d = nullptr;
  int lev = v;
  // Searches upwards from the wanted level without attaching anything. E_NOENT means no descriptor
  // is attached for that node; any other error ends the access.
  for (;; lev++) {
    LOGASSERT(lev <= L);
    const Errno rc = getIndirectDescriptor(lev, x[lev + 1], 0, &d, nullptr);
    if (rc == E_OK) {
      if (!(dittoMissing && d->assignedIndDA.isDITTO())) break;
      releaseIndirectBlock(d);
      d = nullptr;
    } else if (rc != E_NOENT) {
      return rc;
    }
  }

  Reserved r34, r41;  // taken at the first block made
  while (lev > v) {
    if (Errno rc = makeIndBufferValid(d)) {
      releaseIndirectBlock(d);
      return rc;
    }
    // The slot of the child within this node: for child 12345 under node 123 with a fan-out of 100
    // it is 12345 - 12300 = 45.
    const int p = int(x[lev] - x[lev + 1] * g.indFanout(lev));
    fsDiskAddr child = childAt(d, p, n, sd);
    if (!child.isALLOC() && !(child.isDITTO() && !dittoMissing)) {
      if (!(options & API_CREATE)) {
        if (child.isBroken()) {
          releaseIndirectBlock(d);
          return E_DATA_LOST;
        }
        // The node returned here lies above level v and is still locked, so the caller has to look
        // at its level. A broken pointer has been reported as lost data before this.
        if (options & API_DEEPEST) {
          *out = d;
          return E_OK;
        }
        releaseIndirectBlock(d);
        return E_NO_BLOCK_ADDR;
      }
      // The parent's lock is dropped before the new block is allocated and its own descriptor
      // locked, which keeps to one descriptor lock at a time.
      releaseIndirectBlock(d);
      d = nullptr;
      LogFile* lf = sg->lfP;
      if (!r34.held()) {
        if (Errno rc = r34.take(lf, LogFilePtrChange2, 1)) return rc;
        if (Errno rc = r41.take(lf, LogSnapIndirectPtrChange2, 1)) return rc;
      }
      fsDiskAddr made;
      if (Errno rc = createIndirectBlock(lev - 1, x[lev], &made)) return rc;
      // The parent was unlocked meanwhile and may have been detached, so it is looked up again by
      // the same path. With options 0 this inner call creates nothing. The slot p still holds, as
      // it depends on the indexes alone.
      Errno rc = accessParentIndBlock(lev, x[lev], 0, &d);
      if (rc == E_OK) {
        rc = makeIndBufferValid(d);
        int changed = 0;
        if (rc == E_OK) rc = storeChildPointer(*this, d, p, made, r34, r41, &changed);
        // The slot did not name an allocated block, so storing the new address has to change it.
        if (rc == E_OK) LOGASSERT(changed);
        if (rc != E_OK) {
          releaseIndirectBlock(d);
          d = nullptr;
        }
      }
      if (rc != E_OK) {
        // The new block is not in the tree: it goes again.
        indBlockDesc* nd = nullptr;
        // When the new block's descriptor can no longer be had, there is just the address to give
        // back. Otherwise the descriptor has to go too, or it would stay attached for a node that
        // no parent points to.
        if (getIndirectDescriptor(lev - 1, x[lev], 0, &nd, nullptr) != E_OK) {
          if (fileAllocCalls.deallocBlock != nullptr) fileAllocCalls.deallocBlock(made, ofP, -1, 1);
          return rc;
        }
        // The creation is already logged, so the block's last LSN is kept to go with the freeing
        // of its address; 0 is passed on as -1.
        int64_t at = nd->logger.lastUpdateLsn;
        if (lf != nullptr) nd->logger.doneUpdate(1);
        LOGASSERT(static_cast<RepDiskAddr&>(nd->assignedIndDA) == static_cast<RepDiskAddr&>(made));
        deallocDiskAddr(made, at != 0 ? at : -1, 1);
        // The address and the dirty mark are cleared before the descriptor is deleted, so the
        // freed block is no longer counted in dirtyIndBufs.
        nd->assignedIndDA = fsDiskAddr{};
        markClean(*this, nd);
        deleteIndirectBlock(nd);
        return rc;
      }
      child = made;
    }
    // The child's pointer has been copied, so the parent can be released before the child is
    // locked.
    releaseIndirectBlock(d);
    lev--;
    if (Errno rc = getIndirectDescriptor(lev, x[lev + 1], IBD_CREATE, &d, nullptr)) return rc;
    // A descriptor that already has a block must agree with its parent's pointer. One without
    // takes the address from the parent, which is how a newly attached node learns where its block
    // is.
    if (d->assignedIndDA.isALLOC()) {
      LOGASSERT(static_cast<RepDiskAddr&>(d->assignedIndDA) == static_cast<RepDiskAddr&>(child));
      LOGASSERT(d->assignedIndDA.nSubblocks == child.nSubblocks);
    } else {
      d->assignedIndDA = child;
    }
  }
  *out = d;
  return E_OK;
}

// ---- The leaf of a data block.

Errno FileMetadata::accessIndirectBlock(int64_t b, int options, indBlockDesc** out) {
  *out = nullptr;
  OpenFile* f = ofP;
  if ((options & AIB_VALID) && !f->isInodeValid()) {
    // Refreshing the inode could wait, so a call that must not wait gives up here.
    if (options & AIB_NOWAIT) return E_MUST_WAIT;
    if (Errno rc = getInode(inode.generation, 0, nullptr)) return rc;
  }
  // The leaf that holds block b: with 1000 pointers in a leaf, block 2500 is in leaf 2. The test
  // guards the division while the count is not set.
  const int64_t k = dataBlocksPerIndirectBlock > 0 ? b / dataBlocksPerIndirectBlock : 0;
  int refusals = 0;
  // A further round is run only after the metanode asked has refused and this node has then tried
  // for the role without error. The level is read again each time, since no lock is held between
  // rounds.
  for (;;) {
    if (inode.indirectionLevel() == INDIRECTION_INODE) return E_NO_BLOCK_ADDR;
    const bool flag = (options & (AIB_AS_MNODE | AIB_NOWAIT)) == 0;
    if (flag) acquireIndAccessFlag();
    // Ends a round: on success the descriptor stays locked for the caller, on failure it is
    // released when one is passed, and the flag is dropped if this round took it.
    auto done = [&](Errno rc, indBlockDesc* d) {
      if (rc == E_OK) {
        // The queues' mutex is shared by every buffer: a leaf read again
        // and again keeps its place ahead of the stealer by one move in
        // LeafUsesPerRequeue, its first use among them.
        if (d->bufferP != nullptr && d->bufferP->getMemArea() == bufmgr::Buffer::areaPagePool &&
            d->leafUses.fetch_add(1, std::memory_order_relaxed) % indBlockDesc::LeafUsesPerRequeue == 0)
          d->bufferP->setRecentlyUsed(1);
        *out = d;
      } else if (d != nullptr) {
        releaseIndirectBlock(d);
      }
      if (flag) releaseIndAccessFlag();
      return rc;
    };
    indBlockDesc* d = nullptr;
    const bool mnPath = (options & AIB_AS_MNODE) || f->mnodeStatusIs(ACTIVE_MN);
    Errno rc;
    if (options & AIB_NOWAIT) {
      // Without IBD_CREATE just a leaf already attached can be found; nothing is read or built for
      // a caller that must not wait.
      rc = getIndirectDescriptor(INDLEV_LEAF, k, IBD_NOWAIT, &d, nullptr);
    } else if (!mnPath) {
      // On a node that is not the metanode the upper levels are not walked: the leaf is attached
      // by its index, and its pointers are asked for below.
      rc = getIndirectDescriptor(INDLEV_LEAF, k, IBD_CREATE, &d, nullptr);
    } else {
      LOGASSERT(inode.indirectionLevel() >= INDIRECTION_DIRECT);
      rc = E_OK;
      // Each raise adds one level, so this repeats until b is in reach. Without AIB_CREATE a block
      // beyond the tree's reach simply has no address.
      for (int raised = 0; rc == E_OK && needIndirectionLevelIncrease(b); raised++) {
        if (!(options & AIB_CREATE)) rc = E_NO_BLOCK_ADDR;
        LOGASSERT(raised < INDIRECTION_INDIRECT_MAX - 1);
        if (rc == E_OK) rc = increaseIndirectionLevel();
      }
      if (rc == E_OK) rc = accessParentIndBlock(INDLEV_LEAF, b, options & API_CREATE, &d);
    }
    if (rc != E_OK) return done(rc, nullptr);
    if (isValid(d) || !(options & AIB_VALID)) return done(E_OK, d);
    if (options & AIB_NOWAIT) return done(E_MUST_WAIT, d);
    if (mnPath) return done(makeIndBufferValid(d), d);

    // From the metanode: the leaf's pointers, then this node's changes not
    // yet sent to it.
    if ((rc = getIndirectBuffer(d, 0, 1)) != E_OK) return done(rc, d);
    // Held from the request until the unsent local updates have been applied, so that the answer
    // and the changes laid over it belong together.
    indirectUpdateChainMutex.acquire();
    f->objMutex.acquire();
    const NodeAddr mn = f->mnodeLk.trustedMnodeAddr();
    f->objMutex.release();
    const SubIndirectBlock req{k, 0, dataBlocksPerIndirectBlock - 1};
    // With no call installed the request counts as refused.
    rc = E_NOT_METANODE;
    if (metanodeTreeCalls.getSubIndirectBlock != nullptr)
      rc = metanodeTreeCalls.getSubIndirectBlock(f, mn, req, ptrArea(d));
    if (rc == E_NOT_METANODE) {
      indirectUpdateChainMutex.release();
      // Called for its releases alone: the leaf's lock and the flag must be gone before this node
      // tries to become metanode. After more than MaxMetanodeRefusals refusals the error goes to
      // the caller.
      done(rc, d);
      if (++refusals > MaxMetanodeRefusals) return E_NOT_METANODE;
      if ((rc = f->mnodeLk.tryToBecomeMnode(lmWW, 0)) != E_OK) return rc;
      continue;
    }
    if (rc != E_OK && rc != E_NO_BLOCK_ADDR && rc != E_RANGE) {
      indirectUpdateChainMutex.release();
      return done(rc, d);
    }
    if (rc != E_NO_BLOCK_ADDR) setValid(d);
    // The metanode's result goes in and the call's result replaces it, so the decision below rests
    // on both the answer and the local changes.
    if (metanodeTreeCalls.applyLocalUnsentUpdates != nullptr)
      rc = metanodeTreeCalls.applyLocalUnsentUpdates(f, d, rc);
    indirectUpdateChainMutex.release();
    if (rc == E_NO_BLOCK_ADDR || rc == E_RANGE) {
      // No leaf exists and the caller does not want one, so the descriptor is removed again. It is
      // gone after that, hence the null passed to done.
      if (!(options & (AIB_CREATE | AIB_EMPTY_LEAF))) {
        d->assignedIndDA = fsDiskAddr{};
        markClean(*this, d);
        deleteIndirectBlock(d);
        return done(E_NO_BLOCK_ADDR, nullptr);
      }
      // Neither the metanode nor the local updates made the leaf valid, so it gets its buffer here
      // and is handed out as valid; the missing leaf is no error for this caller.
      if (!isValid(d)) {
        if ((rc = getIndirectBuffer(d, 1, 1)) != E_OK) return done(rc, d);
        setValid(d);
      }
      rc = E_OK;
    }
    if (rc == E_OK) markClean(*this, d);
    return done(rc, d);
  }
}

// ---- The level raise.

Errno FileMetadata::increaseIndirectionLevel() {
  // The inode's pointers move into a new block D, which becomes node 0 of level L, and the inode
  // is left pointing to D from level L + 1. The old root's descriptor keeps its key and becomes
  // D's, while a new descriptor becomes the root.
  const int L = inode.indirectionLevel();
  LOGASSERT(L != INDIRECTION_INODE);
  LOGASSERT(pseudoIbdP != NULL && isValid(pseudoIbdP));
  LOGASSERT(!isSnapshotFile());
  StripeGroup* sg = stripeGroup();
  const StripeGroupDesc& sd = sg->sgDesc;
  // The deepest level depends on the format version: up to 7 it is INDIRECTION_INDIRECT, later
  // INDIRECTION_INDIRECT_MAX. This is tested before anything is reserved or changed.
  if (L >= INDIRECTION_INDIRECT_MAX || (L == INDIRECTION_INDIRECT && sd.curFmtVersion <= 7))
    return E_FBIG;
  const int width = sd.diskAddrSize;
  const int A = inodeEntries(sd);
  // At INDIRECTION_DIRECT the inode's pointers name data blocks and have the data replication; at
  // deeper levels they name indirect blocks and have the metadata replication.
  const int perPtr = L == INDIRECTION_DIRECT ? inode.maxDataReplicas : inode.maxMetadataReplicas;
  const int nPtrs = L == INDIRECTION_DIRECT ? dataPtrsPerInode : indPtrsPerInode;
  indBlockDesc* oldRoot = pseudoIbdP;
  int inUse = 0;
  for (int i = 0; i < nPtrs; i++) {
    RepDiskAddr a;
    a.getFromArray(ptrArea(oldRoot), i, perPtr, width);
    // Each pointer counted here gets a log record of its own. The append loop below has to skip
    // exactly the same ones, or its assertion that the whole reservation was used fails.
    if (a.nReplicas > 0 && !a.isBroken()) inUse++;
  }
  LogFile* lf = sg->lfP;
  Reserved r30, r36, r41;
  if (Errno rc = r30.take(lf, LogIndirectCreate, 1)) return rc;
  if (Errno rc = r36.take(lf, LogFileIndLevelChange, 1)) return rc;
  if (Errno rc = r41.take(lf, LogSnapIndirectPtrChange2, inUse)) return rc;

  fsDiskAddr D;
  if (Errno rc = allocIndirect(&D)) return rc;
  // The spare buffer is made before any lock or update, so running out of memory here costs no
  // more than giving D back.
  bufmgr::Buffer* spare =
      bufmgr::newBuffer(sd.indirectBlockSize, BufIndBlock, bufmgr::StealIndBlock, oldRoot, 0, 1);
  if (spare == nullptr) {
    if (fileAllocCalls.deallocBlock != nullptr) fileAllocCalls.deallocBlock(D, ofP, -1, 1);
    return E_NOMEM;
  }
  // Covers the two descriptors of the raise. Both ways out from here have to return it.
  indBlockDesc::GetDescriptorReservation(2);
  indBlockDesc* root = nullptr;
  int created = 0;
  bool oldLocked = false, oldBegun = false, inodeBegun = false;
  Errno rc = getIndirectDescriptor(L + 1, 0, IBD_CREATE, &root, &created);
  if (rc == E_OK) {
    LOGASSERT(root->bufferP == NULL);
    rc = oldRoot->lockLX(true);
    oldLocked = rc == E_OK;
  }
  if (rc == E_OK) {
    LOGASSERT(isValid(oldRoot));
    // The new block is built in the spare buffer and the old root's buffer is left as it is, so a
    // failure up to the swap needs no repair of the cached pointers.
    raisedRootBlock(spare->getDataP(), sd.indirectBlockSize, oldRoot->bufferP->getDataP(), A, width, 0);
    oldRoot->assignedIndDA = D;
    // Opens the updates of the old root and of the inode together. If the inode's fails the old
    // root's is cancelled, and E_STALE starts both over after waiting for a migrating inode.
    // Without a log the loop is not entered.
    while (lf != nullptr) {
      if (inodeDAm != nullptr && inodeDAm->isMigrating()) inodeDAm->waitForMigrate();
      rc = oldRoot->logger.beginUpdate(lf, IndirectBlock, inodeDAm, &oldRoot->assignedIndDA, indSectors(sd));
      if (rc == E_OK) {
        rc = beginInodeUpdate(*this);
        if (rc != E_OK) oldRoot->logger.cancelUpdate();
      }
      if (rc != E_STALE) break;
    }
    oldBegun = inodeBegun = lf != nullptr && rc == E_OK;
  }
  // These span the creation record and all the pointer records after it; endUpdate gets both for
  // the one change of the old root.
  int64_t first = 0, last = 0;
  if (rc == E_OK && lf != nullptr) {
    rc = lf->append(LogIndirectCreate, singleRecord, LogFile::AppendReserved, 0, &first, IndCreateLogFormat, &D,
                    indSectors(sd), inodeNumber(), &inodeDAm->recDA, inode.generation, L, int64_t(0));
    if (rc == E_OK) r30.used();
    last = first;
    for (int i = 0; rc == E_OK && i < nPtrs; i++) {
      RepDiskAddr a;
      a.getFromArray(ptrArea(oldRoot), i, perPtr, width);
      if (a.nReplicas == 0 || a.isBroken()) continue;
      rc = lf->append(LogSnapIndirectPtrChange2, singleRecord, LogFile::AppendReserved, 0, &last,
                      SnapIndPtrLogFormat, &D, indSectors(sd), inodeNumber(), 0u, &inodeDAm->recDA, L,
                      int64_t(0), uint32_t(i), perPtr, &a);
      if (rc == E_OK) r41.used();
    }
    if (rc == E_OK) LOGASSERT(!r41.held());
    if (rc != E_OK && rc != E_PANIC)
      logAssertFailed(2, __FILE__, __LINE__, rc, 0, 0, nullptr, "level raise: log append failed");
  }
  // The undo: updates first, then the old root's address and lock, then D, the new root and the
  // spare. A root descriptor attached by this call is deleted, one found already attached is just
  // released.
  if (rc != E_OK) {
    if (inodeBegun) inodeLoggerP->cancelUpdate();
    if (oldBegun) oldRoot->logger.cancelUpdate();
    if (oldLocked) {
      oldRoot->assignedIndDA = fsDiskAddr{};
      releaseIndirectBlock(oldRoot);
    }
    if (fileAllocCalls.deallocBlock != nullptr) fileAllocCalls.deallocBlock(D, ofP, -1, 1);
    if (root != nullptr) {
      if (created) deleteIndirectBlock(root);
      else releaseIndirectBlock(root);
    }
    delete spare;
    indBlockDesc::ReleaseDescriptorReservation(2);
    return rc;
  }

  // The old root becomes a real block holding the inode's pointers; the
  // new root takes over the inode's buffer.
  root->bufferP = oldRoot->bufferP;
  // The raise is not undone from here on. The new root stays locked until its pointers are
  // written, so nobody can descend through it half made.
  oldRoot->bufferP = spare;
  markDirty(*this, oldRoot);
  if (oldBegun) oldRoot->logger.endUpdate(first, last, 1);
  releaseIndirectBlock(oldRoot);
  pseudoIbdP = root;
  // The old root stops being a pseudo descriptor. If the new one was created here, the two steps
  // cancel out.
  if (created) globalFS->nPseudoIndBlockDescs.fetch_add(1);
  globalFS->nPseudoIndBlockDescs.fetch_sub(1);

  uint64_t version;
  {
    AVPHolder h;
    version = ++inode.objectVersion;
  }
  // The level sits above InodeLevelShift, and the status in the lower bits is kept.
  inode.levelStatus = uint8_t((L + 1) << InodeHeaderRec::InodeLevelShift | inode.status());
  int64_t lsn = 0;
  if (lf != nullptr) {
    // Appended after the records of D, so the log never shows the inode at the new level before
    // the block it points to.
    rc = lf->append(LogFileIndLevelChange, singleRecord, LogFile::AppendReserved, 0, &lsn, FileIndLevelLogFormat,
                    &inodeDAm->recDA, int(inodeDAm->nSectors), int64_t(version), L + 1,
                    int(inode.maxMetadataReplicas), &D);
    if (rc == E_OK) r36.used();
    if (rc != E_OK && rc != E_PANIC)
      logAssertFailed(2, __FILE__, __LINE__, rc, 0, 0, nullptr, "level raise: log append failed");
  }
  // The cached tree stays whole even when the file system panicked.
  raisedRootPointers(root->bufferP->getDataP(), L + 1, D, inode.maxMetadataReplicas, A, width);
  setValid(root);
  markDirty(*this, root);
  setInodeDirtyAndVerify(0);
  if (inodeBegun) {
    // After a panic there is no record to end the update with, so it is cancelled; the error is
    // still returned although the cached tree is complete.
    if (rc == E_OK) inodeLoggerP->endUpdate(lsn, lsn, 1);
    else inodeLoggerP->cancelUpdate();
  }
  releaseIndirectBlock(root);
  indBlockDesc::ReleaseDescriptorReservation(2);
  return rc;
}

// ---- A parent's pointer.

Errno FileMetadata::updateChildPointer(int v, int64_t c, RepDiskAddr addr) {
  LogFile* lf = stripeGroup()->lfP;
  Reserved r34, r41;
  // Both kinds of record are reserved before the flag and any descriptor lock are taken, since it
  // is not yet known whether the parent is the root.
  if (Errno rc = r34.take(lf, LogFilePtrChange2, 1)) return rc;
  if (Errno rc = r41.take(lf, LogSnapIndirectPtrChange2, 1)) return rc;
  acquireIndAccessFlag();
  indBlockDesc* parent = nullptr;
  // Options 0 create nothing: a parent that does not exist ends in an error and no pointer is
  // written.
  Errno rc = accessParentIndBlock(v + 1, c, 0, &parent);
  if (rc == E_OK) {
    rc = makeIndBufferValid(parent);
    if (rc == E_OK) {
      // Child 342 under parent 3 with a fan-out of 100 is pointer 342 - 300 = 42.
      const int p = int(c - parent->getIndex() * int64_t(indFanout(v + 1)));
      int changed = 0;
      rc = storeChildPointer(*this, parent, p, addr, r34, r41, &changed);
    }
    releaseIndirectBlock(parent);
  }
  releaseIndAccessFlag();
  return rc;
}

// ---- The walk to the next node.

// The target t at level v moves on subtree by subtree: from the deepest
// attached node above it, the pointers are scanned from t's branch in the
// walk's direction; a child found on t's branch is entered towards t, one
// found on another branch at its edge, and a node without one moves t past
// its subtree.
Errno FileMetadata::accessNextIndBlock(int v, int64_t s, int dir, indBlockDesc** out) {
  *out = nullptr;
  const IndGeometry g = geometry();
  const int L = g.level;
  // E_OK with a null *out means that there is no further node; the same result comes when t runs
  // out of range.
  if (L == INDIRECTION_INODE) return E_OK;
  LOGASSERT(v >= INDLEV_LEAF && v <= L);
  LOGASSERT(dir == 1 || dir == -1);
  const StripeGroupDesc& sd = stripeGroup()->sgDesc;
  const int n = inode.maxMetadataReplicas;
  // span[lev]: the nodes of level v under one node of level lev.
  int64_t span[INDIRECTION_INDIRECT_MAX + 2];
  // With a fan-out of 100 the spans from level v upwards are 1, 100, 10000. They stop at
  // INT64_MAX.
  span[v] = 1;
  for (int lev = v + 1; lev <= L; lev++) span[lev] = mulSat(span[lev - 1], g.indFanout(lev));
  const int64_t nodes = g.nodesAt(v);
  acquireIndAccessFlag();
  Errno rc = E_OK;
  int64_t t = s;
  while (rc == E_OK && t >= 0 && t < nodes) {
    // x[lev + 1]: the node of level lev on t's path, x[v + 1] = t.
    int64_t x[INDIRECTION_INDIRECT_MAX + 3] = {};
    g.pathFrom(v + 1, t, x);
    indBlockDesc* d = nullptr;
    int lev = v;
    // If node t itself is attached, lev stays v, the scan below is skipped and the node is
    // returned without a look at its parent's pointer.
    for (; lev <= L; lev++) {
      rc = getIndirectDescriptor(lev, x[lev + 1], 0, &d, nullptr);
      if (rc != E_NOENT) break;
      rc = E_OK;
    }
    if (rc != E_OK) break;
    LOGASSERT(lev <= L);
    bool moved = false;
    while (lev > v) {
      if ((rc = makeIndBufferValid(d)) != E_OK) break;
      const int64_t i = d->getIndex();
      const int f = g.indFanout(lev);
      // The first pointer to look at: t's own branch, or the first or last one after the walk has
      // moved to another branch.
      const int start = int(x[lev] - i * f);
      int p = start;
      fsDiskAddr child;
      for (; p >= 0 && p < f; p += dir) {
        child = childAt(d, p, n, sd);
        // Just allocated pointers end the scan, so DITTO, broken and empty ones are passed over.
        if (child.isALLOC()) break;
      }
      releaseIndirectBlock(d);
      d = nullptr;
      if (p < 0 || p >= f) {
        // Nothing on this side in the node: past its subtree.
        t = dir > 0 ? mulSat(i + 1, span[lev]) : mulSat(i, span[lev]) - 1;
        moved = true;
        break;
      }
      const int64_t ci = i * f + p;
      if (p != start) {
        // Another branch: its edge.
        x[lev] = ci;
        // Sets the path below the new branch to its near edge: under node 3 with a fan-out of 100
        // that is child 300 going forward and 399 going backward.
        for (int k = lev - 1; k > v; k--) {
          const int64_t fk = g.indFanout(k);
          x[k] = dir > 0 ? x[k + 1] * fk : x[k + 1] * fk + fk - 1;
        }
      }
      lev--;
      int created = 0;
      if ((rc = getIndirectDescriptor(lev, ci, IBD_CREATE, &d, &created)) != E_OK) break;
      // A descriptor that is valid or has its own block keeps its address; any other takes the one
      // from the parent's pointer.
      if (!d->assignedIndDA.isALLOC() && !isValid(d)) d->assignedIndDA = child;
    }
    if (rc != E_OK) {
      if (d != nullptr) releaseIndirectBlock(d);
      break;
    }
    // The search starts again from the deepest attached node above the new t.
    if (moved) continue;
    *out = d;
    break;
  }
  releaseIndAccessFlag();
  return rc;
}

// Returns the first block after b whose pointer is allocated or broken, so -1 as b starts at block
// 0. The result -1 stands for no further block and for an error alike.
int64_t FileMetadata::nextDataBlock(int64_t b) {
  // At INDIRECTION_DIRECT the root itself is the leaf, so its own pointer count applies.
  const int F = inode.indirectionLevel() == INDIRECTION_DIRECT ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
  if (F <= 0) return -1;
  const int width = stripeGroup()->sgDesc.diskAddrSize;
  b = b + 1;
  int64_t k = b / F;
  for (;;) {
    indBlockDesc* leaf = nullptr;
    if (accessNextIndBlock(INDLEV_LEAF, k, 1, &leaf) != E_OK || leaf == nullptr) return -1;
    // The leaves in between do not exist, so b jumps to the start of the one found: with 1000
    // pointers in a leaf, going from block 1500 to leaf 4 sets b to 4000.
    if (leaf->getIndex() > k) {
      k = leaf->getIndex();
      b = k * F;
    }
    if (makeIndBufferValid(leaf) != E_OK) {
      releaseIndirectBlock(leaf);
      return -1;
    }
    int64_t last;
    {
      AVPHolder h;
      last = lastDataBlock;
    }
    for (; b - k * F < F; b++) {
      // Pointers behind the file's last data block are not reported, even if they are set.
      if (b > last) {
        releaseIndirectBlock(leaf);
        return -1;
      }
      RepDiskAddr a;
      a.getFromArray(ptrArea(leaf), int(b - k * F), inode.maxDataReplicas, width);
      if (a.isALLOC() || a.isBroken()) {
        releaseIndirectBlock(leaf);
        return b;
      }
    }
    releaseIndirectBlock(leaf);
    // The inner loop has left b at the first block of the next leaf, so k and b stay in step.
    k++;
  }
}
