// Room for a new name: reserved in the block the name belongs in or along
// its overflow chain, the one-block directory grown in place by a subblock
// where it has none. A grown block goes to new disk space; before the
// insert that follows is logged, the block is written there and its new
// address recorded, so that the log's change of the block applies to the
// block the directory names.

#include "dir/DirGrow.h"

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

// The directory's blocks are flushed for their addresses: its data alone.
constexpr int FlushDataOnly = 0x10;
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
    }
    int64_t overflow = -1;
    rc = dir.dreserve(name, hash, &start, &len, &rest, &overflow);
    if (rc == E_OK) {
      if (!bd->addrDirty) break;
      // The block's new space is not yet named by the directory: written
      // and recorded first, by the metanode holding the flush flag, else
      // through a flush of the directory.
      const bool mnode = f->mnodeStatusIs(ACTIVE_MN | BECOMING_MN) != 0;
      if (!mnode || !tookFlag) {
        LOGASSERT(!flushed);
        op.relAllBuffers(0);
        bd = nullptr;
        if ((rc = flushWholeFile(f, FlushDataOnly | (tookFlag ? FF_FLAG_HELD : 0))) != E_OK) break;
        flushed = true;
        if (!reaccess()) break;
        continue;
      }
      if (!f->mnodeStatusIs(ACTIVE_MN))
        if ((rc = m.MetaNodeBegin(0)) != E_OK) break;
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
    if (last != 0 || cur != 0 || n >= m.subblocksPerFileBlock) {
      // A full block: no room for the name.
      rc = E_FBIG;
      break;
    }
    if (growMode(op.fileLockMode)) {
      LOGASSERT(n + 1 <= m.subblocksPerFileBlock);
      if ((rc = growInPlace(op, bd, &dir, n + 1)) != E_OK) break;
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
    m.setTimes(2 | 4, nullptr);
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
