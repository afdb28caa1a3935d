// The global file-system object: the sizes of the caches from the page pool
// and the shared pool, the tables of the token classes, the derived
// configuration, and the stop when the shared pool is too small.

#include "openfile/GlobalFS.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "bufcache/BufferDesc.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"
#include "fs/AllocRegion.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/ErrorLog.h"
#include "openfile/FileHashTab.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/linux/kxCalls.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

GlobalFS* globalFS = nullptr;

namespace {

constexpr uint32_t ELOG_ENVIRON_ERROR = 0xE699CB8Au;
constexpr int MemShortReason = 12;
constexpr int MemShortMsgSet = 8, MemShortMsgNumber = 171;
constexpr int MemShortTextBytes = 200;
// Free objects the block and indirect-block tables keep for reuse.
constexpr int DataMaxFree = 32;
constexpr int IndBlockMaxFree = 32;

int32_t clamp32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

CacheSizes sizeCaches(const CacheSizingInput& in) {
  CacheSizes s{};
  auto chunk = [&](int64_t n) { return std::max<int64_t>(in.poolMinBlock, in.poolOverhead + n); };
  // 1. Block descriptors: the page pool's share, or the configured count
  // when that is lower; never below 512.
  const int64_t P = in.pagePool;
  int64_t B0 = in.maxBufferDescs < 0 ? P / 16384 : std::min<int64_t>(P / 4096, in.maxBufferDescs);
  B0 = std::max<int64_t>(B0, GlobalFS::MinBufferDescLimit);
  // 2. What each object costs in the pool.
  int64_t perFile = 0;
  for (int32_t n : in.openFileBytes) perFile += chunk(n);
  const int64_t perBD = chunk(in.bufferDescBytes[0]) + chunk(in.bufferDescBytes[1]);
  const int64_t perStat = chunk(in.compactBytes);
  s.perFile = clamp32(perFile);
  s.openFileMemSize = clamp32(perFile - 512);
  s.perBufferDesc = clamp32(perBD);
  s.perStat = clamp32(perStat);
  // 3. The allocation segments and everything else first.
  const int64_t T = in.poolTotal;
  s.allocSegmentMem = int64_t(AllocSegmentsCounted) * 2 * chunk(AllocSegmentCostBytes);
  s.otherMem = T / 10 + in.mdTemp;
  const int64_t R = T - s.allocSegmentMem - s.otherMem;
  s.remaining = R;
  // 4. The descriptors leave the files at least 4 MiB.
  int64_t B = B0;
  s.buffDescMem = B0 * perBD;
  if (R - s.buffDescMem < MinFileCacheRoom) {
    B = B0 - (MinFileCacheRoom - (R - s.buffDescMem)) / perBD;
    s.buffDescMem = B * perBD;
  }
  // 5. The desired counts.
  const int64_t F0 = in.maxFilesToCache;
  const int64_t S0 = in.maxStatCache < 0 ? 4 * F0 : in.maxStatCache;
  const int64_t D0 = in.maxDiskAddrBuffs == -1 ? (S0 + 4) / 5 : in.maxDiskAddrBuffs;
  // 6. A pool too small for all of them scales all four by one factor.
  int64_t F = F0, S = S0, D = D0;
  s.scale = 1.0;
  const int64_t need = B * perBD + DiskAddrBuffCostBytes * D0 + F0 * perFile + S0 * perStat;
  if (need > R && B >= 0) {
    const long double f = (long double)R / (long double)need;
    s.scale = double(f);
    B = int64_t(B * f);
    F = int64_t(F0 * f);
    S = int64_t(S0 * f);
    D = int64_t(D0 * f);
    s.buffDescMem = B * perBD;
  }
  // 7. The file cache has what is left.
  s.bufferDescLimitDesired = clamp32(B0);
  s.bufferDescLimit = clamp32(B);
  s.fileCacheLimitDesired = clamp32(F0);
  s.fileCacheLimit = clamp32(F);
  s.statCacheLimitDesired = clamp32(S0);
  s.statCacheLimit = clamp32(S);
  s.diskAddrBuffLimitDesired = clamp32(D0);
  s.diskAddrBuffLimit = clamp32(D);
  s.statCacheMem = S * perStat;
  s.diskAddrBufMem = D * DiskAddrBuffCostBytes;
  s.fileCacheMemLimit = clamp32(R - s.statCacheMem - s.buffDescMem - s.diskAddrBufMem);
  // 8. Not even the descriptors fit.
  s.memShort = B < 0;
  return s;
}

CacheSizingInput cacheSizingInput() {
  CacheSizingInput in{};
  in.pagePool = cfgValues.pagepool;
  in.maxBufferDescs = cfgValues.maxBufferDescs;
  in.maxFilesToCache = cfgValues.maxFilesToCache;
  in.maxStatCache = cfgValues.maxStatCache;
  in.maxDiskAddrBuffs = cfgValues.maxDiskAddrBuffs;
  in.flushedDataTarget = cfgValues.flushedDataTarget;
  const StoragePool* shared = storagePool(SharedPoolId);
  const StoragePool* first = storagePool(KernelPoolId);
  in.poolTotal = shared != nullptr && shared->allocator != nullptr ? shared->allocator->absoluteMaxBytes
                                                                   : int64_t(INT32_MAX);
  in.poolOverhead = shared != nullptr ? shared->overhead : StoragePool::Overhead;
  in.poolMinBlock = shared != nullptr ? shared->minBlock : StoragePool::MinBlock;
  in.mdTemp = first != nullptr ? first->bytesCommitted : 0;
  // Each object counts its own size where that is more than the formulas'.
  for (int i = 0; i < 6; i++) in.openFileBytes[i] = OpenFileCostBytes[i];
  in.openFileBytes[0] = std::max<int32_t>(OpenFileCostBytes[0], int32_t(sizeof(OpenFile)));
  in.bufferDescBytes[0] = std::max<int32_t>(BufferDescCostBytes[0], int32_t(sizeof(BufferDesc)));
  in.bufferDescBytes[1] = BufferDescCostBytes[1];
  in.compactBytes = std::max<int32_t>(CompactCostBytes, int32_t(sizeof(CompactOpenFile)));
  return in;
}

void memShortFail() {
  char text[MemShortTextBytes];
  snprintf(text, sizeof text, "%s",
           CatGets(MemShortMsgSet, MemShortMsgNumber,
                   "Insufficient system memory to run ORVO daemon.\nReduce page pool memory size with "
                   "the qechconfig command or add additional RAM to system.\n"));
  consprintf(stderr, "%s", text);
  LOGSPECIFIC(1, ELOG_ENVIRON_ERROR, logGetTag(), " Reason code %d Failure Reason = %200s",
              MemShortReason, text);
  if (bufmgr::bufShutdownNoRestartHook != nullptr) bufmgr::bufShutdownNoRestartHook(0);
  logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, MemShortReason, 0);
}

