// The pointer tree of a system file: its descriptors in the shared
// indirect-block table, attached to the file; the pseudo-indirect block
// holding the inode's pointers; the descent that creates missing nodes and
// raises the level; the walk to the next node and the trim past the end.
// No log records: new blocks and new levels are written at once.

#include <cstring>

#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/fileAlloc.h"
#include "lockmgr/SharedHashTab.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

// Looks up, builds and prunes the nodes between a system file's inode and its data blocks.
// accessIndirectBlock is the main way in: it raises the tree until the block fits, then has
// accessParentIndBlock climb to an attached node and descend again, filling buffers through
// makeIndBufferValid. Methods that hand back a descriptor return it locked, and the caller ends
// with releaseDesc or deleteIndirectBlock. Level and index name a node; the root at the file's
// current level has index 0 and is the block pseudoIbdP points to. Attached descriptors share one
// list under indListMutex, which discardIndirects empties.
int llStrictness(const LLOpenFile* f);

namespace {

GlobalFS& gfs() { return *globalFS; }

// The highest pointer a tree change stored, for the update the manager
// sends the other mount nodes.
void llNoteTreeChange(LLMsgIndBlockUpdate* msg, int level, int64_t index, int slot,
                      const RepDiskAddr& addr) {
  msg->indLevel = level;
  msg->indIndex = index;
  msg->nEntries = 1;
  msg->entries[0] = {uint32_t(slot), addr};
}

void incrPseudo() { gfs().nPseudoIndBlockDescs.fetch_add(1); }
void decrPseudo() { gfs().nPseudoIndBlockDescs.fetch_sub(1); }

char* ptrArea(indBlockDesc* d) { return d->bufferP->getDataP() + IndirectBlockHeaderLen; }

// Sets bit 0 alone, so other bits in indDirty survive.
void setDirty(indBlockDesc* d) { d->indDirty.fetch_or(1); }

bool isValid(indBlockDesc* d) { return d->lk.status == lkValid; }
void setValid(indBlockDesc* d, bool on) {
  ThMutexHolder h(&d->objMutex);
  d->lk.status = on ? lkValid : lkInvalid;
}

void writeHeader(char* buf, uint32_t storedGen, int64_t index, uint32_t ino, int level) {
  memset(buf, 0, 68);
  auto* h = reinterpret_cast<IndirectBlockRec*>(buf);
  h->ibMagic.set(IndBlockMagic);
  h->ibGeneration.set(storedGen);
  h->ibBlockNum.set(uint64_t(index));
  h->ibInodeNum.set(ino);
  h->ibChecksum.set(66);
  h->ibLevel = uint8_t(level - 1);
}

// Nulls slots from up to but not including to. The container is sized by to, so every index
// written lies inside it.
void nullSlots(char* ptrs, int width, int from, int to) {
  DiskAddrContainer c;
  c.init(ptrs, width, to);
  for (int i = from; i < to; i++) c.setDA(i, realInvDiskAddr96);
}

// Does nothing for an address without replicas or a file without an allocator, so error paths may
// call it with whatever address they hold.
void freeBlock(LLOpenFile* f, const fsDiskAddr& da) {
  if (f->allocP != nullptr && da.nReplicas > 0) f->allocP->dealloc(da, -1, 0);
}

}  // namespace

void LLOpenFile::releaseDesc(indBlockDesc* d) { d->unlockLX(); }

// Null while no root is attached or it has no buffer. Otherwise it points just past the block
// header, at slot 0.
char* LLOpenFile::pseudoPtrs() const {
  return pseudoIbdP != nullptr && pseudoIbdP->bufferP != nullptr ? ptrArea(pseudoIbdP) : nullptr;
}

