#pragma once
// How a disk of driver type "nsd" reaches the NSD client, which lies above
// this layer: the NSD layer fills the hooks at daemon start; unset, such a
// disk does not open (19).

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ipc/DiskIOParms.h"

class Disk;
class Buffer;

struct DiskNsdHooks {
  // Opens the client of the NSD named by the disk (nsdClientP). Where this
  // node has the NSD's device, its path goes to localPath (room bytes) and
  // the disk opens the device itself; elsewhere localPath is "" and the
  // geometry (totalSectors, startPhysicalSector, sectorSize) is the server's.
  Errno (*open)(Disk* d, char* localPath, size_t room) = nullptr;
  // The local device did not open: the geometry from the servers instead;
  // 19 when the NSD has no primary server.
  Errno (*remote)(Disk* d) = nullptr;
  void (*close)(Disk* d) = nullptr;
  // One transfer of nBytes at sector, to or from data; a durable write is
  // on the server's stable storage when it completes.
  Errno (*doIO)(Disk* d, DiskOperation op, int64_t sector, int32_t nBytes, char* data,
                bool durable) = nullptr;
};
extern DiskNsdHooks diskNsdHooks;
