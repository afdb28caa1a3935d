// Room for a new name: reserved in the block the name belongs in or along
// its overflow chain, the one-block directory grown in place by a subblock
// where it has none. A grown block goes to new disk space; before the
// insert that follows is logged, the block is written there and its new
// address recorded, so that the log's change of the block applies to the
// block the directory names.

#include "dir/DirGrow.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bufmgr/Buffer.h"
#include "bufcache/BufferDesc.h"
#include "classes/basic/LogAssert.h"
#include "dir/DirLookup.h"
#include "dir/Direct.h"
#include "inode/filedata/SysFile.h"
#include "openfile/FSOperation.h"
#include "openfile/MNodeToken.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

namespace {

// The kernel side's node of the directory: its size and times changed.
constexpr int KxUpdateSizeAndTimes = 0x28;

// wa and xw: no other node grows the directory; wf as well: none follows
// an overflow chain past the last known block.
bool growMode(LockModeEnum m) { return m == lmWA || m == lmXW; }
bool chainMode(LockModeEnum m) { return m == lmWF || growMode(m); }

int64_t lastBlockOf(const FileMetadata& m) {
  AVPHolder avp;
  return m.lastDataBlock;
}

// Block 0, bound to dir, grown in place to n subblocks: new space of that
// size, the entries kept and the new space free. The block's bytes change
// only once the extension is known to succeed.
Errno growInPlace(FSOperation& op, BufferDesc* bd, Direct* dir, int n) {
  OpenFile* f = op.fsOfP;
  FileMetadata& m = f->metadata;
  const int bytes = n * f->sgP->sgDesc.subblockSize;
  LOGASSERT(bytes <= m.getDataBytesPerFileBlock());
  const int old = dir->sizeBytes();
  std::vector<char> image(size_t(bytes), '\0');
  memcpy(image.data(), dir->data(), size_t(old));
  Direct grown;
  const FileUID uid = dir->dirUID();
  if (Errno rc = grown.dinitContig(dir->layout(), f->sgP, uid, 0, image.data(), bytes, 1)) return rc;
  if (Errno rc = grown.dextend(bytes)) return rc;
  // The memory first: a block that cannot have it keeps its old space.
  if (Errno rc = bd->getDatabuf(bytes, BufMetadata)) return rc;
  if (Errno rc = bd->getNewDataBlock(n)) return rc;
  m.fragmentSubblocks = int16_t(n);
  m.fragmentChanged = 1;
  LOGASSERT(bd->blockOffset == 0 && bd->bufferOffset == 0);
  memcpy(bd->dataBufP->getDataP(), image.data(), size_t(bytes));
  bd->dataValid = 1;
  bd->validBufferLength = bytes;
  bd->initDataLength = bytes;
  {
    AVPHolder avp;
    m.inode.fileSize = bytes;
    m.lastDataBlock = 0;
  }
  m.setInodeDirtyAndVerify(0);
  bd->markDirty();
  return dir->dinitContig(dir->layout(), f->sgP, uid, 0, bd->dataBufP->getDataP(), bytes, 1);
}


// The switch of a split's or chain's two addresses gives up after so many
// attempts to reach the directory's metanode.
constexpr int MaxSwitchAttempts = 10000;
// Position cookies of a directory are 31-bit offsets.
constexpr int64_t MaxDirCookie = 0x7FFFFFFF;

bool hasNoAddress(FileMetadata& m, int64_t b) {
  fsDiskAddr a;
  return m.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0) == E_OK && a.isNULL();
}

// The same blocks: equal sizes and addresses.
bool sameBlocks(const fsDiskAddr& a, const fsDiskAddr& b) { return a.nSubblocks == b.nSubblocks && a.compAddr(b); }

// A written block's new address is the one the directory names now.
void addressSwitched(FileMetadata& m, BufferDesc* bd) {
  LOGASSERT(bd->addrDirty && !sameBlocks(bd->assigned, bd->synched));
  bd->synched = bd->assigned;
  bd->addrDirty = 0;
  if (bd->synchedStale) {
    bd->synchedStale = 0;
    m.staleDataBufs.fetch_sub(1);
  }
}

