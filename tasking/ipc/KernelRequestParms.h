#pragma once
// Parameter records of the kernel's file-system requests: the fields that
// follow the common mailbox header (tasking/ipc/Mailbox.h). The module's
// senders (kernext/kxRequests.cpp) fill them; the daemon's handlers read
// them and write the out fields. The records are the contract between the
// two.
//
// They pass only between our own processes of one node: native order and
// pointers (shared-segment addresses valid in both), the original field
// order with its 32-bit words for plain values. Their x86_64 layout is
// pinned at the end; sizes registered for a type are the header's and the
// record's together.
//
// Credential area: a request that carries the caller's ext_cred_t has a
// 140-byte area and, behind it, the credential pointer the daemon follows:
// to the area when 12 + 4 x groups bytes fit in it (up to 32 groups), else
// to a block of exactly that length from the shared storage pool. The
// credential's length is that of its groups, whatever the area holds.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "fs/FileIds.h"
#include "tasking/ipc/Mailbox.h"

class OpenFile;
class OpenInstance;
class StripeGroup;

// Request types of the file-system layer and of id remapping (the others:
// the error log in logger/ErrorLogMB.h, the record locks in
// platform/cxi/cxiRecLock.h, the shared hash tables in
// lockmgr/SharedHashMB.h).
enum : MailboxMsgType {
  MBOpenFileType = 1,
  MBCloseFileType = 2,
  MBCreateFileType = 3,
  MBFClearFileType = 4,
  MBFSyncFileType = 5,
  MBFTruncFileType = 6,
  MBNullType = 7,
  MBCreateMixType = 11,
  MBNoOpType = 12,
  MBSetBuffgFileType = 13,
  MBMountType = 14,
  MBMountAltType = 15,  // registered with the mount handler; never sent
  MBSetZVfattrFileType = 17,
  MBUnmountType = 22,
  MBSyncType = 23,
  MBLinkFileType = 29,
  MBMkdirType = 30,
  MBRmdirType = 31,
  MBRenameType = 32,
  MBRemoveFileType = 33,
  MBSymlinkType = 34,
  MBTossBuffersType = 36,
  MBAcquireBRTType = 38,
  MBPutACLType = 39,
  MBDioType = 40,
  MBExpandLastBlockType = 41,
  MBUpdateMtimeType = 42,
  MBFPreAllocType = 43,
  MBChownType = 45,
  MBSetXAttrType = 52,
  MBRelinquishBRTType = 86,
  MBIsFileMappedType = 96,
  MBDaemonToDieType = 98,
  MBReduceStorageUseType = 99,
  MBSyncOneType = 102,
  MBCopyDataOnWriteType = 103,
  MBInodeDeleteType = 104,
  MBInodeDeleteNoReplyType = 105,
  MBGetSnapDirMinSnapIdType = 107,
  MBMallocType = 108,
  MBIReadXType = 110,
  MBRetrieveDiskAddrType = 121,
  MB_REMAP_CREDENTIALS = 122,
  MB_REMAP_STAT_ID_PAIR = 123,
};

constexpr int MB_NAME_AREA = 256;     // a name and its NUL
constexpr int MB_SYMLINK_AREA = 512;  // a link's name, its NUL, its text and its NUL
constexpr int MB_LINK_TEXT_MAX = 1023; // the longest link text, its NUL not counted
constexpr int MB_IATTR_BYTES = 104;   // orvo_iattr
constexpr int MB_RCONTROL_WORDS = 8;  // orvo_rcontrol
constexpr int MB_DIE_TEXT = 512;      // each text of the stop request, NUL included
constexpr int MB_DISKADDR_BYTES = 32; // a block's fsDiskAddr
constexpr int MB_ZVFATTR_REASON_BYTES = 12;  // zvfattrReasonCodeInfo
constexpr int MB_ACL_AREA = 216;      // an ACL carried in the record
constexpr int MB_XATTR_MAX = 16;      // entries of one SetXAttr request
constexpr int MB_XATTR_ENTRY_BYTES = 16;  // zvxattrMB

