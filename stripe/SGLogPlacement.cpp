// The placement of log files over the descriptor's disks and failure
// groups: a log group is kept only while its replicas lie apart as far as
// the disks allow, and a new group's files are drawn from disks outside
// the failure groups it already uses before anything is relaxed.

#include "stripe/SGLogPlacement.h"

#include "stripe/StripeGroupDesc.h"

namespace {

// Judges and chooses disks for log files from the descriptor's disk and log tables. Disk lookups
// go through diskOf, which turns an index out of range or an empty slot into null, so the
// usability tests can take any index. When a group is formed, LogCandidates starts from all usable
// disks with init, then shrinks through taken and failed as files are placed. findSpareLog matches
// existing spares against those bitmaps, and diskToCreateOn picks a disk for a new file. The
// bitmaps must be initialized before any other LogCandidates call, since the other methods use
// them without a null check.
const SGDiskData* diskOf(const StripeGroupDesc& d, int disk) {
  if (disk < 0 || disk >= d.nDiskDataItems || disk >= SGDescMaxDisks) return nullptr;
  return d.diskDataPP[disk];
}

// The disk (0-based) of a log entry's address, -1 when it names none.
int diskOfEntry(const StripeGroupDesc& d, const SGLogData& l) {
  if (l.da.isNull() || l.da.isBroken()) return -1;
  // Addresses count disks from 1 and the table from 0: disk number 3 is index 2.
  const int disk = int(l.da.getDiskNum()) - 1;
  return diskOf(d, disk) != nullptr ? disk : -1;
}

std::unique_ptr<Bitmap> bitsOf(int n) { return std::unique_ptr<Bitmap>(newBitmap(n, ZeroBit)); }

}  // namespace

bool diskUsableForData(const StripeGroupDesc& d, int disk) {
  const SGDiskData* r = diskOf(d, disk);
  return r != nullptr && diskIsInUse(r->status) && r->availability != AvailUnavailable;
}

bool diskUsableForLog(const StripeGroupDesc& d, int disk) {
  // The first test must come first: it proves that the record exists before holdsMetadata is read.
  return diskUsableForData(d, disk) && diskOf(d, disk)->holdsMetadata != 0;
}

int desiredNLogReplicas(const StripeGroupDesc& d) {
  // With a default of 3 and 2 disks for logs the result is 2; with a default of 0 and 5 such disks
  // it is 1.
  const int want = d.defaultMetadataReplicas > 0 ? d.defaultMetadataReplicas : 1;
  return want < d.nDisksForLog ? want : d.nDisksForLog;
}

RepDiskAddr constructLogGroupDA(const StripeGroupDesc& d, int group) {
  RepDiskAddr rda;
  if (d.logDataP == nullptr) return rda;
  // Entries with a null address are passed over and take no replica slot.
  for (int i = 0; i < d.nLogDataItems && rda.nReplicas < MAX_REPLICAS; i++)
    if (d.logDataP[i].logGroupNum == group && !d.logDataP[i].da.isNull()) rda.append(d.logDataP[i].da);
  return rda;
}

// Counts the group's replicas (n), their distinct disks (k) and their distinct failure groups (f)
// in one pass, then compares the spread with what the disks could give.
bool logGroupIsOk(const StripeGroupDesc& d, int group) {
  if (d.logDataP == nullptr) return false;
  std::vector<int> disks, groups;
  int n = 0;
  for (int i = 0; i < d.nLogDataItems; i++) {
    const SGLogData& l = d.logDataP[i];
    if (l.logGroupNum != group) continue;
    const int disk = diskOfEntry(d, l);
    // A null or broken address gives disk -1, which fails here too, so one bad replica rejects the
    // whole group. Passing also guarantees the record that the next lines read.
    if (!diskUsableForLog(d, disk)) return false;
    n++;
    const int fg = d.diskDataPP[disk]->fgIndex;
    bool seenDisk = false, seenGroup = false;
    for (int x : disks) seenDisk = seenDisk || x == disk;
    for (int x : groups) seenGroup = seenGroup || x == fg;
    if (!seenDisk) disks.push_back(disk);
    if (!seenGroup) groups.push_back(fg);
  }
  if (n == 0) return false;
  const int f = int(groups.size()), k = int(disks.size());
  // Three replicas on disks 0, 1 and 2 in failure groups 5, 5 and 6 give n = 3, k = 3, f = 2. The
  // disks are all different, but the group passes only if no more than 2 failure groups are
  // available for metadata.
  return (f == n || f >= d.nAvailMetadataFailureGroups) && (k == n || k >= d.nDisksForLog);
}

