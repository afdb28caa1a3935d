// Growth of the inode file and of the inode allocation map: the manager
// adds inodes when free ones run short, and a row of segments when the
// map's segments are full. Each step that changes the descriptor publishes
// it (written, sent to every mount node, every node's map rebuilt); the new
// inodes stay InodeUsed in the map until the last step frees them, so no
// node takes an inode the inode file does not hold yet.
//
// One expansion at a time per node (expanding, under expandMutex, which is
// taken alone).

#include <algorithm>
#include <cstring>
#include <memory>

#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/SysFileFormat.h"
#include "ialloc/SGInodeMap.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/MultiThreadWork.h"

namespace {

constexpr int ExpandKind = 3;
// The first formats whose inode file grows, and whose new blocks are
// appended empty and written by workers.
constexpr int FmtCanGrow = 7;
constexpr int FmtWorkersWrite = 9;
constexpr int MapWriteThreads = 8;

Errno fsOpStart(SGInodeMap* im) { return im->sgP->sgMgrData.sgm_op_start(ExpandKind, 0); }
void fsOpEnd(SGInodeMap* im) { im->sgP->sgMgrData.sgm_op_end(ExpandKind, 0); }

Errno fsPublish(SGInodeMap* im) {
  // A descriptor that cannot be written leaves the nodes' maps apart from
  // the disks.
  if (Errno rc = im->sgP->writeSGDescAndBcast(0)) {
    im->sgP->SGPanic(rc, __FILE__, __LINE__);
    return rc;
  }
  return im->reinitMap();
}

// The new blocks of a file, each written with the prepared block.
class InodeExpandWork : public MultiThreadWork {
 public:
  InodeExpandWork(StripeGroup* sg, LLOpenFile* f, ::Buffer* buf, int64_t first)
      : MultiThreadWork(sg, -1), file_(f), buf_(buf), first_(first) {}
  Errno doOneStep(int item) override { return file_->writeBlock(first_ + item, buf_); }

 private:
  LLOpenFile* file_;
  ::Buffer* buf_;
  int64_t first_;
};

int64_t blocksOf(const LLOpenFile* f) {
  return f->dataBytesPerFileBlock > 0 ? f->fileSize() / f->dataBytesPerFileBlock : 0;
}

}  // namespace

const IAllocExpandCalls iallocFsExpandCalls = {fsOpStart, fsOpEnd, nullptr, fsPublish};

Errno SGInodeMap::useAllocator(BaseAllocMap* map) {
  blockMapP = map;
  return llFileP->useAllocator(map);
}

int32_t SGInodeMap::growthUnit(const StripeGroupDesc& fs, int inodesPerBlock) {
  int disks = 0;
  for (int i = 0; i < fs.nDiskDataItems; i++) {
    const SGDiskData* d = fs.diskDataPP[i];
    if (d != nullptr && d->holdsMetadata && d->status != DiskNotInUse) disks++;
  }
  const int64_t unit = int64_t(disks) * inodesPerBlock;
  return unit > 0 && unit <= 0x7FFFFFFF ? int32_t(unit) : 1;
}

Errno SGInodeMap::growthOf(const InodeGrowth& g, int64_t* nP) {
  *nP = 0;
  if (g.maxInodes - g.nInodes <= 0 || g.fmtVersion < FmtCanGrow) return E_PERM;
  int64_t n = std::min(g.nInodes / 4, g.maxInodes / 16);
  n = std::min(n, int64_t(g.nRegions) * g.bitsPerSegment);
  if (g.target >= 0) {
    if (g.force && g.target >= g.maxInodes) return E_PERM;
    n = std::max(n, int64_t(g.target) - g.nInodes + 1);
  }
  n = std::max(n, int64_t(32) * g.nRegions);
  const int64_t unit = g.unit > 0 ? g.unit : 1;
  n = (n + unit - 1) / unit * unit;
  n = std::min(n, g.maxInodes - g.nInodes);
  *nP = n > 0 ? n : 0;
  return E_OK;
}