// Bits of the flags word of Create, Link, Mkdir and Symlink.
enum : int32_t {
  MBWantOpenFile = 1,
  MBWantOpenInstance = 2,  // Create only
  MBNfsSync = 4,           // an NFS server thread on an "nfssync" mount
};
// Bit of Close's flags: the instance has written.
constexpr int32_t MBCloseHasWritten = 2;
// The share mode of rename and remove for SMB and lock-daemon callers.
constexpr int32_t MBShareModeLock = 120;
// A FileUID's generation word that matches any generation.
constexpr uint32_t MBAnyGeneration = 0xFFFFFFFFu;

// Type 1.
struct MBOpenFileParms {
  StripeGroup* sgP;
  FileUID fid;          // in/out
  int32_t openFlags;
  ext_cred_t credArea;
  ext_cred_t* credP;
  void* opaqueP;        // handed through to the open
  int32_t openMode;     // 0 or 1
  Errno result;
  OpenInstance* instanceP;  // out, null on error
};

// Type 2.
struct MBCloseFileParms {
  OpenInstance* instanceP;
  int32_t closeFlags;
  Errno result;
};

// Type 5: a file's data and inode made stable. Flags 0 for fsync; the
// range's end -1: to the end of the file. The quota-exemption mask: bit 0
// the caller's user id is 0, bit 1 its group id.
struct MBFSyncFileParms {
  StripeGroup* sgP;
  uint32_t inodeNum;
  int32_t syncFlags;
  int64_t rangeStart;
  int64_t rangeEnd;
  uint32_t quotaMask;
  Errno result;
};

// Type 6: a file's size set through an open instance. The check-size flag
// asks the daemon to refuse when the cached size is not the expected one.
// The quota-exemption mask as for type 5.
struct MBFTruncFileParms {
  OpenInstance* instanceP;
  int32_t flags;
  int32_t pad0;
  int64_t newSize;
  int32_t checkSize;
  uint32_t quotaMask;
  int64_t expectedSize;
  Errno result;
  int32_t pad1;
};

// Type 3.
struct MBCreateFileParms {
  StripeGroup* sgP;
  FileUID dir;
  char name[MB_NAME_AREA];
  int32_t flags;
  int32_t mode;
  uint32_t arg1;
  uint32_t arg2;
  uint64_t arg64;
  ext_cred_t credArea;
  ext_cred_t* credP;
  uint32_t threadId;    // the caller, owner of the handed-over lock
  Errno result;
  FileUID fid;          // in/out
  OpenFile* fileP;      // out, with MBWantOpenFile
  OpenInstance* instanceP;  // out, with MBWantOpenInstance
};

// Type 11.
struct MBCreateMixParms {
  StripeGroup* sgP;
  FileUID dir;
  char* nameP;          // a shared-pool block, or null
  uint32_t inodeArg;
  ext_cred_t credArea;
  ext_cred_t* credP;
  char* textP;          // a shared-pool block, or null
  uint8_t iattr[MB_IATTR_BYTES];
  Errno result;
};

// Types 29, 30, 31 and 33 begin alike: the file system, the directory and
// the name.
// Type 29.
struct MBLinkFileParms {
  StripeGroup* sgP;
  FileUID dir;
  char name[MB_NAME_AREA];
  FileUID target;
  ext_cred_t credArea;
  ext_cred_t* credP;
  int32_t flags;
  uint32_t threadId;
  Errno result;
  OpenFile* fileP;      // out: the target's, with MBWantOpenFile
};

// Type 30.
struct MBMkdirParms {
  StripeGroup* sgP;
  FileUID dir;
  char name[MB_NAME_AREA];
  int32_t flags;
  int32_t mode;
  uint32_t arg2;
  ext_cred_t credArea;
  ext_cred_t* credP;
  uint32_t threadId;
  Errno result;
  FileUID newDir;       // out, also on error
  OpenFile* fileP;      // out, with MBWantOpenFile
};

// Type 31.
struct MBRmdirParms {
  StripeGroup* sgP;
  FileUID dir;
  char name[MB_NAME_AREA];
  FileUID victim;       // the directory to remove
  ext_cred_t credArea;
  ext_cred_t* credP;
  Errno result;
};

