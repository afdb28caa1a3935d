#pragma once
// The two records of one disk transfer, daemon mailboxes of classes 0 to 3
// that the disk scheduler fills and the module's disk-I/O code reads and
// completes, and the module's disk-I/O switch in the shared segment. They
// pass only between our own processes: native order and pointers, the
// original field order with its 32-bit words for plain values, the x86_64
// layout pinned at the end.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "fs/fsDiskAddr.h"
#include "tasking/ipc/Mailbox.h"

class Buffer;
class Disk;
class DiskSched;
struct MBDoDiskIOParms;

// Message types of the records; never served, only carried.
enum : MailboxMsgType {
  MBIORead = 24,
  MBIOWrite = 25,
  MBIORepWrite = 26,
  MBIODirect = 27,
  MBDoDiskIO = 28,
};

// What a transfer's data is, as its buffer says (or data without a buffer).
enum BufferType : uint32_t {
  BufUnknown = 0,
  BufFree = 1,
  BufMetadata = 2,
  BufTemp = 3,
  BufDiskDesc = 4,
  BufSGDesc = 5,
  BufData = 6,
  BufIndBlock = 7,
  BufInode = 8,
  BufLLData = 9,
  BufLLIndBlock = 10,
  BufLLInode = 11,
  BufAllocSeg = 12,
  BufIallocSeg = 13,
  BufLogData = 14,
  BufLogDesc = 15,
  BufLogRecov = 16,
  BufLogWrap = 17,
  BufIscan = 18,
};
constexpr int N_BUFFER_TYPES = 19;

// A write of anything but user data counts the moment it completes (a
// ballot, a label, a descriptor, a log sector, a metadata block that the log
// tail then passes), so it goes through to stable storage at once. User data
// becomes durable with the sync that asks for it.
inline bool writeIsDurable(uint32_t bufferType) { return bufferType != BufData; }

enum DiskOperation : uint32_t {
  DiskRead = 0,
  DiskWrite = 1,
};

// The lease slot of a transfer that no cluster's lease covers.
constexpr int NoLeaseSlot = 32;

// The completion queue of a transfer. The collecting thread sleeps on
// waitSeq (a futex word in the segment) while waiterFlag is set; queueing a
// request raises it and wakes the sleepers. Everything but eventWordP changes
// under the module's disk-I/O lock.
struct IOCompletionQueue {
  void* eventWordP;  // the module's kernel event, handed out at mailbox set-up
  std::atomic<uint32_t> waitSeq;
  uint32_t waiterFlag;
  MBDoDiskIOParms* head;
  MBDoDiskIOParms* tail;
  uint32_t count;
  uint32_t pad;
};

// One transfer (types 24 to 27): what to move and where from, and the queue
// its per-disk requests complete on.
class MBIOParms : public DaemonMailbox {
 public:
  uint32_t nRepDAs;           // replicated addresses in the array (1 for one disk)
  RepDiskAddr* repDAP;        // the array; single-disk I/O uses repDA below
  MBDoDiskIOParms* firstDoioP;
  uint32_t nDoios;
  int32_t nSectors;
  int32_t nBytes;             // nSectors x the disk's sector size
  char* dataP;                // the buffer's data, or the caller's pointer
  uint32_t xmemWord;          // first word of the caller's cross-memory descriptor
  Buffer* bufP;
  uint32_t bufferType;        // BufferType 0-18
  int64_t blockNum;           // logical block of replicated I/O; 0 otherwise
  int32_t inodeNum;           // -1 for single-disk I/O
  IOCompletionQueue cq;
  RepDiskAddr repDA;
};

// One disk's part of a transfer (type 28). The mailbox header's link chains
// it on its owner's completion queue.
struct MBDoDiskIOParms : public DaemonMailbox {
  MBIOParms* ownerP;
  MBDoDiskIOParms* nextDoioP;  // next per-disk request of the same transfer
  uint32_t op;                 // DiskOperation
  int32_t queueNum;            // 0 high, 1 low priority, 2 error recovery
  uint32_t fsIO;               // errors are handled for the file system
  int32_t repDAIndex;
  int32_t replicaIndex;
  Disk* diskP;
  char* diskNameP;
  uint64_t devId;
  uint32_t alignSectors;
  int32_t byteOffset;          // into the owner's data
  MBDoDiskIOParms* qNext;      // DiskReqQueue links
  MBDoDiskIOParms* qPrev;
  DiskSched* schedP;           // while the scheduler knows the request
  DiskAddr96 da;
  int32_t slot;                // scheduling slot, -1 for none
  int32_t maxRequestSectors;
  int32_t trackBoundarySectors;
  int32_t sectorSize;
  HiResTime scheduled;
  HiResTime start;
  HiResTime end;
  uint32_t inProgress;         // 1 while the module's transfer runs
  HiResTime response;          // end - scheduled
  Errno status;
  uint32_t residual;           // bytes not moved
  uint32_t inKernel;           // handed to the module
  int32_t leaseSlot;           // cluster index 0-31, NoLeaseSlot for none
  uint32_t noLeaseAcct;
};

// The module's disk path, in the segment header: the daemon's transfers and
// vlexkernel's op 8 both take linuxIOLock, a process-shared robust mutex, so
// that a holder that dies never hangs the other side.
struct KxDiskIOState {
  pthread_mutex_t linuxIOLock;  // ioEnabled, every completion queue, waiter flags
  std::atomic<uint32_t> ioEnabled;  // 0 at creation: no transfer starts
  uint32_t ready;                   // 1 once the lock is set up
};

// ---- x86_64 layout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(IOCompletionQueue) == 40);
static_assert(offsetof(MBIOParms, nRepDAs) == sizeof(Mailbox));
static_assert(offsetof(MBIOParms, dataP) == 112);
static_assert(offsetof(MBIOParms, bufP) == 128);
static_assert(offsetof(MBIOParms, blockNum) == 144);
static_assert(offsetof(MBIOParms, cq) == 160);
static_assert(offsetof(MBIOParms, repDA) == 200);
static_assert(sizeof(MBIOParms) == 232);
static_assert(offsetof(MBDoDiskIOParms, ownerP) == sizeof(Mailbox));
static_assert(offsetof(MBDoDiskIOParms, op) == 88);
static_assert(offsetof(MBDoDiskIOParms, devId) == 128);
static_assert(offsetof(MBDoDiskIOParms, da) == 168);
static_assert(offsetof(MBDoDiskIOParms, sectorSize) == 192);
static_assert(offsetof(MBDoDiskIOParms, start) == 204);
static_assert(offsetof(MBDoDiskIOParms, status) == 232);
static_assert(offsetof(MBDoDiskIOParms, leaseSlot) == 244);
static_assert(sizeof(MBDoDiskIOParms) == 256);
static_assert(offsetof(KxDiskIOState, ioEnabled) == sizeof(pthread_mutex_t));
static_assert(sizeof(KxDiskIOState) == 48);
#pragma GCC diagnostic pop
