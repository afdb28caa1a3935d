#pragma once
// Mounting and unmounting a file system on this node: the kernel's mount
// request opens the file system for the mount, applies its options and
// hands the mount information to the module; the unmount syncs, clears
// the module's information and drops the mount's use. The mount command
// (code 16) is the daemon's side of the mount helper: it records a pending
// mount, lets the helper make the operating system's mount call on its
// callback step, and waits until the kernel's mount request for the file
// system has been served. After a restart the daemon mounts again what the
// module still has catalogued.
//
// Lock: SGTableMutex guards every PendingVfsMount and pendingVfsMountP; the
// watcher and the command thread sleep and use the command connection with
// it released. mountMutex serialises the mount and unmount of one file
// system.

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;
struct CmdCall;

// A mount the mount command waits for; plain heap object, deleted by its
// last user (the command thread and the watcher).
class PendingVfsMount {
 public:
  PendingVfsMount(StripeGroup* sg, int socket, int pid);

  // Caller holds SGTableMutex.
  void beginUse() { refCount++; }
  void endUse();
  // The command's wait: the helper told to go on, then the result of the
  // mount (its connection status when the helper went, 32 when the kernel
  // never asked for its socket within the watcher's polls).
  Errno run();
  // A descriptor of the helper's command socket, which the caller closes,
  // once the kernel's mount request asks for it; -1 while no running
  // pending mount of sg has that pid.
  static int getMsgSock(StripeGroup* sg, int pid);
  // Whether the helper of pid is gone (its socket polled), or no pending
  // mount of it exists.
  static bool killed(StripeGroup* sg, int pid);
  // The kernel's mount request ended with err.
  static void done(StripeGroup* sg, int pid, Errno err);
  void dump() const;

  // Watcher's polls before a mount whose kernel request never came ends.
  static constexpr int MaxPolls = 60;

  StripeGroup* sgP;
  int socket;
  int mountHelperPid;
  int refCount = 0;
  int running = 0;
  int mbMountMsg = 0;
  Errno err = E_OK;

 private:
  // SGTableMutex held.
  void doneInternal(Errno e);
  static PendingVfsMount* findM(StripeGroup* sg, int pid);
  static void watch(void* arg);
};

// The kernel's mount of sg: mountId the module's key, readOnly its flag,
// options its option string; helperPid -1 when no mount helper waits;
// messages to msgFd. 16 when mounted here already, 10 when the helper went,
// or the open's or the module's error.
Errno QVSMountFS(StripeGroup* sg, unsigned mountId, unsigned readOnly, int localIdHint,
                 const char* options, int helperPid, int msgFd);
// The unmount: an unforced one that cannot sync returns that error and
// stays mounted; a forced one always clears the module's information.
Errno QVSUnmountFS(StripeGroup* sg, unsigned forced);

// The mount options: applied in order, so that a later item overrides an
// earlier one; root squashing only with allowRootSquash for a file system
// of a remote cluster.
void scanMountOptions(StripeGroup* sg, const char* options, unsigned allowRootSquash);
// "uid:gid"; a value without ':' leaves root squashing off.
void parseRootSquashOptions(StripeGroup* sg, const char* value);

// Command 16 {"mount", device, helper pid}.
Errno runZVMount(CmdCall& call);

// The mounts the module still has from before a restart, mounted again;
// one that cannot be is unmounted in the module, with two error-log
// entries. The error of reading the module's list, else 0.
Errno RemountFS(int clusterId);

// The sync of a file system before it is unmounted (mode 1: wait).
extern Errno (*mountSyncFS)(StripeGroup* sg, int mode);
// The mount's lock of the root directory, held until the module has the
// mount: taken in mode (3 with approximate modification times, else 7; a
// stronger grant lowered to it) and the root's inode read, *held what the
// release needs. The lock's or the read's error, nothing held then. The
// file layer installs both; unset, the mount takes no such lock.
extern Errno (*mountLockRoot)(StripeGroup* sg, int mode, void** held);
extern void (*mountReleaseRoot)(void* held);

// Registers command 16.
void mountFSCmdInit();
