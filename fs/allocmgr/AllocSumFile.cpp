// The allocation summary file of the allocation manager: its read at the
// manager's recovery, its creation and refill by the file-system manager,
// its rewrite at the sync period, the blocks' workers and the dump.

#include "fs/allocmgr/AllocSumFile.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "fs/allocmgr/AllocManager.h"
#include "fs/allocmgr/AllocMgrServer.h"
#include "fs/allocmgr/OpenAllocMaps.h"
#include "fs/allocmgr/SysFileCreate.h"
#include "inode/filedata/SysFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/MultiThreadWork.h"

AllocSumMapCalls allocSumMapCalls = {nullptr, nullptr, nullptr};

namespace {

int32_t sumFileInodeOf(const StripeGroup* sg) { return StripeGroupDesc::specialFileInodeNow(sg->sgDesc.sumFileInode); }
// Both 0 and -1 mean that the descriptor names no file; QVSCreateAllocSumFile stores -1 when it
// takes a failed creation back.
bool haveSumFile(const StripeGroup* sg) { return sumFileInodeOf(sg) != 0 && sumFileInodeOf(sg) != -1; }

int32_t totalFreeInodes(StripeGroup* sg) {
  AllocMgrServer* s = allocMgrServerOf(sg);
  // A missing server object counts as 0 free inodes, and QVSSyncAllocSumFile skips its rewrite on
  // 0.
  return s != nullptr ? __atomic_load_n(&s->total_free_inodes, __ATOMIC_RELAXED) : 0;
}

// Step i: block i of the file.
class AllocSumWork : public MultiThreadWork {
 public:
  AllocSumWork(AllocManager* m, StripeGroup* sg, SysFileInstance* oi, int op)
      : MultiThreadWork(sg, -1), m_(m), oi_(oi), op_(op) {}
  // Steps may run at once on several threads; each has its own block and buffer, so they share
  // only what the manager's locks guard.
  Errno doOneStep(int i) override { return m_->CRW_SumFile(sgP, oi_, i, op_); }

 private:
  AllocManager* m_;
  SysFileInstance* oi_;
  int op_;
};

// One block's buffer, zeroed; null without memory.
std::unique_ptr<char[]> blockBuffer(int bytes) {
  std::unique_ptr<char[]> b(new (std::nothrow) char[size_t(bytes)]);
  if (b != nullptr) memset(b.get(), 0, size_t(bytes));
  return b;
}

}  // namespace

// ---- The summary object.

AllocSummaryFile::~AllocSummaryFile() { delete[] records; }

// May be called again on the same object, whose old records go first. A failure leaves records
// null and nRecords 0, so loops bounded by nRecords touch nothing.
Errno AllocSummaryFile::AllocSumFileInit(StripeGroup* sg, uint32_t nRegions) {
  delete[] records;
  records = new (std::nothrow) AllocSumRecord[nRegions == 0 ? 1 : nRegions];
  if (records == nullptr) {
    nRecords = 0;
    return E_NOMEM;
  }
  nRecords = nRegions;
  sgP = sg;
  putBE32(&magic, AllocSumMagic);
  putBE32(&totalRecords, nRegions);
  freeInodes = 0;
  return E_OK;
}

void AllocSummaryFile::display(int verbose) const {
  // applySumFileBlock copies a block's header in here before checking it, so this count can be a
  // damaged one; nothing is printed then.
  if (sgP == nullptr || getBE32(&totalRecords) != uint32_t(sgP->sgDesc.nAllocRegions)) return;
  if (records == nullptr || nRecords == 0) {
    dprintf("\nNo AllocSumFile info\n");
    return;
  }
  dprintf("\nAllocSumFile header info:\n");
  dprintf("  magic 0x%08X free_inodes %d totalRecords %d\n", getBE32(&magic), int32_t(getBE32(&freeInodes)),
          int32_t(getBE32(&totalRecords)));
  if (verbose > 0) dprintf("\nAllocSumFile record info:\n");
  long long data = 0, meta = 0;
  for (uint32_t r = 0; r < nRecords; r++) {
    const AllocSumRecord& x = records[r];
    if (verbose > 0) {
      char st[16];
      allocFlagsText(x.status, st);
      dprintf("   regNo %d stat %s free d %lld m %lld\n", int(r), st, static_cast<long long>(x.freeData),
              static_cast<long long>(x.freeMeta));
    }
    data += x.freeData;
    meta += x.freeMeta;
  }
  dprintf("\nAllocSumFile total free data %lld total free metadata %lld\n", data, meta);
}

