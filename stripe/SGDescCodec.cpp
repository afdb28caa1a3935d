// The stored form of the file-system descriptor: its size rule, the encoder
// and the decoder. Offsets and widths come from SGDescFormat.h only.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "classes/basic/Checksum.h"
#include "pagemgr/StoragePool.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroupDesc.h"

namespace {

// The texts pair with the numbers of the enum below, and MsgQuorum's three %d take readQuorum,
// writeQuorum and the summed weight in that order, so a change to the text must keep the arguments
// in readFromBuf in step.
constexpr const char* MsgIncompatible =
    "Incompatible file system descriptor version or not formatted.\n";
constexpr const char* MsgBad = "Bad file system descriptor.\n";
constexpr const char* MsgQuorum =
    "Inconsistent file system quorum. readQuorum=%d writeQuorum=%d quorumSize=%d.\n";
enum { MsgNumIncompatible = 1, MsgNumBad = 2, MsgNumQuorum = 3 };

constexpr int MsPerSec = 1000;
constexpr uint32_t NsPerMs = 1000000;

// Null counts as length 0, so a missing string and an empty one give the same size; where the two
// must differ, callers test the pointer themselves.
int lengthOf(const char* s) { return s != nullptr ? int(strlen(s)) : 0; }

// Null is not the default name. calcSize, encodeFixed and writeToBuf all ask this before they
// count or store the snapshot directory name, and must agree or the recorded size and the bytes
// part ways.
bool isDefaultSnapDir(const char* s) { return s != nullptr && strcmp(s, SGDescDefaultSnapDir) == 0; }

// Records a caller built with holes read as cleared ones.
const SGDiskData& diskAt(const StripeGroupDesc& d, int i) {
  // Static because a reference to it is returned and must outlive the call; const because it
  // stands in for every null slot at once.
  static const SGDiskData none{};
  return d.diskDataPP[i] != nullptr ? *d.diskDataPP[i] : none;
}
const SGSnapData& snapAt(const StripeGroupDesc& d, int i) {
  static const SGSnapData none{};
  return d.snapDataP != nullptr ? d.snapDataP[i] : none;
}

// Rounds up, so a remainder still gets its share: 10 over 4 is (10 + 3) / 4 = 3. A divisor of 0 or
// below gives 0 instead of a division fault, and the numerator is 64 bits wide so that adding d -
// 1 cannot overflow.
int ceilDiv(int64_t n, int64_t d) { return int(d > 0 ? (n + d - 1) / d : 0); }

// Appends pieces inside [p, end); once a piece does not fit nothing more is
// written and ok() stays false.
class Writer {
 public:
  Writer(char* p, char* end) : p_(p), end_(end) {}
  bool ok() const { return ok_; }
  // The next n bytes, or null when they would end past the end.
  char* take(int n) {
    // The room is compared as a difference, so no pointer past the end is ever formed. ok_ is
    // tested first and never set again: after one piece fails, a smaller one that would fit is
    // refused too, which keeps the output free of gaps and lets writeToBuf ask ok() once at the
    // end.
    if (!ok_ || n < 0 || end_ - p_ < n) {
      ok_ = false;
      return nullptr;
    }
    char* at = p_;
    p_ += n;
    return at;
  }
  void bytes(const void* src, int n) {
    // A refused piece is dropped silently here; the failure is remembered in ok_.
    if (char* at = take(n)) memcpy(at, src, n);
  }
  void u16(uint16_t v) {
    be16 b;
    b.set(v);
    bytes(&b, 2);
  }
  void u32(uint32_t v) {
    be32 b;
    b.set(v);
    bytes(&b, 4);
  }
  // A string of a disk or snapshot record: length without the NUL, the
  // characters and the NUL (the buffer was cleared).
  void counted(const char* s) {
    // A four-character name takes 2 + 4 + 1 = 7 bytes. Null and empty both become a zero length
    // and one NUL, which readHeapString turns back into null. The last take only steps over a
    // byte, so the NUL depends on writeToBuf having zeroed the buffer.
    const int n = lengthOf(s);
    u16(uint16_t(n));
    bytes(s != nullptr ? s : "", n);
    take(1);
  }
  void addrs(const RepDiskAddr& a, int n, int width) {
    if (char* at = take(n * width)) a.putIntoArray(at, 0, n, width);
  }

 private:
  char* p_;
  char* end_;
  bool ok_ = true;
};

// Reads pieces inside [p, end); false once a piece would run past the end.
class Reader {
 public:
  Reader(const char* p, const char* end) : p_(p), end_(end) {}
  int left() const { return int(end_ - p_); }
  const char* take(int64_t n) {
    // The length is 64 bits wide so that a product such as count times address width arrives
    // unwrapped, and a negative one is refused. After a failure p_ has not moved.
    if (n < 0 || end_ - p_ < n) return nullptr;
    const char* at = p_;
    p_ += n;
    return at;
  }
  template <class T>
  bool rec(T* out) {
    // Copied rather than cast in place, because records follow strings of varying length and so
    // start at arbitrary alignments. On failure *out keeps its old value.
    const char* at = take(sizeof(T));
    if (at != nullptr) memcpy(static_cast<void*>(out), at, sizeof(T));
    return at != nullptr;
  }
  bool u16(uint16_t* v) {
    be16 b;
    if (!rec(&b)) return false;
    *v = b.get();
    return true;
  }
  bool u32(uint32_t* v) {
    be32 b;
    if (!rec(&b)) return false;
    *v = b.get();
    return true;
  }
  bool addrs(RepDiskAddr* a, int n, int width) {
    const char* at = take(int64_t(n) * width);
    if (at != nullptr) a->getFromArray(at, 0, n, width);
    return at != nullptr;
  }

