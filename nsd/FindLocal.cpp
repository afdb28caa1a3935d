// Local disk discovery, the NSD descriptor and marker sector on a device, the
// hints file, and the open phase in which one discovery serves many searches.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "nsd/NsdDesc.h"
#include "nsd/NsdDiskConfig.h"
#include "platform/cxi/cxiDiskIO.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tasking/sync/LockRanks.h"

namespace {

constexpr int DiscoveryLineMax = 511;

const char* const HintsFileName = "nsdmap";

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using SectorBuf = std::unique_ptr<uint8_t, FreeDeleter>;

// aligned_alloc memory must be released with free, hence the custom deleter. The result is null
// when memory runs out, so callers test it before use. NSD_DESC_LEN has to stay within the 4096
// bytes.
SectorBuf sectorBuf() {
  return SectorBuf(static_cast<uint8_t*>(aligned_alloc(4096, 4096)));
}

// The disk layer's fault rules know a file by its inode, a block device by
// its number.
uint64_t devIdOf(int fd) {
  // A failed fstat gives 0 in place of an identity.
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  return S_ISBLK(st.st_mode) ? st.st_rdev : st.st_ino;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next blank-separated word of *pp into out (room bytes, cut to fit).
bool nextWord(const char** pp, char* out, size_t room) {
  // A word too long for out is cut but skipped whole, so the next call starts at the following
  // word: with room 4, "generic" gives "gen". At the end of the line out is empty and the result
  // is false. room must be at least 1 for the terminator.
  const char* p = *pp;
  while (isBlank(*p)) p++;
  size_t n = 0;
  while (*p != '\0' && !isBlank(*p)) {
    if (n + 1 < room) out[n++] = *p;
    p++;
  }
  out[n] = '\0';
  *pp = p;
  return n > 0;
}

std::string hintsPath() { return sysPaths().gen(HintsFileName); }

// The steps of a write with read-back at off, codes from base on.
Errno writeVerified(const char* dev, int64_t off, const uint8_t* data, int base, int* stepP) {
  *stepP = NSD_STEP_OK;
  SectorBuf out = sectorBuf(), back = sectorBuf();
  // The step is still NSD_STEP_OK here, so callers must judge success by the return code and not
  // by the step.
  if (!out || !back) return E_NOMEM;
  memcpy(out.get(), data, NSD_DESC_LEN);
  const int fd = open(dev, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *stepP = base;
    return errno;
  }
  const uint64_t devId = devIdOf(fd);
  Errno rc = E_OK;
  int step = NSD_STEP_OK;
  int64_t n;
  // Each stage runs only if the one before it succeeded, and its failure sets base plus its
  // position: seek 1, write 2, sync 3, second seek 4, read 5, compare 6, close 7. The step
  // constants of both callers must therefore be consecutive from their open code. A short transfer
  // has no error number of its own and is reported as E_INVAL.
  if (lseek(fd, off, SEEK_SET) < 0) {
    rc = errno, step = base + 1;
  } else if ((n = cxiDiskXfer(fd, devId, CxiXfer::Write, reinterpret_cast<char*>(out.get()),
                              NSD_DESC_LEN, off)) != NSD_DESC_LEN) {
    rc = n < 0 ? Errno(-n) : E_INVAL, step = base + 2;
  } else if (fsync(fd) != 0 && errno != EINVAL) {
    // EINVAL does not get here: fsync reports it for a file that does not support syncing, and the
    // read-back still follows.
    rc = errno, step = base + 3;
  } else if (lseek(fd, off, SEEK_SET) < 0) {
    rc = errno, step = base + 4;
  } else if ((n = cxiDiskXfer(fd, devId, CxiXfer::Read, reinterpret_cast<char*>(back.get()),
                              NSD_DESC_LEN, off)) != NSD_DESC_LEN) {
    rc = n < 0 ? Errno(-n) : E_INVAL, step = base + 5;
  } else if (memcmp(out.get(), back.get(), NSD_DESC_LEN) != 0) {
    rc = E_IO, step = base + 6;
  }
  // A close error is reported only when nothing failed earlier, so the first cause is kept.
  if (close(fd) != 0 && rc == E_OK) rc = errno, step = base + 7;
  *stepP = step;
  return rc;
}

void addHintFront(HintsFileEntry** listP, HintsFileEntry* h) {
  h->nextP = *listP;
  *listP = h;
}

}  // namespace

// Fills one descriptor sector in memory; setDescOnDev puts it on a device. Numbers are stored
// big-endian so that hosts of either byte order read the same values, while the id is copied byte
// for byte to where getPvidOnDev looks for it.
void buildNsdDesc(NsdId id, const char* device, time_t when, uint8_t out[NSD_DESC_LEN]) {
  memset(out, 0, NSD_DESC_LEN);
  putBE32(out + nsddesc::Magic, NSD_DESC_MAGIC);
  putBE32(out + nsddesc::Version, 1);
  putBE32(out + nsddesc::Length, NSD_DESC_LEN);
  memcpy(out + nsddesc::Id, id.b, 8);
  putBE32(out + nsddesc::PaxosFirst, NSD_PAXOS_FIRST);
  putBE32(out + nsddesc::PaxosCount, NSD_PAXOS_COUNT);
  char timeText[32];
  // ctime_r ends its text with a newline, which stays in the descriptor unless the text is cut at
  // TextLen.
  ctime_r(&when, timeText);
  snprintf(reinterpret_cast<char*>(out + nsddesc::Text), nsddesc::TextLen,
           "NSD descriptor for %s created by ORVO %s", device, timeText);
  // Comes last because the sum covers the fields filled in above; a later change to the sector
  // would need a new sum.
  putBE32(out + nsddesc::Checksum, CalcChecksum(out, NSD_DESC_LEN, nsddesc::Checksum));
}

// Sizes are in units of 512 bytes, rounded down: a file of 1000000 bytes gives 1953. On failure
// the size stays 0 and the result is nonzero.
int getDiskSize(int fd, int64_t* sizeP) {
  *sizeP = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) {
    *sizeP = st.st_size / 512;
    return 0;
  }
  uint64_t bytes = 0;
  const int rc = ioctl(fd, BLKGETSIZE64, &bytes);
  if (rc == 0) *sizeP = int64_t(bytes / 512);
  return rc;
}