// ---- The manager's operations.

int AllocManager::sumFileBlocks() const { return allocSumBlocks(sgP->sgDesc.fullBlockSize, nRegions); }

// Takes allocMgrMutex itself, so callers release it first. On success the caller has to close
// *out; on failure *out is null. The summary object is made by the first open that needs it and
// reused by later ones.
Errno AllocManager::QVSOpenAllocSumFile(StripeGroup* sg, SysFileInstance** out, int openFlags) {
  *out = nullptr;
  if (!haveSumFile(sg)) return E_NOENT;
  if (Errno rc = sysFileOpen(sg, uint32_t(sumFileInodeOf(sg)), openFlags, out)) return rc;
  // Record b is block b: records of another size cannot be the file's.
  if ((*out)->recordSize != sg->sgDesc.fullBlockSize) {
    sysFileClose(*out);
    *out = nullptr;
    return E_METADATA;
  }
  sg->allocMgrMutex.acquire();
  Errno rc = E_OK;
  if (sumFile == nullptr) {
    sumFile = new (std::nothrow) AllocSummaryFile;
    if (sumFile == nullptr || sumFile->AllocSumFileInit(sg, nRegions) != E_OK) {
      delete sumFile;
      sumFile = nullptr;
      rc = E_NOMEM;
    }
  }
  sg->allocMgrMutex.release();
  if (rc != E_OK) {
    sysFileClose(*out);
    *out = nullptr;
  }
  return rc;
}

// The steps take allocMgrMutex, so the caller must not hold it. Blocks 0 to blocks - 1 are one
// step each: 3 blocks ask for 3 threads, 40 blocks for AllocSumMaxThreads, which is 8.
Errno AllocManager::runSumFileWork(StripeGroup* sg, SysFileInstance* oi, int op) {
  const int blocks = sumFileBlocks();
  if (blocks <= 0) return E_OK;
  AllocSumWork work(this, sg, oi, op);
  work.init(0, blocks, 0);
  return work.doit(std::min(blocks, AllocSumMaxThreads), ThNameAllocSummaryWorker);
}

// A nonzero haveMutex means that the caller holds allocMgrMutex and holds it again on return. It
// is still given up during the open and the block reads, so what the caller learned under it
// earlier may have changed. Only the call that finds SumFileNotRead reads the file; later ones get
// E_OK even if that read failed, so the outcome is in sumFileState.
Errno AllocManager::QVSReadAllocSumFile(StripeGroup* sg, unsigned haveMutex) {
  if (sg->sgDesc.curFmtVersion < AllocSumMinFmtVersion || !haveSumFile(sg) || sg->replayTolerant()) return E_OK;
  if (!haveMutex) sg->allocMgrMutex.acquire();
  while (sumFileState == SumFileActive)
    sg->allocMgrCond.wait(AMWaitSumFileRead, "waiting for summary file read to be finished");
  if (sumFileState != SumFileNotRead) {
    if (!haveMutex) sg->allocMgrMutex.release();
    return E_OK;
  }
  // Claimed before the mutex is released, so that a second read waits and a sync skips meanwhile.
  sumFileState = SumFileActive;
  sg->allocMgrMutex.release();
  SysFileInstance* oi = nullptr;
  Errno rc = QVSOpenAllocSumFile(sg, &oi, SysOpenRead);
  if (rc == E_OK) rc = runSumFileWork(sg, oi, SumRead);
  // Closed before the mutex is taken again, which the recovery then holds:
  // the close takes the file's logger, a lock below it.
  if (oi != nullptr) sysFileClose(oi);
  sg->allocMgrMutex.acquire();
  // A worker may have set SumFileFailed already, and that must not turn into SumFileDone.
  if (sumFileState == SumFileActive) sumFileState = rc != E_OK ? SumFileFailed : SumFileDone;
  if (rc != E_OK)
    consprintf(stderr, "Allocation summary file of %s is not usable: error %d.\n", sg->getFullName(), int(rc));
  sg->allocMgrCond.broadcast(0);
  if (!haveMutex) sg->allocMgrMutex.release();
  return rc;
}

