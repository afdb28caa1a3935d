#pragma once
// The file-system layer's mount, unmount and sync as the kernel's requests
// reach them (mailbox types 14, 22 and 23). Their owners install them at
// start-up; a request whose call is not installed answers 38 (ENOSYS), a
// sync without one does nothing.

#include "classes/basic/Errno.h"

class StripeGroup;

struct VfsMountCalls {
  // The mount of fs for the module's mount id; socket is the waiting mount
  // helper's command socket, or -1.
  Errno (*mountFS)(StripeGroup* fs, int mountId, int readOnly, const char* options,
                   int pendingMountId, int socket) = nullptr;
  Errno (*unmountFS)(StripeGroup* fs, int flags) = nullptr;
  // The mount helper of a pending mount: a descriptor of its command
  // socket once it waits (-1 before), which the caller closes, and the end
  // of its mount.
  int (*helperSocket)(StripeGroup* fs, int pendingMountId) = nullptr;
  void (*helperDone)(StripeGroup* fs, int pendingMountId, Errno err) = nullptr;
  // Every file system (syncArg as the module passes it), or one and waits.
  Errno (*syncAllFS)(int syncArg) = nullptr;
  Errno (*syncFSWait)(StripeGroup* fs, int flags) = nullptr;
};

extern VfsMountCalls vfsMountCalls;

// The mount's lock of the root directory and the read of its inode, for
// the mount (at start-up).
void installMountRootLock();

// Mailbox types 14 and 15, 22 and 23.
void HandleMBMount(class Mailbox* mb);
void HandleMBUnmount(class Mailbox* mb);
void HandleMBSync(class Mailbox* mb);
