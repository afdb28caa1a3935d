#pragma once
// Thread diagnostics: lookups of a thread by kernel thread id, stack address
// or owner mark, and pointer; dumps of the thread system, of long waiters and
// of stack use; the site script for a thread that waits too long. They read
// the descriptors unlocked (Thread.h declares them), so a thread that changes
// its state meanwhile may be shown half-updated.

#include "classes/basic/HiResTime.h"

// The clock that the dumps measure waits against; null restores the
// kernel's time of day. Tests pin it.
using ThreadDiagClock = int (*)(HiResTime* now);
void setThreadDiagClock(ThreadDiagClock clock);
