#pragma once
// How a disk of driver type "nsd" reaches the NSD client, which lies above
// this layer: the NSD layer fills the hooks at daemon start; unset, such a
// disk does not open (19).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ipc/DiskIOParms.h"

class Disk;
class Buffer;

struct DiskNsdHooks {
  // Opens the client of the NSD named by the disk and fills its geometry
  // (totalSectors, startPhysicalSector, sectorSize) and nsdClientP.
  Errno (*open)(Disk* d) = nullptr;
  void (*close)(Disk* d) = nullptr;
  // One transfer of nBytes at sector, to or from data.
  Errno (*doIO)(Disk* d, DiskOperation op, int64_t sector, int32_t nBytes, char* data) = nullptr;
};
extern DiskNsdHooks diskNsdHooks;
