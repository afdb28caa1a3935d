// Fencing a file system's disks: the node lists filled in, the LC pass that
// fences each disk by its type (the QLD hook for local QLD disks, nothing
// for DLEASE disks, one NSD server after another for the rest), and the
// report of disks that could not be fenced.

#include "disk/DiskFence.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>

#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"
#include "disk/DiskFileSystem.h"
#include "platform/cxi/cxiDiskFence.h"
#include "tasking/config/ConfigKeys.h"

FenceHooks fenceHooks;
int kwenQld = 0;

namespace {

// The facts of a disk opened as an NSD, device only, for this pass alone.
Errno describeByOpen(const char* name, FenceDiskInfo* out) {
  Errno err = E_OK;
  std::unique_ptr<Disk> d(new Disk(name, "nsd", 512, nullptr, -1, 1, &err, FT_FS));
  if (d == nullptr) return E_NOMEM;
  if (err != E_OK) return err;
  out->openErr = d->devOpen(nullptr, DevOpenDeviceOnly | DevOpenQuiet, nullptr);
  if (out->openErr != E_OK) return E_OK;
  out->localAttached = d->nsdClientP == nullptr;
  out->ftype = d->getNsdDiskType();
  out->nsdId = d->getNsdId();
  out->priServer = d->getPriServer();
  out->backupServer = d->getBackupServer();
  d->getRawDevNameP(out->rawName, sizeof out->rawName);
  d->devClose(0, E_OK);
  return E_OK;
}

// The fence table of a disk file: the fence list's nodes of the local
// cluster marked, then the unfence list's admitted unless also fenced. The
// first error is the disk's result.
Errno fenceFile(const char* name, const FenceList& fence, const FenceList& unfence) {
  char path[DevicePathMax];
  diskDevicePath(name, path, sizeof path);
  auto number = [](NodeAddr a) {
    return a.clusterIndex() == 0 && fenceHooks.nodeNumberOf != nullptr ? fenceHooks.nodeNumberOf(a)
                                                                       : -1;
  };
  auto listed = [](const FenceList& l, NodeAddr a) {
    for (int k = 0; k < l.NoNodes; k++)
      if (uint32_t(l.nodes[k]) == uint32_t(a)) return true;
    return false;
  };
  Errno result = E_OK;
  for (int k = 0; k < fence.NoNodes; k++) {
    const int32_t n = number(fence.nodes[k]);
    if (n < 0) continue;
    const Errno rc = cxiDiskFenceSet(path, n, true);
    if (result == E_OK) result = rc;
  }
  for (int k = 0; k < unfence.NoNodes; k++) {
    const int32_t n = number(unfence.nodes[k]);
    if (n < 0 || listed(fence, unfence.nodes[k])) continue;
    const Errno rc = cxiDiskFenceSet(path, n, false);
    if (result == E_OK) result = rc;
  }
  return result;
}

// Per disk of one pass.
struct FenceWork {
  FenceDiskInfo info;
  bool qldFenced = false;
  bool done = false;
  bool priTried = false;
  bool backupTried = false;
  Errno error = E_NODEV;
  bool errorRecorded = false;
};

}  // namespace

// A QLD disk here is a disk file, fenced in its fence table like any disk
// file; a device of another kind has no fence on this platform (38).
Errno nQldfence(Disklist* list, FenceList* fence, FenceList* unfence, int) {
  static const FenceList none = {0, {}};
  const FenceList& f = fence != nullptr ? *fence : none;
  const FenceList& u = unfence != nullptr ? *unfence : none;
  bool partly = false;
  for (int i = 0; i < list->count; i++) {
    struct stat st;
    const bool file = stat(list->names[i], &st) == 0 && S_ISREG(st.st_mode);
    list->results[i] = file ? fenceFile(list->names[i], f, u) : Errno(E_NOSYS);
    partly |= list->results[i] != E_OK;
  }
  return partly ? E_PARTLY_FENCED : E_OK;
}
Errno Qldfence(Disklist* list, FenceList* fence, FenceList* unfence, int cmdFd) {
  return nQldfence(list, fence, unfence, cmdFd);
}

