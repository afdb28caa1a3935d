#pragma once
// The context of one operation in the module: what it took from the shared
// world (segment hold, file-system use, mailbox usage right, declared
// page-pool pages), given back exactly once when it ends. Lives on the
// calling thread's stack and needs no lock of its own.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "kernext/SegmentHold.h"

using cxiContext_t = uint32_t;

enum PudDeclType : int {
  PudDeclNone = 0,
  PudDeclMount = 1,  // the mount's page-declaration size
};

struct ext_cred_t;

class KernelOperation {
 public:
  KernelOperation() = default;
  ~KernelOperation() { end(); }
  KernelOperation(const KernelOperation&) = delete;
  KernelOperation& operator=(const KernelOperation&) = delete;

  // flags bit 0: the mount must be mounted; bit 1: the operation modifies.
  Errno kBegin(orvoVfsData_t* vfs, int flags, PudDeclType decl, cxiContext_t ctx);
  Errno holdDaemonSeg(orvoVfsData_t* vfs, unsigned int blocking);
  void mapDaemonSeg();
  void releaseSG();
  int waitMBUsageRight();
  int releaseMBUsageRight();
  Errno declarePageUsage(orvoVfsData_t* vfs, PudDeclType decl);
  void reDeclarePageUsage(int n);
  int resetPageUsage();
  // No address-space switch on this platform.
  void restoreCallerSeg(unsigned long*) {}
  void reloadDaemonSeg(unsigned long) {}
  // The end of the operation; the destructor calls it, later calls do nothing.
  void end();

  kext::SegMapStatus segMapStatus = kext::SegNotMapped;
  int mapCookie = 0;
  int holdKind = 0;  // 1: ends with ReleaseDaemonSegAndSG, 0: with UnMapDaemonSeg
  StripeGroup* sgP = nullptr;
  int declaredPages = 0;
  unsigned int exemptMark = 0;
  unsigned int usageRight = 0;
  cxiContext_t callerContext = 0;

 private:
  void declareM(int n);
};

namespace kext {

constexpr int MIN_PAGES_AVAILABLE = 544;

// The throttle on declared pages; SegmentLock guards all of it.
extern int nPagesAvailable;
extern int nPagesDeclared;
bool pudWaitersExistM();
void waitForSimplePageDeclM(int n);
void wakeupSimplePageDeclWaitersM();

// Device call 42.
Errno kxSetNPagesAvailable(unsigned int n);
void ReclaimIfNeeded(int level, unsigned int pool);

// The frame of an operation on a mount's file system: 116 unless it is
// mounted; then the daemon's segment held, no pages kept declared, and cred
// remapped.
Errno enterOp(KernelOperation& op, orvoVfsData_t* vfs, ext_cred_t* cred);
// The same for an operation that changes it: 30 on a read-only mount.
Errno enterChangeOp(KernelOperation& op, orvoVfsData_t* vfs, ext_cred_t* cred);

}  // namespace kext
