// A new file system laid out on its descriptor before any of it is
// written: what each disk gives the format-time map, the maps' geometry,
// the failure groups the replication needs, and the recovery logs.

#include "stripe/fsobj/SGFormatLayout.h"

#include <cstdio>
#include <new>

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "disk/Disk.h"
#include "fs/DirBlockFormat.h"
#include "fs/DiskAddrFormat.h"
#include "fs/SysFileFormat.h"
#include "log/LogFile.h"
#include "stripe/SGMapLayout.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int FormatMsgSet = SGFormatMsgSet;
constexpr int FormatSubblocksPerBlock = 32;
constexpr int FormatChunkSubblocks = 32;
constexpr int ManyNodes = 8;
// For 512-byte sectors this bound makes printLargestAddableDisk stop at 512 * 2147483647 =
// 1099511627264 bytes, shown as "1.1 TB".
constexpr int64_t NarrowMaxSectors = 2147483647;

void eprtIncompatible(int conn, const char* option, bool increase) {
  if (increase)
    eprintf(conn, FormatMsgSet, 88, "    increase the value for %s\n", option);
  else
    eprintf(conn, FormatMsgSet, 89, "    decrease the value for %s\n", option);
}

void eprtMetadataSpace(int conn) {
  eprintf(conn, FormatMsgSet, 86,
          "Incompatible parameters: Unable to allocate space for file system metadata.\n"
          "Change one or more of the following as suggested and try again:\n");
}

// The advice on space for a map or a special file: for 28 a larger block
// and fewer copies (shrink), for any other error more room per file.
void eprtSpaceAdvice(int conn, Errno rc, const char* shrink) {
  eprtIncompatible(conn, "-f", true);
  if (rc == E_NOSPC) {
    eprtIncompatible(conn, shrink, false);
    return;
  }
  eprtIncompatible(conn, "-i", true);
  eprtIncompatible(conn, "-I", true);
  eprtIncompatible(conn, "-M", false);
}

void eprtLogFileFail(int conn) {
  eprtMetadataSpace(conn);
  eprtIncompatible(conn, "-f", true);
  eprtIncompatible(conn, "-i", false);
}

// Step 9: replication that the failure groups cannot hold.
Errno checkFailureGroups(int conn, const StripeGroupDesc& d) {
  // Data replication is tested first and one option is named per run: with 1 failure group of each
  // kind and 2 replicas of both, the advice says "-r", and "-m" comes up only on the next try.
  const char* option = nullptr;
  if (d.nDataFailureGroups < d.defaultDataReplicas)
    option = "-r";
  else if (d.nMetadataFailureGroups < d.defaultMetadataReplicas)
    option = "-m";
  if (option == nullptr) return E_OK;
  eprintf(conn, FormatMsgSet, 87,
          "Incompatible parameters: Unable to create file system.\n"
          "Change one or more of the following as suggested and try again:\n");
  eprintf(conn, FormatMsgSet, 90, "    increase the number of failure groups\n");
  eprtIncompatible(conn, option, false);
  return E_INVAL;
}

}  // namespace

void eprtInodeFileFail(int conn, Errno rc) {
  if (rc != E_NOSPC) return;
  eprtMetadataSpace(conn);
  eprtIncompatible(conn, "-a", true);
  eprtIncompatible(conn, "-i", false);
  eprtIncompatible(conn, "-m", false);
}

void eprtAllocMapFail(int conn, Errno rc) {
  eprtMetadataSpace(conn);
  eprtSpaceAdvice(conn, rc, "-m");
}

void eprtSpecialFileFail(int conn, SpecialFile which, Errno rc) {
  if (which == SpecialFile::RootDir)
    eprintf(conn, FormatMsgSet, 110,
            "Incompatible parameters: Unable to allocate space for root directory.\n"
            "Change one or more of the following as suggested and try again:\n");
  else
    eprintf(conn, FormatMsgSet, 111,
            "Incompatible parameters: Unable to allocate space for ACL data.\n"
            "Change one or more of the following as suggested and try again:\n");
  eprtSpaceAdvice(conn, rc, "-r");
}

int formatLogCount(int m, int g, int nNodes) {
  // Examples: m 2 over g 2 gives 4 logs; m 1 over g 3 gives the minimum of 3; m 3 over g 4 gives
  // 4. Above 8 nodes there are at least m logs per node, so m 2, g 3 and 10 nodes raise 3 to 20.
  int n = m == g ? 2 * m : (m + 1 < 3 ? 3 : m + 1);
  if (nNodes > ManyNodes && n < nNodes * m) n = nNodes * m;
  return n;
}

void formatDecimalSize(int64_t bytes, char* out, size_t len) {
  static const char* const units[] = {"MB", "GB", "TB", "PB"};
  double v = double(bytes) / 1000000.0;
  int u = 0;
  // The bound on u keeps the index inside units, so sizes past 1000 PB stay in PB. 1500000000
  // bytes become 1500 MB, then 1.5, printed "1.5 GB"; 25000000000 bytes print as "25 GB".
  while (v >= 1000.0 && u < 3) {
    v /= 1000.0;
    u++;
  }
  snprintf(out, len, v <= 10.0 ? "%.1f %s" : "%.0f %s", v, units[u]);
}

