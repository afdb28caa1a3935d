#pragma once
// Fencing a file system's disks against nodes that failed: the list of
// disks and nodes a caller hands in, and the call that fences them. A disk's
// result of 0 means it was fenced or needed nothing.
//
// In a cluster of type LC each disk is fenced by its fencing type: QLD disks
// this node sees locally through the QLD fence hook, DLEASE disks not at all
// (their disk lease protects them), every other disk by one of its NSD
// servers. A disk file, which every node reaches itself on this platform,
// is fenced in its fence table (platform/cxi/cxiDiskFence.h), which every
// write of a node passes: the fenced nodes are marked, the admitted ones
// cleared. The QLD hooks fence a QLD disk the same way, since its device
// here is a disk file (an NSD server's local device, say).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "disk/Disk.h"

class DiskFileSystem;

constexpr int MaxFenceNodes = 4096;
constexpr int MaxFenceDisks = 2048;
// Fence-list counts that ask the call to fill the list.
enum : int32_t { FenceFillFailedNodes = -1, FenceFillBcastNodes = -2, FenceFillBcastNodesAll = -3 };

struct FenceList {
  int32_t NoNodes;
  NodeAddr nodes[MaxFenceNodes];
};

struct Disklist {
  int32_t count;
  const char* names[MaxFenceDisks];
  int32_t passThrough[MaxFenceDisks];  // the disk's driver-type value
  Errno results[MaxFenceDisks];
  int32_t markDown;
  FenceList fence;
  FenceList unfence;
};

// Fences the listed disks against the fence list's nodes and admits the
// unfence list's; each disk's outcome goes into results.
Errno FenceDisk(Disklist* list, DiskFileSystem* fs, int cmdFd);

// The LC cluster's fencing of FenceDisk, once both node lists are filled.
Errno lcFence(Disklist* list, FenceList* fence, FenceList* unfence, int cmdFd, DiskFileSystem* fs);

// Reports every disk with a nonzero result as failed (when flag is set).
void MarkDiskDown(Disklist* list, DiskFileSystem* fs, int flag);

// The QLD fence hooks; "kwenqld" selects Qldfence. Each listed device path
// that is a disk file is fenced in its fence table; any other device gets
// 38. 0 when every disk was fenced, else 728 with each disk's result.
Errno nQldfence(Disklist* list, FenceList* fence, FenceList* unfence, int cmdFd);
Errno Qldfence(Disklist* list, FenceList* fence, FenceList* unfence, int cmdFd);

// What fencing learns of one disk by opening it as an NSD (device only).
struct FenceDiskInfo {
  Errno openErr = E_OK;      // 19 or 22: the disk's result; others end the pass
  bool localAttached = false;
  FT ftype = FT_FS;
  uint64_t nsdId = 0;
  int32_t priServer = -1;    // node numbers; -1 for none
  int32_t backupServer = -1;
  char rawName[DevicePathMax] = "";  // the local device, for a QLD disk
};

// The cluster's part: its failed nodes, the nodes broadcasts go to, this
// node's number, a node's number in the node list (-1 when it has none),
// whether a node of a remote cluster failed. The NSD client's part: a
// disk's facts, and one nsdMsgFence exchange with a server (per-disk
// results in the ids' order, in this platform's numbering; the send's
// status is the return). Unset entries: no nodes, node -1, no node numbers,
// no remote failure, the facts of a disk opened through Disk::devOpen, and
// 19 (no server reached).
struct FenceHooks {
  void (*failedNodes)(FenceList* out) = nullptr;
  void (*bcastNodes)(FenceList* out) = nullptr;
  int32_t (*myNodeNumber)() = nullptr;
  int32_t (*nodeNumberOf)(NodeAddr node) = nullptr;
  bool (*remoteNodeFailed)() = nullptr;
  Errno (*describeDisk)(const char* name, FenceDiskInfo* out) = nullptr;
  Errno (*sendFence)(int32_t server, const uint64_t* ids, int nIds, const FenceList& unfence,
                     Errno* results) = nullptr;
};
extern FenceHooks fenceHooks;
// "kwenqld": Qldfence rather than nQldfence.
extern int kwenQld;
