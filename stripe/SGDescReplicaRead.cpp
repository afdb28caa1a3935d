// Finding the current file-system descriptor among its replicas: the one
// buffer and mutex of all descriptor I/O, the read of one disk's replica,
// the per-search list of disks met, and the search itself, which takes the
// newest version that a read quorum of replicas confirms in both quorum
// assignments. Every disk read is fenced first, once per search.

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "disk/DiskFence.h"
#include "stripe/DescReadList.h"
#include "stripe/SGDescRead.h"
#include "stripe/SGPrint.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr MutexName MutexNameSGDescIo = 105;  // "SG Descriptor I/O mutex"
constexpr int ConsoleErr = 2;

constexpr uint32_t TRC_DESC_REPLICAS = 0x312A0001u;  // configVersion, rq, wq, cat weights
constexpr uint32_t TRC_DESC_WEIGHT = 0x312A0002u;    // slot, weight 0, weight 1
constexpr uint32_t TRC_DESC_SEARCH = 0x312A0003u;    // result, version found, flags

constexpr const char* MsgFailedRead = "Failed to read a file system descriptor.\n";
constexpr const char* MsgOverridden = "The file system descriptor quorum has been overridden.\n";
constexpr const char* MsgExcluded = "The descriptor replica on disk %s has been excluded.\n";
constexpr const char* MsgRestricted =
    "Restricted mount using only available file system descriptor.\n";

bool isPseudo(const char* driverType) {
  return driverType != nullptr && strcmp(driverType, StripeGroupDesc::PseudoDriverType) == 0;
}

// A replica that cannot be had now: counted, not fatal.
bool unavailableError(Errno e) {
  // countReplicaWeights adds these to unavailable, which can turn a failed search into
  // E_TOO_MANY_UNAVAIL. Other errors count in otherErrors and are kept as the last error.
  return e == E_IO || e == E_DISK_STOPPED || e == E_NODEV || e == E_DISK_DOWN || e == E_NOENT;
}

Errno diskSectors(void* ctx, int64_t first, int n, char* buf) {
  return static_cast<Disk*>(ctx)->doIO(DiskRead, first, n, nullptr, buf, nullptr, 0,
                                       QueueErrorRecovery, 0, 1);
}

// Failed nodes fenced off, the file system's manager admitted.
void prepareFence(Disklist* l, StripeGroup* sg) {
  l->count = 0;
  l->markDown = 0;
  l->fence.NoNodes = FenceFillFailedNodes;
  l->unfence.NoNodes = 0;
  if (sg != nullptr && sg->ccP != nullptr) {
    // ccMutex is held while the manager's address is tested and copied, so both see the same
    // value.
    ThMutexHolder h(&sg->ccP->ccMutex);
    if (!sg->mgrAddr.isSpecial()) l->unfence.nodes[l->unfence.NoNodes++] = sg->mgrAddr;
  }
}

// Does not check for room: callers that add in a loop must stop at MaxFenceDisks. The result is
// preset to E_OK, and a null driver type is treated as an empty one.
void addToFence(Disklist* l, const char* name, const char* driverType) {
  l->names[l->count] = name;
  l->passThrough[l->count] = driverType2val(driverType != nullptr ? driverType : "");
  l->results[l->count] = E_OK;
  l->count++;
}

}  // namespace

Buffer* StripeGroupDesc::DescIoBufferP = nullptr;
SGDescIoMutex StripeGroupDesc::DescIoMutex;

Errno StripeGroupDesc::init() {
  // Not listed: the daemon-wide mutex outlives the mutex lists.
  DescIoMutex.BaseMutexClass::init(MutexNameSGDescIo);
  // A repeated call keeps the buffer that is already there.
  if (DescIoBufferP == nullptr)
    DescIoBufferP = Buffer::newBuffer(cfgValues.maxsgdesciobufsize, BufSGDesc);
  return DescIoBufferP != nullptr ? Errno(E_OK) : Errno(E_NOMEM);
}

