#pragma once
// The end every namespace operation that makes a name shares: the file
// handed on still locked when the caller asks for it, every other lock of
// the table released, and the log forced through the last record when the
// options ask.

#include <cstdint>

#include "classes/basic/Errno.h"

class FSOperation;
class LockTab;
class LogFile;
class StripeGroup;
struct OpenFile;

// With rc 0 and ofOut, the directory dirInode's entry dropped from lt and
// fileOp's file detached still locked into *ofOut; then lt released.
void endNamespaceOp(LockTab& lt, FSOperation& fileOp, uint32_t dirInode, Errno rc, OpenFile** ofOut);

// A record after an operation's first failed (rc): the file system panics
// and the operation ends with 666.
Errno panicAfterLogging(StripeGroup* sg, Errno rc);

// rc, or with rc 0, options bit 4 and a last LSN, the log's force of it.
Errno forceNamespaceOp(LogFile* lf, Errno rc, int options, int64_t lastLsn);
