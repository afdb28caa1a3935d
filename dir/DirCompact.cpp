// Two empty sibling blocks of a directory merged into the lower one, whose
// level drops by one. The merged block is written to new space and named by
// the directory before the higher block's space is freed: a failure
// between the two leaves both blocks, each answering for its names, rather
// than a level that names a block that is gone.

#include <algorithm>

#include "bufcache/BufferDesc.h"
#include "classes/basic/LogAssert.h"
#include "dir/DirGrow.h"
#include "dir/DirLookup.h"
#include "dir/Direct.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"

namespace {

// Block b accessed for an update: its level, and whether it is empty.
struct Probe {
  int level = 0;
  bool empty = false;
};
Errno probe(FSOperation& op, int64_t b, Probe* out, BufferDesc** bdOut, Direct* dir) {
  if (Errno rc = accessDir(op, b, 1, bdOut, dir, nullptr, 1)) return rc;
  out->level = dir->hashTreeLevel();
  out->empty = dir->dempty(Direct::EmptyWithoutOverflow, -1) != 0;
  return E_OK;
}

bool hasNoAddress(FileMetadata& m, int64_t b) {
  fsDiskAddr a;
  return m.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0) == E_OK && a.isNULL();
}

// The higher block's space freed and the block dropped from the cache.
Errno dropBlock(FSOperation& op, int64_t dead) {
  OpenFile* f = op.fsOfP;
  if (Errno rc = f->AcquireFlushFlag(0, 0)) return rc;
  Errno rc = op.acquireBuffer(dead, lmLX, f, ACQ_FILE_BLOCK);
  if (rc == E_OK) {
    BufferDesc* bd = op.activeBuf;
    LOGASSERT(bd != nullptr && bd->blockNum() == dead);
    rc = bd->flushBuffer(FB_FILE_FLUSH);
    if (rc == E_OK) {
      rc = bd->deallocDataBlock();
      if (rc == E_BUSY) rc = E_OK;
    }
    f->ReleaseFlushFlag(0);
    if (rc == E_OK) bd->cleanBuffer(0);
    op.releaseBuffer(dead, 0, lmNL);
  } else {
    f->ReleaseFlushFlag(0);
  }
  return rc;
}

}  // namespace

Errno compactDir(FSOperation& op, int64_t block) {
  OpenFile* f = op.fsOfP;
  FileMetadata& m = f->metadata;
  for (;;) {
    Direct dir;
    BufferDesc* bd = nullptr;
    Probe self;
    if (Errno rc = probe(op, block, &self, &bd, &dir)) return rc;
    op.releaseBuffer(block, 0, lmNL);
    if (!self.empty || self.level == 0) return E_OK;
    const int L = self.level;
    const int64_t sibling = block ^ (int64_t(1) << (L - 1));
    Probe other;
    if (Errno rc = probe(op, sibling, &other, &bd, &dir)) return rc;
    op.releaseBuffer(sibling, 0, lmNL);
    if (other.level < L) return E_METADATA;
    if (other.level > L || !other.empty) return E_OK;
    const int64_t keep = std::min(block, sibling);
    const int64_t dead = std::max(block, sibling);
    // Taken again one block at a time: keep must still be as it was seen.
    Probe again;
    if (Errno rc = probe(op, keep, &again, &bd, &dir)) return rc;
    if (again.level != L || !again.empty) {
      op.releaseBuffer(keep, 0, lmNL);
      return E_OK;
    }
    Errno rc = bd->getNewDataBlock(0);
    if (rc == E_OK) {
      auto* h = reinterpret_cast<DirBlockHeaderRec*>(dir.data());
      h->hashLevel = uint8_t((h->hashLevel & ~DirHashLevelMask) | (L - 1));
      bd->markDirty();
      rc = f->AcquireFlushFlag(0, 0);
      if (rc == E_OK) {
        rc = bd->flushBuffer(FB_FILE_FLUSH);
        f->ReleaseFlushFlag(0);
      }
    } else {
      bd->deallocSurplus();
    }
    op.releaseBuffer(keep, 0, lmNL);
    if (rc != E_OK) return rc;
    if ((rc = dropBlock(op, dead)) != E_OK) return rc;
    int64_t last;
    {
      AVPHolder avp;
      last = m.lastDataBlock;
    }
    if (dead == last) {
      // The file ends before the last block that still has space.
      const int64_t bytes = m.getDataBytesPerFileBlock();
      int64_t end = dead;
      for (;;) {
        {
          AVPHolder avp;
          m.inode.fileSize = end * bytes;
          m.lastDataBlock = end - 1;
        }
        m.setInodeDirtyAndVerify(0);
        if (end - 1 < 1 || !hasNoAddress(m, end - 1)) break;
        end--;
      }
    }
    block = keep;
  }
}
