#pragma once
// A recovery log in memory: the node's own log of a mounted file system
// (open for append), or a failed node's log being replayed (recovering). Its
// replicas, extents and buffers, the write position, the LSNs, the space
// account, the wrap and migration state and the statistics; the process-wide
// list of logs. The format on disk is LogFormat.h.
//
// The object is split by concern into files of its own: LogFile.cpp (life,
// descriptor I/O, the list), LogOpen.cpp, LogWrite.cpp (append and
// write-behind), LogForce.cpp, LogRead.cpp, LogWrap.cpp, LogMigrate.cpp,
// LogCreate.cpp and LogDump.cpp.
//
// The layer's lock order is log/LogLocks.h. Buffer writes and a tail
// update's descriptor writes run with LogFile::mutex released, a replica
// migration's copy with it held; their in-progress flags keep the replica
// set as it is meanwhile.

#include <cstdint>

#include "classes/basic/DiskAddr.h"
#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "log/LogConfig.h"
#include "log/LogFormat.h"
#include "log/LogLocks.h"
#include "log/LoggedUpdateList.h"
#include "stripe/InodeGeometry.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

class Buffer;
class StripeGroup;
class StripeGroupDesc;
class UpdateLogger;

constexpr int MAX_LOG_BUFFERS = 3;
constexpr int LogMountBuffers = 3;
constexpr int LogBufferBytes = 65536;
constexpr int LogForceCounters = 273;  // by thread name; 272 and up share the last

struct LogExtent {
  RepDiskAddr addr;  // the extent's first sector, one address per replica
  int32_t nSectors;
};

struct LogBufDesc {
  enum BufState : int32_t {
    invalid = 0,
    unused = 1,
    active = 2,          // being filled: the current buffer
    full = 3,            // waiting for the write-behind
    writing = 4,
    activeRecovery = 5,  // being read
    error = 6,           // its write failed
  };
  BufState bufState = invalid;
  Buffer* bufP = nullptr;
  int64_t lowLsn = 0;       // LSN of its first sector
  int64_t lowDataLsn = 0;   // smallest LSN of a record with bytes in its first sector
  int32_t extentNum = -1;
  LogExtent* extentP = nullptr;
  int32_t extentOffset = 0;
  int32_t nSectors = 0;
  int32_t partialSec = 0;   // its last sector goes to a partial-sector slot
};
const char* logBufStateName(int state);

class LogFile : public LoggedUpdateList {
 public:
  enum LFState : int32_t {
    lfNone = 0,
    lfInTransition = 1,
    lfCreating = 2,
    lfOpenForAppend = 3,
    lfRecovering = 4,
  };
  enum RecoveryNeed : int32_t { nothingToDo = 0, notAllAvailable = 1, logDirty = 2 };
  enum WrapWhat : int32_t { wrapForSpace = 0, wrapAlmostFull = 1, wrapToLsn = 2, wrapAll = 3 };
  enum ErrorDetectedWhere : int32_t {
    errPrepareForIO = 1,
    errReadDescriptor = 2,
    errWriteDescriptor = 3,
    errWritebehind = 4,
    errSetTail = 5,
  };
  enum UpdateWhat : int32_t { updateInodeAddrOnly = 1, updateAllAddrs = 2, copyAndUpdateAll = 3 };
  // Append flags.
  enum : int { AppendReserved = 1, AppendNoWait = 2, AppendDone = 8 };

  LogFile();
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // ---- Life and descriptors (LogFile.cpp)
  static void classInit();
  Errno readLogFileDescriptor(int replica, int copy, LogFileDescriptor* out);
  Errno writeLogFileDescriptor(const LogFileDescriptor& d, int replica, int copy);
  int64_t getLogSize() const;
  LFState getState() const { return state; }

  // ---- Creation and layout (LogCreate.cpp)
  // Of the descriptor alone: the layout tool lays replicas out with them.
  static int calcLogHeaderSize(const StripeGroupDesc& d);
  static Errno layoutLogFile(const StripeGroupDesc& d, int64_t logSize, int* nBlocks,
                             int* dataBytes);
  static Errno create(StripeGroup* sg, int disk, int64_t logSize, FileUID* fid, DiskAddr96* da0,
                      int* nDataSectors);
  // Block 0 of a new replica: its inode image at the start, then both
  // descriptor copies of a fresh descriptor.
  static void buildHeaderBlock(const StripeGroupDesc& d, const char* inodeImage, char* block);

