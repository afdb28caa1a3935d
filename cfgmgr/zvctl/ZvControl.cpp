/*
 * Answers the control command by turning a subcommand into a read, a live change or a call on the
 * cluster link. runZVControl opens the dump output on the caller's descriptor and dispatch picks
 * the work. Reads pass through valueText, which formats a key by its kind; changes pass through
 * setOne, which stores a plain key directly and gives a special one to applySpecial. There the
 * kernel, the cluster link, a hook or the DMAPI ticks have to follow the new value. zvctlInit
 * computes the first ticks from cfgValues, so the configuration must be loaded before it runs.
 */
#include "cfgmgr/zvctl/ZvControl.h"

#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfgmgr/cmdconn/CmdLinks.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdproto/CmdCodes.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/TraceCommand.h"
#include "classes/basic/Trace.h"
#include "tasking/config/ConfigFile.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/linux/kxCalls.h"
#include "nsd/NsdClient.h"
#include "tasking/segment/SharedSegment.h"

// Starts with null members, which is why the callers test a hook before using it.
ZvctlHooks zvctlHooks{};

namespace {

constexpr int MsgSet = 18;
constexpr size_t WordMax = 31;       // longest subcommand and first argument
constexpr size_t ShowNameMax = 63;
constexpr size_t SetNameMax = 31;
// Lower bound of a live change to mmapKprocs, used in place of the key's own k.min.
constexpr int LiveMmapKprocsMin = 2;
constexpr int MaxDeallocPrefetch = 16;
// Subtracted from the configured priority to get the nice value: 60 gives 0 and 40 gives -20.
constexpr int PriorityBase = 60;
constexpr int MmapSetKprocs = 3;

constexpr const char* UsageText =
    "Usage: zvctl {showCfgValue var | setCfgValue var val [var val ...] | quorumState [-q]} \n";

// Keys of the configuration file that showConfig does not show.
const char* const notShown[] = {
    "subnets",          "cipherList",          "kwenqld",           "usekqsecurity",
    "opensslLibName",   "minQuorumNodes",      "joinTimeout",       "sendTimeout",
    "pingPeriod",       "totalPingTimeout",    "minMissedPingTimeout",
    "maxMissedPingTimeout", "group",           "recgroup",          "logdir",
    "usesinglenodequorum", "twonodeshutdowndelay", "usessafence",   "worker2threads",
    "trace",            "trigger",             "minpagepool",       "autoload",
    "mallocsize",
};

// Indexed by DmapiTimeout. Filled by zvctlInit and then one entry at a time by
// recomputeDmapiTicks, so dmapiTicks gives zeros before start-up has run.
DmapiTicks ticks[3] = {};

std::string lower(const char* s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// Cheap filter ahead of the table lookup. An empty name yields 0 and fails here too, so callers
// need no separate test for it.
bool letterInRange(const char* name) {
  const int c = tolower(static_cast<unsigned char>(name[0]));
  return c >= 'a' && c <= 'w';
}

bool isShown(const ConfigKey& k) {
  for (const char* n : notShown)
    if (strcasecmp(n, k.name) == 0) return false;
  return true;
}

// A key with hdr of 0 or more has its value in a header word and not in storage; reading storage
// for such a key would miss the value in use.
int32_t int32Value(const ConfigKey& k) {
  return k.hdr >= 0 ? cfgHeaderWord(static_cast<CfgHeaderWord>(k.hdr))
                    : liveLoad(static_cast<const int32_t*>(k.storage));
}

// The value of k as showConfig and dumpConfig print it, without a newline.
std::string valueText(const ConfigKey& k) {
  char buf[512];
  const std::string n = lower(k.name);
  // These names are answered before the switch because their text does not come from the key's
  // storage. dmapiEnable reads the shared segment, and gives 1 while no segment is attached.
  if (n == "comm_protocol") return "TCP";
  if (n == "multinode") return "1";
  if (n == "dmapienable") {
    const Shared* s = SharedSegmentBase;
    snprintf(buf, sizeof buf, "%d", s != nullptr ? s->EnableDmapi : 1);
    return buf;
  }
  switch (k.kind) {
    case ConfigKind::Int:
    case ConfigKind::StatCache:
    case ConfigKind::Bool:
    case ConfigKind::NotifyMethod:
      snprintf(buf, sizeof buf, "%d", int32Value(k));
      return buf;
    case ConfigKind::Int64:
      snprintf(buf, sizeof buf, "%lld",
               static_cast<long long>(liveLoad(static_cast<const int64_t*>(k.storage))));
      return buf;
    case ConfigKind::UInt64:
      snprintf(buf, sizeof buf, "%llu",
               static_cast<unsigned long long>(liveLoad(static_cast<const uint64_t*>(k.storage))));
      return buf;
    case ConfigKind::String:
    case ConfigKind::EnvVar:
      return *static_cast<std::string*>(k.storage);
    case ConfigKind::DiskList:
      return static_cast<const LiveText*>(k.storage)->get();
    case ConfigKind::Address: {
      char text[IPADDR_STRLEN];
      return IpAddr::tostring(*static_cast<IpAddr*>(k.storage), text);
    }
    case ConfigKind::ClusterType:
      return cluster_typeToString(int32Value(k));
    case ConfigKind::BoolOrDir:
      snprintf(buf, sizeof buf, "%d %s", liveLoad(static_cast<const int32_t*>(k.storage)),
               static_cast<const LiveText*>(k.storage2)->get().c_str());
      return buf;
    case ConfigKind::BoolOrMeta:
      // The third state of such a key is stored as 2 and shown as the word that sets it; 0 and 1
      // are printed as numbers.
      if (int32Value(k) == 2) return "meta";
      snprintf(buf, sizeof buf, "%d", int32Value(k));
      return buf;
    case ConfigKind::PinMaster:
      snprintf(buf, sizeof buf, "stack:%dK data:%dK", cfgHeaderWord(CfgHdrPinStackKB),
               cfgHeaderWord(CfgHdrPinDataKB));
      return buf;
    case ConfigKind::Trace:
    case ConfigKind::Trigger:
    case ConfigKind::DmapiEnable:
    case ConfigKind::Ignored:
      // These kinds have no single value to print and give an empty string, as dumpConfig also
      // does for a label missing from the table.
      break;
  }
  return "";
}

Errno unknownName(int fd, const char* name) {
  cprintf(fd, MsgSet, 29, "Unknown config name: %s\n", name);
  return E_INVAL;
}

Errno cannotSet(int fd, const char* name) {
  cprintf(fd, MsgSet, 27, "%s cannot be set dynamically.\n", name);
  return E_INVAL;
}

// Expects the lower-case name, and must run after the new value is in cfgValues because it reads
// the seconds from there. Other names leave the ticks alone.
void recomputeDmapiTicks(const std::string& n) {
  if (n == "dmapieventtimeout")
    ticks[DmapiEventTimeout] = computeDmapiTicks(DmapiEventTimeout, cfgValues.dmapiEventTimeout);
  else if (n == "dmapisessionfailuretimeout")
    ticks[DmapiSessionFailureTimeout] =
        computeDmapiTicks(DmapiSessionFailureTimeout, cfgValues.dmapiSessionFailureTimeout);
  else if (n == "dmapimounttimeout")
    ticks[DmapiMountTimeout] = computeDmapiTicks(DmapiMountTimeout, cfgValues.dmapiMountTimeout);
}

Errno propagate(int fd, const char* name, CmdPropagated what, int value) {
  // The local value is already stored at this point, so an error reports that the cluster was not
  // told and does not undo the local change.
  const Errno rc = cmdClusterLink().propagate(what, value);
  if (rc != E_OK && what == CmdPropagated::MaxFeatureLevelAllowed)
    cprintf(fd, MsgSet, 38, "error propagating %s. \n", name);
  return rc;
}

// A key whose live change does more than store the value.
Errno applySpecial(int fd, const ConfigKey& k, const char* name, const char* value) {
  const std::string n = lower(k.name);
  if (n == "priority") {
    // Kept so that the setting can go back if the system refuses the new priority; otherwise the
    // shown value would differ from the one in force. PRIO_PGRP with 0 means the caller's own
    // process group.
    const int32_t previous = cfgValues.priority;
    applyConfigKey(k, value);
    if (setpriority(PRIO_PGRP, 0, cfgValues.priority - PriorityBase) != 0) {
      cfgValues.priority = previous;
      return -1;
    }
    return E_OK;
  }
  if (n == "mmapkprocs") {
    getValue(cfgValues.mmapKprocs.raw(), value, k.name, LiveMmapKprocsMin, k.max);
    // Storing the number alone would not reach the kernel side, so it is passed on after getValue
    // has written it.
    kxMmapControl(MmapSetKprocs, cfgValues.mmapKprocs);
    return E_OK;
  }
  if (n == "syncinterval") {
    const int32_t previous = cfgValues.syncInterval;
    applyConfigKey(k, value);
    // The watchdog is started only on the step from 0 to a positive interval. Changing 30 to 10
    // starts nothing, and neither does setting 0. The previous value must therefore be read before
    // applyConfigKey overwrites it.
    if (previous == 0 && cfgValues.syncInterval > 0 && zvctlHooks.syncWatchdogStart != nullptr)
      return zvctlHooks.syncWatchdogStart();
    return E_OK;
  }
  if (n == "maxinodedeallocprefetch") {
    // The upper bound depends on another setting: with a history of 10 the limit is 10, with a
    // history of 50 it is 16. A later change of the history does not revisit the value stored
    // here.
    getValue(cfgValues.maxInodeDeallocPrefetch.raw(), value, k.name, k.min,
             std::min(cfgValues.maxInodeDeallocHistory.load(), MaxDeallocPrefetch));
    return E_OK;
  }
  if (k.kind == ConfigKind::BoolOrMeta) {
    // Only a trial parse; flag is discarded. It lets text that is neither "meta" nor a boolean be
    // refused before applyConfigKey touches the stored value.
    int32_t flag = 0;
    if (strcasecmp(value, "meta") != 0 && !isBooleanOrString(value, &flag))
      return unknownName(fd, name);
    applyConfigKey(k, value);
    return E_OK;
  }
  if (k.kind == ConfigKind::DiskList) {
    // A new list only while disk quorum is in use; switching it off is not
    // a change the running cluster can take.
    if (!cfgValues.diskQuorum || strcasecmp(value, "no") == 0 || *value == '\0')
      return cannotSet(fd, name);
    // The list is stored before the link is told of the change, and the link's code becomes the
    // result of the command.
    applyConfigKey(k, value);
    return cmdClusterLink().diskQuorumChange();
  }
  // Common path of the remaining special keys: the value is stored first because the propagated
  // numbers and the ticks below are read back from cfgValues.
  applyConfigKey(k, value);
  if (n == "maxfeaturelevelallowed")
    return propagate(fd, name, CmdPropagated::MaxFeatureLevelAllowed,
                     cfgValues.maxFeatureLevelAllowed);
  if (n == "wait4rqld") return propagate(fd, name, CmdPropagated::Wait4RQLD, cfgValues.wait4RQLD);
  if (n == "usedisklease")
    return propagate(fd, name, CmdPropagated::UseDiskLease, cfgValues.useDiskLease);
  recomputeDmapiTicks(n);
  return E_OK;
}

// Sets one pair, with the key's live class deciding the outcome. The length and first-letter tests
// come before the lookup, and a key of class None is reported just like a name that is not in the
// table.
Errno setOne(int fd, const char* name, const char* value) {
  if (strlen(name) > SetNameMax || !letterInRange(name)) return unknownName(fd, name);
  const ConfigKey* k = findConfigKey(name);
  if (k == nullptr) return unknownName(fd, name);
  switch (k->live) {
    case ConfigLive::None:
      return unknownName(fd, name);
    case ConfigLive::No:
      return cannotSet(fd, name);
    case ConfigLive::Pool:
      cprintf(fd, MsgSet, 30, "%s must be set using zvchpool command.\n", name);
      return E_INVAL;
    case ConfigLive::Yes:
      applyConfigKey(*k, value);
      return E_OK;
    case ConfigLive::Special:
      return applySpecial(fd, *k, name, value);
  }
  return E_INVAL;
}

// Prints the quorum line unless the first argument is "-q", but returns the same code either way,
// so a script can rely on the code alone. Not joined gives E_NO_QUORUM; joined but not yet
// accepting requests, or without a shared segment, gives E_AGAIN. Without disk quorum, a quorum of
// 2 with 3 of 5 nodes joined prints "2:3:5:Active".
Errno quorumState(const char* first) {
  const CmdQuorumReport r = cmdClusterLink().quorumReport();
  const char* state = r.joined ? "Active" : "Initial";
  if (first == nullptr || strcmp(first, "-q") != 0) {
    if (r.diskQuorum)
      dprintf("1*:%d:%d:%s\n", r.joinedQuorumNodes, r.nodes, state);
    else
      dprintf("%d:%d:%d:%s\n", r.quorum, r.joinedQuorumNodes, r.nodes, state);
  }
  if (!r.joined) return E_NO_QUORUM;
  const Shared* s = SharedSegmentBase;
  const bool accepting =
      s != nullptr && __atomic_load_n(&s->acceptingRequests, __ATOMIC_RELAXED) == 1;
  return accepting ? E_OK : E_AGAIN;
}

// Expects sub in lower case. A known word with too few arguments fails its condition, falls
// through to the end and gets the usage text with E_INVAL. Names and values are taken from argv
// and not from first, because first may have been lowered and a value's case can matter.
Errno dispatch(int fd, const std::string& sub, const char* first, int argc, char** argv) {
  if (sub == "quorumstate") return quorumState(first);
  if (sub == "clusternodeinfo") return cmdClusterLink().printClusterNodeInfo();
  if (sub == "showcfgvalue" && argc >= 3) return showConfig(argv[2]);
  if (sub == "setcfgvalue" && argc >= 3) return setConfig(fd, argc, argv);
  if (sub == "rereadnodelist") {
    cmdClusterLink().rereadNodeList();
    return E_OK;
  }
  if (sub == "rereadcontactnodes" && argc >= 3) {
    cmdClusterLink().rereadContactNodes(argv[2]);
    return E_OK;
  }
  if (sub == "rereadnsd") return nsdReReadConfig();
  // The count must be exactly 5: the command, the subcommand and the three arguments that the hook
  // receives from argv + 2.
  if (sub == "uidinvalidate" && argc == 5)
    return zvctlHooks.uidInvalidate != nullptr ? zvctlHooks.uidInvalidate(fd, 3, argv + 2) : E_OK;
  // No cache of file-system options: nothing to reset.
  if (sub == "resetefoptions") return E_OK;
  cprintText(fd, MsgSet, 31, UsageText);
  return E_INVAL;
}

}  // namespace

// Splits a time-out into periods: the period is a fraction of the seconds held within the rule's
// limits, and the count is rounded up so that the ticks cover the whole time. An event time-out of
// 22 gives 22 / 5 = 4 as period and (22 + 3) / 4 + 1 = 7 as count.
DmapiTicks computeDmapiTicks(DmapiTimeout which, int seconds) {
  struct Rule {
    int divisor, minPeriod, maxPeriod, countExtra, nonePeriod;
  };
  // Rows follow the order of DmapiTimeout, which indexes them; a new enumerator needs its row at
  // the same place.
  static const Rule rules[] = {{5, 1, 10000, 1, -1}, {2, 1, 60, 1, -1}, {10, 1, 10, 0, 5}};
  const Rule& r = rules[which];
  // A negative time-out has count -1. Only the mount time-out keeps a real period for it, 5; the
  // other two get -1.
  if (seconds < 0) return DmapiTicks{-1, r.nonePeriod};
  if (seconds == 0) return DmapiTicks{0, -1};
  // The lower limit of 1 also keeps the division below from dividing by zero: 3 seconds / 5 is 0
  // and becomes 1. At the upper end a mount time-out of 300 gives 30, cut to 10, hence 30 ticks.
  const int period = std::clamp(seconds / r.divisor, r.minPeriod, r.maxPeriod);
  return DmapiTicks{(seconds + period - 1) / period + r.countExtra, period};
}

DmapiTicks dmapiTicks(DmapiTimeout which) { return ticks[which]; }

// Accepts names of up to 63 characters, where setOne stops at 31. A key on the notShown list gets
// the same E_INVAL as an unknown one, with no message. The dump output must already be open, as
// runZVControl does before dispatch.
Errno showConfig(const char* name) {
  if (strlen(name) > ShowNameMax || !letterInRange(name)) return E_INVAL;
  const ConfigKey* k = findConfigKey(name);
  if (k == nullptr || !isShown(*k)) return E_INVAL;
  dprintf("%s\n", valueText(*k).c_str());
  return E_OK;
}

// Pairs take effect one by one, with no rollback. A refused pair does not stop the later ones, and
// a success after it does not clear the code. For "a 1 b" the pair a is applied before b is
// refused for lack of a value.
Errno setConfig(int fd, int argc, char** argv) {
  Errno rc = E_OK;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) {
      cprintf(fd, MsgSet, 28, "%s must have a value.\n", argv[i]);
      return E_INVAL;
    }
    if (Errno one = setOne(fd, argv[i], argv[i + 1])) rc = one;
  }
  return rc;
}

