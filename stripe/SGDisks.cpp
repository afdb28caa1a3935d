// Adding disks to a file system: free slots chosen (or new ones appended)
// under allocMgrServerMutex and descMutex, the new disks fenced, then made
// and opened in parallel by "Make disk worker" threads with both mutexes
// released, then their records filled in. Also a slot's disk name and the
// I/O parallelism of every disk.

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "disk/DiskDesc.h"
#include "disk/DiskFence.h"
#include "pagemgr/StoragePool.h"
#include "stripe/ParsedDiskDesc.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/MultiThreadWork.h"

namespace {

constexpr ThreadName ThNameMakeDisk = 263;  // "Make disk worker"
constexpr int MakeDiskThreads = 16;
constexpr int SlotLimitNarrow = 1024;
constexpr int NarrowSlotFmtVersion = 300;
constexpr uint8_t InvalidateFill = 0x69;

// Statuses whose name a new disk may not take.
bool nameInUse(int status) {
  // Statuses not listed here, DiskNotInUse among them, leave the name free to be taken again. A
  // status that keeps its name must be listed, or chooseDiskSlotsM lets a duplicate through.
  switch (status) {
    case DiskInUse: case DiskSuspended: case DiskBeingFormatted: case DiskBeingAdded:
    case DiskBeingEmptied: case DiskBeingReplaced: case DiskReplacement:
      return true;
    default:
      return false;
  }
}

char* heapCopy(const char* s) {
  char* p = new (std::nothrow) char[strlen(s) + 1];
  if (p != nullptr) strcpy(p, s);
  return p;
}

// The record's name and driver type become copies of these; 12 leaves both.
Errno setRecordStrings(SGDiskData* r, const char* name, const char* type) {
  char* n = heapCopy(name);
  char* t = heapCopy(type);
  // Both copies must exist before the record is touched: on failure the old strings stay and the
  // copy that succeeded is freed.
  if (n == nullptr || t == nullptr) {
    delete[] n;
    delete[] t;
    return E_NOMEM;
  }
  delete[] r->devNameHintP;
  delete[] r->driverTypeP;
  r->devNameHintP = n;
  r->driverTypeP = t;
  return E_OK;
}

// Step i handles entry i of the list and writes only newDisks[i], so the steps share no result.
// The list and the array are borrowed from makeDisks and must outlive the work.
class MakeDisksWork : public MultiThreadWork {
 public:
  MakeDisksWork(StripeGroup* sg, ParsedDiskDescEntryList* l, int v, int conn, Disk** made)
      : MultiThreadWork(sg, conn), list(l), verify(v), newDisks(made) {}

  // err carries the first failure past the stages that touch the disk, each of which runs only
  // while it is E_OK. On success the Disk passes to newDisks[i]; on failure it is deleted here and
  // the element stays null.
  Errno doOneStep(int i) override {
    const ParsedDiskDescEntry& e = *list->entries[i];
    Buffer* buf = Buffer::newBuffer(e.sectorSize, BufDiskDesc);
    if (buf == nullptr) return E_NOMEM;
    Errno err = E_OK;
    Disk* d = new Disk(e.diskName, e.driverType, e.sectorSize, sgP, e.diskIndex,
                       sgP->sgDesc.ioParallelism, &err, FT_FS);
    bool ownMessage = false;
    if (d == nullptr) err = E_NOMEM;
    if (err == E_OK) {
      d->setUpThenInitializeDiskHistograms(qepmonControl(QepmonCtlPerDisk));
      err = d->devOpen(sgP, 0, nullptr);
    }
    int64_t size = 0;
    // The size must be in the Disk before the step ends: fillNewDiskRecordsM takes the record's
    // sector counts and alignment from it.
    if (err == E_OK && (err = d->calcDiskSize(&size)) == E_OK) d->diskSize = size;
    // With verify set, a descriptor that can be read refuses the disk. E_NOT_FORMATTED is the
    // answer that lets it through; another read error fails the step as it is.
    if (err == E_OK && verify) {
      DiskDesc old;
      const Errno rc = ReadDiskDesc(d, &old, buf);
      if (rc == E_OK) {
        sgEprintf(cmdFd, SGDescMsgSet, 58, "Disk %s may still belong to an active file system.\n",
                  e.diskName);
        err = E_INVAL;
        ownMessage = true;
      } else if (rc != E_NOT_FORMATTED) {
        err = rc;
      }
    }
    if (err != E_OK && !ownMessage) {
      sgEprintf(cmdFd, SGDescMsgSet, 24, "Unable to open disk '%s'.\n", e.diskName);
      printErrnoMsg(cmdFd, err, sgP);
    }
    if (err == E_OK) {
      memset(buf->getDataP(), InvalidateFill, size_t(e.sectorSize));
      err = d->invalidate(buf);
    }
    delete buf;
    if (err != E_OK) {
      delete d;
      return err;
    }
    newDisks[i] = d;
    return E_OK;
  }