Errno StripeGroupDesc::readFromOneDisk(Disk* d, int printTarget, StripeGroup* sg) {
  // The mutex is held over both the sector reads and the decoding, since the decoder works
  // directly on the shared buffer. Releasing it in between would let another descriptor read
  // overwrite the record.
  ThMutexHolder h(&DescIoMutex);
  const DescSectorSource src{diskSectors, d, d->sectorSize};
  return readDescFromArea(this, src, d->firstSGDescSector, d->nSGDescSectors,
                          DescIoBufferP->getDataP(), DescIoBufferP->getDataLen(), printTarget, sg);
}

// Reads a replica from a disk for which the caller has no open Disk object. The constructor
// reports its failure through rc, so rc is tested before the object is used.
Errno StripeGroupDesc::readFromTempDisk(const char* name, const char* driverType, int sectorSize,
                                        int printTarget, StripeGroup* sg) {
  Errno rc = E_OK;
  std::unique_ptr<Disk> d(new Disk(name, driverType != nullptr ? driverType : "", sectorSize,
                                   nullptr, -1, 1, &rc, FT_FS));
  if (d == nullptr) return E_NOMEM;
  if (rc != E_OK) return rc;
  {
    // Opening uses the shared buffer, hence the lock. The block ends before readFromOneDisk, which
    // takes the same mutex itself.
    ThMutexHolder h(&DescIoMutex);
    // A name a replica carries is only read: nothing is made beside it.
    rc = d->devOpen(nullptr, DevOpenFormatted | DevOpenQuiet | DevOpenReadOnly, DescIoBufferP);
  }
  if (rc == E_OK) {
    rc = readFromOneDisk(d.get(), printTarget, sg);
    // Closes only what was opened, and the result of the read stays the return value.
    d->devClose(0, E_OK);
  }
  return rc;
}

// ---- DescReadResult, DescReadList

Errno DescReadResult::read(StripeGroupDesc* desc, const char* driverType, int sectorSize,
                           StripeGroup* sg, int printTarget) {
  // The pseudo-disk has no sectors to read. E_NOENT makes the search treat it as unavailable, not
  // as a failure worth reporting.
  if (isPseudo(driverType)) return E_NOENT;
  if (sg != nullptr) {
    const int i = sg->getDiskIndex(nameP);
    // An online disk of the file system is read through its existing object; a name that is
    // unknown or not online goes through a temporary one.
    if (i >= 0 && StripeGroup::diskIsOnline(sg->disk(i))) {
      const Errno rc = desc->readFromOneDisk(sg->disk(i), printTarget, sg);
      // The version is kept in the entry because DescReadList::read gives back just that when the
      // disk is asked for again.
      if (rc == E_OK) configVersion = desc->configVersion;
      return rc;
    }
  }
  const Errno rc = desc->readFromTempDisk(nameP, driverType, sectorSize, printTarget, sg);
  if (rc == E_OK) configVersion = desc->configVersion;
  return rc;
}

DescReadList::~DescReadList() {
  while (DescReadResult* r = head) {
    head = r->next;
    delete[] r->nameP;
    delete r;
  }
}

DescReadResult* DescReadList::find(const char* name) const {
  for (DescReadResult* r = head; r != nullptr; r = r->next)
    if (strcmp(r->nameP, name) == 0) return r;
  return nullptr;
}

// Keeps one entry per name, with its own copy of the name that the destructor frees. If the copy
// cannot be allocated, the entry is deleted before it is linked, so the list stays unchanged.
Errno DescReadList::findOrAdd(const char* name, DescReadResult** out) {
  if ((*out = find(name)) != nullptr) return E_OK;
  auto* r = new (std::nothrow) DescReadResult;
  if (r == nullptr) return E_NOMEM;
  r->nameP = new (std::nothrow) char[strlen(name) + 1];
  if (r->nameP == nullptr) {
    delete r;
    return E_NOMEM;
  }
  strcpy(r->nameP, name);
  r->next = head;
  head = r;
  *out = r;
  return E_OK;
}

