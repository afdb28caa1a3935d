/*
 * Holds the configured values, the table that describes their keys, and the code that turns a
 * key's text into a stored value. A caller finds a row with findConfigKey and hands it to
 * applyConfigKey, which switches on the row's kind, has the parser's helpers check the text, and
 * writes through the row's untyped storage pointers. Rows for shared-header values carry an index
 * instead of a pointer and go through hdrWhere, which cfgBindHeaderWord can redirect while the
 * table stays constant. configReset walks the same rows to restore defaults, and runs once during
 * static initialization so that values are set before a file is read.
 */
#include "tasking/config/ConfigKeys.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "classes/basic/Console.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/TraceCommand.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/config/ConfigFile.h"

// Must stay above defaultsSet: objects in one source file are initialized in order of definition,
// so the strings in here are constructed before configReset assigns to them.
ConfigValues cfgValues;

namespace {

// Private copies, used for a header word until it is bound and again after it is unbound.
int32_t hdrLocal[CfgHdrCount];
// Where each header word is: its private copy, or its word in the segment.
// Read and written by any thread, as the words themselves are.
int32_t* hdrWhere[CfgHdrCount] = {
    &hdrLocal[0], &hdrLocal[1], &hdrLocal[2], &hdrLocal[3], &hdrLocal[4],  &hdrLocal[5],
    &hdrLocal[6], &hdrLocal[7], &hdrLocal[8], &hdrLocal[9], &hdrLocal[10],
};
// The pointer list above is written out by hand. A word added to the enum without an entry there
// would get a null pointer, which hdrWord would return and its callers would dereference.
static_assert(CfgHdrCount == 11, "one private word per header word");

// Bounds for keys with no range narrower than their type, such as watchdogtimeout.
constexpr int64_t I32MIN = INT32_MIN, I32MAX = INT32_MAX;
constexpr int64_t I64MAX = INT64_MAX;
// The page pool must fit the address range reserved for it.
constexpr int64_t kPagePoolMax = static_cast<int64_t>(kAddrMap.pagePool.size);
// A TCP port: anything else would be cut to 16 bits by the socket calls.
constexpr int64_t kPortMin = 1, kPortMax = 65535;
// Units differ: the default is already in KiB (4096 is 4 MiB) and is stored as it stands, while
// the two bounds are in bytes (64 KiB to 128 MiB) because they are compared with the text's number
// before it is divided by 1024.
constexpr int64_t kPinDataDefaultKB = 4096, kPinDataMin = 65536, kPinDataMax = 134217728;
constexpr const char* kDefaultSslNames = "libssl.so:libssl.so.3:libssl.so.0:libssl.so.4";

using K = ConfigKind;
using L = ConfigLive;
// Short name for the table below. cfgValues has static storage, so the addresses taken through
// this reference can be constants.
constexpr ConfigValues& v = cfgValues;

// Base of the row builders: it fills the fields by position, so a change to the order of
// ConfigKey's members must be repeated here. The optional features start switched off (no header
// word, no noneAbove limit, no borrowed maximum, no given flag, no second target), and the
// wrappers below switch them on in a copy.
constexpr ConfigKey row(const char* name, K kind, int pass, L live, int64_t def, int64_t min,
                        int64_t max, void* storage) {
  return ConfigKey{name, kind, static_cast<int8_t>(pass), live, def, nullptr, min, max, storage,
                   -1, 0, nullptr, nullptr, nullptr};
}
// The bounds apply to text from the file, not to the default. maxBufferDescs, for example, accepts
// 512 to 1000000 yet defaults to -1, which marks it as not given.
constexpr ConfigKey i32(const char* name, int pass, L live, int64_t def, int64_t min, int64_t max,
                        int32_t* p) {
  return row(name, K::Int, pass, live, def, min, max, p);
}
// Clears the storage pointer because a header word can move. int32Target looks up the current
// place at each use, so a row needs no change when its word is bound.
constexpr ConfigKey hdr(ConfigKey k, CfgHeaderWord w) {
  k.storage = nullptr;
  k.hdr = static_cast<int8_t>(w);
  return k;
}
constexpr ConfigKey boolean(const char* name, int pass, L live, int64_t def, int32_t* p) {
  return row(name, K::Bool, pass, live, def, 0, 1, p);
}
// Keeps only the pointer to the default text, so it must outlive the table; the rows pass string
// literals or constants.
constexpr ConfigKey text(const char* name, int pass, L live, const char* def, std::string* p) {
  ConfigKey k = row(name, K::String, pass, live, 0, 0, 0, p);
  k.defText = def;
  return k;
}
// The name is still found by findConfigKey, so a file that has it is not treated as having an
// unknown key, but applying it stores nothing.
constexpr ConfigKey ignored(const char* name, L live) {
  return row(name, K::Ignored, 0, live, 0, 0, 0, nullptr);
}
// The limit is tested after clamping. With dmapiMountTimeout's 86399, a text of 86399 is kept and
// 86400 becomes -1. A limit of 0 would mean no rule at all.
constexpr ConfigKey noneAbove(ConfigKey k, int64_t limit) {
  k.noneAbove = limit;
  return k;
}
constexpr ConfigKey given(ConfigKey k, int32_t* flag) {
  k.givenP = flag;
  return k;
}
// The pointer loses its type here, and its meaning follows from the kind: a std::string for
// String, a LiveText for BoolOrDir, an int32_t flag for DiskList. applyConfigKey casts on that
// basis, so a wrong pairing compiles and then corrupts memory.
constexpr ConfigKey also(ConfigKey k, void* second) {
  k.storage2 = second;
  return k;
}
// Replaces the row's own maximum with a value read when the key is applied. The source must be
// settled first: maxInodeDeallocHistory is a pass 2 key because its bound, maxFilesToCache, is
// read in pass 1.
constexpr ConfigKey upTo(ConfigKey k, const int32_t* maxFrom) {
  k.maxFrom = maxFrom;
  return k;
}

// The kind decides how storage is cast, so the two must agree in every row. Some names share one
// target: panicondiskfail writes unmountOnDiskFail, and diskquorum writes the same pair as
// tiebreakerdisks, so the one applied last wins. Such rows need equal defaults, since a reset
// stores both in table order. For pinmaster the default is in KiB but the bounds are in bytes.
const ConfigKey keys[] = {
    // Memory, caches and threads
    row("pagepool", K::Int64, 1, L::Pool, 67108864, 4194304, kPagePoolMax, v.pagepool.raw()),
    i32("prefetchPct", 1, L::No, 20, 0, 60, v.prefetchPct.raw()),
    i32("hotListPct", 1, L::No, 10, 0, 60, v.hotListPct.raw()),
    i32("stealHistLen", 1, L::No, 4096, 128, 32768, v.stealHistLen.raw()),
    i32("maxBufferDescs", 1, L::No, -1, 512, 1000000, v.maxBufferDescs.raw()),
    i32("maxFilesToCache", 1, L::No, 1000, 1, 100000, v.maxFilesToCache.raw()),
    row("maxStatCache", K::StatCache, 1, L::No, -1, 0, 10000000, v.maxStatCache.raw()),
    i32("statCacheDirPct", 1, L::No, 10, 0, 90, v.statCacheDirPct.raw()),
    i32("maxDiskAddrBuffs", 1, L::No, -1, 0, 1000000, v.maxDiskAddrBuffs.raw()),
    upTo(i32("maxInodeDeallocHistory", 2, L::No, 0, 0, 0, v.maxInodeDeallocHistory.raw()),
         v.maxFilesToCache.raw()),
    i32("maxInodeDeallocPrefetch", 2, L::Special, 8, 0, 16, v.maxInodeDeallocPrefetch.raw()),
    i32("prefetchThreads", 1, L::No, 72, 2, 163, v.prefetchThreads.raw()),
    i32("worker1Threads", 1, L::No, 48, 1, 162, v.worker1Threads.raw()),
    ignored("worker2threads", L::None),
    i32("worker3Threads", 1, L::No, 8, 0, 64, v.worker3Threads.raw()),
    i32("maxDataShipPoolSize", 1, L::No, 266240, 32768, 1048576, v.maxDataShipPoolSize.raw()),
    i32("prefetchTimeout", 1, L::Yes, 5, 1, 30, v.prefetchTimeout.raw()),
    i32("pctTokenMgrStorageUse", 1, L::Yes, 25, 1, 90, v.pctTokenMgrStorageUse.raw()),
    i32("maxFcntlRangesPerFile", 1, L::Yes, 200, 10, 200000, v.maxFcntlRangesPerFile.raw()),
    i32("maxFileCleaners", 2, L::Yes, 8, 0, 32, v.maxFileCleaners.raw()),
    i32("flushedDataTarget", 2, L::Yes, 32, 0, 256, v.flushedDataTarget.raw()),
    i32("flushedInodeTarget", 2, L::Yes, 32, 0, 256, v.flushedInodeTarget.raw()),
    i32("maxBackgroundDeletionThreads", 1, L::Yes, 4, 0, 8, v.maxBackgroundDeletionThreads.raw()),
    i32("maxAllocPctToCache", 2, L::Yes, 0, 0, 100, v.maxAllocPctToCache.raw()),
    i32("maxMBpS", 1, L::Yes, 150, 1, 100000, v.maxMBpS.raw()),
    row("minpagepool", K::Int64, 2, L::None, 4194304, 4194304, I64MAX, v.minpagepool.raw()),
    hdr(i32("maxblocksize", 2, L::Pool, 1048576, 16384, 16777216, nullptr), CfgHdrMaxBlockSize),
    hdr(i32("writebehindThreshhold", 2, L::Yes, 524288, 16384, 1073741824, nullptr),
        CfgHdrWriteBehindThreshhold),
    hdr(i32("seqDiscardThreshhold", 2, L::Yes, 1048576, 16384, 1073741824, nullptr),
        CfgHdrSeqDiscardThreshhold),
    i32("maxsgdesciobufsize", 2, L::No, 262144, 262144, 2097152, v.maxsgdesciobufsize.raw()),
    i32("sharedMemLimit", 1, L::No, 0, 0, 2146435072, v.sharedMemLimit.raw()),
    i32("tokenMemLimit", 1, L::No, 268435456, 268435456, 268435456, v.tokenMemLimit.raw()),
    ignored("mallocsize", L::None),

    // Daemon process
    i32("priority", 2, L::Special, 40, 1, 99, v.priority.raw()),
    i32("mmapKprocs", 1, L::Special, 3, 0, 10000, v.mmapKprocs.raw()),
    boolean("pindaemon", 1, L::No, 0, v.pindaemon.raw()),
    hdr(row("pinmaster", K::PinMaster, 2, L::No, 256, 65536, 4194304, nullptr), CfgHdrPinStackKB),
    hdr(i32("watchdogtimeout", 2, L::Yes, 20, I32MIN, I32MAX, nullptr), CfgHdrWatchdogTimeout),
    i32("syncInterval", 2, L::Special, 30, 0, 3600, v.syncInterval.raw()),
    i32("takeovertimeout", 2, L::Yes, 600, I32MIN, I32MAX, v.takeovertimeout.raw()),
    row("envVar", K::EnvVar, 1, L::No, 0, 0, 0, &v.envVar),
    row("trace", K::Trace, 1, L::None, 0, 0, 0, nullptr),
    row("trigger", K::Trigger, 2, L::None, 0, 0, 0, nullptr),
    i32("crashdump", 1, L::Yes, 0, 0, 1, v.crashdump.raw()),
    also(row("dataStructureDump", K::BoolOrDir, 1, L::Special, 1, 0, 1, v.dataStructureDump.raw()),
         &v.dataStructureDumpDir),
    also(row("dataStructureDumpOnSGPanic", K::BoolOrDir, 1, L::Special, 0, 0, 1,
             v.dataStructureDumpOnSGPanic.raw()),
         &v.dataStructureDumpOnSGPanicDir),
    boolean("assertOnStructureError", 1, L::Yes, 0, v.assertOnStructureError.raw()),
    row("unmountOnDiskFail", K::BoolOrMeta, 1, L::Special, 0, 0, 2, v.unmountOnDiskFail.raw()),
    row("panicondiskfail", K::BoolOrMeta, 1, L::Special, 0, 0, 2, v.unmountOnDiskFail.raw()),
    boolean("writeAllDescReplicas", 1, L::Yes, 0, v.writeAllDescReplicas.raw()),
    hdr(boolean("ignoreReplicaSpaceOnStat", 2, L::Yes, 0, nullptr), CfgHdrIgnoreReplicaSpaceOnStat),
    hdr(boolean("enableTreeBasedQuotas", 2, L::No, 0, nullptr), CfgHdrEnableTreeBasedQuotas),
    hdr(boolean("enableUIDremap", 2, L::No, 0, nullptr), CfgHdrEnableUIDremap),
    hdr(boolean("enableStatUIDremap", 2, L::No, 0, nullptr), CfgHdrEnableStatUIDremap),
    hdr(i32("uidExpiration", 2, L::No, 36000, 0, 2147483647, nullptr), CfgHdrUidExpiration),
    i32("lockTableVersion", 2, L::No, 1, 1, 2, v.lockTableVersion.raw()),
    ignored("autoload", L::None),

    // Node communication and cluster
    i32("zvcTcpPort", 1, L::No, 1191, kPortMin, kPortMax, v.zvcTcpPort.raw()),
    i32("zvcWorkerPool", 1, L::No, 10, 0, 8192, v.zvcWorkerPool.raw()),
    boolean("listenOnAllInterfaces", 1, L::No, 1, v.listenOnAllInterfaces.raw()),
    text("subnets", 1, L::None, "", &v.subnets),
    i32("socketRcvBufferSize", 1, L::No, 0, 0, 8388608, v.socketRcvBufferSize.raw()),
    i32("socketSndBufferSize", 1, L::No, 0, 0, 8388608, v.socketSndBufferSize.raw()),
    row("asyncSocketNotify", K::NotifyMethod, 1, L::No, 0, 0, 2, v.asyncSocketNotify.raw()),
    row("zvcPrimary", K::Address, 1, L::No, 0, 0, 0, &v.zvcPrimary),
    given(boolean("allowRemoteConnections", 1, L::No, 0, v.allowRemoteConnections.raw()),
          v.allowRemoteConnectionsGiven.raw()),
    boolean("allowDummyConnections", 1, L::No, 0, v.allowDummyConnections.raw()),
    text("opensslLibName", 1, L::None, kDefaultSslNames, &v.opensslLibName),
    text("cipherList", 1, L::No, "EMPTY", &v.cipherList),
    row("clusterType", K::ClusterType, 1, L::No, CLUSTER_LC, 0, 4, v.clusterType.raw()),
    also(text("clusterName", 1, L::No, "", &v.clusterName), &v.uidDomain),
    text("uidDomain", 1, L::No, "", &v.uidDomain),
    row("clusterId", K::UInt64, 1, L::None, 1, 1, -1 /* 2^64-1 */, v.clusterId.raw()),
    given(boolean("wait4RQLD", 1, L::Special, 1, v.wait4RQLD.raw()), v.wait4RQLDGiven.raw()),
    boolean("kwenqld", 1, L::None, 0, v.kwenqld.raw()),
    ignored("usekqsecurity", L::None),
    also(row("tiebreakerdisks", K::DiskList, 1, L::Special, 0, 0, 0, &v.tiebreakerdisks),
         v.diskQuorum.raw()),
    also(row("diskquorum", K::DiskList, 1, L::Special, 0, 0, 0, &v.tiebreakerdisks), v.diskQuorum.raw()),
    i32("minQuorumNodes", 1, L::None, 1, 1, 5, v.minQuorumNodes.raw()),
    i32("maxFeatureLevelAllowed", 1, L::Special, 0, 0, 100000, v.maxFeatureLevelAllowed.raw()),
    boolean("autoSgLoadBalance", 1, L::Yes, 0, v.autoSgLoadBalance.raw()),
    ignored("multinode", L::No),
    ignored("comm_protocol", L::No),
    ignored("group", L::None),
    ignored("recgroup", L::No),
    ignored("logdir", L::None),
    ignored("usesinglenodequorum", L::None),
    ignored("twonodeshutdowndelay", L::None),
    ignored("usessafence", L::None),

    // Disk leases, pings and elections
    boolean("useDiskLease", 1, L::Special, 0, v.useDiskLease.raw()),
    i32("leaseDuration", 1, L::No, 35, 5, 1800, v.leaseDuration.raw()),
    i32("leaseRecoveryWait", 1, L::No, 35, 1, 1800, v.leaseRecoveryWait.raw()),
    i32("leaseDMSTimeout", 1, L::No, -1, -1, 1800, v.leaseDMSTimeout.raw()),
    i32("joinTimeout", 1, L::None, 60, 1, 600, v.joinTimeout.raw()),
    i32("sendTimeout", 1, L::None, 10, 1, 300, v.sendTimeout.raw()),
    i32("pingPeriod", 1, L::None, 2, 1, 10, v.pingPeriod.raw()),
    i32("totalPingTimeout", 1, L::None, 120, 0, 1800, v.totalPingTimeout.raw()),
    i32("minMissedPingTimeout", 1, L::None, 8, 0, 60, v.minMissedPingTimeout.raw()),
    i32("maxMissedPingTimeout", 1, L::None, 60, 0, 60, v.maxMissedPingTimeout.raw()),

    // Network shared disks, SAN, DMAPI, monitoring
    i32("nsdBufSpace", 1, L::Yes, 30, 10, 70, v.nsdBufSpace.raw()),
    i32("nsdThreadsPerDisk", 1, L::No, 3, 1, 128, v.nsdThreadsPerDisk.raw()),
    i32("nsdMinWorkerThreads", 1, L::No, 8, 1, 128, v.nsdMinWorkerThreads.raw()),
    i32("nsdMaxWorkerThreads", 1, L::No, 32, 1, 128, v.nsdMaxWorkerThreads.raw()),
    i32("PyxolonLease", 1, L::No, 60, 1, 600, v.PyxolonLease.raw()),
    i32("PyxolonLeaseLong", 1, L::No, 3600, 1, 1000000, v.PyxolonLeaseLong.raw()),
    row("dmapiEnable", K::DmapiEnable, 2, L::No, 0, 0, 0, nullptr),
    i32("dmapiWorkerThreads", 1, L::No, 12, 1, 24, v.dmapiWorkerThreads.raw()),
    i32("dmapiEventBuffers", 1, L::No, 64, 1, 128, v.dmapiEventBuffers.raw()),
    noneAbove(i32("dmapiEventTimeout", 1, L::Special, -1, 0, 2147483647, v.dmapiEventTimeout.raw()),
              86399999),
    noneAbove(i32("dmapiSessionFailureTimeout", 1, L::Special, 0, 0, 2147483647,
                  v.dmapiSessionFailureTimeout.raw()),
              86399),
    noneAbove(i32("dmapiMountTimeout", 1, L::Special, 60, 0, 2147483647, v.dmapiMountTimeout.raw()),
              86399),
    i32("eventsExporterTcpPort", 1, L::No, 6668, kPortMin, kPortMax, v.eventsExporterTcpPort.raw()),
    i32("eeWatchDogInterval", 1, L::Yes, 90, 0, 2147483647, v.eeWatchDogInterval.raw()),
    i32("eeWatchDogHungThreadCutoff", 1, L::Yes, 60, 0, 2147483647, v.eeWatchDogHungThreadCutoff.raw()),
};
constexpr int kKeyCount = sizeof keys / sizeof keys[0];

// Loads the pointer afresh on each call, because cfgBindHeaderWord may have moved the word since
// the last one.
int32_t* hdrWord(int w) { return liveLoad(&hdrWhere[w]); }

int32_t* int32Target(const ConfigKey& k) {
  return k.hdr >= 0 ? hdrWord(k.hdr) : static_cast<int32_t*>(k.storage);
}

// Keywords of the clusterType key. The numeric bounds in its row are not consulted; only a word
// listed here can change the value.
const struct {
  const char* word;
  ClusterType type;
} clusterTypes[] = {
    {"single", CLUSTER_SINGLE}, {"kq", CLUSTER_KQ}, {"nerida", CLUSTER_NERIDA},
    {"lc", CLUSTER_LC},         {"lmq", CLUSTER_LMQ},
};

// "stack:<bytes> data:<bytes>"; both parts are checked before either is stored.
void applyPinMaster(const ConfigKey& k, const char* text) {
  char stack[256], data[256];
  // The width of 255 leaves room for the terminating null in the 256-byte buffers. The result is 2
  // with both parts, 1 with the stack part alone, and 0 or EOF when no stack size could be read.
  int n = sscanf(text, "stack:%255s data:%255s", stack, data);
  if (n < 1) {
    cfgBadEntry();
    return;
  }
  // getValue64 leaves its target alone when the text has no valid number, so a remaining -1
  // signals failure. A good value cannot be mistaken for it, as both lower bounds are positive.
  int64_t stackBytes = -1, dataBytes = -1;
  getValue64(&stackBytes, stack, k.name, k.min, k.max);
  if (stackBytes == -1) return;
  if (n == 2) {
    getValue64(&dataBytes, data, k.name, kPinDataMin, kPinDataMax);
    if (dataBytes == -1) return;
  }
  // Bytes become KiB, rounded down: "stack:262144" stores 256. The largest data size, 134217728,
  // gives 131072, so the narrowing to 32 bits loses nothing. Without a data part the data word
  // keeps its earlier value.
  liveStore(hdrWord(CfgHdrPinStackKB), static_cast<int32_t>(stackBytes / 1024));
  if (n == 2) liveStore(hdrWord(CfgHdrPinDataKB), static_cast<int32_t>(dataBytes / 1024));
}

// Writes defaults directly, without the parser's clamping, which is how a default outside its
// key's bounds, such as -1, gets through.
void resetKey(const ConfigKey& k) {
  switch (k.kind) {
    case K::Int:
    case K::Bool:
    case K::StatCache:
    case K::NotifyMethod:
    case K::ClusterType:
    case K::BoolOrMeta:
      liveStore(int32Target(k), static_cast<int32_t>(k.defNum));
      break;
    case K::Int64:
      liveStore(static_cast<int64_t*>(k.storage), k.defNum);
      break;
    case K::UInt64:
      liveStore(static_cast<uint64_t*>(k.storage), static_cast<uint64_t>(k.defNum));
      break;
    case K::String:
      *static_cast<std::string*>(k.storage) = k.defText ? k.defText : "";
      break;
    case K::Address:
      *static_cast<IpAddr*>(k.storage) = IpAddr(INADDR_NONE);
      break;
    // Both targets are restored: the flag from the row, the directory from the system paths, since
    // the row has no text default for it.
    case K::BoolOrDir:
      liveStore(static_cast<int32_t*>(k.storage), static_cast<int32_t>(k.defNum));
      static_cast<LiveText*>(k.storage2)->set(sysPaths().dumpDir);
      break;
    case K::DiskList:
      static_cast<LiveText*>(k.storage)->set("");
      liveStore(static_cast<int32_t*>(k.storage2), 0);
      break;
    // One key fills two header words. The row can hold only the stack default, so the data default
    // comes from its own constant.
    case K::PinMaster:
      liveStore(hdrWord(CfgHdrPinStackKB), static_cast<int32_t>(k.defNum));
      liveStore(hdrWord(CfgHdrPinDataKB), static_cast<int32_t>(kPinDataDefaultKB));
      break;
    // Clears the remembered text only; variables that setEnvvars has already put into the
    // environment are not removed here.
    case K::EnvVar:
      static_cast<std::string*>(k.storage)->clear();
      break;
    case K::Trace:
    case K::Trigger:
    case K::DmapiEnable:
    case K::Ignored:
      break;
  }
  if (k.givenP != nullptr) liveStore(k.givenP, 0);
}

// Applies the defaults before any other static object can read them.
const bool defaultsSet = (configReset(), true);

}  // namespace