  ParsedDiskDescEntryList* list;
  int verify;
  Disk** newDisks;
};

}  // namespace

// The new disks fenced against the cluster's failed nodes, every node of
// the cluster admitted.
Errno StripeGroup::fenceNewDisks(int conn, const ParsedDiskDescEntryList* list) {
  std::unique_ptr<Disklist> fl(new (std::nothrow) Disklist);
  if (fl == nullptr) return E_NOMEM;
  fl->count = list->count;
  fl->markDown = 0;
  for (int i = 0; i < list->count; i++) {
    // The names are borrowed from the list's entries, not copied, so the entries must stay as they
    // are until FenceDisk returns.
    fl->names[i] = list->entries[i]->diskName;
    fl->passThrough[i] = driverType2val(list->entries[i]->driverType);
  }
  fl->fence.NoNodes = FenceFillFailedNodes;
  fl->unfence.NoNodes = FenceFillBcastNodesAll;
  {
    // isOwnDiskFile consults fenceNewP to recognise disks that have neither a Disk in a slot nor a
    // filled record yet. The mutex covers the assignment alone, because that method takes it too;
    // the pointer is cleared again whatever FenceDisk returns.
    ThMutexHolder h(&descMutex);
    fenceNewP = list;
  }
  const Errno rc = FenceDisk(fl.get(), this, conn);
  ThMutexHolder h(&descMutex);
  fenceNewP = nullptr;
  return rc;
}

// Only the pointer is kept, so the array must live until another call replaces it. A count of zero
// or more makes isOwnDiskFile search the seeds instead of the descriptor's records; a negative
// count turns it back to the records.
void StripeGroup::setFenceSeeds(const StripeGroupDesc::SeedDiskInfo* seeds, int n) {
  ThMutexHolder h(&descMutex);
  fenceSeedsP = seeds;
  nFenceSeeds = n;
}

bool StripeGroup::isOwnDiskFile(const char* name) const {
  if (name == nullptr) return false;
  ThMutexHolder h(const_cast<SGDescMutex*>(&descMutex));
  if (getDiskIndex(name) >= 0) return true;
  if (nFenceSeeds >= 0) {
    for (int i = 0; i < nFenceSeeds; i++)
      if (fenceSeedsP[i].name != nullptr && strcmp(fenceSeedsP[i].name, name) == 0) return true;
  } else {
    for (int i = 0; i < sgDesc.nDiskDataItems; i++) {
      const SGDiskData* r = sgDesc.diskDataPP[i];
      if (r != nullptr && r->status != DiskNotInUse && r->devNameHintP != nullptr &&
          strcmp(r->devNameHintP, name) == 0)
        return true;
    }
  }
  if (fenceNewP != nullptr)
    for (int i = 0; i < fenceNewP->count; i++)
      if (strcmp(fenceNewP->entries[i]->diskName, name) == 0) return true;
  return false;
}

