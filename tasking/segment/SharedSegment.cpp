// The shared segment, daemon side: creation, the layout of the header and the
// storage pools, the take-over of an old daemon's segment, and the cleanup's
// wait for the segment's users.
//
// The header is written by the single start-up thread before any other
// thread exists; each word past the layout belongs to the subsystem that
// owns it.

#include "tasking/segment/SharedSegment.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/HiResTime.h"
#include "kernext/KernelSync.h"
#include "kernext/kxDiskIO.h"
#include "logger/ErrorLog.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/config/ConfigFile.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/linux/kxCalls.h"

namespace {

constexpr int PoolParameter = 0x20000;
constexpr uint64_t TokenPieceMax = 0x4000000;  // 64 MiB
constexpr int SynchEventBlocks = 64;

unsigned char* privateTraceLevelsP = nullptr;
MsgQueueWords headerQueueWords;

// New pieces of the pools over the shared-memory allocator: unrecorded
// regions, mapped at the same address in every process.
Errno sharedPiece(int kBytes, char** addrP) {
  cxiMemoryMapping_t rec{nullptr, static_cast<uint32_t>(kBytes), -1, 0};
  int rc = kxAllocSharedMemory(&rec, 1, 0);
  if (rc != 0) return rc < 0 ? errno : rc;
  if (rec.vaddr == nullptr) return E_NOMEM;
  *addrP = rec.vaddr;
  return E_OK;
}

// The wait records of every contended lock in the shared window: daemon and
// vlexkernel serve waits on the same records, so the daemon's threads need
// no device call to wait or to wake.
Errno createSynchRegion(Shared* s) {
  const size_t bytes = synchRegionSize(SynchEventBlocks);
  cxiMemoryMapping_t rec{nullptr, static_cast<uint32_t>((bytes + 1023) / 1024), -1, 0};
  int rc = kxAllocSharedMemory(&rec, 1, 0);
  if (rc != 0 || rec.vaddr == nullptr) return E_SHSEG_NO_MEMORY;
  s->synchRegionP = KernelSynch::formatRegion(rec.vaddr, SynchEventBlocks, true);
  s->synchRegionKBytes = rec.kBytes;
  return E_OK;
}

int32_t* headerWordOf(Shared* s, CfgHeaderWord w) {
  switch (w) {
    case CfgHdrMaxBlockSize: return &s->maxBlockSize;
    case CfgHdrWriteBehindThreshhold: return &s->writeBehindThreshhold;
    case CfgHdrSeqDiscardThreshhold: return &s->seqDiscardThreshhold;
    case CfgHdrWatchdogTimeout: return &s->watchdogTimeout;
    case CfgHdrPinStackKB: return &s->pinStackKB;
    case CfgHdrPinDataKB: return &s->pinDataKB;
    case CfgHdrIgnoreReplicaSpaceOnStat: return &s->ignoreReplicaSpaceOnStat;
    case CfgHdrEnableTreeBasedQuotas: return &s->enableTreeBasedQuotas;
    case CfgHdrEnableUIDremap: return &s->enableUIDremap;
    case CfgHdrEnableStatUIDremap: return &s->enableStatUIDremap;
    case CfgHdrUidExpiration: return &s->uidExpiration;
    default: return nullptr;
  }
}

// The configuration keys whose values live in the header move there.
void bindConfigWords(Shared* s) {
  for (int w = 0; w < CfgHdrCount; w++) {
    int32_t* where = headerWordOf(s, static_cast<CfgHeaderWord>(w));
    LOGASSERT(where != nullptr);
    cfgBindHeaderWord(static_cast<CfgHeaderWord>(w), where);
  }
}

// The cleanup of an old segment; start-up installs the full one. Without it
// the module at least lets go of the old daemon and its segment.
void cleanupOldSegment(Shared* old) {
  if (logCleanupStateHook != nullptr) {
    logCleanupStateHook("Reset old shared segment");
    return;
  }
  kxRegisterVLEXDaemon(-2);
  kxRegisterVLEXSeg(0);
  old->magic = SharedMagicDeleted;
  SharedSegmentValid = 0;
}

void unmapOld() {
  if (cxiUnmapShSeg() != 0) fputs(CatGets(18, 15, "Error unmapping shared segment.\n"), stderr);
}

void oneSecond() { sleep(1); }

}  // namespace

