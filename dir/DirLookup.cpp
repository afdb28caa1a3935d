// Directory lookup through the hash tree and the overflow chains of a
// directory on disk, under the directory's inode lock and one block lock
// at a time.

#include "dir/DirLookup.h"

#include "bufmgr/Buffer.h"
#include "classes/basic/BitUtil.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "dir/Direct.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "openfile/GlobalFS.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr uint32_t TRC_DIR_LOOKUP_FILE = 0x3C4E0001u;  // step, error
// A walk over the levels of a consistent directory visits fewer blocks:
// each step lowers the level, or lands on the block's own.
constexpr int MaxLevelSteps = 2 * (DirHashLevelMask + 1) + 2;

// The low level bits of e.
int64_t bucketOf(uint32_t e, int level) {
  return level <= 0 ? 0 : int64_t(e & (level >= 32 ? 0xFFFFFFFFu : (1u << level) - 1));
}

// rf, wa and xw: no other node grows the directory meanwhile.
bool stableMode(LockModeEnum m) { return m == lmRF || m == lmWA || m == lmXW; }

int64_t lastBlockOf(const FileMetadata& m) {
  AVPHolder avp;
  return m.lastDataBlock;
}

Errno raiseToRF(FSOperation& op, LockModeEnum* modeOut) { return raiseDirLock(op, lmRF, modeOut); }

bool isActiveRoot(const FileMetadata& m) {
  if (m.inodeNumber() != uint32_t(INODENUM_ROOT_DIR) || m.snapId() != SNAPID_ROOT) return false;
  // The 16-bit rule: a generation of zero high half matches by its low half.
  const uint32_t gen = getBE32(&m.inode.generation);
  return (gen >> 16) == 0 ? (gen & 0xFFFF) == 1 : gen == 1;
}

}  // namespace

Errno raiseDirLock(FSOperation& op, LockModeEnum mode, LockModeEnum* modeOut) {
  OpenFile* f = op.fsOfP;
  LockModeEnum got = op.fileLockMode;
  const Errno rc = f->inodeLk.change_lock_vorle(f, op.fileLockMode, mode, &got, 0, 0);
  if (rc != E_OK) return rc;
  op.fileLockMode = got;
  *modeOut = mode;
  return E_OK;
}

Errno accessDir(FSOperation& op, int64_t blockNum, unsigned forUpdate, BufferDesc** bdOut, Direct* dir,
                bufmgr::Buffer** spare, unsigned check) {
  (void)forUpdate;  // both take the block in lx; an update's byte range comes with its lock table
  *bdOut = nullptr;
  OpenFile* f = op.fsOfP;
  LOGASSERT(f != nullptr);
  FileMetadata& m = f->metadata;
  int64_t size = 0;
  {
    AVPHolder avp;
    size = m.inode.fileSize;
  }
  const auto* layout = static_cast<const DirLayout*>(m.dirLayoutP);
  if (!m.inode.isDirectory() || size == 0 || layout == nullptr) return E_NOTDIR;
  if (Errno rc = op.acquireBuffer(blockNum, lmLX, f, ACQ_FILE_BLOCK)) return rc;
  BufferDesc* d = op.activeBuf;
  Errno rc = E_OK;
  // A spare of the caller's serves a block that lost its buffer: an apply
  // after its log record needs no memory of the cache.
  if (spare != nullptr && *spare != nullptr && d->dataBufP == nullptr && !d->dataValid &&
      (*spare)->getDataLen() >= d->fileBlockBytes()) {
    ThMutexHolder h(&globalFS->prefetchListMutex);
    d->dataBufP = *spare;
    d->blockOffset = 0;
    d->bufferOffset = 0;
    d->validBufferLength = 0;
    *spare = nullptr;
  }
  if (!d->dataValid) {
    const fsDiskAddr& a = d->currentAddr();
    if (a.nReplicas == 0 || !a.isALLOC()) rc = E_NO_BLOCK_ADDR;
  }
  // A valid window from the block's start serves as it is.
  if (rc == E_OK && (!d->dataValid || d->blockOffset + d->bufferOffset != 0))
    rc = d->makeBufferValid(&op, 0, -1, MBV_SMALL);
  if (rc == E_OK) {
    LOGASSERT(d->dataBufP != nullptr && d->blockOffset == 0);
    int len = d->windowEnd();
    if (len > d->dataBufP->getDataLen()) len = d->dataBufP->getDataLen();
    const FileUID uid{m.snapId(), m.inodeNumber(), 0xFFFFFFFFu};
    rc = dir->dinitContig(layout, f->sgP, uid, blockNum, d->dataBufP->getDataP(), len, check);
  }
  if (rc != E_OK) {
    op.releaseBuffer(blockNum, 0, lmNL);
    return rc;
  }
  *bdOut = d;
  return E_OK;
}

