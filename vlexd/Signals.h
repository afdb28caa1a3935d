#pragma once
// Signals of the daemon and the fatal stop. Stop requests (SIGINT, SIGTERM,
// SIGUSR2) become a shutdown message; faults print registers and a
// traceback once and end the process through the cleanup; SIGUSR1 parks
// threads while the daemon goes down.
//
// Handlers do only what is safe in a signal handler: set flags, write to
// standard error with write(2), walk the traceback tables, and pass the
// event through a pipe to the initial thread, whose wait loop does the rest
// (the shutdown message, parking the threads, the cleanup and the exit).
// A faulting thread may hold the allocator's lock, a stream's or the
// daemon's: the stop after a fault allocates nothing and takes none of
// them, and the fault's data-structure dump, written in the faulting
// thread's handler once the others are parked, is waited for only while it
// makes progress.

#include <pthread.h>
#include <signal.h>

#include <atomic>

extern std::atomic<int> DaemonPrecleaning;
extern std::atomic<int> HaveEnteredShutdownHandler;
extern std::atomic<int> ShutdownOrderedByMaster;
extern std::atomic<int> ShutdownOrderedByNonMaster;
extern std::atomic<int> TracebackPrinted;
extern pthread_t MainThreadID;

// The stop signals wait, blocked, from the first moment of main until
// EstablishSignals has put their handlers in place: a stop during the
// clean-up of an old segment must not end the daemon by the default action.
void BlockStopSignals();
void EstablishSignals();
void ShutdownHandler(int sig, siginfo_t* info, void* context);
void SignalHandler(int sig, siginfo_t* info, void* context);
void SigUsr1Handler(int sig, siginfo_t* info, void* context);
// Parks the calling thread for good, as SIGUSR1 does once the daemon shuts down.
[[noreturn]] void ParkThread();
// The stop for a mutex whose holder neither let it go nor parked within the
// teardown's time (synchTeardownStuckHook): the cleanup, unless it runs
// already, then exit 136.
[[noreturn]] void TeardownStuck(const char* text);
void NoopDDA(int sig);
void SignalError(int sig);

void PreClean(int flag);
void PutThreadsToSleep();
[[noreturn]] void linux_exit(int status);
[[noreturn]] void ShutdownNoRestart(int flag);

// The initial thread's wait: serves the events the handlers pass on; never
// returns.
[[noreturn]] void MainThreadWait();

// What the stop handler does on the initial thread, outside signal context.
void shutdownRequested(int sig);
// Returns once the stop handler's send of the shutdown message is over, so
// that the queue it reads is not removed under it (bounded: a close that
// another process asked for has no such send).
void awaitStopSend();
