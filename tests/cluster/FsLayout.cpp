// Lays a file system out on disk files, as a test cluster's nodes find it:
//   orvolayout [-s|-S] [-r|-R] [-f] [-w] [-b] [-a SHIFT] FSNAME DISK...   DISK: PATH, or PATH=NAME:TYPE
// With -f every disk is in failure group 1. With -w disk addresses are 12
// bytes. With -a the descriptor names SHIFT as its directory unit's shift,
// once the root's block is written in the one a format chooses (a
// descriptor a mount must refuse when no layout serves it). With -b each
// replica of the descriptor's inode-0 address is the broken address, the
// inode file written all the same: no open reads inode 0. With -s the file system holds
// two snapshots, ids 1 and 2 ("snap1", the older, and "snap2"): each an inode file of the live one's length whose
// blocks without an address stand for the next newer version's; the
// older's has block 0 only, the newer's blocks 0 and 1, block 1 of free
// (deleted) inodes. -S is -s with the older snapshot's item naming no
// inode file (one no node can open). -r, with -s or -S, marks the older
// snapshot as being restored to the file system; -R does too and leaves its
// item without a name.
// Every DISK (an existing file of at least 8 MiB) gets a volume label in
// sector 1 and a replica of one descriptor, encoded by the file-system
// layer's own codec, in its descriptor area from sector 8. The descriptor
// names each disk by its path with driver type "file", or by NAME with
// driver type TYPE (a network shared disk on that file), all disks in one
// failure group each (unless -f), quorums assigned, and two replicas of data and
// metadata by default (one when there is a single failure group). The
// allocation maps' geometry is laid out from the disks as a format lays it
// out. Every block the tool writes comes from one format-time allocation
// map of the disks, through a restricted allocator on the disk chosen:
// the file system's recovery logs, LogGroups log groups of two replicas on
// neighbouring disks (one replica with one disk), each replica a log file
// of the descriptor's log size, laid out in the log layer's format as an
// empty, available log. Then the inode file, through the system files'
// encoders: InodeFileBlocks blocks (fewer on disks without room) of the
// descriptor's inode-block size with the default metadata replicas, its block 0 at the descriptor's
// inode-0 address; inodes 0 to 4 as a new system file's, as written
// (times stamped, checksummed), the inode file's own pointers to its
// blocks; each log file's inode as record nReservedInodes + i; every other
// record a free inode. Then the inode allocation map file, inode 2, in the
// map's segment format: the inode file's free records below nInodes free,
// every other entry used, inode 2 naming its blocks. Then the root
// directory, inode 3: the directory block size and unit a format chooses
// for the subblock size (Direct::dformat), one block of them with the
// default metadata replicas, formatted as a format formats it (only "..",
// naming the root itself). Last the block allocation map file, inode 1,
// its blocks placed the same way and its segments formatted from the format-time map: the
// reserved sectors and every block handed out (the map's own included) in use, the rest free.
// Each replica of the descriptor, of every inode block, of every map segment and of the root
// directory's block is read back and checked before the tool reports success; a disk written in
// part is reported and the tool fails.

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/Checksum.h"
#include "dir/DirFormat.h"
#include "dir/Direct.h"
#include "disk/DiskDesc.h"
#include "classes/basic/FatBitmap.h"
#include "fs/AllocSegment.h"
#include "fs/IAllocFormat.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/SysFileFormat.h"
#include "fs/fileAlloc.h"
#include "fs/inodcksm.h"
#include "fs/llalloc.h"
#include "ialloc/SGInodeMap.h"
#include "log/LogFile.h"
#include "pagemgr/MappedRange.h"
#include "stripe/SGAllocState.h"
#include "stripe/SGDescRead.h"
#include "stripe/SGMapLayout.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int SectorSize = 512;
constexpr int DescAreaSector = 8;
constexpr int DescAreaBytes = 131072;
constexpr int64_t MinDiskBytes = 8 << 20;
constexpr int MaxBlockSize = 1 << 20;
constexpr int FmtVersion = 802;
constexpr int MaxDisks = 64;
// Room for the logs of a small test cluster: one group for each of its
// first nodes.
constexpr int LogGroups = 4;
constexpr int LogReplicas = 2;
constexpr int DefaultReplicas = 2;
// Blocks of the format-time map are whole chunks of this many subblocks.
constexpr int ChunkSubblocks = 32;
// The inode file's length: 4096 inodes in blocks of 16 subblocks, fewer
// blocks on disks without room for them (at least one).
constexpr int InodeFileBlocks = 16;

char* heapCopy(const char* s) {
  char* p = new char[strlen(s) + 1];
  strcpy(p, s);
  return p;
}

DiskUID uidOf(uint32_t a, uint32_t b) {
  DiskUID u;
  u.words[0] = htobe32(a);
  u.words[1] = htobe32(b);
  return u;
}

// The fields a new file system of this layout holds.
void fillDesc(StripeGroupDesc* d, const char* name, uint32_t stamp) {
  d->origFmtVersion = d->curFmtVersion = FmtVersion;
  d->curSGMgrVersion = d->curHelperVersion = d->curMNodeVersion = FmtVersion;
  d->origFmtSysFlags = StripeGroupDesc::getSysFlags();
  d->uid = uidOf(0x0A5B0000, stamp);
  d->nameP = heapCopy(name);
  d->configVersion = 1;
  d->sgDescAreaSize = DescAreaBytes;
  d->sectorSize = SectorSize;
  d->metadataAtomicSectorSize = SectorSize;
  d->subblockSize = 8192;
  d->subblocksPerFullBlock = 32;
  d->inodeSize = 512;
  d->indirectBlockSize = 16384;
  d->logFileSize = 524288;
  d->stripeMethod = StripeBalancedRoundRobin;
  d->defaultMetadataReplicas = d->defaultDataReplicas = DefaultReplicas;
  d->defaultMaxMetadataReplicas = d->defaultMaxDataReplicas = 2;
  d->nNodes = 32;
  d->ioParallelism = 1;
  d->nReservedInodes = 8;
  d->blockMapType = ImapCluster;
  d->subblocksPerInodeBlock = 16;
  Direct::dformat(d);
  d->maxAllowedReplicas = 2;
  d->diskAddrSize = 6;
  d->xAttrFileInode = d->sumFileInode = -1;
  d->diskDataVersion = 1;
  d->maxSGSnapItems = 4;
  d->snapDataP = StripeGroupDesc::allocSnapData(d->maxSGSnapItems);
  memset(static_cast<void*>(d->snapDataP), 0, sizeof(SGSnapData) * size_t(d->maxSGSnapItems));
}

