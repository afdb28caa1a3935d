// Opening a file system on this node: the mount options and the disks they
// name, the descriptor read from those disks, the device special file, and
// one Disk per slot in use, opened by up to eight "Open disk" threads while
// the opening thread holds descMutex. Also the cached mount point, local
// device name and excluded-disk list.
//
// The local "Disk open count" mutex of one batch of opens is taken inside
// descMutex (tasking/sync/LockRanks.h); the open threads never take
// descMutex.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/EFOptions.h"
#include "classes/basic/AllocFaults.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/StrParse.h"
#include "classes/basic/SysPaths.h"
#include "disk/Disk.h"
#include "disk/DiskHistogram.h"
#include "nsd/NsdDiskConfig.h"
#include "pagemgr/StoragePool.h"
#include "stripe/SGLocks.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroup.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr ThreadName ThNameOpenDisk = 59;        // "Open disk"
constexpr MutexName MutexNameDiskOpenCount = 62;  // "Disk open count"
constexpr CondvarName CondvarNameDiskOpen = 29;   // "Disk open"
constexpr int WaitSomeDiskOpens = 7201;
constexpr int WaitAllDiskOpens = 7202;

constexpr int OptionValueMax = 1024;
constexpr int ExclLineMax = 1023;
constexpr int DefaultSeedSectorSize = 512;

constexpr const char* DisksOption = "disks=";
constexpr size_t DisksOptionLen = 6;
constexpr const char* DevPrefix = "/dev/";
constexpr size_t DevPrefixLen = 5;

// A decimal sector size; 22 for anything else or a value out of range.
Errno parseSectorSize(const char* s, int* out) {
  if (*s == '\0') {
    *out = DefaultSeedSectorSize;
    return E_OK;
  }
  long v = 0;
  for (const char* p = s; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return E_INVAL;
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return E_INVAL;
  }
  if (v <= 0) return E_INVAL;
  *out = int(v);
  return E_OK;
}

// One batch of disk opens: the outstanding count under its own mutex.
struct DiskOpenBatch {
  SGDiskOpenBatchMutex mutex{MutexNameDiskOpenCount};
  ThCond cond{&mutex, CondvarNameDiskOpen};
  int outstanding = 0;
};

struct DiskOpenWork {
  int index = 0;
  StripeGroup* sg = nullptr;
  DiskOpenBatch* batch = nullptr;
  const char* name = nullptr;
  const char* driverType = nullptr;
  int sectorSize = 0;
  int availability = 0;
  int64_t nSectors = 0;
  Errno result = E_DISK_DOWN;
  int conn = -1;
};

// A new Disk of the file system for slot index, with its histograms.
Disk* newFsDisk(StripeGroup* sg, const char* name, const char* driverType, int sectorSize,
                int index, Errno* err) {
  Disk* d = new Disk(name, driverType, sectorSize, sg, index, sg->sgDesc.ioParallelism, err, FT_FS);
  if (d == nullptr) {
    *err = E_NOMEM;
    return nullptr;
  }
  d->setUpThenInitializeDiskHistograms(qepmonControl(QepmonCtlPerDisk));
  return d;
}

// Body of an "Open disk" thread, and of the opening thread when none could
// be started.
void DoDiskInit(void* arg) {
  auto* w = static_cast<DiskOpenWork*>(arg);
  StripeGroup* sg = w->sg;
  Errno err = E_OK;
  Disk* d = newFsDisk(sg, w->name, w->driverType, w->sectorSize, w->index, &err);
  if (d != nullptr && err != E_OK) {
    delete d;
    d = nullptr;
  }
  w->result = err;
  if (d != nullptr && err == E_OK && w->availability != AvailUnavailable)
    w->result = d->devOpen(sg, DevOpenFormatted, nullptr);
  if (d != nullptr && !d->notFormatted) d->diskSize = w->nSectors;
  sg->setDiskM(w->index, d);
  ThMutexHolder h(&w->batch->mutex);
  w->batch->outstanding--;
  w->batch->cond.signal();
}

}  // namespace

SGUpperHooks sgUpperHooks;

