#pragma once
// Deleting a file system (command code 3, zvdelfs): the descriptor sectors
// of every one of its disks overwritten, so that the disks may serve a new
// file system. The invalidation is shared with a failed creation.

#include <atomic>

#include "classes/basic/Errno.h"

class StripeGroup;
struct CmdCall;

// Every disk slot that has a Disk gets one sector of 0x69 bytes, beginning
// with "Disk invalidated by ORVO " and the time when the sector holds 128
// bytes or more, over its descriptor sectors; up to 16 threads. A disk that
// cannot be written prints "Could not invalidate disk %s of %s." to cmdFd
// and, with ignoreErrors, does not fail the invalidation. 12 without the
// sector's buffer, else the first failure.
Errno QVSInvalidate(StripeGroup* sg, int cmdFd, int ignoreErrors);

// The handler of command code 3.
Errno runZVDeleteFS(CmdCall& call);
// At start-up: command code 3 is served by runZVDeleteFS.
void deleteFSCmdInit();

// The uses of sg other than the caller's one and the manager role's: a
// second user (or another node on the manager's list of nodes that have
// the file system open) keeps it from being created or deleted. 0 when
// there is none; 16 when there is one; 231 when this node is not the
// manager, or the manager's list's error, when the other nodes cannot be
// known. A use that ends within a few seconds is a passing one (a peer's
// message handler, a command's attempt that is ending, the manager role's
// own work) and is waited out; *pauses, when given, counts the pauses.
Errno sgUseElsewhere(StripeGroup* sg, std::atomic<int>* pauses = nullptr);
