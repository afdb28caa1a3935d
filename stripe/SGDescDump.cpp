// The full text of a descriptor for the dump and debug commands.

#include <cstring>
#include <ctime>

#include "classes/basic/Bitmap.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "fs/inodcksm.h"
#include "fs/IAllocFormat.h"
#include "stripe/SGDescFormat.h"
#include "stripe/StripeGroupDesc.h"

namespace {

// Prints an in-memory descriptor as indented text to the given target. StripeGroupDesc::dump, at
// the end, calls the five section printers in a fixed order, and they use the file-local helpers
// to turn codes into words and null pointers into printable text. Nearly all members are shown as
// they stand, so geometry, disk counts and bitmaps are current only after calcStripeGroupParms1
// and calcStripeGroupParms2 have filled them. Fields kept in stored big-endian form are converted
// on the way out.
const char* archName(uint32_t flags) {
  static const char* const names[] = {"Power/PC", "IA32", "IA64", "PPC64", "X86_64"};
  // The shift binds tighter than the mask, so this is the 8-bit field that starts at bit
  // SysArchShift. Being unsigned it needs only the upper bound below: 4 gives X86_64, 5 to 255
  // give unknown.
  const uint32_t a = flags >> SysArchShift & 0xFF;
  return a < 5 ? names[a] : "unknown";
}

const char* osName(uint32_t flags) {
  const uint32_t o = flags >> SysOsShift & 0xFF;
  return o == OsUlmo ? "Ulmo" : o == OsLinux ? "Linux" : "unknown";
}

const char* fileStateName(int v) {
  static const char* const names[] = {"none", "some", "all"};
  return v >= 0 && v < 3 ? names[v] : "??";
}

const char* aclName(int v) {
  switch (v) {
    case AclTraditional: return "traditional";
    case AclPosix: return "posix";
    case AclNfs4: return "nfs4";
    case AclAll: return "all";
    default: return "unknown";
  }
}

const char* holdsName(const SGDiskData& r) {
  // Both roles are tested first; after this line a set flag means the disk has that role alone.
  if (r.holdsData && r.holdsMetadata) return "data and metadata";
  if (r.holdsData) return "data only";
  if (r.holdsMetadata) return "metadata only";
  return "nothing";
}

// This and the next two differ only in the text that stands for a null pointer. String members
// that may be unset go through one of them, because a null argument for %s is undefined in
// printf-style output.
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }
const char* orNULL(const char* s) { return s != nullptr ? s : "NULL"; }
const char* orNotDefined(const char* s) { return s != nullptr ? s : "NotDefined"; }
const char* yesNo(int v) { return v ? "yes" : "no"; }

// ctime's text, newline included.
const char* ctimeOf(time_t t, char* buf) {
  // ctime_r needs room for 26 bytes; the callers here pass 32. If it cannot convert the time, the
  // lone newline still ends the caller's line, since those callers put no newline of their own
  // after the time.
  if (ctime_r(&t, buf) == nullptr) strcpy(buf, "\n");
  return buf;
}

// The seconds word of a stored (seconds, nanoseconds) time.
time_t storedSeconds(const uint8_t* t) {
  return time_t(getBE32(t));
}

int storedSnapId(const uint8_t* id) {
  // The id is stored as 8 big-endian bytes and only its low 32 bits are kept: seven zero bytes
  // followed by 07 give 7.
  return int(getBE64(id));
}

void dumpAddrs(int target, const RepDiskAddr& a) {
  // The count is also capped at MAX_REPLICAS, so a larger nReplicas does not lengthen the walk
  // over addrs. Each address prints as a space, the disk number, a colon and the sector, as in "
  // 3:4096". No newline is written; the caller ends the line.
  for (int k = 0; k < a.nReplicas && k < MAX_REPLICAS; k++)
    dcprintf(target, " %d:%lld", a.addrs[k].getDiskNum(),
             static_cast<long long>(a.addrs[k].getSector()));
}

// A null bitmap is a normal state: calcStripeGroupParms2 leaves both disk bitmaps null when the
// descriptor has no disk records.
void dumpBitmap(int target, const char* label, const Bitmap* b) {
  dcprintf(target, "    %s: ", label);
  if (b != nullptr)
    b->dump(target);
  else
    dcprintf(target, "NULL\n");
}