 private:
  const char* p_;
  const char* end_;
};

// Fills a header on the caller's stack, not in the output buffer. Magic, length, write time and
// checksum stay 0 here, since writeToBuf can set them only once the variable part has fitted.
void encodeFixed(const StripeGroupDesc& d, unsigned withoutLogs, SGDescFixed* f) {
  // Whatever is not set below is stored as 0, which the decoder takes as "not given" for many
  // fields and replaces by a default. A new field should therefore give 0 a harmless meaning.
  memset(static_cast<void*>(f), 0, sizeof *f);
  f->curFmtVersion.set(d.curFmtVersion);
  f->configVersion.set(d.configVersion);
  memcpy(f->uid, d.uid.words, sizeof f->uid);
  for (int i = 0; i < 2; i++) {
    f->readQuorum[i].set(uint16_t(d.readQuorum[i]));
    f->writeQuorum[i].set(uint16_t(d.writeQuorum[i]));
    f->catQuorumWeight[i].set(uint16_t(d.catQuorumWeight[i]));
  }
  f->sgState.set(d.sgState);
  // Counts the NUL, so 0 means no name and 1 an empty one; the decoder keeps that difference. The
  // length has to match the bytes writeToBuf stores right after the fixed part.
  f->nameLen.set(d.nameP != nullptr ? lengthOf(d.nameP) + 1 : 0);
  f->sgDescAreaSize.set(d.sgDescAreaSize);
  f->snaplinkEnabled = uint8_t(d.snaplinkEnabled);
  f->SMBCIFSSemantic = d.SMBCIFSSemantic != 0 ? 1 : 0;
  // Both states are stored as explicit codes, because decodeFixedIdentity reads a plain 0 as
  // pending as well.
  f->descMigratePending = d.descMigratePending != 0 ? SGDescMigratePending : SGDescMigrateComplete;
  f->snaplinkAllDirs = uint8_t(d.snaplinkAllDirs);
  f->prefetchBuffers.set(d.prefetchBuffers);
  f->snaplinkMTime.set(d.snaplinkMTime);
  f->AclSupport.set(d.AclSupport);
  f->sgnameChgInProgress.set(d.sgnameChgInProgress);
  f->sectorSize.set(d.sectorSize);
  f->subblockSize.set(d.subblockSize);
  f->subblocksPerFullBlock.set(d.subblocksPerFullBlock);
  f->inodeSize.set(d.inodeSize);
  f->indirectBlockSize.set(d.indirectBlockSize);
  f->const156.set(SGDescConst156);
  f->stripeMethod.set(d.stripeMethod);
  // Kept in whole milliseconds: 2 s and 500000000 ns become 2 * 1000 + 500 = 2500, and anything
  // below a millisecond is lost.
  f->longIOWarnMs.set(d.longIOWarnLen.seconds * MsPerSec + d.longIOWarnLen.nanoseconds / NsPerMs);
  f->defaultMetadataReplicas.set(d.defaultMetadataReplicas);
  f->defaultMaxMetadataReplicas.set(d.defaultMaxMetadataReplicas);
  f->defaultDataReplicas.set(d.defaultDataReplicas);
  f->defaultMaxDataReplicas.set(d.defaultMaxDataReplicas);
  f->nNodes.set(d.nNodes);
  f->avgFileSize.set(d.avgFileSize);
  f->AllocBlockTime.set(d.AllocBlockTime);
  f->ioParallelism.set(d.ioParallelism);
  f->metadataAtomicSectorSize.set(d.metadataAtomicSectorSize);
  f->subblocksPerDirBlock.set(uint16_t(d.subblocksPerDirBlock));
  f->dirAlignmentShift.set(uint16_t(d.dirAlignmentShift));
  f->subblocksPerInodeBlock.set(uint16_t(d.subblocksPerInodeBlock));
  f->subblocksPerAllocMapBlock.set(uint16_t(d.subblocksPerAllocMapBlock));
  f->subblocksPerIAllocMapBlock.set(uint16_t(d.subblocksPerIAllocMapBlock));
  f->logFileSize.set(d.logFileSize);
  f->origFmtVersion.set(d.origFmtVersion);
  f->origFmtSysFlags.set(d.origFmtSysFlags);
  f->diskAddrSize.set(d.diskAddrSize);
  f->curSGMgrVersion.set(d.curSGMgrVersion);
  f->curHelperVersion.set(d.curHelperVersion);
  f->curMNodeVersion.set(d.curMNodeVersion);
  f->zvchfsVersion.set(d.zvchfsVersion);
  f->nReservedInodes.set(d.nReservedInodes);
  f->bytesPerAllocSegment.set(d.bytesPerAllocSegment);
  f->nAllocRegions.set(d.nAllocRegions);
  f->nSegmentsPerRegion.set(d.nSegmentsPerRegion);
  f->nInodes.set(d.nInodes);
  for (int i = 0; i < NFileStateFlags; i++) f->fileStateFlags[i].set(uint16_t(d.fileStateFlags[i]));
  f->maxInodes.set(d.maxInodes);
  f->surplusInodes.set(d.surplusInodes);
  f->nBitsPerSegment.set(d.imapLayout.nBitsPerSegment);
  f->nSegmentsPerIRegion.set(d.nSegmentsPerIRegion);
  f->dmSGEventList.set(d.dmSGEventList);
  f->EnableDmapi.set(d.EnableDmapi);
  f->tokenPrefetchLevel.set(d.tokenPrefetchLevel);
  f->maxAllowedReplicas.set(d.maxAllowedReplicas);
  f->imapNRegions.set(d.imapLayout.nRegions);
  f->EnablePyxolon.set(d.EnablePyxolon);
  f->imType.set(uint16_t(d.imapLayout.imType));
  f->blockMapType.set(uint16_t(d.blockMapType));
  f->nBitsPerSubsegment.set(d.imapLayout.nBitsPerSubsegment);
  f->inode0Replicas.set(d.inode0Addr.nReplicas);
  f->diskDataVersion.set(d.diskDataVersion);
  f->const408.set(SGDescConst408);
  f->nDiskDataItems.set(d.nDiskDataItems);
  // Left at 0 when logs are omitted, so that a reader expects no log records. calcSize and
  // writeToBuf test the same flag; a count stored here without its records would make the decoder
  // read the snapshots as logs.
  if (withoutLogs == 0) {
    f->maxLogGroupNum.set(d.maxLogGroupNum);
    f->logDataVersion.set(d.logDataVersion);
    f->const424.set(SGDescConst424);
    f->nLogDataItems.set(d.nLogDataItems);
  }
  f->userQFInode.set(d.userQFInode);
  f->groupQFInode.set(d.groupQFInode);
  f->xAttrFileInode.set(d.xAttrFileInode);
  f->sumFileInode.set(d.sumFileInode);
  f->snapDataVersion.set(d.snapDataVersion);
  f->nSGSnapItems.set(d.nSGSnapItems);
  f->maxSGSnapItems.set(d.maxSGSnapItems);
  f->const460.set(SGDescConst460);
  f->maxSGSnapId.set(d.maxSGSnapId);
  // The restore id is copied byte for byte, with no byte order conversion, and decodeFixedCounts
  // copies it back the same way; converting on one side alone would change the id.
  memcpy(f->resIdVersion, &d.resIdVersion, sizeof f->resIdVersion);
  memcpy(f->resIdSnapId, d.resIdSnapId, sizeof f->resIdSnapId);
  memcpy(f->resIdStripeId, d.resIdStripeId.words, sizeof f->resIdStripeId);
  memcpy(f->resIdTime, d.resIdTime, sizeof f->resIdTime);
  f->resIdFlags.set(d.resIdFlags);
  // The default name is not stored: length 0 stands for it, and readFromBuf puts it back. A null
  // name is stored the same way, so from SGDescSnapReadVersion on it comes back as the default
  // name rather than null.
  if (d.snaplinkNameP != nullptr && !isDefaultSnapDir(d.snaplinkNameP))
    f->snaplinkNameLen.set(uint16_t(lengthOf(d.snaplinkNameP) + 1));
  if (d.snapDirLatestP != nullptr) f->snapDirLatestLen.set(uint16_t(lengthOf(d.snapDirLatestP) + 1));
  f->diskConfigVersion.set(d.diskConfigVersion);
}

// Takes the record by non-const reference because it refreshes the two stored halves of nSectors
// in it. The order of the pieces, head, two strings, tail and then the high half, is the one
// decodeDisk reads.
void encodeDisk(SGDiskData& r, int width, Writer* w) {
  SGDescDiskHead h;
  memcpy(h.uid, r.uid.words, sizeof h.uid);
  h.status.set(r.status);
  h.availability.set(r.availability);
  h.failureConfigVersion.set(r.failureConfigVersion);
  w->bytes(&h, sizeof h);
  w->counted(r.devNameHintP);
  w->counted(r.driverTypeP);
  // nSectors is the value that counts and the halves follow from it: 4294967301 sectors split into
  // high 1 and low 5.
  r.nSectors_low32 = uint32_t(r.nSectors);
  r.nSectors_high32 = uint32_t(uint64_t(r.nSectors) >> 32);
  SGDescDiskTail t;
  t.pSectorSize.set(r.pSectorSize);
  t.failureGroupId.set(r.failureGroupId);
  t.holdsData.set(uint16_t(r.holdsData));
  t.holdsMetadata.set(uint16_t(r.holdsMetadata));
  t.nSectors_low32.set(r.nSectors_low32);
  t.quorumWeight[0].set(uint16_t(r.quorumWeight[0]));
  t.quorumWeight[1].set(uint16_t(r.quorumWeight[1]));
  t.inode0Sector.set(r.inode0Sector);
  t.allocBitsPerRegion.set(r.allocBitsPerRegion);
  t.allocSegOffset.set(r.allocSegOffset);
  t.allocSegNum.set(r.allocSegNum);
  t.reserved[0].set(r.reserved[0]);
  t.reserved[1].set(r.reserved[1]);
  t.alignSectors.set(r.alignSectors);
  w->bytes(&t, sizeof t);
  // Records with narrow addresses have no high half at all, so their width differs, and calcSize
  // adds SGDescDiskRecWideExtra under the same condition.
  if (width == WIDEDASIZE) w->u32(r.nSectors_high32);
}

void encodeLog(const SGLogData& l, int width, Writer* w) {
  w->u32(l.logGroupNum);
  // In memory a log's address is in the wide form; for narrow file systems the assignment converts
  // it to the 48-bit one. decodeLog makes the opposite conversion.
  if (width == NARROWDASIZE) {
    DiskAddr48 n{};
    n = l.da;
    w->bytes(n.b, NARROWDASIZE);
  } else {
    w->bytes(l.da.b, WIDEDASIZE);
  }
  SGDescLogTail t;
  t.unused.set(l.unused);
  memcpy(t.logGenNum, &l.logGenNum, sizeof t.logGenNum);
  t.logInodeNum.set(l.logInodeNum);
  t.nSectors.set(l.nSectors);
  w->bytes(&t, sizeof t);
}

// Writes nAddrs addresses whatever the snapshot uses, because the record holds no count of its
// own: the decoder goes by defaultMaxMetadataReplicas, which writeToBuf passes here.
void encodeSnap(const SGSnapData& s, int nAddrs, int width, Writer* w) {
  SGDescSnapHead h;
  h.snapStatus.set(s.snapStatus);
  h.snapId.set(s.snapId);
  h.snapMountId.set(s.snapMountId);
  w->bytes(&h, sizeof h);
  w->addrs(s.snapInodeDA, nAddrs, width);
  w->counted(s.snapDirNameP);
  SGDescSnapTail t;
  memcpy(t.resIdSnapId, s.resIdSnapId, sizeof t.resIdSnapId);
  memcpy(t.resIdStripeId, s.resIdStripeId.words, sizeof t.resIdStripeId);
  memcpy(t.snapTime, s.snapTime, sizeof t.snapTime);
  t.snapXAttrFileInode.set(s.snapXAttrFileInode);
  t.snapUserQFInode.set(s.snapUserQFInode);
  t.snapGroupQFInode.set(s.snapGroupQFInode);
  w->bytes(&t, sizeof t);
}

// A stored 0 cannot be told from a field never set, so this suits only fields for which 0 is no
// valid value of its own.
int32_t orDefault(int32_t stored, int32_t dflt) { return stored != 0 ? stored : dflt; }

// The fixed part's identity, quorum, state and geometry.
void decodeFixedIdentity(const SGDescFixed& f, StripeGroupDesc* d) {
  d->curFmtVersion = f.curFmtVersion.geti();
  d->configVersion = f.configVersion.get();
  memcpy(d->uid.words, f.uid, sizeof f.uid);
  for (int i = 0; i < 2; i++) {
    // Quorums and weights are 16 bits on disk; the cast through int16_t restores the sign, so
    // 0xFFFF reads as -1 and not 65535.
    d->readQuorum[i] = int16_t(f.readQuorum[i].get());
    d->writeQuorum[i] = int16_t(f.writeQuorum[i].get());
    d->catQuorumWeight[i] = int16_t(f.catQuorumWeight[i].get());
  }
  d->sgState = f.sgState.get();
  d->sgDescAreaSize = orDefault(f.sgDescAreaSize.geti(), SGDescDefaultAreaSize);
  // Only a stored 1 switches this on; any other byte reads as off.
  d->SMBCIFSSemantic = f.SMBCIFSSemantic == 1 ? 1 : 0;
  d->descMigratePending = f.descMigratePending == 0 || f.descMigratePending == SGDescMigratePending;
  d->snaplinkAllDirs = f.snaplinkAllDirs;
  d->prefetchBuffers = f.prefetchBuffers.geti();
  d->snaplinkMTime = f.snaplinkMTime.geti();
  d->AclSupport = f.AclSupport.geti();
  d->sgnameChgInProgress = f.sgnameChgInProgress.geti();
  d->sectorSize = f.sectorSize.geti();
  d->subblockSize = f.subblockSize.geti();
  d->subblocksPerFullBlock = f.subblocksPerFullBlock.geti();
  d->inodeSize = f.inodeSize.geti();
  d->indirectBlockSize = f.indirectBlockSize.geti();
  d->stripeMethod = f.stripeMethod.geti();
  // Undoes the encoder's sum: 2500 gives 2500 / 1000 = 2 s and 500 * 1000000 = 500000000 ns.
  const uint32_t ms = f.longIOWarnMs.get();
  d->longIOWarnLen = HiResTime(ms / MsPerSec, (ms % MsPerSec) * NsPerMs);
}

// Its replication defaults, block sizes, versions and map layouts, with the
// defaults of the fields older formats left 0. 22 when the inode map has
// no regions to divide its bits by.
Errno decodeFixedLayout(const SGDescFixed& f, StripeGroupDesc* d) {
  // Must run after decodeFixedIdentity, as the defaults below draw on curFmtVersion and
  // subblocksPerFullBlock, which that function sets.
  d->defaultMetadataReplicas = f.defaultMetadataReplicas.geti();
  d->defaultMaxMetadataReplicas = f.defaultMaxMetadataReplicas.geti();
  d->defaultDataReplicas = f.defaultDataReplicas.geti();
  d->defaultMaxDataReplicas = f.defaultMaxDataReplicas.geti();
  d->nNodes = f.nNodes.geti();
  d->avgFileSize = f.avgFileSize.geti();
  d->AllocBlockTime = f.AllocBlockTime.geti();
  d->ioParallelism = orDefault(f.ioParallelism.geti(), SGDescDefaultIoParallelism);
  d->metadataAtomicSectorSize =
      orDefault(f.metadataAtomicSectorSize.geti(), SGDescDefaultAtomicSectorSize);
  // Block kinds without a size of their own count as full blocks.
  const int32_t spfb = d->subblocksPerFullBlock;
  d->subblocksPerDirBlock = orDefault(f.subblocksPerDirBlock.get(), spfb);
  d->dirAlignmentShift = orDefault(f.dirAlignmentShift.get(), SGDescDefaultDirAlignmentShift);
  d->subblocksPerInodeBlock = orDefault(f.subblocksPerInodeBlock.get(), spfb);
  d->subblocksPerAllocMapBlock = orDefault(f.subblocksPerAllocMapBlock.get(), spfb);
  d->subblocksPerIAllocMapBlock = orDefault(f.subblocksPerIAllocMapBlock.get(), spfb);
  d->logFileSize = orDefault(f.logFileSize.geti(), SGDescDefaultLogFileSize);
  d->origFmtVersion = f.origFmtVersion.geti();
  d->origFmtSysFlags = f.origFmtSysFlags.get();
  d->diskAddrSize = orDefault(f.diskAddrSize.geti(), SGDescDefaultDiskAddrSize);
  d->curSGMgrVersion = orDefault(f.curSGMgrVersion.geti(), d->curFmtVersion);
  d->curHelperVersion = orDefault(f.curHelperVersion.geti(), d->curFmtVersion);
  d->curMNodeVersion = orDefault(f.curMNodeVersion.geti(), d->curFmtVersion);
  d->zvchfsVersion = f.zvchfsVersion.geti();
  d->nReservedInodes = f.nReservedInodes.geti();
  d->bytesPerAllocSegment = f.bytesPerAllocSegment.geti();
  d->nAllocRegions = f.nAllocRegions.geti();
  d->nSegmentsPerRegion = f.nSegmentsPerRegion.geti();
  d->nInodes = f.nInodes.geti();
  for (int i = 0; i < NFileStateFlags; i++) d->fileStateFlags[i] = int16_t(f.fileStateFlags[i].get());
  // The order matters: nInodes and nAllocRegions, read above, are the fallbacks for maxInodes here
  // and for the inode map's regions below.
  d->maxInodes = f.maxInodes.geti() < 1 ? d->nInodes : f.maxInodes.geti();
  d->surplusInodes = f.surplusInodes.geti() < 0 ? 0 : f.surplusInodes.geti();
  d->nSegmentsPerIRegion = f.nSegmentsPerIRegion.geti() < 1 ? 1 : f.nSegmentsPerIRegion.geti();
  d->dmSGEventList = f.dmSGEventList.get();
  d->EnableDmapi = f.EnableDmapi.geti();
  d->tokenPrefetchLevel = f.tokenPrefetchLevel.geti();
  d->maxAllowedReplicas = f.maxAllowedReplicas.geti();
  d->EnablePyxolon = f.EnablePyxolon.geti();
  d->blockMapType = int16_t(f.blockMapType.get());
  ImapLayout& im = d->imapLayout;
  im.imType = int16_t(f.imType.get());
  // The fallback can itself be below 1, which is why the region count is tested again before it is
  // used as a divisor.
  im.nRegions = f.imapNRegions.geti() < 1 ? d->nAllocRegions : f.imapNRegions.geti();
  im.nBitsPerSubsegment = f.nBitsPerSubsegment.geti();
  im.nBitsPerSegment = f.nBitsPerSegment.geti();
  if (im.nBitsPerSegment < 1) {
    // Without regions the default has nothing to divide by.
    if (im.nRegions < 1) return E_INVAL;
    // With 1000 inodes and 32 regions this gives (1000 + 31) / 32 = 32 bits; rounding down to 31
    // would leave room for only 992 inodes.
    im.nBitsPerSegment = ceilDiv(d->nInodes, im.nRegions);
  }
  return E_OK;
}

// The counts of the variable part's records, the special files, the
// snapshot table and the restore id.
void decodeFixedCounts(const SGDescFixed& f, StripeGroupDesc* d) {
  d->diskDataVersion = f.diskDataVersion.geti();
  d->nDiskDataItems = f.nDiskDataItems.geti();
  d->maxLogGroupNum = f.maxLogGroupNum.geti();
  d->logDataVersion = f.logDataVersion.geti();
  d->nLogDataItems = f.nLogDataItems.geti();
  d->userQFInode = f.userQFInode.geti();
  d->groupQFInode = f.groupQFInode.geti();
  // Inode number 0 stands for no file here and becomes -1. The quota file numbers above are kept
  // as stored, 0 included.
  d->xAttrFileInode = orDefault(f.xAttrFileInode.geti(), -1);
  d->sumFileInode = orDefault(f.sumFileInode.geti(), -1);
  d->snapDataVersion = f.snapDataVersion.geti();
  d->nSGSnapItems = f.nSGSnapItems.geti();
  d->maxSGSnapItems = f.maxSGSnapItems.geti();
  d->maxSGSnapId = f.maxSGSnapId.geti();
  memcpy(&d->resIdVersion, f.resIdVersion, sizeof f.resIdVersion);
  memcpy(d->resIdSnapId, f.resIdSnapId, sizeof f.resIdSnapId);
  memcpy(d->resIdStripeId.words, f.resIdStripeId, sizeof f.resIdStripeId);
  memcpy(d->resIdTime, f.resIdTime, sizeof f.resIdTime);
  d->resIdFlags = f.resIdFlags.get();
  // One snapshot or more forces the value to 1 whatever byte is stored; with none the stored byte
  // is kept. It relies on nSGSnapItems having been read above.
  d->snaplinkEnabled = d->nSGSnapItems >= 1 ? 1 : f.snaplinkEnabled;
  d->diskConfigVersion = f.diskConfigVersion.geti();
}

// The bounds of the counts the fixed part announces. 22 beyond them.
Errno checkAnnouncedCounts(const SGDescFixed& f, uint32_t recLen, const StripeGroupDesc* d) {
  // Runs before readFromBuf allocates or loops by any of these counts. The address width comes
  // first because the size of a log record below depends on it.
  const int das = d->diskAddrSize;
  if (das != NARROWDASIZE && das != WIDEDASIZE) return E_INVAL;
  if (d->nDiskDataItems < 0 || d->nDiskDataItems > SGDescMaxDisks) return E_INVAL;
  // Not negative, since readFromBuf has already refused a recorded length below the fixed part.
  const int64_t room = int64_t(recLen) - SGDescFixedSize;
  // Dividing the room by the record size bounds the count, and with it the log array's allocation,
  // by bytes that really exist, without a product that could overflow.
  if (d->nLogDataItems < 0 || d->nLogDataItems > room / (SGDescLogRecBase + das)) return E_INVAL;
  // The table is allocated by its capacity, which the image's bytes do not
  // bound: the snapshot ids do.
  if (d->maxSGSnapItems > SGDescMaxSnapItems) return E_INVAL;
  // Compared unsigned, so a stored value with its top bit set is refused and cannot turn into a
  // negative count when it is cast to int later.
  if (f.inode0Replicas.get() > uint32_t(MAX_REPLICAS)) return E_INVAL;
  if (d->curFmtVersion >= SGDescSnapReadVersion) {
    if (d->nSGSnapItems > d->maxSGSnapItems) return E_INVAL;
    if (d->nSGSnapItems > 0 && d->defaultMaxMetadataReplicas < 0) return E_INVAL;
  } else if (d->nSGSnapItems > 0 && d->nSGSnapItems > d->maxSGSnapItems) {
    // Not read at this version, but every walk of the table goes by the count.
    return E_INVAL;
  }
  return E_OK;
}

// Step 5 of decoding: the fixed part with its defaults, and the bounds of
// the counts it announces. 22 for a bad descriptor.
Errno decodeFixed(const SGDescFixed& f, uint32_t recLen, StripeGroupDesc* d) {
  // The order is fixed: the layout uses the identity's values, and the bounds check uses what the
  // layout and the counts stored.
  decodeFixedIdentity(f, d);
  if (Errno rc = decodeFixedLayout(f, d)) return rc;
  decodeFixedCounts(f, d);
  return checkAnnouncedCounts(f, recLen, d);
}

// A string of a disk record: null for length 0, else a heap copy.
Errno readHeapString(Reader* r, char** out) {
  uint16_t n;
  const char* at;
  // The NUL is taken along with the characters, even for length 0, or the next piece would start
  // one byte early. Its value is not looked at: the copy gets a terminator of its own.
  if (!r->u16(&n) || (at = r->take(int64_t(n) + 1)) == nullptr) return E_2BIG;
  if (n == 0) return E_OK;
  *out = new (std::nothrow) char[n + 1];
  if (*out == nullptr) return E_NOMEM;
  memcpy(*out, at, n);
  (*out)[n] = '\0';
  return E_OK;
}

// Gives 7 kinds of trouble no names of its own: E_2BIG means the record runs past the data,
// E_NOMEM that a string could not be allocated, E_INVAL that a value is out of bounds. Strings
// read before a failure stay attached to the record, so x must have been cleared beforehand.
Errno decodeDisk(Reader* r, const StripeGroupDesc& d, SGDiskData* x) {
  SGDescDiskHead h;
  SGDescDiskTail t;
  if (!r->rec(&h)) return E_2BIG;
  memcpy(x->uid.words, h.uid, sizeof h.uid);
  x->status = h.status.geti();
  x->availability = h.availability.geti();
  x->failureConfigVersion = h.failureConfigVersion.geti();
  Errno rc = readHeapString(r, &x->devNameHintP);
  if (rc == E_OK) rc = readHeapString(r, &x->driverTypeP);
  if (rc != E_OK) return rc;
  if (!r->rec(&t)) return E_2BIG;
  x->pSectorSize = t.pSectorSize.geti();
  x->failureGroupId = t.failureGroupId.geti();
  x->holdsData = int16_t(t.holdsData.get());
  x->holdsMetadata = int16_t(t.holdsMetadata.get());
  x->nSectors_low32 = t.nSectors_low32.get();
  x->quorumWeight[0] = int16_t(t.quorumWeight[0].get());
  x->quorumWeight[1] = int16_t(t.quorumWeight[1].get());
  x->inode0Sector = t.inode0Sector.geti();
  x->allocBitsPerRegion = t.allocBitsPerRegion.geti();
  x->allocSegOffset = t.allocSegOffset.geti();
  x->allocSegNum = t.allocSegNum.geti();
  x->reserved[0] = t.reserved[0].geti();
  x->reserved[1] = t.reserved[1].geti();
  x->alignSectors = t.alignSectors.geti();
  // The stored widths decide: high 1 and low 5 give 4294967301 sectors. Without a high half the
  // low one is taken as a signed 32-bit number.
  if (d.diskAddrSize == WIDEDASIZE) {
    if (!r->u32(&x->nSectors_high32)) return E_2BIG;
    x->nSectors = int64_t(uint64_t(x->nSectors_high32) << 32 | x->nSectors_low32);
  } else {
    x->nSectors = int32_t(x->nSectors_low32);
  }
  // The suballocator's tree has room for no more chunks than this.
  if (x->allocBitsPerRegion < 0 || x->allocBitsPerRegion > BaseSuballocator::MaxSubSize)
    return E_INVAL;
  // Not stored but derived. The division drops a partial block: 100 bits at 32 subblocks per block
  // count as 3 blocks, plus the region header. The segment test below needs this length.
  x->allocRegionLen = (x->allocBitsPerRegion / d.subblocksPerFullBlock) * AllocRegionBytesPerBlock +
                      AllocRegionHeaderBytes;
  // A disk with bits has its section inside a segment's record, whatever
  // its status (one being added among them), so that no segment is read or
  // written past it.
  if (x->status != DiskNotInUse && x->allocBitsPerRegion > 0 && d.bytesPerAllocSegment > 0 &&
      (x->allocSegOffset < 0 ||
       int64_t(x->allocSegOffset) + int64_t(x->allocRegionLen) > int64_t(d.bytesPerAllocSegment)))
    return E_INVAL;
  // A scatter map keeps run lists, a cluster map the summary tree; the
  // disk's bits follow its header word in the segment.
  x->suballoc.subInit(x->allocBitsPerRegion,
                      d.blockMapType == ImapScatter ? BaseSuballocator::RunLists
                                                    : BaseSuballocator::SummaryTree,
                      int32_t(uint32_t(x->allocSegOffset) + AllocSegHeaderWord));
  return E_OK;
}

bool decodeLog(Reader* r, int width, SGLogData* l) {
  uint32_t group;
  SGDescLogTail t;
  const char* at;
  // All three pieces are taken before anything is stored, so on false *l is unchanged. The
  // short-circuit order is the order of the pieces on disk.
  if (!r->u32(&group) || (at = r->take(width)) == nullptr || !r->rec(&t)) return false;
  l->logGroupNum = int32_t(group);
  if (width == NARROWDASIZE) {
    DiskAddr48 n;
    memcpy(n.b, at, NARROWDASIZE);
    l->da = n;
  } else {
    memcpy(l->da.b, at, WIDEDASIZE);
  }
  l->unused = t.unused.geti();
  memcpy(&l->logGenNum, t.logGenNum, sizeof t.logGenNum);
  l->logInodeNum = t.logInodeNum.geti();
  l->nSectors = t.nSectors.geti();
  return true;
}

// Turns a stored 0 into -1, while -1 itself and real inode numbers pass unchanged.
int32_t noneForZero(const be32& v) { return orDefault(v.geti(), -1); }

Errno decodeSnap(Reader* r, const StripeGroupDesc& d, SGSnapData* s) {
  SGDescSnapHead h;
  SGDescSnapTail t;
  uint16_t n;
  const char* name;
  // The chain takes the pieces in stored order and stops at the first that does not fit, so its
  // terms cannot be rearranged. The address count has to equal the one encodeSnap was given, or
  // the name length would be read from the middle of an address.
  if (!r->rec(&h) || !r->addrs(&s->snapInodeDA, d.defaultMaxMetadataReplicas, d.diskAddrSize) ||
      !r->u16(&n) || (name = r->take(int64_t(n) + 1)) == nullptr || !r->rec(&t))
    return E_2BIG;
  s->snapStatus = h.snapStatus.geti();
  s->snapId = h.snapId.geti();
  s->snapMountId = h.snapMountId.geti();
  // Unlike a disk's strings, an empty snapshot name becomes an allocated empty string, not null.
  s->snapDirNameP = StripeGroupDesc::allocSnapName(nullptr, n + 1);
  if (s->snapDirNameP == nullptr) return E_NOMEM;
  memcpy(s->snapDirNameP, name, n);
  s->snapDirNameP[n] = '\0';
  memcpy(s->resIdSnapId, t.resIdSnapId, sizeof t.resIdSnapId);
  memcpy(s->resIdStripeId.words, t.resIdStripeId, sizeof t.resIdStripeId);
  memcpy(s->snapTime, t.snapTime, sizeof t.snapTime);
  s->snapXAttrFileInode = noneForZero(t.snapXAttrFileInode);
  s->snapUserQFInode = noneForZero(t.snapUserQFInode);
  s->snapGroupQFInode = noneForZero(t.snapGroupQFInode);
  return E_OK;
}

// A trailing name, copied as stored; a block one byte longer keeps it
// terminated whatever the last stored byte is.
Errno decodeTrailingName(Reader* r, int n, char** out) {
  // Here the stored length includes the NUL, so 0 means the name is absent and *out keeps its
  // value; nothing is taken from the reader.
  if (n == 0) return E_OK;
  const char* at = r->take(n);
  if (at == nullptr) return E_2BIG;
  *out = StripeGroupDesc::allocSnapName(nullptr, n + 1);
  if (*out == nullptr) return E_NOMEM;
  memcpy(*out, at, n);
  (*out)[n] = '\0';
  return E_OK;
}

// Whether two records that count in the file system name one disk: each
// record stands for a disk of its own (its replica's weight, its slot).
bool namesADiskTwice(const StripeGroupDesc& d) {
  // Holds pointers into the records, not copies. The loop below follows each record without a null
  // test, so this may be called only when all nDiskDataItems records are in place.
  std::vector<const char*> names;
  names.reserve(size_t(d.nDiskDataItems));
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* r = d.diskDataPP[i];
    // Slots not in use and records without a name are passed over, so a name left in a free slot
    // does not clash with a disk that now carries it.
    if (r->status != DiskNotInUse && r->devNameHintP != nullptr && r->devNameHintP[0] != '\0')
      names.push_back(r->devNameHintP);
  }
  auto less = [](const char* a, const char* b) { return strcmp(a, b) < 0; };
  // Sorting puts equal names side by side, so one pass over neighbours is enough: nsd2, nsd1, nsd2
  // becomes nsd1, nsd2, nsd2, and the last two match.
  std::sort(names.begin(), names.end(), less);
  return std::adjacent_find(names.begin(), names.end(), [](const char* a, const char* b) {
           return strcmp(a, b) == 0;
         }) != names.end();
}

}  // namespace