// Both blocks' new addresses in one logged step, by the directory's
// metanode; a node that is not it takes the role over first.
Errno switchAddresses(OpenFile* f, int64_t b1, BufferDesc* d1, int64_t b2, BufferDesc* d2) {
  for (int attempt = 0; attempt < MaxSwitchAttempts; attempt++) {
    if (f->mnodeStatusIs(ACTIVE_MN)) {
      int64_t lsn = 0;
      return FileMetadata::doubleUpdateDiskAddr(f, b1, d1->synched, d1->assigned, f, b2, d2->synched, d2->assigned,
                                                &lsn);
    }
    const Errno rc = f->mnodeLk.tryToBecomeMnode(lmWW, 0);
    if (rc != E_OK && rc != E_NOT_METANODE) return rc;
  }
  return E_NOT_METANODE;
}

// Block cur (held, bound to dir, level level) split into cur and cur +
// 2^level below maxLevel, or given the overflow block numbered past the
// directory and the hash tree at it. Both blocks go to new space, are
// written there and switched in together; then the block the name belongs
// in is the operation's active buffer, bound to dir (*targetOut). The
// caller holds the flush flag. 27 the directory cannot grow; 214 the block
// a split would make exists already; 666 a failure once the blocks began
// to change (the file system panicked). Nothing is held after a failure.
Errno splitOrChain(FSOperation& op, int64_t cur, BufferDesc* bd, Direct* dir, int level, int maxLevel,
                   int64_t last, uint32_t hash, int64_t* targetOut) {
  OpenFile* f = op.fsOfP;
  FileMetadata& m = f->metadata;
  StripeGroup* sg = f->sgP;
  const auto* layout = static_cast<const DirLayout*>(m.dirLayoutP);
  LOGASSERT(m.inode.lastBlockSubblocks == 0 || m.inode.lastBlockSubblocks == m.subblocksPerFileBlock);
  const bool split = level < maxLevel;
  const FileUID uid = dir->dirUID();
  auto refuse = [&](Errno rc) {
    bd->deallocSurplus();
    op.releaseBuffer(cur, 0, lmNL);
    return rc;
  };
  int64_t nb;
  if (split) {
    nb = cur | (int64_t(1) << level);
    // A block the split would make that is there already: the tree is
    // damaged, and nothing changes.
    if (nb <= last && !hasNoAddress(m, nb))
      return refuse(invalidDirBlock(sg->getFullName(), uid, cur, dir->header(), 0, E_METADATA));
  } else {
    nb = std::max(last + 1, int64_t(1) << maxLevel);
    if (nb >= layout->maxOv || layout->readdirOffset(nb, 0, maxLevel, 0) > MaxDirCookie) return refuse(E_FBIG);
  }
  if (Errno rc = bd->getNewDataBlock(0)) return refuse(rc);
  if (Errno rc = op.acquireBuffer(nb, lmLX, f, ACQ_FILE_BLOCK)) return refuse(rc);
  BufferDesc* nbd = op.activeBuf;
  const int blockBytes = std::min(m.getDataBytesPerFileBlock(), MaxDirBlockSize);
  FilePosition pos{nb * blockBytes, nb, 0};
  Errno rc;
  if (split) {
    LOGASSERT(dir->sizeBytes() <= bd->dataBufP->getDataLen());
    rc = nbd->modifyBuffer(&op, dir->data(), dir->sizeBytes(), &pos, MB_DIR_BLOCK);
  } else {
    const std::vector<char> none(size_t(blockBytes), '\0');
    rc = nbd->modifyBuffer(&op, none.data(), blockBytes, &pos, MB_DIR_BLOCK);
  }
  if (rc != E_OK) {
    op.releaseBuffer(nb, 0, lmNL);
    return refuse(rc);
  }
  bd->markDirty();
  // From here on both blocks change in the cache: a failure leaves them
  // unusable, and the file system panics.
  Direct nd;
  int64_t target = nb;
  const uint32_t e = hashExternal(hash);
  if (split) {
    rc = dir->dsplit(Direct::SplitKeepClear);
    if (rc == E_OK) rc = nd.dinitContig(layout, sg, uid, nb, nbd->dataBufP->getDataP(), blockBytes, 1);
    if (rc == E_OK) rc = nd.dsplit(Direct::SplitKeepSet);
    target = int64_t(e & ((uint32_t(1) << (level + 1)) - 1));
  } else {
    dir->doverflow(nb);
    rc = nd.dinitContig(layout, sg, uid, nb, nbd->dataBufP->getDataP(), blockBytes, 0);
    if (rc == E_OK) rc = nd.dmkdir(blockBytes, FileUID{0, uint32_t(-1), 0});
  }
  if (rc == E_OK) rc = nbd->flushBuffer(FB_FILE_FLUSH | FB_NO_COMMIT);
  if (rc == E_OK) rc = bd->flushBuffer(FB_FILE_FLUSH | FB_NO_COMMIT);
  if (rc == E_OK) rc = switchAddresses(f, cur, bd, nb, nbd);
  if (rc != E_OK) {
    op.releaseBuffer(nb, 0, lmNL);
    op.releaseBuffer(cur, 0, lmNL);
    if (rc != E_PANIC) sg->SGPanic(rc, __FILE__, __LINE__);
    return E_PANIC;
  }
  addressSwitched(m, bd);
  addressSwitched(m, nbd);
  op.releaseBuffer(target == nb ? cur : nb, 0, lmNL);
  // The target's slot is the active one again.
  BufferDesc* tbd = nullptr;
  if (Errno r = accessDir(op, target, 1, &tbd, dir, nullptr, 1)) {
    sg->SGPanic(r, __FILE__, __LINE__);
    return E_PANIC;
  }
  *targetOut = target;
  return E_OK;
}

}  // namespace

