#pragma once
// The tie of a cached metadata object to the log.
//
// Write-ahead: the LSNs of its logged updates that are not on disk yet.
// While it has any, the object stands on its log's logged-update list,
// ascending by the LSN at which its first such update began, and pins the
// log's tail there; a wrap writes it (its flush routine) before the tail
// passes it, after forcing the log up to its last update.
//
// Replicated writes: before a block with two or more replicas is written, a
// begin record naming it is appended and forced; after the write a done
// record follows. Replay copies one replica over the others for a begin
// record without a later done record, and skips every record of a block
// older than its last done record.
//
// Lock: the class mutex ("UpdateLogger class") guards every logger and every
// log's list; it is released around each call into the log (the log band
// of tasking/sync/LockRanks.h).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "fs/fsDiskAddr.h"
#include "fs/inodcksm.h"
#include "log/LogFormat.h"
#include "log/LogLocks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

class Buffer;
class LogFile;
class LogRecovery;
class StripeGroup;

// The kind of object a logger protects, with its begin and done records.
enum DiskBlockType : int32_t {
  UnknownBlock = 0,
  FileInodeBlock = 1,         // begin 25, done 12
  LLInodeBlock = 2,           // begin 25, done 12
  LLIndirectBlock = 3,        // begin 10, done 12
  DataBlock = 4,              // begin 26, done 12
  AllocSegmentBlock = 5,      // no begin, done 5
  InodeAllocRegionBlock = 6,  // no begin, done 8
  IndirectBlock = 7,          // begin 37, done 12
};

// The record types of replicated writes.
enum : LogRecordType {
  LogAllocSegDone = 5,
  LogIallocRegionDone = 8,
  LogOldRepInodeWrite = 9,
  LogBeginRepLLIndWrite = 10,
  LogOldRepDataWrite = 11,
  LogUpdateDone = 12,
  LogOldBeginWWInodeWrite = 13,
  LogBeginRepInodeWrite = 25,
  LogBeginRepDataWrite = 26,
  LogBeginRepIndWrite = 37,
};

class UpdateLogger {
 public:
  // Writes the object to disk, using the buffer as scratch.
  using FlushRoutine = Errno (*)(void* arg, Buffer* scratch);

  UpdateLogger(FlushRoutine flush, void* arg, CondvarName condName);
  ~UpdateLogger();
  UpdateLogger(const UpdateLogger&) = delete;
  UpdateLogger& operator=(const UpdateLogger&) = delete;

  // Once at start-up: the class mutex and the record types of this file.
  static Errno classInit();

  // Around one logged change of the object: begin puts it on the log's list
  // (from the log's next LSN) unless it stands there; end gives the LSNs of
  // the records written (firstLsn 0: none), flags bit 0 (EndForce): force
  // the log up to the last before the object is written; bit 1
  // (EndWritten): the object was written inside the update, after the log
  // was forced past its records, so it leaves the list (its done record
  // comes with its next write or doneUpdate, as after a wrap's write).
  // cancel undoes a begin.
  enum : unsigned { EndForce = 1, EndWritten = 2 };
  Errno beginUpdate(LogFile* lf, DiskBlockType what, LLCachedRecAddr* recAddr,
                    const RepDiskAddr* repDA, int nSectors);
  void endUpdate(int64_t firstLsn, int64_t lastLsn, unsigned flags);
  void cancelUpdate();

  // Around one write of the object: reserveLogSpace holds room for its
  // begin and done records (reserved then tells beginWrite so); beginWrite
  // appends and forces the begin record when the block needs one (mustLog,
  // two or more replicas, no live record); endWrite ends the write and,
  // with spoolDone, appends the done record.
  Errno reserveLogSpace(LogFile* lf, DiskBlockType what);
  void releaseLogSpace(LogFile* lf, DiskBlockType what);
  Errno beginWrite(LogFile* lf, DiskBlockType what, int inodeNum, unsigned mustLog,
                   unsigned reserved, LLCachedRecAddr* recAddr, const RepDiskAddr* repDA,
                   int nSectors);
  Errno endWrite(Errno writeResult, unsigned spoolDone);
  // A begin record ahead of a write made elsewhere; the log is not forced.
  Errno intendWrite(LogFile* lf, DiskBlockType what, int inodeNum, LLCachedRecAddr* recAddr,
                    const RepDiskAddr* repDA, int nSectors);
  void waitForWrites();
  // The object reached disk by another path (written) or not at all.
  Errno doneUpdate(unsigned written);
  // Forgets the object's state so that it can be reused; a panicked file
  // system may leave it listed.
  void cleanup(unsigned isPanicked);