Errno DescReadList::fenceDone(const char* name) {
  DescReadResult* r;
  if (Errno rc = findOrAdd(name, &r)) return rc;
  r->fenced = 1;
  return E_OK;
}

int DescReadList::isFenced(const char* name) const {
  const DescReadResult* r = find(name);
  return r != nullptr && r->fenced;
}

bool DescReadList::fenceRefused(const char* name) const {
  const DescReadResult* r = find(name);
  return r != nullptr && r->fenceResult == E_PERM;
}

Errno DescReadList::fenceRes(const char* name, Errno rc) {
  DescReadResult* r;
  if (Errno e = findOrAdd(name, &r)) return e;
  r->fenceResult = rc;
  return E_OK;
}

// Copies the fence state into the file system's own records, matched by device name. Records whose
// name was not met in the search keep what they had.
void DescReadList::UpdatefenceRes(StripeGroup* sg) const {
  if (sg == nullptr) return;
  StripeGroupDesc& d = sg->sgDesc;
  for (const DescReadResult* r = head; r != nullptr; r = r->next)
    for (int i = 0; i < d.nDiskDataItems; i++) {
      SGDiskData* rec = d.diskDataPP[i];
      if (rec == nullptr || rec->devNameHintP == nullptr || strcmp(rec->devNameHintP, r->nameP))
        continue;
      rec->isFenced = r->fenced;
      rec->fenceResult = r->fenceResult;
    }
}

void DescReadList::discardReadResults() {
  // Clears wasRead alone: the next read goes to disk again, while the fence marks stay and spare a
  // second fence call.
  for (DescReadResult* r = head; r != nullptr; r = r->next) r->wasRead = 0;
}

// Fences the disk if that was not yet tried, then reads it or answers from the entry. A cached
// success sets only desc->configVersion, not the contents, so callers must ask lastReadWasCached
// before they compare or keep desc. A cached error is returned again without I/O. If there is no
// memory or the fence call fails, *out is left unset, so use it only after E_OK.
Errno DescReadList::read(StripeGroupDesc* desc, const char* name, const char* driverType,
                         int sectorSize, DescReadResult** out) {
  DescReadResult* r;
  if (Errno rc = findOrAdd(name, &r)) return rc;
  if (!r->fenced && !isPseudo(driverType)) {
    std::unique_ptr<Disklist> l(new (std::nothrow) Disklist);
    if (l == nullptr) return E_NOMEM;
    prepareFence(l.get(), sgP);
    addToFence(l.get(), r->nameP, driverType);
    const Errno rc = FenceDisk(l.get(), sgP, -1);
    // Set even when the fence call failed, so one search does not try the same disk twice here.
    r->fenced = 1;
    r->fenceResult = l->results[0];
    if (rc != E_OK) return rc;
  }
  if (r->wasRead) {
    if (r->error == E_OK) desc->configVersion = r->configVersion;
    cached = true;
  } else {
    r->error = r->read(desc, driverType, sectorSize, sgP, printTarget);
    r->wasRead = 1;
    cached = false;
  }
  *out = r;
  return r->error;
}

// ---- The search

namespace {

void traceReplicaSet(const StripeGroupDesc& d) {
  TRACE(TRC_FS, 3, TRC_DESC_REPLICAS, d.configVersion, uint32_t(d.readQuorum[0]),
        uint32_t(d.readQuorum[1]), uint32_t(d.writeQuorum[0]), uint32_t(d.writeQuorum[1]),
        uint32_t(d.catQuorumWeight[0]), uint32_t(d.catQuorumWeight[1]));
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* r = d.diskDataPP[i];
    if (r != nullptr && (r->quorumWeight[0] != 0 || r->quorumWeight[1] != 0))
      TRACE(TRC_FS, 3, TRC_DESC_WEIGHT, uint32_t(i), uint32_t(r->quorumWeight[0]),
            uint32_t(r->quorumWeight[1]));
  }
}

