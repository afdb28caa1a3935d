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

#include "classes/basic/NodeAddr.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"

class SharedHashTab;

struct TimeStamp {
  uint32_t sec;
  uint32_t nsec;
};

// The cached inode header: the attributes the kernel side answers from.
struct CachedInodeHeader {
  uint64_t objVersion;
  uint64_t fileSize;
  uint64_t blockCount;
  TimeStamp atime, mtime, ctime;
  uint8_t statusAndLevel;  // inode status (3 bits), indirection level (5)
  uint8_t moreBits;
  uint8_t blockCodeAndRepl;  // block-size code (3 bits), replication flags (5)
  uint8_t lastBlockSubblocks;
  uint8_t hdrBits[4];  // the top three bits of the first: extended-data state
  uint16_t nlink;
  uint8_t replication[2];
  uint32_t generation;
  uint32_t mode;  // a directory when mode & 0xF000 is 0x4000
  uint32_t uid, gid;
  uint32_t fileModifiedSnapId, dataCopiedSnapId;
  uint32_t extAclIndex, defAclIndex;
  uint32_t attrs[12];
  uint32_t lastWord;

  bool isDirectory() const { return (mode & 0xF000) == 0x4000; }
  // The header as the entry keeps it; the extended words of an extended
  // state 3 are not kept (state 1).
  void compact(CachedInodeHeader* to) const;
  void expand(const CachedInodeHeader& from) { *this = from; }
};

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