// Finds or attaches the descriptor of node x at level lev and returns it locked. E_NOENT means the
// node is not attached in memory; it says nothing about the disk, so accessParentIndBlock takes it
// as a cue to look one level higher. A newly attached descriptor is neither read nor given an
// address here.
Errno LLOpenFile::getIndirectDescriptor(int lev, int64_t x, int flags, indBlockDesc** out,
                                        int* created) {
  *out = nullptr;
  if (created != nullptr) *created = 0;
  indBlockDesc* d = nullptr;
  const ObjKey key = indBlockDesc::keyOf(indBlockHashKey1, uint32_t(inodeNum), lev, x);
  if (Errno rc = indBlockDesc::findLocked(key, sgP, flags, &d)) return rc;
  if (d->cached) {
    LOGASSERT(d->llfileP != NULL);
    LOGASSERT(d->llfileP == this);
    *out = d;
    return E_OK;
  }
  if ((flags & IBD_CREATE) == 0) {
    d->unlockLX();
    return E_NOENT;
  }
  // The attach is counted before the descriptor is linked, so a refusal needs only the unlock.
  if (Errno rc = indBlockDesc::countAttach()) {
    d->unlockLX();
    return rc;
  }
  if (created != nullptr) *created = 1;
  d->ofP = nullptr;
  {
    ThMutexHolder h(&indListMutex);
    IndBlockLink* anchor = &LLindBlockListP;
    // Linked in just before the anchor, at the tail of the circular list. The change count goes up
    // under the same mutex, since iterators are given a pointer to it.
    d->links.prevIndBlockP = anchor->prevIndBlockP;
    d->links.nextIndBlockP = anchor;
    anchor->prevIndBlockP->nextIndBlockP = &d->links;
    anchor->prevIndBlockP = &d->links;
    LLindListChangeCount++;
    d->objMutex.acquire();
    d->cacheObjHoldM();  // the list's hold
    d->cached = 1;
    d->llfileP = this;
    d->objMutex.release();
  }
  *out = d;
  return E_OK;
}

// Attaches the root at level lev and gives it a buffer of its own, made without a steal callback
// or owner, unlike the page-pool buffers of real blocks. With fresh set all pointer slots start
// null; otherwise their contents are the caller's to supply.
Errno LLOpenFile::makePseudoIndirect(int lev, uint32_t storedGen, bool fresh) {
  indBlockDesc* d = nullptr;
  int created = 0;
  if (Errno rc = getIndirectDescriptor(lev, 0, IBD_CREATE, &d, &created)) return rc;
  if (d->bufferP != nullptr && d->bufferP->getMemArea() == bufmgr::Buffer::areaPagePool) {
    delete d->bufferP;
    d->bufferP = nullptr;
  }
  if (d->bufferP == nullptr) {
    d->bufferP = bufmgr::newUMALLOCBuffer(pseudoIndirectBlockSize(addrWidth(), slotsPerInode()),
                                          BufLLIndBlock);
    if (d->bufferP == nullptr) {
      // Address and attachment are undone before the unlock, so a failed call leaves no root
      // without a buffer.
      d->assignedIndDA = fsDiskAddr();
      d->cleanIndBlockDesc(0);
      d->unlockLX();
      return E_NOMEM;
    }
  }
  pseudoIbdP = d;
  if (created) incrPseudo();
  writeHeader(d->bufferP->getDataP(), storedGen, 0, uint32_t(inodeNum), lev);
  if (fresh) nullSlots(ptrArea(d), addrWidth(), 0, slotsPerInode());
  return E_OK;  // locked: the caller fills it and marks it valid
}

