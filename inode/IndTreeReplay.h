#pragma once
// The log records of a file's pointer tree, its size fields and its
// indirection level, and the routines that replay them. FileMetadata's
// start-up registers the types with these routines.
//
// Fields of each format, in order (letters of the log's format language):
//   "r24rg28"     30: block, sectors, inode number, inode address,
//                 generation, level, index (snapshot id 0)
//   "r244rg28"    39: block, sectors, inode number, snapshot id, inode
//                 address, generation, level, index
//   "r24r2842r"   31, 33: block, sectors, inode number, inode address,
//                 level, index, ptrnum, replicas, new address (snapshot 0)
//   "r244r2842r"  40, 41: as 31 with the snapshot id after the inode number
//   "r2842r"      32, 34: inode address, sectors, version, ptrnum,
//                 replicas, new address
//   "r28884"      35: inode address, sectors, version, file size,
//                 nFullBlocks, lastBlockSubblocks
//   "r288844"     43: as 35, then fileModifiedSnapId
//   "r2822r"      36: inode address, sectors, version, new level,
//                 replicas, the inode's new pointer 0
//   "r244r2822v"  49: leaf block, sectors, inode number, snapshot id, inode
//                 address, level, index, replicas, number of entries, entry
//                 bytes
// block is the indirect block's replicated address and sectors its size
// (for inode records: the inode's record); version is the inode's
// objectVersion after the change; replicas the entries per stored pointer.
// A type 49 entry is ptrnum (4 bytes) and the new address in export form,
// both in the byte order of the node that wrote the log.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "log/LogFormat.h"
#include "log/LogRecovery.h"


enum : LogRecordType {
  LogIndirectCreate = 30,           // "indirect create"
  LogIndirectPtrChange1 = 31,       // "indirect ptr change 1", replayed only
  LogFilePtrChange1 = 32,           // "file ptr change 1"
  LogIndirectPtrChange2 = 33,       // "indirect ptr change 2", replayed only
  LogFilePtrChange2 = 34,           // "file ptr change 2"
  LogFileSizeChange = 35,           // "file size change", replayed only
  LogFileIndLevelChange = 36,       // "file ind level change"
  LogSnapIndirectCreate = 39,       // "snap indirect create"
  LogSnapIndirectPtrChange1 = 40,   // "snap indirect ptr change 1"
  LogSnapIndirectPtrChange2 = 41,   // "snap indirect ptr change 2"
  LogSnapFileSizeChange = 43,       // "snap file size change"
  LogSnapIndirectBatchPtrChange = 49,  // "snap indirect batch ptr change"
  LogFileDestroy = 27,              // "file destroy"
};

constexpr const char* IndCreateLogFormat = "r24rg28";
constexpr const char* SnapIndCreateLogFormat = "r244rg28";
constexpr const char* IndPtrLogFormat = "r24r2842r";
constexpr const char* SnapIndPtrLogFormat = "r244r2842r";
constexpr const char* FilePtrLogFormat = "r2842r";
constexpr const char* FileSizeLogFormat = "r28884";
constexpr const char* SnapFileSizeLogFormat = "r288844";
constexpr const char* FileIndLevelLogFormat = "r2822r";
constexpr const char* SnapIndBatchLogFormat = "r244r2822v";
// 27: inode address, sectors, version, the generation the freed inode
// keeps.
constexpr const char* FileDestroyLogFormat = "r28g";

// The entry bytes of one batch record at most.
constexpr int IndBatchEntryBytesMax = 4096;
// The largest lastBlockSubblocks: the most subblocks a block has.
constexpr int MaxLastBlockSubblocks = 128;

// The log layer's recovery routines (LogConfig.h). Each answers 214 for a
// record that fails its checks (nothing applied), 225 for an inode record
// more than one version ahead of the inode, or the error of reading the
// record or the block.
Errno RecoverIndirectCreate(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                            LogRecordType type, int64_t lsn, int pass, unsigned* eol);
Errno RecoverSnapIndirectCreate(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                                LogRecordType type, int64_t lsn, int pass, unsigned* eol);
Errno RecoverIndirectPtrChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                               LogRecordType type, int64_t lsn, int pass, unsigned* eol);
Errno RecoverSnapIndirectPtrChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                                   LogRecordType type, int64_t lsn, int pass, unsigned* eol);
Errno RecoverFilePtrChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                           LogRecordType type, int64_t lsn, int pass, unsigned* eol);
// Types 35 and 43; any other type is 22.
Errno RecoverFileSizeChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                            LogRecordType type, int64_t lsn, int pass, unsigned* eol);
Errno RecoverFileIndLevelChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                                LogRecordType type, int64_t lsn, int pass, unsigned* eol);
Errno RecoverSnapIndirectBatchPtrChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                                        LogRecordType type, int64_t lsn, int pass,
                                        unsigned* eol);
// Type 27: the inode zeroed but for its version and the kept generation,
// status deleted, every pointer slot the invalid address.
Errno RecoverFileDestroy(StripeGroup* sg, LogRecovery* recovery, LogFile* lf, LogRecordType type,
                         int64_t lsn, int pass, unsigned* eol);

// For the inode records of the layers above (creates, link counts): the
// record's inode address and sector count fit the file system's inodes.
bool inodeRecordHeadOk(const StripeGroupDesc& d, const RepDiskAddr& inodeAddr, int sectors);
// Replays an inode record of the given new objectVersion (pass 2 only, and
// only past the inode's done LSN): applied through apply (on the inode
// image, then the version and the checksum) when the inode is one version
// behind, the buffer only marked when it has the version already, nothing
// when newer; 225 when it is further behind.
using InodeImageApply = void (*)(char* inode, const StripeGroupDesc& d, void* arg);
Errno replayInodeRecord(StripeGroup* sg, LogRecovery* recovery, const RepDiskAddr& inodeAddr,
                        int sectors, int64_t lsn, int pass, int64_t version, InodeImageApply apply,
                        void* arg);

// The block at addr, sectors long, through the replay's cache (read through
// validate when it is not there, its flush callback and auxiliary inode
// given): its data and handle. The cache keeps one size per address: a
// record that names a block met with another size is refused (214).
Errno readReplayBlock(LogRecovery* rec, const RepDiskAddr& addr, int sectors, SGValidateFn validate,
                      void* validateArg, LogRecovery::FlushCallback flushCB, void* flushArg,
                      int auxInodeNum, const RepDiskAddr& auxAddr, char** data, void** handle);
