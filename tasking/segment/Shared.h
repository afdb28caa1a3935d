#pragma once
// The header of the shared segment: the first region of the segment, read by
// the kernel module and the command programs as well as the daemon. Fields in
// their fixed order; plain values are 32-bit words, addresses are native
// pointers. The x86_64 layout is pinned below; code elsewhere takes offsets
// from this struct, never from a number of its own.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Trace.h"
#include "classes/perfmon/PerfMonTable.h"
#include "logger/ErrorLog.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiRegions.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/ipc/DiskIOParms.h"
#include "tasking/sync/ThMutex.h"

struct KernelSynchRegion;

constexpr uint32_t SharedMagic = 0x62F30B4Cu;
constexpr uint32_t SharedMagicDeleted = 0xFFFFFFFFu;
constexpr uint32_t SharedMagicRefused = 0;
constexpr uint32_t SharedVersion = 7;

// The header region: 3 KiB, zero-filled at creation.
constexpr int SharedHeaderKBytes = 3;
constexpr int SharedHeaderBytes = SharedHeaderKBytes * 1024;

constexpr int SharedMemMappings = 8;
constexpr int SharedHashTableCount = 8;
constexpr int SharedRevokeTableCount = 13;  // one per token type
constexpr int SharedOpenInstanceLists = 16;
constexpr uint32_t SharedMsgQueueKey = 0x9283A0D2u;

struct Shared {
  uint32_t magic;                     // SharedMagic while valid
  uint32_t version;                   // SharedVersion
  cxiMemoryMapping_t memMapping[SharedMemMappings];  // [0] is this header's region
  char* ownAddress;                   // the segment's base again
  void* SharedHashTables[SharedHashTableCount];      // one per object class
  void* openInstanceLists[SharedOpenInstanceLists];
  PerfMonTable::Anchor perfMon;       // first counter table and its version
  // Mailbox anchors: the mailbox state, the segment-wide disk-I/O mailbox
  // list, and a word the mailbox code keeps for itself.
  void* mailboxStateP;
  void* diskIOMailboxListP;
  uint32_t mailboxSpare;
  void* pagePoolP;                    // the page allocator
  void* gblFSP;                       // the file-system layer's global object
  void* tmClassTableP;                // token manager: class table
  int32_t tmClassTableUsed;           //   and its high-water mark
  void* brTreeAnchorP;                // byte-range tree
  void* clusterConfigP;               // the local ClusterConfiguration
  int32_t pinState;                   // -1 at creation; 0 with "pindaemon"
  int32_t helperPid;                  // sent SIGTERM at the end of the cleanup
  int32_t reserved1;
  int32_t watchdogTimeout;            // "watchdogtimeout"
  uint32_t daemonSessionId;           // (pid << 16) | low 16 bits of the launch second
  unsigned char traceLevels[TRC_NCLASSES];
  char* configDirP;                   // copy of the configuration directory, pool 2
  int32_t acceptingRequests;          // 1: the module and the commands may talk to the daemon
  int32_t serverReady;
  void* dmEventBoxAnchorP;            // orphaned data-management event boxes
  // Error logging on, the two counters and the program name, one record for
  // the error log.
  ErrLogHeader errLog;
  int32_t daemonPid;                  // -3 once an older daemon's segment was taken over
  int32_t daemonPgrp;
  uint32_t msgQueueKey;               // SharedMsgQueueKey
  int32_t msgQueueId;                 // -1 while no queue exists
  int32_t pinCode;                    // 0 at layout; shown by vlexadm showprocs
  int32_t pinDataKB;                  // "pinmaster" data size
  int32_t pinStackKB;                 // "pinmaster" stack size
  // Not ranked: the mutex class takes them inside every mutex's
  // construction and destruction, below the order's checker.
  StaticThMutex mutexLists[2];        // [0] the daemon's mutexes, [1] the module's
  StoragePool kernelPool;             // pool 1
  StoragePool sharedPool;             // pool 2
  DiscontigStoragePoolAllocator shmAllocator;   // pools 1 and 2
  StoragePool tokenPool;              // pool 3, token memory
  ContigStoragePoolAllocator tokenAllocator;
  uint32_t tmArea[8];                 // token manager
  uint32_t pageAllocArea[8];          // page allocator
  uint32_t fsArea[8];                 // file-system layer
  int32_t maxBlockSize;               // "maxblocksize"
  int32_t writeBehindThreshhold;      // "writebehindthreshhold"
  int32_t seqDiscardThreshhold;       // "seqdiscardthreshhold"
  int32_t EnableDmapi;
  uint32_t dmapiSettings[4];
  void* brLockPoolP;                  // byte-range lock slots, which the module takes too
  uint32_t brlSpare[2];
  void* dsBufferQP;                   // data-shipping buffer queue
  void* inodePrefetchAnchorP;
  int32_t ignoreReplicaSpaceOnStat;
  int32_t enableTreeBasedQuotas;
  int32_t enableUIDremap;
  int32_t enableStatUIDremap;
  int32_t uidExpiration;              // seconds
  // The wait records of the module's synchronisation for every object in the
  // shared window: daemon and vlexkernel both serve contended waits on them.
  KernelSynchRegion* synchRegionP;
  uint32_t synchRegionKBytes;
  // The module's disk path: its switch (op 8) and the lock of the transfers'
  // completion queues, taken by the daemon's I/O threads and by vlexkernel.
  KxDiskIOState diskIO;
  void* revokeTables[SharedRevokeTableCount];  // by token type; null without token use
};