void MarkDiskDown(Disklist* list, DiskFileSystem* fs, int flag) {
  if (fs == nullptr || !flag) return;
  // Reported in batches held here, so that no allocation can keep a disk
  // left unfenced from being reported.
  constexpr int Batch = 64;
  int indices[Batch];
  Errno errors[Batch];
  int n = 0;
  bool refused = false;
  auto report = [&] {
    if (n > 0 && fs->SGDiskFailed(n, indices, errors) != E_OK) refused = true;
    n = 0;
  };
  for (int i = 0; i < list->count; i++) {
    if (list->results[i] == E_OK) continue;
    const int index = fs->diskIndexByName(list->names[i]);
    if (index < 0) continue;
    indices[n] = index;
    errors[n++] = list->results[i];
    if (n == Batch) report();
  }
  report();
  if (refused) fs->SGPanic(E_PANIC, "disk/fencing", __LINE__);
}

Errno lcFence(Disklist* list, FenceList* fence, FenceList* unfence, int cmdFd, DiskFileSystem* fs) {
  if (fs != nullptr) fs->setRemoteNodeFailed(true);
  const int n = list->count;
  std::unique_ptr<FenceWork[]> work(new (std::nothrow) FenceWork[size_t(n)]);
  std::unique_ptr<uint64_t[]> ids(new (std::nothrow) uint64_t[size_t(n)]);
  std::unique_ptr<int[]> listed(new (std::nothrow) int[size_t(n)]);
  std::unique_ptr<Errno[]> replies(new (std::nothrow) Errno[size_t(n)]);
  std::unique_ptr<Disklist> qld(new (std::nothrow) Disklist);
  if (!work || !ids || !listed || !replies || !qld) return E_NOMEM;

  auto describe = fenceHooks.describeDisk != nullptr ? fenceHooks.describeDisk : describeByOpen;
  for (int i = 0; i < n; i++) {
    // A disk file every node reaches itself: its own fence table.
    // A name that is none of the file system's disks (one a replica
    // carries, say) is a host path: nothing is made beside it.
    if (list->passThrough[i] == DT_FILE) {
      work[i].done = true;
      if (fs != nullptr && !fs->isOwnDiskFile(list->names[i])) {
        consprintf(stderr, "Disk file %s is not a disk of file system %s: not fenced\n",
                   list->names[i], fs->volumeName());
        list->results[i] = E_PERM;
      } else {
        list->results[i] = fenceFile(list->names[i], *fence, *unfence);
      }
      continue;
    }
    if (Errno rc = describe(list->names[i], &work[i].info)) return rc;
    const Errno open = work[i].info.openErr;
    if (open == E_INVAL || open == E_NODEV)
      list->results[i] = open;
    else if (open != E_OK)
      return open;
  }

  // QLD disks seen locally go to the QLD hook in a list of their own.
  qld->count = 0;
  qld->markDown = list->markDown;
  qld->fence.NoNodes = qld->unfence.NoNodes = 0;
  int qldIndex[MaxFenceDisks];
  for (int i = 0; i < n; i++) {
    const FenceDiskInfo& f = work[i].info;
    if (work[i].done || list->results[i] != E_OK || !f.localAttached || f.ftype != FT_QLD || f.rawName[0] == '\0')
      continue;
    qldIndex[qld->count] = i;
    qld->names[qld->count] = work[i].info.rawName;
    qld->passThrough[qld->count] = list->passThrough[i];
    qld->results[qld->count++] = E_OK;
    work[i].qldFenced = true;
  }
  Errno result = E_OK;
  if (qld->count > 0) {
    result = (kwenQld ? Qldfence : nQldfence)(qld.get(), fence, unfence, cmdFd);
    if (result == E_PARTLY_FENCED) {
      for (int k = 0; k < qld->count; k++)
        if (qld->results[k] != E_OK) work[qldIndex[k]].qldFenced = false;
      result = E_OK;
    }
  }

  bool leaseProtected = false;
  int nToFence = 0;
  for (int i = 0; i < n; i++) {
    FenceWork& w = work[i];
    if (w.done || list->results[i] != E_OK) continue;
    LOGASSERT(w.info.ftype != FT_PR);
    LOGASSERT(w.info.ftype != FT_FS);
    if (w.info.ftype == FT_DLEASE) leaseProtected = true;
    if ((w.qldFenced && result == E_OK) || w.info.ftype == FT_DLEASE) {
      w.done = true;
      continue;
    }
    LOGASSERT(w.info.nsdId != 0);
    listed[nToFence] = i;
    ids[nToFence++] = w.info.nsdId;
  }

  const int32_t me = fenceHooks.myNodeNumber != nullptr ? fenceHooks.myNodeNumber() : -1;
  for (int left = nToFence; left > 0;) {
    // The first disk still unfenced with an untried server other than this node.
    int32_t server = -1;
    for (int k = 0; k < nToFence && server < 0; k++) {
      FenceWork& w = work[listed[k]];
      if (w.done) continue;
      if (!w.priTried) {
        w.priTried = true;
        if (w.info.priServer >= 0 && w.info.priServer != me) server = w.info.priServer;
      }
      if (server < 0 && !w.backupTried) {
        w.backupTried = true;
        if (w.info.backupServer >= 0 && w.info.backupServer != me) server = w.info.backupServer;
      }
    }
    if (server < 0) break;
    // Every listed disk is in the request: the server answers for each once.
    for (int k = 0; k < nToFence; k++) {
      FenceWork& w = work[listed[k]];
      if (w.info.priServer == server) w.priTried = true;
      if (w.info.backupServer == server) w.backupTried = true;
    }
    for (int k = 0; k < nToFence; k++) replies[k] = E_NODEV;
    const Errno sent = fenceHooks.sendFence != nullptr
                           ? fenceHooks.sendFence(server, ids.get(), nToFence, *unfence, replies.get())
                           : Errno(E_NODEV);
    if (sent != E_OK) {
      result = sent;
      continue;
    }
    for (int k = 0; k < nToFence; k++) {
      FenceWork& w = work[listed[k]];
      if (ids[k] == 0) continue;
      // Each disk keeps what the server said of it: a disk the server did
      // not fence is not fenced, whatever the reply's status.
      w.error = replies[k];
      w.errorRecorded = true;
      if (replies[k] == E_OK) {
        ids[k] = 0;
        w.done = true;
        left--;
      }
    }
  }

  bool leftUnfenced = false;
  for (int i = 0; i < n; i++) {
    if (work[i].done || list->results[i] != E_OK) continue;
    list->results[i] = work[i].errorRecorded && work[i].error != E_OK ? work[i].error : E_NODEV;
    leftUnfenced = true;
  }
  // A server that could not be asked (a dead primary) is no failure once
  // another fenced every disk: the call fails only for a disk left unfenced.
  bool anyUnfenced = false;
  for (int i = 0; i < n; i++) anyUnfenced |= list->results[i] != E_OK;
  if (!anyUnfenced) result = E_OK;
  const bool remote = fenceHooks.remoteNodeFailed != nullptr && fenceHooks.remoteNodeFailed();
  if (fs != nullptr && !leaseProtected && !leftUnfenced && !remote) fs->setRemoteNodeFailed(false);
  if (list->markDown) MarkDiskDown(list, fs, 1);
  return result;
}

