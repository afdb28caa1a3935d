// The search of a file-id lookup through one file's tree: every pointer of
// every block of the tree, level by level and in index order, tested
// against the sought sector ranges of the file system's manager data. A
// system file's matches are printed to the requesting command; a user
// file's first match goes to the traversal's report, where its last block,
// when a fragment, is tested with the fragment's own size.
//
// Lock: one descriptor at a time, held while its block is read and tested;
// a system file's walk takes its indCacheMutex around each block, and
// prints with neither held.

#include <algorithm>

#include "bufmgr/Buffer.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "classes/basic/LogAssert.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/inodcksm.h"
#include "inode/FileMetadata.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/BrokenAddrMsg.h"
#include "stripe/SGMgrData.h"
#include "stripe/StripeGroup.h"

namespace {

// Catalogue set and messages of the system files' matches.
constexpr int FileIdMsgSet = 8;
constexpr int MsgInodeFile = 158;
constexpr int MsgBlockAllocMap = 159;
constexpr int MsgInodeAllocMap = 160;
constexpr int MsgSystemFile = 31;

// Inodes the user-file search leaves out.
constexpr uint32_t SkippedInodeA = 5;
constexpr uint32_t SkippedInodeB = 6;

// A file system that sets no sector size counts in sectors of this size.
constexpr int DefaultSectorBytes = 512;

int sectorBytes(const StripeGroupDesc& d) { return d.sectorSize > 0 ? d.sectorSize : DefaultSectorBytes; }

// The sectors of n subblocks, at least one.
int subblockSectors(const StripeGroupDesc& d, int n) {
  const int64_t bytes = int64_t(std::max(n, 1)) * std::max(d.subblockSize, 1);
  return int(std::max<int64_t>(1, (bytes + sectorBytes(d) - 1) / sectorBytes(d)));
}

// What one level of a tree holds per block: its entries (pointers times
// replica slots) and the sectors one entry addresses.
struct LevelShape {
  int replicas;
  int64_t entries;  // of one block, before the block's own bound
  int sectors;
};

// The tree's height and replica counts come from disk: a level past the
// highest, or a replica count outside 1 to MAX_REPLICAS, searches nothing.
bool sane(int height, int dataReplicas, int metaReplicas) {
  return height >= INDIRECTION_DIRECT && height <= INDIRECTION_INDIRECT_MAX && dataReplicas >= 1 &&
         dataReplicas <= MAX_REPLICAS && metaReplicas >= 1 && metaReplicas <= MAX_REPLICAS;
}

LevelShape shapeOf(const IndGeometry& g, int lev, int dataReplicas, int metaReplicas, int dataSectors,
                   int metaSectors) {
  const bool leaf = lev == INDLEV_LEAF;
  const int replicas = leaf ? dataReplicas : metaReplicas;
  return {replicas, int64_t(std::max(g.indFanout(lev), 0)) * replicas, leaf ? dataSectors : metaSectors};
}

// The test's parameters for one block of the level: its pointer area, the
// entries it holds as far as its buffer bounds them.
void pointAt(diskAddr_par* par, indBlockDesc* d, const LevelShape& s, int capacity, int width) {
  par->nEntries = int(std::min<int64_t>(s.entries, capacity));
  par->sectorsPerEntry = s.sectors;
  par->entries.init(d->bufferP->getDataP() + IndirectBlockHeaderLen, width, par->nEntries);
}

}  // namespace

Errno LLOpenFile::traverseIndBlock(int, unsigned int*, unsigned int*, int client) {
  const int H = level();
  if (H == INDIRECTION_INODE) return E_OK;
  if (!sane(H, dataReplicas, metaReplicas)) return E_OK;
  SGMgrData& mgr = sgP->sgMgrData;
  const StripeGroupDesc& sd = *sgDescP;
  const IndGeometry g = geometry();
  const int metaSectors = std::max(1, sd.indirectBlockSize / sectorBytes(sd));
  Errno result = E_OK;
  for (int lev = INDLEV_LEAF; lev <= H; lev++) {
    const LevelShape s = shapeOf(g, lev, dataReplicas, metaReplicas, std::max(sectorsPerFileBlock, 1), metaSectors);
    for (int64_t from = 0;;) {
      diskAddr_par par;
      par.inodeNum = inodeNum;
      fsDiskAddr found;
      indBlockDesc* d = nullptr;
      int64_t index = 0;
      {
        ThMutexHolder h(&indCacheMutex);
        if (Errno rc = accessNextIndBlock(lev, from, 1, &d)) return rc;
        if (d == nullptr) break;
        index = d->getIndex();
        if (Errno rc = makeIndBufferValid(d)) {
          releaseDesc(d);
          return rc;
        }
        if (d->bufferP != nullptr) {
          pointAt(&par, d, s, d == pseudoIbdP ? slotsPerInode() : slotsPerIndBlock(), addrWidth());
          result = mgr.CheckDiskAddress(&par, &found);
        }
        releaseDesc(d);
      }
      if (result == E_EXIST) {
        const long long sector =
            found.nReplicas > 0 ? static_cast<long long>(found.addrs[0].getSector()) : -1LL;
        switch (inodeNum) {
          case INODENUM_INODE_FILE:
            cprintf(client, FileIdMsgSet, MsgInodeFile,
                    "Address %lld is contained in the Inode File (inode %d, snapId %d)\n", sector, 0, snapId);
            break;
          case INODENUM_ALLOC_FILE:
            cprintf(client, FileIdMsgSet, MsgBlockAllocMap,
                    "Address %lld is contained in the Block allocation map (inode %d)\n", sector, inodeNum);
            break;
          case INODENUM_IALLOC_FILE:
            cprintf(client, FileIdMsgSet, MsgInodeAllocMap,
                    "Address %lld is contained in the Inode allocation map (inode %d)\n", sector, inodeNum);
            break;
          default:
            cprintf(client, FileIdMsgSet, MsgSystemFile, "Address %lld is contained in system file (inode %d)\n",
                    sector, inodeNum);
        }
      } else if (result != E_OK) {
        return result;
      }
      if (index == INT64_MAX) break;
      from = index + 1;
    }
  }
  return result;
}

