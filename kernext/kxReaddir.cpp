// The readdir path of the module: the offset decoded into a block, a hash
// level and a position; the hash tree walked in hash order from there (a
// block missing since the offset was handed out stands for its ancestor,
// a block split since is read as it was before), then the overflow
// blocks. Each block is held only until the next one is.

#include "kernext/kxReaddir.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

#include "bufcache/BufferDesc.h"
#include "classes/basic/BitUtil.h"
#include "classes/basic/ErrnoConv.h"
#include "dir/Direct.h"
#include "fs/DirBlockFormat.h"
#include "kernext/KernelMailbox.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxMetaBlock.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "openfile/OpenFile.h"

static_assert(std::is_same_v<OrvoFillDirFn, DirFillFn>, "the layer's fill routine is the block reader's");

namespace kext {

namespace {

constexpr int ScratchMinBytes = 4096;

// The next block in hash order after b at level L (0 when the tree ends).
int64_t nextInHashOrder(int64_t b, int L) {
  if (L <= 0) return 0;
  return reverseBits(reverseBits(unsigned(b), L) + 1, L);
}

int64_t withoutHighestBit(int64_t b) { return b & ~(int64_t(1) << (std::bit_width(uint64_t(b)) - 1)); }

// An offset's place: block b at level L, position p (negative before the
// first entry of block 0); L above the maximum level for an overflow block.
struct Place {
  int64_t block = 0;
  int level = 0;
  int pos = 0;
};

Place decode(long long O, int S, int M) {
  Place pl;
  const uint64_t h = uint64_t(O) >> S;
  pl.pos = int(O & ((1ll << S) - 1));
  if (h == 0) {
    pl.level = 0;
  } else if ((h >> (M + 1)) != 0) {
    pl.level = M + 1;
    pl.block = int64_t(h - (uint64_t(1) << M));
    return pl;
  } else {
    pl.level = M - std::countr_zero(h);
  }
  pl.block = pl.level == 0 ? 0 : reverseBits(unsigned(uint64_t(O) >> (S + M - pl.level + 1)), pl.level);
  if (pl.block == 0) pl.pos -= 2;
  return pl;
}

class DirWalk {
 public:
  DirWalk(KernelOperation* op, OpenFile* of, const DirFacts& f, void* buffer, OrvoFillDirFn fill)
      : op_(op), of_(of), f_(f), buffer_(buffer), fill_(fill) {}
  ~DirWalk() {
    blk_.drelease();
    if (scratch_ != nullptr) cxiFreePinned(scratch_);
  }

  // The listing from O: 0 with *next where the next call starts; an error.
  Errno run(long long O, long long* next);

 private:
  Errno fetch(int64_t b) { return blk_.daccess(op_, of_, f_.lfid, b, &dir_); }
  // The entries of the current block as block b at level L from p: 0
  // read to its end; 1 the fill routine refused one; an error.
  Errno read(Direct* d, int64_t b, int L, int p) {
    const Errno rc = d->dread(f_.uid, b, L, f_.maxLevel, p, buffer_, fill_, &cookie_);
    if (rc == E_OK) return E_OK;
    return rc == -1 ? 1 : E_METADATA;
  }
  Errno rebuildSplit(int64_t b, int L, Direct** out);
  Errno hashTree(Place pl, int64_t* endBlock);
  Errno overflow(int64_t from, int p);

