// Opening a log: resolving the replica set from each replica's inode copy
// (the descriptor and slot addresses, the extents), then either taking the
// log for appending with a new tail past every sector already on disk, or
// positioning a failed node's log at its first record to replay.
//
// An open runs in one thread on an object no other thread uses yet; only the
// last step of openForAppend takes the log's mutex.

#include <cstring>

#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int RecoveryBuffers = 2;

}  // namespace

bool LogFile::checkReplicaInode(const char* image, const DiskAddr96& readFrom,
                                int64_t* nBlocks) const {
  const StripeGroupDesc& d = sgP->sgDesc;
  const auto* h = reinterpret_cast<const InodeHeaderRec*>(image);
  if (Inode::validateInode(image, d.inodeSize) != E_OK) return false;
  if (h->status() != InodeLogFile || h->indirectionLevel() != InodeLevelDirect) return false;
  if (h->currentDataReplicas != 1) return false;
  const int perPtr = h->maxDataReplicas;
  const int64_t size = h->fileSize.geti(), nb = h->nFullBlocks.geti();
  if (size < 4 * int64_t(sectorSize) + d.inodeSize) return false;
  // The pointers must stand in the inode: a count from the disk is bounded
  // before the array is read.
  if (perPtr < 1 || perPtr > MAX_REPLICAS || nb < 1 || nb * perPtr > d.inodeDiskAddrs) return false;
  if (size != nb * d.dataBytesPerFullBlock) return false;
  const char* ptrs = image + Inode::getHeaderLen(d.diskAddrSize);
  for (int64_t j = 0; j < nb; j++) {
    RepDiskAddr a;
    a.getFromArray(ptrs, int(j), perPtr, d.diskAddrSize);
    if (a.isBroken() || a.nReplicas != 1 || a.addrs[0].isDitto()) return false;
    if (j == 0 && !(a.addrs[0] == readFrom)) return false;
  }
  *nBlocks = nb;
  return true;
}

bool LogFile::calcLogFileDiskAddrs(const char* image, DiskAddr96* lfd0, DiskAddr96* slot0,
                                   DiskAddr96* slot1) const {
  const StripeGroupDesc& d = sgP->sgDesc;
  const auto* h = reinterpret_cast<const InodeHeaderRec*>(image);
  const char* ptrs = image + Inode::getHeaderLen(d.diskAddrSize);
  const int perPtr = h->maxDataReplicas;
  const int64_t nb = h->nFullBlocks.geti();
  const LogHeaderPlace p = logHeaderPlace(spb(), hdrSectors());
  auto blockAddr = [&](int b, DiskAddr96* out) {
    if (b >= nb) return false;
    RepDiskAddr a;
    a.getFromArray(ptrs, b, perPtr, d.diskAddrSize);
    if (a.nReplicas != 1) return false;
    *out = a.addrs[0];
    return true;
  };
  DiskAddr96 b0, bs0, bs1;
  if (!blockAddr(p.descBlock, &b0) || !blockAddr(p.slot0Block, &bs0) ||
      !blockAddr(p.slot1Block, &bs1))
    return false;
  *lfd0 = logAddrPlus(b0, p.descSector);
  *slot0 = logAddrPlus(bs0, p.slot0Sector);
  *slot1 = logAddrPlus(bs1, p.slot1Sector);
  return true;
}

Errno LogFile::prepareForIO(StripeGroup* sg, const RepDiskAddr& rda, int nBufs, int bufferBytes,
                            bool droppable, int) {
  sgP = sg;
  const StripeGroupDesc& d = sg->sgDesc;
  int bytes = bufferBytes;
  if (bytes < d.inodeSize) bytes = d.inodeSize;
  if (bytes > d.fullBlockSize) bytes = d.fullBlockSize;
  LOGASSERT(nBufs >= 2 && nBufs <= MAX_LOG_BUFFERS);
  freeBuffers();
  nBuffers = nBufs;
  for (int i = 0; i < nBufs; i++) {
    bdesc[i] = LogBufDesc();
    bdesc[i].bufP = Buffer::newBuffer(bytes, BufLogData);
    if (bdesc[i].bufP == nullptr) return E_NOMEM;
  }
  sectorSize = d.sectorSize > 0 ? d.sectorSize : 512;
  sectorsPerBuffer = bytes / sectorSize;
  const int perBlock = spb(), hdr = hdrSectors();
  if (perBlock - hdr - 2 < 0) return E_INVAL;

  inodeAddr = rda;
  nReplicas = rda.nReplicas;
restart:
  clearReplicaPlaces();
  for (int i = 0; i < nReplicas;) {
    const DiskAddr96 at = inodeAddr.addrs[i];
    Errno rc = sg->readDA(at, hdr, bdesc[0].bufP, 0);
    const char* image = bdesc[0].bufP->getDataP();
    int64_t nb = 0;
    LogReplicaPlaces p;
    const bool good = rc == E_OK && checkReplicaInode(image, at, &nb) &&
                      calcLogFileDiskAddrs(image, &p.lfd0, &p.slot0, &p.slot1);
    if (!good) {
      if (droppable) {
        logGroupInconsistent = 1;
        dropReplica(i, false);
        continue;
      }
      if (rc == E_OK) return E_INVAL;
      if (Errno h = handleIOError(i, rc, errPrepareForIO)) return h;
      goto restart;
    }
    if (extentP == nullptr)
      if (Errno e = allocExtents(nb, perBlock, hdr)) return e;
    placeReplica(-1, p, image, d.diskAddrSize, nb, perBlock, hdr);
    i++;
  }
  if (nReplicas == 0) return E_TOO_MANY_UNAVAIL;
  delete lfdBufferP;
  lfdBufferP = Buffer::newBuffer(sectorSize, BufLogDesc);
  return lfdBufferP != nullptr ? E_OK : E_NOMEM;
}

