// The manager's assignment of log groups to the nodes that mount: a node's
// group is the one of its number that the descriptor lists, or one formed
// of spare log files and, for another node than the manager, of log files
// made for it. One assignment runs at a time; it gives up the descriptor's
// mutex while a file is made and starts over (223) when the log table or
// the descriptor changed meanwhile.

#include <vector>

#include "classes/basic/Console.h"
#include "classes/basic/Trace.h"
#include "stripe/SGLogPlacement.h"
#include "stripe/StripeGroup.h"

Errno (*sgCreateLogFileHook)(StripeGroup* sg, int disk, SGLogData* out) = nullptr;

namespace {

constexpr int WaitLogAssignment = 28681;
// Starts over after changes made meanwhile; each start makes at most the
// group's files, so a bound keeps a table that keeps changing from
// holding the mount forever.
constexpr int MostStarts = 16;
constexpr uint32_t TRC_LOG_FILE_MADE = 0x312B0101u;  // disk, entry, result
constexpr uint32_t TRC_LOG_GROUP_FORMED = 0x312B0102u;  // group, files, result
constexpr uint32_t TRC_LOG_GROUP_UNFIT = 0x312B0103u;   // group, replicas, replicas wanted

bool hasGroup(const StripeGroupDesc& d, int g) {
  for (int i = 0; d.logDataP != nullptr && i < d.nLogDataItems; i++)
    if (d.logDataP[i].logGroupNum == g) return true;
  return false;
}

// The next file of the group under flags: a spare, or a new file on a
// candidate disk when the flags allow one. descMutex held on entry and on
// return; released while a file is made. 223 when the table or the
// descriptor changed while it was released (the new file stays a spare).
Errno addLogFile(SGMgrData* m, uint32_t flags, LogCandidates* c, const std::vector<int>& chosen, int* index) {
  StripeGroup* sg = m->sgP;
  StripeGroupDesc& d = sg->sgDesc;
  const int spare = findSpareLog(d, flags, *c, chosen);
  if (spare >= 0) {
    c->taken(d, int(d.logDataP[spare].da.getDiskNum()) - 1);
    *index = spare;
    return E_OK;
  }
  if (!(flags & LogPlaceCreate)) return E_NO_LOG;
  for (;;) {
    const int disk = c->diskToCreateOn(flags);
    if (disk < 0) return E_NO_LOG;
    const int32_t logVersion = d.logDataVersion;
    const int32_t cfgVersion = d.configVersionNow();
    sg->descMutex.release();
    int made = -1;
    const Errno rc = m->newLogFile(disk, &made);
    sg->descMutex.acquire();
    TRACE(TRC_FS, 1, TRC_LOG_FILE_MADE, uint32_t(disk), uint32_t(made), uint32_t(rc));
    if (rc != E_OK)
      consprintf(stderr, "File system %s: no log file could be made on disk %d: error %d.\n", sg->getFullName(),
                 disk + 1, int(rc));
    if (rc == E_OK) {
      // newLogFile's own change raised each once.
      if (d.logDataVersion != logVersion + 1 || d.configVersionNow() != cfgVersion + 1) return E_CONFIGCHANGE;
      c->taken(d, disk);
      *index = made;
      return E_OK;
    }
    c->failed(disk);
  }
}

}  // namespace

Errno SGMgrData::newLogFile(int disk, int* index) {
  *index = -1;
  StripeGroup* sg = sgP;
  if (sgCreateLogFileHook == nullptr) return E_NO_LOG;
  SGLogData entry{};
  if (Errno rc = sgCreateLogFileHook(sg, disk, &entry)) return rc;
  {
    ThMutexHolder h(&sg->descMutex);
    StripeGroupDesc& d = sg->sgDesc;
    const int n = d.logDataP != nullptr && d.nLogDataItems > 0 ? d.nLogDataItems : 0;
    SGLogData* logs = new (std::nothrow) SGLogData[size_t(n) + 1]();
    // The file stays unlisted: an inode and blocks lost, nothing else.
    if (logs == nullptr) return E_NOMEM;
    for (int i = 0; i < n; i++) logs[i] = d.logDataP[i];
    entry.logGroupNum = -1;
    logs[n] = entry;
    delete[] d.logDataP;
    d.logDataP = logs;
    d.nLogDataItems = n + 1;
    d.logDataVersion++;
    *index = n;
  }
  return sg->writeSGDescAndBcast(0);
}

