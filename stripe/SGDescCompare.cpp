// Comparison of two descriptors, field by field, each difference traced with
// the field's name. Derived values, reserved words, fencing outcomes and the
// in-memory parts of snapshot records are not compared.

#include <algorithm>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Trace.h"
#include "stripe/SGDescCompare.h"
#include "stripe/StripeGroupDesc.h"

namespace {

// Decides whether two stripe group descriptors match and traces each mismatch it finds. The
// equality operator makes one Differ and hands it in turn to four groups of comparisons; the group
// for records calls a helper per disk, log or snapshot record. Each mismatch raises the Differ's
// count and goes to TraceSGDescDiff, which picks an output format from the size it is given. The
// count alone settles the result, so the trace level affects what is logged but not the answer.
constexpr uint32_t TRC_SGDESC_DIFF = 0x3B100001u;
constexpr int DiffTraceLevel = 3;
// Bits of the event mask that the comparison looks at.
constexpr uint32_t DmEventListMask = 0x7FFFFF;

// Collects mismatches for one comparison. Every method returns silently on equality and otherwise
// counts first and traces second, so the count stays right when tracing is off.
class Differ {
 public:
  int count() const { return n_; }
  template <class T>
  void num(const char* label, const T& a, const T& b) {
    // Both sides share the type T, so sizeof(T) describes either value and tells the tracer how to
    // read the two addresses.
    if (a == b) return;
    n_++;
    TraceSGDescDiff(label, int(sizeof(T)), &a, &b);
  }
  void str(const char* label, const char* a, const char* b) {
    if (strcmpn(a, b) == 0) return;
    n_++;
    // Size -1 marks the pointers as C strings rather than raw bytes.
    TraceSGDescDiff(label, -1, a, b);
  }
  void bytes(const char* label, const void* a, const void* b, int len) {
    if (memcmp(a, b, len) == 0) return;
    n_++;
    // The whole length decides equality, but the tracer prints at most 8 bytes. A mismatch in byte
    // 12 is therefore counted while the two traced values look the same.
    TraceSGDescDiff(label, len, a, b);
  }
  // For fields whose equality is not plain value equality: the caller decides, and the values
  // serve only for the trace.
  void counted(const char* label, bool equal, const void* a, const void* b, int size) {
    if (equal) return;
    n_++;
    TraceSGDescDiff(label, size, a, b);
  }

