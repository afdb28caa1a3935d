// Replay of one log in two passes, and the cache of the blocks it repairs:
// one descriptor per block met (kept to the end, with its done LSN), a few
// full-block slots replaced by a clock with a second chance, dirty blocks
// written to all replicas before their slot is reused and at the end.

#include "log/LogRecovery.h"

#include <cstring>
#include <new>

#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "log/InodeRecoveryList.h"
#include "logger/ErrorLog.h"

LogRecovery::LogRecovery(StripeGroup* sg, void* callbackArg)
    : sgP(sg), callbackArg_(callbackArg) {}

// The descriptors own their held images and the slots own their buffers, so both are freed here;
// sgP is only borrowed. Nothing is written: a slot still dirty after a failed replay is dropped
// with its changes.
LogRecovery::~LogRecovery() {
  delete logFileP;
  for (RecoveryBufferDesc*& head : buckets)
    while (RecoveryBufferDesc* d = head) {
      head = d->next;
      delete[] d->heldP;
      delete d;
    }
  if (memP != nullptr)
    for (int i = 0; i < nBuffers; i++) delete memP[i].bufP;
  delete[] memP;
}

// The result is set to 1 first, so an error also leaves the caller with a log that needs recovery.
// Group and address are kept only for a dirty log, where reopen uses them for the second pass.
Errno LogRecovery::open(int group, const RepDiskAddr& addr, unsigned* needsRecovery) {
  *needsRecovery = 1;
  logFileP = new (std::nothrow) LogFile;
  if (logFileP == nullptr) return E_NOMEM;
  LogFile::RecoveryNeed what;
  if (Errno rc = logFileP->openForRecovery(sgP, group, addr, &what)) return rc;
  if (what == LogFile::logDirty) {
    logGroupNum = group;
    logAddr = addr;
    return E_OK;
  }
  *needsRecovery = 0;
  return what == LogFile::notAllAvailable ? logFileP->markAvailable(LogFile::lfRecovering) : E_OK;
}

// Pass 1 has read the log to its end, so pass 2 starts over with a new LogFile. The log must still
// be dirty, as recoverLog marks it available only after the whole replay.
Errno LogRecovery::reopen() {
  delete logFileP;
  logFileP = new (std::nothrow) LogFile;
  if (logFileP == nullptr) return E_NOMEM;
  LogFile::RecoveryNeed what;
  if (Errno rc = logFileP->openForRecovery(sgP, logGroupNum, logAddr, &what)) return rc;
  LOGASSERT(what == LogFile::logDirty);
  return E_OK;
}

// Pass 1 reads to the end of the log and notes the LSN of the last
// complete record; pass 2 stops before the first record after it, which
// belongs to a compound record that was never finished.
Errno LogRecovery::replayPass(int pass, int64_t* lastCompleteLsn) {
  // With a single record at LSN 10 and a compound begun at 20 whose end is missing, pass 1 leaves
  // 10 in lastCompleteLsn; pass 2 replays 10 and returns on meeting 20.
  for (;;) {
    CompoundLogRecordKind kind;
    LogRecordType type;
    int64_t lsn;
    unsigned eol = 0;
    if (Errno rc = logFileP->getNextRecordKindAndType(&kind, &type, &lsn, &eol)) return rc;
    if (pass == 2) {
      // Tested before eol, because pass 2 meets the end of the log itself when the last record is
      // complete. getNextRecordKindAndType must therefore deliver an LSN past the last complete
      // one there too, or the assertion below fails.
      if (lsn > *lastCompleteLsn) return E_OK;
      LOGASSERT(eol == false);
    } else if (eol) {
      return E_OK;
    }
    // The type comes from the disk; pass 1 has met every record of pass 2.
    const bool known = type >= 1 && type <= MAX_LOG_RECORD_TYPE &&
                       LogConfig::typeDesc[type].fmtP != nullptr &&
                       LogConfig::typeDesc[type].recoveryRtn != nullptr;
    // An unknown type ends the replay in pass 1, before pass 2 has applied a record. The range
    // test above comes first in the condition, as the type indexes typeDesc.
    if (pass == 1 && !known) return E_METADATA;
    LOGASSERT(type >= 1 && type <= MAX_LOG_RECORD_TYPE);
    LogRecoveryRoutine recoverRtnP = LogConfig::typeDesc[type].recoveryRtn;
    LOGASSERT(recoverRtnP != NULL);
    if (Errno rc = recoverRtnP(sgP, this, logFileP, type, lsn, pass, &eol)) return rc;
    if (pass == 2) {
      LOGASSERT(eol == false);
    } else if (eol) {
      return E_OK;
    }
    // Reached only when the routine got through the record without meeting the end of the log, so
    // a record cut off in its body does not count as complete.
    if (pass == 1 && (kind == singleRecord || kind == endCompound)) *lastCompleteLsn = lsn;
  }
}