Errno AllocManager::readSumFileRecord(StripeGroup* sg, SysFileInstance* oi, int b) {
  const int B = sg->sgDesc.fullBlockSize;
  std::unique_ptr<char[]> buf = blockBuffer(B);
  if (buf == nullptr) return E_OK;
  if (Errno rc = sysFileReadRecord(oi, b, buf.get())) return rc;
  return applySumFileBlock(b, buf.get());
}

// Holds the mutex for the whole block, so blocks are applied one at a time, in whatever order
// their reads end. Once one block has failed the read, the rest return E_OK without touching the
// region table.
Errno AllocManager::applySumFileBlock(int b, const char* block) {
  StripeGroup* sg = sgP;
  const int B = sg->sgDesc.fullBlockSize;
  ThMutexHolder h(&sg->allocMgrMutex);
  if (recoveryState == RecoveryTerminated || sumFileState == SumFileFailed || sumFile == nullptr) return E_OK;
  AllocSumHeader hdr;
  const bool headerSum = decodeAllocSumHeader(block, &hdr);
  putBE32(&sumFile->magic, hdr.magic);
  putBE32(&sumFile->totalRecords, hdr.totalRecords);
  putBE32(&sumFile->freeInodes, uint32_t(hdr.freeInodes));
  // The block number catches a sound block in the wrong place: block 3's contents read as block 2
  // have a right checksum but blockNo 3.
  if (hdr.magic != AllocSumMagic || hdr.totalRecords != nRegions || hdr.blockNo != uint32_t(b) || !headerSum) {
    sumFileState = SumFileFailed;
    return E_INVAL;
  }
  // Only a sound header's count, never a negative one.
  if (freeInodes == 0 && hdr.freeInodes > 0) freeInodes = hdr.freeInodes;
  const int R = allocSumRecordsPerBlock(B);
  for (int j = 0; j < R; j++) {
    // With a block size of 4096, R is 127, so slot 5 of block 2 is region 2 * 127 + 5 = 259.
    const uint64_t r = uint64_t(b) * uint64_t(R) + uint64_t(j);
    if (r >= nRegions || r >= sumFile->nRecords) break;
    AllocSumRecord rec;
    bool ok = decodeAllocSumRecord(block + allocSumRecordOffset(j), &rec);
    // The new totals are built in locals, so freeData and freeMeta change only after both sums are
    // known to fit.
    int64_t data = 0, meta = 0;
    // Figures that are negative or would carry the totals past 64 bits are
    // as damaged as a record that does not decode.
    ok = ok && rec.freeData >= 0 && rec.freeMeta >= 0 &&
         !__builtin_add_overflow(freeData, rec.freeData, &data) &&
         !__builtin_add_overflow(freeMeta, rec.freeMeta, &meta);
    sumFile->records[r] = rec;
    if (!ok) {
      // What earlier records gave cannot be trusted either.
      sumFileState = SumFileFailed;
      freeData = freeMeta = 0;
      freeInodes = 0;
      // Every region is cleared, not just this block's, because other blocks may have been applied
      // before.
      for (uint32_t k = 0; k < nRegions; k++) regions[k].freeData = regions[k].freeMeta = 0;
      return E_INVAL;
    }
    AllocManagerRegion& g = regions[r];
    // Of the record's status only AllocFlagA is acted on: it adds AllocFlagD to the bits the table
    // already has and keeps the owner. The record's other bits do not reach the table.
    if (amStatusBits(rec.status) & AllocFlagA)
      updateRegionStatus(uint32_t(r), amStatus(amStatusBits(g.status) | AllocFlagD), g.owner);
    g.freeData = rec.freeData;
    g.freeMeta = rec.freeMeta;
    // The region's counts are set but the totals grow, so applying a block twice would count its
    // regions twice.
    freeData = data;
    freeMeta = meta;
  }
  return E_OK;
}

