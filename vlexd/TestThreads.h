#pragma once
// Daemon threads that the "test" subcommands start to provoke conditions
// the rest of the daemon must cope with, and the stack recursion test.
// The threads print to the daemon's standard output: they outlive the
// command that started them.

// Keeps a processor busy for the given number of seconds (never sleeps).
void LoopThreadBody(void* seconds);
// Forever: a one-second delay, then the long-wait check with the limit.
void SynchTimeoutThreadBody(void* seconds);
// Waits forever on a condition nothing signals; a non-zero flag returns.
void EEWatchDogHungThreadTestBody(void* flag);

// The deepest recursion the command thread's stack holds.
int maxRecursionLevels();
// Runs on the calling thread; prints to the dump output.
void TestRecursion(char* base, int maxLevel, int level);

// The kernel module's VFS call statistics, on the dump output.
void DumpVfsstats();