Errno accessHashBucket(FSOperation& op, uint32_t hash, int64_t* blockOut, LockModeEnum* modeOut) {
  OpenFile* f = op.fsOfP;
  LOGASSERT(f != nullptr);
  FileMetadata& m = f->metadata;
  const uint32_t e = hashExternal(hash);
  for (;;) {
    const int64_t last = lastBlockOf(m);
    // A directory of no block: as accessDir answers for it.
    if (last < 0) return E_NOTDIR;
    const int maxLevel = m.inode.dirHashLevel & DirHashLevelMask;
    const int bits = 32 - CNTLZ32(uint32_t(last));
    int level = maxLevel < bits ? maxLevel : bits;
    int64_t b = bucketOf(e, level);
    if (b > last) b = bucketOf(e, --level);
    // A fragment as the last block: the directory may be growing.
    const int lastSub = m.inode.lastBlockSubblocks;
    if (lastSub != 0 && lastSub != m.subblocksPerFileBlock && !stableMode(op.fileLockMode))
      if (Errno rc = raiseToRF(op, modeOut)) return rc;
    for (int steps = 0; b <= last; steps++) {
      if (steps > MaxLevelSteps) return E_METADATA;
      Direct dir;
      BufferDesc* bd = nullptr;
      const Errno rc = accessDir(op, b, 0, &bd, &dir, nullptr, 1);
      if (rc == E_OK) {
        const int own = dir.hashTreeLevel();
        op.releaseBuffer(b, 0, lmNL);
        if (bucketOf(e, own) == b) {
          *blockOut = b;
          return E_OK;
        }
        level = own;
        b = bucketOf(e, level);
      } else if (rc == E_NO_BLOCK_ADDR) {
        // Never split so far: the name lives at a shorter level.
        if (b == 0) return E_METADATA;
        while (level > 0 && bucketOf(e, level) == b) level--;
        b = bucketOf(e, level);
      } else {
        return rc;
      }
    }
    // Past the last block: another node may have grown the directory.
    if (stableMode(op.fileLockMode)) return E_METADATA;
    if (Errno rc = raiseToRF(op, modeOut)) return rc;
  }
}