// Type 33.
struct MBRemoveFileParms {
  StripeGroup* sgP;
  FileUID dir;
  char name[MB_NAME_AREA];
  FileUID file;
  ext_cred_t credArea;
  ext_cred_t* credP;
  int32_t lockMode;     // 0, or MBShareModeLock
  uint32_t flagWord;    // 1: the removed file's open holds an oplock or delegation
  Errno result;
};

// Type 32.
struct MBRenameParms {
  StripeGroup* sgP;
  FileUID srcDir;
  char srcName[MB_NAME_AREA];
  FileUID renamed;
  FileUID tgtDir;
  char tgtName[MB_NAME_AREA];
  FileUID existing;     // under the target name now; all ones for none
  ext_cred_t credArea;
  ext_cred_t* credP;
  int32_t lockMode;
  Errno result;
};

// Type 34.
struct MBSymlinkParms {
  StripeGroup* sgP;
  FileUID dir;
  int32_t flags;
  ext_cred_t credArea;
  ext_cred_t* credP;
  char* linkTextP;      // into text, behind the name's NUL, or a shared-pool block
  uint32_t threadId;
  Errno result;
  FileUID newLink;      // out, also on error
  OpenFile* fileP;      // out, with MBWantOpenFile
  char text[MB_SYMLINK_AREA];
};

// Type 4: a byte range of a file cleared through an open instance.
struct MBFClearFileParms {
  OpenInstance* instanceP;
  int32_t flags;
  int32_t pad0;
  int64_t start;
  int64_t length;
  uint32_t quotaMask;
  Errno result;
};

// Type 13: an open instance's buffering mode.
struct MBSetBuffgFileParms {
  OpenInstance* instanceP;
  int32_t mode;
  Errno result;
};

// Type 17: a file's replication and other extended attributes changed
// through an open instance.
struct MBSetZVfattrFileParms {
  OpenInstance* instanceP;
  int32_t requestCode;
  int32_t args[4];
  ext_cred_t credArea;
  ext_cred_t* credP;
  uint32_t quotaMask;
  Errno result;
  uint8_t reason[MB_ZVFATTR_REASON_BYTES];  // out: zvfattrReasonCodeInfo
  int32_t pad0;
};

// Type 36: a byte range of a file's cached data dropped.
struct MBTossBuffersParms {
  OpenFile* fileP;
  int64_t rangeStart;
  int64_t rangeEnd;
  Errno result;
  int32_t pad0;
};

// Type 38: a byte-range token of a file acquired.
struct MBAcquireBRTParms {
  OpenFile* fileP;
  int32_t mode;         // BRLockMode
  int32_t pad0;
  int64_t requiredStart;
  int64_t requiredEnd;
  int64_t desiredStart;
  int64_t desiredEnd;
  Errno result;
  int32_t pad1;
};

// Type 39: a file's ACL stored; the pointer names the area or a
// shared-pool block.
struct MBPutACLParms {
  StripeGroup* sgP;
  uint32_t genNum;
  int32_t pad0;
  OpenFile* fileP;
  int32_t aclLen;
  int32_t pad1;
  char* aclP;
  Errno result;
  uint8_t aclArea[MB_ACL_AREA];
  int32_t pad2;
};

// Type 40: direct I/O between a file and a user buffer.
struct MBDioParms {
  OpenFile* fileP;
  int32_t operation;    // dioOperation
  int32_t pad0;
  int64_t offset;
  int32_t length;
  int32_t pad1;
  char* userBufP;
  uint32_t xmem;        // cxiXmem_t of the user buffer
  Errno result;
  int32_t bytes;        // out: transferred
  uint32_t quotaMask;
};

// Type 41: a file's last block expanded to a full one.
struct MBExpandLastBlockParms {
  OpenInstance* instanceP;
  int64_t offset;
  uint32_t quotaMask;
  Errno result;
};

// Type 42: a file's modification time taken from its metanode.
struct MBUpdateMtimeParms {
  OpenFile* fileP;
  Errno result;
  int32_t pad0;
};

