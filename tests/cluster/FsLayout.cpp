// Lays a file system out on disk files, as a test cluster's nodes find it:
//   orvolayout FSNAME DISK...      DISK: PATH, or PATH=NAME:TYPE
// Every DISK (an existing file of at least 4 MiB) gets a volume label in
// sector 1 and a replica of one descriptor, encoded by the file-system
// layer's own codec, in its descriptor area from sector 8. The descriptor
// names each disk by its path with driver type "file", or by NAME with
// driver type TYPE (a network shared disk on that file), all disks in one
// failure group each, quorums assigned. Each replica is read back and
// decoded before the tool reports success; a disk written in part is
// reported and the tool fails.

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/Checksum.h"
#include "disk/DiskDesc.h"
#include "pagemgr/MappedRange.h"
#include "stripe/SGDescRead.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int SectorSize = 512;
constexpr int DescAreaSector = 8;
constexpr int DescAreaBytes = 131072;
constexpr int64_t MinDiskBytes = 4 << 20;
constexpr int MaxBlockSize = 1 << 20;
constexpr int FmtVersion = 802;
constexpr int MaxDisks = 64;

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
  d->logFileSize = 1048576;
  d->stripeMethod = StripeBalancedRoundRobin;
  d->defaultMetadataReplicas = d->defaultDataReplicas = 1;
  d->defaultMaxMetadataReplicas = d->defaultMaxDataReplicas = 2;
  d->nNodes = 32;
  d->avgFileSize = 1048576;
  d->ioParallelism = 1;
  d->nReservedInodes = 8;
  d->bytesPerAllocSegment = 65536;
  d->nAllocRegions = 16;
  d->blockMapType = ImapCluster;
  d->nSegmentsPerRegion = 1;
  d->nInodes = 4096;
  d->maxInodes = 65536;
  d->imapLayout.imType = ImapScatter;
  d->imapLayout.nRegions = 16;
  d->imapLayout.nBitsPerSegment = 256;
  d->imapLayout.nBitsPerSubsegment = 32;
  d->nSegmentsPerIRegion = 1;
  d->subblocksPerInodeBlock = 16;
  d->subblocksPerAllocMapBlock = 8;
  d->subblocksPerIAllocMapBlock = 4;
  d->subblocksPerDirBlock = 2;
  d->dirAlignmentShift = 5;
  d->maxAllowedReplicas = 2;
  d->diskAddrSize = 6;
  d->xAttrFileInode = d->sumFileInode = -1;
  d->diskDataVersion = 1;
  d->maxSGSnapItems = 4;
  d->snapDataP = StripeGroupDesc::allocSnapData(d->maxSGSnapItems);
  memset(static_cast<void*>(d->snapDataP), 0, sizeof(SGSnapData) * size_t(d->maxSGSnapItems));
}

bool addDisk(StripeGroupDesc* d, int i, const char* name, const char* type, int64_t bytes,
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
  r->failureGroupId = i + 1;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc - 2 > MaxDisks) {
    fprintf(stderr, "usage: orvolayout FSNAME DISK... (1 to %d disk files: PATH or PATH=NAME:TYPE)\n",
            MaxDisks);
    return 2;
  }
  MappedPool pool(SharedPoolId, 64 * ContigStoragePoolAllocator::SliceSize,
                  ContigStoragePoolAllocator::SliceSize);
  if (!pool.ok()) return 1;
  registerStoragePool(&pool.pool);
  configReset();
  *cfgHeaderWordP(CfgHdrMaxBlockSize) = MaxBlockSize;

  const uint32_t stamp = uint32_t(time(nullptr));
  std::unique_ptr<StripeGroupDesc> desc(new StripeGroupDesc);
  fillDesc(desc.get(), argv[1], stamp);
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
    if (!addDisk(desc.get(), i, name.c_str(), type.c_str(), st.st_size, stamp)) return 1;
  }
  if (desc->assignQuorums() != E_OK || desc->calcStripeGroupParms2() != E_OK) {
    fprintf(stderr, "orvolayout: no descriptor for these disks\n");
    return 1;
  }
  const int len = desc->calcSize(0);
  std::vector<char> area(size_t(DescAreaBytes), 0);
  if (len > DescAreaBytes || desc->writeToBuf(area.data(), len, DescAreaBytes, 0) != E_OK) {
    fprintf(stderr, "orvolayout: the descriptor does not fit its area\n");
    return 1;
  }
  for (int i = 0; i < desc->nDiskDataItems; i++) {
    const char* path = paths[size_t(i)].c_str();
    char sector[SectorSize];
    labelSector(desc->diskDataPP[i]->uid, sector);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    const bool ok = fd >= 0 && writeAll(fd, area.data(), area.size(), off_t(DescAreaSector) * SectorSize) &&
                    writeAll(fd, sector, sizeof sector, off_t(DiskDescSector) * SectorSize) &&
                    fsync(fd) == 0;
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
  printf("%s laid out on %d disks\n", argv[1], desc->nDiskDataItems);
  desc.reset();
  unregisterStoragePool(SharedPoolId);
  return 0;
}
