#pragma once
// In a helper process of a test: the module's view of the daemon it serves,
// taken from the segment, so that requests go along the module's own
// mailbox path (KernelMailbox) as a kernel thread of the module sends them.

#include "kernext/KernelMailbox.h"
#include "kernext/KernelSync.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxGlobals.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/ipc/Mailbox.h"
#include "vlexd/VlexdNode.h"

inline bool actAsModule() {
  if (!VlexdNode::attachSegment()) return false;
  Shared* s = SharedSegmentBase;
  // The module sleeps and wakes on the shared window's mutexes through the
  // segment's wait records, as the daemon's threads do: on records of its
  // own a sleeper would never hear the daemon's release.
  KernelSynch::attachShared(s->synchRegionP, kAddrMap.sharedWindow.base,
                            kAddrMap.sharedWindow.size);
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
  MailboxState* state = kext::kxMailboxState();
  return state != nullptr && KernelSynch::regionFor(&state->queueMutex[0]) == s->synchRegionP;
}
