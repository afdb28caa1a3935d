#pragma once
// The per-disk I/O bookkeeping: the requests in progress, quiescing before a
// close, recovery after an EIO, and the statistics. There is no scheduler
// thread and no queue in front of the device: the requesting thread checks
// the lease and the range, does the transfer itself and queues the
// completion to itself.
//
// Lock order: the scheduler mutex is held for bookkeeping only, never across
// a transfer, a disk-failure report, a retest or a lease check (the
// cluster's mutexes rank before the disk's, tasking/sync/LockRanks.h); the
// module's disk-I/O lock is taken inside it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "disk/Buffer.h"
#include "tasking/ipc/DiskIOParms.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"

class Disk;

// A doubly linked list of requests through their qNext/qPrev links.
struct DiskReqQueue {
  MBDoDiskIOParms* head = nullptr;
  MBDoDiskIOParms* tail = nullptr;
  int32_t count = 0;

  void enqueue(MBDoDiskIOParms* r);
  MBDoDiskIOParms* dequeue();  // null when empty
  void remove(MBDoDiskIOParms* r);
  int getNQueued() const { return count; }
};

enum DiskSchedState : int32_t {
  SchedAllIO = 0,
  SchedErrorRecovery = 1,
  SchedQuiescing = 2,
};

constexpr int N_SCHED_SLOTS = 2;
constexpr int N_QLEN_ENTRIES = 10;        // queue lengths 0-8 and 9 or more
constexpr int N_THREAD_ROWS = 273;        // thread names 0-271, 272 message handlers
constexpr int N_SIZE_ROWS = 513;          // sectors 0-511, 512 or more

// Mutex and condition names.

class DiskSched {
 public:
  static void* operator new(size_t n) noexcept;
  static void operator delete(void* p);
  DiskSched(Disk* d, int ioParallelism);
  ~DiskSched();
  DiskSched(const DiskSched&) = delete;
  DiskSched& operator=(const DiskSched&) = delete;

  // Takes the mutex; a thread that finds it held spins briefly first.
  void lockSched();
  void schedule(MBDoDiskIOParms* r);
  // Called with the mutex held; gives it up for the transfer and returns
  // without it.
  void startIOM(MBDoDiskIOParms* r, int slot);
  // Waits for the next finished request of io, finishes it (statistics,
  // error recovery) and hands it back; its completion code is the result.
  static Errno awaitIOCompletion(MBIOParms* io, MBDoDiskIOParms** done);
  // A request of io for disk d (null: it names no disk yet) with every other
  // field at its start: replica 0, no alignment, counted against the lease,
  // not a file-system transfer. The caller sets what differs.
  static void initRequest(MBDoDiskIOParms* r, MBIOParms* io, Disk* d, DiskOperation op,
                          int queueNum, int byteOffset);
  void cancelQueuedIOM(Errno code);
  // Enters quiescing and waits until idle unless noWait; 1 while I/O remains.
  int quiesce(unsigned noWait, Errno code);
  void resetIOifQuiescing();
  void setDiskInfo();
  void setIOParallelism(int n);
  void redriveOnLease() {}
  void redrive() {}
  // The lease of the disk's cluster; taken without the scheduler mutex.
  Errno haveDiskLease(MBDoDiskIOParms* r, int waitFlag);
  void updateUtilizationM(const HiResTime& now, int delta, int record);
  // What the calling thread waits on: the devices of a transfer's requests.
  static void setAuxXtraMajMin(MBDoDiskIOParms* first);

  // Daemon start: the mailbox sizes of the transfer records and the
  // histogram controls.
  static Errno classInit();
  static void classTerm();

  // The dump and its counters.
  void dump();
  void resetStats();
  void IOStats(int64_t* bytes, int64_t* reads, int64_t* writes);
  void updateIOTimeEstimatesAndClearStats(double* readTime, double* writeTime);
  static void displayIOCountDetail();
  static Errno resetIOCountDetail();

  // The slots and the queues as the dump prints them. Caller holds the mutex.
  std::string slotsAndQueuesM() const;

  RankedMutex<RankDiskSched> mutex;
  Disk* diskP;
  uint64_t devId;
  int32_t dioInProgress;
  DiskReqQueue inProgress;
  DiskReqQueue waitQ[2];
  int32_t state;
  ThCond cond;
  int32_t ioParallelism;
  int32_t slotsInUse;
  struct Slot {
    MBDoDiskIOParms* req;
    uint32_t lastOp;
    HiResTime lastStartTime;
    HiResTime lastDuration;
    int32_t lastSectors;
  } slots[N_SCHED_SLOTS];
  int32_t nReads;
  int32_t nWrites;
  int64_t bytesTransferred[3];
  int32_t fullBlockCount[2];
  int64_t fullBlockTime[2];
  struct Utilization {
    HiResTime lastChange;
    HiResTime windowStart;
    int32_t queueLength;
    HiResTime timeAtLength[N_QLEN_ENTRIES];
    // The time since the last change added at the current length.
    void advance(const HiResTime& now);
  } util;
  uint32_t opsByBufferType[N_BUFFER_TYPES][2];

  // The daemon-wide tables, counted without a lock.
  static uint32_t IOCountDetail[N_THREAD_ROWS][N_BUFFER_TYPES][2];
  static uint32_t IOSizeDetail[N_SIZE_ROWS][N_BUFFER_TYPES][2];
  // The last request started on any disk: every disk's threads set it.
  static std::atomic<MBDoDiskIOParms*> LastIOStartedP;

 private:
  void completeM(MBDoDiskIOParms* r, Errno code);
  // Gives the mutex up around the lease check.
  Errno checkRequestM(MBDoDiskIOParms* r);
  // The lease check of this disk's cluster; no mutex needed.
  Errno checkLease(int waitFlag);
  int leaseSlotOf(const MBDoDiskIOParms* r) const;
  // Gives up the mutex for the transfer and returns without it.
  void transferM(MBDoDiskIOParms* r);
  static Errno admitTransfer(MBDoDiskIOParms* r);
  Errno recoverFromEIOM(MBDoDiskIOParms* r);
  Errno settleQuiescedM(MBDoDiskIOParms* r, Errno code);
  void finishStatsM(MBDoDiskIOParms* r, Errno code);
};