// Both entries must be satisfied: {3, 1} does not reach {2, 2}.
bool reaches(const int* have, const int16_t* need) { return have[0] >= need[0] && have[1] >= need[1]; }

}  // namespace

// Weights counted in one pass over the weighted replicas, per quorum class.
struct SGDescQuorumCount {
  // Weights of replicas read with a nonzero version, older ones included: each readable replica
  // helps to show that no newer one exists.
  int found[2] = {0, 0};
  // The part of found whose version equals the candidate's; acceptReplicaSet holds it against the
  // write quorum.
  int matching[2] = {0, 0};
  // Weights of the named, non-excluded disks tried, whether or not the read succeeded. The
  // pseudo-disk is left out.
  int visited[2] = {0, 0};
  int excluded[2] = {0, 0};
  // Counts replicas, not weights, unlike the arrays above.
  int unavailable = 0;
  int otherErrors = 0;
  int differing = 0;
};

// Fences the seeds in one call and marks them in the list, so that their later reads do not fence
// again. Seeds beyond MaxFenceDisks stay unmarked and are fenced one by one in DescReadList::read.
Errno StripeGroupDesc::fenceSeedDisks(DescReadList& list, Disklist* fl, int nSeeds,
                                      const SeedDiskInfo* seeds, StripeGroup* sg) {
  prepareFence(fl, sg);
  for (int i = 0; i < nSeeds && fl->count < MaxFenceDisks; i++) {
    if (seeds[i].name == nullptr || seeds[i].name[0] == '\0') continue;
    addToFence(fl, seeds[i].name, seeds[i].driverType);
    if (Errno rc = list.fenceDone(seeds[i].name)) return rc;
  }
  const Errno rc = FenceDisk(fl, sg, -1);
  // Recorded before rc is tested, so the individual results are kept even when the call as a whole
  // fails.
  for (int i = 0; i < fl->count; i++) list.fenceRes(fl->names[i], fl->results[i]);
  if (rc != E_OK) return rc;
  if (sg != nullptr && sg->ccP != nullptr) {
    ThMutexHolder h(&sg->ccP->ccMutex);
    if (sg->sgMgrData.mgrTakeover != noTakeover) sg->sgMgrData.FenceDone = 1;
  }
  return E_OK;
}

