#pragma once
// The kernel's requests of the daemon itself: Null (7) answers 0; NoOp (12)
// answers 0, or 116 while the daemon takes no requests; Malloc (108)
// allocates a block of the size from the module's pool (duration 0) or the
// shared pool and frees it again: 0, or 12; ReduceStorageUse (99) does
// nothing; DaemonToDie (98) stops the daemon with the module's report.

class Mailbox;

void HandleMBNull(Mailbox* mb);
void HandleMBNoOp(Mailbox* mb);
void HandleMBMalloc(Mailbox* mb);
void HandleMBReduceStorageUse(Mailbox* mb);
[[noreturn]] void HandleMBDaemonToDie(Mailbox* mb);