// Mirrors writeToBuf piece by piece; a change to what one of them stores needs the same change in
// the other, or the write ends in E_2BIG. The sum is 64 bits wide until the final cast.
int StripeGroupDesc::calcSize(unsigned withoutLogs) const {
  int64_t n = SGDescFixedSize;
  if (nameP != nullptr) n += lengthOf(nameP) + 1;
  n += int64_t(inode0Addr.nReplicas) * diskAddrSize;
  for (int i = 0; i < nDiskDataItems && i < SGDescMaxDisks; i++) {
    const SGDiskData& r = diskAt(*this, i);
    // Adds only the characters of the two strings, so their length fields and NULs have to be part
    // of SGDescDiskRecBase.
    n += SGDescDiskRecBase + lengthOf(r.devNameHintP) + lengthOf(r.driverTypeP);
    if (diskAddrSize == WIDEDASIZE) n += SGDescDiskRecWideExtra;
  }
  if (withoutLogs == 0) n += int64_t(nLogDataItems) * (SGDescLogRecBase + diskAddrSize);
  // Snapshots are counted at every format version, though writeToBuf stores them only from
  // SGDescSnapWriteVersion on. Below it the size is larger than needed, and the surplus stays as
  // zero bytes within the recorded length.
  for (int i = 0; i < nSGSnapItems; i++)
    n += SGDescSnapRecBase + int64_t(defaultMaxMetadataReplicas) * diskAddrSize +
         lengthOf(snapAt(*this, i).snapDirNameP);
  if (snapDirLatestP != nullptr) n += lengthOf(snapDirLatestP) + 1;
  if (snaplinkNameP != nullptr && !isDefaultSnapDir(snaplinkNameP)) n += lengthOf(snaplinkNameP) + 1;
  // Rounds up to a multiple of 4: 1001 becomes 1004 and 1004 stays.
  return int((n + 3) & ~int64_t(3));
}