// A creation or an update builds block b in memory, copies its header fields and records into
// sumFile as it goes, and writes the block after allocMgrMutex is released. Paths that leave after
// accessAllocManager succeeded must call releaseAllocManager.
Errno AllocManager::CRW_SumFile(StripeGroup* sg, SysFileInstance* oi, int b, int op) {
  if (op == SumRead) return readSumFileRecord(sg, oi, b);
  Errno err = E_OK;
  AllocManager* m = accessAllocManager(sg, false, &err);
  if (m == nullptr) return E_OK;
  const int B = sg->sgDesc.fullBlockSize;
  std::unique_ptr<char[]> buf = blockBuffer(B);
  if (buf == nullptr) {
    releaseAllocManager(sg, false);
    return E_OK;
  }
  const bool byMap = op == SumCreate && allocSumMapCalls.acquireAllocFlagShared != nullptr;
  // An update keeps the mutex over the whole block, so its records are one snapshot of the table.
  // A creation takes it only for moments, because regionFromMap is called with the mutex free.
  if (op == SumUpdate)
    sg->allocMgrMutex.acquire();
  else if (byMap)
    allocSumMapCalls.acquireAllocFlagShared(sg);
  AllocSumHeader hdr;
  hdr.magic = AllocSumMagic;
  hdr.blockNo = uint32_t(b);
  hdr.writer = sg->ccP != nullptr ? sg->ccP->nodeIpAddr(sg->myAddr) : 0;
  hdr.writeTime = uint32_t(time(nullptr));
  hdr.totalRecords = nRegions;
  hdr.freeInodes = totalFreeInodes(sg);
  encodeAllocSumHeader(&hdr, buf.get());
  Errno rc = E_OK;
  {
    // The summary object under the mutex, which an update holds already.
    if (op != SumUpdate) sg->allocMgrMutex.acquire();
    if (sumFile != nullptr) {
      putBE32(&sumFile->magic, hdr.magic);
      putBE32(&sumFile->totalRecords, hdr.totalRecords);
      putBE32(&sumFile->freeInodes, uint32_t(hdr.freeInodes));
    }
    if (op != SumUpdate) sg->allocMgrMutex.release();
  }
  const int R = allocSumRecordsPerBlock(B);
  // A record from the manager's table, its mutex held.
  const auto fromTable = [this](uint64_t r, AllocSumRecord* rec) {
    const AllocManagerRegion& g = regions[r];
    uint32_t s = amStatusBits(g.status);
    // An owned region is stored with AllocFlagD and without AllocFlagA, whatever the table's bits
    // are; a region without an owner keeps its bits.
    if (g.owner != AllocNoNode) s = (s | AllocFlagD) & ~AllocFlagA;
    rec->status = amStatus(s);
    rec->freeData = allocSumFreeCount(g.freeData);
    rec->freeMeta = allocSumFreeCount(g.freeMeta);
  };
  for (int j = 0; j < R && rc == E_OK; j++) {
    const uint64_t r = uint64_t(b) * uint64_t(R) + uint64_t(j);
    if (r >= nRegions) break;
    AllocSumRecord rec;
    if (op == SumUpdate) {
      fromTable(r, &rec);
    } else {
      int32_t state;
      {
        // Looked up again for each record, since the recovery state can change while the mutex is
        // free.
        ThMutexHolder h(&sg->allocMgrMutex);
        state = recoveryState;
      }
      if (byMap && state == RecoveryComplete && allocSumMapCalls.regionFromMap != nullptr) {
        rc = allocSumMapCalls.regionFromMap(sg, uint32_t(r), &rec.status, &rec.freeData, &rec.freeMeta);
        // E_PERM is an answer here and not a failure. Any other error ends the loop, and the block
        // is then not written.
        if (rc == E_PERM) {
          ThMutexHolder h(&sg->allocMgrMutex);
          fromTable(r, &rec);
          rc = E_OK;
        }
        if (rc != E_OK) break;
      } else {
        rec.status = amStatus(AllocFlagF);
      }
    }
    // Encoding also puts the checksum into rec, so it comes before the copy into sumFile->records.
    encodeAllocSumRecord(&rec, buf.get() + allocSumRecordOffset(j));
    if (op != SumUpdate) sg->allocMgrMutex.acquire();
    if (sumFile != nullptr && r < sumFile->nRecords) sumFile->records[r] = rec;
    if (op != SumUpdate) sg->allocMgrMutex.release();
  }
  if (op == SumUpdate)
    sg->allocMgrMutex.release();
  else if (byMap)
    allocSumMapCalls.releaseAllocFlag(sg);
  if (rc == E_OK) rc = sysFileWriteRecord(oi, b, buf.get());
  releaseAllocManager(sg, false);
  return rc;
}

