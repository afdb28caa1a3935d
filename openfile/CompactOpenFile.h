#pragma once
// The stat cache: a file that leaves the cache while this node still holds
// tokens for it stays as a compacted entry, its inode attributes and the
// state of each token packed, so that the kernel side can still answer
// attribute requests from it and a later lookup gets the tokens back
// without any token traffic. The File class's compaction and expansion
// (its table's class operations) and the cached inode header that both
// forms carry.
//
// A compacted entry is guarded by the file table's mutex; the file's
// inode header by the file's mutex.

#include <cstdint>
#include <ctime>

#include "classes/basic/NodeAddr.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "inode/FileMetadata.h"

class SharedHashTab;

struct CompactOpenFile : BaseCacheObj {
  CachedInodeHeader inodeHdr;
  NodeAddr mnodeAddr;  // as the metanode token recorded it
  LkTokenState dmapiState, inodeState, mnodeState;
  BrTokenState brState, fcntlState;
  LkTokenState smbOpenState, smbOpLkState;
  uint8_t carried;       // the file's flag that passes to its expansion
  uint8_t vfsReference;  // the kernel side still references the entry
  int32_t vfsAccess;     // seconds of the kernel side's last access

  // Drops the kernel side's reference: 0, or 16 while it still uses the
  // entry (the reference stays).
  Errno invalidateVFSReference(unsigned flags);
  void set_vfsAccess();
};

// The clock of the kernel side's accesses (vfsAccess), in seconds.
inline int32_t vfsAccessNow() { return static_cast<int32_t>(time(nullptr)); }

// The File class's compaction operations (entries of its SharedHashClassOps).
// An OpenFile packed into entry (the file's mutex and the table's held).
void compactFile(SharedHashTab* t, CacheObj* file, BaseCacheObj* entry);
// A new compacted entry from the shared pool, or null.
BaseCacheObj* newCompactFile(SharedHashTab* t);
// The OpenFile rebuilt from entry: 0, or a byte-range state's error.
Errno expandFile(SharedHashTab* t, BaseCacheObj* entry, CacheObj* file);
bool compactIsDirectory(const BaseCacheObj* entry);
int32_t compactLastAccess(const BaseCacheObj* entry);
void compactSetVfsAccess(BaseCacheObj* entry);
Errno compactInvalidateVFSReference(BaseCacheObj* entry, unsigned flags);
// A destroyed file's carried flag cleared (pass 0), its metanode token
// cleaned (pass 1).
void destroyFileExtras(CacheObj* file, int pass);
