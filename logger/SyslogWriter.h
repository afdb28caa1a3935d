#pragma once
// The platform writer of the error log: each entry becomes one or more syslog
// lines at error priority under the entry's component name, all carrying the
// entry's tag.

#include <cstdint>

#include "logger/ErrorLogEntry.h"

// The writer of each kind; each returns 0.
int32_t LogErrorSpecific(uint32_t flags, cxiErrorLogEntry_t* entry);
int32_t LogErrorGeneric(uint32_t flags, cxiErrorLogEntry_t* entry);
int32_t LogErrorMoreInfo(uint32_t flags, cxiErrorLogEntry_t* entry);
int32_t LogErrorShutdown(uint32_t flags, cxiErrorLogEntry_t* entry);
int32_t LogErrorTraceback(uint32_t flags, cxiErrorLogEntry_t* entry);
int32_t LogErrorKernel(uint32_t flags, cxiErrorLogEntry_t* entry);

constexpr int ELOG_FORMAT_SIZE = 128;  // longest default format and its terminator
constexpr int ELOG_LABEL_SIZE = 32;
constexpr int ELOG_MESSAGE_MAX = 1023;  // characters of one formatted specific message

// The catalogue number (set 12) of errorId; fills its default format and class label.
int GetDefFormatStr(char (&format)[ELOG_FORMAT_SIZE], int errorId, char (&label)[ELOG_LABEL_SIZE]);

// One syslog line at the given priority, with SIGUSR1 held off meanwhile.
void doSyslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The decimal value of the leading digits of text; 0 when there are none.
int loc_atoi(const char* text);

// Where finished lines go. Null restores syslog; tests catch lines here.
using SyslogSink = void (*)(int priority, const char* line);
void setSyslogSink(SyslogSink sink);
