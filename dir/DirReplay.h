#pragma once
// The log records of directory blocks and of the inodes the namespace
// operations create or change, and the routines that replay them after a
// node failure. Directory records are physical: the block's replicated
// address and the exact area a change produced. Replay rewrites those areas
// only; the block's hash table, entry count and free list are rebuilt once,
// when the replayed block is written back. Inode records carry the inode's
// new object version and are applied only as the next version.
//
// Fields of each format, in order (letters of the log's format language;
// every 'g' is a word in its stored, big-endian form):
//   "r24r222ggv"   17: block, block bytes, directory inode, its address,
//                  start unit, rest bytes, level, inode word (kind << 29 |
//                  inode), generation, name
//   "r28r222gggv"  46: as 17 with an 8-byte directory inode and the kind
//                  word before the inode word
//   "r24r22"       18: block, block bytes, directory inode, its address,
//                  start unit of the freed span, span bytes
//   "r2iv"         19, 21, 22, 24: inode address, sectors, inode header,
//                  variable part (21, 22: the first block's address in its
//                  export form; 24: the 4-byte device number)
//   "r282"         20: inode address, sectors, version, link count
//   "r28244444"    42: as 20, then mtime, ctime (seconds, nanoseconds) and
//                  the modified-snapshot id
//   "r24g4r"       47: block, block bytes, parent inode, parent generation,
//                  new directory's inode, its address
// A name is logged with its zero byte when its length is odd, without it
// when even.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "log/LogFormat.h"

class Buffer;
class LogFile;
class LogRecovery;
class StripeGroup;
struct DirLayout;

enum : LogRecordType {
  LogDirInsert32 = 17,       // "dir entry insert inum32"
  LogDirDelete = 18,         // "dir entry delete"
  LogFileCreate = 19,        // "file create"
  LogFileNlink = 20,         // "file nlink change", replayed only
  LogDirCreate = 21,         // "dir create"
  LogSymlinkCreate = 22,     // "symlink create"
  LogMknodCreate = 24,       // "mknod create"
  LogSnapFileNlink = 42,     // "snap file nlink change"
  LogDirInsert64 = 46,       // "dir entry insert inum64"
  LogDirInit = 47,           // "dir init"
};

constexpr const char* DirInsert32LogFormat = "r24r222ggv";
constexpr const char* DirInsert64LogFormat = "r28r222gggv";
constexpr const char* DirDeleteLogFormat = "r24r22";
constexpr const char* InodeCreateLogFormat = "r2iv";
constexpr const char* FileNlinkLogFormat = "r282";
constexpr const char* SnapFileNlinkLogFormat = "r28244444";
constexpr const char* DirInitLogFormat = "r24g4r";

// Registers the record types above and the file destroy record, each with
// its replay routine; once at start-up.
Errno InitDir();

// The size of a new directory's first block: its header, a ".." entry and
// three hash slots, in whole subblocks, at most 32768 bytes. mkdir formats
// and logs this size, and replay formats it again.
int dirInitBlockBytes(const DirLayout& layout, int subblockSize);

// Types 17, 46 and 18. 214 for a broken block or one without replicas, a
// bad block header or a length the file system's blocks do not have; 22
// for an area or name that the block cannot take (nothing written).
Errno RecoverDirEntry(StripeGroup* sg, LogRecovery* recovery, LogFile* lf, LogRecordType type,
                      int64_t lsn, int pass, unsigned* eol);
// Type 47. 22 for a logged size other than the one the file system's
// new directories get, or a parent the entry form cannot name; 214 as for
// the entry records.
Errno RecoverDirInit(StripeGroup* sg, LogRecovery* recovery, LogFile* lf, LogRecordType type,
                     int64_t lsn, int pass, unsigned* eol);
// Types 19-22, 24, 27 and 42. 225 for an inode more than one version
// behind the record; 22 for a device record whose number is not 4 bytes;
// 214 for a logged address the file system cannot hold.
Errno RecoverFileInode(StripeGroup* sg, LogRecovery* recovery, LogFile* lf, LogRecordType type,
                       int64_t lsn, int pass, unsigned* eol);
// The flush callback of a replayed directory block: before the write the
// block's free list, count and hash table are rebuilt from its entries (234
// for an entry that fails its check, 214 for a bad header); the other
// reasons go to the replicated-block callback.
Errno DirBlockFlushCallback(StripeGroup* sg, LogRecovery* recovery, int reason, Buffer* buf,
                            void* handle, Errno error, void* arg);