Errno SGMgrData::formLogGroup(int g, bool spareOnly, RepDiskAddr* da) {
  StripeGroup* sg = sgP;
  StripeGroupDesc& d = sg->sgDesc;
  for (int start = 0; start < MostStarts; start++) {
    std::vector<int> chosen;
    LogCandidates c;
    Errno rc = E_OK;
    bool again = false;
    {
      ThMutexHolder h(&sg->descMutex);
      if (hasGroup(d, g)) {
        *da = constructLogGroupDA(d, g);
        return E_OK;
      }
      rc = c.init(d);
      const int want = d.defaultMetadataReplicas > 0 ? d.defaultMetadataReplicas : 1;
      uint32_t flags = 0;
      while (rc == E_OK && int(chosen.size()) < want && int(chosen.size()) < MAX_REPLICAS) {
        int index = -1;
        const Errno added = addLogFile(this, flags, &c, chosen, &index);
        if (added == E_OK) {
          chosen.push_back(index);
          continue;
        }
        if (added == E_CONFIGCHANGE) {
          again = true;
          break;
        }
        // Files are made only where the maps can be open.
        if (!spareOnly && !(flags & LogPlaceCreate)) {
          flags |= LogPlaceCreate;
          continue;
        }
        if (chosen.size() > 1) break;
        if (!(flags & LogPlaceSameFailureGroup))
          flags |= LogPlaceSameFailureGroup;
        else if (!(flags & LogPlaceSameDisk))
          flags |= LogPlaceSameDisk;
        else if (!(flags & LogPlaceNoMetadata))
          flags |= LogPlaceNoMetadata;
        else if (chosen.empty())
          rc = added;
        else
          break;  // a group of one file beats no log
      }
      if (rc == E_OK && !again) {
        for (int i : chosen) d.logDataP[i].logGroupNum = g;
        if (d.maxLogGroupNum < g) d.maxLogGroupNum = g;
        d.logDataVersion++;
        *da = constructLogGroupDA(d, g);
      }
    }
    if (again) continue;
    TRACE(TRC_FS, 1, TRC_LOG_GROUP_FORMED, uint32_t(g), uint32_t(chosen.size()), uint32_t(rc));
    if (rc != E_OK) return rc;
    return sg->writeSGDescAndBcast(0);
  }
  return E_NO_LOG;
}

void SGMgrData::beginLogAssignmentM() {
  while (logFileAssignmentInProgress) sgP->descUpdateCond.wait(WaitLogAssignment, "Wait for log assignment");
  logFileAssignmentInProgress = true;
}

void SGMgrData::endLogAssignment() {
  ThMutexHolder h(&sgP->descMutex);
  logFileAssignmentInProgress = false;
  sgP->descUpdateCond.broadcast(E_OK);
}

Errno SGMgrData::getLogGroup(NodeAddr node, int32_t* group, RepDiskAddr* da, bool mayCreate) {
  *group = -1;
  *da = RepDiskAddr();
  StripeGroup* sg = sgP;
  const int g = node.nodeNumber();
  if (node.isSpecial() || node.clusterIndex() != 0 || g < 0 || g >= MaxLogGroupNum) return E_NO_LOG;
  const bool forManager = uint32_t(node) == uint32_t(sg->myAddr);
  // The manager's own group first, while spares are left: no file is made
  // for it on its own open, which runs before its maps are open. Here,
  // serving another node, files may be made for it too; without a group
  // of its own the other node still gets one.
  if (!forManager) {
    int32_t own = -1;
    RepDiskAddr ownDA;
    (void)getLogGroup(sg->myAddr, &own, &ownDA, true);
  }
  {
    ThMutexHolder h(&sg->descMutex);
    const StripeGroupDesc& d = sg->sgDesc;
    if (hasGroup(d, g)) {
      *da = constructLogGroupDA(d, g);
      *group = g;
      // A group that no longer fits the disks is still the node's: its log
      // may await replay, which a regrouping of its files would lose.
      if (!logGroupIsOk(d, g) || da->nReplicas != desiredNLogReplicas(d))
        TRACE(TRC_FS, 1, TRC_LOG_GROUP_UNFIT, uint32_t(g), uint32_t(da->nReplicas), uint32_t(desiredNLogReplicas(d)));
      return E_OK;
    }
    beginLogAssignmentM();
  }
  const Errno rc = formLogGroup(g, forManager && !mayCreate, da);
  endLogAssignment();
  if (rc == E_OK) *group = g;
  return rc;
}