 private:
  int n_ = 0;
};

// Log generation numbers, in stored form: equal when all 32 bits agree, or
// when either has upper half 0 and the lower halves agree.
bool logGenNumsEqual(uint32_t storedA, uint32_t storedB) {
  // The halves can only be split after conversion from big-endian. For example, 0x00000005 matches
  // 0x00030005 because one upper half is 0, while 0x00020005 and 0x00030005 differ. The relation
  // is not transitive, since 0x00000005 matches both of those.
  const uint32_t a = getBE32(&storedA), b = getBE32(&storedB);
  if (a == b) return true;
  return ((a >> 16) == 0 || (b >> 16) == 0) && (a & 0xFFFF) == (b & 0xFFFF);
}

// Needs locals named dif, a and b in the calling function. The label is the field text as written,
// so an indexed field is traced as, say, quorumWeight[0].
#define CMP(f) dif.num(#f, a.f, b.f)

void compareDisk(Differ& dif, const SGDiskData& a, const SGDiskData& b, int diskAddrSize) {
  CMP(status);
  // The status is already compared, so an unused slot in a ends here, whatever stale data the
  // other fields hold. If only b is unused, the status mismatch is counted and the remaining
  // fields are compared as well.
  if (a.status == DiskNotInUse) return;
  dif.bytes("uid", a.uid.words, b.uid.words, sizeof a.uid.words);
  CMP(availability);
  CMP(failureConfigVersion);
  dif.str("devNameHintP", a.devNameHintP, b.devNameHintP);
  dif.str("driverTypeP", a.driverTypeP, b.driverTypeP);
  CMP(pSectorSize);
  CMP(failureGroupId);
  CMP(holdsData);
  CMP(holdsMetadata);
  CMP(nSectors_low32);
  CMP(quorumWeight[0]);
  CMP(quorumWeight[1]);
  CMP(inode0Sector);
  CMP(allocBitsPerRegion);
  CMP(allocSegOffset);
  CMP(allocSegNum);
  CMP(alignSectors);
  // The high half of the sector count takes part only with wide disk addresses. The size comes
  // from descriptor a; a disagreement about it is counted separately in compareLayoutAndCounts.
  if (diskAddrSize == WIDEDASIZE) CMP(nSectors_high32);
}

void compareLog(Differ& dif, const SGLogData& a, const SGLogData& b) {
  CMP(logGroupNum);
  CMP(da);
  dif.counted("logGenNum", logGenNumsEqual(a.logGenNum, b.logGenNum), &a.logGenNum, &b.logGenNum,
              sizeof a.logGenNum);
  CMP(logInodeNum);
  CMP(nSectors);
}

void compareSnap(Differ& dif, const SGSnapData& a, const SGSnapData& b) {
  CMP(snapStatus);
  CMP(snapId);
  CMP(snapMountId);
  CMP(snapInodeDA);
  dif.str("snapDirNameP", a.snapDirNameP, b.snapDirNameP);
  dif.bytes("resIdSnapId", a.resIdSnapId, b.resIdSnapId, sizeof a.resIdSnapId);
  dif.bytes("resIdStripeId", a.resIdStripeId.words, b.resIdStripeId.words, 8);
  dif.bytes("snapTime", a.snapTime, b.snapTime, sizeof a.snapTime);
  CMP(snapXAttrFileInode);
  CMP(snapUserQFInode);
  CMP(snapGroupQFInode);
}

// The versions, identity, quorum, state and geometry.
void compareIdentityAndGeometry(Differ& dif, const StripeGroupDesc& a, const StripeGroupDesc& b) {
  CMP(origFmtVersion);
  CMP(origFmtSysFlags);
  CMP(curFmtVersion);
  CMP(curSGMgrVersion);
  CMP(curHelperVersion);
  CMP(curMNodeVersion);
  CMP(configVersion);
  dif.bytes("uid", a.uid.words, b.uid.words, sizeof a.uid.words);
  // A name missing on either side is not a mismatch here, whereas str alone would treat null as
  // empty and count it against a real name.
  if (a.nameP != nullptr && b.nameP != nullptr) dif.str("nameP", a.nameP, b.nameP);

  CMP(readQuorum[0]);
  CMP(readQuorum[1]);
  CMP(writeQuorum[0]);
  CMP(writeQuorum[1]);
  CMP(sgState);
  CMP(sgDescAreaSize);
  CMP(SMBCIFSSemantic);
  CMP(descMigratePending);
  CMP(prefetchBuffers);
  CMP(sectorSize);
  CMP(metadataAtomicSectorSize);
  CMP(subblockSize);
  CMP(subblocksPerFullBlock);
  CMP(inodeSize);
  CMP(indirectBlockSize);
  CMP(logFileSize);
  CMP(stripeMethod);
  CMP(longIOWarnLen.seconds);
  CMP(longIOWarnLen.nanoseconds);
}

// The replication defaults, block sizes, map layouts, flags, the counts
// of the records and the special files.
void compareLayoutAndCounts(Differ& dif, const StripeGroupDesc& a, const StripeGroupDesc& b) {
  CMP(defaultMetadataReplicas);
  CMP(defaultMaxMetadataReplicas);
  CMP(defaultDataReplicas);
  CMP(defaultMaxDataReplicas);
  CMP(nNodes);
  CMP(avgFileSize);
  CMP(AllocBlockTime);
  CMP(ioParallelism);
  CMP(subblocksPerInodeBlock);
  CMP(subblocksPerAllocMapBlock);
  CMP(subblocksPerIAllocMapBlock);
  CMP(subblocksPerDirBlock);
  CMP(dirAlignmentShift);
  CMP(zvchfsVersion);
  CMP(nReservedInodes);
  CMP(bytesPerAllocSegment);
  CMP(nAllocRegions);
  CMP(blockMapType);
  CMP(nSegmentsPerRegion);
  CMP(nInodes);
  CMP(maxInodes);
  CMP(surplusInodes);
  CMP(imapLayout.imType);
  CMP(imapLayout.nRegions);
  CMP(imapLayout.nBitsPerSegment);
  CMP(imapLayout.nBitsPerSubsegment);
  CMP(nSegmentsPerIRegion);
  CMP(fileStateFlags[UserFilesUnbalanced]);
  CMP(fileStateFlags[MetaFilesUnbalanced]);
  CMP(fileStateFlags[UserFilesIllReplicated]);
  CMP(fileStateFlags[MetaFilesIllReplicated]);
  CMP(fileStateFlags[UserFilesExposed]);
  CMP(fileStateFlags[MetaFilesExposed]);
  CMP(catQuorumWeight[0]);
  CMP(catQuorumWeight[1]);
  CMP(diskAddrSize);
  CMP(EnablePyxolon);
  CMP(diskConfigVersion);
  CMP(sgnameChgInProgress);
  CMP(diskDataVersion);
  CMP(maxLogGroupNum);
  CMP(inode0Addr);
  CMP(logDataVersion);
  CMP(nDiskDataItems);
  CMP(nLogDataItems);
  CMP(userQFInode);
  CMP(groupQFInode);
  CMP(xAttrFileInode);
  CMP(sumFileInode);
}

// The event mask, the snapshot table's counts, the restore id and the
// snapshot directory.
void compareSnapshotsAndRestore(Differ& dif, const StripeGroupDesc& a, const StripeGroupDesc& b) {
  // Masking keeps the low 23 bits, so descriptors that differ only in bit 23 or above still match.
  // The trace shows the masked values.
  dif.num("dmSGEventList", a.dmSGEventList & DmEventListMask, b.dmSGEventList & DmEventListMask);
  CMP(EnableDmapi);
  CMP(tokenPrefetchLevel);
  CMP(maxAllowedReplicas);
  CMP(snapDataVersion);
  CMP(nSGSnapItems);
  CMP(maxSGSnapItems);
  CMP(maxSGSnapId);
  CMP(resIdVersion);
  dif.bytes("resIdSnapId", a.resIdSnapId, b.resIdSnapId, sizeof a.resIdSnapId);
  dif.bytes("resIdStripeId", a.resIdStripeId.words, b.resIdStripeId.words, 8);
  dif.bytes("resIdTime", a.resIdTime, b.resIdTime, sizeof a.resIdTime);
  CMP(resIdFlags);
  dif.str("snapDirLatestP", a.snapDirLatestP, b.snapDirLatestP);
  dif.str("snaplinkNameP", a.snaplinkNameP, b.snaplinkNameP);
  CMP(snaplinkAllDirs);
  CMP(snaplinkEnabled);
  CMP(snaplinkMTime);
  CMP(AclSupport);
}

// The disk, log and snapshot records that both hold.
void compareRecords(Differ& dif, const StripeGroupDesc& a, const StripeGroupDesc& b) {
  // Stopping at the smaller count keeps the index valid for both, and surplus entries need no
  // check because unequal counts are already a mismatch. With counts 5 and 3, slots 0 to 2 are
  // compared.
  const int nDisks = std::min({a.nDiskDataItems, b.nDiskDataItems, SGDescMaxDisks});
  for (int i = 0; i < nDisks; i++) {
    const SGDiskData* da = a.diskDataPP[i];
    const SGDiskData* db = b.diskDataPP[i];
    if (da != nullptr && db != nullptr)
      compareDisk(dif, *da, *db, a.diskAddrSize);
    else
      dif.counted("diskDataPP", da == db, &da, &db, sizeof da);
  }
  if (a.logDataP != nullptr && b.logDataP != nullptr)
    for (int i = 0; i < std::min(a.nLogDataItems, b.nLogDataItems); i++)
      compareLog(dif, a.logDataP[i], b.logDataP[i]);
  if (a.snapDataP != nullptr && b.snapDataP != nullptr)
    for (int i = 0; i < std::min(a.nSGSnapItems, b.nSGSnapItems); i++)
      compareSnap(dif, a.snapDataP[i], b.snapDataP[i]);
}

}  // namespace