int64_t SGInodeMap::growthForFree(const InodeGrowth& g, int64_t n, int64_t nFree) {
  const int64_t threshold = (g.nInodes + 3) / 4;
  if (nFree >= threshold) return 0;
  if (n < threshold - nFree) {
    const int64_t unit = g.unit > 0 ? g.unit : 1;
    n = unit * ((4 * (nFree / 3) + g.nInodes / 3 + unit + 4) / unit);
  }
  return std::min(n, g.maxInodes - g.nInodes);
}

Errno SGInodeMap::Expand(unsigned wait, unsigned force, int targetInode) {
  if (expandCalls->opStart != nullptr)
    if (Errno rc = expandCalls->opStart(this)) return rc;
  Errno rc = E_OK;
  bool mine = false;
  if (sgDescP->maxInodes - sgDescP->nInodes <= 0 || sgDescP->curFmtVersion < FmtCanGrow) {
    rc = E_PERM;
  } else {
    ThMutexHolder h(&expandMutex);
    if (expanding) {
      while (wait && expanding) expandCond.wait(0, "wait for inode files expansion to finish");
    } else {
      expanding = 1;
      mine = true;
    }
  }
  if (mine) {
    rc = growM(force, targetInode);
    ThMutexHolder h(&expandMutex);
    expanding = 0;
    expandCond.broadcast(E_OK);
  }
  if (expandCalls->opEnd != nullptr) expandCalls->opEnd(this);
  return rc;
}

Errno SGInodeMap::publishDesc() {
  return expandCalls->publish != nullptr ? expandCalls->publish(this) : reinitMap();
}

Errno SGInodeMap::growM(unsigned force, int targetInode) {
  StripeGroupDesc& d = *sgDescP;
  InodeGrowth g;
  g.nInodes = d.nInodes;
  g.maxInodes = d.maxInodes;
  g.nRegions = d.imapLayout.nRegions;
  g.bitsPerSegment = d.imapLayout.nBitsPerSegment;
  g.unit = growthUnit(sgP->sgDesc, d.inodesPerBlock);
  g.fmtVersion = d.curFmtVersion;
  g.force = force;
  g.target = targetInode;
  int64_t n = 0;
  if (Errno rc = growthOf(g, &n)) return rc;
  if (n == 0) return E_OK;
  if (!force) {
    const int64_t threshold = (g.nInodes + 3) / 4;
    int64_t serverFree = 0;
    if (expandCalls->serverFree != nullptr && expandCalls->serverFree(this, &serverFree) &&
        serverFree >= threshold)
      return E_OK;
    int nFree = 0;
    if (Errno rc = getTotalNumberOfFreeInodes(&nFree, 1)) return rc;
    if ((n = growthForFree(g, n, nFree)) <= 0) return E_OK;
  }
  n = std::min(n, int64_t(d.maxInodes) - d.nInodes);
  if (Errno rc = expandInodeFile(int(n))) return rc;
  const int old = d.nInodes;
  const int64_t want = int64_t(old) + n;
  auto capacity = [&d](int rows) {
    return std::min(int64_t(d.imapLayout.nBitsPerSegment) * d.imapLayout.nRegions * rows, int64_t(0x7FFFFFFF));
  };
  while (capacity(d.nSegmentsPerIRegion) < want) {
    if (Errno rc = addInodeSegment()) return rc;
    {
      ThMutexHolder h(&sgP->descMutex);
      const int64_t c = capacity(d.nSegmentsPerIRegion + 1);
      d.nInodes = int32_t(std::min(want, c));
      d.surplusInodes = int32_t(c - d.nInodes);
      d.nSegmentsPerIRegion++;
      d.calcActiveInodesPerISegment();
    }
    if (Errno rc = publishDesc()) return rc;
  }
  if (d.nInodes < want) {
    {
      ThMutexHolder h(&sgP->descMutex);
      d.nInodes = int32_t(want);
      d.surplusInodes = int32_t(capacity(d.nSegmentsPerIRegion) - d.nInodes);
      d.calcActiveInodesPerISegment();
    }
    if (Errno rc = publishDesc()) return rc;
  }
  return markInodeRangeFree(old, d.nInodes);
}