LocalDisk* newLocalDisk(const char* name, const char* type) {
  LocalDisk* d = new (std::nothrow) LocalDisk;
  if (d == nullptr) return nullptr;
  // Room for "/dev/" and the terminator: "sda" needs 9 bytes as "/dev/sda". For a name that is
  // already absolute the five extra bytes stay unused.
  const size_t n = strlen(name) + 6;
  d->devNameP = static_cast<char*>(malloc(n));
  if (d->devNameP == nullptr) {
    delete d;
    return nullptr;
  }
  snprintf(d->devNameP, n, "%s%s", name[0] == '/' ? "" : "/dev/", name);
  // Only a null type becomes "generic"; an empty string is kept as it is.
  snprintf(d->type, sizeof d->type, "%s", type != nullptr ? type : "generic");
  return d;
}

void deleteLocalDisks(LocalDisk* list) {
  while (list != nullptr) {
    LocalDisk* next = list->nextP;
    free(list->devNameP);
    delete list;
    list = next;
  }
}

// Expects a device name and a type on each line, and skips blank lines and those starting with
// '#'. On success the caller owns the list and frees it with deleteLocalDisks.
Errno parseLocalDisks(FILE* in, LocalDisk** listP) {
  *listP = nullptr;
  // Appending through tail keeps the order of discovery, which later decides the disk a search
  // tries first.
  LocalDisk** tail = listP;
  char line[DiscoveryLineMax + 1];
  while (fgets(line, sizeof line, in) != nullptr) {
    const char* p = line;
    char name[DiscoveryLineMax + 1], type[DiscoveryLineMax + 1];
    if (!nextWord(&p, name, sizeof name) || name[0] == '#') continue;
    nextWord(&p, type, sizeof type);
    LocalDisk* d = newLocalDisk(name, type);
    if (d == nullptr) {
      // A partial list is never handed out: running out of memory leaves the caller with null.
      deleteLocalDisks(*listP);
      *listP = nullptr;
      return E_NOMEM;
    }
    *tail = d;
    tail = &d->nextP;
  }
  return E_OK;
}