// Gives d a buffer of the wanted kind: page pool for a real block, separately allocated memory for
// the root. With format it writes a header and null pointers; otherwise a valid old buffer of the
// other kind is carried over. The descriptor must be locked.
Errno LLOpenFile::getIndirectBuffer(indBlockDesc* d, bool format, bool real) {
  LOGASSERT(d->indLockMode != lmNL);
  bufmgr::Buffer* old = d->bufferP;
  bufmgr::Buffer* use = old;
  int slots;
  if (real) {
    slots = slotsPerIndBlock();
    if (old == nullptr || old->getMemArea() != bufmgr::Buffer::areaPagePool)
      use = bufmgr::newBuffer(sgDescP->indirectBlockSize, BufLLIndBlock, bufmgr::StealLLIndBlock, d,
                              0, 1);
  } else {
    LOGASSERT(d == pseudoIbdP);
    slots = slotsPerInode();
    if (old == nullptr || old->getMemArea() == bufmgr::Buffer::areaPagePool)
      use = bufmgr::newUMALLOCBuffer(pseudoIndirectBlockSize(addrWidth(), slotsPerInode()),
                                     BufLLIndBlock);
  }
  if (use == nullptr) return E_NOMEM;
  if (format) {
    LOGASSERT(!isValid(d));
    LOGASSERT(!(d->indDirty.load() & 1));
    writeHeader(use->getDataP(), hdr()->generation.get(), d->getIndex(), uint32_t(inodeNum),
                d->getIndLevel());
    nullSlots(use->getDataP() + IndirectBlockHeaderLen, addrWidth(), 0, slots);
  } else if (use != old && old != nullptr && isValid(d)) {
    // Only slotsPerInode pointers are copied, as the inode's pointer area holds no more. With 10
    // inode slots and 100 in a real block, slots 0 to 9 are copied and 10 to 99 nulled.
    memcpy(use->getDataP(), old->getDataP(), 68);
    memcpy(use->getDataP() + IndirectBlockHeaderLen, old->getDataP() + IndirectBlockHeaderLen,
           size_t(slotsPerInode()) * size_t(addrWidth()));
    nullSlots(use->getDataP() + IndirectBlockHeaderLen, addrWidth(), slotsPerInode(), slots);
  }
  // The old buffer goes only after the new one is filled; running out of memory earlier leaves the
  // descriptor as it was.
  if (use != old) {
    delete old;
    d->bufferP = use;
  }
  return E_OK;
}

// Makes the pointers usable in one of two ways: a node with a disk address is read and checked,
// one without is formatted with null pointers. The address must therefore be set before the call
// for an existing block, and after it for a new one.
Errno LLOpenFile::makeIndBufferValid(indBlockDesc* d) {
  if (isValid(d)) return E_OK;
  if (!d->assignedIndDA.isNULL()) {
    if (Errno rc = getIndirectBuffer(d, false, true)) return rc;
    const int n = sgDescP->indirectBlockSize / sgDescP->sectorSize;
    Buffer* tmp = Buffer::newBuffer(sgDescP->indirectBlockSize, BufLLIndBlock);
    if (tmp == nullptr) return E_NOMEM;
    uint32_t storedGen;  // the check compares the stored form
    memcpy(&storedGen, hdr()->generation.b, 4);
    IndBlockCheck check{uint32_t(inodeNum), storedGen, d->getIndex(), d->getIndLevel()};
    const Errno rc =
        sgP->readRepDA(d->assignedIndDA, n, tmp, 0, ValidateIndirectBlock, &check);
    // The read goes to a temporary buffer and is copied over only on success, so a block that
    // fails validation never reaches the node's buffer, and the node stays invalid.
    if (rc == E_OK) memcpy(d->bufferP->getDataP(), tmp->getDataP(), size_t(sgDescP->indirectBlockSize));
    delete tmp;
    if (rc != E_OK) return rc;
  } else {
    const bool pageBuf =
        d->bufferP == nullptr || d->bufferP->getMemArea() == bufmgr::Buffer::areaPagePool;
    if (Errno rc = getIndirectBuffer(d, true, d != pseudoIbdP || pageBuf)) return rc;
  }
  setValid(d, true);
  d->indDirty.store(0);
  return E_OK;
}