// The copy of one replica's descriptor that a reader takes: both copies of
// a single replica, the later one winning; copy 0 of each of several.
Errno LogFile::readDescriptorsOf(int r, LogFileDescriptor* out) {
  const int copies = nReplicas == 1 ? 2 : 1;
  Errno first = E_OK;
  bool have = false;
  for (int c = 0; c < copies; c++) {
    LogFileDescriptor d;
    const Errno rc = readLogFileDescriptor(r, c, &d);
    if (rc != E_OK) {
      if (first == E_OK) first = rc;
      continue;
    }
    if (!have || d.laterThan(*out)) *out = d;
    have = true;
  }
  return have ? E_OK : first;
}

Errno LogFile::writeAllDescriptors(ErrorDetectedWhere where) {
  for (int r = 0; r < nReplicas;) {
    Errno rc = writeLogFileDescriptor(desc, r, 0);
    if (rc == E_OK) rc = writeLogFileDescriptor(desc, r, 1);
    if (rc == E_OK) {
      r++;
      continue;
    }
    if (Errno h = handleIOError(r, rc, where)) return h;
    r = 0;
  }
  return E_OK;
}

Errno LogFile::openForAppend(StripeGroup* sg, int logGroup, const RepDiskAddr& rda, int nBufs,
                             int bufferBytes) {
  LOGASSERT(state == lfNone);
  LOGASSERT(nBufs >= 2);
  state = lfInTransition;
  if (Errno rc = prepareForIO(sg, rda, nBufs, bufferBytes, false, 0)) return rc;
  const StripeGroupDesc& d = sg->sgDesc;
  int migBytes = 2 * sectorSize;
  if (migBytes < d.inodeSize) migBytes = d.inodeSize;
  if (migBytes < 4096) migBytes = 4096;
  migBufferP = Buffer::newBuffer(migBytes, BufLogData);
  if (migBufferP == nullptr) return E_NOMEM;

  bool anyAvailableOrOther;
  int64_t largestTail;
  int32_t largestData, smallestData;
  for (;;) {
    anyAvailableOrOther = false;
    largestTail = 0;
    largestData = 0;
    smallestData = INT32_MAX;
    bool again = false;
    for (int r = 0; r < nReplicas; r++) {
      LogFileDescriptor got;
      const Errno rc = readDescriptorsOf(r, &got);
      if (rc != E_OK) {
        if (Errno h = handleIOError(r, rc, errReadDescriptor)) return h;
        again = true;
        break;
      }
      desc = got;
      if (got.getStatus() == LogAvailable || got.getGroup() != logGroup) anyAvailableOrOther = true;
      if (got.getTailLsn() > largestTail) largestTail = got.getTailLsn();
      if (dataSectors[r] > largestData) largestData = dataSectors[r];
      if (dataSectors[r] < smallestData) smallestData = dataSectors[r];
    }
    if (!again) break;
  }
  if (!anyAvailableOrOther) return E_BUSY;

  desc.stampNow();
  desc.status.set(uint32_t(LogNeedsRecovery));
  desc.lastLogGroupNum.set(uint32_t(logGroup));
  desc.lastLogUser.set(uint32_t(sg->myAddr.nodeNumber()));
  desc.sysFlags.set(StripeGroupDesc::getSysFlags());
  desc.tailSectorOffset.set(0);
  desc.nLogDataSectorsInUse.set(uint32_t(smallestData));
  // Past every sector already on the replicas, so that none of them passes
  // the LSN check once appending resumes.
  const int64_t tail =
      ((largestTail + (int64_t(largestData) + 2) * sectorSize) / sectorSize) * sectorSize;
  desc.tailLsn.set(uint64_t(tail));
  if (Errno rc = writeAllDescriptors(errWriteDescriptor)) return rc;

  LogBufDesc& b0 = bdesc[0];
  b0.bufState = LogBufDesc::active;
  b0.lowLsn = tail;
  LOGASSERT((bdesc[0].lowLsn % sectorSize) == 0);
  b0.lowDataLsn = maxLsn;
  b0.extentNum = usableSectors(0) > 0 ? 0 : nextExtent(0);
  b0.extentP = &extentP[b0.extentNum];
  b0.extentOffset = 0;
  const int n0 = usableSectors(b0.extentNum);
  b0.nSectors = n0 < sectorsPerBuffer ? n0 : sectorsPerBuffer;
  b0.partialSec = 0;
  for (int i = 1; i < nBuffers; i++) {
    bdesc[i].bufState = LogBufDesc::unused;
    bdesc[i].lowLsn = tail;
    bdesc[i].lowDataLsn = 0;
    bdesc[i].extentNum = -1;
    bdesc[i].extentP = nullptr;
  }
  curBufferIndex = 0;
  curDescP = &b0;
  curSector = 0;
  curSectorHdrP = logSectorHeaderAt(sectorP(&b0, 0));
  memset(curSectorHdrP, 0, LogSectorHeaderBytes);
  curSectorHdrP->sectorLsn.set(uint64_t(tail));
  curOffset = LogSectorHeaderBytes;
  dataP = sectorP(&b0, 0) + curOffset;

  lastRecLsn = 0;
  afterLastRecLsn = tail + LogSectorHeaderBytes;
  spoolStartLsn = afterLastRecLsn;
  lastSectorRecLsn = lastDoneLsn = highestForceLsn = 0;
  setTailInProgress = writebehindLogIOInProgress = migrateInProgress = 0;
  startSpaceM((sectorSize - LogSectorHeaderBytes) * smallestData);

  ThMutexHolder h(&mutex);
  wrapbufP = Buffer::newBuffer(d.inodeSize, BufLogWrap);
  const bool haveHistogram = allocHistogram(bufferBytes, sectorSize);
  if (wrapbufP == nullptr || !haveHistogram) return E_NOMEM;
  state = lfOpenForAppend;
  return E_OK;
}