void dumpDisk(int target, int number, const SGDiskData& r) {
  char uidText[32], info[80];
  r.uid.asString(uidText, sizeof uidText);
  // A nonzero return is taken as no text, so the buffer is cut to an empty string and the "created
  // on" line prints blank.
  if (r.uid.info(info, sizeof info) != 0) info[0] = '\0';
  dcprintf(target, "     %4d: %s: uid %s, status %s, availability %s, \n", number,
           orNULL(r.devNameHintP), uidText, DiskConfigStatusName(r.status),
           DiskAvailabilityName(r.availability));
  dcprintf(target, "             created on %s\n", info);
  dcprintf(target, "             type '%s', sector size %d, failureConfigVersion %d\n",
           orNULL(r.driverTypeP), r.pSectorSize, r.failureConfigVersion);
  dcprintf(target, "             quorum weight {%d,%d}, failure group: id %d, fg index %d\n",
           r.quorumWeight[0], r.quorumWeight[1], r.failureGroupId, r.fgIndex);
  // Sectors in one megabyte: 512-byte sectors give 2048, so 4096000 sectors show as 2000 MB. A
  // sector size of 0 or below, or one above 1048576, leaves perMB at 0, and the size then prints
  // as 0 MB instead of dividing by zero.
  const int64_t perMB = r.pSectorSize > 0 ? 1048576 / r.pSectorSize : 0;
  dcprintf(target, "             nSectors %lld (%X:%X) (%lld MB), inode0Sector %d\n",
           static_cast<long long>(r.nSectors), r.nSectors_high32, r.nSectors_low32,
           static_cast<long long>(perMB > 0 ? r.nSectors / perMB : 0), r.inode0Sector);
  dcprintf(target, "             alloc region: no of bits %d, seg num %d, offset %d, len %d\n",
           r.allocBitsPerRegion, r.allocSegNum, r.allocSegOffset, r.allocRegionLen);
  r.suballoc.displayFixed(target);
  dcprintf(target, "             holds %s\n", holdsName(r));
  dcprintf(target, "             sectors past efficient device boundary: %d\n", r.alignSectors);
  dcprintf(target, "             isFenced: %d\n", r.isFenced);
}

void dumpSnap(int target, const SGSnapData& s) {
  char uidText[32], when[32];
  // The line stays open over three calls: dumpAddrs appends the inode addresses and the name with
  // its newline closes it.
  dcprintf(target, "     id %-5d short-id %-2d status %-12s exec %d open %d addr", s.snapId,
           s.snapMountId, SGSnapStatusName(s.snapStatus), s.execCount, s.openCount);
  dumpAddrs(target, s.snapInodeDA);
  dcprintf(target, " name \"%s\"\n", orEmpty(s.snapDirNameP));
  s.resIdStripeId.asString(uidText, sizeof uidText);
  // The format has no newline because the text from ctimeOf brings one; adding another would leave
  // a blank line in each snapshot entry.
  dcprintf(target, "       resIdSnapId %d resIdStripeId %s created %s", storedSnapId(s.resIdSnapId),
           uidText, ctimeOf(storedSeconds(s.snapTime), when));
  // A -1 in any of these three means that the snapshot has no such file; decoding puts it in place
  // of a stored 0.
  dcprintf(target, "       xattrInode %d userQuotaInode %d groupQuotaInode %d\n",
           s.snapXAttrFileInode, s.snapUserQFInode, s.snapGroupQFInode);
}

}  // namespace