Errno getLocalDisks(LocalDisk** listP, bool flag) {
  *listP = nullptr;
  const std::string prog = flag ? sysPaths().bin("qecommon") : sysPaths().bin("qedevdiscover");
  char* argv[] = {const_cast<char*>(prog.c_str()),
                  flag ? const_cast<char*>("getDiskDevices") : nullptr, nullptr};
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = -1;
  FILE* in = SCN.pipeOpenArgv(argv, "r", &pid, devNull);
  if (devNull >= 0) close(devNull);
  // A discovery program that cannot be started counts as finding no disks: the list is empty and
  // the result is E_OK.
  if (in == nullptr) return E_OK;
  const Errno rc = parseLocalDisks(in, listP);
  SCN.pipeClose(in, pid);
  return rc;
}

HintsFileEntry* newHint(NsdId id, const char* dev, const char* type) {
  HintsFileEntry* h = new (std::nothrow) HintsFileEntry;
  if (h == nullptr) return nullptr;
  h->nsdId = id;
  snprintf(h->devName, sizeof h->devName, "%s", dev);
  snprintf(h->type, sizeof h->type, "%s", type);
  return h;
}

void deleteHints(HintsFileEntry* list) {
  while (list != nullptr) {
    HintsFileEntry* next = list->nextP;
    delete list;
    list = next;
  }
}

// With a null id it returns every well-formed line; with an id it stops at the first line matching
// both id and type. Then a null type matches nothing, because a line without a type is skipped.
// Entries are put at the front, so a full list is in reverse file order. A missing file is an
// empty list, not an error.
Errno getHints(const NsdId* id, HintsFileEntry** listP, const char* type) {
  *listP = nullptr;
  FILE* f = fopen(hintsPath().c_str(), "re");
  if (f == nullptr) return errno == ENOENT ? E_OK : errno;
  char line[512];
  Errno rc = E_OK;
  while (fgets(line, sizeof line, f) != nullptr) {
    const char* p = line;
    char idText[64], dev[256], t[64];
    if (!nextWord(&p, idText, sizeof idText) || idText[0] == '#') continue;
    if (!nextWord(&p, dev, sizeof dev) || !nextWord(&p, t, sizeof t)) continue;
    NsdId hid;
    if (!NsdId::parse(idText, &hid)) continue;
    if (id != nullptr && (!(hid == *id) || strcmp(t, type != nullptr ? type : "") != 0)) continue;
    HintsFileEntry* h = newHint(hid, dev, t);
    if (h == nullptr) {
      deleteHints(*listP);
      *listP = nullptr;
      rc = E_NOMEM;
      break;
    }
    addHintFront(listP, h);
    if (id != nullptr) break;
  }
  fclose(f);
  return rc;
}

namespace {

// The daemon's writers of the hints file (one temporary name, one
// read-modify-write each) take turns, under a leaf (its rank in
// tasking/sync/LockRanks.h).
RankedMutex<RankNsdHints> hintsWriters{MutexNameUnknown};

}  // namespace