  KernelOperation* op_;
  OpenFile* of_;
  const DirFacts& f_;
  void* buffer_;
  OrvoFillDirFn fill_;
  Dirblock blk_;
  Direct dir_;
  Direct scratchDir_;
  char* scratch_ = nullptr;
  long long cookie_ = 0;
};

// Block b (level Lb, split since) read as it was at level L: its pieces
// merged into a scratch block, in hash order up to the block after b's
// level-L range.
Errno DirWalk::rebuildSplit(int64_t b, int L, Direct** out) {
  const DirLayout* l = f_.layout;
  const int size = dir_.sizeBytes();
  if (size <= 0 || size % l->sectorSize != 0 || size > l->dirBlockSize) return E_METADATA;
  const int bytes = size < ScratchMinBytes ? ScratchMinBytes : size;
  if (scratch_ == nullptr && (scratch_ = static_cast<char*>(cxiMallocPinned(size_t(bytes)))) == nullptr)
    return E_NOMEM;
  if (Errno rc = scratchDir_.dinitContig(l, DirFsFacts{}, f_.uid, b, scratch_, bytes, 0)) return rc;
  if (Errno rc = scratchDir_.dmkdir(size, FileUID{-1, INVALID_INODE_NUMBER, AnyGeneration})) return rc;
  const int64_t E = nextInHashOrder(b, L);
  int64_t cur = b;
  // Each piece lies inside b's level-L range: at most 2^(M-L) of them.
  for (int64_t steps = 0; steps <= (int64_t(1) << (f_.maxLevel - L)); steps++) {
    if (Errno rc = dir_.dcombine(&scratchDir_, L)) return rc;
    int Lc = dir_.hashTreeLevel();
    int64_t nb = nextInHashOrder(cur, Lc);
    Errno rc = E_OK;
    for (;;) {
      if (nb == E) {
        blk_.drelease();
        *out = &scratchDir_;
        return E_OK;
      }
      if ((rc = fetch(nb)) != E_NO_BLOCK_ADDR) break;
      if (--Lc < L) return E_METADATA;
      nb = nextInHashOrder(cur, Lc);
    }
    if (rc != E_OK) return rc;
    cur = nb;
  }
  return E_METADATA;
}

// The level-L hash prefixes (block numbers in reverse) of d's names,
// ascending, once each; ".." is block 0's.
Errno namePrefixes(Direct* d, int L, std::vector<int64_t>* out) {
  const unsigned mask = L >= 32 ? ~0u : (1u << L) - 1;
  char name[MAX_DIR_NAME + 1];
  FileUID f;
  int cursor = 0;
  Errno rc;
  while ((rc = d->getEntry(&cursor, &f, name)) == E_OK) {
    const unsigned v = strcmp(name, "..") == 0 ? 0 : hashExternal(foldName(name)) & mask;
    out->push_back(L == 0 ? 0 : int64_t(reverseBits(v, L)));
  }
  if (rc != E_NOENT) return E_METADATA;
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return E_OK;
}

// The hash tree from pl: 0 walked to its end (*endBlock the block it
// ended with), 1 a refused entry, an error.
Errno DirWalk::hashTree(Place pl, int64_t* endBlock) {
  const int M = f_.maxLevel;
  int64_t b = pl.block;
  int L = pl.level;
  int p = pl.pos;
  Errno rc;
  while ((rc = fetch(b)) == E_NO_BLOCK_ADDR && b != 0) b = withoutHighestBit(b);
  if (rc == E_NO_BLOCK_ADDR) return E_METADATA;
  if (rc != E_OK) return rc;
  Direct* d = &dir_;
  int Lb = dir_.hashTreeLevel();
  if (p < 0) L = Lb;
  if (L < Lb) {
    // Split since: only the offset's own block can be rebuilt.
    if (b != pl.block) return E_INVAL;
    if ((rc = rebuildSplit(b, L, &d)) != E_OK) return rc;
  } else if (L > Lb) {
    // Merged since into the ancestor b: its entries one level-L block at a
    // time, the last of its range left to the loop below. Only the blocks
    // its names fall in are read, in hash order: an offset may name a level
    // whose blocks outnumber the names by far.
    const int64_t lastPrefix = ((int64_t(reverseBits(unsigned(b), Lb)) + 1) << (L - Lb)) - 1;
    const int64_t first = reverseBits(unsigned(pl.block), L);
    std::vector<int64_t> prefixes;
    if ((rc = namePrefixes(d, L, &prefixes)) != E_OK) return rc;
    for (int64_t r : prefixes) {
      if (r < first || r >= lastPrefix) continue;
      if ((rc = read(d, reverseBits(unsigned(r), L), L, r == first ? p : 0)) != E_OK) return rc;
    }
    if (first < lastPrefix) p = 0;
    b = first < lastPrefix ? int64_t(reverseBits(unsigned(lastPrefix), L)) : pl.block;
  }
  // Every block of the tree once: at most 2^M of them, each split piece
  // once more.
  for (int64_t steps = 0; steps <= (int64_t(2) << M); steps++) {
    if ((rc = read(d, b, L, p)) != E_OK) return rc;
    p = 0;
    int64_t nb = nextInHashOrder(b, L);
    while (nb != 0 && (rc = fetch(nb)) == E_NO_BLOCK_ADDR) nb = nextInHashOrder(b, --L);
    if (nb == 0) {
      *endBlock = b;
      return E_OK;
    }
    if (rc != E_OK) return rc;
    b = nb;
    d = &dir_;
    L = dir_.hashTreeLevel();
  }
  return E_METADATA;
}

Errno DirWalk::overflow(int64_t from, int p) {
  const int M = f_.maxLevel;
  for (int64_t b = from; b <= f_.lastBlock; b++, p = 0) {
    Errno rc = fetch(b);
    if (rc == E_NO_BLOCK_ADDR) continue;
    if (rc != E_OK) return rc;
    if ((rc = read(&dir_, b, M + 1, p)) != E_OK) return rc;
  }
  return E_OK;
}

Errno DirWalk::run(long long O, long long* next) {
  cookie_ = O;
  const int M = f_.maxLevel;
  const Place pl = decode(O, f_.layout->hashBits, M);
  int64_t from = int64_t(1) << M;
  int p = 0;
  if (pl.level <= M) {
    int64_t endBlock = 0;
    const Errno rc = hashTree(pl, &endBlock);
    if (rc == 1) {
      *next = cookie_;
      return E_OK;
    }
    if (rc != E_OK) return rc;
    if (endBlock > from) from = endBlock;
  } else {
    if (pl.block > from) from = pl.block;
    p = pl.pos;
  }
  const Errno rc = overflow(from, p);
  if (rc == 1) {
    *next = cookie_;
    return E_OK;
  }
  if (rc != E_OK) return rc;
  *next = ReaddirEnd;
  return E_OK;
}

Errno readdirLocked(KernelOperation* op, OpenFile* of, void* buffer, OrvoFillDirFn fill, long long* offset) {
  DirFacts f;
  if (Errno rc = dirFactsOf(of, &f)) return rc;
  // A directory whose last link went lists nothing and keeps the offset.
  if (f.gone || *offset == ReaddirEnd) return E_OK;
  long long next = *offset;
  DirWalk walk(op, of, f, buffer, fill);
  if (Errno rc = walk.run(*offset, &next)) return rc;
  *offset = next;
  return E_OK;
}

}  // namespace

Errno orvoReaddir(orvoVfsData_t* vfs, orvoNode_t* dir, void* buffer, OrvoFillDirFn fill, long long* offset,
                  uint32_t) {
  if (!vfs->fullyMounted()) return E_STALE;
  if (dir != nullptr && cxiNodeTypeOf(&dir->layer) != CXI_NODE_DIR) return E_NOTDIR;
  if (*offset < 0) return E_INVAL;
  if (fill == nullptr) return E_INVAL;
  KernelOperation op;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return VorleToUlmoErrno(rc);
  // Fetching blocks may wait for the daemon: no pages stay declared.
  op.resetPageUsage();
  const FileUID fid = dir != nullptr ? dir->fileId() : MountRootDirectory;
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(&op, vfs, 1, fid, lmRF, &of, &wl, 0);
  if (rc == E_OK) {
    rc = readdirLocked(&op, of, buffer, fill, offset);
    if (rc != E_DAEMON_DEATH) unlockFile(of, wl);
  }
  return VorleToUlmoErrno(rc);
}

}  // namespace kext