// An error returns at once, with later dirty slots unwritten. verifyAllComplete has to come after
// flushAllBufs, because that last flush can still write a block marked incomplete and clear its
// mark.
Errno LogRecovery::recover(int n) {
  if (Errno rc = initBuffers(n)) return rc;
  // Below every LSN: nothing is replayed when no record is complete.
  int64_t lastCompleteLsn = -1;
  if (Errno rc = replayPass(1, &lastCompleteLsn)) return rc;
  if (Errno rc = reopen()) return rc;
  if (Errno rc = replayPass(2, &lastCompleteLsn)) return rc;
  SGMgrData& m = sgP->sgMgrData;
  if (m.allocMsgQueuesP != nullptr && !m.allocMsgMgrFailed)
    if (Errno rc = m.allocMsgQueuesP->FlushAll()) return rc;
  if (Errno rc = flushAllBufs()) return rc;
  return verifyAllComplete();
}

// ---- The cache

Errno LogRecovery::initBuffers(int n) {
  // One object replays one log: a second recover would stop here.
  LOGASSERT(memP == NULL);
  LOGASSERT(n > 0);
  memP = new (std::nothrow) RecoveryMemDesc[size_t(n)];
  if (memP == nullptr) return E_NOMEM;
  // Set before the buffers are allocated, so that when one allocation fails the destructor still
  // frees those already made; the remaining pointers are null.
  nBuffers = n;
  clockHand = 0;
  for (int i = 0; i < n; i++) {
    memP[i].bufP = Buffer::newBuffer(sgP->sgDesc.fullBlockSize, BufLogRecov, Buffer::NoStealFallBack);
    if (memP[i].bufP == nullptr) return E_NOMEM;
  }
  return E_OK;
}

// The sum does not depend on the order of the replicas, and being unsigned it gives an index from
// 0 to 62. With broken 0 and replicas at disk 1 sector 100 and disk 2 sector 200 it is 303, bucket
// 51.
int LogRecovery::bucketOf(const RepDiskAddr& addr) {
  uint64_t sum = addr.broken;
  for (int i = 0; i < addr.nReplicas && i < MAX_REPLICAS; i++)
    sum += addr.addrs[i].getDiskNum() + addr.addrs[i].getSector();
  return int(sum % NBuckets);
}

LogRecovery::RecoveryBufferDesc* LogRecovery::hashFind(const RepDiskAddr& addr) {
  for (RecoveryBufferDesc* d = buckets[bucketOf(addr)]; d != nullptr; d = d->next)
    if (d->addr == addr) return d;
  return nullptr;
}

// Does not look for an existing descriptor; findOrInsert does that first, which keeps one
// descriptor per address.
Errno LogRecovery::hashInsert(const RepDiskAddr& addr, int nSectors, RecoveryBufferDesc** out) {
  LOGASSERT(nSectors <= sgP->sgDesc.sectorsPerFullBlock);
  auto* d = new (std::nothrow) RecoveryBufferDesc;
  if (d == nullptr) return E_NOMEM;
  d->addr = addr;
  d->nSectors = nSectors;
  RecoveryBufferDesc*& head = buckets[bucketOf(addr)];
  d->next = head;
  head = d;
  *out = d;
  return E_OK;
}

