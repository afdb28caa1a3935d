#pragma once
// The module's disk I/O for the daemon (ops 8, 12, 25, 26, 27). Ops 25, 26,
// 27 and 12 are on the path of every sector: this code is linked into the
// daemon and runs in the calling thread, on the request records in the
// shared segment and the daemon's own disk descriptors, with futex waits on
// the records' wait words. Op 8 is vlexkernel's: it opens and closes the
// disk path in the same segment, where the counts of I/Os in progress per
// lease slot (the dead-man probe's) live too.
//
// Lock order: linuxIOLock is innermost; no transfer runs while it is held.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "platform/cxi/cxiDiskIO.h"
#include "tasking/ipc/DiskIOParms.h"

namespace kext {

// At segment layout, before the module is told of the segment.
void kxDiskIOStateInit(KxDiskIOState* st);
// The daemon's view: its segment's disk-I/O state and the word that locates
// its mailbox state (which holds the counts of I/Os in progress). Without
// them the module uses the segment registered with it. Null detaches.
void kxDiskIOAttach(KxDiskIOState* st, MailboxState* const* mailboxStateWordP);

// Where the module finds the state and the mailbox state of the daemon it
// serves (its registered segment); either may be null.
struct KxDiskIOPlace {
  KxDiskIOState* io;
  MailboxState* mailboxes;
};
using KxDiskIOLocator = KxDiskIOPlace (*)();
void kxDiskIOSetLocator(KxDiskIOLocator l);

// Opens (1) or closes (0) the disk path; 307 without a daemon's state.
Errno kxSetIOEnabled(int on);
Errno kxEnableIO(int on);                                            // op 8, the module's
Errno kxStartIO(MBDoDiskIOParms* req, int64_t sector);               // op 27
// A transfer of a plain file used as a disk, on the daemon's descriptor fd,
// through the same disk path as op 27: refused while it is closed (307) and
// counted under its lease slot while it runs. A plain file reads as zeros
// past its end; a short write is an EIO. The write of one of several
// replicas (its parent has more than one request) may only start here and
// run on while the thread starts the others: it ends when the thread
// collects a completion, or settles its writes.
Errno kxStartFileIO(MBDoDiskIOParms* req, int64_t sector, int fd);
// Ends every write this thread started and has not ended yet, each queued
// as finished on its parent: before the thread waits for anything else.
void kxSettleStartedIO();
Errno kxQueueCompletedIO(MBDoDiskIOParms* req, MBIOParms* parent);   // op 25
Errno kxAwaitIOCompletion(MBIOParms* parent, MBDoDiskIOParms** out); // op 26
Errno kxGetDiskInfo(const uint64_t* devP, cxiDiskInfo_t* out);       // op 12

// The daemon's last look at a transfer, once it is counted and before it
// moves: nonzero refuses it with that code, uncounted and not queued (its
// lease ran out since it was checked). Set by the disk layer; the call
// returns the one it replaces.
using KxAdmission = Errno (*)(MBDoDiskIOParms* req);
KxAdmission kxSetAdmission(KxAdmission a);

// Whether this process has attached a daemon's state (the daemon itself, or
// the in-process mode).
bool kxDiskIOAttached();
// Transfers in progress under a lease slot (0-32), for the dead-man probe.
int kxDiskIOInProgress(int slot);

// Joins the module's set-up (KXF_DISKSCHED); kxLinkFacilities calls it.
void diskSchedLink();

}  // namespace kext

// The daemon's calls of ops 25, 26, 27 and 12: the code above, in the calling
// thread, on the records in the shared segment and this process's disk
// descriptors; no device connection is involved and the device need not be
// open.
int kxQueueCompletedIO(MBDoDiskIOParms* req, MBIOParms* parent);
int kxAwaitIOCompletion(MBIOParms* parent, MBDoDiskIOParms** out);
int kxStartIO(MBDoDiskIOParms* req, int64_t sector);
int kxStartFileIO(MBDoDiskIOParms* req, int64_t sector, int fd);
void kxSettleStartedIO();
int kxGetDiskInfo(const uint64_t* devP, cxiDiskInfo_t* resultP);
