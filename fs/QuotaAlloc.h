#pragma once
// Allocation and freeing of inodes and blocks with the owner's quota
// charged or credited on the way: the user first, then the group; a group
// charge that fails (206, no quota for the group, included) undoes the
// user's, and a failed allocation undoes both. While an online quota check
// runs, every change is also entered in its shadow table. Without a quota
// client nothing is charged.
//
// Lock: the quota client's online-check mutex around each shadow-table
// entry only; no other mutex of these callers is held across a call.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "fs/QuotaClient.h"
#include "fs/fileAlloc.h"

class SGInodeMap;
struct OpenFile;

// The inode allocation map as these operations use it.
class QuotaInodeMap {
 public:
  virtual ~QuotaInodeMap() = default;
  // *wasFree: the inode was free already.
  virtual Errno deallocInode(int inode, unsigned allowFree, unsigned* wasFree) = 0;
  // The inode's row, region and bit in the map; false when its region lies
  // beyond the map's regions.
  virtual bool place(int inode, int* row, int* region, int* bit) = 0;
};

// The file whose blocks are charged.
struct QuotaFile {
  bool inodeLockValid = false;
  FileUID id;
  uint32_t uid = 0, gid = 0;
  int32_t dataReplicas = 1;
  int32_t status = 0;       // the inode's status (fs/InodeFormat.h)
  long long* hint = nullptr;  // the file's allocation hint
};
// The charged view of an open file: its inode lock, its owner and
// replication, its allocation hint.
QuotaFile quotaFileOf(OpenFile* file);

// The inode map of a file system as a QuotaInodeMap.
class SGInodeMapQuota final : public QuotaInodeMap {
 public:
  explicit SGInodeMapQuota(SGInodeMap* map) : map_(map) {}
  Errno deallocInode(int inode, unsigned allowFree, unsigned* wasFree) override;
  bool place(int inode, int* row, int* region, int* bit) override;

 private:
  SGInodeMap* map_;
};

// One inode charged before it is allocated. 22, nothing charged, when
// the inode lies outside the map's regions.
Errno allocInodeQuota(QuotaClient* qc, QuotaInodeMap* imap, int inode, int snapId, unsigned uid,
                      unsigned gid);
// The inode freed in imap and credited; nothing credited for an inode
// that was free already.
Errno deallocInodeQuota(QuotaClient* qc, QuotaInodeMap* imap, int inode, int snapId, unsigned allowFree,
                        unsigned uid, unsigned gid);
// A block of nSubblocks for file through allocator, the file's replicas
// charged (not for system files and logs).
Errno allocBlockQuota(QuotaClient* qc, const QuotaFile& file, FileAllocator* allocator, int strict,
                      fsDiskAddr* out, int nSubblocks);
// addr freed through map (its dealloc: lsn and flags as there) and
// credited unless flags has bit 1.
Errno deallocBlockQuota(QuotaClient* qc, BaseAllocMap* map, const fsDiskAddr& addr, const QuotaFile& file,
                        long long lsn, int flags);