// Merges what was seen on devices into the file. A new entry with a zero id says its device holds
// no NSD and removes that device's line. If the file maps an NSD to /dev/sdb and a new entry
// places it, with the same type, on /dev/sdc, the sdb line goes and an sdc line is added. The
// caller keeps ownership of newEntries.
Errno updateHints(HintsFileEntry* newEntries) {
  ThMutexHolder turn(&hintsWriters);
  HintsFileEntry* existing = nullptr;
  if (Errno rc = getHints(nullptr, &existing, nullptr)) return rc;
  bool changed = false;
  // Entries dropped, and new entries whose device already had a line.
  std::unique_ptr<bool[]> dropped(new (std::nothrow) bool[1 + [&] {
    int n = 0;
    for (HintsFileEntry* e = existing; e != nullptr; e = e->nextP) n++;
    return n;
  }()]());
  if (!dropped) {
    deleteHints(existing);
    return E_NOMEM;
  }
  // dropped runs parallel to the existing list, so i must advance with e here and again in the
  // writing loop.
  int i = 0;
  for (HintsFileEntry* e = existing; e != nullptr; e = e->nextP, i++) {
    for (HintsFileEntry* n = newEntries; n != nullptr; n = n->nextP) {
      if (strcmp(e->devName, n->devName) == 0) {
        // Overwriting with a zero id is how a line disappears: the writing loop leaves out entries
        // whose id is zero.
        if (!(e->nsdId == n->nsdId)) {
          e->nsdId = n->nsdId;
          memcpy(e->type, n->type, sizeof e->type);
          changed = true;
        }
      } else if (!n->nsdId.isZero() && e->nsdId == n->nsdId && strcmp(e->type, n->type) == 0) {
        // The NSD moved to another device.
        dropped[i] = true;
        changed = true;
      }
    }
  }
  auto hasLine = [&](const HintsFileEntry* n) {
    for (HintsFileEntry* e = existing; e != nullptr; e = e->nextP)
      if (strcmp(e->devName, n->devName) == 0) return true;
    return false;
  };
  for (HintsFileEntry* n = newEntries; n != nullptr; n = n->nextP)
    if (!n->nsdId.isZero() && !hasLine(n)) changed = true;
  // Without a change the file is left untouched, sparing a sync and a rename on each routine
  // search.
  if (!changed) {
    deleteHints(existing);
    return E_OK;
  }
  char tmpName[512];
  // The process id keeps this name apart from that of another process updating the same directory;
  // writers within this process are kept apart by hintsWriters.
  snprintf(tmpName, sizeof tmpName, "%s/%s.new%d", sysPaths().genDir.c_str(), HintsFileName,
           int(getpid()));
  FILE* f = fopen(tmpName, "we");
  if (f == nullptr) {
    deleteHints(existing);
    return errno;
  }
  i = 0;
  for (HintsFileEntry* e = existing; e != nullptr; e = e->nextP, i++) {
    char id[NSDID_HEX_LEN];
    if (!dropped[i] && !e->nsdId.isZero())
      fprintf(f, "%s %s %s\n", e->nsdId.toString16(id), e->devName, e->type);
  }
  for (HintsFileEntry* n = newEntries; n != nullptr; n = n->nextP) {
    char id[NSDID_HEX_LEN];
    if (!n->nsdId.isZero() && !hasLine(n))
      fprintf(f, "%s %s %s\n", n->nsdId.toString16(id), n->devName, n->type);
  }
  deleteHints(existing);
  Errno rc = E_OK;
  // The new content must reach the disk before the rename puts it in place, so that readers find
  // either the old file or the complete new one. On any failure the temporary file is removed and
  // the old hints stay.
  if (fflush(f) != 0 || fsync(fileno(f)) != 0) rc = errno;
  if (fclose(f) != 0 && rc == E_OK) rc = errno;
  if (rc == E_OK && rename(tmpName, hintsPath().c_str()) != 0) rc = errno;
  if (rc != E_OK) unlink(tmpName);
  return rc;
}

// E_OK with a zero id means the sector was read but carries no descriptor, so callers must test
// both. The size is determined before the read and can be set even when the read fails; it stays 0
// if it cannot be found.
Errno getPvidOnDev(const char* dev, NsdId* idP, int64_t* sizeP, int* stepP) {
  *idP = NsdId();
  *sizeP = 0;
  *stepP = NSD_STEP_OK;
  SectorBuf buf = sectorBuf();
  if (!buf) return E_NOMEM;
  const int fd = open(dev, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *stepP = NSD_STEP_READ_OPEN;
    return errno;
  }
  getDiskSize(fd, sizeP);
  Errno rc = E_OK;
  int step = NSD_STEP_OK;
  int64_t n;
  if (lseek(fd, NSD_DESC_OFFSET, SEEK_SET) < 0) {
    rc = errno, step = NSD_STEP_READ_SEEK;
  } else if ((n = cxiDiskXfer(fd, devIdOf(fd), CxiXfer::Read, reinterpret_cast<char*>(buf.get()),
                              NSD_DESC_LEN, NSD_DESC_OFFSET)) < 0) {
    rc = Errno(-n), step = NSD_STEP_READ;
  } else if (n < NSD_DESC_LEN) {
    rc = E_INVAL, step = NSD_STEP_READ_SHORT;
  } else if (getBE32(buf.get()) == NSD_DESC_MAGIC) {
    memcpy(idP->b, buf.get() + nsddesc::Id, 8);
  }
  if (close(fd) != 0 && rc == E_OK) rc = errno, step = NSD_STEP_READ_CLOSE;
  *stepP = step;
  return rc;
}

