#pragma once
// The replicas of a log on disk and what they carry: per replica the address
// of its block 0 (its inode copy), of its descriptor copy 0 and of its two
// partial-sector slots, and its count of data sectors; the extent table,
// each extent's start on every replica; the descriptor in force, in its
// stored form; the one-sector buffer through which every descriptor copy is
// read and written, and the migration's buffer. With them the flags of the
// I/O that the replica set must stand still for: a buffer write, a tail
// update and a migration, of which one runs at a time.
//
// Lock: the log's mutex (the log band of tasking/sync/LockRanks.h). Once
// the log is open the replica set changes only under it, by a migration or
// by the buffer write or tail update that met a failed disk, each with its
// flag set; buffer writes and a tail update's descriptor writes read the
// set with the mutex released, under their flag. An open resolves the set before any other thread uses
// the log.
// "Physical log IO inactive" waits for the end of a buffer write or a tail
// update, "Log migrate" for the end of a migration.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/fsDiskAddr.h"
#include "log/LogFormat.h"
#include "tasking/sync/ThCond.h"

class Buffer;
class ThMutex;

struct LogExtent {
  RepDiskAddr addr;  // the extent's first sector, one address per replica
  int32_t nSectors;
};

// Where a replica's header sectors lie, from its inode.
struct LogReplicaPlaces {
  DiskAddr96 lfd0;   // descriptor copy 0; copy 1 follows it
  DiskAddr96 slot0;  // the partial-sector slots
  DiskAddr96 slot1;
};

class LogReplicas {
 public:
  // The conditions wait on the log's mutex.
  void initReplicaConds(ThMutex* logMutex);
  void freeReplicaBuffers();

  // ---- The circular data area: the first nLogDataSectorsInUse data
  // sectors over the extents in order.
  // Data sector index of an extent's first sector.
  int firstIndexOf(int e) const;
  // The sectors of extent e within the area (0 for an extent past it).
  int usableSectors(int e) const;
  // The extent and offset of a data sector index below nLogDataSectorsInUse.
  void locate(int64_t index, int* e, int* off) const;
  // The next extent with usable sectors after e, cyclically.
  int nextExtent(int e) const;

  // ---- The replica set
  // No replica resolved yet: the header addresses and the extent table
  // emptied.
  void clearReplicaPlaces();
  // The extent table of replicas of nBlocks blocks; 12 without memory.
  Errno allocExtents(int64_t nBlocks, int spb, int hdr);
  // A replica's places: at index i (one of the set), or appended at -1.
  // Its inode image gives its nBlocks blocks, whose ends hold the extents;
  // the extent table shrinks to a smaller replica.
  void placeReplica(int i, const LogReplicaPlaces& p, const char* image, int addrSize,
                    int64_t nBlocks, int spb, int hdr);
  // Replica r leaves the set; places too: its header addresses, data count
  // and extents with it.
  void dropReplica(int r, bool places);
  // The index of the replica whose block 0 lies at da; -1 for none.
  int replicaAt(const DiskAddr96& da) const;

  // ---- Which replica I/O runs
  // A buffer write may change the set (a failed disk), a tail update too.
  bool replicaIOHeld() const {
    return setTailInProgress || writebehindLogIOInProgress || migrateInProgress;
  }
  // Each waits for what it excludes, then sets its flag: a migration for the
  // running migration, then for the running buffer write and tail update; a
  // buffer write for a migration; a tail update for a migration and the
  // running tail update.
  void beginMigrateM();
  void endMigrateM();
  void beginBufferWriteM();
  void endBufferWriteM();
  void beginTailWriteM();
  void endTailWriteM();
  // A migration from inside a buffer write or a tail update whose I/O
  // failed (own is that I/O's flag): the flag is put down while a running
  // migration ends, then the migration's flag is set and the other kind of
  // I/O waited for, and the flag is set again. endMigrateM ends it.
  void beginIOMigrateM(int32_t* own);

  int32_t sectorSize = 0;
  int32_t nExtents = 0;
  LogExtent* extentP = nullptr;
  int32_t whichDesc = 0;  // one replica: the descriptor copy a tail update writes
  int32_t nReplicas = 0;
  // A replica was dropped or a descriptor write failed.
  int32_t logGroupInconsistent = 0;
  RepDiskAddr inodeAddr;
  RepDiskAddr lfd0Addr;
  RepDiskAddr partial0Addr;
  RepDiskAddr partial1Addr;
  int32_t dataSectors[MAX_REPLICAS] = {};
  Buffer* migBufferP = nullptr;
  Buffer* lfdBufferP = nullptr;
  LogFileDescriptor desc{};  // its stored form
  int32_t setTailInProgress = 0;
  int32_t writebehindLogIOInProgress = 0;
  ThCond physIOCond;     // "Physical log IO inactive"
  int32_t migrateInProgress = 0;
  ThCond migrateCond;    // "Log migrate"
};