  // ---- Opening (LogOpen.cpp)
  Errno openForAppend(StripeGroup* sg, int logGroup, const RepDiskAddr& rda, int nBuffers,
                      int bufferBytes);
  Errno openForRecovery(StripeGroup* sg, int logGroup, const RepDiskAddr& rda,
                        RecoveryNeed* need);
  Errno prepareForIO(StripeGroup* sg, const RepDiskAddr& rda, int nBuffers, int bufferBytes,
                     bool droppable, int bufferClass);
  // The descriptor and slot addresses of a replica from its inode; false
  // when a block they lie in has no address.
  bool calcLogFileDiskAddrs(const char* inodeImage, DiskAddr96* lfd0, DiskAddr96* slot0,
                            DiskAddr96* slot1) const;
  // The inode read from a replica's block 0 passes the checks a log
  // replica's inode must; its block count then.
  bool checkReplicaInode(const char* image, const DiskAddr96& readFrom, int64_t* nBlocks) const;

  // ---- Appending and forcing (LogWrite.cpp, LogForce.cpp)
  // Values per letter of fmtP: '2' int, '4' and 'g' uint32_t, '8' int64_t,
  // 'd' const DiskAddr96*, 'i' const char* (an inode image), 'r' const
  // RepDiskAddr*, 'v' int length then const char* data.
  Errno append(LogRecordType type, CompoundLogRecordKind kind, int flags, int varLen,
               int64_t* lsnP, const char* fmtP, ...);
  Errno forceHaveLock(int64_t lsn);
  int64_t getLastLsn();
  int64_t getLastDoneLsn();
  int64_t getNextLsn();
  int64_t getForceLsn();
  void writebehind();
  static void resetGlobalStats();
  static void displayGlobalStats();

  // ---- Reading (LogRead.cpp)
  Errno getNextRecordKindAndType(CompoundLogRecordKind* kind, LogRecordType* type, int64_t* lsn,
                                 unsigned* eol);
  // Pointers per letter: '2' int16_t*, '4' and 'g' 4 bytes, '8' int64_t*,
  // 'd' DiskAddr96*, 'i' a buffer of the inode header length, 'r'
  // RepDiskAddr*, 'v' int* (in: the buffer's size, out: the length) then
  // char*. A 'v' length below 0 or above the buffer is 214.
  Errno getNextRecord(LogRecordType type, unsigned* eol, const char* fmtP, ...);
  Errno getNextBytes(int len, void* dest, unsigned* eol);
  Errno markAvailable(LFState currentState);

  // ---- Wrap and reservations (LogWrap.cpp)
  Errno reserve(LogRecordType type, int varLen, int count);
  void releaseReservation(LogRecordType type, int varLen, int count);
  int64_t getTail();
  Errno advanceLogTail(int64_t lsn);
  Errno wrapLogInternal(WrapWhat what, int64_t lsn);
  Errno setTail(int64_t lsn);
  void helpLogWrap(int64_t lsn);
  static void wraparoundHelperThreadBody(void* slot);

  // ---- Replica migration (LogMigrate.cpp)
  Errno migrate();
  Errno handleIOError(int replica, Errno error, ErrorDetectedWhere where);
  Errno migrateLockHeld(ErrorDetectedWhere where);
  Errno migrateReplica(DiskAddr96 oldAddr, DiskAddr96 newAddr, UpdateWhat what);
  Errno removeReplica(int replica, UpdateWhat what);

  // ---- Diagnostics (LogDump.cpp)
  void display();
  static void displayAll();
  void resetStats();
  static void resetStatsAll();
  // The dump of a log file read through its inode's block addresses, to
  // the command output fd; flags nonzero leave out the hex dumps.
  static void dump(int fd, StripeGroup* sg, int inodeNum, const char* inodeImage, int flags);
  // The node a descriptor's lastLogUser names, in the file system's home
  // cluster.
  static NodeAddr lastUserAddr(StripeGroup* sg, int32_t user);