// Returns the locked leaf node covering data block b. With LLAccNoWait only an already attached
// leaf will do, and any failure to get it becomes E_WOULDBLOCK. Without LLAccValid the leaf may
// come back with its pointers not yet loaded.
Errno LLOpenFile::accessIndirectBlock(int64_t b, int mode, indBlockDesc** out,
                                      LLMsgIndBlockUpdate* msg) {
  *out = nullptr;
  LOGASSERT(level() >= INDIRECTION_DIRECT);
  const int64_t k = b / dataBlocksPerIndirectBlock;
  // One raise may not be enough for a distant block, so the test is repeated after each. Without
  // LLAccCreate a block beyond the present tree simply has no address.
  for (int nincr = 0; geometry().needIndirectionLevelIncrease(b); nincr++) {
    if (!(mode & LLAccCreate)) return E_NO_BLOCK_ADDR;
    LOGASSERT(nincr < INDIRECTION_INDIRECT_MAX);
    if (Errno rc = increaseIndirectionLevel(msg)) return rc;
  }
  indBlockDesc* d = nullptr;
  if (mode & LLAccNoWait) {
    const int64_t index = level() == INDIRECTION_DIRECT ? 0 : k;
    if (getIndirectDescriptor(INDLEV_LEAF, index, IBD_NOWAIT, &d, nullptr) != E_OK)
      return E_WOULDBLOCK;
  } else if (Errno rc = accessParentIndBlock(INDLEV_LEAF, b, mode, &d, msg)) {
    return rc;
  }
  if ((mode & LLAccValid) && !isValid(d)) {
    Errno rc = E_OK;
    if (mode & LLAccNoWait) {
      const bool hasPage =
          d->bufferP != nullptr && d->bufferP->getMemArea() == bufmgr::Buffer::areaPagePool;
      rc = d->assignedIndDA.isOK() && hasPage ? makeIndBufferValid(d) : Errno(E_WOULDBLOCK);
    } else {
      rc = makeIndBufferValid(d);
    }
    if (rc != E_OK) {
      releaseDesc(d);
      return rc;
    }
  }
  if (d->bufferP != nullptr && d->bufferP->getMemArea() == bufmgr::Buffer::areaPagePool)
    d->bufferP->setRecentlyUsed(1);
  *out = d;
  return E_OK;
}

// Returns the locked node at level v that holds the pointer to child c. It first climbs to the
// nearest attached ancestor, then follows pointers down, attaching each node on the way. x[lev +
// 1] is the index of the path's node at level lev, and x[lev] that of its child. Missing nodes are
// built only with LLAccCreate; otherwise the result is E_NO_BLOCK_ADDR.
Errno LLOpenFile::accessParentIndBlock(int v, int64_t c, int options, indBlockDesc** out,
                                       LLMsgIndBlockUpdate* msg) {
  *out = nullptr;
  const int L = level();
  const IndGeometry g = geometry();
  int64_t x[INDIRECTION_INDIRECT_MAX + 3] = {};
  g.pathFrom(v, c, x);
  // The lowest attached ancestor; the pseudo-indirect block always is.
  int lev = v;
  indBlockDesc* d = nullptr;
  for (;; lev++) {
    LOGASSERT(lev <= L);
    const Errno rc = getIndirectDescriptor(lev, lev == L ? 0 : x[lev + 1], 0, &d, nullptr);
    if (rc == E_OK) break;
    if (rc != E_NOENT) return rc;
    LOGASSERT(lev < L);
  }
  while (lev > v) {
    if (Errno rc = makeIndBufferValid(d)) {
      releaseDesc(d);
      return rc;
    }
    // Slot of the child within its parent: with a fanout of 100, child 250 under node 2 gives 250
    // - 2 * 100 = slot 50.
    const int p = int(x[lev] - x[lev + 1] * g.indFanout(lev));
    RepDiskAddr child;
    child.getFromArray(ptrArea(d), p, metaReplicas, addrWidth());
    fsDiskAddr next;
    static_cast<RepDiskAddr&>(next) = child;
    next.nSubblocks = uint8_t(child.isOK() ? sgDescP->subblocksPerIndBlock : 0);
    if (child.nReplicas == 0 || child.isBroken()) {
      if (!(options & LLAccCreate)) {
        releaseDesc(d);
        return E_NO_BLOCK_ADDR;
      }
      // The parent is unlocked while the child is allocated and formatted, then found afresh. The
      // second lookup passes options 0, so it cannot itself create nodes.
      releaseDesc(d);
      fsDiskAddr made;
      if (Errno rc = createIndirectBlock(lev - 1, x[lev], &made)) return rc;
      Errno rc = accessParentIndBlock(lev, x[lev], 0, &d, msg);
      if (rc == E_OK) {
        rc = makeIndBufferValid(d);
        if (rc != E_OK) releaseDesc(d);
      }
      // The new child is not yet referenced by its parent, so it can be taken back: address and
      // dirty bit are cleared first, as deleteIndirectBlock demands, and then the disk block is
      // freed.
      if (rc != E_OK) {
        indBlockDesc* nd = nullptr;
        if (getIndirectDescriptor(lev - 1, x[lev], 0, &nd, nullptr) == E_OK) {
          LOGASSERT(static_cast<RepDiskAddr&>(nd->assignedIndDA) == made);
          nd->assignedIndDA = fsDiskAddr();
          nd->indDirty.store(0);
          deleteIndirectBlock(nd);
        }
        freeBlock(this, made);
        return rc;
      }
      const int updated = made.putIntoArray(ptrArea(d), p, metaReplicas, addrWidth());
      LOGASSERT(updated);
      setDirty(d);
      // The descent runs from high levels to low, so the first node created sets the message and
      // lower ones leave it alone.
      if (msg != nullptr && msg->indLevel < lev) llNoteTreeChange(msg, lev, x[lev + 1], p, made);
      next = made;
    }
    // The parent's lock is dropped before the child's is taken; the child's address travels in
    // next.
    releaseDesc(d);
    if (Errno rc = getIndirectDescriptor(lev - 1, x[lev], IBD_CREATE, &d, nullptr)) return rc;
    // A descriptor that already has an address must agree with the parent's pointer. A newly
    // attached one takes it from there, which lets makeIndBufferValid read the block later.
    if (d->assignedIndDA.isOK()) {
      LOGASSERT(static_cast<RepDiskAddr&>(d->assignedIndDA) == static_cast<RepDiskAddr&>(next));
    } else {
      d->assignedIndDA = next;
    }
    lev--;
  }
  *out = d;
  return E_OK;
}