// A slot for each entry, in list order: the first free one after the
// previous entry's, or a new one. allocMgrServerMutex and descMutex held.
// *reported: the failure told the command its own message.
Errno StripeGroup::chooseDiskSlotsM(int conn, ParsedDiskDescEntryList* list, int* sectorSize,
                                    int adding, bool* reported) {
  const int limit = sgDesc.curFmtVersion > NarrowSlotFmtVersion ? SGMaxDisks : SlotLimitNarrow;
  auto duplicate = [&](const char* name) {
    sgEprintf(conn, SGDescMsgSet, 22, "Duplicate disk name %s.\n", name);
    *reported = true;
    return E_INVAL;
  };
  // Chosen slots keep DiskNotInUse until fillNewDiskRecordsM, so it is the test i > previous that
  // stops two entries from getting the same one. With slots 1 and 3 free among 0 to 3, three
  // entries get 1, 3 and the new slot 4.
  int previous = -1;
  for (int e = 0; e < list->count; e++) {
    ParsedDiskDescEntry& entry = *list->entries[e];
    // An earlier entry's slot does not carry its name yet.
    for (int k = 0; k < e; k++)
      if (strcmp(list->entries[k]->diskName, entry.diskName) == 0) return duplicate(entry.diskName);
    int slot = -1;
    // The loop runs through the whole table even after a slot is found, because a later record may
    // still carry the entry's name.
    for (int i = 0; i < sgDesc.nDiskDataItems; i++) {
      const SGDiskData* r = sgDesc.diskDataPP[i];
      if (r == nullptr) continue;
      if (slot < 0 && r->status == DiskNotInUse && i > previous) slot = i;
      if (nameInUse(r->status) && r->devNameHintP != nullptr &&
          strcmp(r->devNameHintP, entry.diskName) == 0)
        return duplicate(entry.diskName);
    }
    if (slot < 0) {
      if (sgDesc.nDiskDataItems >= limit) {
        sgEprintf(conn, SGDescMsgSet, 84, "Too many disks being added.\n");
        *reported = true;
        return E_INVAL;
      }
      auto* r = static_cast<SGDiskData*>(sharedAlloc(sizeof(SGDiskData), mdLong, muGeneral));
      if (r == nullptr) return E_NOMEM;
      // Zeroing makes the string pointers null, which setRecordStrings can delete. The record is
      // marked free before nDiskDataItems counts it.
      memset(static_cast<void*>(r), 0, sizeof *r);
      r->status = DiskNotInUse;
      r->availability = AvailUnavailable;
      slot = sgDesc.nDiskDataItems;
      sgDesc.diskDataPP[slot] = r;
      sgDesc.nDiskDataItems++;
      if (Errno rc = sgDesc.calcStripeGroupParms2()) return rc;
      if (adding) sgDesc.diskDataVersion++;
    }
    SGDiskData* r = sgDesc.diskDataPP[slot];
    LOGASSERT(r->status == DiskNotInUse);
    entry.diskIndex = slot;
    previous = slot;
    // A size of -1 on entry means none is set yet: the first entry's size is taken, the later ones
    // must equal it, and the caller gets the value back.
    if (*sectorSize == -1) *sectorSize = entry.sectorSize;
    if (entry.sectorSize != *sectorSize) {
      sgEprintf(conn, SGDescMsgSet, 23,
                "Disk %s sector size %d does not match sector size %d of other disk(s).\n",
                entry.diskName, entry.sectorSize, *sectorSize);
      *reported = true;
      return E_CMDLINE_REPORTED;
    }
    if (Errno rc = setRecordStrings(r, "", "")) return rc;
  }
  return E_OK;
}

