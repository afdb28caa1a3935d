#pragma once
// Every key of vlex.cfg: one table (key -> kind, default, bounds, pass, live
// answer, storage) and the values it fills. The parser walks the table; the
// live configuration command looks keys up in it and applies them the same
// way.

#include <cstdint>
#include <string>

#include "classes/basic/IpAddr.h"
#include "tasking/config/LiveValue.h"

// The daemon's configured values. Names follow the keys; -1 in a derived
// value means "not given, the user derives it". Numbers, and the texts that
// can change while the daemon runs, are read safely by every thread
// (LiveValue.h); the other texts are set before the daemon's threads start.
struct ConfigValues {
  // Memory, caches and threads
  Live<int64_t> pagepool;
  Live<int32_t> prefetchPct, hotListPct, stealHistLen;
  Live<int32_t> maxBufferDescs, maxFilesToCache, maxStatCache, statCacheDirPct, maxDiskAddrBuffs;
  Live<int32_t> maxInodeDeallocHistory, maxInodeDeallocPrefetch;
  Live<int32_t> prefetchThreads, worker1Threads, worker3Threads;
  Live<int32_t> maxDataShipPoolSize, prefetchTimeout, pctTokenMgrStorageUse, maxFcntlRangesPerFile;
  Live<int32_t> maxFileCleaners, flushedDataTarget, flushedInodeTarget;
  Live<int32_t> maxBackgroundDeletionThreads, maxAllocPctToCache, maxMBpS;
  Live<int64_t> minpagepool;
  Live<int32_t> maxsgdesciobufsize, sharedMemLimit, tokenMemLimit;

  // Daemon process
  Live<int32_t> priority, mmapKprocs, pindaemon, syncInterval, takeovertimeout;
  std::string envVar;
  Live<int32_t> crashdump;
  Live<int32_t> dataStructureDump;
  LiveText dataStructureDumpDir;
  Live<int32_t> dataStructureDumpOnSGPanic;
  LiveText dataStructureDumpOnSGPanicDir;
  Live<int32_t> assertOnStructureError, unmountOnDiskFail, writeAllDescReplicas;
  Live<int32_t> lockTableVersion;

  // Node communication and cluster
  Live<int32_t> zvcTcpPort, zvcWorkerPool, listenOnAllInterfaces;
  std::string subnets;
  Live<int32_t> socketRcvBufferSize, socketSndBufferSize;
  Live<int32_t> asyncSocketNotify;  // 0 not given, 1 yes, 2 no
  IpAddr zvcPrimary;
  Live<int32_t> allowRemoteConnections, allowDummyConnections;
  std::string opensslLibName, cipherList;
  Live<int32_t> clusterType;        // ClusterType
  std::string clusterName, uidDomain;
  Live<uint64_t> clusterId;
  Live<int32_t> wait4RQLD, kwenqld;
  LiveText tiebreakerdisks;
  Live<int32_t> diskQuorum;         // a disk list was given (not "no")
  Live<int32_t> minQuorumNodes, maxFeatureLevelAllowed, autoSgLoadBalance;

  // Disk leases, pings and elections
  Live<int32_t> useDiskLease, leaseDuration, leaseRecoveryWait, leaseDMSTimeout;
  Live<int32_t> joinTimeout, sendTimeout, pingPeriod, totalPingTimeout;
  Live<int32_t> minMissedPingTimeout, maxMissedPingTimeout;

  // Network shared disks, SAN, DMAPI, monitoring
  Live<int32_t> nsdBufSpace, nsdThreadsPerDisk, nsdMinWorkerThreads, nsdMaxWorkerThreads;
  Live<int32_t> PyxolonLease, PyxolonLeaseLong;
  Live<int32_t> dmapiWorkerThreads, dmapiEventBuffers;
  Live<int32_t> dmapiEventTimeout, dmapiSessionFailureTimeout, dmapiMountTimeout;
  Live<int32_t> eventsExporterTcpPort, eeWatchDogInterval, eeWatchDogHungThreadCutoff;

  // Whether the file gave these keys (the cross-checks depend on it).
  Live<int32_t> wait4RQLDGiven, allowRemoteConnectionsGiven;
};

extern ConfigValues cfgValues;

enum ClusterType : int32_t {
  CLUSTER_SINGLE = 0, CLUSTER_KQ = 1, CLUSTER_NERIDA = 2, CLUSTER_LC = 3, CLUSTER_LMQ = 4,
};

// Values that live in the shared segment header, because the kernel module
// reads them too. Until the header is bound they are kept here.
enum CfgHeaderWord : int {
  CfgHdrMaxBlockSize,
  CfgHdrWriteBehindThreshhold,
  CfgHdrSeqDiscardThreshhold,
  CfgHdrWatchdogTimeout,
  CfgHdrPinStackKB,
  CfgHdrPinDataKB,
  CfgHdrIgnoreReplicaSpaceOnStat,
  CfgHdrEnableTreeBasedQuotas,
  CfgHdrEnableUIDremap,
  CfgHdrEnableStatUIDremap,
  CfgHdrUidExpiration,
  CfgHdrCount
};

int32_t cfgHeaderWord(CfgHeaderWord w);
int32_t* cfgHeaderWordP(CfgHeaderWord w);
// Moves a value into its header word: the current value is copied there and
// every later store goes there. Null moves it back to the private copy.
void cfgBindHeaderWord(CfgHeaderWord w, int32_t* where);

enum class ConfigKind : uint8_t {
  Int,          // 32-bit, clamped to its bounds
  StatCache,    // Int, but a bad value gives four times maxFilesToCache
  Int64,
  UInt64,
  Bool,
  NotifyMethod, // a boolean stored as 1 (yes) or 2 (no)
  String,
  Address,
  ClusterType,  // keyword
  BoolOrDir,    // a boolean, or a directory that also turns the flag on
  BoolOrMeta,   // a boolean, or "meta" for 2
  DiskList,     // tiebreaker disks: the text, and disk quorum unless "no"
  PinMaster,    // "stack:<bytes> data:<bytes>", stored in KiB
  EnvVar,
  Trace,
  Trigger,
  DmapiEnable,  // accepted, value not examined
  Ignored,
};

// Answer of the live configuration command.
enum class ConfigLive : uint8_t { None, Yes, No, Pool, Special };

struct ConfigKey {
  const char* name;       // mixed case, as messages print it
  ConfigKind kind;
  int8_t pass;            // 1 or 2; 0 for ignored keys (accepted in both)
  ConfigLive live;
  int64_t defNum;
  const char* defText;
  int64_t min, max;
  void* storage;          // typed by kind (Live<T>::raw(), or a LiveText for DiskList);
                          // null for header words
  int8_t hdr;             // CfgHeaderWord, or -1
  int64_t noneAbove;      // a value above this becomes -1 (0: no such rule)
  const int32_t* maxFrom; // upper bound taken from another value
  int32_t* givenP;        // set to 1 when the file gives the key
  void* storage2;         // second target: the directory of BoolOrDir (a LiveText),
                          // uidDomain of clusterName, the disk-quorum flag of DiskList
};

// The table in its order, and its length.
const ConfigKey* configKeyTable();
int configKeyCount();

// Case-insensitive lookup; null when the name is not a key.
const ConfigKey* findConfigKey(const char* name);

// Parses text as the key's value and stores it, with the parser's messages.
// The key's pass is not examined here.
void applyConfigKey(const ConfigKey& key, const char* text);

// Every value back to its default, and the parser's state cleared.
void configReset();
