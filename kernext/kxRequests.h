#pragma once
// The module's requests to the daemon: one sender per mailbox type that a
// file operation of the kernel file-system layer cannot finish alone. Each
// refuses locally what it can, takes a mailbox, fills the type's record
// (tasking/ipc/KernelRequestParms.h) with the caller's credentials and
// texts, sends it and waits for the reply, and turns the reply into an
// Errno and output values: outputs are copied back only on success, unless
// a sender says otherwise. A daemon whose mailboxes cannot hold a type's
// record serves no such request: 38.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "tasking/ipc/Mailbox.h"

class KernelOperation;
class OpenFile;
class OpenInstance;
class StripeGroup;
struct ext_cred_t;
struct orvoVfsData_t;
struct VLEXVInfo;

namespace kext {

constexpr int KX_NAME_MAX = 255;

// What the module reads and writes of an OpenInstance in the shared
// segment; the owner of the instances installs it. Without one the module
// reads no flags (0) and changes none.
struct KxInstanceView {
  uint8_t* (*flagsOf)(OpenInstance* oi);  // the flag byte
  int (*oplockModeOf)(OpenInstance* oi);  // 0 none, 1 read, 2 write
  // The instance's word that points back to its per-open record.
  VLEXVInfo** (*vinfoWordOf)(OpenInstance* oi);
  // The file system and snapshot of the instance's OpenFile; null when it
  // has none.
  StripeGroup* (*fileSystemOf)(OpenInstance* oi);
  int (*snapIdOf)(OpenInstance* oi);
  // The bytes of an instance: an address a caller hands in for one must
  // hold them.
  uint32_t instanceBytes;
};
const KxInstanceView* kxInstanceView();
void kxSetInstanceView(const KxInstanceView* view);
// The view of the daemon's OpenInstance, installed by whoever runs the
// module against a daemon.
void kxUseDaemonInstanceView();
int kxOplockModeOf(OpenInstance* oi);
// Bits of the instance's flag byte that the senders use.
constexpr uint8_t OI_HAS_WRITTEN = 0x01;
constexpr uint8_t OI_ATIME_ON_READ = 0x40;

// ---- Namespace, open, close, mount and sync requests.
Errno kQVSOpen(KernelOperation* op, FileUID* fid, int openFlags, OpenInstance** oiOut,
               ext_cred_t* cred, orvoVfsData_t* vfs, int notSent, int openMode, void* passThrough);
Errno kQVSClose(KernelOperation* op, VLEXVInfo* vinfo, int closeFlags);
// The daemon makes inode's data and inode stable (flags 0 for fsync) over
// [start, end] (end -1: to the end of the file); cred's root marks travel.
Errno kQVSFsync(KernelOperation* op, uint32_t inode, int flags, int64_t start, int64_t end, const ext_cred_t* cred);
// The daemon sets the size of the file of open instance oi to newSize
// (flags: the open's, write among them). With checkSize it refuses (681)
// while the file's size is not expectedSize. 1 for a file of a snapshot and
// 27 for a size above the system's largest file, both before any request;
// the daemon's answer. fid names the file for those refusals only; oi is
// read from its record under the record's mutex.
Errno kQVSFtrunc(KernelOperation* op, const FileUID& fid, OpenInstance* oi, int flags, int64_t newSize,
                 const ext_cred_t* cred, int checkSize, int64_t expectedSize);
// noReply: type 105, 0 once queued; the credential then travels in the
// record only (the daemon owns the record from the queueing on).
Errno kQVSInodeDelete(KernelOperation* op, const FileUID& fid, int noReply, ext_cred_t* cred,
                      orvoVfsData_t* vfs);
Errno kQVSCreate(KernelOperation* op, const FileUID& dir, const char* name, int mode,
                 ext_cred_t* cred, uint32_t arg1, uint32_t arg2, uint64_t arg64, OpenFile** fileOut,
                 OpenInstance** oiOut, FileUID* fid);
Errno kQVSCreateMix(KernelOperation* op, const FileUID& dir, const char* name, int inodeArg,
                    ext_cred_t* cred, const char* text, const void* iattr);
Errno kQVSLink(KernelOperation* op, const FileUID& dir, const char* name, const FileUID& target,
               ext_cred_t* cred, OpenFile** fileOut);
// *newDir is the daemon's answer also when the result is not 0.
Errno kQVSMkdir(KernelOperation* op, const FileUID& dir, const char* name, int mode, uint32_t arg2,
                ext_cred_t* cred, OpenFile** fileOut, FileUID* newDir);
Errno kQVSRmdir(KernelOperation* op, const FileUID& dir, const char* name, const FileUID& victim,
                ext_cred_t* cred);
Errno kQVSRename(KernelOperation* op, const FileUID& oldDir, const char* oldName,
                 const FileUID& oldFile, const FileUID& newDir, const char* newName,
                 const FileUID& existing, ext_cred_t* cred);
Errno kQVSRemove(KernelOperation* op, const FileUID& dir, const char* name, const FileUID& file,
                 ext_cred_t* cred, int flagWord);
// *newLink is the daemon's answer also when the result is not 0.
Errno kQVSSymlink(KernelOperation* op, const FileUID& dir, const char* name, const char* linkText,
                  ext_cred_t* cred, OpenFile** fileOut, FileUID* newLink);
Errno kQVSNoOp(KernelOperation* op, const FileUID& fid);
Errno kQVSNull(KernelOperation* op, int value);
Errno kQVSGetSnapDirMinSnapId(KernelOperation* op, const FileUID& dir, int* snapIdOut);
Errno kQVSMount(MailboxMsgType type, const char* devName, const char* options, int pendingMountId,
                int mountId, int readOnly, int status);
Errno kQVSUnmount(KernelOperation* op, int mountNumber, int flags);
// 0 once queued, 41 at once when no sync mailbox is free.
Errno kQVSSyncFS(KernelOperation* op, int syncArg, int fsId);
Errno kQVSSyncOneFS(StripeGroup* sg, uint32_t rcontrol[8]);
Errno kQVSReduceStorageUse();

// ---- Credential remapping for a file system of another cluster.
// cred holds 12 + 4 x its groups bytes; it is remapped in place, never to
// more groups than it had.
Errno kQVSRemapCredentials(KernelOperation* op, ext_cred_t* cred);
Errno kQVSRemapStatIDs(KernelOperation* op, int nUids, unsigned int* uids, int nGids,
                       unsigned int* gids);

}  // namespace kext
