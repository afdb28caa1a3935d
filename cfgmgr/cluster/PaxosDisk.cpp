// Tiebreaker disks and ballot files, and the ballot file's service on its
// owner: remote reads and writes arrive on receive workers and meet the
// local election under "PXFileIOMutex".

#include "cfgmgr/cluster/PaxosDisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"

namespace {

// One transfer of n sectors of the disk's Paxos area from sector index,
// through the set's buffer b.
Errno paxosTransfer(Disk* d, Buffer* b, DiskOperation op, int index, int n, char* data) {
  if (b == nullptr) return E_NOMEM;
  if (op == DiskWrite) memcpy(b->getDataP(), data, size_t(n) * PAXOS_SECTOR_SIZE);
  const Errno rc =
      d->doIO(op, d->firstPaxosSector + index, n, b, nullptr, nullptr, 0, QueueHighPriority, 0, 1);
  // The caller's data is filled only after a successful read; on an error it keeps its old bytes.
  if (rc == E_OK && op == DiskRead) memcpy(data, b->getDataP(), size_t(n) * PAXOS_SECTOR_SIZE);
  return rc;
}

// Guards the three variables below once pxFileInit has run. pxData mirrors the ballot file sector
// by sector and may be used only while pxDataValid is true.
PxFileIOMutex pxFileIOMutex;
std::string pxFilePath;
char pxData[PAXOS_DATA_SIZE];
bool pxDataValid = false;

HiResTime sendLimit() {
  // A zero or negative sendTimeout becomes 10 seconds, which also keeps a negative one from
  // turning into a huge unsigned value.
  return HiResTime(uint32_t(cfgValues.sendTimeout > 0 ? cfgValues.sendTimeout : 10), 0u);
}

// Short reads and writes set no errno, so callers clear it before such calls to keep a stale value
// from being reported.
Errno errnoOr(Errno fallback) { return errno != 0 ? Errno(errno) : fallback; }

// Fills the cache from the file, creating or mending it; under pxFileIOMutex.
Errno readOrCreateM() {
  int32_t nodes[PAXOS_VOTERS];
  int n = 0;
  if (myClusterCfg == nullptr) return E_INVAL;
  // Takes ccMutex inside pxFileIOMutex, so code that holds ccMutex must not enter here.
  if (Errno rc = getDiskQuorumNodes(myClusterCfg, nodes, &n)) return rc;
  pxDataValid = false;
  PaxosSector s[PAXOS_VOTERS];
  bool changed = false;
  int fd = open(pxFilePath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL makes this fail, rather than overwrite, if the file has appeared since the first
    // open.
    fd = open(pxFilePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errnoOr(E_IO);
    for (PaxosSector& x : s) x = freshPaxosSector();
    changed = true;
  } else if (fd < 0) {
    return errnoOr(E_IO);
  } else {
    char raw[PAXOS_DATA_SIZE];
    errno = 0;
    const ssize_t got = pread(fd, raw, sizeof raw, 0);
    // A file of the wrong length is refused and not mended, as is one with a bad magic below: a
    // fresh sector in place of a damaged one could forget a ballot already given.
    if (got != PAXOS_DATA_SIZE) {
      const Errno rc = got < 0 ? errnoOr(E_IO) : E_INVAL;
      close(fd);
      return rc;
    }
    for (int i = 0; i < PAXOS_VOTERS; i++) {
      s[i] = decodePaxosSector(raw + i * PAXOS_SECTOR_SIZE);
      if (s[i].magic != PAXOS_MAGIC) {
        close(fd);
        return E_INVAL;
      }
      // The sector of a node that left the quorum is free again.
      if (s[i].owned() && std::find(nodes, nodes + n, s[i].nn) == nodes + n) {
        s[i] = freshPaxosSector();
        changed = true;
      }
    }
  }
  // Runs after departed nodes were cleared, so a newcomer can take their place, while nodes
  // already present keep slot and ballot. If the file holds nodes 1, 2, 3 and the quorum becomes
  // 1, 3, 4, node 4 gets the second sector.
  for (int k = 0; k < n; k++) {
    bool has = false;
    for (const PaxosSector& x : s) has = has || x.nn == nodes[k];
    if (has) continue;
    int i = 0;
    while (i < PAXOS_VOTERS && s[i].owned()) i++;
    LOGASSERT(i < PAXOS_VOTERS);  // at most PAXOS_VOTERS quorum nodes
    s[i] = freshPaxosSector(nodes[k]);
    changed = true;
  }
  for (int i = 0; i < PAXOS_VOTERS; i++) encodePaxosSector(s[i], pxData + i * PAXOS_SECTOR_SIZE);
  Errno rc = E_OK;
  if (changed) {
    errno = 0;
    const ssize_t put = pwrite(fd, pxData, PAXOS_DATA_SIZE, 0);
    if (put != PAXOS_DATA_SIZE) rc = put < 0 ? errnoOr(E_IO) : E_INVAL;
    else if (fsync(fd) != 0) rc = errnoOr(E_IO);
  }
  close(fd);
  // The cache counts only when the file is known to hold the same bytes. After a failed write or
  // fsync the next call reads the file again.
  pxDataValid = rc == E_OK;
  return rc;
}

Errno validM() { return pxDataValid ? E_OK : readOrCreateM(); }

}  // namespace

Errno getDiskQuorumNodes(ClusterConfiguration* cc, int32_t out[PAXOS_VOTERS], int* n) {
  ThMutexHolder h(&cc->ccMutex);
  *n = 0;
  for (NodeInfo* ni = cc->nodeList; ni != nullptr; ni = ni->next) {
    if (!ni->local || !ni->quorum || ni->newNode) continue;
    // Tested before the store, so out is never overrun; too many quorum nodes is an error, not a
    // cut list.
    if (*n == PAXOS_VOTERS) return E_INVAL;
    out[(*n)++] = ni->nodeNumber;
  }
  // Makes the result independent of the order of the node list.
  std::sort(out, out + *n);
  return E_OK;
}

Errno paxosReadReply(const ZvcReply& r, NodeAddr owner, char* buf) {
  // A failed send that carries no error code becomes E_NODE_FAILED, so a failure is never returned
  // as E_OK.
  if (r.status != zvc_success) return r.error != 0 ? r.error : E_NODE_FAILED;
  // The owner's answer is input: a reply of another size is refused.
  if (r.replyLen != PAXOS_DATA_SIZE || r.replyP == nullptr)
    return zvcRefuseReply(owner, GL_SERVICE, GroupLeaderPaxosRead, "ballot file of a bad length",
                          r.replyLen);
  memcpy(buf, r.replyP, PAXOS_DATA_SIZE);
  return E_OK;
}

// ---- PaxosDisk

Errno PaxosDisk::pxGetMySector(PaxosSector** out, char* buf) {
  // The disk is read only while the sector's place is unknown; otherwise buf stays untouched. *out
  // points into this object, so changes made through it are what pxMarshalMySector later encodes.
  if (myIndex == -1)
    if (Errno rc = pxReadAllSectors(buf)) return rc;
  *out = &mySector;
  return E_OK;
}

Errno PaxosDisk::pxFindMySector(const char* buf) {
  for (int i = 0; i < PAXOS_VOTERS; i++) {
    const PaxosSector s = decodePaxosSector(buf + i * PAXOS_SECTOR_SIZE);
    if (s.nn != MyNodeNumber) continue;
    mySector = s;
    // With a bad magic myIndex ends as -1, so writes are refused and pxGetMySector reads again,
    // although mySector already holds the bad copy.
    if (s.magic != PAXOS_MAGIC) break;
    myIndex = i;
    return E_OK;
  }
  myIndex = -1;
  return E_INVAL;
}

void PaxosDisk::pxMarshalMySector(char* buf) const {
  LOGASSERT(myIndex >= 0 && myIndex < PAXOS_VOTERS);
  encodePaxosSector(mySector, buf);
}

// ---- PaxosDiskDisk

PaxosDiskDisk::PaxosDiskDisk(const char* name, Buffer* io, Errno* err)
    : PaxosDisk(KindDisk), io_(io) {
  snprintf(name_, sizeof name_, "%s", name);
  *err = E_OK;
  disk_ = new Disk(name, "file", PAXOS_SECTOR_SIZE, nullptr, -1, 1, err, FT_QLD);
  if (disk_ == nullptr) *err = E_NOMEM;
  if (*err != E_OK) {
    // A null disk_ is how the destructor knows that there is nothing to close.
    delete disk_;
    disk_ = nullptr;
  }
}

PaxosDiskDisk::~PaxosDiskDisk() {
  if (disk_ == nullptr) return;
  pxClose();
  delete disk_;
}

Errno PaxosDiskDisk::pxOpen(unsigned) {
  if (disk_->isOnline()) return E_OK;
  const Errno rc =
      io_ == nullptr ? Errno(E_NOMEM) : disk_->devOpen(nullptr, DevOpenLocalOnly | DevOpenQuiet, io_);
  if (paxosTraceOn()) _XTrace(TRC_PAXOS, "pxOpen: disk %s fenceName '' err %d", name_, rc);
  return rc;
}

void PaxosDiskDisk::pxClose() {
  if (disk_->isOnline()) disk_->devClose(0, E_OK);
}

Errno PaxosDiskDisk::pxReadAllSectors(char* buf) {
  if (!disk_->isOnline()) return E_DISK_STOPPED;
  // A Paxos area of another size was not made for this election.
  if (disk_->nPaxosSectors != PAXOS_VOTERS) return E_INVAL;
  if (Errno rc = paxosTransfer(disk_, io_, DiskRead, 0, PAXOS_VOTERS, buf)) return rc;
  return pxFindMySector(buf);
}

Errno PaxosDiskDisk::pxWriteMySector(char* buf) {
  if (!disk_->isOnline()) return E_DISK_STOPPED;
  if (myIndex < 0) return E_INVAL;
  // buf now holds the encoded sector and must keep it: the check at the end compares it with what
  // the disk gives back, which is why that read goes to a separate array.
  pxMarshalMySector(buf);
  if (Errno rc = paxosTransfer(disk_, io_, DiskWrite, myIndex, 1, buf)) return rc;
  // A write the disk lost or tore must not count towards a quorum: another
  // node reading this disk would not see the ballot.
  char back[PAXOS_DATA_SIZE];
  if (Errno rc = paxosTransfer(disk_, io_, DiskRead, 0, PAXOS_VOTERS, back)) return rc;
  return memcmp(back + myIndex * PAXOS_SECTOR_SIZE, buf, PAXOS_SECTOR_SIZE) == 0 ? E_OK : E_IO;
}

// ---- PaxosDiskFile

PaxosDiskFile::PaxosDiskFile(ClusterConfiguration* cc, int nodeNumber, Errno* err)
    : PaxosDisk(KindFile), owner(nodeNumber), cc_(cc) {
  snprintf(name_, sizeof name_, "Node%d", nodeNumber);
  *err = E_OK;
}

bool PaxosDiskFile::isLocal() const { return owner == MyNodeNumber; }

void PaxosDiskFile::setActive(const NodeArray& nodes) {
  // Stays false unless one of the addresses resolves to the owner's number; a failed lookup counts
  // as no match.
  active = false;
  for (int i = 0; i < nodes.count && !active; i++) {
    int n = -1;
    if (cc_->getNodeNo(nodes.addrAt(i), &n, false) == E_OK && n == owner) active = true;
  }
}

Errno PaxosDiskFile::pxGetDestAddr(NodeAddr* addr) {
  if (Errno rc = cc_->getNodeAddr(owner, addr, false)) return rc;
  // A leader goes by the node's status; other nodes go by what setActive last found. Either way an
  // unreachable owner fails here, without a send.
  const bool ok = cc_->iAmGroupLeader ? cc_->getNodeStatus(*addr) == NodeUp : active;
  return ok ? E_OK : E_NODE_FAILED;
}

Errno PaxosDiskFile::pxReadAllSectors(char* buf) {
  Errno rc;
  // The owner reads its own file through the cache; other nodes ask it by RPC. Both ways end by
  // locating this node's sector in buf.
  if (isLocal()) {
    rc = pxFileReadAllSectors(buf);
  } else {
    NodeAddr dest;
    if ((rc = pxGetDestAddr(&dest)) != E_OK) return rc;
    HiResTime limit = sendLimit();
    ZvcReply r;
    zvcSendVa(cc_, zvcServiceVersion(GL_SERVICE, 1), GroupLeaderPaxosRead, 1, &dest, &r, &limit,
              -1);
    // paxosReadReply copies the data into buf, so the reply can be freed right after.
    rc = paxosReadReply(r, dest, buf);
    zvcFreeReplyData(1, &r);
  }
  return rc != E_OK ? rc : pxFindMySector(buf);
}

Errno PaxosDiskFile::pxWriteMySector(char* buf) {
  // An earlier read must have found the sector; without one there is no valid mySector to write.
  if (myIndex < 0) return E_INVAL;
  pxMarshalMySector(buf);
  if (isLocal()) return pxFileWriteSector(MyNodeNumber, buf);
  NodeAddr dest;
  if (Errno rc = pxGetDestAddr(&dest)) return rc;
  HiResTime limit = sendLimit();
  ZvcReply r;
  // The body is the node number in 4 bytes and then the sector, as pxWriteHandler takes it apart.
  char node[4];
  wr32(node, uint32_t(MyNodeNumber));
  zvcSendVa(cc_, zvcServiceVersion(GL_SERVICE, 1), GroupLeaderPaxosWrite, 1, &dest, &r, &limit,
            4, node, PAXOS_SECTOR_SIZE, buf, -1);
  const Errno rc = r.status == zvc_success ? Errno(E_OK) : (r.error != 0 ? r.error : E_NODE_FAILED);
  zvcFreeReplyData(1, &r);
  return rc;
}

// ---- the ballot file

Errno PaxosDiskFile::pxFileInit() {
  // Has to run before the other ballot file calls, since they lock this mutex and open pxFilePath.
  pxFileIOMutex.init(MutexNamePXFileIO);
  pxFilePath = sysPaths().gen("BallotFile");
  pxDataValid = false;
  return E_OK;
}

void PaxosDiskFile::pxFileQuorumChange() {
  ThMutexHolder h(&pxFileIOMutex);
  // The file itself is left alone here; the next read or write fits its sectors to the new quorum
  // through readOrCreateM.
  pxDataValid = false;
}

Errno PaxosDiskFile::pxFileReadAllSectors(char* dst) {
  ThMutexHolder h(&pxFileIOMutex);
  if (Errno rc = validM()) return rc;
  memcpy(dst, pxData, PAXOS_DATA_SIZE);
  return E_OK;
}

Errno PaxosDiskFile::pxFileWriteSector(int nodeNumber, const char* sector) {
  ThMutexHolder h(&pxFileIOMutex);
  if (Errno rc = validM()) return rc;
  int index = 0;
  while (index < PAXOS_VOTERS &&
         decodePaxosSector(pxData + index * PAXOS_SECTOR_SIZE).nn != nodeNumber)
    index++;
  // This code tells pxWriteHandler that the node has no sector here, which it answers with a
  // refresh and one more try.
  if (index == PAXOS_VOTERS) return E_CONFIG_INVALID;
  // The writer may not give its sector away or claim another's.
  if (decodePaxosSector(sector).nn != nodeNumber) return E_INVAL;
  Errno rc = E_OK;
  const int fd = open(pxFilePath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    rc = errnoOr(E_IO);
  } else {
    errno = 0;
    // The cache is changed ahead of the file, but under the mutex, and it is invalidated below if
    // the write fails, so no reader gets a ballot that was not stored.
    memcpy(pxData + index * PAXOS_SECTOR_SIZE, sector, PAXOS_SECTOR_SIZE);
    const ssize_t put = pwrite(fd, sector, PAXOS_SECTOR_SIZE, off_t(index) * PAXOS_SECTOR_SIZE);
    if (put != PAXOS_SECTOR_SIZE) rc = put < 0 ? errnoOr(E_IO) : E_INVAL;
    else if (fsync(fd) != 0) rc = errnoOr(E_IO);
    close(fd);
  }
  if (rc != E_OK) pxDataValid = false;
  return rc;
}

Errno PaxosDiskFile::pxReadHandler(RpcContext* ctx, char*) {
  char data[PAXOS_DATA_SIZE];
  if (Errno rc = pxFileReadAllSectors(data)) return rc;
  zvcSendReplyVa(ctx, nullptr, PAXOS_DATA_SIZE, data, -1);
  return E_OK;
}

Errno PaxosDiskFile::pxWriteHandler(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (data == nullptr || ctx->hdr.msg_len < 4 + uint32_t(PAXOS_SECTOR_SIZE))
    return zvcRefuse(ctx, "short ballot sector");
  const int node = int32_t(sw32(rd32(data), ctx->nodeChar.swap != 0));
  // A node writes its own sector only: the number its body names is the
  // sender's own, as the node list has it.
  if (cc == nullptr || !cc->isLocal()) return zvcRefuse(ctx, "ballot sector of another cluster");
  int senderNumber = -1;
  if (cc->getNodeNo(ctx->hdr.sender_addr, &senderNumber, false) != E_OK || senderNumber != node)
    return zvcRefuse(ctx, "ballot sector of a node other than the sender");
  // A stored sector without the magic would make the whole file unreadable.
  if (decodePaxosSector(data + 4).magic != PAXOS_MAGIC)
    return zvcRefuse(ctx, "ballot sector with a wrong magic");
  Errno rc = pxFileWriteSector(node, data + 4);
  if (rc == E_CONFIG_INVALID) {
    // A node this one does not know yet: the node list first.
    cc->refresh_clustfile(1);
    // Needed after the refresh: with a valid cache the second try would search the same sectors
    // and fail again.
    pxFileQuorumChange();
    rc = pxFileWriteSector(node, data + 4);
  }
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}
