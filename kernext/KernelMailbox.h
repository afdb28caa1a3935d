#pragma once
// The module's side of the kernel-to-daemon mailboxes: where the state
// block is found, the event words of the daemon's I/O mailboxes, and the
// device calls that hand the mailboxes over and take them back. The
// senders' operations are KernelMailbox's (tasking/ipc/Mailbox.h).

#include <atomic>
#include <cstddef>

#include "classes/basic/Errno.h"
#include "tasking/ipc/Mailbox.h"

namespace kext {

// The segment's words as this process sees them; the segment registration
// sets them (null: no segment, every request fails with 307).
void kxMailboxAttach(const MailboxSegmentWords* seg);
MailboxState* kxMailboxState();
// Whether the module may follow an address of len bytes that the daemon
// wrote into a reply: with the registered segment's words, only inside a
// region still handed out; with words of its own (a process that shares
// the daemon's memory), any.
bool kxFollowsDaemonAddress(const void* p, size_t len);

extern std::atomic<void*> eventWordArrayP;

// Device calls 6, 7, 9 and 31. outAddr, in the caller's memory, receives the
// array's address. The words lie in the module's own region of at most
// EVENT_WORDS_MAX; while a sleeper waits on one, they are neither given out
// again nor freed (16).
Errno kxAllocEventWords(int n, void* outAddr);
Errno kxInitKernelMailboxes();
Errno kxTerminateMailboxes();
Errno kxFreeMailboxStorage();

// Joins the module's set-up; kxLinkFacilities calls it.
void kernelMailboxLink();

}  // namespace kext