// Type 43: space given to a byte range of a file ahead of its writes.
struct MBFPreAllocParms {
  OpenInstance* instanceP;
  int32_t flags;
  int32_t pad0;
  int64_t start;
  int64_t length;
  uint32_t quotaMask;
  Errno result;
};

// Type 45: a file's owner and group changed.
struct MBChownParms {
  StripeGroup* sgP;
  uint32_t genNum;
  int32_t pad0;
  OpenFile* fileP;
  int32_t which;        // the ids to change
  uint32_t uid;
  uint32_t gid;
  ext_cred_t credArea;
  ext_cred_t* credP;
  Errno result;
  int32_t pad1;
};

// Type 52: a file's extended attributes set; count entries of the arrays
// are used (at most MB_XATTR_MAX).
struct MBSetXAttrParms {
  StripeGroup* sgP;
  OpenFile* fileP;
  int32_t operation;
  int16_t count;
  uint16_t arg16;
  uint8_t codes[MB_XATTR_MAX];
  uint8_t entries[MB_XATTR_MAX][MB_XATTR_ENTRY_BYTES];  // zvxattrMB
  int32_t intArg;
  Errno result;
};

// Type 86: a byte-range token of a file given up.
struct MBRelinquishBRTParms {
  OpenFile* fileP;
  int32_t mode;         // BRLockMode
  int32_t pad0;
  int64_t rangeStart;
  int64_t rangeEnd;
  int32_t intArg;
  Errno result;
};

// Type 103: blocks of a file copied into the newest snapshot before they
// change.
struct MBCopyDataOnWriteParms {
  StripeGroup* sgP;
  FileUID fid;
  int32_t pad0;
  int64_t firstBlock;
  int64_t lastBlock;
  uint32_t quotaMask;
  Errno result;
};

// Type 110: the inodes that changed since a snapshot, read into a buffer.
struct MBIReadXParms {
  StripeGroup* sgP;
  FileUID fid;
  int32_t cmpSnapId;
  int64_t offset;
  int64_t position;     // in/out
  char* bufP;
  int32_t bufLen;
  int32_t count;        // out
  Errno result;
  int32_t pad0;
};

// Type 7.
struct MBNullParms {
  int32_t value;
  Errno result;
};

// Type 12.
struct MBNoOpParms {
  StripeGroup* sgP;
  FileUID fid;
  Errno result;
};

// Type 14.
struct MBMountParms {
  int32_t mountId;
  int32_t readOnly;
  char* devNameP;       // one shared-pool block: the device name, its NUL,
  char* optionsP;       // then the options
  int32_t pendingMountId;  // of the waiting mount helper, -1 for none
  Errno result;         // in: the status word; out: the result
};

// Type 22.
struct MBUnmountParms {
  int32_t fsId;
  int32_t flags;
  Errno result;
};

// Type 23, sent without a reply.
constexpr int32_t MBSyncAllFileSystems = -1;
struct MBSyncParms {
  int32_t syncArg;
  int32_t fsId;         // MBSyncAllFileSystems: every file system
};

// Type 98, class 5.
struct MBDaemonToDieParms {
  uint32_t threadId;
  char file[MB_DIE_TEXT];
  int32_t line;
  int32_t returnCode;
  int32_t reasonCode;
  char dataText[MB_DIE_TEXT];
  char assertionText[MB_DIE_TEXT];
  Errno result;         // never written
};

// Type 108: can the daemon allocate a block of this size for this duration
// from the segment's pools? It frees the block again at once.
struct MBMallocParms {
  int32_t size;
  int32_t duration;     // MallocDuration: 0 the module's pool, else the shared pool
  Errno result;         // 0, or 12 when the daemon could not
};

// Type 99.
struct MBReduceStorageUseParms {
  Errno result;
};

// Type 96: whether any node has the file memory-mapped; the caller holds
// its inode lock.
struct MBIsFileMappedParms {
  OpenFile* fileP;
  Errno result;
  int32_t mapped;       // out: 1 mapped somewhere, 0 nowhere
};

// Type 102.
struct MBSyncOneParms {
  StripeGroup* sgP;
  uint32_t rcontrol[MB_RCONTROL_WORDS];  // in/out
  Errno result;
};

