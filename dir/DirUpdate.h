#pragma once
// One change of a directory entry as a small transaction on one directory
// block: prepared (the entry found, or its place reserved), the block's
// buffer locked, the coming updates registered with the update loggers of
// the block and of the inodes involved, the log record written, the change
// applied to the cached block, and the updates ended with the records'
// LSNs. The records describe the changed area of the block physically, so
// that replay rewrites exactly the bytes the apply wrote.
//
// A namespace operation calls, in order: its files locked (LockTab);
// accessHashBucket; prepInsertDir, prepDeleteDir or prepChangeDotDot; log
// room reserved for its records (LogFile::reserve); lockBufDesc;
// beginUpdates; the records (one compound record for the operation); the
// applies; endUpdates with the LSNs, or cancelUpdates when a step failed
// before any apply. Once a record is written the change cannot be undone:
// an apply that cannot reach its block panics the file system (666).
//
// Every step runs in the operation's thread under the directory's inode
// lock; the block changes under its buffer lock (lx).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "dir/Direct.h"
#include "fs/FileIds.h"
#include "lockmgr/LockModes.h"
#include "log/LogFormat.h"

class FSOperation;
struct BufferDesc;
struct StripeGroupDesc;
struct OpenFile;
namespace bufmgr {
class Buffer;
}

// One entry change. For an insert the area (start, spanLen) is the free
// entry reserved (the new entry, then the free rest); for a delete it is
// the span freeing the entry gives (the entry merged with the free entries
// beside it in its sector); for a replace the span of the old entry.
// start is a unit reference, the lengths are bytes (an area never crosses
// a sector).
struct DirUpdateDesc {
  const char* name = nullptr;
  uint32_t hash = 0;  // foldName(name)
  int64_t blockNum = -1;
  BufferDesc* bd = nullptr;
  int hashTreeLevel = 0;  // the block's level when prepared
  // A block of another file whose update belongs to the same transaction
  // (set by beginUpdates).
  BufferDesc* extra = nullptr;
  DirInodeNum dinum;  // the kind and inode number to store
  uint32_t gen = 0;   // the generation to store
  uint16_t start = 0;
  int16_t entryLen = 0;
  int16_t spanLen = 0;

  // The block taken in the operation in lx, read when its data are not
  // valid: 0 (also with no block), or the buffer cache's error.
  Errno lockBufDesc(FSOperation& op);
  // The block's update begun on its logger: 0, 116 while the directory's
  // inode record moves; beginDirUpdate waits for the move and retries.
  Errno beginUpdate();
  Errno beginDirUpdate();
  // The block's update, file's inode update (file may be null), the
  // directory's inode update with dirInodeToo and extra's update (null:
  // none), as one step retried from the start while a record moves. An
  // error cancels what was begun and is returned.
  Errno beginUpdates(OpenFile* file, unsigned dirInodeToo, BufferDesc* extraBlock);
  // Ended with the records' first and last LSNs: the block written only
  // after they are forced.
  void endUpdate(int64_t lsnA, int64_t lsnB);
  void endUpdates(int64_t lsnA, int64_t lsnB, OpenFile* file, unsigned dirInodeToo);
  // Begun updates undone; nothing was logged.
  void cancelUpdate();
  void cancelUpdates(OpenFile* file, unsigned dirInodeToo);
};

// Two changed areas of one block as one (an insert's area over the span a
// delete before it freed): merged when they overlap, or when one begins
// where the other ends inside a sector; a and b in units, lengths in bytes.
// True with *start and *len the merged area; false: two areas.
bool mergeDirAreas(uint16_t startA, int lenA, uint16_t startB, int lenB, int unitBytes, int sectorBytes,
                   uint16_t* start, int16_t* len);

// The insert record type of the file system (46 where disk addresses are
// 12 bytes long, else 17) and the variable bytes a name takes in it (its
// zero byte only for odd lengths): what a caller reserves.
LogRecordType dirInsertLogType(const StripeGroupDesc& d);
int dirNameLogBytes(const char* name);

// The insert record of dud's change (46 where disk addresses are 12 bytes
// long, else 17) with compound kind; dud takes dinum and gen first (kind 0
// below format version 7). With other a change of the same block logged
// before it, the two areas merge as mergeDirAreas says, and dud keeps the
// merged area for its apply. *lsnOut the record's LSN. 0, or the log's
// error (nothing appended).
Errno logInsertDir(FSOperation& op, DirUpdateDesc* dud, DirInodeNum dinum, uint32_t gen,
                   CompoundLogRecordKind kind, int64_t* lsnOut, const DirUpdateDesc* other);
// A replace is logged as an insert of the entry over its old span.
Errno logReplaceDir(FSOperation& op, DirUpdateDesc* dud, DirInodeNum dinum, uint32_t gen,
                    CompoundLogRecordKind kind, int64_t* lsnOut, const DirUpdateDesc* other);
// The delete record (18) of dud's span. 0, or the log's error.
Errno logDeleteDir(FSOperation& op, DirUpdateDesc* dud, CompoundLogRecordKind kind, int64_t* lsnOut);

// The logged change applied to the cached block: the directory's mtime and
// ctime, the kernel side told, the block dirty, the spare given back (see
// releaseSpareBuffer). A block the apply cannot reach panics the file
// system: 666. applyDeleteDir's *emptyOut: the block holds no name but ".."
// and has no overflow block (the caller merges it, compactDir).
Errno applyInsertDir(FSOperation& op, DirUpdateDesc* dud, bufmgr::Buffer** spare, unsigned giveBack);
Errno applyDeleteDir(FSOperation& op, DirUpdateDesc* dud, unsigned* emptyOut, bufmgr::Buffer** spare,
                     unsigned giveBack);
Errno applyReplaceDir(FSOperation& op, DirUpdateDesc* dud, bufmgr::Buffer** spare, unsigned giveBack);

// The entry name (hash its foldName) found from block on for its delete:
// dud records it, the block held; with release the block is let go. A
// block whose new space the directory does not name yet is let go and the
// directory flushed (the flush's result; the caller finds the entry again
// with adjustDeleteDir). *out and *modeOut as lookupDirEntry gives them.
Errno prepDeleteDir(FSOperation& op, const char* name, uint32_t hash, int64_t block, DirUpdateDesc* dud,
                    FileUID* out, LockModeEnum* modeOut, unsigned release);
// The entry found again after the block was let go: in dud's block, or,
// when a split moved it, in the block its hash names now (which becomes
// dud's). The block is let go. 0; 2 or 214 when the name is in neither;
// the errors of accessDir and accessHashBucket.
Errno adjustDeleteDir(FSOperation& op, DirUpdateDesc* dud);
// The operation's directory's ".." in block 0, which must name oldParent
// (else reported, 214), prepared for its replace: level 0, the entry's own
// span. With release 0 the block stays held.
Errno prepChangeDotDot(FSOperation& op, FileUID oldParent, DirUpdateDesc* dud, unsigned release);

// The spare buffer accessDir put into bd, returned to *spare with
// giveBack: a dirty block is written first (after the log is forced; a
// failure panics the file system, 666), and bd is left without data; the
// update's end then takes the block off the log's list. Nothing when the
// spare was not used.
Errno releaseSpareBuffer(FSOperation& op, BufferDesc* bd, bufmgr::Buffer** spare, unsigned giveBack);
