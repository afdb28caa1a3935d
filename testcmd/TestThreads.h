#pragma once
// Daemon threads that the "test" subcommands start to provoke conditions
// the rest of the daemon must cope with, and the stack recursion test.
// The threads print to the daemon's standard output: they outlive the
// command that started them.

#include <cstdint>

#include "classes/basic/Errno.h"

// Keeps a processor busy for the given number of seconds (never sleeps).
void LoopThreadBody(void* seconds);
// Forever: a one-second delay, then the long-wait check with the limit.
void SynchTimeoutThreadBody(void* seconds);
// Waits forever on a condition nothing signals; a non-zero flag returns.
void EEWatchDogHungThreadTestBody(void* flag);
// The file-system manager operation test on the text of "test sgmop"
// (malloc'ed; freed at the end): "sgmop NAME migrate NODE" moves NAME's
// manager to NODE, "sgmop NAME migrate" to the best node by this node's
// figures. Run on the configuration manager.
void SGMOpTestThreadBody(void* text);

// The deepest recursion the command thread's stack holds.
int maxRecursionLevels();
// Runs on the calling thread; prints to the dump output.
void TestRecursion(char* base, int maxLevel, int level);

// The kernel module's VFS call statistics, on the dump output.
void DumpVfsstats();

// A thread that writes one sector after another (a hundred a second at the
// most, one a second after a failure), in turn, of sectors
// [first, first + n) of the disk file at path, as a disk of a file system of
// the local cluster: each write is checked against this node's disk lease
// and counted for its dead-man switch. Each write puts two lines in the
// journal file: "issue SEQ SECTOR TIME LEASE" before it (LEASE: when this
// node's lease runs out, 0 without one) and "done SEQ RESULT TIME" after,
// times in nanoseconds of the time of day. 16 when a writer runs already.
Errno StartDiskWriter(const char* path, int64_t first, int n, const char* journal);
// The writer ends after its write in progress.
void StopDiskWriter();