// Allocates a block and, at strictness 2, retries once at 1 when placement fails.
Errno LLOpenFile::allocFileBlock(int nReplicas, int nSubblocks, fsDiskAddr* out, long long* lsn) {
  *out = fsDiskAddr();
  *lsn = 0;
  if (metadataAllocP == nullptr) return E_NOSPC;
  const int strict = llStrictness(this);
  Errno rc = metadataAllocP->alloc(nReplicas, nSubblocks, strict, out, lsn);
  // A placement that cannot be balanced now (a node that has just taken
  // over holds no regions yet) is taken less balanced, the file marked.
  if ((rc == E_ALLOC_FIRST_FAILED || rc == E_REPL_UNAVAIL) && strict == 2) {
    hdr()->blockCodeFlags |= InodeFlagUnbalanced;
    *out = fsDiskAddr();
    rc = metadataAllocP->alloc(nReplicas, nSubblocks, 1, out, lsn);
  }
  // The address decides, not the return code: a usable address counts as success even if alloc
  // reported an error, and no address with E_OK becomes E_NOSPC.
  if (out->nReplicas > 0 && !out->isBroken()) return E_OK;
  return rc != E_OK ? rc : Errno(E_NOSPC);
}

Errno LLOpenFile::allocIndirect(fsDiskAddr* out) {
  long long hint = 0;
  const Errno rc =
      allocFileBlock(hdr()->currentMetadataReplicas, sgDescP->subblocksPerIndBlock, out, &hint);
  // lastAllocLsn only moves forward. With 50 stored, a hint of 40 is ignored and 60 replaces it.
  if (hint > 0 && uint64_t(hint) > lastAllocLsn) lastAllocLsn = uint64_t(hint);
  return rc;
}