// Takes its order from labels and does not consult notShown, so pingPeriod, for one, is printed
// here though showConfig refuses it.
void dumpConfig() {
  static const char* const labels[] = {
      "pagepool", "stealHistLen", "prefetchPct", "hotListPct", "maxBufferDescs",
      "maxFilesToCache", "maxStatCache", "statCacheDirPct", "maxDiskAddrBuffs", "sharedMemLimit",
      "tokenMemLimit", "maxAllocPctToCache", "autoSgLoadBalance", "multinode", "zvcTcpPort",
      "listenOnAllInterfaces", "zvcWorkerPool", "zvcPrimary", "socketRcvBufferSize",
      "socketSndBufferSize", "asyncSocketNotify", "allowRemoteConnections",
      "allowDummyConnections", "opensslLibName", "cipherList", "nsdBufSpace",
      "nsdThreadsPerDisk", "nsdMinWorkerThreads", "nsdMaxWorkerThreads", "tiebreakerdisks",
      "useDiskLease", "leaseDuration", "leaseRecoveryWait", "leaseDMSTimeout", "pingPeriod",
      "totalPingTimeout", "minMissedPingTimeout", "maxMissedPingTimeout", "wait4RQLD",
      "comm_protocol", "clusterType", "clusterName", "clusterId", "uidDomain", "crashdump",
      "dataStructureDump", "dataStructureDumpOnSGPanic", "assertOnStructureError",
      "unmountOnDiskFail", "writeAllDescReplicas", "maxMBpS", "prefetchThreads",
      "worker1Threads", "worker3Threads", "maxFileCleaners", "flushedDataTarget",
      "flushedInodeTarget", "maxBackgroundDeletionThreads", "maxDataShipPoolSize",
      "prefetchTimeout", "pctTokenMgrStorageUse", "maxFcntlRangesPerFile",
      "eventsExporterTcpPort", "eeWatchDogInterval", "eeWatchDogHungThreadCutoff", "priority",
      "pindaemon", "pinmaster", "watchdogtimeout", "maxInodeDeallocHistory",
      "maxInodeDeallocPrefetch", "takeovertimeout", "maxblocksize", "writebehindThreshhold",
      "seqDiscardThreshhold", "syncInterval", "dmapiEnable", "dmapiWorkerThreads",
      "dmapiEventBuffers", "dmapiEventTimeout", "dmapiSessionFailureTimeout",
      "dmapiMountTimeout", "PyxolonLease", "PyxolonLeaseLong", "mmapKprocs",
      "IgnoreReplicaSpaceOnStat", "enableTreeBasedQuotas", "enableUIDremap",
      "enableStatUIDremap", "uidExpiration", "maxFeatureLevelAllowed", "envVar",
      "maxSGDescIOBufSize", "lockTableVersion",
  };
  for (const char* label : labels) {
    const ConfigKey* k = findConfigKey(label);
    const std::string value = k != nullptr ? valueText(*k) : "";
    if (strcmp(label, "nsdBufSpace") == 0)
      dprintf("  nsdBufSpace(%% of PagePool)  %s\n", value.c_str());
    else
      dprintf("  %s %s\n", label, value.c_str());
  }
  dprintf("  trace levels: (tracing is %s)\n", "on");
  // The name table may end before TRC_NCLASSES, so a null name stops the loop too.
  for (int c = 0; c < TRC_NCLASSES && TraceNamesP[c].name != nullptr; c++)
    dprintf("    %12s : %2d   (%s)\n", TraceNamesP[c].name, TraceFlagsP[c],
            TraceNamesP[c].description);
}

