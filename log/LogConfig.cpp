/*
 * Fills a static table indexed by record type and answers lookups in it. Registration runs under
 * LogFile::classMutex, checks its arguments and stores the format pointer last with release order;
 * formatIs loads that pointer with acquire order, so a thread that sees a format also sees the
 * fields set before it. classInit has to run before the first registration, because it clears the
 * format pointers.
 */
#include "log/LogConfig.h"

#include <cstdlib>
#include <cstring>

#include "classes/basic/LogAssert.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/UpdateLogger.h"

LogRecordTypeDesc LogConfig::typeDesc[MAX_LOG_RECORD_TYPE + 1];

Errno LogConfig::classInit() {
  for (LogRecordTypeDesc& d : typeDesc) d.fmtP = nullptr;
  LogFile::classInit();
  return UpdateLogger::classInit();
}

Errno LogConfig::registerLogRecordFormat(LogRecordType index, const char* fmtP,
                                         LogRecoveryRoutine rtn, int flags) {
  ThMutexHolder h(&LogFile::classMutex);
  LOGASSERT(index >= 1 && index <= MAX_LOG_RECORD_TYPE);
  LogRecordTypeDesc& d = typeDesc[index];
  LOGASSERT(d.fmtP == NULL || strcmp(d.fmtP, fmtP) == 0);
  LOGASSERT((flags & ~(LRF_RES_REQUIRED | LRF_NON_BLOCKING | LRF_COMPOUND)) == 0);
  // Together with the next check this ties the flags to each other: values 0, 1, 2 and 5 pass,
  // while 3, 4, 6 and 7 assert.
  LOGASSERT((flags & LRF_RES_REQUIRED) || !(flags & LRF_COMPOUND));
  LOGASSERT(!(flags & LRF_RES_REQUIRED) || !(flags & LRF_NON_BLOCKING));
  if (d.fmtP != nullptr) return E_OK;
  char* copy = strdup(fmtP);
  if (copy == nullptr) return E_NOMEM;
  d.recoveryRtn = rtn;
  d.resRequired = (flags & LRF_RES_REQUIRED) ? 1 : 0;
  d.nonBlocking = (flags & LRF_NON_BLOCKING) ? 1 : 0;
  int bytes = LogRecordHeaderBytes;
  d.hasVarField = 0;
  for (const char* p = fmtP; *p != '\0'; p++) {
    bytes += logFieldMaxBytes(*p);
    if (*p == 'v') d.hasVarField = 1;
  }
  d.maxRecordBytes = bytes;
  // Published last: readers take no lock.
  __atomic_store_n(&d.fmtP, copy, __ATOMIC_RELEASE);
  return E_OK;
}

Errno LogConfig::registerLogRecordFormats(const LogRecordTypeReg* rows, int n) {
  for (int i = 0; i < n; i++)
    if (Errno rc = registerLogRecordFormat(rows[i].type, rows[i].fmt, rows[i].rtn, rows[i].flags))
      return rc;
  return E_OK;
}

bool LogConfig::formatIs(LogRecordType type, const char* fmtP) {
  if (type < 1 || type > MAX_LOG_RECORD_TYPE) return false;
  const char* f = __atomic_load_n(&typeDesc[type].fmtP, __ATOMIC_ACQUIRE);
  return f != nullptr && strcmp(f, fmtP) == 0;
}