// Makes one pass over the replicas that this descriptor gives a weight. It returns true as soon as
// it meets a newer version, which it has then swapped into this descriptor; the counts are void at
// that point and the caller must start over. It returns false when the counts in q are final. T is
// scratch space and is recycled after each read.
bool StripeGroupDesc::countReplicaWeights(DescReadList& list, StripeGroupDesc* T, StripeGroup* sg,
                                          unsigned readAll, SGDescQuorumCount* q,
                                          bool* overrideShown, Errno* lastErr,
                                          DescReadResult** start) {
  *q = SGDescQuorumCount();
  if (!readAll && readQuorum[0] <= 0 && readQuorum[1] <= 0) return false;
  for (int k = -1; k < nDiskDataItems; k++) {
    // Without readAll the pass ends once both read quorums are met, so later replicas may stay
    // unread.
    if (!readAll && reaches(q->found, readQuorum)) break;
    int w[2];
    const char* name;
    const char* type;
    int sectorSz;
    if (k < 0) {
      w[0] = catQuorumWeight[0];
      w[1] = catQuorumWeight[1];
      name = PseudoDiskName;
      type = PseudoDriverType;
      sectorSz = 0;
    } else {
      const SGDiskData* r = diskDataPP[k];
      if (r == nullptr || r->status == DiskNotInUse) continue;
      w[0] = r->quorumWeight[0];
      w[1] = r->quorumWeight[1];
      name = r->devNameHintP;
      type = r->driverTypeP;
      sectorSz = r->pSectorSize;
    }
    if (w[0] == 0 && w[1] == 0) continue;
    if (name == nullptr || name[0] == '\0') {
      q->unavailable++;  // a weighted record that names no disk
      continue;
    }
    if (k >= 0 && sg != nullptr && sg->isDiskExcluded(name)) {
      if (!*overrideShown) sgEprintf(ConsoleErr, SGDescMsgSet, 97, MsgOverridden);
      *overrideShown = true;
      sgEprintf(ConsoleErr, SGDescMsgSet, 98, MsgExcluded, name);
      q->excluded[0] += w[0];
      q->excluded[1] += w[1];
      continue;
    }
    // The pseudo-disk's weight may enter found but not visited, which is why
    // creditExcludedAndRestricted tests visited <= found and not equality.
    if (k >= 0) {
      q->visited[0] += w[0];
      q->visited[1] += w[1];
    }
    DescReadResult* tr;
    const Errno te = list.read(T, name, type, sectorSz, &tr);
    if (te == E_OK && T->configVersion > configVersion) {
      // A cached result carries no contents to swap in. It cannot be newer either: each replica
      // read earlier for this candidate was no newer than the descriptor held, or became that
      // descriptor.
      LOGASSERT(!list.lastReadWasCached());
      swapContents(*T);
      T->recycle();
      *start = tr;
      return true;
    }
    // A replica that reads well but has version 0 adds to none of the counts.
    if (te == E_OK && T->configVersion != 0) {
      q->found[0] += w[0];
      q->found[1] += w[1];
      if (T->configVersion == configVersion) {
        q->matching[0] += w[0];
        q->matching[1] += w[1];
        if (!list.lastReadWasCached()) {
          if (!(*T == *this)) q->differing++;
        } else {
          // After a switch to a newer version, the other replicas already read are all older. So a
          // cached result of equal version can only be the replica this descriptor came from, and
          // comparing it would be pointless.
          LOGASSERT(tr == *start);
        }
      }
    } else if (te != E_OK && unavailableError(te)) {
      q->unavailable++;
    } else if (te != E_OK) {
      q->otherErrors++;
      *lastErr = te;
    }
    T->recycle();
  }
  return false;
}

void StripeGroupDesc::creditExcludedAndRestricted(SGDescQuorumCount* q, StripeGroup* sg,
                                                  int printTarget) const {
  // Excluded weights are credited only if every disk tried was also found. With read quorum 2, one
  // replica read and two excluded, visited 1 <= found 1 holds and found becomes 3. Had a second
  // disk been tried and failed, visited 2 > found 1 would deny the credit.
  if (q->found[0] > 0 && q->found[1] > 0 && q->visited[0] <= q->found[0] &&
      q->visited[1] <= q->found[1])
    for (int i = 0; i < 2; i++) {
      q->found[i] += q->excluded[i];
      q->matching[i] += q->excluded[i];
    }
  if (sg == nullptr || !sg->sgMgrData.mgrRestricted) return;
  bool short_ = false;
  // At least one replica must have been found: with read quorum {2, 2}, found {1, 1} is raised to
  // {2, 2}, while {0, 0} stays short and the candidate fails. matching is not raised, so the later
  // write-quorum test still uses the counted weights.
  for (int i = 0; i < 2; i++)
    if (q->found[i] >= 1 && q->found[i] < readQuorum[i]) short_ = true;
  if (!short_) return;
  sgEprintf(printTarget, SGDescMsgSet, 81, MsgRestricted);
  sgEprintf(ConsoleErr, SGDescMsgSet, 97, MsgOverridden);
  for (int i = 0; i < 2; i++)
    if (q->found[i] < readQuorum[i]) q->found[i] = readQuorum[i];
}

