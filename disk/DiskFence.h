#pragma once
// Fencing a file system's disks against nodes that failed: the list of
// disks and nodes a caller hands in, and the call that fences them. A disk's
// result of 0 means it was fenced or needed nothing.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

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
// unfence list's; each disk's outcome goes into results. The disks here are
// reached directly, and a node that failed is cut off from them by its own
// kernel side when its disk lease ends, so every disk's result is 0.
Errno FenceDisk(Disklist* list, DiskFileSystem* fs, int cmdFd);
