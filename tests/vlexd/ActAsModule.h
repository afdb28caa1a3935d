#pragma once
// A process of the node as the module: the daemon's segment mapped as the
// module maps it, the module's state for that daemon as its registration
// leaves it. For the kernel-build test programs of tests/vlexd.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/SegmentBase.h"
#include "kernext/KernelMailbox.h"
#include "kernext/KernelSync.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxGlobals.h"
#include "kernext/vlexMount.h"
#include "kernext/kxRequests.h"
#include "kernext/vlexModule.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/Shared.h"

namespace kext {

// The header region, then every other region of the window, as the device
// lists them.
inline bool mapSegment() {
  if (kxOpenORVO() < 0) return false;
  cxiMemoryMapping_t rec{};
  if (kxAttachSharedMemory(&rec, 1) != 0 || rec.vaddr == nullptr) return false;
  auto* s = reinterpret_cast<Shared*>(rec.vaddr);
  if (s->magic != SharedMagic || s->version != SharedVersion) return false;
  const CxiRegionList* list = cxiMapKernelRegion();
  if (list == nullptr || list->magic != CXI_REGION_LIST_MAGIC) return false;
  const uint32_t n = list->count < CXI_MAX_REGIONS ? list->count : CXI_MAX_REGIONS;
  for (uint32_t i = 0; i < n; i++) {
    const CxiRegionEntry e = list->entries[i];
    if (e.addr == reinterpret_cast<uint64_t>(s) || !kAddrMap.sharedWindow.contains(e.addr, e.len))
      continue;
    cxiMemoryMapping_t r{reinterpret_cast<char*>(e.addr), static_cast<uint32_t>(e.len / 1024), -1, 0};
    kxAttachSharedMemory(&r, 1);
  }
  SharedSegmentBase = s;
  return true;
}

// The module's state for the daemon of the segment, as its registration
// leaves it.
inline bool actAsModule() {
  if (cxiReserveAddressSpace() != E_OK) return false;
  kxLinkFacilities();
  if (init_module() != 0 || !mapSegment()) return false;
  kxUseDaemonSGView();
  kxUseDaemonInstanceView();
  Shared* s = SharedSegmentBase;
  KernelSynch::attachShared(s->synchRegionP, kAddrMap.sharedWindow.base, kAddrMap.sharedWindow.size);
  static MailboxSegmentWords words = mailboxSegmentWords(s);
  kxMailboxAttach(&words);
  VLEXSessionId = static_cast<int>(s->daemonSessionId);
  DaemonPID = s->daemonPid;
  cxiBlockingMutexAcquire(&SegmentLock);
  segRegisterM();
  cxiBlockingMutexRelease(&SegmentLock);
  if (storagePool(KernelPoolId) == nullptr) registerStoragePool(&s->kernelPool);
  return true;
}

// The record of type behind a free class-4 mailbox, zeroed; null when
// none.
template <typename Parms>
Parms* record(KernelMailbox** mb, MailboxMsgType type) {
  if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, mb, type) != E_OK) return nullptr;
  auto* p = reinterpret_cast<Parms*>((*mb)->parms());
  memset(static_cast<void*>(p), 0, sizeof *p);
  return p;
}

// The file ino of sg opened with openFlags as the module's open request
// opens it, as root; the instance the daemon gave, or null.
inline OpenInstance* openAsModule(StripeGroup* sg, uint32_t ino, int32_t openFlags) {
  KernelMailbox* mb = nullptr;
  auto* p = record<MBOpenFileParms>(&mb, MBOpenFileType);
  if (p == nullptr) return nullptr;
  p->sgP = sg;
  p->fid = FileUID{0, ino, AnyGeneration};
  p->openFlags = openFlags;
  p->credP = &p->credArea;
  OpenInstance* oi = nullptr;
  if (mb->sendToDaemonWithReply() == E_OK && p->result == E_OK) oi = p->instanceP;
  mb->kFree();
  return oi;
}

// The instance closed as the module's close request closes it, with the
// close flags: the daemon's answer.
inline Errno closeAsModule(OpenInstance* oi, int32_t closeFlags = 0) {
  KernelMailbox* mb = nullptr;
  auto* c = record<MBCloseFileParms>(&mb, MBCloseFileType);
  if (c == nullptr) return E_NOMEM;
  c->instanceP = oi;
  c->closeFlags = closeFlags;
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = c->result;
  mb->kFree();
  return rc;
}

// A toss of the cached blocks of bytes [start, end] of the file at address
// file, as the module asks it: the daemon's answer.
inline Errno tossAsModule(const void* file, int64_t start, int64_t end) {
  KernelMailbox* mb = nullptr;
  auto* p = record<MBTossBuffersParms>(&mb, MBTossBuffersType);
  if (p == nullptr) return E_NOMEM;
  p->fileP = static_cast<OpenFile*>(const_cast<void*>(file));
  p->rangeStart = start;
  p->rangeEnd = end;
  p->result = E_NOSYS;
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = p->result;
  mb->kFree();
  return rc;
}

// The main of such a program, started as "NAME SG W0 W1 ARG": the module's
// state, then run(the file system at SG, ARG), whose nonzero step is
// reported under name. 2 for other arguments, 3 without the module's state.
template <typename Run>
int moduleProgramMain(int argc, char** argv, const char* name, Run run) {
  if (argc != 5) return 2;
  if (!actAsModule()) return 3;
  auto* sg = reinterpret_cast<StripeGroup*>(strtoull(argv[1], nullptr, 0));
  const int rc = run(sg, argv[4]);
  if (rc != 0) fprintf(stderr, "%s: step %d\n", name, rc);
  return rc;
}

// The same for run(the mount data of the file system at SG with the id's
// words W0 and W1 in key order, the inode ARG).
inline int vfsProgramMain(int argc, char** argv, const char* name, int (*run)(orvoVfsData_t*, uint32_t)) {
  if (argc != 5) return 2;
  if (!actAsModule()) return 3;
  orvoVfsData_t vfs{};
  vfs.sgP = reinterpret_cast<StripeGroup*>(strtoull(argv[1], nullptr, 0));
  vfs.uid.words[0] = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
  vfs.uid.words[1] = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
  const int rc = run(&vfs, static_cast<uint32_t>(strtoul(argv[4], nullptr, 0)));
  if (rc != 0) fprintf(stderr, "%s: step %d\n", name, rc);
  return rc;
}

}  // namespace kext