// Types 104 and 105 (105 without a reply).
struct MBInodeDeleteParms {
  StripeGroup* sgP;
  FileUID fid;
  ext_cred_t credArea;
  ext_cred_t* credP;
  Errno result;         // in/out: the module sets 0
};

// Type 107.
struct MBGetSnapDirMinSnapIdParms {
  StripeGroup* sgP;
  FileUID dir;
  int32_t minSnapId;    // out
  Errno result;
};

// Type 121: the disk address of one data block of a file the caller holds
// locked.
struct MBRetrieveDiskAddrParms {
  OpenFile* fileP;
  int64_t blockNum;
  int32_t flags;        // not read by the daemon
  Errno result;
  uint8_t diskAddr[MB_DISKADDR_BYTES];  // out: the fsDiskAddr, as this build lays it out
};

// Type 122: the caller's credential remapped in place through the cluster
// that owns the file system.
constexpr int MBRemapEnvMax = 65536;  // the most environment a request carries
struct MBRemapCredentialsParms {
  StripeGroup* sgP;     // null: the local cluster's
  char* envP;           // the calling process's environment, NUL-separated, in a shared-pool block, or null
  int32_t envLen;
  int32_t pid;          // the calling process (not read by the daemon)
  ext_cred_t credArea;  // in/out
  ext_cred_t* credP;
  Errno result;
};

// Type 123: one owner id pair of a stat result mapped back to local ids.
struct MBRemapStatIDPairParms {
  StripeGroup* sgP;
  int32_t nUids;
  int32_t nGids;
  uint32_t uid;         // in/out
  uint32_t gid;         // in/out
  Errno result;
};

// ---- x86_64 layout.
static_assert(sizeof(FileUID) == 12 && alignof(FileUID) == 4);
static_assert(offsetof(MBOpenFileParms, fid) == 8 && offsetof(MBOpenFileParms, openFlags) == 20);
static_assert(offsetof(MBOpenFileParms, credArea) == 24 && offsetof(MBOpenFileParms, credP) == 168);
static_assert(offsetof(MBOpenFileParms, openMode) == 184 && offsetof(MBOpenFileParms, result) == 188);
static_assert(offsetof(MBOpenFileParms, instanceP) == 192 && sizeof(MBOpenFileParms) == 200);
static_assert(offsetof(MBCloseFileParms, result) == 12 && sizeof(MBCloseFileParms) == 16);
static_assert(offsetof(MBFSyncFileParms, inodeNum) == 8 && offsetof(MBFSyncFileParms, rangeStart) == 16 &&
              offsetof(MBFSyncFileParms, quotaMask) == 32 && offsetof(MBFSyncFileParms, result) == 36 &&
              sizeof(MBFSyncFileParms) == 40);
static_assert(offsetof(MBFTruncFileParms, flags) == 8 && offsetof(MBFTruncFileParms, newSize) == 16 &&
              offsetof(MBFTruncFileParms, checkSize) == 24 && offsetof(MBFTruncFileParms, quotaMask) == 28 &&
              offsetof(MBFTruncFileParms, expectedSize) == 32 && offsetof(MBFTruncFileParms, result) == 40 &&
              sizeof(MBFTruncFileParms) == 48);
