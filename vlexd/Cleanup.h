#pragma once
// The orderly close and the one cleanup that every way out of the daemon
// runs: the kernel module is left with no daemon, no session, no mailboxes
// and no mapped segment, so that the next start finds nothing to clean.

void CloseFS(void*);
void CleanupState(const char* reason);
// Whether the calling thread's last CleanupState found the cleanup running
// on another thread, or done by one: that one's caller ends the process.
bool CleanupLeftToAnother();
void TraceCleanup(const char* text);
