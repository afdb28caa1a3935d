#pragma once
// The registry of log record types: per type its field format, the routine
// that replays a record of it, and the flags that decide how an append of it
// waits for space. The metadata layers register their types at start-up;
// appending, reading, reservations and replay consult it on every record.
// Entries never change once set, so readers take no lock.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "log/LogFormat.h"

class LogFile;
class LogRecovery;
class StripeGroup;

// Registration flags.
enum : int {
  LRF_RES_REQUIRED = 1,  // the append consumes a reservation made beforehand
  LRF_NON_BLOCKING = 2,  // no room: 213 at once, no wrap
  LRF_COMPOUND = 4,      // written as parts of compound records
};

// Replays one record: the file system, the replay, the log, the record's
// type and LSN, the pass (1 or 2) and the end-of-log flag for the reader.
using LogRecoveryRoutine = Errno (*)(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                                     LogRecordType type, int64_t lsn, int pass, unsigned* eol);

struct LogRecordTypeDesc {
  char* fmtP;                      // private copy; null while unregistered
  LogRecoveryRoutine recoveryRtn;
  int resRequired;
  int maxRecordBytes;              // header and fields, a variable field's data apart
  int hasVarField;
  int nonBlocking;
};

// One row of a layer's table of record types.
struct LogRecordTypeReg {
  LogRecordType type;
  const char* fmt;
  LogRecoveryRoutine rtn;
  int flags;
};

class LogConfig {
 public:
  // Once at start-up: the table emptied, the log classes set up, the
  // update loggers' types registered.
  static Errno classInit();
  // 0, or 12 when the format cannot be copied. Registering a type again
  // with the same format changes nothing; a different format, a type
  // outside 1..49 or a bad flag combination is an assertion.
  static Errno registerLogRecordFormat(LogRecordType type, const char* fmtP,
                                       LogRecoveryRoutine rtn, int flags);
  // Every row of a table, stopping at the first error.
  static Errno registerLogRecordFormats(const LogRecordTypeReg* rows, int n);
  // Registered and its format is fmtP.
  static bool formatIs(LogRecordType type, const char* fmtP);

  static LogRecordTypeDesc typeDesc[MAX_LOG_RECORD_TYPE + 1];
};