Errno setDescOnDev(const char* dev, const uint8_t desc[NSD_DESC_LEN], int64_t* sizeP, int* stepP) {
  *sizeP = 0;
  return writeVerified(dev, NSD_DESC_OFFSET, desc, NSD_STEP_DESC_OPEN, stepP);
}

// Clearing writes an all-zero sector over the marker. Step codes count from NSD_STEP_VMID_OPEN,
// which tells these failures from those of the descriptor write.
Errno setVMIDOnDev(const char* dev, bool clear, int* stepP) {
  uint8_t marker[NSD_DESC_LEN] = {};
  if (!clear) {
    memcpy(marker, "_LVM", 4);
    for (int at : {6, 10, 14, 18, 60}) {
      marker[at] = 0x7D;
      marker[at + 1] = 0x01;
    }
  }
  return writeVerified(dev, NSD_VMID_OFFSET, marker, NSD_STEP_VMID_OPEN, stepP);
}

// Tries the hinted device first, so a good hint costs one device read, and otherwise reads the
// disks of this type in discovery order until the id turns up. devOut is empty when the result is
// E_NODEV. type must not be null.
Errno findDiskForPvid(char* devOut, int devRoom, NsdId id, int64_t* sizeP, const char* type,
                      int* stepP) {
  *sizeP = 0;
  *stepP = NSD_STEP_OK;
  devOut[0] = '\0';
  LocalDisk* disks = nullptr;
  getLocalDisks(&disks, false);
  HintsFileEntry* updates = nullptr;
  bool found = false;
  HintsFileEntry* hint = nullptr;
  getHints(&id, &hint, type);
  LocalDisk* hinted = nullptr;
  if (hint != nullptr) {
    // A hint counts only if discovery still reports that device with the wanted type, so a stale
    // line cannot lead to a vanished disk.
    for (LocalDisk* d = disks; d != nullptr; d = d->nextP)
      if (strcmp(d->devNameP, hint->devName) == 0 && strcmp(d->type, type) == 0) hinted = d;
  }
  if (hinted != nullptr) {
    NsdId got;
    int64_t size;
    int step;
    const Errno rc = getPvidOnDev(hinted->devNameP, &got, &size, &step);
    if (rc == E_OK && got == id) {
      snprintf(devOut, size_t(devRoom), "%s", hinted->devNameP);
      *sizeP = size;
      found = true;
    } else if (rc == E_OK && !got.isZero()) {
      // The device now holds another NSD; recording that corrects the line that misled this
      // search.
      if (HintsFileEntry* u = newHint(got, hinted->devNameP, type)) addHintFront(&updates, u);
    }
  }
  deleteHints(hint);
  for (LocalDisk* d = disks; d != nullptr && !found; d = d->nextP) {
    if (strcmp(d->type, type) != 0) continue;
    NsdId got;
    int64_t size;
    int step;
    if (getPvidOnDev(d->devNameP, &got, &size, &step) != E_OK || got.isZero()) continue;
    // Each NSD met on the way is recorded, not just the one wanted, so that later searches for the
    // others find a hint.
    if (HintsFileEntry* u = newHint(got, d->devNameP, d->type)) addHintFront(&updates, u);
    if (got == id) {
      snprintf(devOut, size_t(devRoom), "%s", d->devNameP);
      *sizeP = size;
      found = true;
    }
  }
  deleteLocalDisks(disks);
  // The result is ignored because hints only shorten a search; failing to save them does not
  // change what was found.
  if (updates != nullptr) updateHints(updates);
  deleteHints(updates);
  if (found) return E_OK;
  *stepP = NSD_STEP_NOT_FOUND;
  return E_NODEV;
}