static_assert(offsetof(MBCreateFileParms, name) == 20 && offsetof(MBCreateFileParms, flags) == 276);
static_assert(offsetof(MBCreateFileParms, arg64) == 296 && offsetof(MBCreateFileParms, credArea) == 304);
static_assert(offsetof(MBCreateFileParms, credP) == 448 && offsetof(MBCreateFileParms, threadId) == 456);
static_assert(offsetof(MBCreateFileParms, result) == 460 && offsetof(MBCreateFileParms, fid) == 464);
static_assert(offsetof(MBCreateFileParms, fileP) == 480 && sizeof(MBCreateFileParms) == 496);
static_assert(offsetof(MBCreateMixParms, nameP) == 24 && offsetof(MBCreateMixParms, credArea) == 36);
static_assert(offsetof(MBCreateMixParms, credP) == 176 && offsetof(MBCreateMixParms, iattr) == 192);
static_assert(offsetof(MBCreateMixParms, result) == 296 && sizeof(MBCreateMixParms) == 304);
static_assert(offsetof(MBLinkFileParms, name) == 20 && offsetof(MBLinkFileParms, target) == 276 && offsetof(MBLinkFileParms, credP) == 432);
static_assert(offsetof(MBLinkFileParms, result) == 448 && sizeof(MBLinkFileParms) == 464);
static_assert(offsetof(MBMkdirParms, flags) == 276 && offsetof(MBMkdirParms, credArea) == 288);
static_assert(offsetof(MBMkdirParms, result) == 444 && offsetof(MBMkdirParms, newDir) == 448);
static_assert(offsetof(MBMkdirParms, fileP) == 464 && sizeof(MBMkdirParms) == 472);
static_assert(offsetof(MBRmdirParms, result) == 440 && sizeof(MBRmdirParms) == 448);
static_assert(offsetof(MBRemoveFileParms, lockMode) == 440 && offsetof(MBRemoveFileParms, result) == 448);
static_assert(offsetof(MBRenameParms, tgtName) == 300 && offsetof(MBRenameParms, existing) == 556);
static_assert(offsetof(MBRenameParms, credP) == 712 && offsetof(MBRenameParms, result) == 724);
static_assert(sizeof(MBRenameParms) == 728);
static_assert(offsetof(MBSymlinkParms, credP) == 168 && offsetof(MBSymlinkParms, linkTextP) == 176);
static_assert(offsetof(MBSymlinkParms, newLink) == 192 && offsetof(MBSymlinkParms, text) == 216);
static_assert(sizeof(MBSymlinkParms) == 728);
static_assert(sizeof(MBNullParms) == 8 && sizeof(MBNoOpParms) == 24);
static_assert(offsetof(MBMountParms, devNameP) == 8 && offsetof(MBMountParms, result) == 28);
static_assert(sizeof(MBUnmountParms) == 12 && sizeof(MBSyncParms) == 8 && sizeof(MBMallocParms) == 12);
static_assert(offsetof(MBDaemonToDieParms, line) == 516 && offsetof(MBDaemonToDieParms, dataText) == 528);
static_assert(offsetof(MBDaemonToDieParms, assertionText) == 1040 && sizeof(MBDaemonToDieParms) == 1556);
static_assert(offsetof(MBIsFileMappedParms, mapped) == 12 && sizeof(MBIsFileMappedParms) == 16);
static_assert(offsetof(MBSyncOneParms, result) == 40 && sizeof(MBSyncOneParms) == 48);
static_assert(offsetof(MBInodeDeleteParms, credP) == 160 && sizeof(MBInodeDeleteParms) == 176);
static_assert(offsetof(MBGetSnapDirMinSnapIdParms, minSnapId) == 20 && sizeof(MBGetSnapDirMinSnapIdParms) == 32);
static_assert(offsetof(MBRetrieveDiskAddrParms, result) == 20 && offsetof(MBRetrieveDiskAddrParms, diskAddr) == 24);
static_assert(sizeof(MBRetrieveDiskAddrParms) == 56);
static_assert(offsetof(MBRemapCredentialsParms, envLen) == 16 && offsetof(MBRemapCredentialsParms, credArea) == 24);
static_assert(offsetof(MBRemapCredentialsParms, credP) == 168 && offsetof(MBRemapCredentialsParms, result) == 176);
static_assert(sizeof(MBRemapCredentialsParms) == 184);
static_assert(offsetof(MBRemapStatIDPairParms, uid) == 16 && sizeof(MBRemapStatIDPairParms) == 32);
static_assert(offsetof(MBFClearFileParms, start) == 16 && offsetof(MBFClearFileParms, quotaMask) == 32 &&
              offsetof(MBFClearFileParms, result) == 36 && sizeof(MBFClearFileParms) == 40);
