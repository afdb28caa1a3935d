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
#include "tasking/ipc/KernelRequestParms.h"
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

// A mount record of type as the module sends it, its texts where the
// pointers say (a faulty module's too); pending is the mount helper's pid,
// or -1. The daemon's result.
inline Errno sendMountRecord(MailboxMsgType type, int mountId, char* dev, char* options, int pending) {
  KernelMailbox* mb = nullptr;
  if (Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, type)) return rc;
  mb->msgType = type;
  auto* p = reinterpret_cast<MBMountParms*>(mb->parms());
  p->mountId = mountId;
  p->readOnly = 0;
  p->devNameP = dev;
  p->optionsP = options;
  p->pendingMountId = pending;
  p->result = E_OK;
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = p->result;
  mb->kFree();
  return rc;
}
