#pragma once
// The daemon's start-up: the single-threaded sequence of main, the initial
// thread's body, the thread "Daemon startup" that brings the subsystems up
// in order, and ServerReady, which completes the start once the node has
// joined its cluster.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/ProcessExit.h"
#include "classes/basic/HiResTime.h"

// Exit codes of the daemon process, one per cause.
enum DaemonExitCode : int {
  ExitNormal = 0,
  ExitMsgQueueThread = 12,  // no thread to read the command queue (ENOMEM)
  ExitNotRoot = 100,
  ExitOldServer = 101,
  ExitConfig = 102,
  ExitSharedMemory = 103,
  ExitDefineSegment = 104,
  ExitMsgQueue = 106,
  ExitShutdownAgain = 108,
  ExitSignal = 109,
  ExitMailboxes = 115,
  ExitLogShutdown = 116,
  ExitWorkerThreads = 117,
  ExitComm = 118,
  ExitSharedHash = 119,
  ExitClusterConfig = 120,
  ExitStripeGroupCfg = 121,
  ExitDiskLease = 122,
  ExitShutdownError = 123,
  ExitByteRange = 124,
  ExitFcntl = 125,
  ExitTokenManager = 126,
  ExitPagerKprocs = 127,
  ExitMapSegment = 128,
  ExitDmapi = 129,
  ExitBRLock = 131,
  ExitNsd = 132,
  ExitPyxolon = 133,
  ExitSecurity = 135,
  // The cleanup did not finish within the teardown's time: a parked thread
  // outlived it, or a mutex's holder neither let go nor parked within it.
  ExitCleanupTimeout = 136,
};

extern char* vlexd_path;
extern void* InitialSbrk;
extern std::atomic<int> ServerHasStarted;
extern const char* ProgramNameP;

int mainBody(int argc, char** argv);
void MainThreadBody(int);
void CreateThreads(void*);
void ServerReady(void* arg);
void TraceStartup(const char* text);
// Registers the segment's session id with the module; the result of that
// call, traced with the id or the failure.
Errno createQVFSsessionId();

// The record ServerReady takes and frees (the layout of ClusterReadyArg).
struct ServerReadyArg {
  void* clusterConfiguration;
  uint32_t manager;  // NodeAddr of the configuration manager
};

// Stops start-up with code: the cleanup first when a segment exists.
[[noreturn]] void startupStop(int code, const char* reason);