Errno LogRecovery::findOrInsert(const RepDiskAddr& addr, int nSectors, RecoveryBufferDesc** out) {
  *out = hashFind(addr);
  return *out != nullptr ? Errno(E_OK) : hashInsert(addr, nSectors, out);
}

// Unlike setDoneLsn, a query adds no descriptor; 0 stands for a block without a done record.
int64_t LogRecovery::getDoneLsn(const RepDiskAddr& addr) {
  const RecoveryBufferDesc* d = hashFind(addr);
  return d != nullptr ? d->doneLsn : 0;
}

// Records come in LSN order: a later done record replaces an earlier one.
Errno LogRecovery::setDoneLsn(const RepDiskAddr& addr, int64_t lsn) {
  RecoveryBufferDesc* d;
  // A done record does not tell the block's size; 0 sectors leaves it open until getData fills it
  // in.
  if (Errno rc = findOrInsert(addr, 0, &d)) return rc;
  d->doneLsn = lsn;
  return E_OK;
}

// Finds or makes the descriptor, then gives it a slot if it has none. The buffer returned is good
// only while the block keeps that slot, and a later getData may hand it to another block; the
// handle outlasts this.
Errno LogRecovery::getData(const RepDiskAddr& addr, int nSectors, Buffer** bufOut,
                           void** handleOut, SGValidateFn validate, void* validateArg,
                           FlushCallback flushCB, void* flushArg, int auxInodeNum,
                           const RepDiskAddr& auxAddr) {
  RecoveryBufferDesc* rbdP;
  if (Errno rc = findOrInsert(addr, nSectors, &rbdP)) return rc;
  // Replaced on every call, also for a block already in memory: the write back uses the callback
  // and argument of the latest caller.
  rbdP->flushCB = flushCB;
  rbdP->flushArg = flushArg;
  rbdP->auxInodeNum = auxInodeNum;
  rbdP->auxAddr = auxAddr;
  LOGASSERT(rbdP->nSectors == nSectors || rbdP->nSectors == 0);
  if (rbdP->memIndex < 0) {
    int slot;
    if (Errno rc = getFreeBuffer(&slot)) return rc;
    RecoveryMemDesc& m = memP[slot];
    rbdP->nSectors = nSectors;
    // A reloaded held image starts out not dirty. If no later record changes it, it is not offered
    // for writing again, and heldP and the incomplete mark stay as they were.
    rbdP->dirty = 0;
    if (rbdP->heldP != nullptr)
      memcpy(m.bufP->getDataP(), rbdP->heldP, size_t(bytesOf(rbdP)));
    else if (Errno rc = sgP->readRepDA(addr, nSectors, m.bufP, 0, validate, validateArg))
      return rc;
    // Slot and descriptor are linked only once the data is in. After a failed read the slot stays
    // free and memIndex stays -1, so the buffer's contents are not taken for the block.
    m.descP = rbdP;
    rbdP->memIndex = slot;
  }
  memP[rbdP->memIndex].referenced = true;
  *bufOut = memP[rbdP->memIndex].bufP;
  *handleOut = rbdP;
  return E_OK;
}

// Neither reads the disk nor adds a descriptor, but a hit in memory counts as a use for the clock.
Errno LogRecovery::lookupData(const RepDiskAddr& addr, Buffer** bufOut, void** handleOut) {
  RecoveryBufferDesc* d = hashFind(addr);
  if (d == nullptr) return E_NOENT;
  *handleOut = d;
  *bufOut = nullptr;
  if (d->memIndex >= 0) {
    memP[d->memIndex].referenced = true;
    *bufOut = memP[d->memIndex].bufP;
  }
  return E_OK;
}

