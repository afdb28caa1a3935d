#pragma once
// The module's permission answers: the mode bits of a file without an ACL
// (IaccessNoAcl), and its ACL read from the file system's ACL file
// (IaccessAcl), both evaluated by the code the daemon's inode check runs
// (fs/AclCheck.h). uid 0 is granted everything, execute of a file without
// any execute bit included. Refusal is 13.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "kernext/vlexMount.h"

class KernelOperation;
struct OpenFile;
struct orvoVfsData_t;
struct orvoNode_t;

namespace kext {

// One block of the ACL file held for reading: its bytes stay unchanged and
// in reach until released.
struct KxAclBlock {
  void* holder = nullptr;
  const uint8_t* data = nullptr;
  int32_t bytes = 0;
};
// How the module holds a block of a mount's ACL file: lockRO 0 with the
// block's bytes, or an error with nothing held.
struct KxAclBlockReader {
  Errno (*lockRO)(KernelOperation* op, orvoVfsData_t* vfs, int64_t block, KxAclBlock* out);
  void (*release)(KxAclBlock* b);
};
void kxSetAclBlockReader(const KxAclBlockReader* reader);

// The handle of a retrieved ACL: its body in the held block.
struct AclAccess {
  int32_t length = 0;
  const uint8_t* body = nullptr;
  uint32_t byteSwap = 0;
  uint32_t unreferenced = 0;  // the record's flag 0x4000
  KxAclBlock block;
  const KxAclBlockReader* reader = nullptr;
};

// The ACL of index of vfs's file system held in *a: 0; 214 for a record
// that is free, longer than 15360 bytes, crosses its block or fails its
// hash; 38 when the module cannot read the ACL file; the block lock's
// error. Nothing is held on failure.
Errno RetrieveAcl(KernelOperation* op, orvoVfsData_t* vfs, unsigned int aclIndex, AclAccess* a);
// What a holds given back; harmless on an empty handle.
void ReleaseAcl(AclAccess* a);

// The mode bits' answer for access (its low 6 bits): 0 or 13.
Errno IaccessNoAcl(KernelOperation* op, unsigned int mode, unsigned int owner, unsigned int group,
                   unsigned int access, ext_cred_t* cred);
// The ACL's answer: 0, 13, 22 for an ACL shorter than its own length
// field, 214 for a damaged one, or RetrieveAcl's failure. nfs4Mask is the
// request of a file system with NFSv4 semantics.
Errno IaccessAcl(KernelOperation* op, orvoVfsData_t* vfs, unsigned int mode, unsigned int owner,
                 unsigned int group, unsigned int aclIndex, unsigned long long fileSystemId, int inodeNumber,
                 unsigned int access, unsigned int nfs4Mask, ext_cred_t* cred);
// The check of a locked file's cached inode: its mode, owner, group and
// access ACL (none: the mode bits) asked for access and, under NFSv4
// semantics, nfs4Mask. 0, 13, or the ACL's or the file mutex's failure.
Errno kxFileAccess(KernelOperation* op, orvoVfsData_t* vfs, OpenFile* of, unsigned int access,
                   unsigned int nfs4Mask, ext_cred_t* cred);
// Slot 31: whether cred may use node (null: the mount's root) for access
// (4 read, 2 write, 1 execute or search, 8 control, 16 and 32 passed on):
// 0, 13, 22 for a bit above 0x3F or a who other than 0, or the lock's or
// the ACL's failure as the layer's error.
Errno orvoAccess(orvoVfsData_t* vfs, orvoNode_t* node, int access, int who, ext_cred_t* cred);
// IaccessAcl's evaluation of a retrieved ACL under semantics.
Errno kxEvaluateAcl(const AclAccess& a, int semantics, unsigned int mode, unsigned int owner,
                    unsigned int group, unsigned long long fileSystemId, int inodeNumber, unsigned int access,
                    unsigned int nfs4Mask, ext_cred_t* cred);

}  // namespace kext