// Identity, versions, quorum and the state of the descriptor area.
void StripeGroupDesc::dumpIdentity(int target) const {
  char uidText[32], info[80];
  uid.asString(uidText, sizeof uidText);
  if (uid.info(info, sizeof info) != 0) info[0] = '\0';
  dcprintf(target, "    uid %s, name \"%s\", config version %d\n", uidText, orEmpty(nameP),
           configVersion);
  dcprintf(target, "    created on %s\n", info);
  dcprintf(target, "    formatting system: architecture=%s, OS=%s, %s-endian\n",
           archName(origFmtSysFlags), osName(origFmtSysFlags),
           (origFmtSysFlags & SysLittleEndian) ? "little" : "big");
  dcprintf(target, "    original format version %d, cur version %d (sgmgr %d, helper %d, mnode %d)\n",
           origFmtVersion, curFmtVersion, curSGMgrVersion, curHelperVersion, curMNodeVersion);
  // The total of all votes is not stored, so it is summed here for comparison with the quorums. It
  // starts from catQuorumWeight and adds both weights of each disk record present: {0,0} with
  // three disks of {1,0} prints as "out of {3,0}".
  int outOf[2] = {catQuorumWeight[0], catQuorumWeight[1]};
  for (int i = 0; i < nDiskDataItems && i < SGDescMaxDisks; i++)
    if (diskDataPP[i] != nullptr)
      for (int q = 0; q < 2; q++) outOf[q] += diskDataPP[i]->quorumWeight[q];
  dcprintf(target, "    read quorum {%d,%d}, write quorum {%d,%d} (out of {%d,%d}) migrate %s\n",
           readQuorum[0], readQuorum[1], writeQuorum[0], writeQuorum[1], outOf[0], outOf[1],
           descMigratePending ? "pending" : "complete");
  // Only the NeedsRepair bit is shown; other bits set in sgState leave no sign in the dump.
  dcprintf(target, "    stripe group state%s\n", (sgState & SGStateNeedsRepair) ? " NeedsRepair" : "");
  // The reserved size prints in bytes and in units of 1024, 65536 as "65536 = 64k". The used size
  // is worked out by calcSize at the time of the dump, not read from a member.
  dcprintf(target, "    desc area size: reserved %d = %dk, currently used %d\n", sgDescAreaSize,
           sgDescAreaSize / 1024, calcSize(0));
  dcprintf(target, "    deny write|all lock semantic: %s\n", SMBCIFSSemantic == 1 ? "nfs4" : "posix");
  dcprintf(target, "    prefetch buffers %d\n", prefetchBuffers);
}

// Block, inode, log and map geometry.
void StripeGroupDesc::dumpGeometry(int target) const {
  dcprintf(target, "    sector size %d, metadataAtomicSectorSize %d, subblocksPerFullBlock %d\n",
           sectorSize, metadataAtomicSectorSize, subblocksPerFullBlock);
  // The sector counts and the full block size are results of calcStripeGroupParms1. They are not
  // recomputed here, so after a change to the subblock size they are stale until that pass has run
  // again.
  dcprintf(target, "    subblock size %d (%d sectors), full block size %d (%d sectors)\n",
           subblockSize, sectorsPerSubblock, fullBlockSize, sectorsPerFullBlock);
  dcprintf(target, "    inode file block size %d subblks, alloc map %d, inode alloc map %d\n",
           subblocksPerInodeBlock, subblocksPerAllocMapBlock, subblocksPerIAllocMapBlock);
  dcprintf(target, "    inodes: size %d (%d sectors), inodes per block %d, disk addrs %d\n",
           inodeSize, sectorsPerInode, inodesPerBlock, inodeDiskAddrs);
  dcprintf(target, "    indirect blocks: size %d (%d sectors), disk addrs %d\n", indirectBlockSize,
           sectorsPerIndBlock, indBlockDiskAddrs);
  dcprintf(target, "    dataBytesPerFullBlock: %d\n", dataBytesPerFullBlock);
  dcprintf(target, "    log files: %d data bytes\n", logFileSize);
  dcprintf(target, "    alloc map: type '%s', regns %d, segmnts per regn %d, segmnt size %d bytes\n",
           ImapTypeName(blockMapType), nAllocRegions, nSegmentsPerRegion, bytesPerAllocSegment);
  // The segment's byte size is computed here from nBitsPerSegment, while the page count is the
  // stored result of calcIallocSegPages. The two agree only if that method ran after the last
  // change of the layout.
  dcprintf(target,
           "    ialloc map: type '%s', regns %d, segmnts per regn %d, segmnt size %d bytes (%d pages)\n",
           ImapTypeName(imapLayout.imType), imapLayout.nRegions, nSegmentsPerIRegion,
           int(iallocBytesPerSegment(imapLayout.nBitsPerSegment)), iallocSegPages);
  dcprintf(target, "    inodes per ialloc subsegment %d, segment %d (active %d)\n",
           imapLayout.nBitsPerSubsegment, imapLayout.nBitsPerSegment, activeInodesPerISegment);
}