// A handle is the descriptor's address. The checks hold the link between block and slot to the
// same pair in both directions; -1 means the block has no slot at present.
LogRecovery::RecoveryBufferDesc* LogRecovery::validateHandle(void* handle) {
  auto* rbdP = static_cast<RecoveryBufferDesc*>(handle);
  LOGASSERT(rbdP != NULL);
  LOGASSERT(rbdP->memIndex >= -1 && rbdP->memIndex < nBuffers);
  LOGASSERT(rbdP->memIndex == -1 || memP[rbdP->memIndex].descP == rbdP);
  return rbdP;
}

// To be called before another getData can take the slot: a changed block evicted while not dirty
// is not written, and its changes are lost.
void LogRecovery::makeBufDirty(void* handle) {
  RecoveryBufferDesc* rbdP = validateHandle(handle);
  LOGASSERT(rbdP->memIndex >= 0);
  rbdP->dirty = 1;
}

// The mark is set by the first successful write and not cleared when the block is changed again.
bool LogRecovery::wasWritten(void* handle) { return validateHandle(handle)->written != 0; }
const RepDiskAddr& LogRecovery::getBufRepDA(void* handle) { return validateHandle(handle)->addr; }
int LogRecovery::getBufNSectors(void* handle) { return validateHandle(handle)->nSectors; }
void LogRecovery::getBufAuxData(void* handle, int* auxInodeNum, const RepDiskAddr** auxAddr) {
  RecoveryBufferDesc* rbdP = validateHandle(handle);
  *auxInodeNum = rbdP->auxInodeNum;
  *auxAddr = &rbdP->auxAddr;
}

// Takes an empty slot if there is one, otherwise the first from the hand on not used since the
// hand last passed. With 4 full slots, the hand at 1 and slots 1 and 2 referenced but 3 not, it
// clears 1 and 2, takes 3 and moves the hand to 0.
Errno LogRecovery::getFreeBuffer(int* slotOut) {
  int chosen = -1;
  for (int k = 0; k < nBuffers && chosen < 0; k++) {
    const int i = (clockHand + k) % nBuffers;
    if (memP[i].descP == nullptr) chosen = i;
  }
  for (int k = 0; k < nBuffers && chosen < 0; k++) {
    const int i = (clockHand + k) % nBuffers;
    if (memP[i].referenced)
      memP[i].referenced = false;
    else
      chosen = i;
  }
  // All slots were referenced; the round above has cleared every flag, so the one at the hand is
  // as good as another.
  if (chosen < 0) chosen = clockHand;
  RecoveryMemDesc& m = memP[chosen];
  if (RecoveryBufferDesc* rbdP = m.descP) {
    LOGASSERT(rbdP->memIndex == chosen);
    // Written while still linked, since writeBuf finds the block through the slot. On an error the
    // block keeps its slot and stays dirty.
    if (rbdP->dirty)
      if (Errno rc = writeBuf(chosen)) return rc;
    rbdP->dirty = 0;
    rbdP->memIndex = -1;
    m.descP = nullptr;
  }
  m.referenced = false;
  clockHand = (chosen + 1) % nBuffers;
  *slotOut = chosen;
  return E_OK;
}

// The slot must hold a block. Clearing dirty is left to the callers, after a result of E_OK, which
// also covers an image that was held and not written.
Errno LogRecovery::writeBuf(int slot) {
  RecoveryMemDesc& m = memP[slot];
  RecoveryBufferDesc* rbdP = m.descP;
  FlushCallback cb = rbdP->flushCB != nullptr ? rbdP->flushCB : DefaultFlushCB;
  Errno rc = cb(sgP, this, BeforeWrite, m.bufP, rbdP, E_OK, rbdP->flushArg);
  if (rc == E_INCOMPLETE) return holdIncomplete(slot);
  if (rc != E_OK) return rc;
  // The slot's buffer was loaded from the held image or is its source, and has the later changes
  // too, so the copy is no longer needed.
  rbdP->incomplete = 0;
  delete[] rbdP->heldP;
  rbdP->heldP = nullptr;
  const Errno wrc = sgP->writeRepDA(rbdP->addr, rbdP->nSectors, m.bufP, 0);
  // The callback's answer replaces the write's result: an error it turns into E_OK counts as
  // written.
  rc = cb(sgP, this, AfterWrite, m.bufP, rbdP, wrc, rbdP->flushArg);
  if (rc == E_OK) rbdP->written = 1;
  return rc;
}