int32_t cfgHeaderWord(CfgHeaderWord w) { return liveLoad(hdrWord(w)); }
// The pointer is good until the word is bound elsewhere. A caller that keeps it across
// cfgBindHeaderWord would go on using the old place.
int32_t* cfgHeaderWordP(CfgHeaderWord w) { return hdrWord(w); }

// The value is copied before the pointer is switched, so a reader that follows the new pointer
// finds the current value there. The old place is read during the call, so a segment must still be
// mapped when its words are moved back with null.
void cfgBindHeaderWord(CfgHeaderWord w, int32_t* where) {
  int32_t* target = where ? where : &hdrLocal[w];
  liveStore(target, liveLoad(hdrWord(w)));
  liveStore(&hdrWhere[w], target);
}

const ConfigKey* configKeyTable() { return keys; }
int configKeyCount() { return kKeyCount; }

const ConfigKey* findConfigKey(const char* name) {
  for (const ConfigKey& k : keys)
    if (strcasecmp(k.name, name) == 0) return &k;
  return nullptr;
}

// Bad text is handled by kind: numeric keys mostly keep their old value, a Bool becomes 0, and
// StatCache falls back to a computed value.
void applyConfigKey(const ConfigKey& k, const char* text) {
  switch (k.kind) {
    case K::Int: {
      int32_t* t = int32Target(k);
      getValue(t, text, k.name, k.min, k.maxFrom ? liveLoad(k.maxFrom) : k.max);
      // Works on the stored result, so it also runs when the text was unusable and the old value
      // stayed; that value passes the test unchanged.
      if (k.noneAbove != 0 && liveLoad(t) > k.noneAbove) liveStore(t, -1);
      break;
    }
    case K::StatCache: {
      int32_t* t = int32Target(k);
      int64_t wide = -1;
      // Parsed into a local so that failure can be told from success: the lower bound is 0, so -1
      // can only mean no valid value. With maxFilesToCache at 1000, an unreadable text then gives
      // 4000.
      getValue64(&wide, text, k.name, k.min, k.max);
      liveStore(t, wide == -1 ? 4 * cfgValues.maxFilesToCache : static_cast<int32_t>(wide));
      break;
    }
    case K::Int64:
      getValue64(static_cast<int64_t*>(k.storage), text, k.name, k.min, k.max);
      break;
    case K::UInt64:
      getValueU64(static_cast<uint64_t*>(k.storage), text, k.name, static_cast<uint64_t>(k.min),
                  static_cast<uint64_t>(k.max));
      break;
    case K::Bool:
      liveStore(int32Target(k), int32_t(getBooleanValue(text, 0)));
      break;
    case K::NotifyMethod:
      // A plain 0 is kept for "not given", the reset state, so "no" has to be stored as 2. A text
      // that is not a boolean word also ends up as 2, after the message.
      liveStore(int32Target(k), getBooleanValue(text, 0) ? 1 : 2);
      break;
    case K::String:
      *static_cast<std::string*>(k.storage) = text;
      // clusterName also sets uidDomain. A uidDomain applied afterwards replaces it, while one
      // applied earlier is overwritten.
      if (k.storage2 != nullptr) *static_cast<std::string*>(k.storage2) = text;
      break;
    case K::Address: {
      IpAddr a = parseIpAddr(text);
      if (a.addr != INADDR_NONE) {
        *static_cast<IpAddr*>(k.storage) = a;
        // The only address key: a fixed manager is no longer how managers are chosen.
        consprintf(stderr, "obsolete zvcPrimary specified\n");
      }
      break;
    }
    case K::ClusterType:
      // An unlisted word matches nothing and leaves the type as it was, without a message.
      for (const auto& c : clusterTypes)
        if (strcasecmp(text, c.word) == 0) liveStore(int32Target(k), int32_t(c.type));
      break;
    case K::BoolOrDir: {
      int32_t* flag = static_cast<int32_t*>(k.storage);
      // A boolean word is stored by the call itself and leaves the directory unchanged, so "no"
      // followed later by "yes" returns to the same directory. Other text falls through and is
      // taken as a directory.
      if (isBooleanOrString(text, flag)) break;
      // An empty directory would put the dump files at the file-system root.
      if (*text == '\0') {
        cfgBadEntry();
        break;
      }
      liveStore(flag, 1);
      static_cast<LiveText*>(k.storage2)->set(text);
      break;
    }
    case K::BoolOrMeta: {
      int32_t* t = int32Target(k);
      // "meta" is tested first because it is not a boolean word and would otherwise be reported as
      // a bad entry.
      if (strcasecmp(text, "meta") == 0) liveStore(t, 2);
      else if (!isBooleanOrString(text, t)) cfgBadEntry();
      break;
    }
    case K::DiskList:
      // The text is stored even when it is "no" or empty; readers must use the flag to learn
      // whether disks were named. "disk1" gives 1, "no" and "" give 0.
      static_cast<LiveText*>(k.storage)->set(text);
      liveStore(static_cast<int32_t*>(k.storage2),
                int32_t(*text != '\0' && strcasecmp(text, "no") != 0));
      break;
    case K::PinMaster:
      applyPinMaster(k, text);
      break;
    case K::EnvVar:
      *static_cast<std::string*>(k.storage) = text;
      setEnvvars(text);
      break;
    case K::Trace:
      traceCommand(text);
      break;
    case K::Trigger:
      triggerCommand(text);
      break;
    case K::DmapiEnable:
    case K::Ignored:
      break;
  }
  // Reached from every case, since the breaks leave only the switch. The flag therefore records
  // that the key appeared, even if its value was rejected.
  if (k.givenP != nullptr) liveStore(k.givenP, 1);
}

void configReset() {
  for (const ConfigKey& k : keys) resetKey(k);
  configParserReset();
}