// ---- Recovery

// With one replica the newest partly filled sector that a force wrote may
// stand only in a slot of the first replica: it is copied to its own place
// on every replica when that holds an older sector. buf holds two buffers
// of a sector at least.
Errno LogFile::repairFromSlots(int64_t tailSector, Buffer* const buf[2]) {
  const DiskAddr96 slots[2] = {partial0Addr.addrs[0], partial1Addr.addrs[0]};
  int64_t lsn[2] = {-1, -1};
  int valid[2] = {0, 0};
  for (int s = 0; s < 2; s++) {
    if (sgP->readDA(slots[s], 1, buf[s], 0) != E_OK) continue;
    const LogSectorHeader* h = logSectorHeaderAt(buf[s]->getDataP());
    const int v = h->validLen.get();
    const int64_t l = h->sectorLsn.geti();
    // An empty slot, or one whose header no writer of this log made.
    if (v == 0 || v > sectorSize - LogSectorHeaderBytes || l < 0 || l > LogLsnLimit ||
        l % sectorSize != 0)
      continue;
    lsn[s] = l;
    valid[s] = v;
  }
  int pick = -1;
  if (valid[0] > 0 && valid[1] > 0)
    pick = lsn[0] != lsn[1] ? (lsn[0] > lsn[1] ? 0 : 1) : (valid[0] > valid[1] ? 0 : 1);
  else if (valid[0] > 0 || valid[1] > 0)
    pick = valid[0] > 0 ? 0 : 1;
  if (pick < 0 || lsn[pick] / sectorSize < tailSector) return E_OK;
  const int64_t index = logDataSectorIndex(lsn[pick], sectorSize, desc.getTailLsn(),
                                           desc.getTailOffset(), desc.getInUse());
  int e = 0, off = 0;
  locate(index, &e, &off);
  const RepDiskAddr place = logAddrPlus(extentP[e].addr, off);
  Buffer* other = buf[1 - pick];
  if (Errno rc = sgP->readDA(place.addrs[0], 1, other, 0)) return rc;
  if (logSectorHeaderAt(other->getDataP())->sectorLsn.geti() >= lsn[pick]) return E_OK;
  return sgP->writeRepDA(place, 1, buf[pick], 0);
}