// Replication, placement, inode counts, the file-state summary, failure
// groups and the special files.
void StripeGroupDesc::dumpSettings(int target) const {
  dcprintf(target, "    max allowed replication factor: %d\n", maxAllowedReplicas);
  dcprintf(target, "    disk address size: %d\n", diskAddrSize);
  dcprintf(target, "    default replication factors: metadata %d (max %d), data %d (max %d)\n",
           defaultMetadataReplicas, defaultMaxMetadataReplicas, defaultDataReplicas,
           defaultMaxDataReplicas);
  dcprintf(target, "    stripe method %s\n", StripeMethodName(stripeMethod));
  dcprintf(target, "    disk I/O parallelism %d\n", ioParallelism);
  // The block size is multiplied in 64 bits: 32 subblocks of 8192 bytes give 262144. The alignment
  // is stored as a power of two, so a shift of 4 prints as 16; a shift outside 0 to 30 prints as
  // 0, because 1 could not be shifted that far in an int.
  dcprintf(target, "    dir block size %d (%d subblks), dir alignment %d\n",
           int(int64_t(subblocksPerDirBlock) * subblockSize), subblocksPerDirBlock,
           dirAlignmentShift >= 0 && dirAlignmentShift < 31 ? 1 << dirAlignmentShift : 0);
  dcprintf(target, "    longIOWarnLen %f sec\n", static_cast<double>(longIOWarnLen));
  dcprintf(target, "    nNodes %d, avgFileSize %d, total no of inodes %d, reserved %d\n", nNodes,
           avgFileSize, nInodes, nReservedInodes);
  dcprintf(target, "    maxInodes %d, surplusInodes %d\n", maxInodes, surplusInodes);
  dcprintf(target, "    nFullBlocks %lld, nMFullBlocks %lld\n", static_cast<long long>(nFullBlocks),
           static_cast<long long>(nMFullBlocks));
  dcprintf(target, "    unbalanced user files: %s, metadata files: %s\n",
           fileStateName(fileStateFlags[UserFilesUnbalanced]),
           fileStateName(fileStateFlags[MetaFilesUnbalanced]));
  dcprintf(target, "    improper replication of user files: %s, metadata files: %s\n",
           fileStateName(fileStateFlags[UserFilesIllReplicated]),
           fileStateName(fileStateFlags[MetaFilesIllReplicated]));
  dcprintf(target, "    exposed user files: %s, metadata files: %s\n",
           fileStateName(fileStateFlags[UserFilesExposed]),
           fileStateName(fileStateFlags[MetaFilesExposed]));
  // The "log" figure is the number of groups with an in-use metadata disk whose availability is
  // not AvailUnavailable, the same condition that makes a disk count as available for log.
  dcprintf(target, "    no of unsuspended failure groups: total %d, data %d, metadata %d, log %d\n",
           nFailureGroups, nDataFailureGroups, nMetadataFailureGroups, nAvailMetadataFailureGroups);
  dcprintf(target, "    supported ACL semantics: %s\n", aclName(AclSupport));
  // All slots are scanned rather than the first nFailureGroups, with null ones skipped.
  // calcStripeGroupParms2 frees the slots past the last group, so bitmaps of groups that are gone
  // do not turn up here.
  for (int g = 0; g < SGDescMaxDisks; g++) {
    if (failureGroupBitmapP[g] == nullptr) continue;
    dcprintf(target, "    failureGroupBitmapP[%d]: ", g);
    failureGroupBitmapP[g]->dump(target);
  }
  dumpBitmap(target, "dataDisksBitmapP", dataDisksBitmapP);
  dumpBitmap(target, "metadataDisksBitmapP", metadataDisksBitmapP);
  dcprintf(target, "    quota file inodes: user quota %d, group quota %d\n", userQFInode, groupQFInode);
  // For this file and the allocation summary file, -1 means none.
  dcprintf(target, "    extended attribute file inode: %d\n", xAttrFileInode);
  dcprintf(target, "    allocation summary file inode: %d\n", sumFileInode);
  dcprintf(target, "    Aggressiveness level of tokens prefetch: %d\n", tokenPrefetchLevel);
  dcprintf(target, "    EnableDmapi: %s\n", yesNo(EnableDmapi));
  dcprintf(target, "    dmSGEventList: 0x%08X\n", dmSGEventList);
  dcprintf(target, "    EnablePyxolon %s\n", yesNo(EnablePyxolon));
  dcprintf(target, "    diskConfigVersion %d\n", diskConfigVersion);
  dcprintf(target, "    sgnameChgInProgress %d\n", sgnameChgInProgress);
  dcprintf(target, "    inode 0:");
  // Both branches leave the line open; the newline after them ends it.
  if (inode0Addr.isNULL())
    dcprintf(target, " INVALID");
  else
    dumpAddrs(target, inode0Addr);
  dcprintf(target, "\n");
}

