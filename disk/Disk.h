#pragma once
// A Disk: the daemon's handle on one disk (a disk of a file system, a
// tiebreaker, or one this node serves). It names the device, opens it (a
// block device, a plain file used as a disk, or a network shared
// disk through its server), learns its geometry, checks its volume label
// against the file system, and owns the per-disk scheduler through which
// every sector goes. It lives in shared pool 2, beside its scheduler.

#include <cstddef>
#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "disk/Buffer.h"
#include "disk/DiskHistogram.h"
#include "tasking/ipc/DiskIOParms.h"

class DiskFileSystem;
class DiskSched;
class NsdClientDisk;

// Fencing types; the file-system layer makes its disks with FT_FS.
enum FT : int32_t {
  FT_QLD = 0,
  FT_PR = 1,
  FT_DLEASE = 2,
  FT_FS = 3,
};

enum DiskDriverType : int32_t {
  DT_UNKNOWN = 0,
  DT_DISK = 1,
  DT_FILE = 2,
  DT_NSD = 3,
};

// Keyword lookups: exact match; an unknown driver is DT_UNKNOWN, an unknown
// fencing keyword FT_DLEASE.
DiskDriverType driverType2val(const char* keyword);
FT ftType2val(const char* keyword);

// Flags of Disk::devOpen.
enum : int {
  DevOpenFormatted = 1,   // read the disk descriptor and check the label
  DevOpenQuiet = 2,       // print none of the open and label messages
  DevOpenKeepDisk = 4,    // keep driver "disk" in a cluster of type LC
  DevOpenDeviceOnly = 8,  // stop once the device is open
  DevOpenLocalOnly = 16,  // never fall back to the NSD server
  DevOpenNsdDesc = 32,    // take the ballot sectors from the NSD descriptor
  DevOpenReadOnly = 64,   // only read: no fence table is made or attached
};

// Queue numbers of a request.
enum : int {
  QueueHighPriority = 0,
  QueueLowPriority = 1,
  QueueErrorRecovery = 2,
  N_DISK_QUEUES_PSEUDO = 3,
};

constexpr int64_t DiskSizeUnlimited = INT64_MAX;
constexpr uint64_t DevIdClosed = 0x00000000FFFFFFFFull;

// The device of a disk name: the name itself when it is a path, else
// "/dev/" followed by it.
constexpr int DevicePathMax = 1024;
void diskDevicePath(const char* name, char* out, size_t len);

class Disk {
 public:
  static void* operator new(size_t n) noexcept;
  static void operator delete(void* p);

  // *errP: 0, or 12 when the name or the scheduler could not be allocated.
  // sgP is not stored; devOpen records the file system.
  Disk(const char* name, const char* driverType, int sectorSize, DiskFileSystem* sgP,
       int indexInStripeGroup, int ioParallelism, Errno* errP, FT ftType);
  ~Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  Errno devOpen(DiskFileSystem* sgP, int flags, Buffer* bufP);
  Errno devClose(unsigned noWait, Errno reason);
  Errno calcDiskSize(int64_t* sizeP);
  Errno invalidate(Buffer* bufP);
  // One synchronous transfer of nSectors from sector, to or from the buffer
  // when given, else dataP. The request's completion code.
  Errno doIO(DiskOperation op, int64_t sector, int nSectors, Buffer* bufP, char* dataP,
             const uint32_t* xmemP, int byteOffset, int queueNum, unsigned fsIO,
             unsigned noLeaseAcct);
  // doIO on dataP, whose bytes are of bufferType: a write of anything but
  // user data is durable when it completes.
  Errno doDataIO(DiskOperation op, int64_t sector, int nSectors, char* dataP, uint32_t bufferType,
                 int queueNum, unsigned noLeaseAcct);

  bool isOnline() const { return online != 0; }
  int64_t getFirstSGDescSector() const { return firstSGDescSector; }
  // The sector size transfers use: 512 when the disk does not say.
  int effectiveSectorSize() const { return sectorSize > 0 ? sectorSize : 512; }

  // Network shared disks: the "none" values without an NSD client part.
  FT getNsdDiskType() const { return ftType; }
  const char* getRawDevNameP(char* buf, int len) const;
  int getLastUsedServer() const { return -1; }
  uint64_t getNsdId() const { return 0; }
  int getPriServer() const { return -1; }
  int getBackupServer() const { return -1; }
  const char* getLocalDevType() const { return nullptr; }

  void setIOParallelism(int n);
  void redriveOnLease();
  void resetIOifQuiescing();

  void setUpThenInitializeDiskHistograms(Qepmon_HistogramControl* control);
  // One completed request, for the statistics and histograms.
  void calcPerMonStats(const HiResTime& start, const HiResTime& end, const HiResTime* response,
                       uint64_t bytes, DiskOperation op);
  void updateStats(DiskOperation op, int queueNum, int64_t bytes);

  // The dump and the counters behind it.
  void display();
  Errno resetStats();
  void IOStats(int64_t* bytes, int64_t* reads, int64_t* writes);
  void updateIOTimeEstimatesAndClearStats(double* readTime, double* writeTime);

  char* nameP;
  int64_t diskSize;
  int32_t fd;
  int64_t firstSGDescSector;
  int32_t nSGDescSectors;
  int64_t firstPaxosSector;
  int32_t nPaxosSectors;
  FT ftType;
  DiskFileSystem* sgP;
  int32_t indexInStripeGroup;
  uint64_t devId;
  DiskUID uid;
  int32_t online;
  int32_t notFormatted;
  Errno devOpenErr;
  DiskSched* schedP;
  int32_t sectorSize;
  int64_t totalSectors;
  int32_t maxRequestSectors;
  int32_t trackBoundarySectors;
  int64_t startPhysicalSector;
  char devType;
  char devSubT;
  DiskDriverType dtype;
  int32_t lanAttached;
  NsdClientDisk* nsdClientP;
  int32_t nsdServed;
  Qepmon_Disk_Statistics statistics;
  Disk* listPrev = nullptr;  // the daemon's list of disks (DiskList)
  Disk* listNext = nullptr;

 private:
  Errno submitIO(DiskOperation op, int64_t sector, int nSectors, Buffer* bufP, char* dataP,
                 const uint32_t* xmemP, int byteOffset, int queueNum, unsigned fsIO,
                 unsigned noLeaseAcct, uint32_t dataType);
  // path (DevicePathMax bytes) becomes the local device of an NSD that this
  // node reaches itself.
  Errno openDevice(char* path);
  Errno refuseEmptyFile(DiskFileSystem* sg, int flags, const char* path);
  Errno geometry(int32_t* deviceSectorSize);
  Errno attachFenceTable(const char* path, int flags);
  Errno checkAndLabel(DiskFileSystem* sg, int flags, Buffer* bufP, int32_t deviceSectorSize);
  Errno readLabel(DiskFileSystem* sg, int flags, Buffer* bufP);
};

// Geometry of a block device through the module (op 12): *totalSectors and
// *sectorSize on success; the other fields get their presets.
Errno getDiskInfo(uint64_t dev, int64_t* totalSectors, int32_t* maxRequestSectors,
                  int32_t* trackBoundarySectors, int64_t* startPhysicalSector, char* devType,
                  char* devSubT, int32_t* sectorSize);

// The volume-group activation program ("qetarvel" in the installation's
// bin folder), one run at a time across the daemon.
int run_tarvel_cmd(const char* device);
// At daemon start, before any disk opens.
void diskOpenClassInit();
