// Opening a disk: the device path, the open by driver type, the geometry and
// its checks, the volume label against the file system, the unfence pass
// and retries of a disk that may still be fenced, the size probe, and the
// volume-group activation program.
//
// Lock order: the tarvel and unfence mutexes are each taken alone
// (tasking/sync/LockRanks.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/SysPaths.h"
#include "disk/Disk.h"
#include "disk/DiskDesc.h"
#include "disk/NsdHook.h"
#include "disk/DiskFileSystem.h"
#include "disk/DiskLease.h"
#include "disk/DiskSched.h"
#include "disk/ThreadWaitNote.h"
#include "platform/cxi/cxiDiskFence.h"
#include "platform/cxi/cxiDiskIO.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr int64_t NarrowDiskSectorLimit = int64_t{1} << 31;
constexpr int32_t FileMaxRequestSectors = 0x7FFFFFFF / 512;
constexpr int64_t EmptyFileBytes = 0x400000;
constexpr int FenceDelayLimit = 32;

RankedMutex<RankDiskTarvel> tarvelMutex;
StaticThCond tarvelCond;
bool tarvelActive = false;

// The unfence command runs once in the life of the daemon.
RankedMutex<RankDiskUnfence> unfenceMutex;
bool unfenceNodeCalled = false;

void printErrnoText(Errno e) { consprintf(stderr, "%s\n", strerror(e)); }

// A disk is opened, never created: a path that one node does not see (a
// private folder) must not become a disk of that node alone.
int openPath(const char* path) { return open(path, O_RDWR | O_DIRECT | O_CLOEXEC); }

bool powerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// "qecommon unfenceNodeFromDisks", once per daemon: 0, 707 for a nonzero
// exit, or the error of a pipe that could not be opened.
Errno unfenceNodeFromDisks() {
  std::string cmd = sysPaths().bin("qecommon") + " unfenceNodeFromDisks 2>/dev/null";
  pid_t pid = -1;
  FILE* p = SCN.pipeOpen(cmd.c_str(), "r", &pid);
  if (p == nullptr) {
    const int e = errno;
    consprintf(stderr, "Could not run command %s\n", cmd.c_str());
    return e != 0 ? e : ENOEXEC;
  }
  char line[256];
  while (fgets(line, sizeof line, p) != nullptr) {
  }
  return SCN.pipeClose(p, pid) != 0 ? E_UNFENCE_FAILED : E_OK;
}

}  // namespace

void diskOpenClassInit() {
  tarvelMutex.BaseMutexClass::init(MutexNameTarvel);
  tarvelCond.init(&tarvelMutex, CondvarNameTarvel);
  tarvelActive = false;
  unfenceMutex.BaseMutexClass::init(MutexNameTarvel);
}

int run_tarvel_cmd(const char* device) {
  {
    ThMutexHolder h(&tarvelMutex);
    while (tarvelActive) tarvelCond.wait(WaitTarvel, "wait for pending tarvel cmd");
    tarvelActive = true;
  }
  const std::string path = sysPaths().bin("qetarvel");
  int rc = access(path.c_str(), X_OK);
  if (rc == 0) {
    const char* arg = device;
    if (strncmp(device, "/dev/r", 6) == 0 && strlen(device) > 6) arg = device + 6;
    const pid_t child = SCN.fork(path.c_str());
    if (child == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execl(path.c_str(), path.c_str(), arg, static_cast<char*>(nullptr));
      const int e = errno;
      fprintf(stderr, CatGets(7, 27, "File %s could not be run:\n"), path.c_str());
      fprintf(stderr, "%s\n", strerror(e));
      _exit(e);
    }
    if (child < 0) {
      rc = -1;
    } else {
      int status = 0;
      SCN.waitpid(child, &status);
    }
  }
  ThMutexHolder h(&tarvelMutex);
  tarvelActive = false;
  tarvelCond.broadcast(E_OK);
  return rc;
}

Errno Disk::openDevice(char* path) {
  switch (dtype) {
    case DT_FILE:
    case DT_DISK:
      fd = openPath(path);
      break;
    case DT_NSD: {
      if (diskNsdHooks.open == nullptr) return ENODEV;
      char local[DevicePathMax] = "";
      if (Errno rc = diskNsdHooks.open(this, local, sizeof local)) return rc;
      if (local[0] != '\0') {
        fd = openPath(local);
        if (fd >= 0) {
          snprintf(path, DevicePathMax, "%s", local);
          return E_OK;
        }
        // The device is here but does not open: the servers reach it.
        const Errno e = errno != 0 ? errno : ENODEV;
        if (diskNsdHooks.remote == nullptr || diskNsdHooks.remote(this) != E_OK) return e;
      }
      lanAttached = 1;
      return E_OK;
    }
    default:
      return E_DEVICE_TYPE;
  }
  if (fd < 0 && errno == ENXIO) {
    run_tarvel_cmd(path);
    fd = openPath(path);
  }
  if (fd < 0) return errno != 0 ? errno : ENODEV;
  return E_OK;
}