  // ---- Fields, in the order of the log's record.
  LogFileMutex mutex;
  LogFile* next = nullptr;
  LogFile* prev = nullptr;
  StripeGroup* sgP = nullptr;
  LFState state = lfNone;
  int32_t appendOrReserveInProgress = 0;
  int32_t nAppendsInProgress = 0;
  int32_t nReservesInProgress = 0;
  ThCond logWriteCond;   // "Log write"
  ThCond bufStateCond;   // "LogFile buffer state"
  int32_t sectorSize = 0;
  int32_t nExtents = 0;
  LogExtent* extentP = nullptr;
  LogBufDesc bdesc[MAX_LOG_BUFFERS];
  int32_t nBuffers = 0;
  int32_t sectorsPerBuffer = 0;
  int32_t curBufferIndex = 0;
  LogBufDesc* curDescP = nullptr;
  int32_t curSector = 0;
  LogSectorHeader* curSectorHdrP = nullptr;
  int32_t curOffset = 0;
  char* dataP = nullptr;  // the write or read position
  int32_t whichPartial = 0;
  int32_t whichDesc = 0;
  int32_t nReplicas = 0;
  int32_t logGroupInconsistent = 0;
  RepDiskAddr inodeAddr;
  RepDiskAddr lfd0Addr;
  RepDiskAddr partial0Addr;
  RepDiskAddr partial1Addr;
  int32_t dataSectors[MAX_REPLICAS] = {};
  Buffer* wrapbufP = nullptr;
  Buffer* migBufferP = nullptr;
  Buffer* lfdBufferP = nullptr;
  LogFileDescriptor desc{};  // its stored form
  int32_t writebehindActive = 0;
  int32_t firstWritebehindBufferIndex = 0;
  int32_t setTailInProgress = 0;
  int32_t writebehindLogIOInProgress = 0;
  ThCond physIOCond;     // "Physical log IO inactive"
  int32_t migrateInProgress = 0;
  ThCond migrateCond;    // "Log migrate"
  int64_t lastRecLsn = 0;
  int64_t afterLastRecLsn = 0;
  int64_t lastSectorRecLsn = 0;
  int64_t lastDoneLsn = 0;
  int64_t highestForceLsn = 0;
  int32_t nBytesFree = 0;
  int32_t nBytesReserved = 0;
  int32_t logWrapActive = 0;
  int64_t logWrapNewTailLsn = 0;
  ThCond notFullCond;    // "Log not full"
  int32_t wrapForSpacePending = 0;
  int32_t logAlmostFullRaised = 0;
  int64_t wrapDelta = 0;
  int32_t nRecordsSpooled = 0;
  int64_t spoolStartLsn = 0;
  int32_t histSize = 0;
  int32_t* histP = nullptr;
  int32_t nAppendIOWaits = 0;
  int32_t nAppendRightWaits = 0;
  int32_t nAppendWrapWaits = 0;
  int32_t nAppendActiveWaits = 0;
  int32_t nForceCalls = 0;
  int32_t nForceWaitIO = 0;
  int32_t nForceStartIO = 0;
  int32_t nLogWrapWaiters = 0;
  int32_t nLogWrapThread = 0;
  int32_t nLogWrapSync = 0;
  int32_t nLogWrapSyncTimeout = 0;
  int32_t nLogWrapNeeded = 0;
  LogBufDesc* compareDescP = nullptr;  // reading: the other replica's copy
  int32_t endOfLogReached = 0;
  int64_t recordLsn_ = 0;  // appending: the LSN of the record being written

  static LogFileClassMutex classMutex;
  static LogFile* listHeadP;
  static constexpr int64_t maxLsn = LogMaxLsn;
  static int32_t forceCountDetail[LogForceCounters];

 private:
  // The geometry of the file system's blocks, for this log.
  int spb() const;
  int hdrSectors() const;
  void freeBuffers();
  // Data sector index of an extent position and the reverse; the usable
  // sectors of an extent (those below nLogDataSectorsInUse).
  int usableSectors(int e) const;
  int firstIndexOf(int e) const;
  void locate(int64_t index, int* e, int* off) const;
  // The next extent with usable sectors after e, cyclically.
  int nextExtent(int e) const;
  char* sectorP(const LogBufDesc* b, int s) const;
  Errno readBuffer();
  Errno writeAllDescriptors(ErrorDetectedWhere where);
  Errno repairFromSlots(int64_t tailSector, Buffer* const buf[2]);
  bool positionForRecovery();
  Errno readDescriptorsOf(int replica, LogFileDescriptor* out);

  // Appending
  Errno appendField(const char* bytes, int len);
  Errno advanceToNextWriteSector();
  Errno advanceToNextWriteBuffer();
  void startBufferWrite(int index);
  void writebehindInternal();
  Errno forceActiveBuffer(int64_t target);
  void giveAppendRightBackM();
  // Reading
  Errno advanceToNextReadSector(unsigned* eol);
  Errno advanceToNextReadBuffer(unsigned* eol);
  // Migration
  Errno migrateRounds(bool lockHeld, ErrorDetectedWhere where);
  bool replicaGood(int replica, bool relaxed) const;
  int findDuplicate(bool* sameDisk, Errno* err) const;
  Errno reportSpareFailed(const DiskAddr96& spare);
  Errno copyLogToSpare(const DiskAddr96& spare, const DiskAddr96& lfd0, const DiskAddr96& slot0,
                       const DiskAddr96& slot1, int64_t nBlocks, const char* inodeImage);
};

// Prints each replica as "%d:%lld " and then suffix; more than two
// replicas print "(nValidAddrs %d) " instead.
void PrintRepDiskAddr(const RepDiskAddr& rda, const char* suffix);