// A length below 1 asks for the computed size, which includes the logs even if withoutLogs is set.
// length is what gets recorded and checksummed, while bufLen is merely the room available.
Errno StripeGroupDesc::writeToBuf(char* buf, int length, int bufLen, unsigned withoutLogs) {
  if (length < 1) length = calcSize(0);
  if (length > bufLen) return E_2BIG;
  // Clears all of bufLen and not just length. The NULs of counted strings and the padding at the
  // end are never written and depend on this.
  memset(buf, 0, bufLen);
  Writer w(buf, buf + length);
  // Reserves the header's place and fills it last. If a later piece does not fit, the buffer keeps
  // a zeroed header without its magic number, not one that announces records which are not there.
  char* fixedP = w.take(SGDescFixedSize);
  if (fixedP == nullptr) return E_2BIG;
  SGDescFixed f;
  encodeFixed(*this, withoutLogs, &f);
  if (nameP != nullptr) w.bytes(nameP, lengthOf(nameP) + 1);
  w.addrs(inode0Addr, inode0Addr.nReplicas, diskAddrSize);
  for (int i = 0; i < nDiskDataItems && i < SGDescMaxDisks; i++) {
    // A fresh record for each disk, not the shared constant of diskAt, because encodeDisk writes
    // into what it is given.
    SGDiskData none{};
    encodeDisk(diskDataPP[i] != nullptr ? *diskDataPP[i] : none, diskAddrSize, &w);
  }
  if (withoutLogs == 0)
    for (int i = 0; i < nLogDataItems; i++) encodeLog(logDataP[i], diskAddrSize, &w);
  if (curFmtVersion >= SGDescSnapWriteVersion)
    for (int i = 0; i < nSGSnapItems; i++)
      encodeSnap(snapAt(*this, i), defaultMaxMetadataReplicas, diskAddrSize, &w);
  if (snapDirLatestP != nullptr) w.bytes(snapDirLatestP, lengthOf(snapDirLatestP) + 1);
  if (snaplinkNameP != nullptr && !isDefaultSnapDir(snaplinkNameP))
    w.bytes(snaplinkNameP, lengthOf(snaplinkNameP) + 1);
  // One test covers every piece above, since a failed Writer stays failed.
  if (!w.ok()) return E_2BIG;

  HiResTime now;
  clockP(&now);
  f.magic.set(SGDESC_MAGIC);
  f.length.set(uint32_t(length));
  f.writeTime.set(now.seconds);
  memcpy(fixedP, &f, sizeof f);
  // Computed last, when the header and every record are in the buffer, because the sum runs over
  // the whole recorded length. It goes straight into the buffer; readFromBuf repeats the call with
  // the same length and offset.
  be32 sum;
  sum.set(CalcChecksum(buf, length, SGDescChecksumOffset));
  memcpy(buf + SGDescChecksumOffset, &sum, sizeof sum);
  return E_OK;
}

