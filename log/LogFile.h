#pragma once
// A recovery log in memory: the node's own log of a mounted file system
// (open for append), or a failed node's log being replayed (recovering).
// The format on disk is LogFormat.h. The log is made of components, each
// with its own state and the lock that guards it (the layer's lock order
// is the log band of tasking/sync/LockRanks.h):
//   LogReplicas       the replicas, their extents and the descriptor they
//                     carry; which replica I/O runs                 log mutex
//   LogBuffers        the buffers, the write or read position, the append
//                     right, the LSNs, append and force statistics  log mutex
//   LogSpace          free and reserved bytes, the wrap             log mutex
//   LoggedUpdateList  the update loggers that pin the log     UpdateLogger's
//                                                               class mutex
//   LogList           the process-wide list of logs          the class mutex
// One mutex, the log's own, guards every field of a log open for appending
// across its three components, whose conditions wait on it: an append
// takes the right, the room and the position at once, and a migration holds
// it from its start to its end. The methods that use several components
// are the log's own, in files of their concerns: LogFile.cpp (life,
// descriptor I/O), LogOpen.cpp, LogWrite.cpp (append and write-behind),
// LogForce.cpp, LogRead.cpp, LogWrap.cpp (reservations, wrap and tail),
// LogMigrate.cpp, LogCreate.cpp and LogDump.cpp.
//
// Buffer writes and a tail update's descriptor writes run with the log's
// mutex released, a replica migration's copy with it held; their
// in-progress flags keep the replica set as it is meanwhile.

#include <cstdarg>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "fs/FileIds.h"
#include "fs/fsDiskAddr.h"
#include "fs/inodcksm.h"
#include "log/LogBuffers.h"
#include "log/LogConfig.h"
#include "log/LogFormat.h"
#include "log/LogList.h"
#include "log/LogLocks.h"
#include "log/LogReplicas.h"
#include "log/LogSpace.h"
#include "log/LoggedUpdateList.h"

class Buffer;
class StripeGroup;
class StripeGroupDesc;

class LogFile : public LogList,
                public LogReplicas,
                public LogBuffers,
                public LogSpace,
                public LoggedUpdateList {
 public:
  enum LFState : int32_t {
    lfNone = 0,
    lfInTransition = 1,
    lfCreating = 2,
    lfOpenForAppend = 3,
    lfRecovering = 4,
  };
  enum RecoveryNeed : int32_t { nothingToDo = 0, notAllAvailable = 1, logDirty = 2 };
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
  // What openForRecovery would report, from the descriptors alone: it
  // writes nothing, so a log a live node appends to may be looked at.
  Errno probeForRecovery(StripeGroup* sg, int logGroup, const RepDiskAddr& rda,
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

  // ---- Its own fields; the components hold the others.
  LogFileMutex mutex;
  StripeGroup* sgP = nullptr;
  LFState state = lfNone;

  static constexpr int64_t maxLsn = LogMaxLsn;

 private:
  // The geometry of the file system's blocks, for this log.
  int spb() const;
  int hdrSectors() const;
  char* sectorP(const LogBufDesc* b, int s) const;
  Errno readBuffer();
  Errno writeAllDescriptors(ErrorDetectedWhere where);
  Errno repairFromSlots(int64_t tailSector, Buffer* const buf[2]);
  bool positionForRecovery();
  Errno readDescriptorsOf(int replica, LogFileDescriptor* out);

  // Appending
  int64_t lsnUnderMutex(const int64_t* lsn);
  struct AppendWaits;
  Errno takeRightAndRoomM(bool haveRight, bool reserved, bool noWait, int maxLen,
                          AppendWaits* waits);
  Errno waitForActiveBufferM(AppendWaits* waits);
  // The LSN of the record that begins at the write position.
  int64_t beginRecordM(const AppendWaits& waits);
  // The fields per letter of fmtP, taken from ap; *written counts the bytes.
  Errno appendFields(const char* fmtP, va_list ap, int* written);
  // The record is in the buffers: the LSNs, the space, the almost-full mark.
  void recordWrittenM(int64_t lsn, int flags, int written, int reservedBytes);
  Errno appendField(const char* bytes, int len);
  Errno advanceToNextWriteSector();
  Errno advanceToNextWriteBuffer();
  void startBufferWrite(int index);
  void writebehindInternal();
  // Writes full buffer index with the mutex released around the transfer,
  // kept apart from a replica migration; 666 when it failed (the file
  // system is panicked).
  Errno writeBufferM(int index);
  Errno forceActiveBuffer(int64_t target);
  // Reading
  Errno advanceToNextReadSector(unsigned* eol);
  Errno advanceToNextReadBuffer(unsigned* eol);
  // Migration
  Errno migrateRounds(bool lockHeld, ErrorDetectedWhere where);
  bool replicaGood(int replica, bool relaxed) const;
  int findDuplicate(bool* sameDisk, Errno* err) const;
  Errno reportSpareFailed(const DiskAddr96& spare);
  Errno copyLogToSpare(const DiskAddr96& spare, const LogReplicaPlaces& places,
                       const char* inodeImage);
};

// Prints each replica as "%d:%lld " and then suffix; more than two
// replicas print "(nValidAddrs %d) " instead.
void PrintRepDiskAddr(const RepDiskAddr& rda, const char* suffix);

// What the file system does with its log (stripe/fsobj calls these): at
// its last use the log is marked available when ok and no update it holds
// is still off the disk, then destroyed; its exceptions wrap the log in the
// background and write the full buffers.
void closeLogAtLastUse(LogFile* lf, bool ok);
void logAlmostFullException(LogFile* lf);
void logBufferFullException(LogFile* lf);