// Allocates and formats node x at level lev, leaving it attached, dirty and unlocked. The caller
// still has to store the address in the parent.
Errno LLOpenFile::createIndirectBlock(int lev, int64_t x, fsDiskAddr* out) {
  if (Errno rc = allocIndirect(out)) return rc;
  indBlockDesc* d = nullptr;
  Errno rc = getIndirectDescriptor(lev, x, IBD_CREATE, &d, nullptr);
  if (rc == E_OK) {
    LOGASSERT(d->assignedIndDA.isNULL());
    rc = makeIndBufferValid(d);
    if (rc == E_OK) {
      // Assigned only after makeIndBufferValid: with an address already set, that call would read
      // the block from disk, where nothing has been written yet, instead of formatting it.
      d->assignedIndDA = *out;
      setDirty(d);
    }
    releaseDesc(d);
  }
  if (rc != E_OK) {
    freeBlock(this, *out);
    *out = fsDiskAddr();
  }
  return rc;
}

// Adds one level on top. The old root keeps its level and index 0 but becomes a real block at D,
// and a new root at L + 1 points to it from slot 0. Disk block, spare buffer, descriptors and both
// locks are obtained before anything in the tree changes, so failures up to then only give them
// back.
Errno LLOpenFile::increaseIndirectionLevel(LLMsgIndBlockUpdate* msg) {
  const int L = level();
  LOGASSERT(L != 0);
  LOGASSERT(pseudoIbdP != NULL && isValid(pseudoIbdP));
  // Format versions below 8 stop at INDIRECTION_INDIRECT; later ones may go on to
  // INDIRECTION_INDIRECT_MAX.
  if (L == INDIRECTION_INDIRECT_MAX || (L == INDIRECTION_INDIRECT && sgDescP->curFmtVersion < 8))
    return E_FBIG;
  fsDiskAddr D;
  if (Errno rc = allocIndirect(&D)) return rc;
  indBlockDesc* oldRoot = pseudoIbdP;
  bufmgr::Buffer* spare = bufmgr::newBuffer(sgDescP->indirectBlockSize, BufLLIndBlock,
                                            bufmgr::StealLLIndBlock, oldRoot, 0, 1);
  if (spare == nullptr) {
    freeBlock(this, D);
    return E_NOMEM;
  }
  indBlockDesc::GetDescriptorReservation(2);
  indBlockDesc* root = nullptr;
  int created = 0;
  Errno rc = getIndirectDescriptor(L + 1, 0, IBD_CREATE, &root, &created);
  if (rc == E_OK) {
    LOGASSERT(root->bufferP == NULL);
    rc = oldRoot->lockLX(true);
    if (rc != E_OK) {
      if (created) {
        root->assignedIndDA = fsDiskAddr();
        root->cleanIndBlockDesc(0);
      }
      releaseDesc(root);
    }
  }
  if (rc != E_OK) {
    delete spare;
    freeBlock(this, D);
    indBlockDesc::ReleaseDescriptorReservation(2);
    return rc;
  }
  LOGASSERT(isValid(oldRoot));
  // The old root becomes a real block holding the inode's pointers; the
  // new root takes over the pseudo buffer.
  const int width = addrWidth();
  raisedRootBlock(spare->getDataP(), sgDescP->indirectBlockSize, oldRoot->bufferP->getDataP(),
                  slotsPerInode(), width, 0);
  spare->owner = oldRoot;
  oldRoot->assignedIndDA = D;
  // Buffers change hands instead of being copied again: the old root's pointers are already in
  // spare, so its former buffer can serve the new root. The assertion that root had no buffer
  // keeps one from being lost here.
  root->bufferP = oldRoot->bufferP;
  oldRoot->bufferP = spare;
  setDirty(oldRoot);
  // The old root's block is written before the level in the header goes up. An error from this
  // write is returned at the end, after the raise has been completed in memory.
  rc = flushIndirect(oldRoot);
  releaseDesc(oldRoot);
  pseudoIbdP = root;
  if (created) incrPseudo();
  decrPseudo();
  // Level and status share this byte, so the status is merged back in.
  hdr()->levelStatus = uint8_t((L + 1) << InodeHeaderRec::InodeLevelShift | hdr()->status());
  raisedRootPointers(root->bufferP->getDataP(), L + 1, D, metaReplicas, slotsPerInode(), width);
  setValid(root, true);
  setDirty(root);
  if (msg != nullptr && msg->indLevel < L + 1) llNoteTreeChange(msg, L + 1, 0, 0, D);
  releaseDesc(root);
  indBlockDesc::ReleaseDescriptorReservation(2);
  return rc;
}

