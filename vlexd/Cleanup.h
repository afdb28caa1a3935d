#pragma once
// The orderly close and the one cleanup that every way out of the daemon
// runs: the kernel module is left with no daemon, no session, no mailboxes
// and no mapped segment, so that the next start finds nothing to clean.

void CloseFS(void*);
void CleanupState(const char* reason);
void TraceCleanup(const char* text);
