// The manager's spare log files: enough of them, placed so that the loss of
// any one failure group (or any one disk) leaves spares elsewhere for every
// log replica lost with it. One spare is made at a time and the counts are
// taken again, as a creation gives up the descriptor's mutex.

#include <cstdlib>
#include <vector>

#include "classes/basic/RandomInteger.h"
#include "classes/basic/Trace.h"
#include "stripe/SGLogPlacement.h"
#include "stripe/StripeGroup.h"

namespace {

// Each pass makes one file; a table that keeps growing under another
// writer cannot hold the caller forever.
constexpr int MostSpares = 64;
constexpr uint32_t TRC_SPARE_LOGS = 0x312B0104u;  // files made, result

struct SpareCounts {
  int nGroups = 0;                  // failure groups; bucket nGroups holds the rest
  std::vector<int> groupReplicas, groupSpares;  // per failure group, and bucket F
  std::vector<int> diskReplicas, diskSpares, diskGroup;
  int spares = 0;      // usable spares in all
  int logDisks = 0;    // disks usable for a log file
  int maxLoad = 0;     // the most files (spares and replicas) of one disk
  int examined = -1;   // the one failure group examined, -1 for all
  bool anyReplicaInF = false;

  int bucketF() const { return nGroups; }
  int load(int disk) const { return diskReplicas[disk] + diskSpares[disk]; }
};

SpareCounts countLogs(const StripeGroupDesc& d) {
  SpareCounts c;
  const int disks = d.nDiskDataItems > 0 && d.nDiskDataItems <= SGDescMaxDisks ? d.nDiskDataItems : 0;
  c.nGroups = d.nFailureGroups > 0 && d.nFailureGroups <= SGDescMaxDisks ? d.nFailureGroups : 0;
  c.groupReplicas.assign(size_t(c.nGroups) + 1, 0);
  c.groupSpares.assign(size_t(c.nGroups) + 1, 0);
  c.diskReplicas.assign(size_t(disks), 0);
  c.diskSpares.assign(size_t(disks), 0);
  c.diskGroup.assign(size_t(disks), c.nGroups);
  for (int k = 0; k < disks; k++) {
    const SGDiskData* r = d.diskDataPP[k];
    if (r == nullptr) continue;
    if (diskIsInUse(r->status) && r->fgIndex >= 0 && r->fgIndex < c.nGroups) c.diskGroup[size_t(k)] = r->fgIndex;
    if (diskUsableForLog(d, k)) c.logDisks++;
    // An unavailable disk in use: only its failure group is at stake.
    if (diskIsInUse(r->status) && r->availability == AvailUnavailable) c.examined = c.diskGroup[size_t(k)];
  }
  for (int i = 0; d.logDataP != nullptr && i < d.nLogDataItems; i++) {
    const SGLogData& l = d.logDataP[i];
    if (l.da.isNull() || l.da.isBroken()) continue;
    const int k = int(l.da.getDiskNum()) - 1;
    if (k < 0 || k >= disks) continue;
    const size_t g = size_t(c.diskGroup[size_t(k)]);
    if (l.logGroupNum >= 0) {
      c.groupReplicas[g]++;
      c.diskReplicas[size_t(k)]++;
      if (int(g) == c.bucketF()) c.anyReplicaInF = true;
    } else if (diskUsableForLog(d, k)) {
      c.groupSpares[g]++;
      c.diskSpares[size_t(k)]++;
      c.spares++;
    }
  }
  for (int k = 0; k < disks; k++)
    if (c.load(k) > c.maxLoad) c.maxLoad = c.load(k);
  return c;
}

// The first failure group whose loss the spares elsewhere could not cover.
int groupNeedingSpares(const SpareCounts& c) {
  const size_t f = size_t(c.bucketF());
  for (int g = 0; g < c.nGroups; g++) {
    if (c.examined >= 0 && g != c.examined) continue;
    if (c.spares - (c.groupSpares[size_t(g)] + c.groupSpares[f]) < c.groupReplicas[size_t(g)] + c.groupReplicas[f])
      return g;
  }
  return -1;
}

// The first disk whose loss the spares elsewhere could not cover.
int diskNeedingSpares(const SpareCounts& c) {
  const size_t f = size_t(c.bucketF());
  for (int k = 0; k < int(c.diskReplicas.size()); k++)
    if (c.spares - (c.diskSpares[size_t(k)] + c.groupSpares[f]) < c.groupReplicas[f] + c.diskReplicas[size_t(k)])
      return k;
  return -1;
}

int randomStart(int disks) {
  ThMutexHolder hold(&RandomInteger::randMutex);
  return int(random() % disks);
}

// The least loaded usable disk that the test admits, from a random start.
template <typename Admit>
int pickDisk(const StripeGroupDesc& d, const SpareCounts& c, Admit admit) {
  const int disks = int(c.diskReplicas.size());
  if (disks == 0) return -1;
  const int start = randomStart(disks);
  for (int level = 0; level <= c.maxLoad; level++)
    for (int i = 0; i < disks; i++) {
      const int k = (start + i) % disks;
      if (admit(k) && diskUsableForLog(d, k) && c.load(k) == level) return k;
    }
  return -1;
}

}  // namespace

Errno SGMgrData::makeSpareLogs() {
  StripeGroup* sg = sgP;
  StripeGroupDesc& d = sg->sgDesc;
  {
    ThMutexHolder h(&sg->descMutex);
    beginLogAssignmentM();
  }
  Errno rc = E_OK;
  int made = 0;
  for (; made < MostSpares; made++) {
    int disk = -1;
    {
      ThMutexHolder h(&sg->descMutex);
      const SpareCounts c = countLogs(d);
      const int g = groupNeedingSpares(c);
      if (g < 0) break;
      disk = pickDisk(d, c, [&](int k) { return c.diskGroup[size_t(k)] != g; });
      if (disk < 0) {
        const int lost = diskNeedingSpares(c);
        if (lost < 0) break;
        disk = pickDisk(d, c, [&](int k) { return c.diskGroup[size_t(k)] == g && k != lost; });
      }
      if (disk < 0) {
        const int want = d.defaultMetadataReplicas > 0 ? d.defaultMetadataReplicas : 1;
        if (c.logDisks >= 2 && (want > 1 || c.anyReplicaInF)) rc = E_NO_LOG;
        break;
      }
    }
    int index = -1;
    rc = newLogFile(disk, &index);
    if (rc != E_OK) break;
  }
  TRACE(TRC_FS, 1, TRC_SPARE_LOGS, uint32_t(made), uint32_t(rc));
  endLogAssignment();
  return rc;
}
