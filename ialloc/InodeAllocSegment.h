#pragma once
// One segment of a file system's inode allocation map, as this node caches
// it: an object of the inode-allocation table (class 5), keyed by the file
// system's uid, the region and the segment row, holding the segment's record
// (fs/IAllocFormat.h) in a page-pool buffer while this node holds the
// segment's token (lock type 11). Its data is valid only under that token:
// a revoke writes it back and, when the token goes, drops it.
//
// Every reader and writer holds the segment's lock object: ro for queries
// and counts, xw for changes, lx for formatting, teardown and buffer steals.
// The map's hint mutex (the segment status) is taken inside the segment's
// lock, briefly.

#include <cstdint>

#include "classes/basic/Bitmap.h"
#include "classes/basic/Errno.h"
#include "classes/basic/FatBitmap.h"
#include "fs/FileIds.h"
#include "fs/IAllocFormat.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "log/UpdateLogger.h"

namespace bufmgr {
class Buffer;
}
class SGInodeMap;

// The lock object of a segment (type 11); its revoke writes the segment
// back before the token weakens.
class IAllocLkObj : public LkObj {
 public:
  explicit IAllocLkObj(CacheObj* obj) : LkObj(obj, 11) {}
  // The revoke callback of lock type 11 (ObjTypes.h's TokenRevokeFn), called
  // with the object's mutex held; released while it works.
  static Errno token_revoke(CacheObj* obj, LkObj* lk, LockModeEnum otherMode, NodeAddr* requester,
                            int reqFlags, void* revokeReq, unsigned, LockModeEnum* newMode,
                            int* opKind);
};

class InodeAllocSegment : public CacheObj {
 public:
  InodeAllocSegment();
  ~InodeAllocSegment();

  // Sets the place; 12 without memory for the bookkeeping.
  Errno init(SGInodeMap* im, int region, int segment);
  // Locks in mode (lmNL: no lock) and makes the data available; without
  // read, invalid data is left for the caller to format. With failIfNoFree
  // and no free entry: 28 and nothing cached. Every failure unlocks.
  Errno accessIAlloc(LockModeEnum mode, unsigned failIfNoFree, unsigned read);
  void unlockIAlloc(LockModeEnum mode);

  Errno readIAlloc();
  Errno writeIAlloc();
  // The read check of a record (SGValidateFn): 214 when it does not pass.
  static Errno validate(const char* data, void* arg);
  Errno flushIAlloc(int64_t* lsnOut);
  Errno flushAndDiscard();
  void recycle();
  // Entries first..end-1 free, every other one used; objectVersion 0.
  Errno formatIAlloc(int first, int end);
  void display(int level);

  // ---- Allocation and freeing (each locks through accessIAlloc).
  // *bitP: the wanted bit or -1; the bit taken or -1 (with result 0 when
  // the segment has no free entry).
  Errno allocInode(int* bitP, int64_t* lsnP, int* nFreeLeftP, unsigned exactOnly);
  // value InodeFreeBit or ToBeDeletedBit; 16 for a free entry unless
  // allowFree (then nothing is logged).
  Errno markInode(int bit, FatBit value, unsigned allowFree, unsigned* wasFreeP);
  Errno finishAllocation(int bit, int64_t lsn, unsigned forceLog);
  Errno markInodeRangeFree(int first, int end);
  Errno selectInodeForPrefetch(int* bitP);
  Errno getNumberOfFreeInodes(int* nP, unsigned haveLock, unsigned updateCounts);
  Errno findToBeDeleted(int start, int* bitP, FatBit* valueP);
  Errno queryInode(int bit, FatBit* valueP);
  // 16 while the bit is allocated here and not finished, else 0.
  Errno IsInTransit(int bit);

  // The record number of the segment in the map file.
  int recordNumber() const;
  // The record as it sits in the buffer (null without data).
  char* record() const { return dataP; }
  int64_t objectVersion() const;
  // The cached data is valid (this node holds the token and has read it).
  // Takes the object's mutex, which the status changes under.
  bool dataValid();

  IAllocLkObj lk;
  SGInodeMap* imP = nullptr;
  int32_t region = -1;
  int32_t segment = -1;
  FatBitmap* fatBitmapP = nullptr;
  ::Buffer* bufP = nullptr;
  char* dataP = nullptr;
  // The allocation manager's bookkeeping of this segment on this node
  // (IAllocClientCalls below); null until it makes one.
  void* iallocMgr = nullptr;
  uint32_t modified = 0;
  LLCachedRecAddr recda;
  UpdateLogger allocUpdate;
  Bitmap* inTransitP = nullptr;

  // Buffer and bitmap given up, the data invalid.
  void dropBufferM();
  void setStatus(uint8_t st);

 private:
  static Errno writeForLogWrap(void* seg, ::Buffer* scratch);
  Errno getBufferM();
  void leaveTransitM(int bit, bool keepEmpty);
  // Appends one record of type for bit at objectVersion + 1; 213 wraps and
  // retries inside (the caller's undo runs first).
  Errno logChange(LogRecordType type, int bit, int64_t* lsnP);
  // The log is full: wrapped to make room.
  Errno wrapLog();
  Errno logOrUndo(LogRecordType type, int bit, FatBit old, int64_t* lsnP);
};

// The allocation manager's bookkeeping of segments, reached through the
// calls it sets at start-up (each may be null): a segment allocated (1) or
// freed (0) an inode, a range became free, the token now permits xw on a
// segment just read or upgraded, the token no longer permits xw, a count of
// free entries was taken (with updateCounts).
struct IAllocClientCalls {
  Errno (*initClient)(InodeAllocSegment* seg);
  void (*deleteClient)(InodeAllocSegment* seg);
  void (*updateClient)(InodeAllocSegment* seg, int allocated);
  void (*updateClientDelta)(InodeAllocSegment* seg, int nFreed);
  Errno (*initIAllocClient)(InodeAllocSegment* seg);
  void (*tokenLost)(InodeAllocSegment* seg);
  void (*countTaken)(InodeAllocSegment* seg, int nFree);
};
extern IAllocClientCalls iallocClientCalls;