Errno runZVControl(CmdCall& call) {
  const int fd = *call.fdP;
  // Without a subcommand the user is shown what the command takes.
  if (call.argc < 2) {
    cprintText(fd, MsgSet, 31, UsageText);
    return E_INVAL;
  }
  if (strlen(call.argv[1]) > WordMax) return E_INVAL;
  const std::string sub = lower(call.argv[1]);
  std::string firstLower;
  const char* first = nullptr;
  // Only a short first argument is lowered; a longer one is passed on as typed. The lowered text
  // lives in firstLower, which must outlast dispatch because first points into it.
  if (call.argc >= 3 && strlen(call.argv[2]) <= WordMax) {
    firstLower = lower(call.argv[2]);
    first = firstLower.c_str();
  } else if (call.argc >= 3) {
    first = call.argv[2];
  }
  // From here on the dump output belongs to this call. Keep dispatch as the single step between
  // opening and dprintfTerm, since an early return would leave the output open on the caller's
  // descriptor.
  if (Errno rc = dprintfInit(fd)) return rc;
  const Errno rc = dispatch(fd, sub, first, call.argc, call.argv);
  dprintfTerm();
  return rc;
}

void zvctlInit() {
  registerCmdHandler(CmdCodeControl, runZVControl);
  // Relies on the three enumerators being consecutive from 0, as the loop both casts w to the enum
  // and uses it as the index.
  for (int w = DmapiEventTimeout; w <= DmapiMountTimeout; w++) {
    const DmapiTimeout which = static_cast<DmapiTimeout>(w);
    const int v = which == DmapiEventTimeout          ? cfgValues.dmapiEventTimeout
                  : which == DmapiSessionFailureTimeout ? cfgValues.dmapiSessionFailureTimeout
                                                        : cfgValues.dmapiMountTimeout;
    ticks[w] = computeDmapiTicks(which, v);
  }
}