void printLargestAddableDisk(int conn, const StripeGroupDesc& d, const FormatPlan& plan) {
  int64_t bytes = plan.largestAddableBytes;
  if (d.diskAddrSize == NARROWDASIZE && bytes > int64_t(d.sectorSize) * NarrowMaxSectors)
    bytes = int64_t(d.sectorSize) * NarrowMaxSectors;
  char size[32];
  formatDecimalSize(bytes, size, sizeof size);
  cprintf(conn, FormatMsgSet, 149, "Disks up to size %s can be added to this file system.\n", size);
}

Errno QVSFormatLayout(StripeGroup* sg, int conn, FormatPlan* plan) {
  StripeGroupDesc& d = sg->sgDesc;
  const int sps = d.sectorsPerSubblock;
  Errno rc = E_OK;
  // The constructor reports its own failure through rc, so both the pointer and rc have to be
  // tested before the map is used.
  plan->map.reset(new (std::nothrow) LLAllocMap(d.nDiskDataItems, FormatSubblocksPerBlock, sps, &rc));
  if (plan->map == nullptr) return E_NOMEM;
  if (rc != E_OK) return rc;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* r = d.diskDataPP[i];
    const Disk* disk = sg->disk(i);
    if (r == nullptr) continue;
    // First whole subblock after the sectors of the first inode, rounded up so that the map never
    // hands out a subblock they reach into. With inode0Sector 64, sectorsPerInode 1 and sps 16 it
    // is (64 + 1 + 15) / 16 = 5, which starts at sector 80.
    const int64_t first = (int64_t(r->inode0Sector) + d.sectorsPerInode + sps - 1) / sps;
    const int64_t size = disk != nullptr ? disk->diskSize : 0;
    // The last subblock is rounded down: 1000 sectors at 16 per subblock hold 62 whole ones, so
    // the last is 61 and the 8 sectors left over are not used. A slot without a Disk has size 0
    // and passes -1.
    plan->map->setDiskExtents(i, first, size / sps - 1, r->alignSectors);
  }

  const SGNewMapsLayout maps =
      layoutNewFileSystemMaps(&d, d.avgFileSize, d.maxInodes, FormatChunkSubblocks, ImapCluster);
  plan->largestAddableBytes = maps.largestDiskBytes;
  plan->nInodeFileBlocks = maps.nInodeFileBlocks;
  // The directory block size and unit (as Direct::dformat chooses them).
  dirFormatChoice(d.subblockSize, &d.subblocksPerDirBlock, &d.dirAlignmentShift);
  d.calcIallocSegPages();
  d.calcActiveInodesPerISegment();
  if ((rc = d.calcStripeGroupParms2()) != E_OK) {
    printErrnoMsg(conn, rc, sg);
    return rc;
  }
  if ((rc = checkFailureGroups(conn, d)) != E_OK) return rc;

  plan->nLogs = formatLogCount(d.defaultMetadataReplicas, d.nMetadataFailureGroups, d.nNodes);
  // The logs take inode numbers from INODENUM_FIRST_LOG on, so 4 logs need maxInodes of at least
  // INODENUM_FIRST_LOG + 4. This has to follow formatLogCount, since the node count can raise
  // nLogs.
  if (d.maxInodes < plan->nLogs + INODENUM_FIRST_LOG) {
    eprintf(conn, FormatMsgSet, 133,
            "Unable to allocate sufficient inodes for file system metadata.\n"
            "\tIncrease the value for %s and try again.\n",
            "-N");
    return E_NOSPC;
  }
  int nBlocks = 0, dataBytes = 0;
  if ((rc = LogFile::layoutLogFile(d, d.logFileSize, &nBlocks, &dataBytes)) != E_OK) {
    eprtLogFileFail(conn);
    return rc;
  }
  // The requested log size gives way to the one the layout arrived at, so later readers of the
  // descriptor see the adjusted value.
  d.logFileSize = dataBytes;

  // Allocated before the old array is touched: on failure logDataP still points to valid entries.
  SGLogData* logs = new (std::nothrow) SGLogData[size_t(plan->nLogs)]();
  if (logs == nullptr) {
    printErrnoMsg(conn, E_NOMEM, sg);
    return E_NOMEM;
  }
  for (int i = 0; i < plan->nLogs; i++) {
    // Group -1 and the invalid address mark a log that has no place yet.
    logs[i].logGroupNum = -1;
    logs[i].da = realInvDiskAddr96;
  }
  // Only the exchange of the array runs under descMutex. The count drops to 0 with it, so a reader
  // holding the mutex never pairs the old count with the new, still unplaced entries.
  ThMutexHolder dh(&sg->descMutex);
  delete[] d.logDataP;
  d.logDataP = logs;
  d.nLogDataItems = 0;
  return E_OK;
}