Errno parseMInfoForDisks(const char* options, ClusterConfiguration* cc, char* work, int workLen,
                         int* count, StripeGroupDesc::SeedDiskInfo** list, int conn) {
  *count = -1;
  *list = nullptr;
  const char* item = parseOptions(options, DisksOption, work, workLen);
  // A value cut short by the buffer is no list of the disks.
  const size_t len = item != nullptr && item[DisksOptionLen - 1] == '=' ? strcspn(item + DisksOptionLen, ",") : 0;
  if (item == nullptr || item[DisksOptionLen - 1] != '=' || len > size_t(OptionValueMax) ||
      len >= size_t(workLen)) {
    sgEprintf(conn, SGDescMsgSet, 51, "No disks= list found in mount options.\n");
    return E_INVAL;
  }

  std::unique_ptr<StripeGroupDesc::SeedDiskInfo[]> seeds(
      new (std::nothrow) StripeGroupDesc::SeedDiskInfo[SGMaxSeedDisks]);
  if (seeds == nullptr) {
    printErrnoMsg(conn, E_NOMEM, nullptr);
    return E_NOMEM;
  }
  int n = 0;
  for (char* clause = work; clause != nullptr;) {
    char* next = strchr(clause, ';');
    if (next != nullptr) *next++ = '\0';
    // A trailing ';' ends the list; an empty clause inside it names no disk.
    if (*clause == '\0' && next == nullptr) break;
    if (n == SGMaxSeedDisks) break;
    char* fields[3] = {clause, nullptr, nullptr};
    for (int f = 1; f < 3; f++) {
      char* colon = strchr(fields[f - 1], ':');
      if (colon == nullptr) break;
      *colon = '\0';
      fields[f] = colon + 1;
    }
    const char* name = bypassDevPrefix(fields[0]);
    // "/dev/" alone, too short to lose its prefix, names no disk either.
    if (*name == '\0' || strcmp(name, DevPrefix) == 0) {
      sgEprintf(conn, SGDescMsgSet, 53, "No disk name found in a clause of the disks= list.\n");
      return E_INVAL;
    }
    int sectorSize = DefaultSeedSectorSize;
    if (fields[2] != nullptr && parseSectorSize(fields[2], &sectorSize) != E_OK) {
      sgEprintf(conn, SGDescMsgSet, 53, "No disk name found in a clause of the disks= list.\n");
      return E_INVAL;
    }
    // Without a driver type a disk is a network shared disk when the
    // cluster knows one of that name, else a local one.
    const char* driver = fields[1] != nullptr && *fields[1] != '\0' ? fields[1]
                         : cc != nullptr && nsdLookup(cc, name) != nullptr ? "nsd"
                                                                           : "disk";
    seeds[n++] = {name, driver, sectorSize};
    clause = next;
  }
  if (n == 0) {
    sgEprintf(conn, SGDescMsgSet, 52, "No disks found in disks= list.\n");
    return E_INVAL;
  }
  *count = n;
  *list = seeds.release();
  return E_OK;
}

// Names past the 2048th are left out: a list cannot hold more.
Errno StripeGroup::cacheExclDiskList(int conn) {
  dropExclDiskList();
  const std::string path = sysPaths().gen(std::string("exclDiskFile.") + nameP);
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    if (errno == ENOENT) return E_OK;
    const Errno rc = errno;
    sgEprintf(conn, SGDescMsgSet, 95, "Error opening the exclusion disk file %s.\n", path.c_str());
    printErrnoMsg(conn, rc, this);
    return rc;
  }
  std::string names;
  int n = 0;
  char line[ExclLineMax + 1];
  while (n < SGMaxSeedDisks && fgets(line, sizeof line, f) != nullptr) {
    const size_t len = strcspn(line, "\t\n");
    // The rest of a line longer than the buffer is not a name of its own.
    const bool whole = strchr(line, '\n') != nullptr || feof(f);
    if (!whole) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
    if (len == 0 || line[0] == '#') continue;
    names.append(line, len);
    names.push_back('\0');
    n++;
  }
  const bool readFailed = ferror(f) != 0;
  fclose(f);
  if (readFailed) {
    printErrnoMsg(conn, E_IO, this);
    return E_IO;
  }
  if (Errno rc = setExclDiskList(names.data(), names.size(), n)) {
    printErrnoMsg(conn, rc, this);
    return rc;
  }
  return E_OK;
}

