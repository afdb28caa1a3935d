/*
 * Turns failure reports from the daemon and from the kernel into cxiErrorLogEntry_t records, hands
 * them to LogError and keeps success and failure counts in the header behind ErrLogHdrP. Entries
 * about one event are tied together by a shared tag. Generic and shutdown reports are traced
 * before the loggingOn test, so the trace has them even when no entry is written. Failed
 * assertions arrive through logAssertLogged, which static initialization installs as the handler,
 * and the first failure also leaves its text in DumpBanner. The fatal stop lets one thread run the
 * hooks and exit while later callers sleep.
 */
#include "logger/ErrorLog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/ProcessExit.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLogEntry.h"
#include "logger/ErrorLogMB.h"
#include "tasking/threads/Thread.h"
#include "tasking/diag/linux/Traceback.h"
#include "tasking/linux/kxCalls.h"

const char* const ELogComponentName = "vlex";
const char* const ELogComponentId = "ORVO-vlexd";
const char* const ELogBuildLevel = ORVO_VERSION;

namespace {

constexpr int AssertPartMax = 226;  // characters kept of each part of an assertion text
constexpr unsigned ShutdownParkSeconds = 300;
constexpr int ExitLogShutdown = 116;

// Starts with logging switched on, yet loggingOn still answers false because privateSegmentValid
// is 0. Until both pointers are redirected, this copy only collects the counts of entries that
// skip that test, such as those of LOGSPECIFIC.
ErrLogHeader privateHeader = {1, 0, 0, ""};
const int privateSegmentValid = 0;

std::once_flag tagSeeded;
std::atomic<uint32_t> tagCounter{0};
int logShutdownEntered = 0;

std::atomic<int> bannerTaken{0};  // DumpBanner has its text; only the first writer sets it

bool loggingOn() {
  return ErrLogSegValidP != nullptr && *ErrLogSegValidP != 0 && ErrLogHdrP != nullptr &&
         ErrLogHdrP->errorLoggingOn != 0;
}

// Counts the writer's result in the header; returns it.
int32_t countResult(int32_t rc, uint32_t failTraceId) {
  // Without a header the result passes through uncounted and untraced.
  if (ErrLogHdrP == nullptr) return rc;
  if (rc == 0) {
    atomicIncr(&ErrLogHdrP->entriesWritten);
  } else {
    atomicIncr(&ErrLogHdrP->entriesFailed);
    TRACE(TRC_ERRLOG, 1, failTraceId, static_cast<uint32_t>(rc));
  }
  return rc;
}

// The entry starts zeroed, so a field the caller does not set reaches the writer as null or 0.
// Only pointers are stored; the texts must outlive the LogError call.
cxiErrorLogEntry_t newEntry(ErrorLogKind kind, uint32_t tag) {
  cxiErrorLogEntry_t e = {};
  e.kind = kind;
  e.tag = tag;
  e.componentName = ELogComponentName;
  e.componentId = ELogComponentId;
  e.buildLevel = ELogBuildLevel;
  return e;
}

bool inFsckCommandThread() {
  Thread* t = Thread::currentThP();
  return t != nullptr && t->name == ThNameZvfsckCommand;
}

// Appends format to buf (of size) at *len; stops quietly at the capacity.
void appendf(char* buf, size_t size, size_t* len, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void appendf(char* buf, size_t size, size_t* len, const char* format, ...) {
  // size must be at least 1, and *len never passes size - 1, the place of the terminator.
  if (*len >= size - 1) return;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf + *len, size - *len, format, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not what fitted. With size 10 and *len 7, a
  // 5-character text stores 2 characters and returns 5; since 12 is not below 10, *len becomes 9
  // and later calls return at once.
  if (n > 0) *len = *len + n < size ? *len + n : size - 1;
}

void noteFirstFailure(const char* fileName, uint32_t lineNumber, int32_t returnCode,
                      int32_t reasonCode, const char* dataText, const char* exprText) {
  // Only a shortcut that saves the formatting; two threads may both pass it, and the exchange in
  // DumpBannerSetFirst decides which text stays.
  if (bannerTaken.load() != 0) return;
  char text[DUMP_BANNER_SIZE];
  size_t len = 0;
  text[0] = '\0';
  appendf(text, sizeof text, &len, "\nFailure at line %d in file %s\n",
          static_cast<int>(lineNumber), fileName);
  if (returnCode != 0 || reasonCode != 0)
    appendf(text, sizeof text, &len, "  return code %d, reason code %d\n", returnCode, reasonCode);
  if (exprText != nullptr) appendf(text, sizeof text, &len, "%s\n", exprText);
  if (dataText != nullptr) appendf(text, sizeof text, &len, "%s\n", dataText);
  DumpBannerSetFirst(text);
}

// A kernel text field: at most size - 1 characters, terminated here whatever
// the kernel left in it; an empty field is an absent text.
const char* kernelText(const char* field, size_t size, char* out) {
  // strnlen bounds the read, since the field may lack a terminator; out must have room for size
  // bytes.
  size_t n = strnlen(field, size - 1);
  memcpy(out, field, n);
  out[n] = '\0';
  return n > 0 ? out : nullptr;
}

}  // namespace

ErrLogHeader* ErrLogHdrP = &privateHeader;
const volatile int* ErrLogSegValidP = &privateSegmentValid;
int AssertOnStructureError = 0;
char DumpBanner[DUMP_BANNER_SIZE];

void (*logPreCleanHook)(int flag) = nullptr;
void (*logCleanupStateHook)(const char* reason) = nullptr;

bool DumpBannerSetFirst(const char* text) {
  int none = 0;
  // The exchange from 0 to 1 lets exactly one caller through until DumpBannerClear, without taking
  // a lock.
  if (!bannerTaken.compare_exchange_strong(none, 1)) return false;
  size_t n = strnlen(text, DUMP_BANNER_SIZE - 1);
  memcpy(DumpBanner, text, n);
  DumpBanner[n] = '\0';
  return true;
}

void DumpBannerClear() {
  // The text is emptied before the flag is released; the other way round, a new text could be
  // claimed in between and lose its first character.
  DumpBanner[0] = '\0';
  bannerTaken.store(0);
}

int atomicIncr(int* word) {
  // The counters are plain ints, so atomic_ref supplies the atomicity. A failed exchange reloads
  // old, and the next round retries with the current value.
  std::atomic_ref<int> w(*word);
  int old = w.load();
  while (!w.compare_exchange_weak(old, old + 1)) {
  }
  return old;
}

uint32_t logGetTag() {
  std::call_once(tagSeeded, [] {
    HiResTime now;
    kxGetTimeOfDay(&now);
    tagCounter.store(now.seconds & 0xFFFFFF);
  });
  // The seed is the low 24 bits of the clock, so a restarted process does not begin again at a
  // fixed tag. A seed of 0x123456 gives 0x123457 first; the mask keeps the result at 24 bits as
  // the counter grows.
  return (tagCounter.fetch_add(1) + 1) & 0xFFFFFF;
}

int32_t logGenIF(uint32_t flags, const char* fileName, uint32_t lineNumber, int32_t returnCode,
                 int32_t reasonCode, const char* dataText, const char* exprText, uint32_t tag) {
  if (fileName == nullptr) fileName = "";
  bool failure = (flags & ELOG_FLAG_FAILURE) != 0;
  // A failure without a tag gets one here, ahead of the trace and the entries, so that all of them
  // carry the same number. Other reports keep tag 0.
  if (tag == 0 && failure) tag = logGetTag();
  if (failure) noteFirstFailure(fileName, lineNumber, returnCode, reasonCode, dataText, exprText);

  _STrace(0x30703002, 1, 1, lineNumber, fileName);
  _STrace(0x30703003, 3, TRACE_NO_STRING, returnCode, reasonCode, tag);
  if (dataText != nullptr) _STrace(0x30703004, 0, 0, dataText);
  if (exprText != nullptr) _STrace(0x30703005, 0, 0, exprText);

  // Returns 0 as a successful write does, so callers cannot tell a skipped entry from a written
  // one.
  if (!loggingOn()) return 0;
  cxiErrorLogEntry_t e = newEntry(ELOG_GENERIC, tag);
  e.fileName = fileName;
  e.lineNumber = lineNumber;
  e.returnCode = returnCode;
  e.reasonCode = reasonCode;
  e.dataText = dataText;
  e.exprText = exprText;
  int32_t rc = countResult(LogError(flags, &e), 0x30703006);
  // The texts follow as separate entries under the same tag; their results are counted but do not
  // change rc.
  if (exprText != nullptr) logMoreInfo(tag, exprText);
  if (dataText != nullptr) logMoreInfo(tag, dataText);
  return rc;
}

int32_t LOGSPECIFIC(uint32_t flags, uint32_t errorId, uint32_t tag, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  cxiErrorLogEntry_t e = {};
  e.kind = ELOG_SPECIFIC;
  e.tag = tag;
  e.componentName = ELogComponentName;
  e.errorId = errorId;
  e.format = format;
  // The entry points at the local argument list, so LogError has to consume it before va_end
  // below.
  e.args = &ap;
  int32_t rc = countResult(LogError(flags, &e), 0x30703007);
  va_end(ap);
  // A negated string literal is always false, so LOGASSERT fails with that text as its expression.
  // The entry is already written by then, and the fsck command thread is exempt.
  if (errorId == ELOG_ID_FSSTRUCT && AssertOnStructureError && !inFsckCommandThread())
    LOGASSERT(!"Assert on Structure Error");
  return rc;
}

int32_t logMoreInfo(uint32_t tag, const char* text) {
  if (!loggingOn()) return 0;
  cxiErrorLogEntry_t e = newEntry(ELOG_MOREINFO, tag);
  e.dataText = text;
  return countResult(LogError(0, &e), 0x30703001);
}

int32_t logTraceback(uint32_t tag) {
  cxiErrorLogEntry_t e = newEntry(ELOG_TRACEBACK, tag);
  return LogError(0, &e);
}

int32_t logShutdownIF(uint32_t flags, const char* fileName, uint32_t lineNumber,
                      int32_t returnCode, int32_t reasonCode, uint32_t tag) {
  if (fileName == nullptr) fileName = "";
  _STrace(0x30703008, 1, 1, lineNumber, fileName);
  _STrace(0x30703009, 3, TRACE_NO_STRING, returnCode, reasonCode, tag);
  // Printed before the loggingOn test, so the console gets the message even when no entry can be
  // written.
  consprintf(stderr, "%s", CatGets(12, 1, "The vlex daemon is shutting down abnormally.\n"));
  if (!loggingOn()) return 0;
  cxiErrorLogEntry_t e = newEntry(ELOG_SHUTDOWN, tag);
  e.fileName = fileName;
  e.lineNumber = lineNumber;
  e.returnCode = returnCode;
  e.reasonCode = reasonCode;
  return countResult(LogError(flags, &e), 0x3070300A);
}

void logShutdownCalled(uint32_t flags, const char* fileName, uint32_t lineNumber,
                       int32_t returnCode, int32_t reasonCode, uint32_t tag) {
  // atomicIncr returns the value before the increment, so only the first caller sees 0.
  if (atomicIncr(&logShutdownEntered) == 0) {
    if (logPreCleanHook != nullptr) logPreCleanHook(0);
    logShutdownIF(flags, fileName, lineNumber, returnCode, reasonCode, tag);
    if (logCleanupStateHook != nullptr) logCleanupStateHook("LOGSHUTDOWN called");
    daemonExit(ExitLogShutdown);
  }
  // The first caller ends the process long before this sleep is over; the
  // mutexes this thread holds are its cleanup's to take over.
  BaseMutexClass::noteParkedForGood();
  timespec left = {ShutdownParkSeconds, 0};
  // An interrupted nanosleep stores the remaining time in left: a signal after 100 seconds leaves
  // 200 to sleep, not another 300.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  // A thread that gets here raised the counter after the first caller did, so it is at least 2.
  LOGASSERT(logShutdownEntered == 1);
  abort();  // not reached: the assertion above fails
}

// The error log's assertion handler: the failure traced and logged, its
// traceback printed, then the C library's report.
void logAssertLogged(uint32_t flags, const char* fileName, uint32_t lineNumber,
                     int32_t returnCode, int32_t reasonCode, uint32_t tag, const char* dataText,
                     const char* exprText) {
  if (exprText == nullptr) exprText = "";
  if (fileName == nullptr) fileName = "";
  _STrace(0x3070300B, 0, 0, exprText);
  // The result is ignored: the traceback and the report follow even if the entry could not be
  // written.
  logGenIF(flags, fileName, lineNumber, returnCode, reasonCode, dataText, exprText, tag);

  char text[LOG_ASSERT_TEXT_SIZE];
  logAssertText(text, sizeof text, exprText, dataText);
  dump_trace_back(text, fileName, lineNumber);
  logAssertReport(text, fileName, lineNumber);
}

namespace {
// Every program with an error log sends its failed assertions there.
[[maybe_unused]] const bool assertionsLogged = (logAssertHandlerP = logAssertLogged, true);
}  // namespace

void HandleELogGenMB(MBELogGenParms* parms) {
  char fileName[ELOG_MB_FILENAME_SIZE];
  char dataText[ELOG_MB_TEXT_SIZE];
  char exprText[ELOG_MB_TEXT_SIZE];
  const char* file = kernelText(parms->fileName, sizeof parms->fileName, fileName);
  const char* data = kernelText(parms->dataText, sizeof parms->dataText, dataText);
  const char* expr = kernelText(parms->exprText, sizeof parms->exprText, exprText);
  // Flags 0: a kernel report keeps the kernel's tag and never claims DumpBanner.
  int32_t rc = logGenIF(0, file != nullptr ? file : "", static_cast<uint32_t>(parms->lineNumber),
                        parms->returnCode, parms->reasonCode, data, expr, parms->tag);
  parms->result = rc != 0 ? E_IO : E_OK;
}

void HandleELogSpecMB(MBELogSpecParms* parms) {
  cxiErrorLogEntry_t e = newEntry(ELOG_KERNEL, parms->tag);
  e.errorId = parms->errorId;
  e.kernelData = parms->data;
  // The length comes from the kernel side and is capped at the size of the data field, so the
  // writer is not told to read past it.
  e.kernelDataLength = parms->dataLength < sizeof parms->data
                           ? parms->dataLength
                           : static_cast<uint32_t>(sizeof parms->data);
  int32_t rc = countResult(LogError(0, &e), 0x3070300C);
  // Stored before the structure-error check, which may not return.
  parms->result = rc != 0 ? E_IO : E_OK;
  if (parms->errorId == ELOG_ID_FSSTRUCT && AssertOnStructureError && !inFsckCommandThread())
    LOGASSERT(!"Assert on Structure Error, called from the kernel");
}

