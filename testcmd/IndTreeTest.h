#pragma once
// The debug console's "test indtree" command: a cached file's indirect tree
// grown and read operation by operation under the file system's log, its
// records replayed and held against the cache.

// false when the line is not one the command takes.
bool runIndTreeTest(const char* rest);

#include <cstdint>
#include <functional>
#include <vector>

#include "classes/basic/Errno.h"
#include "fs/fsDiskAddr.h"

class FileMetadata;
class OpenFile;
class StripeGroup;
struct LLOpenFile;

// The command's indirect blocks: from a scratch range of the disks that
// "space D S" names (replica k on disk D + k, blocks one after another from
// sector first on), not from the file system's map, whose changes the
// command does not log.
struct IndTreeSpace {
  uint32_t disk = 0;  // 0: none named
  int64_t first = 0;
  int64_t next = 0;
  int given = 0;
  // The single replicas a replica repair was given, each on the disk it
  // asked for.
  std::vector<DiskAddr96> replicas;
  // Told of every block the tree frees, with the LSN that must be forced
  // before the block may be used again.
  std::function<void(const fsDiskAddr& addr, int64_t lsn)> onFree;
};

// The frame of a console command over a test file's cached inode
// ("indtree", "bufblock"): the file system and the inode named, the file
// held in the file table, body run on it with the operations' text, then
// the cached inode let go, the file allocation calls restored as they were
// and the file released. false when the line is not the command's or the
// body failed.
bool runTestFileCommand(const char* name, const char* rest,
                        const std::function<bool(StripeGroup* sg, OpenFile* f, uint32_t ino, const char* ops)>& body);

// A fresh cached user file of level L in inode ino (initTestInode, with
// replicas copies of every pointer; 0: the descriptor's defaults), its
// record's address and stored version cached.
Errno initIndTreeFile(StripeGroup* sg, LLOpenFile* ifile, OpenFile* f, uint32_t ino, int level, int replicas);
// Every update of the file's blocks and inode forgotten, as once they are
// on disk.
void forgetIndTreeUpdates(FileMetadata& m);

// "crash WHAT" (IndTreeCrash.cpp) on inode ino with the indirect blocks
// from space: false for a WHAT it does not know.
bool runIndTreeCrash(StripeGroup* sg, LLOpenFile* ifile, OpenFile* f, uint32_t ino, IndTreeSpace* space,
                     const char* what);
