// The cluster state as the dump command prints it: the same cluster seen
// from every node prints the same membership and leader.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/UIDDomain.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/TickTime.h"
#include "tasking/config/ConfigKeys.h"

namespace {

const char* transName(int t) {
  static const char* const names[] = {"--", "jw", "lw", "lj"};
  return t >= 0 && t <= 3 ? names[t] : "??";
}

const char* gpnName(int s) {
  static const char* const names[] = {"-", "j", "J", "l"};
  return s >= 0 && s <= 3 ? names[s] : "?";
}

// The status's name, cut to "unk" for NodeUnknown as the column prints it.
const char* statusColumn(int s) {
  return s == NodeUnknown ? "unk" : enumNameOr(NodeStatusToString(s), "??");
}

bool byClusterThenAddr(const NodeInfo* a, const NodeInfo* b) {
  if (a->clusterId != b->clusterId) return a->clusterId < b->clusterId;
  return a->iaddr.hostOrder() < b->iaddr.hostOrder();
}

// buf must have room for 40 bytes, the limit given to snprintf whatever the caller passes.
// localtime_r fills the caller's own struct, so threads dumping at once do not overwrite each
// other's result.
void localTime(char* buf, uint32_t seconds) {
  const time_t t = time_t(seconds);
  tm parts;
  localtime_r(&t, &parts);
  snprintf(buf, 40, "%4d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
           parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// The use count and the idle time change under SGTableMutex, which a dump
// that the group protocol runs (gpdMutex held) may not take: they are read as
// they stand.
__attribute__((no_sanitize("thread"))) void useState(const int32_t& count,
                                                     const HiResTime& since, int32_t* countOut,
                                                     HiResTime* sinceOut) {
  *countOut = count;
  *sinceOut = since;
}

}  // namespace

// groupHeld is the configuration whose gpdMutex the caller already holds, or null if it holds
// none. Empty table slots are skipped.
void ClusterConfiguration::DumpAll(const ClusterConfiguration* groupHeld) {
  dprintf("nClusters %d\n", nClusters.load());
  for (int i = 0; i < nClusters; i++)
    if (ClusterTablePP[i] != nullptr) ClusterTablePP[i]->dump(groupHeld);
}

// Takes no lock itself: dumpNodes calls it with ccMutex held.
void ClusterConfiguration::dumpNode(const NodeInfo* ni) {
  char ip[IPADDR_STRLEN];
  // Upper or lower case tells new from established quorum nodes: Q is new with quorum, n new
  // without, q established with quorum, and '-' neither.
  const char q = ni->newNode ? (ni->quorum ? 'Q' : 'n') : (ni->quorum ? 'q' : '-');
  // A provisional or special address has no failure count to show and prints -1.
  const int fc = ni->naddr.isProvisional() || ni->naddr.isSpecial() ? -1 : int(ni->failureCount);
  dprintf("%4d %5d %-14.14s %-14s %c%c%c %2s %1s %6s %6u %4d %3d ", ni->nodeNumber.load(),
          ni->naddr.nodeNumber(), ni->name, IpAddr::tostring(ni->iaddr, ip), q,
          ni->manager ? 'm' : '-', ni->local ? 'l' : '-', transName(ni->gpnTrans),
          gpnName(ni->gpnStatus), statusColumn(ni->status), ni->joinSeqNo, fc, ni->nSGsManaged);
  if (iAmGroupLeader) {
    char lease[64];
    dprintf(" %s", MyLeaseState::sdump(ni->leaseState, lease));
  }
  // Bounded by the array size as well as by xcount, so a wrong count cannot run past xaddrs. The
  // ip buffer can be reused because each address is printed before the next overwrites it.
  for (int i = 0; i < ni->xcount && i < MAX_XADDRS; i++)
    dprintf(" %s", IpAddr::tostring(ni->xaddrs[i], ip));
  // Zero seconds means no failure is recorded; without the test the row would end in a date at the
  // epoch.
  if (ni->failureTime.seconds != 0) {
    char t[40];
    localTime(t, ni->failureTime.seconds);
    dprintf(" %s", t);
  }
  dprintf("\n");
}

namespace {

// Identity, use, domain, cipher list and the UID domain.
void dumpIdentity(ClusterConfiguration& cc) {
  char b1[64];
  dprintf("\nCluster Configuration [%d] \"%s\": Type: '%s' id %016llX\n", cc.clusterIndex,
          cc.clusterName, cluster_typeToString(cfgValues.clusterType),
          (unsigned long long)cc.clusterId);
  char since[40];
  int32_t uses = 0;
  HiResTime unused;
  // Copied once, so that the tests below and the printed text work on the same values even if the
  // originals change meanwhile.
  useState(cc.ccUseCount, cc.unusedSince, &uses, &unused);
  // Zero and realNever are markers rather than dates, so they are caught before localTime would
  // turn them into a misleading one.
  if (unused.seconds == 0 && unused.nanoseconds == 0)
    snprintf(since, sizeof since, "(zero-time)");
  else if (unused.seconds == realNever.seconds)
    snprintf(since, sizeof since, "(never)");
  else
    localTime(since, unused.seconds);
  dprintf("ccUseCount %d unused since %s contactListRefreshMethod %d\n", uses, since,
          cc.contactListRefreshMethod);
  dprintf("Domain %s, myAddr %d %s, cipherList %s\n", cc.domainKnown ? cc.domain : "?",
          cc.myAddr.nodeNumber(), cc.myAddr.tostring(b1),
          cc.cipherList != nullptr ? cc.cipherList : "EMPTY");
  dprintf("UID domain 0x%lX (0x%lX)", (unsigned long)cc.uidDomain, (unsigned long)cc.uidDomain);
  if (cc.uidDomain != nullptr) {
    dprintf("\n");
    cc.uidDomain->dump(0);
  } else {
    dprintf(" (not initialized)\n");
  }
}

// The counts and one line per node, this cluster's first, then each other
// cluster's. Takes ccMutex.
void dumpNodes(ClusterConfiguration& cc) {
  ThMutexHolder h(&cc.ccMutex);
  // m counts the new quorum nodes, which nQuorumNodes leaves out. With nQuorumNodes 3 and m 1 the
  // total line says 4 core nodes, and the two lines after it split them into 3 and 1.
  int m = 0;
  for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next)
    if (ni->newNode && ni->quorum) m++;
  dprintf("No of nodes: %d total, %d local, %d core nodes.\n", cc.nNodes, cc.nLocalNodes.load(),
          cc.nQuorumNodes + m);
  if (m > 0) {
    dprintf("    - %d node%s (used in quorum calculation)\n", cc.nQuorumNodes.load(),
            cc.nQuorumNodes == 1 ? "" : "s");
    dprintf("    - %d new node%s (not used in quorum calculation)\n", m, m == 1 ? "" : "s");
  }
  std::vector<NodeInfo*> nodes;
  for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) {
    // Tested before the push: with nNodes 3, a fourth record prints the message, and the three
    // already collected are still listed.
    if (int(nodes.size()) >= cc.nNodes) {
      dprintf("  (corrupted NodeInfo list!)\n");
      break;
    }
    nodes.push_back(ni);
  }
  // Only the pointers are sorted; the links of nodeList stay as they are.
  std::sort(nodes.begin(), nodes.end(), byClusterThenAddr);
  if (cc.iAmGroupLeader) {
    dprintf(" node  idx host name      ip address     fnc tr g status  join fail SGs "
            "-lease-renewals-- --heartbeats-- other ip addrs\n");
    dprintf(" ---- ---- -------------- -------------- --- -- - ------ ------ ---- --- "
            "-------------------------------- --------------\n");
  } else {
    dprintf(" node  idx host name      ip address     fnc tr g status  join fail SGs other ip addrs\n");
    dprintf(" ---- ---- -------------- -------------- --- -- - ------ ------ ---- --- --------------\n");
  }
  for (NodeInfo* ni : nodes)
    if (ni->clusterId == cc.clusterId) cc.dumpNode(ni);
  // Starting from this cluster's id, which the loop skips, gives the first foreign node a heading.
  // With own id 7 and sorted ids 5, 5, 7, 9, headings appear once for 5 and once for 9.
  uint64_t shown = cc.clusterId;
  for (NodeInfo* ni : nodes) {
    if (ni->clusterId == cc.clusterId) continue;
    if (ni->clusterId != shown) {
      dprintf("(cluster %016llX)\n", (unsigned long long)ni->clusterId);
      shown = ni->clusterId;
    }
    cc.dumpNode(ni);
  }
  dprintf("\n");
}

// The clock, the leader and the configuration manager.
void dumpRoles(ClusterConfiguration& cc) {
  char b1[64], b2[64];
  // Falls back to 0.01 rather than divide by zero while the tick rate is unset. At 100 ticks a
  // second, tick 12345 prints as 123.45.
  const double perTick = TickTime::ticksPerSecond > 0 ? 1.0 / TickTime::ticksPerSecond : 0.01;
  const double nowTicks = double(TickTime::now().value) * perTick;
  char t[40];
  localTime(t, HiResTime::now().seconds);
  dprintf("Current clock tick (seconds since boot): %.2f (resolution %.3f) = %s\n\n", nowTicks,
          perTick, t);
  // Loaded once, so the address and the this/other verdict describe the same leader.
  const NodeAddr leader = cc.groupLeader.load();
  dprintf("Groupleader %s 0x%08X (%s node)\n", leader.tostring(b1), uint32_t(leader),
          leader == cc.myAddr ? "this" : "other");
  int32_t ops;
  {
    ThMutexHolder m(&cc.mgrMutex);  // the manager table's count changes under it
    ops = cc.pendingOps;
  }
  if (cc.cfgMgr == NODE_NONE || cc.cfgMgr == 0xFFFFFFFEu)
    dprintf("No configuration manager; pendingOps %d\n", ops);
  else
    dprintf("Cluster configuration manager is %s (%s node); pendingOps %d\n",
            cc.getNodeString(cc.cfgMgr, b2), cc.isCfgMgr() ? "this" : "other", ops);
}

// The group, election and lease state.
void dumpGroup(ClusterConfiguration& cc, const ClusterConfiguration* groupHeld) {
  char eb[32];
  const BallotNum elected = cc.electState.getGid();
  // The group and lease state change under gpdMutex, and the lease dump
  // walks the renewal list. A hook of another configuration's group
  // protocol takes this one's only if it is free, so that two hooks never
  // wait for each other.
  bool taken = false;
  if (groupHeld == nullptr) {
    cc.gpdMutex.acquire();
    taken = true;
  } else if (groupHeld != &cc) {
    taken = cc.gpdMutex.tryAcquire() != 0;
  }
  // locked means the fields may be read, taken that this function must release. When the caller
  // holds this cluster's gpdMutex only locked is true, and releasing here would drop the caller's
  // lock.
  const bool locked = taken || groupHeld == &cc;
  if (locked) {
    dprintf("gid %08x:%08x elect %s seq %u pendingSeq %u, %s phase %d, %sjoined\n", cc.gid[0],
            cc.gid[1], elected.tostring(eb), cc.seq.load(), cc.pendingSeq,
            enumNameOr(gpdStatusToString(cc.gpdStatus), "??"), cc.phase, cc.joined ? "" : "not yet ");
    if (const int32_t q = cc.quorumOverride.load(); q > 0) dprintf("quorum override %d\n", q);
  } else {
    dprintf("group state busy\n");
  }
  // Printed even when the group state is busy, unlike the lease state below.
  cc.electState.dump();
  if (cc.leaseState != nullptr && locked) {
    cc.leaseState->dump(cc.iAmGroupLeader, TickTime::now());
    if (cc.leaseState->leasingSuspended) dprintf("leasing is suspended\n");
  }
  if (taken) cc.gpdMutex.release();
}

}  // namespace

// dumpNodes and dumpRoles release ccMutex and mgrMutex before dumpGroup acquires gpdMutex. A group
// protocol hook arrives with gpdMutex held and then takes those two, so holding either while
// waiting for gpdMutex would reverse the order and could deadlock.
void ClusterConfiguration::dump(const ClusterConfiguration* groupHeld) {
  dumpIdentity(*this);
  dumpNodes(*this);
  dumpRoles(*this);
  dumpGroup(*this, groupHeld);
  // The field is a plain uint32_t, so atomic_ref makes this one read atomic without a lock.
  dprintf("ccPyxolonExport %s\n",
          std::atomic_ref<uint32_t>(ccPyxolonExport).load() != 0 ? "yes" : "no");
  dumpHungThreads();
  dumpSGInfo();
}
