#pragma once
// Holds on the daemon's shared segment, uses of a mounted file system, the
// bounded mailbox usage rights, and the quiesce of one file system's kernel
// operations (device calls 110 and 111).
//
// Lock order: SegmentLock before the layer's wait lists; SegmentLock is
// never held while a file system's transition mutex is taken.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "kernext/SGModuleView.h"
#include "platform/cxi/cxiKernel.h"

class StripeGroup;      // the daemon's file system, in the shared segment
struct orvoVfsData_t;   // the module's per-mount data

namespace kext {

using SegMapStatus = int32_t;
enum : SegMapStatus {
  SegNotMapped = 0,
  SegMapped = 2,
};


// How the module reaches a mount's file system and the fields above; the
// owners of the mount and file-system records install it.
struct KxFsAccess {
  StripeGroup* (*stripeGroupOf)(orvoVfsData_t* vfs);  // null once the file system is gone
  SGVfsUse* (*vfsUseOf)(StripeGroup* sg);
  int (*pageDeclSizeOf)(orvoVfsData_t* vfs);
  bool (*isMounted)(orvoVfsData_t* vfs);
  bool (*isReadOnly)(orvoVfsData_t* vfs);
};
void kxSetFsAccess(const KxFsAccess* access);
const KxFsAccess* kxFsAccess();

// A caller across the socket names a StripeGroup by its address in the
// shared segment: null for anything the module cannot reach there (and
// for null). In-process callers are taken at their word.
StripeGroup* kxSGOfCaller(uint64_t addr);
// Whether the module may follow an address of len bytes (aligned to align)
// that the caller passed: inside one region handed out for a caller across
// the socket, any non-null one for an in-process caller.
bool kxCallerAddrHolds(uint64_t addr, uint64_t len, uint64_t align);
// The call came across the socket, from a process of its own.
bool kxCallerAcrossSocket();
// The calling thread serves a call of the daemon (the daemon's own threads
// finish the work a quiesce waits for).
bool kxCallerIsDaemon();

extern cxiBlockingMutex_t SegmentLock;
extern int mbUseThreads;

Errno HoldDaemonSeg(SegMapStatus* statusP, int* cookieP);
// declPagesP and usageRightP may be null; see KernelOperation for their use.
Errno HoldDaemonSegAndSG(SegMapStatus* statusP, int* cookieP, orvoVfsData_t* vfs,
                         StripeGroup** sgP, unsigned int* exemptP, int* declPagesP,
                         unsigned int* usageRightP);
Errno HoldDaemonSegAndSGNonBlock(SegMapStatus* statusP, int* cookieP, orvoVfsData_t* vfs,
                                 StripeGroup** sgP, unsigned int* exemptP);
void ReleaseDaemonSeg(SegMapStatus status, int cookie);
// body's result inside a hold of the daemon's segment, or the hold's failure.
template <typename F>
Errno withDaemonSegHeld(F body) {
  SegMapStatus status;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&status, &cookie)) return rc;
  const Errno rc = body();
  ReleaseDaemonSeg(status, cookie);
  return rc;
}
// body's result with the StripeGroup at the caller's address (kxSGOfCaller),
// found and used inside a hold of the daemon's segment: the memory it lies
// in is not freed between the check and the use.
// An in-process caller's memory is its own: no hold is taken for it.
template <typename F>
Errno withSGOfCaller(uint64_t addr, F body) {
  if (!kxCallerAcrossSocket()) return body(kxSGOfCaller(addr));
  return withDaemonSegHeld([&] { return body(kxSGOfCaller(addr)); });
}
// SegmentHoldCount, read under SegmentLock.
int kxSegmentHoldCount();

// While one lives, no hold is outstanding and none is granted (SegmentLock is
// held): memory that a hold protects, such as the objects of the calls that
// sleep on the daemon's synchronisation, is freed under it. It waits for the
// holds to go; an interrupted wait (interruptible) leaves rc() at 4.
class SegmentHoldsDrained {
 public:
  explicit SegmentHoldsDrained(bool interruptible);
  ~SegmentHoldsDrained();
  SegmentHoldsDrained(const SegmentHoldsDrained&) = delete;
  SegmentHoldsDrained& operator=(const SegmentHoldsDrained&) = delete;
  Errno rc() const { return rc_; }

 private:
  Errno rc_ = E_OK;
};
void ReleaseDaemonSegAndSG(SegMapStatus status, int cookie, StripeGroup* sg, unsigned int exempt,
                           int declPages, unsigned int usageRight);
void MapDaemonSeg(SegMapStatus* statusP, int* cookieP);
void UnMapDaemonSeg(SegMapStatus status, int cookie);

// SegmentLock held by the caller.
int WaitMBUsageRightM();
void ReleaseMBUsageRightM();

Errno kxQuiesceInit();
void kxQuiesceCleanup();
Errno kxQuiesceOperations(StripeGroup* sg);
Errno kxResumeOperations(StripeGroup* sg);

// The registration call's transitions of the segment, SegmentLock held.
void segRegisterM();
// True when no hold is left: the caller detaches at once.
bool segDeregisterM();
void segDetachedM();

// Joins the module's set-up; kxLinkFacilities calls it.
void segmentHoldLink();

}  // namespace kext