// Meant for a newly made descriptor: the pointers are overwritten without freeing what they held.
// A failure can leave it partly filled, with nothing released here, so the caller should discard
// it rather than use it.
Errno StripeGroupDesc::readFromBuf(const char* buf, int bufLen, int printTarget, StripeGroup*) {
  auto bad = [printTarget]() {
    sgEprintf(printTarget, SGDescMsgSet, MsgNumBad, MsgBad);
    return E_INVAL;
  };
  auto incompatible = [printTarget](Errno rc) {
    sgEprintf(printTarget, SGDescMsgSet, MsgNumIncompatible, MsgIncompatible);
    return rc;
  };
  SGDescFixed f;
  // Data shorter than the fixed part is copied as far as it goes and the rest reads as 0, so the
  // magic number can be tested without reading past the buffer.
  memset(static_cast<void*>(&f), 0, sizeof f);
  memcpy(&f, buf, size_t(bufLen < SGDescFixedSize ? (bufLen < 0 ? 0 : bufLen) : SGDescFixedSize));
  if (bufLen < 4 || f.magic.get() != SGDESC_MAGIC) return incompatible(E_NOT_FORMATTED);
  // A record shorter than its fixed part is as damaged as one longer than the data.
  const uint32_t recLen = f.length.get();
  // This has to come before the checksum, which reads recLen bytes. With 4096 bytes of data, a
  // recorded length of 5000 is refused here.
  if (bufLen < SGDescFixedSize || recLen > uint32_t(bufLen) || recLen < uint32_t(SGDescFixedSize))
    return bad();
  const uint32_t stored = f.checksum.get();
  // A record marked SGDESC_NO_CHECKSUM is accepted without a comparison.
  if (stored != SGDESC_NO_CHECKSUM && stored != CalcChecksum(buf, int(recLen), SGDescChecksumOffset))
    return bad();
  // Looked at after the checksum, so a version number changed by damage is reported as a bad
  // descriptor and not as an incompatible one.
  const int32_t version = f.curFmtVersion.geti();
  if (version < SGDescMinFmtVersion || version > SGDescMaxFmtVersion || f.incompatible.get() != 0)
    return incompatible(E_SGDESC_INCOMPATIBLE);

  // Whatever the reason, a refused fixed part gives E_INVAL and the same message.
  if (decodeFixed(f, recLen, this) != E_OK) return bad();
  Errno rc = calcStripeGroupParms1(printTarget);
  if (rc != E_OK) return rc;

  // The variable part, bounded by the recorded length: bytes past it were
  // never checksummed.
  Reader r(buf + SGDescFixedSize, buf + recLen);
  const uint32_t nameLen = f.nameLen.get();
  if (nameLen > 0) {
    const char* at = r.take(nameLen);
    // take checks the announced length against the bytes left before memory is asked for, so a
    // huge nameLen cannot cause a huge allocation.
    if (at == nullptr) return E_2BIG;
    nameP = new (std::nothrow) char[nameLen + 1];
    if (nameP == nullptr) return E_NOMEM;
    memcpy(nameP, at, nameLen);
    nameP[nameLen] = '\0';
  }
  // All records are allocated and zeroed before the first is decoded, so a decoding error halfway
  // leaves the later ones empty with null strings instead of null or stale pointers.
  for (int i = 0; i < nDiskDataItems; i++) {
    diskDataPP[i] = static_cast<SGDiskData*>(sharedAlloc(sizeof(SGDiskData), mdLong, muGeneral));
    if (diskDataPP[i] == nullptr) return E_NOMEM;
    memset(static_cast<void*>(diskDataPP[i]), 0, sizeof(SGDiskData));
  }
  if (nLogDataItems > 0) {
    logDataP = new (std::nothrow) SGLogData[nLogDataItems]();
    if (logDataP == nullptr) return E_NOMEM;
  }
  // Sized by capacity rather than by the number of snapshots in use; the rest of the table stays
  // zeroed.
  if (maxSGSnapItems > 0) {
    snapDataP = allocSnapData(maxSGSnapItems);
    if (snapDataP == nullptr) return E_NOMEM;
    memset(static_cast<void*>(snapDataP), 0, sizeof(SGSnapData) * size_t(maxSGSnapItems));
  }

  if (!r.addrs(&inode0Addr, int(f.inode0Replicas.get()), diskAddrSize)) return E_2BIG;
  // Only E_INVAL is reported as a bad descriptor. E_2BIG and E_NOMEM pass through unchanged:
  // SGHandleDescUpdate treats lack of memory differently from a record that does not decode.
  for (int i = 0; i < nDiskDataItems; i++)
    if ((rc = decodeDisk(&r, *this, diskDataPP[i])) != E_OK) return rc == E_INVAL ? bad() : rc;
  if (namesADiskTwice(*this)) return bad();
  for (int i = 0; i < nLogDataItems; i++)
    if (!decodeLog(&r, diskAddrSize, &logDataP[i])) return E_2BIG;
  if (curFmtVersion >= SGDescSnapReadVersion)
    for (int i = 0; i < nSGSnapItems; i++)
      if ((rc = decodeSnap(&r, *this, &snapDataP[i])) != E_OK) return rc;
  // The two names are read in the order writeToBuf stores them, although their lengths sit in the
  // fixed part.
  if ((rc = decodeTrailingName(&r, f.snapDirLatestLen.get(), &snapDirLatestP)) != E_OK) return rc;
  if ((rc = decodeTrailingName(&r, f.snaplinkNameLen.get(), &snaplinkNameP)) != E_OK) return rc;
  if (f.snaplinkNameLen.get() == 0 && curFmtVersion >= SGDescSnapReadVersion) {
    snaplinkNameP = allocSnapName(SGDescDefaultSnapDir, 0);
    if (snaplinkNameP == nullptr) return E_NOMEM;
  }

  // While this stays 0 and differs from configVersion, writeSGDescAndBcast writes the version as
  // it is; it raises the version only when the two are equal.
  configVersionOnDisk = 0;
  memcpy(reportedFileStateFlags, fileStateFlags, sizeof reportedFileStateFlags);
  if ((rc = calcStripeGroupParms2()) != E_OK) return rc;

  for (int q = 0; q < 2; q++) {
    // Each of the two quorum sets is checked on its own, against its base weight plus the weights
    // of all disk records, whatever their status.
    int size = catQuorumWeight[q];
    for (int i = 0; i < nDiskDataItems; i++) size += diskDataPP[i]->quorumWeight[q];
    // Both quorums must be reachable, and together they must exceed the total so that every read
    // set shares a replica with every write set. With three disks of weight 1 and no base weight,
    // 2 and 2 pass (4 > 3), but 1 and 2 fail (3 <= 3). A total of 0 passes when neither quorum is
    // above 0.
    if (size < readQuorum[q] || size < writeQuorum[q] ||
        (size > 0 && readQuorum[q] + writeQuorum[q] <= size)) {
      sgEprintf(printTarget, SGDescMsgSet, MsgNumQuorum, MsgQuorum, readQuorum[q], writeQuorum[q],
                size);
      return E_INVAL;
    }
  }
  return E_OK;
}