// Each entry's record filled from its new, open disk, which takes its slot.
// allocMgrServerMutex and descMutex held.
Errno StripeGroup::fillNewDiskRecordsM(const ParsedDiskDescEntryList* list, int sectorSize,
                                       int adding, Disk** made) {
  const int ss = sectorSize > 0 ? sectorSize : 512;
  // With subblocks of 8192 bytes, 32 to a block, and 512-byte sectors, a block has 512 sectors. A
  // disk of 1000100 sectors then gets alignSectors 164, the part past its last whole block.
  const int blockSectors = sgDesc.subblockSize * sgDesc.subblocksPerFullBlock / ss;
  for (int e = 0; e < list->count; e++) {
    const ParsedDiskDescEntry& entry = *list->entries[e];
    Disk* d = made[e];
    SGDiskData* r = sgDesc.diskDataPP[entry.diskIndex];
    LOGASSERT(d != nullptr && r->status == DiskNotInUse);
    if (Errno rc = setRecordStrings(r, entry.diskName, entry.driverType)) return rc;
    r->uid = d->uid;
    r->failureConfigVersion = 0;
    r->availability = AvailOK;
    r->status = adding ? DiskBeingFormatted : DiskInUse;
    r->pSectorSize = entry.sectorSize;
    r->failureGroupId = entry.failureGroup;
    r->holdsData = int16_t(entry.holdsData);
    r->holdsMetadata = int16_t(entry.holdsMetadata);
    r->quorumWeight[0] = r->quorumWeight[1] = 0;
    r->nSectors = d->diskSize;
    r->nSectors_low32 = uint32_t(d->diskSize);
    r->nSectors_high32 = uint32_t(uint64_t(d->diskSize) >> 32);
    // The descriptor area is rounded up to whole sectors and 16 are added: 1000 bytes in 512-byte
    // sectors give 2 + 16 = 18.
    r->inode0Sector = (sgDesc.sgDescAreaSize + ss - 1) / ss + 16;
    r->allocBitsPerRegion = r->allocSegOffset = 0;
    r->allocSegNum = -1;
    r->alignSectors = blockSectors > 0 ? int32_t(d->diskSize % blockSectors) : 0;
    setDiskM(entry.diskIndex, d);
    // The slot owns the Disk from here on. The null tells dropNewDisksM that the slot took it, and
    // leaves the last loop of makeDisks nothing to delete.
    made[e] = nullptr;
  }
  return E_OK;
}

// The disks that fillNewDiskRecordsM moved into their slots leave them,
// and every slot of the list is free again. allocMgrServerMutex and
// descMutex held.
void StripeGroup::dropNewDisksM(const ParsedDiskDescEntryList* list, Disk* const* made) {
  for (int e = 0; e < list->count; e++) {
    const int slot = list->entries[e]->diskIndex;
    if (!validDiskIndex(slot) || sgDesc.diskDataPP[slot] == nullptr) continue;
    // A Disk still in the array is not in its slot and is deleted by makeDisks, so none is
    // destroyed twice.
    if (made[e] == nullptr) deleteDiskM(slot);
    SGDiskData* r = sgDesc.diskDataPP[slot];
    delete[] r->devNameHintP;
    delete[] r->driverTypeP;
    r->devNameHintP = r->driverTypeP = nullptr;
    r->uid = DiskUID();
    r->status = DiskNotInUse;
    r->availability = AvailUnavailable;
  }
  // Without memory the derived data stay as they were: no slot of the list
  // is in use, so none of them counts it.
  sgDesc.calcStripeGroupParms2();
}