// The snapshot table, its directory and the restore id.
void StripeGroupDesc::dumpSnapshots(int target) const {
  char uidText[32], when[32];
  // As with the snapshots' creation time, the newline comes from ctimeOf.
  dcprintf(target, "    snapshot: version %d nItem %d max %d maxId %d mtime %s", snapDataVersion,
           nSGSnapItems, maxSGSnapItems, maxSGSnapId, ctimeOf(snaplinkMTime, when));
  dcprintf(target, "    snapdir \"%s\" %s (%s) latest \"%s\"\n", orNotDefined(snaplinkNameP),
           snaplinkEnabled ? "enabled" : "disabled", snaplinkAllDirs ? "all directories" : "rootdir only",
           orNotDefined(snapDirLatestP));
  // The Clean bit always yields a word: when it is not set the text says Dirty, even if no other
  // flag is set. Enabled and Started appear only when their bits are set.
  dcprintf(target, "    restore: flags %X%s%s%s resIdSnapId %d resIdVersion %d\n", resIdFlags,
           (resIdFlags & ResIdClean) ? " Clean" : " Dirty", (resIdFlags & ResIdEnabled) ? " Enabled" : "",
           (resIdFlags & ResIdStarted) ? " Started" : "", storedSnapId(resIdSnapId),
           int(getBE32(&resIdVersion)));
  resIdStripeId.asString(uidText, sizeof uidText);
  dcprintf(target, "             resIdStripeId %s resIdTime %d\n", uidText,
           int(storedSeconds(resIdTime)));
  // The table may be absent whatever the counts say. The second bound keeps the walk within
  // maxSGSnapItems if the item count is larger.
  if (snapDataP != nullptr)
    for (int i = 0; i < nSGSnapItems && i < maxSGSnapItems; i++) dumpSnap(target, snapDataP[i]);
  dcprintf(target, "    zvchfsVersion %d\n", zvchfsVersion);
}

// The disk and log records.
void StripeGroupDesc::dumpRecords(int target) const {
  dcprintf(target, "    disks: version %d, no of items %d, in use %d, available for log %d\n",
           diskDataVersion, nDiskDataItems, nDisksInUse, nDisksForLog);
  dcprintf(target, "      catQuorumWeight {%d,%d}\n", catQuorumWeight[0], catQuorumWeight[1]);
  // Slots without a record are skipped but still counted, so a disk keeps the number of its slot
  // plus one: with slot 1 empty, slots 0 and 2 print as disks 1 and 3.
  for (int i = 0; i < nDiskDataItems && i < SGDescMaxDisks; i++)
    if (diskDataPP[i] != nullptr) dumpDisk(target, i + 1, *diskDataPP[i]);

  dcprintf(target, "    logs: version %d, no of items %d, maxLogGroupNum %d\n", logDataVersion,
           nLogDataItems, maxLogGroupNum);
  // nLogDataItems is the only bound here, so logDataP must hold at least that many records
  // whenever it is not null.
  if (logDataP != nullptr)
    for (int i = 0; i < nLogDataItems; i++) {
      const SGLogData& l = logDataP[i];
      dcprintf(target, "     group %2d, addr %d:%lld, sectors %d, inode %4d, genNum 0x%X\n",
               l.logGroupNum, l.da.getDiskNum(), static_cast<long long>(l.da.getSector()),
               l.nSectors, l.logInodeNum, getBE32(&l.logGenNum));
    }
}

// The members are only read. Output is flushed once, after the last section.
void StripeGroupDesc::dump(int target) const {
  dumpIdentity(target);
  dumpGeometry(target);
  dumpSettings(target);
  dumpSnapshots(target);
  dumpRecords(target);
  dcflush(target);
}