Errno StripeGroup::readDesc(int flags, int* out, int conn) {
  if (sgMgrData.isMgr())
    if (Errno rc = cacheMountOptions(conn, 0, 0)) return rc;
  char work[OptionValueMax + 1];
  int nSeeds = 0;
  StripeGroupDesc::SeedDiskInfo* seeds = nullptr;
  if (Errno rc = parseMInfoForDisks(mountOptions(), ccP, work, sizeof work, &nSeeds, &seeds, conn))
    return rc;
  std::unique_ptr<StripeGroupDesc::SeedDiskInfo[]> owned(seeds);
  const Errno rc = sgDesc.readSGDesc(nSeeds, seeds, this, unsigned(flags), out, conn);
  if (rc != E_OK) return rc;
  ThMutexHolder h(&descMutex);
  for (int s = 0; s < nSeeds; s++) {
    bool found = false;
    for (int i = 0; i < sgDesc.nDiskDataItems && !found; i++) {
      const SGDiskData* r = sgDesc.diskDataPP[i];
      found = r != nullptr && r->devNameHintP != nullptr &&
              strcmp(bypassDevPrefix(r->devNameHintP), seeds[s].name) == 0;
    }
    if (!found)
      sgEprintf(conn, SGDescMsgSet, 56,
                "Disk %s listed in %s or local qeqrxfs file, not found in device %s. Run:\n"
                "    qecommon recoverfs %s\n",
                seeds[s].name, "/etc/fstab", nameP, nameP);
  }
  return E_OK;
}

Errno StripeGroup::openSGDisks(int* nFailed, int conn) {
  *nFailed = 0;
  ThMutexHolder dh(&descMutex);
  const int nSlots = sgDesc.nDiskDataItems;
  std::unique_ptr<DiskOpenWork[]> work(new (std::nothrow) DiskOpenWork[size_t(nSlots > 0 ? nSlots : 1)]);
  if (work == nullptr) {
    printErrnoMsg(conn, E_NOMEM, this);
    return E_NOMEM;
  }
  DiskOpenBatch batch;
  {
    ThMutexHolder h(&batch.mutex);
    for (int i = 0; i < nSlots; i++) {
      const SGDiskData* r = sgDesc.diskDataPP[i];
      if (disk(i) != nullptr || r == nullptr || r->status == DiskNotInUse) continue;
      DiskOpenWork& w = work[i];
      w = DiskOpenWork{i, this, &batch, r->devNameHintP != nullptr ? r->devNameHintP : "",
                       r->driverTypeP != nullptr ? r->driverTypeP : "", sgDesc.sectorSize,
                       r->availability, r->nSectors, E_DISK_DOWN, conn};
      while (batch.outstanding >= SGMaxDiskOpens)
        batch.cond.wait(WaitSomeDiskOpens, "wait for some disk opens to complete");
      batch.outstanding++;
      if (allocCountingFor(AllocPath::Open) ||
          newThread(ThNameOpenDisk, DoDiskInit, &w, ThPoolNonCritical) == nullptr) {
        batch.mutex.release();
        DoDiskInit(&w);
        batch.mutex.acquire();
      }
    }
    while (batch.outstanding > 0) batch.cond.wait(WaitAllDiskOpens, "wait for all disk opens");
  }
  for (int i = 0; i < nSlots; i++) {
    const SGDiskData* r = sgDesc.diskDataPP[i];
    if (r == nullptr || r->status == DiskNotInUse || r->availability == AvailUnavailable) continue;
    const Errno rc = work[i].result;
    if (rc == E_NOMEM) {
      descMutex.release();
      SGPanic("stripe/SGOpen", __LINE__, E_NOMEM, 0, PanicMsgNone);
      descMutex.acquire();
      return E_PANIC;
    }
    if (rc == E_PANIC) return E_PANIC;
    if (rc != E_OK) (*nFailed)++;
  }
  return E_OK;
}

Errno StripeGroup::markOfflineDisksUnavailable() {
  std::unique_ptr<int[]> indices(new (std::nothrow) int[SGMaxSeedDisks]);
  std::unique_ptr<Errno[]> errors(new (std::nothrow) Errno[SGMaxSeedDisks]);
  if (indices == nullptr || errors == nullptr) return E_NOMEM;
  int n = 0;
  {
    ThMutexHolder h(&descMutex);
    for (int i = 0; i < sgDesc.nDiskDataItems && n < SGMaxSeedDisks; i++) {
      const SGDiskData* r = sgDesc.diskDataPP[i];
      Disk* d = disk(i);
      if (r == nullptr || r->status == DiskNotInUse || r->availability == AvailUnavailable) continue;
      if (d != nullptr && diskIsOnline(d)) continue;
      indices[n] = i;
      errors[n] = d != nullptr && d->devOpenErr != E_OK ? d->devOpenErr : Errno(E_DISK_DOWN);
      n++;
    }
  }
  if (n == 0) return E_OK;
  const Errno rc = SGDiskFailed(n, indices.get(), errors.get());
  if (rc == E_OK) return E_OK;
  // Panicked with the report's error, so that the unmount is told and logged.
  SGPanic("stripe/SGOpen", __LINE__, rc, 0, PanicMsgNone);
  return E_PANIC;
}