void* GlobalFS::operator new(size_t size) noexcept { return sharedAlloc(int(size), mdLong, muGeneral); }
void GlobalFS::operator delete(void* p) { sharedFree(p, muGeneral); }

uint64_t GlobalFS::flushVersionNow() {
  ThMutexHolder h(&mutex);
  return stolenFlushVersion;
}

void GlobalFS::raiseFlushVersion(uint64_t v) {
  ThMutexHolder h(&mutex);
  if (v > stolenFlushVersion) stolenFlushVersion = v;
}

GlobalFS::GlobalFS(const UpperTokenTypes& upper) {
  pseudoIndBlockSubpool.spInit(PseudoIndBlockObjBytes, "Pseudo indirect blocks", storagePool(SharedPoolId),
                               muFsBuffer);
  // The token types of the classes, by the position of their lock objects.
  registerObjType(ocFile, otInode, offsetof(OpenFile, inodeLk), 0);
  registerObjType(ocFile, otMnode, offsetof(OpenFile, mnodeLk), 0);
  registerObjType(ocFile, otDMAPI, offsetof(OpenFile, dmapiLk), 0);
  registerObjType(ocFile, otSMBOpen, offsetof(OpenFile, smbOpenLk), 0);
  registerObjType(ocFile, otSMBOpLk, offsetof(OpenFile, smbOpLkLk), 0);
  registerObjType(ocFile, otBR, offsetof(OpenFile, brToken), 1);
  registerObjType(ocFile, otFcntl, offsetof(OpenFile, fcntlToken), 1);
  registerObjType(ocData, otData, offsetof(BufferDesc, lk), 0);
  registerObjType(ocAllocRegion, otAlloc, offsetof(AllocRegion, lk), 0);
  if (upper.inodeAllocLkPos > 0) registerObjType(ocInodeAlloc, otInodeAlloc, upper.inodeAllocLkPos, 0);
  if (upper.indBlockLkPos > 0) registerObjType(ocIndBlock, otIndBlock, upper.indBlockLkPos, 0);

  const CacheSizes s = sizeCaches(cacheSizingInput());
  bufferDescLimitDesired = s.bufferDescLimitDesired;
  bufferDescLimit = s.bufferDescLimit;
  fileCacheLimitDesired = s.fileCacheLimitDesired;
  fileCacheLimit = s.fileCacheLimit;
  statCacheLimitDesired = s.statCacheLimitDesired;
  statCacheLimit = s.statCacheLimit;
  diskAddrBuffLimitDesired = s.diskAddrBuffLimitDesired;
  diskAddrBuffLimit = s.diskAddrBuffLimit;
  openFileMemSize = s.openFileMemSize;
  allocSegmentMem = s.allocSegmentMem;
  otherMem = s.otherMem;
  buffDescMem = s.buffDescMem;
  statCacheMem = s.statCacheMem;
  diskAddrBufMem = s.diskAddrBufMem;
  fileCacheMemLimit = s.fileCacheMemLimit;
  if (s.memShort) memShortFail();
  LOGASSERT(bufferDescLimit > MaxReservedBufDescriptors);
  fileCacheLimitMax = fileCacheLimit;
  fileCacheLimitMin = std::min(int32_t(MinFilesToCache), fileCacheLimit);
  fileStealMargin = std::min(fileCacheLimit / 16, int32_t(cfgValues.flushedDataTarget));
  maxIndBlockDescs = std::max(int32_t(cfgValues.maxFilesToCache), int32_t(MinIndBlockDescs));

  diskAddrBuffSubpool.spInit(DiskAddrBuffObjBytes, "DiskAddrBuff", storagePool(SharedPoolId), muDiskAddrBuff);
  diskAddrBuffSubpool.spSetLimit(diskAddrBuffLimit);

  // The tables in the shared pool. A table already anchored (a second
  // object in one process) is kept.
  if (SharedHashTab::ofClass(ocFile) == nullptr) new FileHashTab(fileCacheLimitMax, statCacheLimit);
  OpenFileHTP = static_cast<FileHashTab*>(SharedHashTab::ofClass(ocFile));
  LOGASSERT(OpenFileHTP != NULL);
  if (SharedHashTab::ofClass(ocData) == nullptr) {
    const int64_t buckets = std::clamp<int64_t>(cfgValues.pagepool >> 14, 1, INT32_MAX);
    new SharedHashTab(ocData, 0, int(buckets), DataMaxFree, 0);
  }
  BufferHTP = SharedHashTab::ofClass(ocData);
  LOGASSERT(BufferHTP != NULL);
  if (SharedHashTab::ofClass(ocIndBlock) == nullptr)
    new SharedHashTab(ocIndBlock, 0, 2 * fileCacheLimitMax, IndBlockMaxFree, 0);
  IndBlockHTP = SharedHashTab::ofClass(ocIndBlock);
  LOGASSERT(IndBlockHTP != NULL);

  // The history of freed inodes: 5 % of the file cache when not given, and
  // its prefetch never longer than it.
  if (cfgValues.maxInodeDeallocHistory == 0)
    cfgValues.maxInodeDeallocHistory = int32_t(fileCacheLimitMax * 0.05);
  if (cfgValues.maxInodeDeallocPrefetch > cfgValues.maxInodeDeallocHistory)
    cfgValues.maxInodeDeallocPrefetch = int32_t(cfgValues.maxInodeDeallocHistory);

  dirtyBufPctLimit = 70;
  recalcMaxDirtyBuffers();

  smoothedSyncInterval = 5.0;
  kxGetTimeOfDay(&startTime);
  // The interval subtracted as a count of the start time's nanoseconds: the
  // first sync falls due about one interval after the start.
  lastSyncRequestTime = lastEndSyncTime = startTime - unsigned(smoothedSyncInterval);
  syncIntervalNs = int64_t(smoothedSyncInterval * 1e9);

  // The kernel side's table of file nodes, for every file and entry the
  // caches hold; a module without one has nothing to size.
  nodeHashTabSize = int32_t(std::min<int64_t>(int64_t(statCacheLimit) + fileCacheLimit, INT32_MAX));
  if (kxInitializeNodeHashTab(nodeHashTabSize) == -1 && errno != E_NOSYS)
    logAssertFailed(2, __FILE__, __LINE__, errno, 0, 0, nullptr, "there is not enough memory");

  syncIteration = syncPass = syncFilesChecked = syncFilesFlushed = 0;
  stolenFlushVersion = 1;
  statCacheMaxAge = 14400;
  idleTokenAge = 7200;
}

int GlobalFS::getEffFileCacheLimit() const {
  return std::max(__atomic_load_n(&fileCacheLimit, __ATOMIC_RELAXED),
                  __atomic_load_n(&nOpenFiles, __ATOMIC_RELAXED) +
                      __atomic_load_n(&nOpenFiles2, __ATOMIC_RELAXED) + 10);
}

int GlobalFS::getEffFileCacheMemLimit() const {
  const int64_t floor = int64_t(__atomic_load_n(&nOpenFiles2, __ATOMIC_RELAXED) + 10) *
                            (openFileMemSize + 4096) +
                        __atomic_load_n(&openFileMemUsed, __ATOMIC_RELAXED);
  return clamp32(std::max<int64_t>(fileCacheMemLimit, floor));
}

void GlobalFS::recalcMaxDirtyBuffers() {
  const int64_t blockSize = std::max<int32_t>(cfgHeaderWord(CfgHdrMaxBlockSize), 1);
  const int64_t q = cfgValues.pagepool / blockSize / 2;
  maxDirtyBuffers = q >= 10 && q <= INT32_MAX ? int32_t(q) : 10;
}