Errno LogCandidates::init(const StripeGroupDesc& d) {
  // At least one bit, so that a descriptor without disks still gets bitmaps; no bit is set in them
  // then.
  const int n = d.nDiskDataItems > 0 ? d.nDiskDataItems : 1;
  otherGroup = bitsOf(n);
  otherDisk = bitsOf(n);
  anyLog = bitsOf(n);
  anyData = bitsOf(n);
  if (!otherGroup || !otherDisk || !anyLog || !anyData) return E_NOMEM;
  for (int i = 0; i < d.nDiskDataItems && i < n; i++) {
    if (diskUsableForLog(d, i)) {
      otherGroup->setToOne(i);
      otherDisk->setToOne(i);
      anyLog->setToOne(i);
    }
    if (diskUsableForData(d, i)) anyData->setToOne(i);
  }
  return E_OK;
}

// Narrows only the two strict bitmaps. anyLog and anyData keep the disk, so that a relaxed
// placement may use it again.
void LogCandidates::taken(const StripeGroupDesc& d, int disk) {
  if (disk < 0 || disk >= otherDisk->size) return;
  otherDisk->setToZero(disk);
  const SGDiskData* r = diskOf(d, disk);
  const int fg = r != nullptr ? r->fgIndex : -1;
  // A disk without a valid failure group index has no member bitmap, and only its own bit is
  // cleared.
  const Bitmap* members = fg >= 0 && fg < SGDescMaxDisks ? d.failureGroupBitmapP[fg] : nullptr;
  // The set operation works on bitmaps of equal length, so a member bitmap of another size is not
  // used.
  if (members != nullptr && members->size == otherGroup->size)
    Bitmap::ANDNOT(otherGroup.get(), members, otherGroup.get());
  // Cleared separately, because the group's member bitmap may have been missing or skipped.
  otherGroup->setToZero(disk);
}

// Removes the disk from all four bitmaps, so no degree of relaxation offers it again.
void LogCandidates::failed(int disk) {
  if (disk < 0 || disk >= otherDisk->size) return;
  for (Bitmap* b : {otherGroup.get(), otherDisk.get(), anyLog.get(), anyData.get()}) b->setToZero(disk);
}

// The most relaxed flag decides, so the tests run from the widest set to the narrowest. Flags 6
// (same disk and same failure group) give anyLog; LogPlaceCreate has no effect here.
const Bitmap* LogCandidates::forSpare(uint32_t flags) const {
  if (flags & LogPlaceNoMetadata) return anyData.get();
  if (flags & LogPlaceSameDisk) return anyLog.get();
  if (flags & LogPlaceSameFailureGroup) return otherDisk.get();
  return otherGroup.get();
}

// Unlike forSpare, this starts at the strictest set and widens only when that set is empty and the
// flag permits it. With flags 6, an empty otherGroup and two disks left in otherDisk, one of those
// two is drawn and anyLog is not consulted.
int LogCandidates::diskToCreateOn(uint32_t flags) const {
  const Bitmap* from = nullptr;
  if (otherGroup->countOnes() > 0)
    from = otherGroup.get();
  else if ((flags & LogPlaceSameFailureGroup) && otherDisk->countOnes() > 0)
    from = otherDisk.get();
  else if ((flags & LogPlaceSameDisk) && anyLog->countOnes() > 0)
    from = anyLog.get();
  else if ((flags & LogPlaceNoMetadata) && anyData->countOnes() > 0)
    from = anyData.get();
  return from != nullptr ? from->findRandomOneBit() : -1;
}

int findSpareLog(const StripeGroupDesc& d, uint32_t flags, const LogCandidates& c, const std::vector<int>& skip) {
  if (d.logDataP == nullptr) return -1;
  const Bitmap* allowed = c.forSpare(flags);
  for (int i = 0; i < d.nLogDataItems; i++) {
    if (d.logDataP[i].logGroupNum != -1) continue;
    bool skipped = false;
    for (int x : skip) skipped = skipped || x == i;
    if (skipped) continue;
    const int disk = diskOfEntry(d, d.logDataP[i]);
    // The size test guards testBit, since the log table may name a disk beyond the bitmap's
    // length.
    if (disk >= 0 && disk < allowed->size && allowed->testBit(disk)) return i;
  }
  return -1;
}