// Called with allocMgrMutex held and returns with it held, but gives it up while the file is
// opened, written and closed. Work already running makes it skip, not wait.
Errno AllocManager::QVSSyncAllocSumFile(StripeGroup* sg, unsigned skip) {
  if (!sg->sgMgrData.isMgr() || sg->isPanicked() || skip != 0 ||
      sg->sgDesc.curFmtVersion < AllocSumMinFmtVersion || !haveSumFile(sg) || totalFreeInodes(sg) == 0)
    return E_OK;
  if (sumFileState == SumFileActive) return E_OK;
  sumFileState = SumFileActive;
  sg->allocMgrMutex.release();
  SysFileInstance* oi = nullptr;
  Errno rc = QVSOpenAllocSumFile(sg, &oi, SysOpenRead | SysOpenWrite);
  if (rc == E_OK) rc = runSumFileWork(sg, oi, SumUpdate);
  if (oi != nullptr) {
    const Errno closed = sysFileClose(oi);
    if (rc == E_OK) rc = closed;
  }
  sg->allocMgrMutex.acquire();
  if (sumFileState == SumFileActive) {
    sumFileState = SumFileDone;
    sg->allocMgrCond.broadcast(0);
  }
  return rc;
}

// The steps depend on their order: the open finds the inode through the descriptor, so the
// descriptor is set before it, and the fill needs the open file. A refill keeps the inode and
// starts at the open. The mutex is free during all of this; SumFileActive alone keeps other
// summary work out.
Errno AllocManager::QVSCreateAllocSumFile(StripeGroup* sg) {
  if (sg->replayTolerant()) return E_OK;
  Errno err = E_OK;
  AllocManager* m = accessAllocManager(sg, false, &err);
  if (m == nullptr) return E_OK;
  // The work is claimed (state 1) when the descriptor has no file or the
  // last read found it unusable; another claim running is waited for.
  bool claimed = false;
  bool refill = false;
  {
    ThMutexHolder h(&sg->allocMgrMutex);
    // A second call during a creation sleeps here, then finds the file in the descriptor and
    // returns E_OK without a claim. If that creation failed, it claims the work itself.
    while (sumFileState == SumFileActive && !haveSumFile(sg))
      sg->allocMgrCond.wait(AMWaitSumFileCreate, "waiting for summary file creation");
    if (!haveSumFile(sg) || sumFileState == SumFileFailed) {
      refill = haveSumFile(sg);
      claimed = true;
      sumFileState = SumFileActive;
    }
  }
  if (!claimed) {
    releaseAllocManager(sg, false);
    return E_OK;
  }
  bool created = false;
  FileUID uid;
  Errno rc = E_OK;
  if (!refill) {
    // The inode comes from the inode allocation map, which a console's or
    // a mount's open may be making meanwhile.
    rc = withOpenAllocMaps(
        sg, [&](SGInodeMap* im) { return sysFileCreate(sg, im, -1, sg->sgDesc.subblocksPerFullBlock, &uid); });
    if (rc == E_OK && uid.inodeNum == INVALID_INODE_NUMBER) rc = E_INVAL;
    // Set only when there is a valid inode, so the removal below never runs on an invalid one or
    // on a refilled file.
    created = rc == E_OK;
  }
  const char* step = "create";
  SysFileInstance* oi = nullptr;
  if (rc == E_OK) {
    step = "descriptor";
    if (created) {
      {
        // The attribute's change version tells the other nodes to take it.
        ThMutexHolder h(&sg->descMutex);
        // The version and the inode change under one hold of descMutex, so that nobody who takes
        // it sees one without the other. The descriptor is written after it is released.
        sg->sgDesc.zvchfsVersion++;
        StripeGroupDesc::setSpecialFileInode(&sg->sgDesc.sumFileInode, int32_t(uid.inodeNum));
      }
      rc = sg->writeSGDescAndBcast(0);
    }
    if (rc == E_OK) {
      step = "open";
      rc = QVSOpenAllocSumFile(sg, &oi, SysOpenRead | SysOpenWrite);
    }
    if (rc == E_OK) {
      step = "fill";
      rc = runSumFileWork(sg, oi, SumCreate);
    }
    if (rc == E_OK) {
      step = "flush";
      rc = sysFileFlush(oi->f);
    }
  }
  if (oi != nullptr) {
    // The close can fail too; its error counts only when no earlier step failed.
    const Errno closed = sysFileClose(oi);
    if (rc == E_OK) rc = closed;
    oi = nullptr;
  }
  if (rc != E_OK)
    consprintf(stderr, "Allocation summary file of %s could not be %s: %s error %d.\n", sg->getFullName(),
               refill ? "refilled" : "created", step, int(rc));
  if (created && rc != E_OK) {
    // Half a file is no summary: it goes again, and so does its name in
    // the descriptor.
    withOpenAllocMaps(sg, [&](SGInodeMap* im) { return sysFileRemove(sg, im, uid.inodeNum); });
    if (haveSumFile(sg)) {
      {
        ThMutexHolder h(&sg->descMutex);
        sg->sgDesc.zvchfsVersion++;
        StripeGroupDesc::setSpecialFileInode(&sg->sgDesc.sumFileInode, -1);
      }
      sg->writeSGDescAndBcast(0);
    }
  }
  {
    ThMutexHolder h(&sg->allocMgrMutex);
    // Reached on success and failure alike once the work is claimed; a state left at SumFileActive
    // would keep waiters asleep and make syncs skip. After a creation taken back, the descriptor
    // names no file, so a later createAllocSumFileIfNeeded starts over.
    sumFileState = SumFileDone;
    sg->allocMgrCond.broadcast(0);
  }
  releaseAllocManager(sg, false);
  return rc;
}