int strcmpn(const char* a, const char* b) {
  // Null is replaced because strcmp requires valid strings; null and an empty string thus compare
  // equal.
  return strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

void TraceSGDescDiff(const char* label, int size, const void* a, const void* b) {
  if (!traceOn(TRC_FS, DiffTraceLevel)) return;
  if (size == -1) {
    const char* sa = static_cast<const char*>(a);
    const char* sb = static_cast<const char*>(b);
    _XTrace(TRC_SGDESC_DIFF, "sgDesc differs: %s \"%s\" \"%s\"", label, sa ? sa : "", sb ? sb : "");
    return;
  }
  // These sizes print as signed decimals, so an unsigned byte of 200 appears as -56.
  if (size == 1 || size == 2 || size == 4) {
    int32_t va = 0, vb = 0;
    if (size == 1) {
      va = *static_cast<const int8_t*>(a);
      vb = *static_cast<const int8_t*>(b);
    } else if (size == 2) {
      int16_t x, y;
      // Copying avoids any assumption about the alignment or type behind the pointer.
      memcpy(&x, a, 2);
      memcpy(&y, b, 2);
      va = x;
      vb = y;
    } else {
      memcpy(&va, a, 4);
      memcpy(&vb, b, 4);
    }
    _XTrace(TRC_SGDESC_DIFF, "sgDesc differs: %s %d %d", label, va, vb);
    return;
  }
  // Other sizes print as two hex words in host byte order. The words start at zero, so a 6-byte
  // field leaves the last two bytes zero, and longer fields are cut to 8.
  uint32_t wa[2] = {}, wb[2] = {};
  const size_t n = size > 0 && size < 8 ? size_t(size) : 8;
  memcpy(wa, a, n);
  memcpy(wb, b, n);
  _XTrace(TRC_SGDESC_DIFF, "sgDesc differs: %s %08X %08X %08X %08X", label, wa[0], wa[1], wb[0],
          wb[1]);
}

bool StripeGroupDesc::operator==(const StripeGroupDesc& b) const {
  // No step returns early, so one call traces all the mismatches these comparisons find, not just
  // the first.
  Differ dif;
  compareIdentityAndGeometry(dif, *this, b);
  compareLayoutAndCounts(dif, *this, b);
  compareSnapshotsAndRestore(dif, *this, b);
  compareRecords(dif, *this, b);
  return dif.count() == 0;
}