Errno prepInsertDir(FSOperation& op, const char* name, uint32_t hash, int64_t block, DirUpdateDesc* dud,
                    LockModeEnum* modeOut, unsigned release) {
  LOGASSERT(op.fileLockMode != lmNL);
  OpenFile* f = op.fsOfP;
  FileMetadata& m = f->metadata;
  dud->name = name;
  dud->hash = hash;
  bool tookFlag = false;
  bool flushed = false;
  bool restart = true;
  int level = 0;
  const int maxLevel = m.inode.dirHashLevel & DirHashLevelMask;
  Errno rc = E_OK;
  int64_t cur = block;
  int64_t last = 0;
  int64_t visited = 0;
  BufferDesc* bd = nullptr;
  Direct dir;
  uint16_t start = 0;
  int16_t len = 0, rest = 0;
  // The block cur accessed again after every buffer went.
  auto reaccess = [&]() {
    rc = accessDir(op, cur, 1, &bd, &dir, nullptr, 1);
    if (rc != E_OK) bd = nullptr;
    return rc == E_OK;
  };
  for (;;) {
    if (restart) {
      restart = false;
      last = lastBlockOf(m);
      visited = 0;
      cur = block;
      if (!reaccess()) break;
      level = dir.hashTreeLevel();
    }
    int64_t overflow = -1;
    rc = dir.dreserve(name, hash, &start, &len, &rest, &overflow);
    if (rc == E_OK) {
      if (!bd->addrDirty) break;
      // The block's new space is not yet named by the directory: written
      // and recorded first, by the metanode holding the flush flag, else
      // through a flush of the directory.
      bool mnode = f->mnodeStatusIs(ACTIVE_MN | BECOMING_MN) != 0;
      if (mnode && tookFlag && !f->mnodeStatusIs(ACTIVE_MN)) {
        // A revoke that gives the role away during the take-over leaves
        // the block to the flush.
        rc = m.MetaNodeBegin(0);
        if (rc != E_OK && rc != E_NOT_METANODE) break;
        mnode = rc == E_OK;
        rc = E_OK;
      }
      if (!mnode || !tookFlag) {
        LOGASSERT(!flushed);
        op.relAllBuffers(0);
        bd = nullptr;
        if ((rc = flushWholeFile(f, FF_DATA_ONLY | (tookFlag ? FF_FLAG_HELD : 0))) != E_OK) break;
        flushed = true;
        if (!reaccess()) break;
        continue;
      }
      if ((rc = bd->flushBuffer(FB_FILE_FLUSH)) != E_OK) break;
      LOGASSERT(!bd->addrDirty);
      break;
    }
    if (rc != E_FBIG) break;
    if (!tookFlag) {
      // Growth and the directory's flushes one at a time.
      op.relAllBuffers(0);
      bd = nullptr;
      if ((rc = f->AcquireFlushFlag(0, 0)) != E_OK) break;
      tookFlag = true;
      if (!reaccess()) break;
      continue;
    }
    if (overflow != -1) {
      op.releaseBuffer(cur, 0, lmNL);
      bd = nullptr;
      if (overflow > last) {
        // Another node may have grown the chain: the lock that keeps it
        // still, and the directory's end read again.
        if (chainMode(op.fileLockMode)) {
          rc = E_METADATA;
          break;
        }
        if ((rc = raiseDirLock(op, lmWF, modeOut)) != E_OK) break;
        last = lastBlockOf(m);
        if (overflow > last) {
          rc = E_METADATA;
          break;
        }
      }
      if (++visited > last + 1) {
        rc = E_METADATA;
        break;
      }
      cur = overflow;
      if (!reaccess()) {
        // An overflow block is never a hole.
        if (rc == E_NO_BLOCK_ADDR) rc = E_METADATA;
        break;
      }
      continue;
    }
    const int sub = f->sgP->sgDesc.subblockSize;
    const int n = (dir.sizeBytes() + sub - 1) / sub;
    const bool inPlace = last == 0 && n < m.subblocksPerFileBlock;
    // A split of a block past the directory's end, a chain, and a growth
    // in place need a lock that keeps other nodes from growing it.
    const bool past = level >= maxLevel || (cur | (int64_t(1) << level)) > last;
    if (growMode(op.fileLockMode) || (!inPlace && !past)) {
      if (inPlace) {
        LOGASSERT(n + 1 <= m.subblocksPerFileBlock);
        if ((rc = growInPlace(op, bd, &dir, n + 1)) != E_OK) break;
        continue;
      }
      LOGASSERT(tookFlag);
      int64_t target = cur;
      rc = splitOrChain(op, cur, bd, &dir, level, maxLevel, last, hash, &target);
      if (rc != E_OK) {
        // Nothing of either block is held after a failure.
        bd = nullptr;
        break;
      }
      if (level < maxLevel) level++;
      cur = target;
      bd = op.activeBuf;
      last = lastBlockOf(m);
      continue;
    }
    bd->deallocSurplus();
    op.releaseBuffer(cur, 0, lmNL);
    bd = nullptr;
    if ((rc = raiseDirLock(op, lmWA, modeOut)) != E_OK) break;
    restart = true;
  }
  if (rc == E_OK) {
    dud->blockNum = cur;
    dud->bd = bd;
    dud->hashTreeLevel = dir.hashTreeLevel();
    dud->start = start;
    dud->entryLen = len;
    dud->spanLen = int16_t(len + rest);
    m.setTimes(FileMetadata::DirChangeTimes, nullptr);
    (void)kxUpdateOSNode(f, KxUpdateSizeAndTimes);
    if (release) {
      LOGASSERT(!(bd->addrDirty && !bd->isDirty()));
      op.releaseBuffer(cur, 0, lmNL);
    }
  } else if (bd != nullptr) {
    bd->deallocSurplus();
    op.releaseBuffer(cur, 0, lmNL);
  }
  if (tookFlag) f->ReleaseFlushFlag(0);
  return rc;
}