// Finds the first existing node at level v from index s on, in steps of dir (1 or -1), and returns
// it locked. Running off either end gives E_OK with a null result, so callers must test the
// pointer too. The node may not be valid yet; only its address is filled in.
Errno LLOpenFile::accessNextIndBlock(int v, int64_t s, int dir, indBlockDesc** out) {
  *out = nullptr;
  const int L = level();
  if (L == 0 || s < 0) return E_OK;
  const IndGeometry g = geometry();
  const int64_t nodes = g.nodesAt(v);
  for (int64_t x = s; x >= 0 && x < nodes; x += dir) {
    if (v == L) {
      if (x != 0) return E_OK;
      return getIndirectDescriptor(L, 0, 0, out, nullptr);
    }
    // The parent's pointer decides whether node x exists.
    indBlockDesc* parent = nullptr;
    Errno rc = accessParentIndBlock(v + 1, x, 0, &parent, nullptr);
    if (rc == E_NO_BLOCK_ADDR) {
      // The whole parent is missing: skip to its neighbour.
      const int64_t f = g.indFanout(v + 1);
      // Stops on the edge of the missing parent's range, and the loop's own step then crosses it.
      // With f = 100 and x = 250, going up gives 299 and then 300; going down gives 200 and then
      // 199.
      x = dir > 0 ? (x / f + 1) * f - 1 : (x / f) * f;
      continue;
    }
    if (rc != E_OK) return rc;
    if ((rc = makeIndBufferValid(parent))) {
      releaseDesc(parent);
      return rc;
    }
    const int p = int(x - parent->getIndex() * g.indFanout(v + 1));
    RepDiskAddr child;
    child.getFromArray(ptrArea(parent), p, metaReplicas, addrWidth());
    releaseDesc(parent);
    if (child.nReplicas == 0 || child.isBroken()) continue;
    indBlockDesc* d = nullptr;
    int created = 0;
    if ((rc = getIndirectDescriptor(v, x, IBD_CREATE, &d, &created))) return rc;
    if (d->assignedIndDA.isNULL()) {
      LOGASSERT(!isValid(d));
      static_cast<RepDiskAddr&>(d->assignedIndDA) = child;
      d->assignedIndDA.nSubblocks = uint8_t(child.isOK() ? sgDescP->subblocksPerIndBlock : 0);
    }
    *out = d;
    return E_OK;
  }
  return E_OK;
}

// Stores rda as the pointer to child c of level v, without creating a missing parent. A real
// parent is marked dirty; a change in the root's pointers is left for the caller to write with the
// inode, as fixIndirects does.
Errno LLOpenFile::updateChildPointer(int v, int64_t c, const RepDiskAddr& rda) {
  indBlockDesc* parent = nullptr;
  if (Errno rc = accessParentIndBlock(v + 1, c, 0, &parent, nullptr)) return rc;
  if (Errno rc = makeIndBufferValid(parent)) {
    releaseDesc(parent);
    return rc;
  }
  const int slot = int(c - parent->getIndex() * indFanout(v + 1));
  const int changed = rda.putIntoArray(ptrArea(parent), slot, metaReplicas, addrWidth());
  if (changed && parent != pseudoIbdP) {
    LOGASSERT(parent->assignedIndDA.isOK());
    setDirty(parent);
  }
  releaseDesc(parent);
  return E_OK;
}

