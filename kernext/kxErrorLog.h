#pragma once
// The module's error log, assertions and panic. The module keeps no error
// log and cannot stop the node's file-system service itself: it forwards
// its entries to the daemon (mailbox types 10 and 19) and, when one of its
// own checks fails, prints the failure, asks the daemon to stop (type 98),
// flushes the trace and panics: on this machine the panic stops the node's
// I/O as an expired dead-man timer does and ends vlexkernel.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"

struct MBELogSpecParms;

namespace kext {

// The first thread that asked the daemon to stop; 0 while none has.
extern uint32_t AssertedTh;
constexpr size_t PANIC_MSG_SIZE = 2048;
constexpr size_t ASSERT_DATA_SIZE = 452;

// Type 10: the send's failure or the daemon's status (5 when it could not
// write the entry).
Errno logGenIF(uint32_t flags, const char* file, int line, int returnCode, int reasonCode,
               const char* text1, const char* text2, uint32_t tag);
// Type 19: the entry's data packed as the format describes (d: 4 bytes;
// s of width n: n rounded up to 4, 64 without a width, blank-padded; h of
// width n: n bytes from the pointer, nothing without a width). The third
// word of the record, which the daemon keeps as the entry's tag, carries
// the caller's code.
Errno LOGSPECIFIC(uint32_t flags, uint32_t errorId, int returnCode, const char* format, ...);
// Packs the arguments of format into the record; never past its data area.
void FillMailboxLogSpec(MBELogSpecParms* p, const char* format, va_list ap);

// The failure path of every assertion of the module; it does not return.
[[noreturn]] void logAssertFailed(uint32_t flags, const char* file, uint32_t line, int32_t returnCode,
                                  int32_t reasonCode, uint32_t tag, const char* dataText,
                                  const char* exprText);
// Asks the daemon to stop; only the first asserting thread sends.
Errno callDaemonToDie(const char* file, unsigned int line, int returnCode, int reasonCode,
                      const char* dataText, const char* exprText);
// The panic message ("file:line:rc:reason:symbols:data:assertion") into
// PanicMsgBuf, then the panic.
[[noreturn]] void DoPanic(const char* exprText, const char* file, int line, int returnCode,
                          int reasonCode, const char* dataText);
// The message DoPanic builds, without panicking.
const char* formatPanicMessage(char* buf, size_t size, const char* exprText, const char* file,
                               int line, int returnCode, int reasonCode, const char* dataText);

// The formatter of assertion data texts: pad (blank or 0) and width (or
// *), l and ll, and d D u o x X c s; any other letter writes nothing and
// takes no argument. logAssertData formats into one buffer of the module.
const char* logAssertData(const char* format, ...);
const char* vlogAssertData(const char* format, va_list ap);
void _doprnt(const char* format, va_list ap, char* out, size_t size);
uint32_t logGetTag();

// The module's process: every assertion takes the module's path, and the
// data texts of assertions are formatted by the module's formatter.
void kxUseModuleAssertions();

}  // namespace kext
