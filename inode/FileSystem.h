#pragma once
// The per-node file-system object of an open file system: its live inode
// file (the allocation maps and the ACL file join it once they exist) and
// the list of its cached files, made when the file system is opened here.
// At its last use its files are closed; the object itself goes only once
// no cached file is left on its list (until then it waits for the next
// open). The snapshots' inode files hang off the descriptor's snapshot
// items.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "inode/FileMetadata.h"
#include "openfile/FileList.h"
#include "tasking/sync/ThCond.h"

class AclDataFile;
class AllocMgrServer;
class SGAllocMap;
class FileAllocPools;
class SGInodeMap;
class StripeGroup;
struct LLOpenFile;

class FileSystem : public CachedFileList {
 public:
  static void* operator new(size_t n) noexcept;
  static void operator delete(void* p);
  // The object of sg: the one its last use kept, or a new one; null
  // without memory.
  static FileSystem* newFileSystem(StripeGroup* sg);
  // No cached file may be left (openFileHeadP == NULL). Its own files go
  // in order: the ACL file, the snapshots' inode files, the inode file;
  // then its share of the file cache, and the stripe group's pointer when
  // it is still this object. The allocation-manager server and the
  // allocation maps are gone by then: their layers drop them when the file
  // system stops allocating.
  ~FileSystem();

  // Every cached file finishes its flush in progress (each held while it is
  // waited for), then the block allocation map's queue of freed blocks is
  // flushed: the allocations of this node quiesced for the online check.
  // Defined with the block allocation map (fs/FileSystemSync.cpp).
  Errno FakeSync();
  // Every cached file, held and locked xw, its inode in use, records the
  // allocations it holds in memory (OpenFile::recordIncoreAllocations,
  // each address given to report); the first error ends the walk and is
  // returned, else the flush of the queue of freed blocks answers.
  Errno recordIncoreAllocations(FileMetadata::IncoreReport report, void* arg);

  StripeGroup* sgP;
  LLOpenFile* inodeFileP = nullptr;
  // The allocation-manager server; its layer makes it and drops it before
  // the object goes.
  AllocMgrServer* allocMgrServerP = nullptr;

  // The block allocation map, while the file system is open for allocation.
  SGAllocMap* allocMapP = nullptr;

  // The inode allocation map, while the file system is open for allocation.
  SGInodeMap* inodeMapP = nullptr;
  // The pools of its files' block allocators, over the block allocation
  // map, while the file system is open for allocation.
  FileAllocPools* allocPoolsP = nullptr;

  // The ACL data file, opened at the first use of an ACL (aclDataFile).
  AclDataFile* aclFileP = nullptr;
  // The ACL data file: 0 with *out, 2 when the file system has none, or
  // the open's error.
  Errno aclDataFile(AclDataFile** out);
  // The id realm of the ACL of aclIndex (all zero for one without a realm
  // or for index 0): 0, or the retrieval's error.
  Errno getObjectRealm(unsigned aclIndex, ext_id_t* realm);

  // The ACL file, the snapshots' inode files and the inode file closed, in
  // that order (the destructor's, and the last use's for a kept object).
  void closeOwnFiles();

  // A file's data allocator changed under a thread handing it over: a
  // second one made for the file's first block went back to the pool, or
  // another thread took it back first.
  std::atomic<int32_t> allocatorRaces{0};

  // Syncs of the file system run one at a time in arrival order: each
  // takes a ticket and waits on syncCond until it is served (under
  // fsMutex). syncLsn: the log sequence number the last sync forced.
  int32_t syncTicket = 0;
  int32_t syncServing = 0;
  ThCond syncCond;
  int64_t syncLsn = 0;

 private:
  // sg has no object yet ("sgP->getFsP() == NULL"); it points to this
  // one, which takes its share of the file cache.
  explicit FileSystem(StripeGroup* sg);
};

// The ACL data file of sg opened: 0 with *out, 2 when the file system
// has none, or the open's error.
Errno openAclDataFile(StripeGroup* sg, AclDataFile** out);

// The open of a file system's own files, after its disks are open: its
// directory layout, the FileSystem object, then its inode file and the
// snapshots' inode files. 12 without memory; 214 for a directory layout the
// descriptor's values cannot make; 228 when the inode file cannot be read;
// the reason printed to conn.
Errno openFileSystemFiles(StripeGroup* sg, int conn);
// The last use of the file system ends: its cached files let go of the
// log and the inode file (their updates written), then its own files go.
void closeFileSystemFiles(StripeGroup* sg);
// The file system's object leaves the table: the files its last close left
// cached, and its stat-cache entries, go with their object, so that nothing
// cached points at it afterwards.
void dropFileSystemFiles(StripeGroup* sg);

// The snapshot list's neighbours of snapshot id: the next newer one (0:
// the live file system follows; -1 for id 0 or an unknown id) and the next
// older one (-1 for none). *beingDeleted: 1 when that one is being emptied.
int getNextSnapshotId(StripeGroup* sg, int id, uint32_t* beingDeleted);
int getPrevSnapshotId(StripeGroup* sg, int id, uint32_t* beingDeleted);
// The inode file of snapshot id (0: the live one), opened when asked and
// not open yet; null with *err the open's error or 228.
LLOpenFile* getSnapshotFileP(StripeGroup* sg, int id, int open, Errno* err);
// Every snapshot item's inode file that has an address and is not open.
Errno openSnapshotFiles(StripeGroup* sg);

// The dump of the system files of every file system open here.
void QVSDumpLLFiles();
