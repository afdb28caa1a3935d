#pragma once
// Byte-range locks: the threads of this node that read and write the same
// parts of a file lock ranges of it in ro, xw or sx, and each lock is tied
// to the node's byte-range token of the file. A lock is granted when no
// local lock conflicts and the token covers its range; otherwise one thread
// fetches the token (for the range rounded out to the file's granule,
// more in the direction of access) while the others wait for that fetch.
// Lock records are slots in the shared segment: four of each file's own,
// then a pool of 1024 (anchored in the segment's header, with its mutex and
// the statistics), so that the kernel side takes and releases locks on the
// same files with the same code. There a wait ends with 307, without the
// file's mutex, once the daemon has gone.
//
// Local conflicts: ro and ro never; xw with an overlapping ro or xw; ro and
// xw with any sx lock of the file, and sx with any ro or xw lock, wherever
// they lie; sx and sx never.
//
// Lock order: the file's mutex (its cached object's), then the pool's
// "BRLock class mutex" (their ranks in tasking/sync/LockRanks.h).
// Everything of one file is guarded by its mutex; a thread waiting for a
// pool slot gives the file's mutex up first.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/ClientToken.h"
#include "lockmgr/LockModes.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

class CacheObj;
class BRL;

// Lock flags.
constexpr int BRL_FOR_REVOKE = 0x1;       // the revoke's own lock: no token test
constexpr int BRL_FORWARD = 0x2;          // fetch up to the open end
constexpr int BRL_BACKWARD = 0x4;         // fetch from offset 0
constexpr int BRL_LOCAL_ONLY = 0x10;      // no token test
constexpr int BRL_NO_MMAP_FLUSH = 0x20;   // do not flush mapped pages
constexpr int BRL_NOWAIT_CONFLICT = 0x100;
constexpr int BRL_NOWAIT_TOKEN = 0x400;
constexpr int BRL_NOWAIT_FETCH = 0x800;

constexpr int BRLockPoolSlots = 1024;
constexpr int BRLockOwnSlots = 4;

// The name of a byte-range mode: "nl", "ro", "xw", "sx", else "??".
const char* brModeName(int mode);

struct BRLock {
  BRLock* next;
  BRLock* prev;
  ByteRange range;
  uint32_t tid;
  uint8_t gbl;   // 1: a pool slot
  uint8_t mode;  // nl while free

  void brDump() const;
  // The pool: 12 without memory.
  static Errno brClassInit();
};

struct BRLockList {
  BRLock own[BRLockOwnSlots];
  BRLock* freeP;
  BRLock* held[4];  // by mode ro, xw, sx (index 0 unused)
  int32_t nSlotWaiters;

  void locksInit();
  void brDumpList() const;
};

struct BRLockStats {
  enum : int {
    nLocalSlotsUsed = 4,
    nGlobalSlotsUsed,
    nSlotAllocWaits,
    nLockFetchPendingWaits,
    nRevokeFetchPendingWaits,
    nLockConflictWaits,
    nTokenFetches,
    nNonBlockingLockFailures,
    Counters
  };
  // 1 to 3: locks granted by mode.
  uint32_t count[Counters];

  // Counters are counted without the file's mutex: read them here.
  uint32_t value(int i) const { return __atomic_load_n(&count[i], __ATOMIC_RELAXED); }
  void resetCounts();
  void dumpStatistics() const;
};
// The pool's statistics, which both sides count (a process's own before the
// pool exists).
BRLockStats& brLockStats();

// The token fetch of a file's locks, which the open-file layer installs:
// asks for required (at least) up to desired in mode. The file's mutex is
// not held. Without one, a lock that the token does not cover fails with 38.
struct BRLFileCalls {
  Errno (*acquireBRT)(BRL* brl, ByteRange required, ByteRange desired, int mode, int flags);
};
extern BRLFileCalls brlFileCalls;

class BRL {
 public:
  // The file's mutex guards it; its token is brToken, tested for node.
  BRL(CacheObj* file, ClientRangeToken* brToken);
  BRL(const BRL&) = delete;
  BRL& operator=(const BRL&) = delete;

  // Takes the file's mutex, brLockM, releases it (not after 307).
  Errno brLock(const ByteRange& range, int mode, void** lock, int flags, int64_t seq,
               ByteRange* lockRange);
  // The file's mutex held (not after 307). *lockRange: the widest range the
  // caller would like locked; receives the range locked.
  Errno brLockM(const ByteRange& range, int mode, void** lock, int flags, int64_t seq,
                ByteRange* lockRange);
  void brUnlock(const ByteRange& range, int mode, void* lock);
  void brUnlockM(const ByteRange& range, int mode, void* lock);

  // The granule: all ones for whole-file tokens.
  uint64_t getGranul() const;
  ByteRange stretch(const ByteRange& r) const;
  ByteRange adjustRange(ByteRange r, unsigned forward, unsigned backward) const;

  void xcdb() const;

  BRLockList locks;
  CacheObj* file;
  ClientRangeToken* token;
  int16_t localNode;     // the holder id of this node's ranges
  uint8_t useTokens;     // 0: one node, no token test
  uint8_t wholeFile;     // whole-file byte-range tokens
  uint8_t roRequired;    // ro fetches keep to the required range
  uint32_t granule;      // bytes
  uint32_t nRevokes;
  uint32_t nXLocksOrRelinquishes;
  uint64_t fetchStart, fetchEnd;
  uint32_t fetchTid;     // 0: no fetch runs
  int64_t fetchSeq;      // the token's sequence number of the fetch
  ThCond cond;           // "byte range lock", on the file's mutex

 private:
  // A local lock that conflicts; narrows *lockRange around those that do
  // not.
  bool conflictM(const ByteRange& range, int mode, ByteRange* lockRange) const;
  Errno takeSlotM(BRLock** slot);
  void endFetchM(bool mine);
};