Errno claimFixedRange(uint64_t base, uint64_t len, const char* what, bool keep) {
  void* want = reinterpret_cast<void*>(base);
  void* p = mmap(want, len, keep ? PROT_READ | PROT_WRITE : PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (p == want) {
    if (!keep) munmap(p, len);
    return E_OK;
  }
  Errno rc = p == MAP_FAILED ? errno : E_EXIST;
  if (p != MAP_FAILED) munmap(p, len);  // a kernel that ignores the flag
  fprintf(stderr, "The %s range 0x%lX to 0x%lX is not free: %s\n", what,
          static_cast<unsigned long>(base), static_cast<unsigned long>(base + len), strerror(rc));
  return rc;
}

void traceLevelsToSegment(Shared* s) {
  if (privateTraceLevelsP == nullptr) privateTraceLevelsP = TraceFlagsP;
  traceCopyLevels(s->traceLevels, privateTraceLevelsP, TRC_NCLASSES);
  TraceFlagsP = s->traceLevels;
}

void traceLevelsFromSegment(Shared* s) {
  if (privateTraceLevelsP == nullptr) return;  // never moved
  if (s != nullptr && (s->magic == SharedMagic || s->magic == SharedMagicDeleted) &&
      s->version == SharedVersion)
    traceCopyLevels(privateTraceLevelsP, s->traceLevels, TRC_NCLASSES);
  TraceFlagsP = privateTraceLevelsP;
}

Errno CreateSharedMemory(uint32_t* remainingBytesP) {
  if (Errno rc = cxiCreateSharedMemory(remainingBytesP)) {
    DaemonShuttingDown = 1;
    return rc;
  }
  Shared* s = SharedSegmentBase;
  BaseMutexClass::listHeadsP = s->mutexLists;
  BaseMutexClass::initMutexLists();
  SharedSegmentValid = 1;
  s->magic = SharedMagic;
  s->version = SharedVersion;
  s->pinState = -1;
  traceLevelsToSegment(s);
  s->serverReady = 0;
  Errno rc = createSynchRegion(s);
  kext::kxDiskIOStateInit(&s->diskIO);
  if (rc == E_OK && kxRegisterVLEXSeg(1) == -1) {
    int e = errno;
    s->magic = SharedMagicRefused;
    fprintf(stderr, "%s: %s\n", CatGets(18, 14, "Could not map shared segment in kernel extension"),
            strerror(e));
    rc = E_SHSEG_KERNEL_REFUSED;
  }
  if (rc != E_OK) {
    // Nothing of the header is trusted from here on.
    SharedSegmentValid = 0;
    cxiDeleteSharedMemory();
    traceLevelsFromSegment(nullptr);
    DaemonShuttingDown = 1;
    return rc;
  }
  // The module serves the shared window on these records from its
  // registration on; this process joins it.
  KernelSynch::attachShared(s->synchRegionP, kAddrMap.sharedWindow.base,
                            kAddrMap.sharedWindow.size);
  // The module's disk I/O runs in this process's I/O threads on the same
  // switch and counters that vlexkernel sees.
  kext::kxDiskIOAttach(&s->diskIO, mailboxSegmentWords(s).stateWordP);
  if (cfgValues.crashdump > 0) kxSetDumpInfo(reinterpret_cast<uint64_t>(s), 0);
  TRACE(TRC_SHARED, 1, TrcCreated, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s)),
        *remainingBytesP);
  return E_OK;
}

Errno LayoutStoragePools(Shared* base, uint32_t remainingBytes, uint32_t tokenMemLimit,
                         PoolLayout* out) {
  (void)base;
  out->pagePoolStart = reinterpret_cast<char*>(kAddrMap.pagePool.base);
  out->pagePoolEnd = reinterpret_cast<char*>(kAddrMap.pagePool.end());
  out->firstFreeWord = 0;
  out->sharedMemLimit = remainingBytes;
  out->tokenStart = reinterpret_cast<char*>(kAddrMap.tokenMem.base);
  out->tokenLen = tokenMemLimit;
  // The page allocator maps its range itself later; here it must be free.
  const AddrRange& pool = kAddrMap.pagePool;
  if (Errno rc = claimFixedRange(pool.base, pool.size, "page pool", false)) return rc;
  if (tokenMemLimit == 0) return E_OK;
  if (tokenMemLimit > kAddrMap.tokenMem.size) return E_INVAL;
  for (uint64_t done = 0; done < tokenMemLimit; done += TokenPieceMax) {
    uint64_t len = tokenMemLimit - done < TokenPieceMax ? tokenMemLimit - done : TokenPieceMax;
    if (Errno rc = claimFixedRange(kAddrMap.tokenMem.base + done, len, "token memory", true)) {
      if (done) munmap(out->tokenStart, done);
      return rc;
    }
    TRACE(TRC_SHARED, 2, TrcTokenPiece, static_cast<uint32_t>(kAddrMap.tokenMem.base + done),
          static_cast<uint32_t>(len));
  }
  return E_OK;
}

HiResTime launchTime;