Errno FenceDisk(Disklist* list, DiskFileSystem* fs, int cmdFd) {
  if (list == nullptr || list->count <= 0) return E_OK;
  LOGASSERT(list->count <= MaxFenceDisks);
  if (list->fence.NoNodes == FenceFillFailedNodes) {
    list->fence.NoNodes = 0;
    if (fenceHooks.failedNodes != nullptr) fenceHooks.failedNodes(&list->fence);
  }
  LOGASSERT(list->fence.NoNodes >= 0 && list->fence.NoNodes < MaxFenceNodes);
  if (list->unfence.NoNodes == FenceFillBcastNodes || list->unfence.NoNodes == FenceFillBcastNodesAll) {
    list->unfence.NoNodes = 0;
    if (fenceHooks.bcastNodes != nullptr) fenceHooks.bcastNodes(&list->unfence);
  }
  LOGASSERT(list->unfence.NoNodes >= 0 && list->unfence.NoNodes < MaxFenceNodes);
  for (int i = 0; i < list->count; i++) list->results[i] = E_OK;
  if (cfgValues.clusterType != CLUSTER_LC) return E_OK;
  if (list->fence.NoNodes > 0 || list->unfence.NoNodes > 0)
    return lcFence(list, &list->fence, &list->unfence, cmdFd, fs);
  if (fs != nullptr && fenceHooks.remoteNodeFailed != nullptr && fenceHooks.remoteNodeFailed())
    fs->setRemoteNodeFailed(true);
  return E_OK;
}