// Devices that cannot be read or hold no descriptor are left out without an error. The hints file
// is neither read nor updated.
Errno listAllNsds(FILE* out, int* stepP, bool flag) {
  *stepP = NSD_STEP_OK;
  LocalDisk* disks = nullptr;
  if (Errno rc = getLocalDisks(&disks, flag)) {
    *stepP = NSD_STEP_DISCOVERY;
    return rc;
  }
  for (LocalDisk* d = disks; d != nullptr; d = d->nextP) {
    NsdId id;
    int64_t size;
    int step;
    char text[NSDID_HEX_LEN];
    if (getPvidOnDev(d->devNameP, &id, &size, &step) == E_OK && !id.isZero())
      fprintf(out, "%s %s %s\n", id.toString16(text), d->devNameP, d->type);
  }
  deleteLocalDisks(disks);
  return E_OK;
}

// Phases nest: while the count is above 0 the shared disk list stays alive. Each call needs its
// own endOpen.
void NsdDiskConfig::beginOpen() {
  ThMutexHolder h(&nsdConfigMutex);
  nBegin++;
}

// Only the call that brings the count to 0 does the work: it turns what was learnt about the disks
// into hints and frees the list. The file is written after the mutex is released, so other threads
// do not wait for disk I/O.
void NsdDiskConfig::endOpen() {
  HintsFileEntry* updates = nullptr;
  {
    ThMutexHolder h(&nsdConfigMutex);
    if (--nBegin > 0) return;
    for (LocalDisk* d = ldisksP; d != nullptr; d = d->nextP) {
      // Only disks that were actually read say anything new. One without an NSD passes a zero id,
      // which makes updateHints drop its line.
      if (d->state != LDS_NOTNSD && d->state != LDS_NSD) continue;
      if (HintsFileEntry* u = newHint(d->state == LDS_NSD ? d->nsdId : NsdId(), d->devNameP,
                                      d->type))
        addHintFront(&updates, u);
    }
    deleteLocalDisks(ldisksP);
    ldisksP = nullptr;
    ldisksValid = false;
  }
  if (updates != nullptr) updateHints(updates);
  deleteHints(updates);
}

// One discovery per phase. It takes no configuration lock: the reopen of
// server disks runs it while holding those disks, and a re-read that holds
// the configuration lock may wait for them.
Errno NsdDiskConfig::getLocalDiskInfo() {
  {
    ThMutexHolder h(&nsdConfigMutex);
    while (ldisksScanning) nsdConfigCond.wait(WaitNsdDiskScan, "Waiting for disk scan");
    if (ldisksValid) return E_OK;
    // Claims the discovery so that the slow part can run without the mutex while other callers
    // wait above. If it fails, ldisksValid stays false and the next waiter tries for itself.
    ldisksScanning = true;
  }
  LocalDisk* disks = nullptr;
  const Errno rc = getLocalDisks(&disks, false);
  if (rc == E_OK) {
    HintsFileEntry* hints = nullptr;
    getHints(nullptr, &hints, nullptr);
    for (HintsFileEntry* hnt = hints; hnt != nullptr; hnt = hnt->nextP) {
      for (LocalDisk* d = disks; d != nullptr; d = d->nextP) {
        if (strcmp(d->devNameP, hnt->devName) != 0) continue;
        // A hint is only a guess about the content: setLocalDevName reads the device before it
        // accepts the id.
        d->state = LDS_HINT;
        d->nsdId = hnt->nsdId;
        break;
      }
    }
    deleteHints(hints);
  }
  ThMutexHolder h(&nsdConfigMutex);
  if (rc == E_OK) {
    ldisksP = disks;
    ldisksValid = true;
  }
  // The flag must be cleared on failure too, or the waiting threads would never go on.
  ldisksScanning = false;
  nsdConfigCond.broadcast(E_OK);
  return rc;
}

