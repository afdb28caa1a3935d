#pragma once
// The error-log interface: entries that an administrator must see, broken
// invariants (assertions) and the fatal stop. Every call becomes an error-log
// entry for the platform writer; the key values also go to the trace.

#include <cstddef>
#include <cstdint>

#include "classes/basic/LogAssert.h"

// Bit of the flags word that marks a failure (assertions and errors); start-up
// problems pass 1.
constexpr uint32_t ELOG_FLAG_FAILURE = 2;

// The error-log words of the shared segment header. A private copy serves
// before the segment is laid out; the segment code then points ErrLogHdrP
// into the header and ErrLogSegValidP at its validity word.
struct ErrLogHeader {
  int32_t errorLoggingOn;  // 1 at layout; generic entries only while non-zero
  int32_t entriesWritten;  // advanced by compare-and-swap only
  int32_t entriesFailed;
  char programName[64];    // the daemon's program name, terminated
};
static_assert(sizeof(ErrLogHeader) == 76);
static_assert(offsetof(ErrLogHeader, entriesFailed) == 8);
static_assert(offsetof(ErrLogHeader, programName) == 12);
extern ErrLogHeader* ErrLogHdrP;
extern const volatile int* ErrLogSegValidP;  // non-zero while a valid segment is mapped

// Configuration "assertOnStructureError".
extern int AssertOnStructureError;

// The next 24-bit tag.
uint32_t logGetTag();

// Adds 1 to *word with a compare-and-swap loop; returns the value before.
int atomicIncr(int* word);

int32_t logGenIF(uint32_t flags, const char* fileName, uint32_t lineNumber, int32_t returnCode,
                 int32_t reasonCode, const char* dataText, const char* exprText, uint32_t tag);

// A specific entry; the arguments follow the format of errorId.
int32_t LOGSPECIFIC(uint32_t flags, uint32_t errorId, uint32_t tag, const char* format, ...);

int32_t logMoreInfo(uint32_t tag, const char* text);
int32_t logTraceback(uint32_t tag);
int32_t logShutdownIF(uint32_t flags, const char* fileName, uint32_t lineNumber,
                      int32_t returnCode, int32_t reasonCode, uint32_t tag);

// The fatal stop: one caller cleans up and exits with 116; later callers park.
[[noreturn]] void logShutdownCalled(uint32_t flags, const char* fileName, uint32_t lineNumber,
                                    int32_t returnCode, int32_t reasonCode, uint32_t tag);

// The error log's assertion handler (see LogAssert.h), installed when the
// program starts.
void logAssertLogged(uint32_t flags, const char* fileName, uint32_t lineNumber,
                     int32_t returnCode, int32_t reasonCode, uint32_t tag, const char* dataText,
                     const char* exprText);

// The description of the first failure or fatal signal, for the dumps.
constexpr int DUMP_BANNER_SIZE = 4096;
extern char DumpBanner[DUMP_BANNER_SIZE];
// Puts text into DumpBanner when it is still empty (cut to its capacity);
// false when a failure got there first. Safe in a signal handler.
bool DumpBannerSetFirst(const char* text);
void DumpBannerClear();

// The steps of the fatal stop that belong to start-up and shutdown; the
// start-up code sets them. Null skips the step.
extern void (*logPreCleanHook)(int flag);
extern void (*logCleanupStateHook)(const char* reason);

struct MBELogGenParms;
struct MBELogSpecParms;
void HandleELogGenMB(MBELogGenParms* parms);
void HandleELogSpecMB(MBELogSpecParms* parms);