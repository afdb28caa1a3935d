#pragma once
// Fencing of disk files, the one kind of disk that every node of this
// machine reaches itself: a disk file has no reservations of its own, so
// each keeps a table of fenced nodes in a file beside it (PATH ".fence", one
// byte a node number, 1 when fenced). Every write of a node whose number is
// set goes through the table: it holds a shared lock on its node's byte
// while it looks and moves the data, so a fence, which takes that byte
// exclusively, returns only once every write of the node that might still
// land has landed, and every later write fails with EIO. Reads are not
// gated: they change nothing on the disk.

#include <cstdint>
#include <memory>

#include "classes/basic/Errno.h"

// Node numbers a table holds: [0, CXI_FENCE_NODES).
constexpr int32_t CXI_FENCE_NODES = 65536;

// This node's number, whose writes the tables gate; -1 (the start) gates
// nothing, as for the tools that lay disks out.
void cxiDiskFenceSetNode(int32_t node);
int32_t cxiDiskFenceNode();
// Whether attaching a disk file admits this node again: isMember says that
// its daemon is a member of its cluster now (never, while unset).
void cxiDiskFenceSetAdmission(bool (*isMember)());

// The disk file at path, whose transfers name it by devId, gets its table
// (made when missing); a member node is admitted again. A
// table stays attached for the life of the process, since a write may hold
// it still; a later file of the same devId takes the entry over.
Errno cxiDiskFenceAttach(uint64_t devId, const char* path);

// Fences node from the disk file at path, or admits it again: 0, 22 for a
// node number out of range, 16 when the node's writes in progress did not
// end within waitMs, or the errno of the table.
Errno cxiDiskFenceSet(const char* path, int32_t node, bool fenced, int waitMs = 60000);
// Whether the table of the disk file at path fences node.
bool cxiDiskFenced(const char* path, int32_t node);

// What a write of devId holds while it moves its data (cxiDiskXfer): not
// admitted when this node is fenced from the disk, and the write then fails
// with EIO.
struct CxiFenceHolders;
class CxiFenceGate {
 public:
  explicit CxiFenceGate(uint64_t devId);
  // The same for a write this node makes on behalf of node (an NSD server's
  // for its client): the gate of that node's byte.
  CxiFenceGate(uint64_t devId, int32_t node);
  ~CxiFenceGate();
  CxiFenceGate(const CxiFenceGate&) = delete;
  CxiFenceGate& operator=(const CxiFenceGate&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::shared_ptr<CxiFenceHolders> holders_;  // the table whose byte this write holds
  int32_t node_ = -1;
  bool admitted_ = true;
};