Errno SGInodeMap::appendBlocks(LLOpenFile* f, ::Buffer* buf, int64_t k, int nThreads) {
  if (f->allocP == nullptr) {
    if (blockMapP == nullptr) return E_NOSPC;
    if (Errno rc = f->useAllocator(blockMapP)) return rc;
  }
  if (sgDescP->curFmtVersion < FmtWorkersWrite) {
    for (int64_t i = 0; i < k; i++)
      if (Errno rc = f->append(buf, nullptr)) return rc;
    return f->sync();
  }
  const int64_t first = blocksOf(f);
  for (int64_t i = 0; i < k; i++)
    if (Errno rc = f->append(nullptr, nullptr)) return rc;
  if (Errno rc = f->sync()) return rc;
  InodeExpandWork work(sgP, f, buf, first);
  work.init(0, int(k), 0);
  return work.doit(nThreads, ThNameInodeExpand);
}

Errno SGInodeMap::expandInodeFile(int nNewInodes) {
  LLOpenFile* f = growFileP;
  if (f == nullptr) return E_INVAL;
  const StripeGroupDesc& fs = sgP->sgDesc;
  const int64_t need = llNBlocks(fs.sectorSize, fs.subblockSize, f->subblocksPerFileBlock, fs.inodeSize,
                                 int64_t(sgDescP->nInodes) + nNewInodes);
  const int64_t k = need - blocksOf(f);
  if (k <= 0) return E_OK;
  const int len = f->sectorsPerFileBlock * fs.sectorSize;
  std::unique_ptr<::Buffer> buf(::Buffer::newBuffer(len, BufMetadata, ::Buffer::NoStealFallBack));
  if (buf == nullptr) return E_NOMEM;
  const int perBlock = llRecordsPerBlock(fs.sectorSize, fs.subblockSize, f->subblocksPerFileBlock, fs.inodeSize);
  formatFreeInodeBlock(buf->getDataP(), len, perBlock, fs.inodeSize, fs.diskAddrSize, 0);
  if (Errno rc = appendBlocks(f, buf.get(), k, 1)) return rc;
  // Every node that caches the file takes its grown inode from the manager.
  return f->updateOrInvalidateMetadata(LLUpdKeepRangeLock, 0, 0);
}

Errno SGInodeMap::addInodeSegment() {
  const StripeGroupDesc& fs = sgP->sgDesc;
  LLOpenFile* f = llFileP;
  const int64_t need = llNBlocks(fs.sectorSize, fs.subblockSize, f->subblocksPerFileBlock, bytesPerSegment,
                                 int64_t(sgDescP->nSegmentsPerIRegion + 1) * nRegions);
  const int64_t have = blocksOf(f);
  const int64_t k = need - have;
  const int len = f->sectorsPerFileBlock * fs.sectorSize;
  std::unique_ptr<::Buffer> buf(::Buffer::newBuffer(len, BufMetadata, ::Buffer::NoStealFallBack));
  if (buf == nullptr) return E_NOMEM;
  char* data = buf->getDataP();
  memset(data, 0, size_t(len));
  // Every record of the block gets its header, every entry InodeUsed: a
  // record without one would fail its read check.
  const int perBlock = llRecordsPerBlock(fs.sectorSize, fs.subblockSize, f->subblocksPerFileBlock, bytesPerSegment);
  const int recordBytes = (bytesPerSegment + fs.sectorSize - 1) / fs.sectorSize * fs.sectorSize;
  for (int i = 0; i < perBlock; i++) formatIAllocRecord(data + int64_t(i) * recordBytes, bytesPerSegment);
  if (k > 0)
    if (Errno rc = appendBlocks(f, buf.get(), k, MapWriteThreads)) return rc;
  // The new row's records that share the old last block with the rows
  // before them were never written: they are formatted in place.
  const int64_t first = int64_t(sgDescP->nSegmentsPerIRegion) * nRegions;
  for (int64_t r = first; r < first + nRegions && perBlock > 0 && r / perBlock < have; r++)
    if (Errno rc = f->writeRecord(int32_t(r), buf.get(), bytesPerSegment, nullptr, nullptr,
                                  InodeAllocRegionBlock, 0))
      return rc;
  return E_OK;
}
