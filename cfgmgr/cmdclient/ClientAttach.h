#pragma once
// A command program's hold on the local daemon: the kernel device and the
// daemon's shared segment (which hold the message queue's id, the session
// id and the trace levels). Held from checkDaemon until the request is
// sent, and again for a moment at each re-check of a long wait.

#include <cstdint>

// 0 attached; 2 when the device cannot be opened or the segment is not a
// live daemon's.
int attachDaemon();
// Returns attached; otherwise prints "Failed to connect to file system
// daemon: ..." and ends the program with 127.
void checkDaemon();
// Keeps the trace levels the daemon had and lets segment and device go.
void detachDaemon();
// The attached daemon's session id.
uint32_t attachedSessionId();
// The session id of the daemon that runs now: attaches (ending the program
// with 127 when none runs), reads, detaches.
uint32_t currentDaemonSession();