bool addDisk(StripeGroupDesc* d, int i, int failureGroup, const char* name, const char* type, int64_t bytes,
             uint32_t stamp) {
  auto* r = static_cast<SGDiskData*>(sharedAlloc(sizeof(SGDiskData), mdLong, muGeneral));
  if (r == nullptr) return false;
  memset(static_cast<void*>(r), 0, sizeof *r);
  r->uid = uidOf(0x0A5B0001 + uint32_t(i), stamp);
  r->status = DiskInUse;
  r->availability = AvailOK;
  r->devNameHintP = heapCopy(name);
  r->driverTypeP = heapCopy(type);
  r->pSectorSize = SectorSize;
  r->failureGroupId = failureGroup;
  r->holdsData = r->holdsMetadata = 1;
  r->nSectors = bytes / SectorSize;
  r->nSectors_low32 = uint32_t(r->nSectors);
  r->inode0Sector = DescAreaBytes / SectorSize + 16;
  r->allocSegNum = -1;
  r->alignSectors = int32_t(r->nSectors % (8192 * 32 / SectorSize));
  d->diskDataPP[i] = r;
  d->nDiskDataItems = i + 1;
  return true;
}

void labelSector(const DiskUID& uid, char* sector) {
  DiskDescFields f{};
  f.magic = DiskDescMagic;
  f.version = DiskDescVersion;
  f.length = DiskDescLength;
  f.uid = uid;
  f.writeTime = uint32_t(time(nullptr));
  f.firstSGDescSector = DescAreaSector;
  f.nSGDescSectors = DescAreaBytes / SectorSize;
  DiskDesc label;
  encodeDiskDesc(f, &label);
  memset(sector, 0, SectorSize);
  memcpy(sector, label.bytes, sizeof label.bytes);
  const uint32_t sum = htobe32(CalcChecksum(sector, SectorSize, DiskDescChecksumOffset));
  memcpy(sector + DiskDescChecksumOffset, &sum, 4);
}

