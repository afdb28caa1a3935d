#pragma once
// Replay of one log: opened for recovery, read from the tail to the end in
// two passes through each record type's recovery routine, with a small
// cache of the disk blocks the routines repair, keyed by replicated disk
// address, and the done LSN of every block met. Pass 1 only reads (done
// records store their LSN); pass 2 applies every record older than the
// last complete one whose block has no later done record. Changed blocks
// are written to all their replicas at the end.
//
// One thread uses a replay; it takes no lock of its own. The log it replays
// is open for append nowhere.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/fsDiskAddr.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

class Buffer;

class LogRecovery {
 public:
  enum FlushCBReason : int32_t { BeforeWrite = 0, AfterWrite = 1 };
  // Called before a block is written back (error 0) and after (the write's
  // result); 234 before the write marks the block incomplete: it is not
  // written, its image is held for the records after it, and a later
  // result 0 writes the block and clears the mark.
  using FlushCallback = Errno (*)(StripeGroup* sg, LogRecovery* recovery, int reason,
                                  Buffer* buf, void* handle, Errno error, void* arg);

  static constexpr int NBuckets = 63;

  LogRecovery(StripeGroup* sg, void* callbackArg);
  ~LogRecovery();
  LogRecovery(const LogRecovery&) = delete;
  LogRecovery& operator=(const LogRecovery&) = delete;

  // *needsRecovery 0 when the log is clean; a clean log whose replicas do
  // not all say available is marked available.
  Errno open(int logGroupNum, const RepDiskAddr& logAddr, unsigned* needsRecovery);
  Errno recover(int nBuffers);

  int64_t getDoneLsn(const RepDiskAddr& addr);
  Errno setDoneLsn(const RepDiskAddr& addr, int64_t lsn);
  // The block in the cache, read through validate when it is not; the
  // handle stays the block's for the whole replay.
  Errno getData(const RepDiskAddr& addr, int nSectors, Buffer** bufOut, void** handleOut,
                SGValidateFn validate, void* validateArg, FlushCallback flushCB, void* flushArg,
                int auxInodeNum, const RepDiskAddr& auxAddr);
  // 2 when replay has not met the block; a null buffer when it is not in
  // memory.
  Errno lookupData(const RepDiskAddr& addr, Buffer** bufOut, void** handleOut);
  void makeBufDirty(void* handle);
  bool wasWritten(void* handle);
  const RepDiskAddr& getBufRepDA(void* handle);
  int getBufNSectors(void* handle);
  void getBufAuxData(void* handle, int* auxInodeNum, const RepDiskAddr** auxAddr);

  static Errno DefaultFlushCB(StripeGroup* sg, LogRecovery* recovery, int reason, Buffer* buf,
                              void* handle, Errno error, void* arg);

  LogFile* log() const { return logFileP; }
  void* callbackArg() const { return callbackArg_; }
  StripeGroup* stripeGroup() const { return sgP; }

 private:
  struct RecoveryBufferDesc {
    RepDiskAddr addr;
    int32_t nSectors = 0;
    int32_t memIndex = -1;
    int64_t doneLsn = 0;
    int32_t dirty = 0;
    int32_t written = 0;
    int32_t incomplete = 0;
    char* heldP = nullptr;  // an incomplete block's image, kept off the disk
    FlushCallback flushCB = nullptr;
    void* flushArg = nullptr;
    int32_t auxInodeNum = -1;
    RepDiskAddr auxAddr;
    RecoveryBufferDesc* next = nullptr;
  };
  struct RecoveryMemDesc {
    Buffer* bufP = nullptr;
    RecoveryBufferDesc* descP = nullptr;
    bool referenced = false;
  };

  Errno initBuffers(int n);
  static int bucketOf(const RepDiskAddr& addr);
  RecoveryBufferDesc* hashFind(const RepDiskAddr& addr);
  Errno hashInsert(const RepDiskAddr& addr, int nSectors, RecoveryBufferDesc** out);
  Errno findOrInsert(const RepDiskAddr& addr, int nSectors, RecoveryBufferDesc** out);
  Errno getFreeBuffer(int* slot);
  Errno writeBuf(int slot);
  Errno holdIncomplete(int slot);
  int bytesOf(const RecoveryBufferDesc* d) const;
  Errno flushAllBufs();
  Errno verifyAllComplete();
  RecoveryBufferDesc* validateHandle(void* handle);
  Errno reopen();
  Errno replayPass(int pass, int64_t* lastCompleteLsn);

  StripeGroup* sgP;
  LogFile* logFileP = nullptr;
  int32_t logGroupNum = -1;
  RepDiskAddr logAddr;
  void* callbackArg_;
  RecoveryBufferDesc* buckets[NBuckets] = {};
  RecoveryMemDesc* memP = nullptr;
  int32_t nBuffers = 0;
  int32_t clockHand = 0;
};

// The recovery of a failed node's log on the file system's manager: replay
// with an inode recovery list, the log marked available, the listed inodes
// repaired; a clean log is left as it is.
Errno recoverLog(StripeGroup* sg, int logGroupNum, const RepDiskAddr& logAddr);
// On the manager after node failures: every log group of the descriptor
// whose last user is a node that is not up, replayed (stripe/fsobj calls it
// from the file system's recovery).
Errno recoverFailedLogGroups(StripeGroup* sg);
