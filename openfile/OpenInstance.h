#pragma once
// One open of a file (OpenInstance): an open through the kernel side, an
// NFS or SMB open, or one the daemon makes for itself. It lives in the
// shared segment, because the kernel side reads and writes its prefetch and
// buffer accounting on every read and write, and it is tied to the kernel
// side's per-open record. The instances of a file are on its list
// (OpenFile::firstoiP) and counted in its openInstCount.
//
// Locks: the file's object mutex guards the file's list, its count and
// ofP; the "FS global" mutex (after it) guards freeInstanceList, nOpenFiles
// and openFileMemUsed. The hold word changes only by compare-and-swap, so
// that readers and writers of the kernel side hold an instance without a
// mutex; only hiding takes the instance's mutex (ranked after both).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "tasking/sync/LockOrder.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

struct OpenFile;
struct VLEXVInfo;

// Access directions of an instance.
enum : uint8_t { AccessNone = 0, AccessForward = 1, AccessBackward = 2 };
constexpr uint8_t PrefetchUserDefined = 4;

// What the instance knows of its access pattern; cleared by reinit.
struct PrefetchState {
  uint8_t hasPattern = 0;  // an access pattern is known
  uint8_t direction = AccessNone;
  uint8_t strategy = 0;
  uint8_t readOnly = 0;        // only read so far
  int64_t lastOffset = 0;      // Q
  int64_t prefetchOffset = 0;  // P
  void reset() { *this = PrefetchState(); }
};

// A list of pending prefetch or release specifications.
struct PrefetchSpecList {
  void* headP = nullptr;
  int32_t count = 0;
  void reset() { *this = PrefetchSpecList(); }
};

// The data-shipping words of an instance: three words 0, then 0, 1, -1.
struct DataShipOpenInstState {
  int32_t w[6] = {0, 0, 0, 0, 1, -1};
  void init() { *this = DataShipOpenInstState(); }
};

// Why an instance is on which of its file system's instance lists.
enum : uint8_t { InstListNone = 0, InstListIneligible, InstListAboveTarget, InstListBelowTarget,
                 InstListPrefetchThreadWait };
enum : uint8_t { InelNone = 0, InelLogicalEOF, InelFileEOF, InelLargeWrite, InelHole, InelNoPreSpecs,
                 InelPredictedShortSeq };

// Flag bits; bits 6 and 7 survive reinit.
enum : uint8_t { OIHasWritten = 0x01, OIIsNFS = 0x02, OINoFastRdWr = 0x08, OIIsMmap = 0x10,
                 OIOpenedDirect = 0x20, OIKeptFlags = 0xC0 };

// Bit of the second flag byte: the open came with the kernel's
// memory-map data.
constexpr uint8_t OI2Mmap = 0x01;

// How createOpenInstance reads the inode.
using OpenInstancePurpose = int;
constexpr OpenInstancePurpose OIPurposeNewSysFile = 1;

// The hold word: users in bits 0-29, hidden bit 30.
constexpr uint32_t OIHiddenBit = 0x40000000u;
constexpr uint32_t OIHiddenIdle = OIHiddenBit | 1u;

struct OpenInstance {
  // Null (after a trace record) when the shared pool is exhausted.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);
  OpenInstance();
  ~OpenInstance() = default;
  OpenInstance(const OpenInstance&) = delete;
  OpenInstance& operator=(const OpenInstance&) = delete;

  // Attached to ofP (its mutex held) and counted: the file's count, and the
  // node's open files and their memory when it is the file's first; a
  // recycled instance from freeInstanceList, else a new one with the kernel
  // side's per-open record. 12 when the pool is exhausted, or the kernel
  // side's refusal; the counts as they were then.
  static Errno attachInstance(OpenFile* ofP, OpenInstance** out);
  // Off ofP (its mutex held) and uncounted; its SMB share and oplock counts
  // leave the file. One with a kernel record is recycled, one without freed.
  void detachInstance(OpenFile* ofP);
  // The close of the instance: the file's last one ends in releaseOpenFile,
  // which also uncounts the file as open.
  Errno deleteOpenInstance();
  // The instance's end before its deletion (dir/FileClose.cpp): its
  // read-ahead ended and, unless quick, a writer's file trimmed, flushed
  // and its allocators dropped, a reader's dirty access time written; its
  // direct-I/O and memory-map state undone. The lock's error.
  Errno closeInst(int openFlags, unsigned quick);
  // The state a fresh open starts from.
  void reinit();

  // A user that must not see the instance go: 22 once it is hidden.
  Errno holdInst();
  // The user's hold dropped; the hider is woken when only its own is left.
  void releaseInst();
  void releaseInstM();  // the same, with the instance's mutex held
  // Hidden (no new users) and waited for until only the caller's hold is
  // left; before a close or a shrink of the instance. The wait's error.
  Errno hideAndWaitUntilIdle();
  uint32_t holdWord() const { return hold.load(); }
  bool isNFS() const { return (flags & OIIsNFS) != 0; }

  RankedMutex<RankOpenInstance> mutex{MutexNameOpenInstance};
  ThCond idleCond;
  std::atomic<uint32_t> hold{1};
  uint8_t active = 0;
  uint16_t nWaitingFetchThreads = 0;
  ThCond prefetchCond;  // on the global prefetch-list mutex
  uint16_t nPrefetchedBuffers = 0;
  uint16_t nWritebehindBuffers = 0;
  uint16_t nBuffersAssignedToPrefetchThreads = 0;
  uint16_t nBuffersAssignedToFetchThreads = 0;
  uint16_t nBuffersClaimedByFetchThreads = 0;
  uint16_t targetMaxBuffers = 0;
  int32_t targetMaxVersionNumber = -1;
  OpenInstance* nextInstP = nullptr;
  OpenInstance* prevInstP = nullptr;
  uint8_t whichInstList = InstListNone;
  uint8_t ineligibilityReason = InelNone;
  int64_t inelFileOffset = 0;
  int64_t inelBlock = 0;
  HiResTime lastAccessTime;
  int32_t userSetBuffering = -1;
  uint8_t flags = 0;
  uint8_t flags2 = 0;
  int32_t openFlags = 0;  // the open's flags, kept for its close
  uint8_t owner = 0;      // 1 once handed to its opener
  PrefetchState prefetch;
  PrefetchSpecList pendingPrefetches;
  PrefetchSpecList pendingReleases;
  DataShipOpenInstState dsState;
  OpenFile* ofP = nullptr;
  OpenInstance* nextoiP = nullptr;
  VLEXVInfo* vinfoP = nullptr;  // the kernel side's per-open record
  uint8_t accMode = 0;          // SMB access: 0 none, 1 read, 2 write
  uint8_t oplkMode = 0;         // oplock (and NFS delegation): 0 none, 1 read, 2 write
  uint64_t oplockCookie = 0;    // handed back with the oplock's break
  // SMB share counts: access read, modify, append; deny read, modify,
  // append; then the word checked against the sum of the deny counts.
  int32_t shareCounts[6] = {};
  int32_t furtherCount = 0;
  uint8_t shareMode = 0;   // non-zero while the instance holds share modes
  uint8_t nfsState = 0;    // 128 nfs4, 64 open; the low six bits its share reservations
  uint64_t delegationCookie = 0;
};

// The kernel side's per-open record asked for a new instance (its device
// call 72, which ties the record to the instance's vinfoP).
extern Errno (*oiAllocVinfo)(OpenInstance* oi);

// NewOpenInstance: under the file's mutex attached, and the file's
// lastAllocLsn raised to lsn.
Errno NewOpenInstance(OpenInstance** out, OpenFile* ofP, int64_t lsn);