// Finds the local device of this NSD once and keeps its name in localDevNameP. Outside an open
// phase it runs a full search of its own; within one it shares the disk list, where each disk is
// read at most once and its state tells the other threads the outcome.
Errno NsdDiskConfig::setLocalDevName() {
  if (localDevNameP != nullptr) return E_OK;
  if (strcmp(ldevType, "qld") == 0 || strcmp(ldevType, "lv") == 0) return E_NODEV;
  char answer[512] = "";
  bool inPhase;
  {
    ThMutexHolder h(&nsdConfigMutex);
    inPhase = nBegin > 0;
  }
  if (!inPhase) {
    int64_t size;
    int step;
    if (findDiskForPvid(answer, sizeof answer, nsdId, &size, ldevType, &step) != E_OK)
      answer[0] = '\0';
  } else {
    // Takes a count of its own, because the phase seen above may end at any moment. The list then
    // cannot be freed while this thread uses a disk without the mutex.
    beginOpen();
    Errno rc = getLocalDiskInfo();
    if (rc != E_OK) {
      endOpen();
      return rc;
    }
    nsdConfigMutex.acquire();
    // Each pass starts over from the list, since other threads change states while the mutex is
    // free. It finishes, waits, or reads one disk, which is then no longer a candidate, so the
    // loop comes to an end.
    for (;;) {
      LocalDisk* cand = nullptr;
      LocalDisk* lastHintMine = nullptr;
      LocalDisk* firstUnknown = nullptr;
      LocalDisk* firstHintOther = nullptr;
      bool reading = false;
      bool done = false;
      for (LocalDisk* d = ldisksP; d != nullptr; d = d->nextP) {
        if (strcmp(d->type, ldevType) != 0) continue;
        if (d->state == LDS_NSD && d->nsdId == nsdId) {
          snprintf(answer, sizeof answer, "%s", d->devNameP);
          done = true;
          break;
        }
        if (d->state == LDS_HINT && d->nsdId == nsdId) lastHintMine = d;
        if (d->state == LDS_UNKNOWN && firstUnknown == nullptr) firstUnknown = d;
        if (d->state == LDS_HINT && !(d->nsdId == nsdId) && firstHintOther == nullptr)
          firstHintOther = d;
        if (d->state == LDS_READING) reading = true;
      }
      if (done) break;
      // The likeliest disk goes first. Suppose sda is hinted as ours, sdb is unknown and sdc is
      // hinted as another NSD: the reads go sda, sdb, sdc and stop as soon as one proves to be
      // ours. Disks hinted for others still get a turn because a hint may be out of date.
      cand = lastHintMine != nullptr ? lastHintMine
             : firstUnknown != nullptr ? firstUnknown
                                       : firstHintOther;
      if (cand == nullptr) {
        // With nothing left to read, a disk another thread is reading may still turn out to be
        // ours, so giving up is right only when no read is under way.
        if (!reading) break;
        nsdConfigCond.wait(WaitNsdDiskScan, "Waiting for disk scan");
        continue;
      }
      // Marks the disk as taken before the mutex is released, so that no other thread reads it
      // too.
      cand->state = LDS_READING;
      NsdId got;
      int64_t size;
      int step;
      nsdConfigMutex.release();
      const Errno rrc = getPvidOnDev(cand->devNameP, &got, &size, &step);
      nsdConfigMutex.acquire();
      if (rrc != E_OK) {
        // A disk that failed is not tried again in this phase.
        cand->state = LDS_ERROR;
      } else if (got.isZero()) {
        cand->state = LDS_NOTNSD;
      } else {
        cand->state = LDS_NSD;
        cand->nsdId = got;
      }
      // Wakes threads waiting for this result as well as those waiting for a discovery; each
      // checks its own condition again.
      nsdConfigCond.broadcast(E_OK);
    }
    // endOpen takes this mutex itself, so it has to be released first.
    nsdConfigMutex.release();
    endOpen();
  }
  if (answer[0] != '\0') {
    const size_t n = strlen(answer) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy == nullptr) return E_NOMEM;
    memcpy(copy, answer, n);
    char* none = nullptr;
    // Two threads may finish the same search. The first to store its copy wins and the other frees
    // its own, so a name already handed out is not replaced here.
    if (!localDevNameP.compare_exchange_strong(none, copy)) free(copy);
  }
  // Looks at the member and not at answer, so a name stored meanwhile by another thread counts as
  // success too.
  return localDevNameP != nullptr ? E_OK : E_NODEV;
}