Errno StripeGroup::makeDisk(const char* name, const char* driverType, int sectorSize, int index,
                            int, int availability) {
  LOGASSERT(validDiskIndex(index));
  Disk* d = disk(index);
  if (d != nullptr) {
    LOGASSERT(name != nullptr && driverType != nullptr);
    LOGASSERT(d->indexInStripeGroup == index && d->sectorSize == sectorSize &&
              strcmp(d->nameP, bypassDevPrefix(name)) == 0);
    if (diskIsOnline(d)) return E_OK;
  } else if (!isOpen()) {
    return E_OK;
  }
  Disk* made = nullptr;
  if (d == nullptr) {
    Errno err = E_OK;
    made = newFsDisk(this, name, driverType, sectorSize, index, &err);
    if (made == nullptr) return E_NOMEM;
    if (err != E_OK) {
      delete made;
      return err;
    }
    d = made;
  }
  if (availability != AvailUnavailable && !diskIsOnline(d)) {
    const Errno rc = d->devOpen(this, 0, nullptr);
    if (rc != E_OK) {
      delete made;
      return rc;
    }
  }
  if (made != nullptr) setDiskM(index, made);
  noteDiskStatusChangeM();
  return E_OK;
}

// The device special file of the file system (or its local device name)
// below the daemon's root: devId is its device number.
Errno StripeGroup::findDevice(int conn, bool local) {
  const char* device = localName();
  if (device == nullptr && !local) {
    sgEprintf(conn, SGDescMsgSet, 93, "No local device specified for %s in %s.\n", nameP,
              ccP->clusterName);
    return E_NODEV;
  }
  if (device == nullptr) device = nameP;
  char path[DevicePathMax];
  snprintf(path, sizeof path, "%s%s", strncmp(device, DevPrefix, DevPrefixLen) == 0 ? "" : DevPrefix,
           device);
  // The system's devices lie below the root the daemon runs in.
  const std::string where = sysPaths().root + path;
  struct stat st;
  if (stat(where.c_str(), &st) != 0) {
    const Errno rc = errno;
    sgEprintf(conn, SGDescMsgSet, 54, "Unable to find %s device.\n", path);
    printErrnoMsg(conn, rc, this);
    return rc;
  }
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    sgEprintf(conn, SGDescMsgSet, 55, "%s must be a char or block special device.\n", path);
    return E_NODEV;
  }
  setDevId(st.st_rdev);
  return E_OK;
}

// The descriptor names this file system; on the manager a rename in
// progress is to be completed (*rename), nothing changed yet: the open may
// still fail, and a later one must find the rename still in progress.
Errno StripeGroup::checkDescName(int conn, DescRename* rename) {
  if (sgDesc.nameP == nullptr) return E_OK;
  const bool mgr = sgMgrData.isMgr();
  ThMutexHolder dh(&descMutex);
  if (mgr && sgDesc.sgnameChgInProgress) {
    rename->due = true;
    if (strcmp(sgDesc.nameP, nameP) != 0) {
      rename->nameP.reset(new (std::nothrow) char[strlen(nameP) + 1]);
      if (rename->nameP == nullptr) return E_NOMEM;
      strcpy(rename->nameP.get(), nameP);
    }
  } else if (strcmp(sgDesc.nameP, nameP) != 0) {
    sgEprintf(conn, SGDescMsgSet, 57, "File system name \"%s\" does not match descriptor \"%s\".\n",
              nameP, sgDesc.nameP);
    return E_NOT_FORMATTED;
  }
  return E_OK;
}

// The rename checkDescName found due, applied just before the descriptor
// that records it is written.
void StripeGroup::applyDescName(DescRename* rename) {
  ThMutexHolder dh(&descMutex);
  sgDesc.zvchfsVersion++;
  sgDesc.sgnameChgInProgress = 0;
  if (rename->nameP != nullptr) {
    delete[] sgDesc.nameP;
    sgDesc.nameP = rename->nameP.release();
  }
}