// The words of the header that the mailboxes use, as this process sees them:
// for the daemon's mailbox set-up and for the module.
inline MailboxSegmentWords mailboxSegmentWords(Shared* sh) {
  static_assert(sizeof(sh->acceptingRequests) == sizeof(std::atomic<uint32_t>));
  return MailboxSegmentWords{reinterpret_cast<MailboxState**>(&sh->mailboxStateP),
                             reinterpret_cast<std::atomic<uint32_t>*>(&sh->acceptingRequests),
                             reinterpret_cast<Mailbox**>(&sh->diskIOMailboxListP),
                             reinterpret_cast<Mailbox**>(&sh->dmEventBoxAnchorP)};
}

// ---- x86_64 layout ----------------------------------------------------------
// The mutexes and pools inside make the struct non-standard-layout; its
// fields are still laid out in order, which is what the asserts pin.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(void*) == 8 && sizeof(cxiMemoryMapping_t) == 16);
static_assert(sizeof(Shared) == 2032);
static_assert(sizeof(Shared) <= SharedHeaderBytes, "the header fits its region");
static_assert(offsetof(Shared, magic) == 0);
static_assert(offsetof(Shared, version) == 4);
static_assert(offsetof(Shared, memMapping) == 8);
static_assert(offsetof(Shared, ownAddress) == 136);
static_assert(offsetof(Shared, SharedHashTables) == 144);
static_assert(offsetof(Shared, openInstanceLists) == 208);
static_assert(offsetof(Shared, perfMon) == 336);
static_assert(offsetof(Shared, mailboxStateP) == 352);
static_assert(offsetof(Shared, diskIOMailboxListP) == 360);
static_assert(offsetof(Shared, pagePoolP) == 376);
static_assert(offsetof(Shared, gblFSP) == 384);
static_assert(offsetof(Shared, clusterConfigP) == 416);
static_assert(offsetof(Shared, pinState) == 424);
static_assert(offsetof(Shared, watchdogTimeout) == 436);
static_assert(offsetof(Shared, daemonSessionId) == 440);
static_assert(offsetof(Shared, traceLevels) == 444);
static_assert(offsetof(Shared, configDirP) == 504);
static_assert(offsetof(Shared, acceptingRequests) == 512);
static_assert(offsetof(Shared, serverReady) == 516);
static_assert(offsetof(Shared, dmEventBoxAnchorP) == 520);
static_assert(offsetof(Shared, errLog) == 528);
static_assert(offsetof(Shared, daemonPid) == 604);
static_assert(offsetof(Shared, msgQueueId) == 616);
static_assert(offsetof(Shared, pinCode) == 620);
static_assert(offsetof(Shared, mutexLists) == 632);
static_assert(offsetof(Shared, kernelPool) == 696);
static_assert(offsetof(Shared, sharedPool) == 984);
static_assert(offsetof(Shared, shmAllocator) == 1272);
static_assert(offsetof(Shared, tokenPool) == 1328);
static_assert(offsetof(Shared, tokenAllocator) == 1616);
static_assert(offsetof(Shared, maxBlockSize) == 1776);
static_assert(offsetof(Shared, brLockPoolP) == 1808);
static_assert(offsetof(Shared, uidExpiration) == 1856);
static_assert(offsetof(Shared, synchRegionP) == 1864);
static_assert(offsetof(Shared, diskIO) == 1880);
static_assert(offsetof(Shared, revokeTables) == 1928);
static_assert(offsetof(Shared, mutexLists) % alignof(StaticThMutex) == 0);
static_assert(offsetof(Shared, kernelPool) % 8 == 0 && offsetof(Shared, sharedPool) % 8 == 0);
static_assert(offsetof(Shared, tokenPool) % 8 == 0);
#pragma GCC diagnostic pop