bool writeAll(int fd, const char* data, size_t len, off_t at) {
  for (size_t done = 0; done < len;) {
    const ssize_t n = pwrite(fd, data + done, len - done, at + off_t(done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The block allocation map's and the inode map's geometry from the disks,
// with the totals a format takes: each disk's blocks rounded up.
void layoutMaps(StripeGroupDesc* d) {
  layoutNewFileSystemMaps(d, -1, -1, ChunkSubblocks, ImapCluster);
}

// Each disk's usable subblocks, from the first one past its inode-0 sector
// to its last.
void setExtents(const StripeGroupDesc& d, LLAllocMap* map) {
  const int sps = d.subblockSize / d.sectorSize;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* r = d.diskDataPP[i];
    const int64_t first = (int64_t(r->inode0Sector) + d.sectorsPerInode + sps - 1) / sps;
    map->setDiskExtents(i, first, r->nSectors / sps - 1, r->alignSectors);
  }
}

// One log replica file as its disk holds it: its blocks (disk number disk,
// 1-based), block 0 holding the copy of the file's inode and a fresh
// descriptor twice, every other byte zero.
struct LogReplica {
  int group;
  uint32_t disk;
  std::vector<DiskAddr96> blocks;
};

void logInodeImage(const StripeGroupDesc& d, const LogReplica& r, int nBlocks, uint32_t generation,
                   char* image) {
  memset(image, 0, size_t(d.inodeSize));
  auto* h = reinterpret_cast<InodeHeaderRec*>(image);
  h->levelStatus = uint8_t(InodeLevelDirect << 3 | InodeLogFile);
  h->currentDataReplicas = h->maxDataReplicas = 1;
  h->currentMetadataReplicas = h->maxMetadataReplicas = 1;
  h->fileSize.set(uint64_t(nBlocks) * uint64_t(d.dataBytesPerFullBlock));
  h->nFullBlocks.set(uint64_t(nBlocks));
  h->generation.set(generation);
  h->nlink.set(1);
  char* ptrs = image + Inode::getHeaderLen(d.diskAddrSize);
  for (int j = 0; j < d.inodeDiskAddrs; j++) {
    RepDiskAddr a;
    if (j < nBlocks) {
      a.append(r.blocks[size_t(j)]);
    } else {
      a.addrs[0] = realInvDiskAddr96;
      a.nReplicas = 0;
    }
    a.putIntoArray(ptrs, j, 1, d.diskAddrSize);
  }
  h->checksum.set(Inode::checksumOf(image, d.inodeSize));
}

// The log groups placed on the disks through restricted allocators over
// the format-time map, and entered in the descriptor; false when the disks
// lack room.
bool placeLogs(StripeGroupDesc* d, BaseAllocMap* map, const AllocSGView& view,
               std::vector<LogReplica>* out, int* nBlocks) {
  int dataBytes = 0;
  if (LogFile::layoutLogFile(*d, d->logFileSize, nBlocks, &dataBytes) != E_OK) return false;
  if (*nBlocks > d->inodeDiskAddrs) return false;
  const int spb = d->dataBytesPerFullBlock / d->sectorSize;
  const int nDisks = d->nDiskDataItems;
  const int replicas = nDisks < LogReplicas ? nDisks : LogReplicas;
  std::vector<std::unique_ptr<FileAllocator>> onDisk(static_cast<size_t>(nDisks));
  for (int g = 0; g < LogGroups; g++)
    for (int k = 0; k < replicas; k++) {
      const int disk = (g + k) % nDisks;
      std::unique_ptr<FileAllocator>& fa = onDisk[size_t(disk)];
      Errno rc = E_OK;
      if (fa == nullptr) fa.reset(newFileAllocator(map, view, StripeRestricted, 0, disk, &rc));
      if (fa == nullptr) return false;
      LogReplica r{g, uint32_t(disk + 1), {}};
      for (int b = 0; b < *nBlocks; b++) {
        fsDiskAddr da;
        long long hint = 0;
        if (fa->alloc(1, d->subblocksPerFullBlock, 2, &da, &hint) != E_OK) return false;
        r.blocks.push_back(da.addrs[0]);
      }
      out->push_back(std::move(r));
    }
  const int n = int(out->size());
  d->logDataP = new SGLogData[size_t(n)]();
  d->nLogDataItems = n;
  d->maxLogGroupNum = LogGroups - 1;
  d->logDataVersion = 1;
  const int hdr = d->inodeSize / d->sectorSize;
  for (int i = 0; i < n; i++) {
    SGLogData& l = d->logDataP[i];
    const LogReplica& r = (*out)[size_t(i)];
    l.logGroupNum = r.group;
    l.da = r.blocks[0];
    l.logGenNum = htobe32(uint32_t(i + 1));
    l.logInodeNum = d->nReservedInodes + i;
    l.nSectors = int32_t(logReplicaDataSectors(*nBlocks, spb, hdr));
  }
  return true;
}

bool writeLog(const StripeGroupDesc& d, const LogReplica& r, int nBlocks, uint32_t generation,
              int fd) {
  const int block = d.dataBytesPerFullBlock;
  std::vector<char> data(size_t(block), 0);
  std::vector<char> image(size_t(d.inodeSize));
  logInodeImage(d, r, nBlocks, generation, image.data());
  LogFile::buildHeaderBlock(d, image.data(), data.data());
  for (int b = 0; b < nBlocks; b++) {
    if (b == 1) memset(data.data(), 0, data.size());
    const off_t at = off_t(r.blocks[size_t(b)].getSector()) * d.sectorSize;
    if (!writeAll(fd, data.data(), data.size(), at)) return false;
  }
  return true;
}

// The inode file as laid out: its blocks' addresses and contents.
struct InodeFile {
  int length = 0;  // blocks in the file's size
  int blockBytes = 0;
  int recordsPerBlock = 0;
  std::vector<RepDiskAddr> blocks;
  std::vector<std::vector<char>> data;
};

// n zeroed blocks of a system file of records of recordSize bytes, blocks
// of subblocks subblocks, placed with the default metadata replicas; with
// upTo as many as the disks take, at least one.
bool placeBlocks(const StripeGroupDesc& d, FileAllocator* fa, int n, int subblocks, int recordSize,
                 bool upTo, InodeFile* out) {
  out->blockBytes = d.subblockSize * subblocks;
  out->recordsPerBlock = llRecordsPerBlock(d.sectorSize, d.subblockSize, subblocks, recordSize);
  if (out->recordsPerBlock < 1) return false;
  for (int b = 0; b < n; b++) {
    fsDiskAddr da;
    long long hint = 0;
    if (fa->alloc(d.defaultMetadataReplicas, subblocks, 2, &da, &hint) != E_OK ||
        da.nReplicas != d.defaultMetadataReplicas)
      return upTo && b > 0;
    out->blocks.push_back(da);
    out->data.emplace_back(size_t(out->blockBytes), 0);
  }
  return true;
}

// n blocks of an inode file, each of free inodes.
bool placeInodeBlocks(const StripeGroupDesc& d, FileAllocator* fa, int n, bool upTo, InodeFile* out) {
  if (!placeBlocks(d, fa, n, d.subblocksPerInodeBlock, d.inodeSize, upTo, out)) return false;
  for (std::vector<char>& block : out->data)
    for (int r = 0; r < out->recordsPerBlock; r++)
      formatFreeInode(block.data() + size_t(r) * size_t(d.inodeSize), d.inodeSize, d.diskAddrSize);
  return true;
}

// System file ino's inode, into image: f.length blocks of subblocks
// subblocks long, as a new system file's and as written, its pointers
// naming ptrs (f's blocks at level 1, the indirect blocks above them at
// level 2). False when the blocks' code or pointers do not fit.
bool sysFileInode(const StripeGroupDesc& d, int ino, int level, int subblocks, const InodeFile& f,
                  const std::vector<RepDiskAddr>& ptrs, uint32_t now, char* image) {
  int code = 0;
  if (GetFblockSize(subblocks, &code) != E_OK) return false;
  const int replicas = d.defaultMetadataReplicas;
  if (ptrs.size() * size_t(replicas) > size_t(Inode::pointerEntries(d.inodeSize, d.diskAddrSize)))
    return false;
  formatSysFileInode(image, d.inodeSize, d.diskAddrSize,
                     SysInodeParms{ino, level, code, replicas, replicas, -1});
  auto* h = reinterpret_cast<InodeHeaderRec*>(image);
  h->fileSize.set(uint64_t(f.length) * uint64_t(f.blockBytes));
  h->nFullBlocks.set(uint64_t(f.blocks.size()) * uint64_t(replicas));
  h->lastBlockSubblocks = uint8_t(subblocks);
  char* area = Inode::getVar(image, d.diskAddrSize);
  for (size_t b = 0; b < ptrs.size(); b++) ptrs[b].putIntoArray(area, int(b), replicas, d.diskAddrSize);
  stampSysFileInode(image, d.inodeSize, now, 0);
  return true;
}

// Inode 0 of an inode file, in its own block 0.
void inodeFileInode(const StripeGroupDesc& d, InodeFile* f, uint32_t now) {
  sysFileInode(d, INODENUM_INODE_FILE, INDIRECTION_DIRECT, d.subblocksPerInodeBlock, *f, f->blocks, now,
               f->data[0].data());
}

// The inode file's blocks from the format-time map through a round-robin
// allocator, as the system files allocate theirs, and their inodes.
bool layOutInodeFile(StripeGroupDesc* d, BaseAllocMap* map, const AllocSGView& view,
                     const std::vector<LogReplica>& logs, int logBlocks, InodeFile* out) {
  int code = 0;
  if (GetFblockSize(d->subblocksPerInodeBlock, &code) != E_OK) return false;
  const int replicas = d->defaultMetadataReplicas;
  if (InodeFileBlocks * replicas > Inode::pointerEntries(d->inodeSize, d->diskAddrSize)) return false;
  Errno rc = E_OK;
  std::unique_ptr<FileAllocator> fa(newFileAllocator(map, view, StripeRoundRobin, 0, -1, &rc));
  if (fa == nullptr || !placeInodeBlocks(*d, fa.get(), InodeFileBlocks, true, out)) return false;
  out->length = int(out->blocks.size());
  d->inode0Addr = out->blocks[0];
  const int size = d->inodeSize;
  const uint32_t now = uint32_t(time(nullptr));
  auto record = [&](int r) {
    return out->data[size_t(r / out->recordsPerBlock)].data() +
           size_t(r % out->recordsPerBlock) * size_t(size);
  };
  inodeFileInode(*d, out, now);
  for (int ino = INODENUM_INODE_FILE + 1; ino <= INODENUM_ACLDATA_FILE; ino++) {
    char* image = record(ino);
    formatSysFileInode(image, size, d->diskAddrSize,
                       SysInodeParms{ino, INDIRECTION_DIRECT, code, replicas, replicas, -1});
    stampSysFileInode(image, size, now, 0);
  }
  for (size_t i = 0; i < logs.size(); i++)
    logInodeImage(*d, logs[i], logBlocks, be32toh(d->logDataP[i].logGenNum),
                  record(d->nReservedInodes + int(i)));
  return true;
}

bool mapFileInode(const StripeGroupDesc& d, int ino, int spb, FileAllocator* fa, InodeFile* inodes,
                  InodeFile* out, InodeFile* leaves);

// The blocks of a map file of records of bytes bytes in blocks of spb
// subblocks, through a round-robin allocator (*fa) over the format-time map.
bool placeMapFile(const StripeGroupDesc& d, BaseAllocMap* map, const AllocSGView& view, int spb, int bytes,
                  int64_t records, InodeFile* out, std::unique_ptr<FileAllocator>* fa) {
  const int64_t nBlocks = llNBlocks(d.sectorSize, d.subblockSize, spb, bytes, records);
  if (nBlocks < 1) return false;
  Errno rc = E_OK;
  fa->reset(newFileAllocator(map, view, StripeRoundRobin, 0, -1, &rc));
  if (*fa == nullptr || !placeBlocks(d, fa->get(), int(nBlocks), spb, bytes, false, out)) return false;
  out->length = int(nBlocks);
  return true;
}
bool readReplica(const StripeGroupDesc& d, const DiskAddr96& a, const std::vector<std::string>& paths,
                 std::vector<char>* back);

// The inode allocation map file (inode 2) in the map's own format: segment
// (region, row) is record row x nRegions + region, every entry InodeUsed
// but those of the inode file's free records below the descriptor's
// nInodes, which are InodeFree: the reserved inodes and the log files'
// stay used. Its blocks (and, when the inode cannot point at them all, the
// indirect blocks that do) come from the format-time map as the inode
// file's do, and its inode goes into the inode file's record 2.
bool layOutInodeMap(const StripeGroupDesc& d, BaseAllocMap* map, const AllocSGView& view,
                    int nLogs, InodeFile* inodes, InodeFile* out, InodeFile* leaves) {
  const ImapLayout& l = d.imapLayout;
  if (SGInodeMap::checkDescValues(d) != E_OK) return false;
  const int spb = d.subblocksPerIAllocMapBlock > 0 ? d.subblocksPerIAllocMapBlock : d.subblocksPerFullBlock;
  const int bytes = int(SGInodeMap::calcBytesPerSegment(l.nBitsPerSegment));
  const int64_t records = int64_t(l.nRegions) * d.nSegmentsPerIRegion;
  std::unique_ptr<FileAllocator> fa;
  if (!placeMapFile(d, map, view, spb, bytes, records, out, &fa)) return false;
  Errno rc = E_OK;
  const int recordBytes = (bytes + d.sectorSize - 1) / d.sectorSize * d.sectorSize;
  auto record = [&](int64_t r) {
    return out->data[size_t(r / out->recordsPerBlock)].data() +
           size_t(r % out->recordsPerBlock) * size_t(recordBytes);
  };
  const int active = d.activeInodesPerISegment > 0 && d.activeInodesPerISegment <= l.nBitsPerSegment
                         ? d.activeInodesPerISegment
                         : l.nBitsPerSegment;
  std::vector<std::unique_ptr<FatBitmap>> entries;
  for (int64_t r = 0; r < records; r++) {
    formatIAllocRecord(record(r), bytes);
    entries.emplace_back(new FatBitmap(active, iallocWords(record(r)), bytes - IAllocHeaderBytes, &rc));
    if (rc != E_OK) return false;
  }
  const int fileInodes = inodes->length * inodes->recordsPerBlock;
  const int end = d.nInodes < fileInodes ? d.nInodes : fileInodes;
  for (int ino = d.nReservedInodes + nLogs; ino < end; ino++) {
    int region = 0, row = 0, bit = 0;
    SGInodeMap::inode2IAllocSeg(ino, l, &region, &row, &bit);
    FatBit old;
    if (row >= d.nSegmentsPerIRegion || bit >= active ||
        entries[size_t(int64_t(row) * l.nRegions + region)]->setToValue(bit, FatBit11, &old) != E_OK)
      return false;
  }
  for (int64_t r = 0; r < records; r++) stampIAllocChecksum(record(r), bytes);
  return mapFileInode(d, INODENUM_IALLOC_FILE, spb, fa.get(), inodes, out, leaves);
}

// System file ino's inode in the inode file's block 0, naming out's blocks
// of spb subblocks: directly, or through one level of indirect blocks
// (leaves, placed through fa) when the inode cannot point at them all.
bool mapFileInode(const StripeGroupDesc& d, int ino, int spb, FileAllocator* fa, InodeFile* inodes,
                  InodeFile* out, InodeFile* leaves) {
  const int64_t nBlocks = int64_t(out->blocks.size());
  char* image = inodes->data[0].data() + size_t(ino) * size_t(d.inodeSize);
  const uint32_t now = uint32_t(time(nullptr));
  const int replicas = d.defaultMetadataReplicas;
  const int inodeEntries = Inode::pointerEntries(d.inodeSize, d.diskAddrSize);
  if (nBlocks * replicas <= inodeEntries)
    return sysFileInode(d, ino, INDIRECTION_DIRECT, spb, *out, out->blocks, now, image);
  // More blocks than the inode has pointers for: one level of indirect
  // blocks (leaves) between the inode and the blocks.
  const IndGeometry g = IndGeometry::of(INDIRECTION_INDIRECT, inodeEntries,
                                        indBlockEntries(d.indirectBlockSize, d.diskAddrSize), replicas,
                                        replicas);
  const int64_t nLeaves = (nBlocks + g.dataBlocksPerIndirectBlock - 1) / g.dataBlocksPerIndirectBlock;
  if (g.dataBlocksPerIndirectBlock < 1 || nLeaves > g.indPtrsPerInode ||
      d.indirectBlockSize % d.subblockSize != 0)
    return false;
  if (!placeBlocks(d, fa, int(nLeaves), d.indirectBlockSize / d.subblockSize,
                   d.indirectBlockSize, false, leaves))
    return false;
  // The stored generation (the inode's bytes) goes into each leaf's header.
  formatSysFileInode(image, d.inodeSize, d.diskAddrSize,
                     SysInodeParms{ino, INDIRECTION_INDIRECT, 0, replicas, replicas, -1});
  uint32_t storedGen = 0;
  memcpy(&storedGen, &reinterpret_cast<const InodeHeaderRec*>(image)->generation, 4);
  for (int64_t k = 0; k < nLeaves; k++)
    formatIndirectBlock(leaves->data[size_t(k)].data(), d.indirectBlockSize, d.diskAddrSize, storedGen, k,
                        ino, INDLEV_LEAF, 0);
  int64_t index[INDIRECTION_INDIRECT_MAX + 2];
  int32_t ptrnum[INDIRECTION_INDIRECT_MAX + 2];
  for (int64_t b = 0; b < nBlocks; b++) {
    g.path(b, index, ptrnum);
    if (index[INDLEV_LEAF] >= nLeaves) return false;
    out->blocks[size_t(b)].putIntoArray(leaves->data[size_t(index[INDLEV_LEAF])].data() + IndirectBlockHeaderLen,
                                        ptrnum[INDLEV_LEAF], replicas, d.diskAddrSize);
  }
  return sysFileInode(d, ino, INDIRECTION_INDIRECT, spb, *out, leaves->blocks, now, image);
}

// The root directory (inode 3): one block of the directory block size with
// the default metadata replicas, through a round-robin allocator over the
// format-time map, holding the root's first block as a format writes it;
// its inode in the inode file's block 0.
bool layOutRootDir(const StripeGroupDesc& d, BaseAllocMap* map, const AllocSGView& view, InodeFile* inodes,
                   InodeFile* out) {
  const int spb = d.subblocksPerDirBlock;
  const int bytes = d.subblockSize * spb;
  Errno rc = E_OK;
  std::unique_ptr<FileAllocator> fa(newFileAllocator(map, view, StripeRoundRobin, 0, -1, &rc));
  if (fa == nullptr || !placeBlocks(d, fa.get(), 1, spb, bytes, false, out)) return false;
  out->length = 1;
  if (formatRootDirBlock(d, out->data[0].data(), bytes) != E_OK) return false;
  char* image = inodes->data[0].data() + size_t(INODENUM_ROOT_DIR) * size_t(d.inodeSize);
  return sysFileInode(d, INODENUM_ROOT_DIR, INDIRECTION_DIRECT, spb, *out, out->blocks, uint32_t(time(nullptr)),
                      image);
}

// Every replica of the root's block holds a directory block whose only
// entry is "..", naming the root itself.
bool readBackRootDir(const StripeGroupDesc& d, const InodeFile& f, const std::vector<std::string>& paths) {
  DirLayout l;
  l.init(d.metadataAtomicSectorSize, d.subblockSize, d.subblocksPerDirBlock, d.dirAlignmentShift, d.diskAddrSize);
  std::vector<char> back(size_t(f.blockBytes));
  for (int k = 0; k < f.blocks[0].nReplicas; k++) {
    if (!readReplica(d, f.blocks[0].addrs[k], paths, &back)) return false;
    Direct dir;
    DirFsFacts fs;
    fs.curFmtVersion = d.curFmtVersion;
    const FileUID root{SNAPID_ROOT, uint32_t(INODENUM_ROOT_DIR), GenNum::fromHost(1).stored};
    if (dir.dinitContig(&l, fs, root, 0, back.data(), int(back.size()), 1) != E_OK || dir.check() != 0 ||
        dir.header()->nEntries.get() != 1)
      return false;
    FileUID parent;
    unsigned mode = 0;
    int64_t overflow = 0;
    if (dir.dsearch("..", foldName(".."), &parent, &mode, &overflow) != E_OK || !(parent == root)) return false;
  }
  return true;
}

// The format's view of the disks: each one's descriptor area where the
// tool writes it, no paxos area.
struct LayoutSegmentMap : AllocSegmentMap {
  bool diskAreas(int, AllocDiskAreas* out) override {
    out->firstDescSector = DescAreaSector;
    out->nDescSectors = DescAreaBytes / SectorSize;
    out->firstPaxosSector = out->nPaxosSectors = 0;
    out->sectorSize = SectorSize;
    return true;
  }
};

// The block allocation map file (inode 1): record allocSegRecord(r, s) is
// segment s of region r, formatted from the format-time map as a file
// system's format does, so the reserved sectors and every block handed
// out are in use and the rest is free. Its own blocks (and leaves) are
// placed first, so they are among those in use; the map is laid out last.
bool layOutBlockMap(const StripeGroupDesc& d, LLAllocMap* map, const AllocSGView& view, InodeFile* inodes,
                    InodeFile* out, InodeFile* leaves) {
  if (d.nAllocRegions <= 0 || d.nSegmentsPerRegion <= 0 || d.bytesPerAllocSegment <= 0) return false;
  const int spb = d.subblocksPerAllocMapBlock > 0 ? d.subblocksPerAllocMapBlock : d.subblocksPerFullBlock;
  const int bytes = d.bytesPerAllocSegment;
  const int64_t records = int64_t(d.nAllocRegions) * d.nSegmentsPerRegion;
  std::unique_ptr<FileAllocator> fa;
  if (!placeMapFile(d, map, view, spb, bytes, records, out, &fa)) return false;
  Errno rc = E_OK;
  if (!mapFileInode(d, INODENUM_ALLOC_FILE, spb, fa.get(), inodes, out, leaves)) return false;
  const int recordBytes = (bytes + d.sectorSize - 1) / d.sectorSize * d.sectorSize;
  LayoutSegmentMap segMap;
  segMap.sgDescP = &d;
  segMap.nRegions = d.nAllocRegions;
  for (int r = 0; r < d.nAllocRegions; r++)
    for (int sNo = 0; sNo < d.nSegmentsPerRegion; sNo++) {
      AllocSegment seg;
      seg.init(&segMap, nullptr, r, sNo);
      const int64_t rec = seg.recordNo;
      if (seg.bufSize > recordBytes || seg.access(AllocSegment::LockBuffer, 0, 1, nullptr) != E_OK) return false;
      rc = seg.markFormatted(map);
      if (rc == E_OK) {
        seg.refreshHeader();
        memcpy(out->data[size_t(rec / out->recordsPerBlock)].data() +
                   size_t(rec % out->recordsPerBlock) * size_t(recordBytes),
               seg.segData(), size_t(seg.activeBytes));
      }
      seg.release();
      seg.recycle();
      if (rc != E_OK) return false;
    }
  return true;
}

// Every replica of every block of the block map file holds valid segments.
bool readBackBlockMap(const StripeGroupDesc& d, const InodeFile& f, const std::vector<std::string>& paths) {
  const int recordBytes = (d.bytesPerAllocSegment + d.sectorSize - 1) / d.sectorSize * d.sectorSize;
  const int64_t records = int64_t(d.nAllocRegions) * d.nSegmentsPerRegion;
  std::vector<char> back(size_t(f.blockBytes));
  for (size_t b = 0; b < f.blocks.size(); b++)
    for (int k = 0; k < f.blocks[b].nReplicas; k++) {
      if (!readReplica(d, f.blocks[b].addrs[k], paths, &back)) return false;
      for (int r = 0; r < f.recordsPerBlock; r++) {
        const int64_t rec = int64_t(b) * f.recordsPerBlock + r;
        if (rec >= records) break;
        const int segNo = int(rec / d.nAllocRegions);
        const AllocValidation v{&d, calcActiveSegmentLen(d, segNo), segNo};
        if (validateAlloc(back.data() + size_t(r) * size_t(recordBytes), v.availLen, &v) != E_OK) return false;
      }
    }
  return true;
}

// One replica of a block as its disk holds it, into back (its size).
bool readReplica(const StripeGroupDesc& d, const DiskAddr96& a, const std::vector<std::string>& paths,
                 std::vector<char>* back) {
  const int fd = open(paths[size_t(a.getDiskNum() - 1)].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = pread(fd, back->data(), back->size(), off_t(a.getSector()) * d.sectorSize);
  close(fd);
  return n == ssize_t(back->size());
}

// Every replica of every block of the map file passes the map's read check.
bool readBackInodeMap(const StripeGroupDesc& d, const InodeFile& f, int recordBytes, int64_t records,
                      const std::vector<std::string>& paths) {
  std::vector<char> back(size_t(f.blockBytes));
  for (size_t b = 0; b < f.blocks.size(); b++)
    for (int k = 0; k < f.blocks[b].nReplicas; k++) {
      if (!readReplica(d, f.blocks[b].addrs[k], paths, &back)) return false;
      for (int r = 0; r < f.recordsPerBlock && int64_t(b) * f.recordsPerBlock + r < records; r++)
        if (validateIAllocRecord(back.data() + size_t(r) * size_t(recordBytes),
                                 f.blockBytes - r * recordBytes) != E_OK)
          return false;
    }
  return true;
}

// A snapshot's inode file: as long as the live one, its first own blocks
// placed, inode 0 naming them, every other inode free.
bool layOutSnapshotFile(StripeGroupDesc* d, FileAllocator* fa, int length, int ownBlocks,
                        InodeFile* out) {
  int code = 0;
  if (GetFblockSize(d->subblocksPerInodeBlock, &code) != E_OK || ownBlocks > length) return false;
  if (!placeInodeBlocks(*d, fa, ownBlocks, false, out)) return false;
  out->length = length;
  inodeFileInode(*d, out, uint32_t(time(nullptr)));
  return true;
}

// The snapshot items of the two snapshots' inode files, older first;
// olderLacksFile: the older item names no inode file.
bool addSnapshots(StripeGroupDesc* d, BaseAllocMap* map, const AllocSGView& view, int length,
                  bool olderLacksFile, int restoring, std::vector<InodeFile>* out) {
  Errno rc = E_OK;
  std::unique_ptr<FileAllocator> fa(newFileAllocator(map, view, StripeRoundRobin, 0, -1, &rc));
  if (fa == nullptr) return false;
  const char* names[2] = {"snap1", "snap2"};
  for (int i = 0; i < 2; i++) {
    SGSnapData& s = d->snapDataP[i];
    s.snapInodeDA = RepDiskAddr();
    if (i > 0 || !olderLacksFile) {
      out->emplace_back();
      if (!layOutSnapshotFile(d, fa.get(), length, i + 1, &out->back())) return false;
      s.snapInodeDA = out->back().blocks[0];
    }
    s.snapStatus = i == 0 && restoring != 0 ? SnapRestoring : SnapValid;
    s.snapId = i + 1;
    s.snapMountId = i + 1;
    const char* name = i == 0 && restoring == 2 ? "" : names[i];
    s.snapDirNameP = StripeGroupDesc::allocSnapName(name, int(strlen(name)));
    s.snapXAttrFileInode = s.snapUserQFInode = s.snapGroupQFInode = -1;
    const uint32_t when = htobe32(uint32_t(time(nullptr)));
    memcpy(s.snapTime, &when, 4);
  }
  d->nSGSnapItems = 2;
  d->maxSGSnapId = 2;
  d->snapDataVersion = 1;
  return true;
}

// Every replica of every inode block as the disks hold it: the inodes
// pass their checks and inode 0 names the blocks the tool placed.
bool readBackInodeFile(const StripeGroupDesc& d, const InodeFile& f,
                       const std::vector<std::string>& paths) {
  std::vector<char> back(size_t(f.blockBytes));
  for (size_t b = 0; b < f.blocks.size(); b++)
    for (int k = 0; k < f.blocks[b].nReplicas; k++) {
      InodeBlockCheck check{d.inodeSize, f.recordsPerBlock};
      if (!readReplica(d, f.blocks[b].addrs[k], paths, &back) ||
          ValidateInodeBlock(back.data(), &check) != E_OK)
        return false;
      if (b != 0) continue;
      const auto* h = reinterpret_cast<const InodeHeaderRec*>(back.data());
      if (h->indirectionLevel() != INDIRECTION_DIRECT ||
          h->fileSize.get() != uint64_t(f.length) * uint64_t(f.blockBytes))
        return false;
      for (size_t j = 0; j < f.blocks.size(); j++) {
        RepDiskAddr p;
        p.getFromArray(Inode::getVar(back.data(), d.diskAddrSize), int(j), h->maxDataReplicas,
                       d.diskAddrSize);
        if (!(p == f.blocks[j])) return false;
      }
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool snapshots = false, olderLacksFile = false, oneGroup = false, wide = false, brokenInode0 = false;
  int restoring = 0;  // 1: the older snapshot is being restored; 2: and has no name
  int shiftOverride = -1000;
  for (; argc > 1 && argv[1][0] == '-'; argv++, argc--) {
    if (strcmp(argv[1], "-a") == 0 && argc > 2) {
      shiftOverride = atoi(argv[2]);
      argv++;
      argc--;
    } else if (strcmp(argv[1], "-s") == 0)
      snapshots = true;
    else if (strcmp(argv[1], "-S") == 0)
      snapshots = olderLacksFile = true;
    else if (strcmp(argv[1], "-r") == 0)
      restoring = 1;
    else if (strcmp(argv[1], "-R") == 0)
      restoring = 2;
    else if (strcmp(argv[1], "-f") == 0)
      oneGroup = true;
    else if (strcmp(argv[1], "-w") == 0)
      wide = true;
    else if (strcmp(argv[1], "-b") == 0)
      brokenInode0 = true;
    else
      break;
  }
  if (argc < 3 || argc - 2 > MaxDisks || argv[1][0] == '-') {
    fprintf(stderr,
            "usage: orvolayout [-s|-S] [-r|-R] [-f] [-w] [-b] [-a SHIFT] FSNAME DISK... (1 to %d disk files: PATH or PATH=NAME:TYPE)\n",
            MaxDisks);
    return 2;
  }
  MappedPool pool(SharedPoolId, 64 * ContigStoragePoolAllocator::SliceSize,
                  ContigStoragePoolAllocator::SliceSize);
  if (!pool.ok()) return 1;
  registerStoragePool(&pool.pool);
  configReset();
  *cfgHeaderWordP(CfgHdrMaxBlockSize) = MaxBlockSize;

  // The file system's and its disks' ids: the time and the name, so that
  // file systems laid out in the same second (a test's fs1, fs2 and fs3)
  // never share one.
  uint32_t nameHash = 2166136261u;
  for (const char* c = argv[1]; *c != '\0'; c++) nameHash = (nameHash ^ uint8_t(*c)) * 16777619u;
  const uint32_t stamp = uint32_t(time(nullptr)) ^ nameHash;
  std::unique_ptr<StripeGroupDesc> desc(new StripeGroupDesc);
  fillDesc(desc.get(), argv[1], stamp);
  // Disk addresses of 12 bytes in place of 6.
  if (wide) desc->diskAddrSize = WIDEDASIZE;
  std::vector<std::string> paths;
  for (int i = 0; i + 2 < argc; i++) {
    const std::string arg = argv[i + 2];
    const size_t eq = arg.find('=');
    const size_t colon = eq == std::string::npos ? eq : arg.find(':', eq);
    if (eq != std::string::npos && (colon == std::string::npos || colon == eq + 1 || colon + 1 == arg.size())) {
      fprintf(stderr, "orvolayout: %s: a disk is PATH or PATH=NAME:TYPE\n", argv[i + 2]);
      return 2;
    }
    paths.push_back(arg.substr(0, eq));
    const std::string name = eq == std::string::npos ? paths.back() : arg.substr(eq + 1, colon - eq - 1);
    const std::string type = eq == std::string::npos ? "file" : arg.substr(colon + 1);
    struct stat st;
    if (stat(paths.back().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < MinDiskBytes) {
      fprintf(stderr, "orvolayout: %s is not a disk file of at least %lld bytes\n",
              paths.back().c_str(), static_cast<long long>(MinDiskBytes));
      return 1;
    }
    if (!addDisk(desc.get(), i, oneGroup ? 1 : i + 1, name.c_str(), type.c_str(), st.st_size, stamp)) return 1;
  }
  if (desc->assignQuorums() != E_OK || desc->calcStripeGroupParms2() != E_OK) {
    fprintf(stderr, "orvolayout: no descriptor for these disks\n");
    return 1;
  }
  // As many copies as the failure groups allow, up to the default.
  if (desc->nMetadataFailureGroups < desc->defaultMetadataReplicas)
    desc->defaultMetadataReplicas = desc->nMetadataFailureGroups;
  if (desc->nDataFailureGroups < desc->defaultDataReplicas)
    desc->defaultDataReplicas = desc->nDataFailureGroups;
  std::vector<LogReplica> logs;
  int logBlocks = 0;
  // The maps' geometry, then the block geometry the logs are laid out in.
  layoutMaps(desc.get());
  if (desc->calcStripeGroupParms1(-1) != E_OK) {
    fprintf(stderr, "orvolayout: no descriptor for these disks\n");
    return 1;
  }
  Errno mapErr = E_OK;
  LLAllocMap map(desc->nDiskDataItems, ChunkSubblocks,
                 desc->subblockSize / desc->sectorSize, &mapErr);
  if (mapErr != E_OK) return 1;
  setExtents(*desc, &map);
  SGDescMutex descMutex(MutexNameChangeSGDesc);
  SGAllocatorCounts counts{};
  const AllocSGView view(desc.get(), &descMutex, nullptr, &counts);
  if (!placeLogs(desc.get(), &map, view, &logs, &logBlocks)) {
    fprintf(stderr, "orvolayout: no room for the logs on these disks\n");
    return 1;
  }
  InodeFile inodes;
  if (!layOutInodeFile(desc.get(), &map, view, logs, logBlocks, &inodes)) {
    fprintf(stderr, "orvolayout: no room for the inode file on these disks\n");
    return 1;
  }
  InodeFile imap, imapLeaves;
  if (!layOutInodeMap(*desc, &map, view, int(logs.size()), &inodes, &imap, &imapLeaves)) {
    fprintf(stderr, "orvolayout: no room for the inode allocation map on these disks\n");
    return 1;
  }
  InodeFile rootDir;
  if (!layOutRootDir(*desc, &map, view, &inodes, &rootDir)) {
    fprintf(stderr, "orvolayout: no room for the root directory on these disks\n");
    return 1;
  }
  std::vector<InodeFile> snaps;
  if (snapshots && !addSnapshots(desc.get(), &map, view, inodes.length, olderLacksFile, restoring, &snaps)) {
    fprintf(stderr, "orvolayout: no room for the snapshots on these disks\n");
    return 1;
  }
  InodeFile bmap, bmapLeaves;
  if (!layOutBlockMap(*desc, &map, view, &inodes, &bmap, &bmapLeaves)) {
    fprintf(stderr, "orvolayout: no room for the block allocation map on these disks\n");
    return 1;
  }
  std::vector<const InodeFile*> files = {&inodes};
  for (const InodeFile& f : snaps) files.push_back(&f);
  std::vector<const InodeFile*> written = files;
  written.push_back(&imap);
  written.push_back(&imapLeaves);
  written.push_back(&bmap);
  written.push_back(&bmapLeaves);
  written.push_back(&rootDir);
  // The shift named after the root's block was formatted in the chosen one.
  const int chosenShift = desc->dirAlignmentShift;
  if (shiftOverride != -1000) desc->dirAlignmentShift = shiftOverride;
  // Kept as counted replicas: a count of 0 would read back as no address.
  const RepDiskAddr inode0 = desc->inode0Addr;
  if (brokenInode0)
    for (int k = 0; k < desc->inode0Addr.nReplicas; k++) desc->inode0Addr.replace(k, realBrknDiskAddr96);
  const int len = desc->calcSize(0);
  std::vector<char> area(size_t(DescAreaBytes), 0);
  if (len > DescAreaBytes || desc->writeToBuf(area.data(), len, DescAreaBytes, 0) != E_OK) {
    fprintf(stderr, "orvolayout: the descriptor does not fit its area\n");
    return 1;
  }
  desc->inode0Addr = inode0;
  for (int i = 0; i < desc->nDiskDataItems; i++) {
    const char* path = paths[size_t(i)].c_str();
    char sector[SectorSize];
    labelSector(desc->diskDataPP[i]->uid, sector);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    bool ok = fd >= 0;
    for (size_t k = 0; ok && k < logs.size(); k++)
      if (logs[k].disk == uint32_t(i + 1))
        ok = writeLog(*desc, logs[k], logBlocks, be32toh(desc->logDataP[k].logGenNum), fd);
    for (const InodeFile* f : written)
      for (size_t b = 0; ok && b < f->blocks.size(); b++)
        for (int k = 0; ok && k < f->blocks[b].nReplicas; k++) {
          const DiskAddr96& a = f->blocks[b].addrs[k];
          if (int(a.getDiskNum()) == i + 1)
            ok = writeAll(fd, f->data[b].data(), f->data[b].size(),
                          off_t(a.getSector()) * desc->sectorSize);
        }
    ok = ok && writeAll(fd, area.data(), area.size(), off_t(DescAreaSector) * SectorSize) &&
         writeAll(fd, sector, sizeof sector, off_t(DiskDescSector) * SectorSize) && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
      perror(path);
      return 1;
    }
    StripeGroupDesc back;
    const Errno rc = readDescFromDiskFile(path, -1, &back);
    if (rc != E_OK || back.nameP == nullptr || strcmp(back.nameP, argv[1]) != 0) {
      fprintf(stderr, "orvolayout: %s does not read back (error %d)\n", path, rc);
      return 1;
    }
  }
  bool back = true;
  for (const InodeFile* f : files) back = back && readBackInodeFile(*desc, *f, paths);
  if (!back) {
    fprintf(stderr, "orvolayout: the inode file does not read back\n");
    return 1;
  }
  const int mapRecordBytes =
      int((SGInodeMap::calcBytesPerSegment(desc->imapLayout.nBitsPerSegment) + desc->sectorSize - 1) /
          desc->sectorSize * desc->sectorSize);
  if (!readBackInodeMap(*desc, imap, mapRecordBytes,
                        int64_t(desc->imapLayout.nRegions) * desc->nSegmentsPerIRegion, paths)) {
    fprintf(stderr, "orvolayout: the inode allocation map does not read back\n");
    return 1;
  }
  if (!readBackBlockMap(*desc, bmap, paths)) {
    fprintf(stderr, "orvolayout: the block allocation map does not read back\n");
    return 1;
  }
  desc->dirAlignmentShift = chosenShift;
  if (!readBackRootDir(*desc, rootDir, paths)) {
    fprintf(stderr, "orvolayout: the root directory does not read back\n");
    return 1;
  }
  printf("%s laid out on %d disks\n", argv[1], desc->nDiskDataItems);
  desc.reset();
  unregisterStoragePool(SharedPoolId);
  return 0;
}