// Finishes a successful count: derives the flags for the caller and fences the disks the
// descriptor names. An error from here makes readSGDesc drop the descriptor, although the quorum
// was met.
Errno StripeGroupDesc::acceptReplicaSet(DescReadList& list, Disklist* fl, StripeGroup* sg,
                                        unsigned readAll, const SGDescQuorumCount& q,
                                        int* flags) {
  configVersionOnDisk = configVersion;
  if (!readAll || q.unavailable + q.otherErrors > 0) *flags |= SGDescReadPartial;
  // Without readAll this can be set merely because the pass stopped early. With six replicas of
  // weight 1, rq = 3 and wq = 4, the pass ends at matching 3 at most; SGDescReadPartial is then
  // set as well.
  if (q.matching[0] < writeQuorum[0] || q.matching[1] < writeQuorum[1])
    *flags |= SGDescReadRewrite;
  if (q.differing > 0) *flags |= SGDescReadDiffers;
  // The accepted descriptor's disks are the file system's: those the
  // search did not read, or whose fence it refused, are fenced now, in one
  // call.
  if (sg != nullptr) sg->setFenceSeeds(nullptr, -1);
  // fl still holds the seeds from fenceSeedDisks, so it is emptied before it is used again.
  prepareFence(fl, sg);
  for (int i = 0; i < nDiskDataItems && fl->count < MaxFenceDisks; i++) {
    const SGDiskData* r = diskDataPP[i];
    if (r == nullptr || r->devNameHintP == nullptr || r->devNameHintP[0] == '\0' ||
        r->status == DiskNotInUse ||
        (list.isFenced(r->devNameHintP) && !list.fenceRefused(r->devNameHintP)) ||
        (sg != nullptr && sg->isDiskExcluded(r->devNameHintP)))
      continue;
    addToFence(fl, r->devNameHintP, r->driverTypeP);
    if (Errno rc = list.fenceDone(r->devNameHintP)) return rc;
  }
  const Errno rc = FenceDisk(fl, sg, -1);
  for (int i = 0; i < fl->count; i++) list.fenceRes(fl->names[i], fl->results[i]);
  list.UpdatefenceRes(sg);
  return rc;
}

// A failed search keeps nothing of the replica it met: an open that finds
// a descriptor in place takes it as read.
Errno StripeGroupDesc::endSearch(Errno result, int flags) {
  // Traced before recycle, while the version met is still in the descriptor.
  TRACE(TRC_FS, 2, TRC_DESC_SEARCH, uint32_t(result), configVersion, uint32_t(flags));
  if (result == E_OK)
    traceReplicaSet(*this);
  else
    recycle();
  return result;
}