// Each stage runs only if the one before it succeeded. A failure while the records are filled
// frees every slot of the list through dropNewDisksM. After an earlier failure the chosen records
// are still DiskNotInUse, and slots already appended stay in the table as free ones.
Errno StripeGroup::makeDisks(int conn, ParsedDiskDescEntryList* list, int* sectorSize, int adding,
                             int verify) {
  const int n = list->count;
  LOGASSERT(n >= 0 && n <= MaxParsedDiskDescs);
  if (Errno rc = fenceNewDisks(conn, list)) return rc;
  // The elements start out null, so the last loop can delete them all even where a step failed or
  // never ran.
  std::unique_ptr<Disk*[]> made(new (std::nothrow) Disk*[size_t(n > 0 ? n : 1)]());
  if (made == nullptr) return E_NOMEM;

  Errno rc = E_OK;
  bool reported = false;
  {
    ThMutexHolder ah(&allocMgrServerMutex);
    ThMutexHolder dh(&descMutex);
    rc = chooseDiskSlotsM(conn, list, sectorSize, adding, &reported);
  }
  if (rc == E_OK) {
    MakeDisksWork work(this, list, verify, conn, made.get());
    work.init(0, n, 0);
    rc = work.doit(n < MakeDiskThreads ? n : MakeDiskThreads, ThNameMakeDisk);
    // A failure of the workers counts as reported, which keeps the general message below from
    // following theirs.
    reported = rc != E_OK;
  }
  if (rc == E_OK) {
    ThMutexHolder ah(&allocMgrServerMutex);
    ThMutexHolder dh(&descMutex);
    rc = fillNewDiskRecordsM(list, *sectorSize, adding, made.get());
    if (rc == E_OK && adding) {
      if ((rc = sgDesc.calcStripeGroupParms2()) == E_OK) sgDesc.diskDataVersion++;
    }
    if (rc != E_OK) dropNewDisksM(list, made.get());
    noteDiskStatusChangeM();
    setOpen(true);
  }
  if (rc != E_OK && !reported) printErrnoMsg(conn, rc, this);
  for (int i = 0; i < n; i++) delete made[i];
  return rc;
}

// The names are copied under descMutex and FenceDisk is called after its release; the records' own
// strings may be replaced in between, as setDiskName does.
Errno StripeGroup::fenceFailedNodes() {
  std::unique_ptr<Disklist> fl(new (std::nothrow) Disklist);
  std::vector<std::string> names;
  if (fl == nullptr) return E_NOMEM;
  fl->count = 0;
  fl->markDown = 1;
  {
    ThMutexHolder h(&descMutex);
    const int n = sgDesc.nDiskDataItems;
    names.reserve(size_t(n));
    for (int i = 0; i < n && fl->count < MaxFenceDisks; i++) {
      const SGDiskData* r = sgDesc.diskDataPP[i];
      if (r == nullptr || r->status == DiskNotInUse || r->devNameHintP == nullptr ||
          r->devNameHintP[0] == '\0')
        continue;
      // A name and its passThrough value are added together, so index i means the same disk in
      // both, and skipped records leave no gap.
      names.emplace_back(r->devNameHintP);
      fl->passThrough[fl->count++] = driverType2val(r->driverTypeP != nullptr ? r->driverTypeP : "");
    }
  }
  // The names live in the vector, which grows no more.
  for (int i = 0; i < fl->count; i++) fl->names[i] = names[size_t(i)].c_str();
  fl->fence.NoNodes = FenceFillFailedNodes;
  fl->unfence.NoNodes = FenceFillBcastNodes;
  return FenceDisk(fl.get(), this, -1);
}

// The Disk and the record hold separate copies from different allocators, shared memory for the
// one and new[] for the other, and each must be freed by its own. A null name clears both, after
// which getDiskIndex no longer finds the slot.
Errno StripeGroup::setDiskName(int index, const char* name) {
  LOGASSERT(validDiskIndex(index) && sgDesc.diskDataPP[index] != nullptr);
  if (Disk* d = disk(index)) {
    char* copy = name != nullptr ? sharedCopy(name) : nullptr;
    if (name != nullptr && copy == nullptr) return E_NOMEM;
    sharedFree(d->nameP, muGeneral);
    d->nameP = copy;
  }
  SGDiskData* r = sgDesc.diskDataPP[index];
  char* copy = name != nullptr ? heapCopy(name) : nullptr;
  if (name != nullptr && copy == nullptr) return E_NOMEM;
  delete[] r->devNameHintP;
  r->devNameHintP = copy;
  return E_OK;
}

// The descriptor keeps the value besides the open disks because MakeDisksWork passes it to each
// Disk it makes later.
void StripeGroup::setIOParallelism(int n) {
  if (n == sgDesc.ioParallelism) return;
  sgDesc.ioParallelism = n;
  forEachDisk([n](Disk& d) { d.setIOParallelism(n); });
}
