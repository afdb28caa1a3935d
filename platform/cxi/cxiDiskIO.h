#pragma once
// The block-I/O service of the portability layer, on this machine: disks are
// plain files or loop devices that the daemon holds open with O_DIRECT. Every
// transfer of the disk layer, the module's block transfers and the daemon's
// file transfers alike, goes through cxiDiskXfer; the faults of
// cxiDiskFaults.h are applied there and nowhere else.

#include <time.h>

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"

// Direct transfers need memory aligned to CXI_DIO_ALIGN and a length and
// offset in whole CXI_DIO_BLOCK units (a device of larger sectors is only
// ever moved in its own sectors). Other transfers are moved through an
// aligned copy.
constexpr int CXI_DIO_ALIGN = 4096;
constexpr int CXI_DIO_BLOCK = 512;

// The time stamps of transfers: the layer's time of day, read in the calling
// thread (never a device call on the path of a sector).
inline HiResTime cxiDiskNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return HiResTime(static_cast<unsigned>(ts.tv_sec), static_cast<unsigned>(ts.tv_nsec));
}

// Block devices the daemon opened: a device number names its descriptor, as
// a kernel's block device would. A device may be held by several opens.
Errno cxiDiskRegister(uint64_t dev, int fd);
void cxiDiskUnregister(uint64_t dev, int fd);
// The descriptor of a registered device, -1 when none.
int cxiDiskFd(uint64_t dev);

// What a transfer does. A durable write is on stable storage when it
// completes (the file's O_DSYNC for that write alone, which also records the
// blocks a write into a hole allocates); a plain write reaches the device
// and becomes durable with the next flush of the disk.
enum class CxiXfer { Read, Write, DurableWrite };

// The byte offset of sector and the end of len bytes from there both fit
// 64 bits, and neither is negative: *off gets the offset.
inline bool cxiSectorOffset(int64_t sector, int sectorSize, int64_t len, int64_t* off) {
  if (sector < 0 || sectorSize <= 0 || len < 0) return false;
  if (sector > (INT64_MAX - len) / sectorSize) return false;
  *off = sector * sectorSize;
  return true;
}

// Moves len bytes between data and fd at byte offset off, with pread/pwrite
// (one shared descriptor serves any number of transfers at once). The bytes
// moved (fewer only at the end of a file), or minus the errno. devId names
// the disk for the fault rules.
int64_t cxiDiskXfer(int fd, uint64_t devId, CxiXfer op, char* data, int64_t len, int64_t off);

// The module's transfer of nSectors sectors of sectorSize bytes at sector on
// device dev, to or from data + offset: 0 or minus an errno (EINVAL for a
// transfer whose bytes or offset do not fit); *residualP gets the bytes not
// moved.
int cxiKDoIO(char* data, CxiXfer op, uint64_t dev, int64_t sector, int nSectors, int sectorSize,
             int offset, uint32_t* residualP);

// A device's geometry, as op 12 hands it on.
#pragma pack(push, 4)
struct cxiDiskInfo_t {
  uint64_t totalSectors;
  uint32_t sectorSize;
};
#pragma pack(pop)
static_assert(sizeof(cxiDiskInfo_t) == 12);
// 0, or minus the errno (ENXIO for a device not registered).
int cxiGetDiskInfoX(uint64_t dev, cxiDiskInfo_t* out);

// ---- Writes that run at once with others (linux/cxiDiskAsync.cpp).
// A thread that writes the replicas of one block starts each without
// waiting (Linux asynchronous I/O on the disk's descriptor) and ends them
// all together. Only a write on the direct-I/O grid (memory, length and
// offset) that no fault rule or recorder watches starts so, and it holds
// its fence gate from its start to its end; the caller moves any other
// itself with cxiDiskXfer, which is always correct.
//
// True when the write is in flight, to be ended by cxiDiskReap on this
// thread; false when the caller must move it.
bool cxiDiskStartWrite(int fd, uint64_t devId, CxiXfer op, char* data, int64_t len, int64_t off,
                       void* cookie);
// Writes this thread started and has not reaped.
int cxiDiskWritesInFlight();
// Waits until one or more of this thread's writes in flight have ended (at
// once when there are none) and hands each to done with its cookie and its
// result, as cxiDiskXfer's: the bytes written or minus the errno. The
// number handed.
int cxiDiskReap(void (*done)(void* cookie, int64_t result));