// The disks in use and marked unavailable, told to the command.
void StripeGroup::listUnavailableDisks(int conn) {
  ThMutexHolder dh(&descMutex);
  bool first = true;
  for (int i = 0; i < sgDesc.nDiskDataItems; i++) {
    const SGDiskData* r = sgDesc.diskDataPP[i];
    if (r == nullptr || r->status == DiskNotInUse || r->availability != AvailUnavailable) continue;
    if (first)
      sgEprintf(conn, SGDescMsgSet, 11,
                "Warning: mount detected unavailable disks. Use 'qelsdisk %s' to see details.\n",
                fullNameP != nullptr ? fullNameP : nameP);
    first = false;
    sgEprintf(conn, SGDescMsgSet, 96, "Unavailable disk: %s\n",
              r->devNameHintP != nullptr ? r->devNameHintP : "");
  }
}

Errno StripeGroup::openSG(int conn, int flags) {
  Errno rc = E_OK;
  int nFailed = 0;
  DescRename rename;
  if (sgUpperHooks.findServer != nullptr && (rc = sgUpperHooks.findServer(this)) != E_OK) {
    printErrnoMsg(conn, rc, this);
    return rc;
  }
  bool opened;
  {
    ThMutexHolder oh(&openSGMutex());
    opened = isOpen();
  }
  // The manager serves the token domain this open makes: it is made ready
  // first, without openSGMutex (its handler may open it here too).
  if (!opened && !(flags & OpenSGNoRegister)) SGMount();
  {
    ThMutexHolder oh(&openSGMutex());
    if (isOpen()) return E_OK;
    const bool local = ccP == nullptr || ccP == myClusterCfg;
    if (sgMgrData.isMgr() || local)
      if ((rc = cacheMountOptions(conn, 0, 0)) != E_OK) return rc;
    if (sgDesc.curFmtVersion == 0) {
      if (!(flags & OpenSGReadDesc)) {
        printErrnoMsg(conn, E_CANCELED, this);
        return E_CANCELED;
      }
      if ((rc = readDesc(0, nullptr, conn)) != E_OK) return rc;
    }
    if ((rc = findDevice(conn, local)) != E_OK) return rc;
    if ((rc = checkDescName(conn, &rename)) != E_OK) return rc;
    // A create's own open of the file system it formats leaves both flags to
    // the create: it sets formatted itself, and clears beingFormatted only
    // just before the first descriptor write, which that flag forbids.
    const bool creating = isBeingFormatted();
    if (!creating) setFormatted(true);
    {
      // Lookups by id compare it under the table's mutex.
      ThMutexHolder t(&StripeGroupCfg::SGTableMutex);
      id = sgDesc.uid;
    }

    rc = openSGDisks(&nFailed, conn);
    if (flags & OpenSGListUnavailable) listUnavailableDisks(conn);
    if (rc != E_OK) return rc;
    if (!local) {
      char mountPoint[EFMountPointMax];
      if ((rc = getEFMountPoint(nameP, conn, mountPoint)) != E_OK) return rc;
      if ((rc = setMountPoint(mountPoint)) != E_OK) return rc;
    }
    if (sgUpperHooks.openDomain != nullptr && (rc = sgUpperHooks.openDomain(this)) != E_OK) {
      printErrnoMsg(conn, rc, this);
      return rc;
    }
    if (sgUpperHooks.startAllocManager != nullptr && sgMgrData.isMgr() &&
        (rc = sgUpperHooks.startAllocManager(this)) != E_OK && rc != E_NOT_LEADER) {
      printErrnoMsg(conn, rc, this);
      return rc;
    }
    dmapiEnabled = sgDesc.EnableDmapi;
    PyxolonEnabled = sgDesc.EnablePyxolon;
    // A disk failure report reads it without openSGMutex.
    setOpen(true);
    {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      keepObject = true;
    }
    if (sgDesc.nDiskDataItems > 0) StripeGroupCfg::noteBlockSizes(sgDesc);
    if (rename.due) {
      applyDescName(&rename);
      rc = writeSGDescAndBcast(0);
    }
  }
  if (rc == E_OK && nFailed > 0 && !(flags & OpenSGNoFailReport)) rc = markOfflineDisksUnavailable();
  return rc;
}