static_assert(offsetof(MBSetBuffgFileParms, result) == 12 && sizeof(MBSetBuffgFileParms) == 16);
static_assert(offsetof(MBSetZVfattrFileParms, args) == 12 && offsetof(MBSetZVfattrFileParms, credArea) == 28 &&
              offsetof(MBSetZVfattrFileParms, credP) == 168 && offsetof(MBSetZVfattrFileParms, quotaMask) == 176 &&
              offsetof(MBSetZVfattrFileParms, result) == 180 && offsetof(MBSetZVfattrFileParms, reason) == 184 &&
              sizeof(MBSetZVfattrFileParms) == 200);
static_assert(offsetof(MBTossBuffersParms, rangeEnd) == 16 && offsetof(MBTossBuffersParms, result) == 24 &&
              sizeof(MBTossBuffersParms) == 32);
static_assert(offsetof(MBAcquireBRTParms, requiredStart) == 16 && offsetof(MBAcquireBRTParms, desiredEnd) == 40 &&
              offsetof(MBAcquireBRTParms, result) == 48 && sizeof(MBAcquireBRTParms) == 56);
static_assert(offsetof(MBPutACLParms, fileP) == 16 && offsetof(MBPutACLParms, aclLen) == 24 &&
              offsetof(MBPutACLParms, aclP) == 32 && offsetof(MBPutACLParms, result) == 40 &&
              offsetof(MBPutACLParms, aclArea) == 44 && sizeof(MBPutACLParms) == 264);
static_assert(offsetof(MBDioParms, offset) == 16 && offsetof(MBDioParms, length) == 24 &&
              offsetof(MBDioParms, userBufP) == 32 && offsetof(MBDioParms, xmem) == 40 &&
              offsetof(MBDioParms, result) == 44 && offsetof(MBDioParms, quotaMask) == 52 &&
              sizeof(MBDioParms) == 56);
static_assert(offsetof(MBExpandLastBlockParms, quotaMask) == 16 && offsetof(MBExpandLastBlockParms, result) == 20 &&
              sizeof(MBExpandLastBlockParms) == 24);
static_assert(offsetof(MBUpdateMtimeParms, result) == 8 && sizeof(MBUpdateMtimeParms) == 16);
static_assert(offsetof(MBFPreAllocParms, start) == 16 && offsetof(MBFPreAllocParms, quotaMask) == 32 &&
              offsetof(MBFPreAllocParms, result) == 36 && sizeof(MBFPreAllocParms) == 40);
static_assert(offsetof(MBChownParms, fileP) == 16 && offsetof(MBChownParms, which) == 24 &&
              offsetof(MBChownParms, credArea) == 36 && offsetof(MBChownParms, credP) == 176 &&
              offsetof(MBChownParms, result) == 184 && sizeof(MBChownParms) == 192);
static_assert(offsetof(MBSetXAttrParms, operation) == 16 && offsetof(MBSetXAttrParms, count) == 20 &&
              offsetof(MBSetXAttrParms, codes) == 24 && offsetof(MBSetXAttrParms, entries) == 40 &&
              offsetof(MBSetXAttrParms, intArg) == 296 && offsetof(MBSetXAttrParms, result) == 300 &&
              sizeof(MBSetXAttrParms) == 304);
static_assert(offsetof(MBRelinquishBRTParms, rangeStart) == 16 && offsetof(MBRelinquishBRTParms, intArg) == 32 &&
              offsetof(MBRelinquishBRTParms, result) == 36 && sizeof(MBRelinquishBRTParms) == 40);
static_assert(offsetof(MBCopyDataOnWriteParms, firstBlock) == 24 && offsetof(MBCopyDataOnWriteParms, quotaMask) == 40 &&
              offsetof(MBCopyDataOnWriteParms, result) == 44 && sizeof(MBCopyDataOnWriteParms) == 48);
static_assert(offsetof(MBIReadXParms, cmpSnapId) == 20 && offsetof(MBIReadXParms, position) == 32 &&
              offsetof(MBIReadXParms, bufP) == 40 && offsetof(MBIReadXParms, count) == 52 &&
              offsetof(MBIReadXParms, result) == 56 && sizeof(MBIReadXParms) == 64);
static_assert(extCredLength(EXT_CRED_MAX_GROUPS) == sizeof(ext_cred_t));
