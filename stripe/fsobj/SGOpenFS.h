#pragma once
// Opening a file system on this node for one purpose, and closing it when
// its last use ends. An open registers with the file system's manager when
// the purpose needs it, opens the object and its disks, this node's
// recovery log, the inode files, the allocation manager, the allocation
// maps, the ACL file and the quota client, each only when the purpose needs
// it and it is not open yet; a second open of an open file system adds what
// the first did not make. The close writes back what is dirty and gives the
// per-node objects up.
//
// The file and allocation layers sit above this part: they fill
// fsLayerCalls at start-up, and an entry left null is a step this process
// does not take.

#include <cstdint>

#include "classes/basic/Errno.h"

class LogFile;
class StripeGroup;
struct RepDiskAddr;

enum OpenFSForWhat : int {
  OpenForRecovery = 0,
  OpenForROMount = 1,
  OpenForRWMount = 2,
  OpenForRestrictedMount = 3,
  OpenForMgmnt = 4,
  OpenNoLog = 5,
  OpenNoLogForOffLineFSCK = 6,
  OpenForOffLineFSCK = 7,
  OpenForRestoreFS = 8,
  OpenForOffLineFSCKHelper = 9,
  OpenForDebug = 10,
};
constexpr int OpenFSForWhatCount = 11;
// The purpose's name; "OpenFSForUNKNOWN" outside the table.
const char* OpenFSForWhatName(int what);

// What an open did, for the callers that report it (the console).
struct OpenFSReport {
  bool registered = false;  // asked the manager, or made itself its log group's owner
  bool logOpened = false;
  bool allocMgrStarted = false;
  bool mapsOpened = false;
  bool aclOpened = false;
  bool quotaStarted = false;
};

// Opens sg for what; noLog keeps the log closed (a restricted mount). Every
// failure prints "Failed to open %s." and the error's text to cmdFd (-1:
// none). 12, 224 with "No log available." when this node's log group has
// no usable replica, 228 when the inode file cannot be read, 247 with the
// count of nodes that may mount, or the failing step's error.
Errno QVSOpenFS(StripeGroup* sg, OpenFSForWhat what, unsigned noLog, int cmdFd,
                OpenFSReport* report = nullptr);

// An open's registration with the file system's manager (logGroup, when
// given, receives the log group the manager gives this node).
extern Errno (*openFSRegister)(StripeGroup* sg, int32_t* logGroup);

// The replicas of log group g as the descriptor lists them.
RepDiskAddr logGroupReplicas(StripeGroup* sg, int g);
// This node's log group taken when it has none, as an open for a purpose
// with a log takes it: given by the manager (this node itself when it
// manages), formed of spare log files when the descriptor lists none for
// it. 224 when the manager has none to give.
Errno takeOwnLogGroup(StripeGroup* sg);

// The close of the file system here: prepare writes back what is dirty
// (the cached files that the sync left dirty, the allocation maps, the log
// up to its last record) and closes the open instances of its cached files; finish gives the per-node objects up, or
// answers 16 and changes nothing while a thread still holds a file of the
// file system, or a map is not clean. Prepare's failures panic the file
// system and its last one is the result (666 once panicked). Nothing for a
// file system that is not open.
Errno QVSCloseFSPrepare(StripeGroup* sg);
Errno QVSCloseFSFinish(StripeGroup* sg);
// Prepare then finish until finish is no longer busy; a prepare error at once.
Errno QVSCloseFSForFsck(StripeGroup* sg);

// The parts of an open and a close that the layers above this one do.
struct FsLayerCalls {
  // The per-node file-system object, then the inode file and the snapshots'
  // inode files: 12, or 228 with the reason printed to conn.
  Errno (*openFiles)(StripeGroup* sg, int conn) = nullptr;
  // The open has a log now: the maps that exist are given it.
  void (*giveLog)(StripeGroup* sg, LogFile* lf) = nullptr;
  // The block and inode allocation maps, with the log the file system has,
  // and the inode file's allocator; messages to conn.
  Errno (*openAllocation)(StripeGroup* sg, int conn) = nullptr;
  Errno (*openAclFile)(StripeGroup* sg) = nullptr;
  // The quota client: 114 when it runs already.
  Errno (*startQuotaClient)(StripeGroup* sg) = nullptr;
  // Prepare: the open instances of the file system's cached files closed,
  // 16 when one cannot be.
  Errno (*closeOpenFiles)(StripeGroup* sg) = nullptr;
  // Prepare, once the open instances are closed: every cached file that
  // still holds unflushed data or metadata flushed under its exclusive
  // lock, nothing once the file system panicked; the first error other
  // than 2.
  Errno (*flushCachedFiles)(StripeGroup* sg) = nullptr;
  // Prepare: the quota client ended; the allocation maps synced, flushed
  // and relinquished.
  Errno (*endQuotaClient)(StripeGroup* sg) = nullptr;
  Errno (*flushAllocation)(StripeGroup* sg) = nullptr;
  // A forced unmount: the cluster record locks of the cached files reset;
  // 666 when a file's lock could not be had (the file system panicked).
  Errno (*resetRecordLocks)(StripeGroup* sg) = nullptr;
  // Finish's checks: a file of the file system still held by a thread; the
  // quota client busy; a map not clean.
  bool (*filesBusy)(StripeGroup* sg) = nullptr;
  bool (*quotaBusy)(StripeGroup* sg) = nullptr;
  bool (*allocationBusy)(StripeGroup* sg) = nullptr;
  // Finish: the quota client, the maps and the allocator pools given up;
  // the per-node object and its inode files dropped (no I/O).
  void (*dropQuotaClient)(StripeGroup* sg) = nullptr;
  void (*closeAllocation)(StripeGroup* sg) = nullptr;
  void (*closeFiles)(StripeGroup* sg) = nullptr;
  // On the manager, after a log replay or when it takes the file system
  // over: the inodes the inode allocation map still marks to be deleted or
  // being created finished; with again unset once per open of the map.
  void (*deferredDeletions)(StripeGroup* sg, bool again) = nullptr;
};
extern FsLayerCalls fsLayerCalls;

// At start-up: the core's close at the last use runs prepare and finish.
void installSGOpenClose();