// An empty file holds no disk: nothing of a label, ballot sectors or data
// that reading it as zeros could stand for. Only a new disk of a file
// system may start empty (it is then a disk of 4 MiB).
Errno Disk::refuseEmptyFile(DiskFileSystem* sg, int flags, const char* path) {
  struct stat st;
  if (dtype != DT_FILE || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
    return E_OK;
  const bool labelled = flags & DevOpenFormatted;
  if (sg != nullptr && !labelled) return E_OK;
  const Errno rc = labelled ? E_NOT_FORMATTED : ENODATA;
  if (labelled) notFormatted = 1;
  if (!(flags & DevOpenQuiet) || devOpenErr != rc)
    consprintf(stderr, "Disk file %s is empty.\n", path);
  return rc;
}

void diskDevicePath(const char* name, char* out, size_t len) {
  snprintf(out, len, name[0] == '/' ? "%s" : "/dev/%s", name);
}

// A disk file's writes pass its fence table; one that cannot have a table
// is not written unfenced. An open only to read, such as of a disk that a
// descriptor replica names, makes no file beside the disk.
Errno Disk::attachFenceTable(const char* path, int flags) {
  struct stat st;
  if ((flags & DevOpenReadOnly) || dtype == DT_DISK || lanAttached || fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode))
    return E_OK;
  return cxiDiskFenceAttach(devId, path);
}