  static LogRecordType beginRecordType(DiskBlockType what);

  // The flush callback of replayed data and indirect blocks: a write that
  // missed an unavailable disk flags the owning inode (argument non-null:
  // an indirect block, missed metadata; else missed data).
  static Errno RepBlockFlushCallback(StripeGroup* sg, LogRecovery* recovery, int reason,
                                     Buffer* buf, void* handle, Errno error, void* arg);
  // The owning inode a replayed record names for that callback: a number
  // above 0 (-1 only for the old records that name none) and an address
  // with a replica, not broken.
  static bool replayInodeUsable(int inodeNum, const RepDiskAddr& inodeAddr);

  // The log wrap's pass over the loggers that pin lf below lsn, writing
  // each. The main pass (helper 0) writes them in LSN order and returns 0 or
  // the first error; a helper pass writes whatever is not busy and returns
  // 115 when it finds nothing more, or the first error.
  static Errno LogWrapRtn(LogFile* lf, int64_t lsn, Buffer* scratch, int helper);

  bool listed() const { return firstUpdateLsn != 0; }
  bool isUnused() const;

  static UpdateLoggerMutex classMutex;

  ThCond cond;
  LogFile* lfP = nullptr;
  int32_t holdCount = 0;
  FlushRoutine flushRtn;
  void* flushArg;
  uint16_t spoolDoneRecordPending = 0;
  bool forceBeforeFlush = false;
  bool updateInProgress = false;
  bool writeInProgress = false;
  bool listedByUpdate = false;
  bool spoolDoneRecordInProgress = false;
  DiskBlockType writeWhat = UnknownBlock;
  LLCachedRecAddr* writeRecAddrP = nullptr;
  const RepDiskAddr* writeRepDAP = nullptr;
  int32_t writeNSectors = 0;
  const RepDiskAddr* doneRepDAP = nullptr;
  int32_t beginAndDoneRecordsReserved = 0;
  int64_t firstUpdateLsn = 0;  // nonzero exactly while on the list
  int64_t lastUpdateLsn = 0;
  int64_t doneLsn = 0;
  // Its links in its log's LoggedUpdateList.
  UpdateLogger* loggedPrev = nullptr;
  UpdateLogger* loggedNext = nullptr;

 private:
  Errno flushForLogWrapM(Buffer* scratch);
  // Waits until the logger may begin an update or a write (logged: also
  // for a pending done record of a replicated block) and describes the
  // write.
  Errno beginUpdateOrWriteM(LogFile* lf, DiskBlockType what, LLCachedRecAddr* recAddr,
                            const RepDiskAddr* repDA, int nSectors, bool logged);
  // The newest update or begin record is newer than the last done record
  // and still in the log. Takes the class mutex around the tail read.
  bool hasLiveRecordM();
  Errno spoolBeginRecord(DiskBlockType what, int inodeNum, LLCachedRecAddr* recAddr,
                         const RepDiskAddr* repDA, int nSectors, bool reserved);
  Errno spoolDoneRecordM(bool reserved);
  void clearWriteDescM();
};

// Replay of the records of replicated writes (UpdateLoggerReplay.cpp,
// registered by classInit).
Errno RecoverReplicatedInodeOrLLIndBlock(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                                         LogRecordType type, int64_t lsn, int pass,
                                         unsigned* eol);
Errno RecoverReplicatedBlockAndInode(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                                     LogRecordType type, int64_t lsn, int pass, unsigned* eol);
Errno RecoverUpdateDone(StripeGroup* sg, LogRecovery* recovery, LogFile* lf, LogRecordType type,
                        int64_t lsn, int pass, unsigned* eol);
