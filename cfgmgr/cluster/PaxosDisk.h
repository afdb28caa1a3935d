#pragma once
// The Paxos disks of the disk-quorum election: a tiebreaker disk, reached
// through the disk layer, or the ballot file of a quorum node, reached over
// service 18 or, on its owner, as a local file. Each holds one ballot
// sector per voter (cfgmgr/cluster/PaxosSector.h).
//
// Locks: "PaxosThMutex", "DiskPaxosMutex", "PXFileIOMutex" (cfgmgr/ClusterLocks.h).

#include <cstdint>

#include "cfgmgr/cluster/PaxosSector.h"
#include "classes/basic/Errno.h"

class ClusterConfiguration;
class Buffer;
class Disk;
class NodeArray;
struct RpcContext;
struct ZvcReply;

class PaxosDisk {
 public:
  enum Kind : int { KindDisk = 0, KindFile = 1 };
  explicit PaxosDisk(Kind k) : kind(k) {}
  virtual ~PaxosDisk() = default;
  PaxosDisk(const PaxosDisk&) = delete;
  PaxosDisk& operator=(const PaxosDisk&) = delete;

  virtual const char* getName() const = 0;
  virtual Errno pxOpen(unsigned fence) = 0;
  virtual void pxClose() = 0;
  virtual void setActive(const NodeArray&) {}
  // The PAXOS_DATA_SIZE bytes into buf, then pxFindMySector.
  virtual Errno pxReadAllSectors(char* buf) = 0;
  // mySector into its slot; buf is PAXOS_DATA_SIZE bytes of scratch.
  virtual Errno pxWriteMySector(char* buf) = 0;
  // True for the ballot file of this node.
  virtual bool isLocal() const { return false; }

  // mySector, reading the disk first while its slot is not known.
  Errno pxGetMySector(PaxosSector** out, char* buf);
  // This node's sector among the eight of buf: 0, or 22 with myIndex -1.
  Errno pxFindMySector(const char* buf);
  // mySector, big-endian, into the first 512 bytes of buf.
  void pxMarshalMySector(char* buf) const;

  const Kind kind;
  int myIndex = -1;
  PaxosSector mySector;
};

class PaxosDiskDisk final : public PaxosDisk {
 public:
  // io: the set's transfer buffer (GroupLeader::paxosIoBuf), used under
  // its diskPaxosMutex.
  PaxosDiskDisk(const char* name, Buffer* io, Errno* err);
  ~PaxosDiskDisk() override;
  const char* getName() const override { return name_; }
  Errno pxOpen(unsigned fence) override;
  void pxClose() override;
  Errno pxReadAllSectors(char* buf) override;
  Errno pxWriteMySector(char* buf) override;

 private:
  char name_[256] = "(nil)";
  // A disk without a file system, read and written outside any lease, so
  // that a node without one can still be elected.
  Disk* disk_ = nullptr;
  Buffer* io_;
};

class PaxosDiskFile final : public PaxosDisk {
 public:
  PaxosDiskFile(ClusterConfiguration* cc, int nodeNumber, Errno* err);
  const char* getName() const override { return name_; }
  Errno pxOpen(unsigned) override { return E_OK; }
  void pxClose() override {}
  void setActive(const NodeArray& nodes) override;
  Errno pxReadAllSectors(char* buf) override;
  Errno pxWriteMySector(char* buf) override;
  bool isLocal() const override;
  Errno pxGetDestAddr(NodeAddr* addr);

  // The ballot file of this node.
  static Errno pxFileInit();
  static void pxFileQuorumChange();
  static Errno pxFileReadAllSectors(char* dst);
  static Errno pxFileWriteSector(int nodeNumber, const char* sector);
  static Errno pxReadHandler(RpcContext* ctx, char* data);
  static Errno pxWriteHandler(RpcContext* ctx, char* data);

  int owner;
  bool active = false;

 private:
  ClusterConfiguration* cc_;
  char name_[16];
};

// The answer of the ballot file's owner to a read: its error, or the
// PAXOS_DATA_SIZE bytes copied to buf; a reply of any other length is 22.
Errno paxosReadReply(const ZvcReply& r, NodeAddr owner, char* buf);

// The quorum nodes' node numbers of the local cluster, ascending; 22 when
// there are more than PAXOS_VOTERS.
Errno getDiskQuorumNodes(ClusterConfiguration* cc, int32_t out[PAXOS_VOTERS], int* n);