// Detaches and unlocks a locked node in memory only. The caller must have cleared its address, and
// frees the disk block itself.
void LLOpenFile::deleteIndirectBlock(indBlockDesc* d) {
  LOGASSERT(d->llfileP != NULL && d->ofP == NULL);
  LOGASSERT(d->assignedIndDA.isNULL());
  const bool pseudo = d == pseudoIbdP;
  d->cleanIndBlockDesc(0);
  if (pseudo) {
    pseudoIbdP = nullptr;
    decrPseudo();
  }
  d->unlockLX();
}

// Detaches all nodes of this file without writing them: dirty bits and addresses are dropped, and
// the disk blocks stay allocated.
void LLOpenFile::discardIndirects() {
  indListMutex.acquire();
  indBlockIterator it;
  it.ibReset(&LLindBlockListP, &LLindListChangeCount);
  while (indBlockDesc* d = it.ibNext()) {
    // Both mutexes are let go before lockLX, which may wait for another holder of the node.
    d->objMutex.release();
    indListMutex.release();
    if (d->lockLX(true) == E_OK) {
      // Checked again under the lock, since the node may have been detached or attached to another
      // file during the wait.
      if (d->cached && d->llfileP == this) {
        const bool pseudo = d == pseudoIbdP;
        d->indDirty.store(0);
        d->assignedIndDA = fsDiskAddr();
        d->cleanIndBlockDesc(0);
        if (pseudo) {
          pseudoIbdP = nullptr;
          decrPseudo();
        }
        indListMutex.acquire();
        LLindListChangeCount--;
        indListMutex.release();
      }
      d->unlockLX();
    }
    d->objMutex.acquire();
    d->cacheObjReleM();
    indListMutex.acquire();
  }
  indListMutex.release();
}

// Removes the nodes past the end of the file, level by level from the leaves up to just below the
// root.
Errno LLOpenFile::fixIndirects() {
  const int L = level();
  if (L == 0) return E_OK;
  const int64_t size = fileSize();
  // Index of the last leaf in use, or -1 for an empty file so that the search starts at 0. With
  // 4096-byte blocks and 100 per leaf, size 409600 ends in block 99, leaf 0; one byte more reaches
  // block 100, leaf 1.
  int64_t last = size == 0 ? -1 : ((size - 1) / dataBytesPerFileBlock) / dataBlocksPerIndirectBlock;
  for (int lev = 1; lev <= L - 1; lev++) {
    for (;;) {
      indBlockDesc* d = nullptr;
      // Each round starts again at last + 1; the node just removed has a null pointer in its
      // parent by then and is passed over.
      if (Errno rc = accessNextIndBlock(lev, last + 1, 1, &d)) return rc;
      if (d == nullptr) break;
      const int64_t index = d->getIndex();
      fsDiskAddr saved;
      if (d->assignedIndDA.isOK()) saved = d->assignedIndDA;
      d->assignedIndDA = fsDiskAddr();
      d->indDirty.store(0);
      deleteIndirectBlock(d);
      if (Errno rc = updateChildPointer(lev, index, RepDiskAddr())) return rc;
      // The cleared pointer is written before the block is freed; otherwise the block could be
      // reused while the disk still names it as a node of this tree. Nodes just below the root
      // have their pointers in the inode, the others in an indirect block.
      const Errno rc = lev == L - 1 ? writeInode(0) : flushIndirects();
      if (rc != E_OK) return rc;
      freeBlock(this, saved);
    }
    // The last node in use one level up. -1 is kept apart because -1 / 100 is 0 in C++, which
    // would spare node 0 of an empty file.
    last = last < 0 ? -1 : last / indFanout(lev + 1);
  }
  return E_OK;
}

// The cast relies on page-pool buffers being created with their descriptor as owner, as
// getIndirectBuffer and increaseIndirectionLevel do. Only bit 0 of stealFlags is passed on, and
// pass is reduced to zero or not.
int StealLLIndBlockBufferCallback(bufmgr::Buffer* buf, CacheObj* owner, int stealFlags, int pass,
                                  uint16_t* seq) {
  return static_cast<indBlockDesc*>(owner)->stealIndirect(buf, stealFlags & 1, pass != 0, seq);
}
