#pragma once
// Entry points of subsystems that are not in the tree yet. Each stands in
// for the named one and does nothing; the start-up and cleanup tables call
// these until the real entry point exists, when its row names that instead.

#include "classes/basic/Errno.h"

namespace standin {

// Start-up, single-threaded part.
void RegisterKernelRequestHandlers();
Errno CreatePagePool();

// "Daemon startup".
Errno notBuilt();
Errno MailboxStartMsgQueueThread();
void RemountFS();

// Close and cleanup.
void stopChgThread();
void QVSShutdownFS();
void LogWrapHelperClassTerm();
void nsdTerm();

}  // namespace standin
