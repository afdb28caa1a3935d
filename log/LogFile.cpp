// The life of a log object, the process-wide list of logs, the reading and
// writing of descriptor copies, and the geometry helpers the other files of
// the object share.

#include "log/LogFile.h"

#include <cstdio>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "stripe/StripeGroup.h"

LogFileClassMutex LogFile::classMutex;
LogFile* LogFile::listHeadP = nullptr;
int32_t LogFile::forceCountDetail[LogForceCounters];

const char* logBufStateName(int state) {
  static const char* const names[] = {"invalid", "unused",        "active", "full",
                                      "writing", "activeRecovery", "error"};
  return state >= 0 && state < int(sizeof names / sizeof names[0]) ? names[state] : "unknown";
}

namespace {

void dumpLogs(const DumpRequest&) { LogFile::displayAll(); }

void closeLog(LogFile* lf, bool ok) {
  if (ok) lf->markAvailable(LogFile::lfOpenForAppend);
  delete lf;
}

void logAlmostFull(LogFile* lf) {
  ThMutexHolder h(&lf->mutex);
  lf->wrapLogInternal(LogFile::wrapAlmostFull, 0);
  lf->logAlmostFullRaised = 0;
}

void logBufferFull(LogFile* lf) { lf->writebehind(); }

}  // namespace

void LogFile::classInit() {
  classMutex.BaseMutexClass::init(MutexNameLogFileClass);
  resetGlobalStats();
  sgLogHooks.closeLog = closeLog;
  sgLogHooks.logAlmostFull = logAlmostFull;
  sgLogHooks.logBufferFull = logBufferFull;
  registerDumpSection({DumpOrderLog, {"log"}, DumpMatchPrefix, "log", true, true, dumpLogs, false});
}

LogFile::LogFile() {
  mutex.init(MutexNameLogFileInstance);
  logWriteCond.init(&mutex, CondvarNameLogWrite);
  bufStateCond.init(&mutex, CondvarNameLogBufferState);
  physIOCond.init(&mutex, CondvarNamePhysLogIOInactive);
  notFullCond.init(&mutex, CondvarNameLogNotFull);
  migrateCond.init(&mutex, CondvarNameLogMigrate);
  ThMutexHolder h(&classMutex);
  next = listHeadP;
  if (listHeadP != nullptr) listHeadP->prev = this;
  listHeadP = this;
}

LogFile::~LogFile() {
  ThMutexHolder h(&mutex);
  LOGASSERT(logWrapActive == false);
  LOGASSERT(migrateInProgress == false);
  {
    ThMutexHolder c(&classMutex);
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    if (listHeadP == this) listHeadP = next;
  }
  delete[] extentP;
  extentP = nullptr;
  freeBuffers();
  delete wrapbufP;
  delete migBufferP;
  delete lfdBufferP;
  wrapbufP = migBufferP = lfdBufferP = nullptr;
  delete[] histP;
  histP = nullptr;
}

void LogFile::freeBuffers() {
  for (LogBufDesc& b : bdesc) {
    delete b.bufP;
    b.bufP = nullptr;
  }
}

// ---- Descriptors

Errno LogFile::readLogFileDescriptor(int replica, int copy, LogFileDescriptor* out) {
  LOGASSERT(replica >= 0 && replica < lfd0Addr.nReplicas && (copy == 0 || copy == 1));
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

int64_t LogFile::getLogSize() const { return int64_t(sectorSize) * desc.getInUse(); }

// ---- Geometry

int LogFile::spb() const { return sgP->sgDesc.dataBytesPerFullBlock / sectorSize; }
int LogFile::hdrSectors() const { return sgP->sgDesc.inodeSize / sectorSize; }

char* LogFile::sectorP(const LogBufDesc* b, int s) const {
  return b->bufP->getDataP() + size_t(s) * size_t(sectorSize);
}

// The circular area is the first nLogDataSectorsInUse data sectors over the
// extents in order; an extent past them has none usable.
int LogFile::firstIndexOf(int e) const {
  int first = 0;
  for (int i = 0; i < e; i++) first += extentP[i].nSectors;
  return first;
}

int LogFile::usableSectors(int e) const {
  const int first = firstIndexOf(e);
  const int inUse = desc.getInUse();
  if (first >= inUse) return 0;
  const int n = extentP[e].nSectors;
  return first + n > inUse ? inUse - first : n;
}

void LogFile::locate(int64_t index, int* e, int* off) const {
  int64_t rest = index;
  for (int i = 0; i < nExtents; i++) {
    if (rest < extentP[i].nSectors) {
      *e = i;
      *off = int(rest);
      return;
    }
    rest -= extentP[i].nSectors;
  }
  // Callers keep the index below nLogDataSectorsInUse, which the extents cover.
  LOGASSERT(!"data sector index within the extents");
}

int LogFile::nextExtent(int e) const {
  for (int i = 1; i <= nExtents; i++) {
    const int c = (e + i) % nExtents;
    if (usableSectors(c) > 0) return c;
  }
  LOGASSERT(!"an extent with usable sectors");
  return 0;
}

void PrintRepDiskAddr(const RepDiskAddr& rda, const char* suffix) {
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