// Tries the candidates in turn. Each one is followed to the newest version reachable from it, its
// weights are counted, and the first to reach both read quorums is accepted. *flagsP is written
// only on success. Past the two allocations, every return goes through endSearch, so a failure
// leaves the descriptor recycled.
Errno StripeGroupDesc::readSGDesc(int nSeeds, const SeedDiskInfo* seeds, StripeGroup* sg,
                                  unsigned readAll, int* flagsP, int printTarget) {
  DescReadList list(sg, printTarget);
  std::unique_ptr<Disklist> fl(new (std::nothrow) Disklist);
  std::unique_ptr<StripeGroupDesc> T(new (std::nothrow) StripeGroupDesc);
  if (fl == nullptr || T == nullptr) return E_NOMEM;
  // Until a replica set is accepted only the seeds are the file system's
  // disks: the names a replica carries get no fence table.
  struct SeedScope {
    StripeGroup* sg;
    // Runs on every way out, so the seed restriction cannot outlast the search.
    ~SeedScope() {
      if (sg != nullptr) sg->setFenceSeeds(nullptr, -1);
    }
  } scope{sg};
  if (sg != nullptr) sg->setFenceSeeds(seeds, nSeeds);
  recycle();
  if (Errno rc = fenceSeedDisks(list, fl.get(), nSeeds, seeds, sg)) return endSearch(rc, 0);

  bool overrideShown = false;
  bool blockedByUnavailable = false;
  uint32_t highest = 0;
  Errno lastErr = E_OK;
  // Candidates: the pseudo-disk, then every named seed.
  for (int c = -1; c < nSeeds; c++) {
    const SeedDiskInfo pseudo{PseudoDiskName, PseudoDriverType, 0};
    const SeedDiskInfo& cand = c < 0 ? pseudo : seeds[c];
    if (cand.name == nullptr || cand.name[0] == '\0') continue;
    DescReadResult* start;
    const Errno e = list.read(this, cand.name, cand.driverType, cand.sectorSize, &start);
    // These two errors end the search at once; other seeds are not tried.
    if (e == E_CONFIG_INVALID || e == E_SGDESC_BLOCK_SIZE) return endSearch(e, 0);
    if (e != E_OK) {
      if (!unavailableError(e) && e != E_RQLD_INACTIVE) lastErr = e;
      recycle();
      continue;
    }
    // A newer replica met on the way becomes the candidate: count again.
    SGDescQuorumCount q;
    // The loop must end: each repetition needs a version higher than the last, from a replica not
    // yet read for this candidate.
    do {
      if (configVersion > highest) highest = configVersion;
    } while (countReplicaWeights(list, T.get(), sg, readAll, &q, &overrideShown, &lastErr, &start));
    creditExcludedAndRestricted(&q, sg, printTarget);
    if (reaches(q.found, readQuorum)) {
      int flags = 0;
      const Errno rc = acceptReplicaSet(list, fl.get(), sg, readAll, q, &flags);
      if (rc == E_OK && flagsP != nullptr) *flagsP = flags;
      return endSearch(rc, flags);
    }
    // Asks whether the quorum would have been met had each unavailable replica added 1. With read
    // quorum 2, found 1 and one unavailable, 2 >= 2 holds. A candidate older than the highest
    // version seen does not count, since its quorums may be out of date.
    if (q.found[0] + q.unavailable >= readQuorum[0] &&
        q.found[1] + q.unavailable >= readQuorum[1] && configVersion == highest)
      blockedByUnavailable = true;
    recycle();
    // The next candidate needs the contents of the replicas again, and cached results would give
    // it versions alone.
    list.discardReadResults();
  }
  sgEprintf(printTarget, SGDescMsgSet, 4, MsgFailedRead);
  // Missing disks take precedence over other errors; E_IO is returned when neither was noted.
  return endSearch(blockedByUnavailable ? E_TOO_MANY_UNAVAIL : lastErr != E_OK ? lastErr : E_IO, 0);
}

Errno StripeGroupDesc::rereadSGDesc(StripeGroup* sg, unsigned readAll, int* flagsP,
                                    int printTarget) {
  // Copies: the search clears this descriptor, which may be the file
  // system's own.
  const StripeGroupDesc& own = sg->sgDesc;
  // At least one element, so the arrays are not empty even when the descriptor has no disks.
  const int nMax = own.nDiskDataItems > 0 ? own.nDiskDataItems : 1;
  std::unique_ptr<SeedDiskInfo[]> seeds(new (std::nothrow) SeedDiskInfo[size_t(nMax)]);
  // Two strings per seed: the name at 2n and the driver type at 2n + 1. The seeds point into these
  // strings, so the array must live until readSGDesc returns.
  std::unique_ptr<std::string[]> names(new (std::nothrow) std::string[size_t(nMax) * 2]);
  if (seeds == nullptr || names == nullptr) return E_NOMEM;
  int n = 0;
  for (int i = 0; i < own.nDiskDataItems; i++) {
    const SGDiskData* r = own.diskDataPP[i];
    // Excluded disks do not become seeds, so the search does not start from them.
    if (r == nullptr || r->devNameHintP == nullptr || sg->isDiskExcluded(r->devNameHintP))
      continue;
    names[2 * n] = r->devNameHintP;
    names[2 * n + 1] = r->driverTypeP != nullptr ? r->driverTypeP : "";
    seeds[n] = SeedDiskInfo{names[2 * n].c_str(), names[2 * n + 1].c_str(), r->pSectorSize};
    n++;
  }
  // n may be 0 here; then the pseudo-disk is the sole candidate.
  return readSGDesc(n, seeds.get(), sg, readAll, flagsP, printTarget);
}