Errno lookupDirEntry(FSOperation& op, const char* name, uint32_t hash, int64_t block, FileUID* out,
                     LockModeEnum* modeOut, DirUpdateDesc* dud) {
  LOGASSERT(op.fileLockMode != lmNL);
  OpenFile* f = op.fsOfP;
  FileMetadata& m = f->metadata;
  const unsigned update = dud != nullptr ? 1 : 0;
  for (;;) {
    Direct dir;
    BufferDesc* bd = nullptr;
    if (Errno rc = accessDir(op, block, update, &bd, &dir, nullptr, 1)) return rc;
    const int64_t last = lastBlockOf(m);
    int64_t cur = block;
    int64_t overflow = -1;
    bool restart = false;
    for (int64_t visited = 0;; visited++) {
      Errno rc;
      if (update) {
        rc = dir.dquery(name, hash, out, &dud->start, &dud->entryLen, &dud->spanLen, &overflow);
        if (rc == E_OK) {
          dud->blockNum = cur;
          dud->bd = bd;
          dud->hashTreeLevel = dir.hashTreeLevel();
          return E_OK;
        }
        op.releaseBuffer(cur, 0, lmNL);
      } else {
        unsigned mode = 0;
        rc = dir.dsearch(name, hash, out, &mode, &overflow);
        op.releaseBuffer(cur, 0, lmNL);
        if (rc == E_OK) return E_OK;
      }
      if (rc != E_NOENT) return rc;
      if (overflow == -1) break;
      if (overflow > last) {
        if (stableMode(op.fileLockMode)) return E_METADATA;
        if (Errno r = raiseToRF(op, modeOut)) return r;
        restart = true;
        break;
      }
      // A chain longer than the directory loops.
      if (visited > last) return E_METADATA;
      rc = accessDir(op, overflow, update, &bd, &dir, nullptr, 1);
      // An overflow block is never a hole.
      if (rc == E_NO_BLOCK_ADDR) return E_METADATA;
      if (rc != E_OK) return rc;
      cur = overflow;
    }
    if (restart) continue;
    // The end of the chain: in the active root, the snapshot directory
    // takes its name when there are snapshots.
    StripeGroup* sg = f->sgP;
    if (sg == nullptr || !isActiveRoot(m)) return E_NOENT;
    int snapshots = 0;
    {
      ThMutexHolder h(&sg->descMutex);
      snapshots = sg->sgDesc.nSGSnapItems;
    }
    if (snapshots == 0) return E_NOENT;
    FileUID snapDir;
    unsigned type = 0, isVolatile = 0;
    const FileUID base{SNAPID_ROOT, m.inodeNumber(), getBE32(&m.inode.generation)};
    const Errno rc = sg->lookupSnapDirEntry(name, hash, base, &snapDir, &type, &isVolatile);
    return rc == E_OK ? Errno(E_SNAP_NOT_PERMITTED) : rc;
  }
}

Errno lookupFile(FileUID dir, const char* name, StripeGroup* sg, FileUID* out) {
  FSOperation op;
  OpenFile* f = nullptr;
  int step = 1;
  Errno rc = op.createLockedFile(sg, dir, 0, lmXW, &f, nullptr, 0);
  if (rc == E_OK) {
    step = 2;
    rc = f->metadata.getInode(0xFFFFFFFFu, 0, nullptr);
  }
  int64_t block = 0;
  LockModeEnum mode = lmNL;
  const uint32_t hash = foldName(name);
  if (rc == E_OK) {
    step = 3;
    rc = accessHashBucket(op, hash, &block, &mode);
  }
  FileUID found;
  if (rc == E_OK) {
    step = 4;
    rc = lookupDirEntry(op, name, hash, block, &found, &mode, nullptr);
  }
  if (rc == E_OK)
    *out = found;
  else
    TRACE(TRC_FS, 2, TRC_DIR_LOOKUP_FILE, uint32_t(step), uint32_t(rc));
  return rc;
}

Errno lookupForInsert(FSOperation& op, const char* name, uint32_t hash, int64_t* blockOut, FileUID* out,
                      LockModeEnum* modeOut) {
  for (int tries = 0;; tries++) {
    Errno rc = accessHashBucket(op, hash, blockOut, modeOut);
    if (rc == E_OK) rc = lookupDirEntry(op, name, hash, *blockOut, out, modeOut, nullptr);
    if (rc != E_BR_LOCK_HELD || tries > 0 || op.lockRange(2) != E_OK) return rc;
  }
}

Errno lookupFreeName(FSOperation& op, const char* name, uint32_t hash, int64_t* blockOut, LockModeEnum* modeOut) {
  FileUID found{};
  const Errno rc = lookupForInsert(op, name, hash, blockOut, &found, modeOut);
  return rc == E_OK ? Errno(E_EXIST) : rc == E_NOENT ? Errno(E_OK) : rc;
}