Errno FileMetadata::traverseIndBlock(int, FSOperation*, unsigned int*, BrokenAddrMsg* report) {
  StripeGroup* sg = stripeGroup();
  SGMgrData& mgr = sg->sgMgrData;
  if (Errno rc = mgr.setFiduRefCount()) return rc;
  struct Use {
    SGMgrData& m;
    ~Use() { m.resetFiduRefCount(); }
  } use{mgr};
  LOGASSERT(ofP->isInodeValid());
  const uint32_t ino = inodeNumber();
  if (ino == SkippedInodeA || ino == SkippedInodeB) return E_OK;
  const StripeGroupDesc& sd = sg->sgDesc;
  const int H = inode.indirectionLevel();
  if (H == INDIRECTION_INODE) return E_OK;
  const int dataReplicas = inode.maxDataReplicas;
  if (!sane(H, dataReplicas, inode.maxMetadataReplicas)) return E_OK;
  const int snap = snapId();
  const int status = inode.status();
  int64_t last;
  {
    AVPHolder h;
    last = lastDataBlock;
  }

  // The fragment of the last block, tested with its own size.
  bool fragmentChecked = false;
  int64_t fragmentEntry = 0;
  const int sub = inode.lastBlockSubblocks;
  if (sub >= 1 && sub <= subblocksPerFileBlock - 1 && last >= 0) {
    fsDiskAddr a;
    unsigned resolve = 0;
    if (Errno rc = retrieveDataBlockDiskAddr(last, &resolve, &a, nullptr, 0)) return rc;
    if (mgr.fiduWantBroken && a.isBroken() && report != nullptr)
      return report->addDA(int(ino), snap, status, last, a);
    if (a.isOK()) {
      fsDiskAddr found;
      const int sectors = subblockSectors(sd, sub);
      for (int k = 0; k < a.nReplicas && k < MAX_REPLICAS; k++) {
        const DiskAddr96& r = a.addrs[k];
        if (r.isSpecial()) continue;
        const int diskNum = int(r.diskWord() & ~DA96FlagBits);
        if (mgr.CheckDiskAddress(int(ino), diskNum, static_cast<long long>(r.getSector()), sectors) != E_EXIST)
          continue;
        found.append(r);
        found.nSubblocks = uint8_t(sub);
        if (report != nullptr) return report->addDA(int(ino), snap, status, 0, found);
      }
    }
    fragmentChecked = true;
    if (last > INT64_MAX / MAX_REPLICAS) return E_OK;
    fragmentEntry = last * dataReplicas;
  }

  const IndGeometry g = geometry();
  const int width = sd.diskAddrSize;
  const int dataSub = subblocksPerFileBlock >= 1 && subblocksPerFileBlock <= sd.subblocksPerFullBlock
                          ? subblocksPerFileBlock
                          : (inode.isDirectory() ? sd.subblocksPerDirBlock : sd.subblocksPerFullBlock);
  const int metaSectors = std::max(1, sd.indirectBlockSize / sectorBytes(sd));
  const int inodeCap = Inode::pointerEntries(sd.inodeSize, width);
  const int blockCap = indBlockEntries(sd.indirectBlockSize, width);
  int64_t total = 0;  // entries of the level-1 blocks visited
  Errno result = E_OK;
  for (int lev = INDLEV_LEAF; lev <= H; lev++) {
    const LevelShape s =
        shapeOf(g, lev, dataReplicas, inode.maxMetadataReplicas, subblockSectors(sd, dataSub), metaSectors);
    for (int64_t from = 0;;) {
      indBlockDesc* d = nullptr;
      if (Errno rc = accessNextIndBlock(lev, from, 1, &d)) return rc;
      if (d == nullptr) break;
      const int64_t index = d->getIndex();
      if (Errno rc = makeIndBufferValid(d)) {
        releaseIndirectBlock(d);
        return rc;
      }
      if (d->bufferP != nullptr) {
        diskAddr_par par;
        par.inodeNum = int32_t(ino);
        pointAt(&par, d, s, d == pseudoIbdP ? inodeCap : blockCap, width);
        if (lev == INDLEV_LEAF && fragmentChecked) {
          total += par.nEntries;
          // The fragment's entries were tested above: the test ends before
          // them. The block's own index places it, holes before it or not.
          const int64_t first = index <= INT64_MAX / std::max<int64_t>(s.entries, 1) ? index * s.entries : INT64_MAX;
          if (fragmentEntry >= first && fragmentEntry - first < par.nEntries) {
            par.stopFlag = 1;
            par.stopIndex = fragmentEntry - first;
          }
        }
        fsDiskAddr found;
        result = mgr.CheckDiskAddress(&par, &found);
        if (result == E_EXIST && (found.isOK() || found.isBroken()) && report != nullptr) {
          releaseIndirectBlock(d);
          return report->addDA(int(ino), snap, status, total, found);
        }
      }
      releaseIndirectBlock(d);
      if (result != E_OK && result != E_EXIST) return result;
      if (index == INT64_MAX) break;
      from = index + 1;
    }
  }
  return result;
}