// ---- The stripe group's side.

bool isAllocSumFileActive(StripeGroup* sg, uint32_t ino) {
  // Other inodes are answered here, without access to the manager.
  if (!haveSumFile(sg) || uint32_t(sumFileInodeOf(sg)) != ino) return false;
  Errno err = E_OK;
  AllocManager* m = accessAllocManager(sg, false, &err);
  if (m == nullptr) return false;
  bool active;
  {
    ThMutexHolder h(&sg->allocMgrMutex);
    active = m->sumFileState == SumFileActive;
  }
  releaseAllocManager(sg, false);
  return active;
}

Errno createAllocSumFileIfNeeded(StripeGroup* sg) {
  if (!sg->sgMgrData.isMgr() || sg->sgDesc.curFmtVersion < AllocSumMinFmtVersion) return E_OK;
  Errno err = E_OK;
  AllocManager* m = accessAllocManager(sg, false, &err);
  if (m == nullptr) return E_OK;
  bool want;
  {
    ThMutexHolder h(&sg->allocMgrMutex);
    // Only a first look, as the mutex is released before the creation starts;
    // QVSCreateAllocSumFile decides again under it.
    want = m->recoveryState != RecoveryTerminated &&
           (!haveSumFile(sg) || m->sumFileState == SumFileFailed);
  }
  // Made once the allocation maps are open here: a sync period after
  // their open tries again.
  if (want) want = withOpenAllocMaps(sg, [](SGInodeMap*) { return Errno(E_OK); }) == E_OK;
  const Errno rc = want ? m->QVSCreateAllocSumFile(sg) : Errno(E_OK);
  releaseAllocManager(sg, false);
  return rc;
}
