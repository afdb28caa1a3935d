#pragma once
// In a helper process of a test: the module's view of the daemon it serves,
// taken from the segment, so that requests go along the module's own
// mailbox path (KernelMailbox) as a kernel thread of the module sends them.

#include "kernext/KernelMailbox.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxGlobals.h"
#include "pagemgr/StoragePool.h"
#include "tasking/ipc/Mailbox.h"
#include "vlexd/VlexdNode.h"

inline bool actAsModule() {
  if (!VlexdNode::attachSegment()) return false;
  Shared* s = SharedSegmentBase;
  static MailboxSegmentWords words = mailboxSegmentWords(s);
  kext::kxMailboxAttach(&words);
  kext::VLEXSessionId = static_cast<int>(s->daemonSessionId);
  kext::DaemonPID = s->daemonPid;
  // The segment is the module's to hold, and its pool 1 the module's
  // requests' blocks come from.
  cxiBlockingMutexAcquire(&kext::SegmentLock);
  kext::segRegisterM();
  cxiBlockingMutexRelease(&kext::SegmentLock);
  if (storagePool(KernelPoolId) == nullptr) registerStoragePool(&s->kernelPool);
  return kext::kxMailboxState() != nullptr;
}