Errno Disk::geometry(int32_t* deviceSectorSize) {
  if (dtype == DT_NSD && lanAttached) {
    // The server told the client at open.
    *deviceSectorSize = sectorSize > 0 ? sectorSize : 512;
    devType = devSubT = 'N';
    maxRequestSectors = 0;
    trackBoundarySectors = 0;
    return E_OK;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  // An NSD's local device may be a plain file standing for the disk.
  if (dtype == DT_FILE || (dtype == DT_NSD && S_ISREG(st.st_mode))) {
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return E_DEVICE_TYPE;
    devId = st.st_ino;
    devType = devSubT = 'Z';
    *deviceSectorSize = 512;
    const int64_t bytes = st.st_size == 0 ? EmptyFileBytes : st.st_size;
    totalSectors = (bytes + 511) / 512;
    maxRequestSectors = FileMaxRequestSectors;
    trackBoundarySectors = 0;
    startPhysicalSector = 0;
    return E_OK;
  }
  devId = st.st_rdev;
  // The module reaches the device by its number through this descriptor.
  cxiDiskUnregister(devId, fd);
  cxiDiskRegister(devId, fd);
  return getDiskInfo(devId, &totalSectors, &maxRequestSectors, &trackBoundarySectors,
                     &startPhysicalSector, &devType, &devSubT, deviceSectorSize);
}

Errno Disk::checkAndLabel(DiskFileSystem* sg, int flags, Buffer* bufP, int32_t deviceSectorSize) {
  if (trackBoundarySectors != 0 && (deviceSectorSize != 512 || !powerOfTwo(trackBoundarySectors)))
    return E_DEVICE_TYPE;
  if (deviceSectorSize != effectiveSectorSize()) return E_SECTOR_SIZE;
  if (sg != nullptr && totalSectors >= NarrowDiskSectorLimit && !sg->wideDiskAddrs()) {
    consprintf(stdout, "This file system format only allows disks up to 1TB in size.  A file "
                       "system must be created with -u flag to enable large LUN support\n");
    return E_DEVICE_TYPE;
  }
  // Requests stay inside the device from the open on, until the file
  // system narrows the size.
  if (diskSize == DiskSizeUnlimited && totalSectors > 0) diskSize = totalSectors;
  online = 1;
  notFormatted = 0;
  schedP->setDiskInfo();

  if (flags & DevOpenNsdDesc) {
    nsd_disk_desc_t nsd;
    if (Errno rc = ReadNsdDesc(this, &nsd)) return rc;
    firstPaxosSector = getBE32(nsd.bytes + 24);
    nPaxosSectors = static_cast<int32_t>(getBE32(nsd.bytes + 28));
  }

  if (!(flags & DevOpenFormatted)) {
    Errno rc = DiskUID::generate(&uid);
    firstSGDescSector = 8;
    const int area = sg != nullptr ? sg->descAreaBytes() : 0;
    nSGDescSectors = (area + effectiveSectorSize() - 1) / effectiveSectorSize();
    sgP = sg;
    return rc;
  }
  return readLabel(sg, flags, bufP);
}

Errno Disk::readLabel(DiskFileSystem* sg, int flags, Buffer* bufP) {
  const bool quiet = flags & DevOpenQuiet;
  DiskDesc desc;
  const Errno rc = ReadDiskDesc(this, &desc, bufP);
  if (rc == E_NOT_FORMATTED) {
    notFormatted = 1;
    if (!quiet) consprintf(stderr, CatGets(7, 22, "Volume label of disk %s is corrupt.\n"), nameP);
    return rc;
  }
  if (rc != E_OK) return rc;
  const DiskDescFields f = decodeDiskDesc(desc);
  uid = f.uid;
  firstSGDescSector = f.firstSGDescSector;
  nSGDescSectors = static_cast<int32_t>(f.nSGDescSectors);
  sgP = sg;
  DiskUID expected;
  if (sg != nullptr && (!sg->diskUIDOf(indexInStripeGroup, &expected) || !(expected == uid))) {
    notFormatted = 1;
    if (!quiet) {
      char found[32], should[32];
      uid.asString(found, sizeof found);
      expected.asString(should, sizeof should);
      consprintf(stderr, CatGets(7, 21, "Volume label of disk %s is %s, should be %s.\n"), nameP,
                 found, should);
    }
    return E_NOT_FORMATTED;
  }
  return E_OK;
}

Errno Disk::devOpen(DiskFileSystem* sg, int flags, Buffer* bufP) {
  if (sg != nullptr && sg->isPanicked()) return devOpenErr = E_PANIC;
  const int cluster = sg != nullptr ? sg->homeCluster() : 0;
  if (cfgValues.clusterType == CLUSTER_LC && dtype == DT_DISK && !(flags & DevOpenKeepDisk))
    dtype = DT_NSD;

  char path[DevicePathMax];
  diskDevicePath(nameP, path, sizeof path);

  Errno rc;
  {
    ThreadWaitNote note("open disk device", nameP);
    errno = 0;
    rc = openDevice(path);
  }
  if (rc == E_DEVICE_TYPE) return devOpenErr = rc;
  // A disk file that is not there is said even on a quiet open, once: it is
  // the administrator's to mend.
  if (rc != E_OK) {
    if (!(flags & DevOpenQuiet) || (dtype == DT_FILE && rc == ENOENT && devOpenErr != rc)) {
      consprintf(stderr, CatGets(7, 20, "Open of %s failed with error:\n"), path);
      printErrnoText(rc);
    }
    return devOpenErr = rc;
  }
  if (flags & DevOpenDeviceOnly) return devOpenErr = E_OK;
  if ((rc = refuseEmptyFile(sg, flags, path)) != E_OK) {
    devClose(0, E_OK);
    return devOpenErr = rc;
  }

  int delay = 1;
  for (;;) {
    int32_t deviceSectorSize = 0;
    rc = geometry(&deviceSectorSize);
    if (rc == E_OK) rc = attachFenceTable(path, flags);
    if (rc == E_OK) rc = checkAndLabel(sg, flags, bufP, deviceSectorSize);
    const bool fenced = rc == E_NO_CONNECTION || rc == E_BUSY;
    DiskLeaseChecks* leases = diskLeaseChecks();
    if (!fenced || leases == nullptr || !leases->leasesEnabled(cluster)) break;
    bool first;
    {
      ThMutexHolder h(&unfenceMutex);
      first = !unfenceNodeCalled;
      unfenceNodeCalled = true;
    }
    if (first) {
      consprintf(stdout, "Disk lease enabled: verifying fenced disks.\n");
      const Errno u = unfenceNodeFromDisks();
      if (u != E_OK) consprintf(stderr, "Warning: disk unfence failed, err %d.\n", u);
      consprintf(stdout, "Disk fence verification done, err %d\n", u);
    } else {
      delay *= 2;
      if (delay > FenceDelayLimit) break;
      Thread::delayFor(HiResTime(static_cast<unsigned>(delay), 0u), WaitDiskFenced,
                       "devOpen waiting while ENOCONNECT or EBUSY");
    }
    // The label is read again from a closed state.
    online = 0;
  }
  if (rc != E_OK) devClose(0, E_OK);
  return devOpenErr = rc;
}

Errno Disk::calcDiskSize(int64_t* sizeP) {
  const int ss = effectiveSectorSize();
  Buffer* b = Buffer::newBuffer(ss, BufDiskDesc);
  if (b == nullptr) {
    *sizeP = 0;
    return E_NOMEM;
  }
  auto probe = [&](int64_t sector) {
    return doIO(DiskRead, sector, 1, b, nullptr, nullptr, 0, QueueLowPriority, 0, 1);
  };
  Errno last = E_OK;
  int64_t size = 0;
  if (totalSectors != 0 && totalSectors != -1 && (last = probe(totalSectors - 1)) == E_OK) {
    size = totalSectors;
  } else {
    // Probes past the device's size are the search's own.
    const int64_t kept = diskSize;
    diskSize = DiskSizeUnlimited;
    int64_t good = -1, bad = DiskSizeUnlimited;
    while (good + 1 != bad) {
      const auto mid = static_cast<int64_t>((static_cast<__int128>(good) + bad) / 2);
      const Errno rc = probe(mid);
      if (rc == E_OK)
        good = mid;
      else {
        bad = mid;
        last = rc;
      }
    }
    size = bad;
    diskSize = kept;
  }
  delete b;
  *sizeP = size;
  return size > 0 ? E_OK : last;
}