// An image its callback finds incomplete would put a block on disk that
// contradicts itself: the disk keeps the image it had, and the replayed
// one is held for the records after it, read back in place of the disk's
// when the block is met again.
Errno LogRecovery::holdIncomplete(int slot) {
  RecoveryMemDesc& m = memP[slot];
  RecoveryBufferDesc* rbdP = m.descP;
  // A block held before reuses its memory; getData's size assertion keeps nSectors, and so the
  // length, unchanged.
  if (rbdP->heldP == nullptr) {
    rbdP->heldP = new (std::nothrow) char[size_t(bytesOf(rbdP))];
    if (rbdP->heldP == nullptr) return E_NOMEM;
  }
  memcpy(rbdP->heldP, m.bufP->getDataP(), size_t(bytesOf(rbdP)));
  rbdP->incomplete = 1;
  return E_OK;
}

int LogRecovery::bytesOf(const RecoveryBufferDesc* d) const { return d->nSectors * sgP->sgDesc.sectorSize; }

Errno LogRecovery::flushAllBufs() {
  for (int i = 0; i < nBuffers; i++) {
    RecoveryBufferDesc* rbdP = memP[i].descP;
    if (rbdP == nullptr || !rbdP->dirty) continue;
    if (Errno rc = writeBuf(i)) return rc;
    rbdP->dirty = 0;
  }
  return E_OK;
}

// Walks the descriptors and not the slots, because an incomplete block may have lost its slot long
// before the end.
Errno LogRecovery::verifyAllComplete() {
  Errno result = E_OK;
  for (RecoveryBufferDesc* head : buckets)
    for (RecoveryBufferDesc* d = head; d != nullptr; d = d->next) {
      if (!d->incomplete) continue;
      result = E_INCOMPLETE;
      // The assertion is raised only with AssertOnStructureError set and outside an offline pfsck;
      // otherwise the caller just gets E_INCOMPLETE.
      if (AssertOnStructureError && !sgP->sgMgrData.pfsckOffline)
        LOGASSERT_DATA(!d->incomplete,
                       "LogRecovery::verifyAllComplete handle %d repDA (%d) %d:%lld auxInodeNum %d",
                       int(reinterpret_cast<uintptr_t>(d)), d->addr.nReplicas,
                       d->addr.nReplicas > 0 ? int(d->addr.addrs[0].getDiskNum()) : 0,
                       d->addr.nReplicas > 0 ? (long long)d->addr.addrs[0].getSector() : 0LL,
                       d->auxInodeNum);
    }
  return result;
}

// The other replica stays current when a disk is unavailable.
Errno LogRecovery::DefaultFlushCB(StripeGroup*, LogRecovery*, int reason, Buffer*, void*,
                                  Errno error, void*) {
  // Agreeing to every write means that a block without its own callback is never held as
  // incomplete.
  if (reason == BeforeWrite) return E_OK;
  return error == E_DISK_DOWN ? Errno(E_OK) : error;
}

// ---- On the file system's manager

Errno recoverLog(StripeGroup* sg, int group, const RepDiskAddr& addr) {
  // Declared before the replay that points to it, so it is destroyed after it.
  InodeRecoveryList inodes;
  LogRecovery r(sg, &inodes);
  unsigned needed = 0;
  if (Errno rc = r.open(group, addr, &needed)) return rc;
  if (!needed) return E_OK;
  if (Errno rc = r.recover(4)) return rc;
  // Only after recover has written the blocks: marked earlier, the log would pass for clean with
  // its changes not yet on disk.
  if (Errno rc = r.log()->markAvailable(LogFile::lfRecovering)) return rc;
  return inodes.processInodes(sg);
}