Errno InitMainProcess(const char* programName, char** pagePoolStartP, char** pagePoolEndP) {
  uint32_t remaining = 0;
  if (Errno rc = CreateSharedMemory(&remaining)) return rc;
  Shared* s = SharedSegmentBase;
  PoolLayout layout;
  if (Errno rc = LayoutStoragePools(s, remaining, static_cast<uint32_t>(cfgValues.tokenMemLimit),
                                    &layout))
    return rc;
  *pagePoolStartP = layout.pagePoolStart;
  *pagePoolEndP = layout.pagePoolEnd;

  s->acceptingRequests = 0;
  // One clock read: the session id is made of the launch time's seconds.
  kxGetTimeOfDay(&launchTime);
  s->daemonSessionId = (static_cast<uint32_t>(getpid()) << 16) | (launchTime.seconds & 0xFFFFu);
  s->daemonPid = getpid();
  s->daemonPgrp = getpgrp();
  s->msgQueueKey = SharedMsgQueueKey;
  s->msgQueueId = -1;
  s->pinCode = 0;
  s->pinDataKB = 4096;
  s->pinStackKB = 256;
  PinSharedSeg();
  s->helperPid = -1;
  s->reserved1 = 0;
  s->watchdogTimeout = 20;
  s->maxBlockSize = 1048576;
  s->writeBehindThreshhold = 524288;
  s->seqDiscardThreshhold = 1048576;
  s->gblFSP = nullptr;

  s->shmAllocator.initDiscontigPool(static_cast<int>(layout.sharedMemLimit));
  setSharedPieceSource(sharedPiece);
  s->kernelPool.initPool(KernelPoolId, &s->shmAllocator, PoolParameter);
  s->sharedPool.initPool(SharedPoolId, &s->shmAllocator, PoolParameter);
  s->tokenAllocator.initContigPool(layout.tokenStart, static_cast<int>(layout.tokenLen));
  s->tokenPool.initPool(TokenPoolId, &s->tokenAllocator, PoolParameter);
  registerStoragePool(&s->kernelPool);
  registerStoragePool(&s->sharedPool);
  registerStoragePool(&s->tokenPool);

  const char* dir = configDir();
  const size_t dirLen = strlen(dir);
  Errno err = E_OK;
  char* dirCopy = static_cast<char*>(
      sharedAlloc(static_cast<int>(dirLen) + 1, mdPermanent, muGeneral, &err));
  if (dirCopy == nullptr) return err ? err : E_NOMEM;
  memcpy(dirCopy, dir, dirLen + 1);
  s->configDirP = dirCopy;

  s->clusterConfigP = nullptr;
  s->errLog.errorLoggingOn = 1;
  s->errLog.entriesWritten = 0;
  s->errLog.entriesFailed = 0;
  snprintf(s->errLog.programName, sizeof s->errLog.programName, "%s",
           programName ? programName : "");
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  ErrLogHdrP = &s->errLog;
  ErrLogSegValidP = reinterpret_cast<const volatile int*>(&SharedSegmentValid);
  s->EnableDmapi = 1;

  PerfMonTable::anchorP = &s->perfMon;
  headerQueueWords = {&s->msgQueueKey, &s->msgQueueId, &s->daemonSessionId};
  MsgQueueWordsP = &headerQueueWords;
  if (Errno rc = CreateMsgQueue()) return rc;

  memset(s->SharedHashTables, 0, sizeof s->SharedHashTables);
  memset(s->openInstanceLists, 0, sizeof s->openInstanceLists);
  s->ignoreReplicaSpaceOnStat = 0;
  s->enableTreeBasedQuotas = 0;
  s->enableUIDremap = 0;
  s->enableStatUIDremap = 0;
  s->uidExpiration = 36000;
  bindConfigWords(s);
  return E_OK;
}

Errno CleanOldSharedMemory() {
  if (cxiMapShSeg() == -1) return E_OK;
  Shared* old = SharedSegmentBase;
  const int pid = old->daemonPid;
  if (pid > 0) {
    int rc = kxRegisterVLEXDaemon(pid);
    if (rc == E_BUSY) {
      fprintf(stderr, CatGets(18, 9, "Old server with pid %d still running.\n"), pid);
      unmapOld();
      DaemonShuttingDown = 1;
      return E_OLD_DAEMON_RUNNING;
    }
    old->daemonPid = -3;
  }
  TRACE(TRC_SHARED, 1, TrcOldSegment, static_cast<uint32_t>(pid));
  cleanupOldSegment(old);
  unmapOld();
  DaemonShuttingDown = 0;
  return E_OK;
}

void waitForSegmentUsers(void (*sleeper)()) {
  if (sleeper == nullptr) sleeper = oneSecond;
  for (;;) {
    sleeper();
    int n = kxGetMapCount();
    if (n <= 0) return;
    consprintfUnlocked(2, CatGets(18, 23, "Waiting for %d user(s) of shared segment to release it.\n"),
                       n);
    for (int i = 0; i < 30 && n > 0; i++) {
      sleeper();
      n = kxGetMapCount();
    }
    if (n <= 0) return;
  }
}

void PinMaster() {}
void PinSharedSeg() {}
int DetachUnknownSeg() { return 0; }
void WriteOldsegbuf() {}