// What the log needs, from its descriptors alone; desc then holds the
// first replica's that reads, with the newest tail of all.
Errno LogFile::probeForRecovery(StripeGroup* sg, int logGroup, const RepDiskAddr& rda,
                                RecoveryNeed* need) {
  LOGASSERT(state == lfNone);
  *need = logDirty;
  state = lfInTransition;
  if (Errno rc = prepareForIO(sg, rda, RecoveryBuffers, LogBufferBytes, true, 1)) return rc;
  bool haveDesc = false, replay = true;
  int nAvailable = 0;
  int32_t smallestData = INT32_MAX;
  for (int r = 0; r < nReplicas; r++) {
    LogFileDescriptor got;
    if (readDescriptorsOf(r, &got) != E_OK) continue;
    if (!haveDesc) desc = got;
    haveDesc = true;
    if (got.getGroup() != logGroup || got.getStatus() == LogAvailable) replay = false;
    if (got.getStatus() == LogAvailable) nAvailable++;
    if (got.getTailLsn() > desc.getTailLsn()) {
      desc.tailLsn = got.tailLsn;
      desc.tailSectorOffset = got.tailSectorOffset;
    }
    if (dataSectors[r] < smallestData) smallestData = dataSectors[r];
  }
  if (!haveDesc) return E_IO;
  if (smallestData < desc.getInUse()) return E_FBIG;
  // The merged tail of two replicas must still lie in the area in use.
  if (replay && !desc.fieldsInRange()) return E_INVAL;
  if (replay && desc.getInUse() == 0) replay = false;
  *need = replay ? logDirty : (nAvailable < nReplicas ? notAllAvailable : nothingToDo);
  return E_OK;
}

Errno LogFile::openForRecovery(StripeGroup* sg, int logGroup, const RepDiskAddr& rda,
                               RecoveryNeed* need) {
  RecoveryNeed probed = logDirty;
  *need = logDirty;
  if (Errno rc = probeForRecovery(sg, logGroup, rda, &probed)) return rc;
  bool replay = probed == logDirty;
  if (replay) {
    const int64_t tailLsn = desc.getTailLsn();
    Buffer* const bufs[2] = {bdesc[0].bufP, bdesc[1].bufP};
    if (nReplicas == 1)
      if (Errno rc = repairFromSlots(tailLsn / sectorSize, bufs)) return rc;
    LogBufDesc& b0 = bdesc[0];
    b0.bufState = LogBufDesc::activeRecovery;
    bdesc[1].bufState = LogBufDesc::activeRecovery;
    compareDescP = &bdesc[1];
    b0.lowLsn = tailLsn / sectorSize * sectorSize;
    int e = 0, off = 0;
    locate(desc.getTailOffset(), &e, &off);
    b0.extentNum = e;
    b0.extentP = &extentP[e];
    b0.extentOffset = off;
    const int left = usableSectors(e) - off;
    b0.nSectors = left < sectorsPerBuffer ? left : sectorsPerBuffer;
    if (Errno rc = readBuffer()) return rc;
    if (!positionForRecovery()) replay = false;
  }
  state = lfRecovering;
  // A dirty log says available nowhere.
  *need = replay ? logDirty : (probed == logDirty ? notAllAvailable : probed);
  return E_OK;
}

// The read position at the first record to replay; false when there is
// none. Buffer 0 holds the sectors from the tail on.
bool LogFile::positionForRecovery() {
  LogBufDesc& b0 = bdesc[0];
  curBufferIndex = 0;
  curDescP = &b0;
  if (b0.nSectors == 0) return false;
  const int64_t tailLsn = desc.getTailLsn();
  const int inSector = int(tailLsn % sectorSize);
  curSector = 0;
  curSectorHdrP = logSectorHeaderAt(sectorP(&b0, 0));
  if (inSector != 0) {
    // The tail lies inside the first sector: replay starts there.
    if (inSector < LogSectorHeaderBytes ||
        inSector > LogSectorHeaderBytes + curSectorHdrP->validLen.get())
      return false;
    curOffset = inSector;
    dataP = sectorP(&b0, 0) + curOffset;
    return true;
  }
  // From the tail sector on, the first sector in which a record begins.
  for (;;) {
    for (; curSector < b0.nSectors; curSector++) {
      curSectorHdrP = logSectorHeaderAt(sectorP(&b0, curSector));
      const int first = curSectorHdrP->firstRecOffset.get();
      if (first == 0) continue;
      const int valid = curSectorHdrP->validLen.get();
      if (first < LogSectorHeaderBytes || (first & 1) != 0 || first >= valid + LogSectorHeaderBytes)
        return false;
      curOffset = first;
      dataP = sectorP(&b0, curSector) + curOffset;
      return true;
    }
    if (endOfLogReached) return false;
    unsigned eol = 0;
    if (advanceToNextReadBuffer(&eol) != E_OK || eol) return false;
    curSector = 0;
  }
}
