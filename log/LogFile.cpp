// The life of a log object, its start-up, the reading and writing of
// descriptor copies, and the geometry of the file system's blocks the other
// files of the object share.

#include "log/LogFile.h"

#include <cstdio>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "log/UpdateLogger.h"
#include "stripe/StripeGroup.h"

namespace {

void dumpLogs(const DumpRequest&) { LogFile::displayAll(); }

}  // namespace

// The log is destroyed on every path, so the caller must not use lf afterwards.
void closeLogAtLastUse(LogFile* lf, bool ok) {
  // An update still off the disk keeps the log for replay: marked
  // available, its records would be lost.
  bool pinned;
  {
    // This mutex guards the count of logged updates. The inner block releases it before
    // markAvailable runs.
    ThMutexHolder h(&UpdateLogger::classMutex);
    pinned = lf->nLoggedUpdates > 0;
  }
  if (ok && !pinned) lf->markAvailable(LogFile::lfOpenForAppend);
  delete lf;
}

void logAlmostFullException(LogFile* lf) {
  ThMutexHolder h(&lf->mutex);
  lf->wrapLogInternal(LogFile::wrapAlmostFull, 0);
  // Cleared only once wrapLogInternal has returned, and whatever its result, so a failed wrap
  // clears the mark too.
  lf->logAlmostFullRaised = 0;
}

void logBufferFullException(LogFile* lf) { lf->writebehind(); }

void LogFile::classInit() {
  // The list is set up before the dump section is registered, since dumpLogs walks it.
  initList();
  resetGlobalStats();
  registerDumpSection({DumpOrderLog, {"log"}, DumpMatchPrefix, "log", true, true, dumpLogs, false});
}

LogFile::LogFile() : mutex(MutexNameLogFileInstance) {
  initReplicaConds(&mutex);
  initBufferConds(&mutex);
  initSpaceConds(&mutex);
  // Joined last, so a log found through the list already has its conditions tied to its mutex.
  joinList();
}

LogFile::~LogFile() {
  ThMutexHolder h(&mutex);
  LOGASSERT(logWrapActive == false);
  LOGASSERT(migrateInProgress == false);
  // Taken off the list before the buffers are freed, so a walk over the logs does not meet one
  // half torn down.
  leaveList();
  freeReplicaBuffers();
  freeBuffers();
  freeHistogram();
  freeWrapBuffer();
}

// ---- Descriptors

Errno LogFile::readLogFileDescriptor(int replica, int copy, LogFileDescriptor* out) {
  LOGASSERT(replica >= 0 && replica < lfd0Addr.nReplicas && (copy == 0 || copy == 1));
  // The copies lie in adjacent sectors, so copy is simply added to the address. Reads and writes
  // share lfdBufferP, so two descriptor transfers must not overlap.
  const DiskAddr96 da = logAddrPlus(lfd0Addr.addrs[replica], copy);
  if (Errno rc = sgP->readDA(da, 1, lfdBufferP, 0)) return rc;
  return readLogDescSector(lfdBufferP->getDataP(), sectorSize, out);
}

Errno LogFile::writeLogFileDescriptor(const LogFileDescriptor& d, int replica, int copy) {
  LOGASSERT(replica >= 0 && replica < lfd0Addr.nReplicas && (copy == 0 || copy == 1));
  writeLogDescSector(d, lfdBufferP->getDataP(), sectorSize);
  const DiskAddr96 da = logAddrPlus(lfd0Addr.addrs[replica], copy);
  return sgP->writeDA(da, 1, lfdBufferP, 0);
}

// Widened before the multiplication: 512 times 8388608 sectors is already 2^32.
int64_t LogFile::getLogSize() const { return int64_t(sectorSize) * desc.getInUse(); }

// ---- Geometry

int LogFile::spb() const { return sgP->sgDesc.dataBytesPerFullBlock / sectorSize; }
int LogFile::hdrSectors() const { return sgP->sgDesc.inodeSize / sectorSize; }

char* LogFile::sectorP(const LogBufDesc* b, int s) const {
  return b->bufP->getDataP() + size_t(s) * size_t(sectorSize);
}

void PrintRepDiskAddr(const RepDiskAddr& rda, const char* suffix) {
  // A larger count would index past the address array, so only the count is printed.
  if (rda.nReplicas > MAX_REPLICAS) {
    dprintf("(nValidAddrs %d) %s", rda.nReplicas, suffix);
    return;
  }
  for (int i = 0; i < rda.nReplicas; i++) {
    const DiskAddr96& a = rda.addrs[i];
    dprintf("%d:%lld ", a.getDiskNum(), static_cast<long long>(a.getSector()));
  }
  dprintf("%s", suffix);
}
