// New data-block addresses of a node that is not a file's metanode: the
// queue shipped to the metanode in batches, and the metanode's merge of a
// batch into its inode and indirect blocks.
//
// Entries go dirty -> sent (merged at the metanode, with its flush version
// before the merge) -> synced (the metanode flushed since) -> dropped.

#include <new>

#include "classes/basic/LogAssert.h"
#include "inode/FileMetadata.h"
#include "log/LogFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

Errno (*metanodeUpdateAddrs)(OpenFile* f, NodeAddr metanode, const MnodeAddrsRequest& req,
                             const IndirectUpdate* entries, int n, MnodeMergeReply* reply) = nullptr;

namespace {

constexpr uint8_t EntryDirty = 0, EntrySent = 1, EntrySynced = 2;
// The format from which a sorted run of full blocks is applied as a batch.
constexpr int32_t BatchFmtVersion = 802;

struct QueueCounts {
  int dirty = 0;
  int dirtyInRange = 0;
  int sent = 0;
  int sentInRange = 0;
};

// The queue counted over blocks first to last; sent entries that the
// metanode's flush version has passed become synced. The chain mutex held.
QueueCounts scanQueue(FileMetadata& m, uint64_t flushVersion, int64_t first, int64_t last) {
  QueueCounts c;
  for (IndirectUpdateBatch* b = m.indirectUpdateChainP; b != nullptr; b = b->next)
    for (int i = 0; i < b->nEntries && i < IndirectUpdatesPerBatch; i++) {
      IndirectUpdate& e = b->entries[i];
      const bool in = e.blockNum >= first && e.blockNum <= last;
      if (e.state == EntryDirty) {
        c.dirty++;
        if (in) c.dirtyInRange++;
      } else if (e.state == EntrySent) {
        if (e.version >= flushVersion) {
          c.sent++;
          if (in) c.sentInRange++;
        } else {
          e.state = EntrySynced;
        }
      }
    }
  return c;
}

// The first n dirty entries, in queue order, into out; the number copied.
int copyDirty(FileMetadata& m, IndirectUpdate* out, int n) {
  int k = 0;
  for (IndirectUpdateBatch* b = m.indirectUpdateChainP; b != nullptr && k < n; b = b->next)
    for (int i = 0; i < b->nEntries && i < IndirectUpdatesPerBatch && k < n; i++)
      if (b->entries[i].state == EntryDirty) out[k++] = b->entries[i];
  return k;
}

// The first n dirty entries marked sent with the metanode's version.
void markSent(FileMetadata& m, int n, uint64_t version) {
  int k = 0;
  for (IndirectUpdateBatch* b = m.indirectUpdateChainP; b != nullptr && k < n; b = b->next)
    for (int i = 0; i < b->nEntries && i < IndirectUpdatesPerBatch && k < n; i++) {
      IndirectUpdate& e = b->entries[i];
      if (e.state != EntryDirty) continue;
      e.state = EntrySent;
      e.version = version;
      k++;
      if (m.dirtyIndirectUpdates > 0) m.dirtyIndirectUpdates--;
    }
}

uint64_t flushVersionOf(OpenFile* f) {
  ThMutexHolder h(&f->objMutex);
  return f->metadata.flushVersion;
}

// The log holds the file's allocations up to lsn; the chain mutex is given
// up while it is forced.
Errno forceAllocations(FileMetadata& m, int64_t lsn) {
  LogFile* lf = m.stripeGroup() != nullptr ? m.stripeGroup()->lfP : nullptr;
  if (lsn <= 0 || lf == nullptr) return E_OK;
  m.indirectUpdateChainMutex.release();
  Errno rc;
  {
    ThMutexHolder h(&lf->mutex);
    rc = lf->forceHaveLock(lsn);
  }
  m.indirectUpdateChainMutex.acquire();
  return rc;
}

}  // namespace

Errno FileMetadata::mnUpdateSomeDataBlockDiskAddrs(int64_t start, int64_t end, uint32_t flags) {
  OpenFile* f = ofP;
  if (dataBytesPerFileBlock <= 0) return E_OK;
  const int64_t first = start / dataBytesPerFileBlock;
  const int64_t last = end / dataBytesPerFileBlock;
  IndirectUpdate* recs = nullptr;
  Errno rc = E_OK;
  int refusals = 0;
  indirectUpdateChainMutex.acquire();
  for (;;) {
    delete[] recs;
    recs = nullptr;
    const QueueCounts c = scanQueue(*this, flushVersionOf(f), first, last);
    const int n = c.dirty < MaxIndirectUpdatesPerMessage ? c.dirty : MaxIndirectUpdatesPerMessage;
    const bool send = c.dirtyInRange > 0 || ((flags & ShipSentInRange) && c.sentInRange > 0) ||
                      (flags & ShipAlways) || ((flags & ShipAllUnsynced) && n + c.sent > 0);
    if (!send) break;
    if (n > 0) {
      // The allocations are in the log before any node can point at them.
      if ((rc = forceAllocations(*this, f->lastAllocLsn)) != E_OK) break;
      recs = new (std::nothrow) IndirectUpdate[size_t(n)];
      if (recs == nullptr) {
        rc = E_NOMEM;
        break;
      }
      const int copied = copyDirty(*this, recs, n);
      LOGASSERT(copied == n);
    }
    f->objMutex.acquire();
    const bool becameMetanode = f->mnodeStatusIs(ACTIVE_MN) != 0;
    const NodeAddr mn = f->mnodeLk.trustedMnodeAddr();
    f->objMutex.release();
    if (becameMetanode) break;
    if (panicked()) {
      rc = E_PANIC;
      break;
    }
    MnodeAddrsRequest req{};
    {
      AVPHolder avp;
      req.fileSize = inode.fileSize;
      req.lastBlockSubblocks = inode.lastBlockSubblocks;
    }
    req.rangeStart = start;
    req.rangeEnd = end;
    req.flags = flags;
    MnodeMergeReply reply{};
    rc = metanodeUpdateAddrs != nullptr ? metanodeUpdateAddrs(f, mn, req, recs, n, &reply)
                                        : Errno(E_NOT_METANODE);
    if (rc == E_NOT_METANODE) {
      delete[] recs;
      recs = nullptr;
      indirectUpdateChainMutex.release();
      rc = ++refusals > MaxMetanodeRefusals ? Errno(E_NOT_METANODE) : f->mnodeLk.tryToBecomeMnode(lmWW, 0);
      indirectUpdateChainMutex.acquire();
      if (rc != E_OK) break;
      continue;
    }
    f->objMutex.acquire();
    f->mnodeLk.sawOtherMnode = 0;
    if (rc == E_OK) flushVersion = reply.flushVersionAfter;
    f->objMutex.release();
    if (rc != E_OK) break;
    {
      AVPHolder avp;
      synchedFileSize = reply.synchedFileSize;
    }
    markSent(*this, n, reply.flushVersionBefore);
    if (c.dirty <= n) break;
  }
  delete[] recs;
  cleanIndirectUpdates();
  indirectUpdateChainMutex.release();
  return rc;
}

Errno FileMetadata::mhUpdateDataBlockDiskAddrs(int64_t senderSize, int senderLastSubblocks, uint32_t flags,
                                               IndirectUpdate* const* sorted, int n, bool batchOK) {
  OpenFile* f = ofP;
  StripeGroup* sg = stripeGroup();
  LOGASSERT(f->mnodeStatusIs(ACTIVE_MN));
  // A cached file whose inode this node has not read is served as by no
  // metanode: the sender asks again.
  if (!f->isInodeValid()) return E_NOT_METANODE;
  if (sg == nullptr || dataBytesPerFileBlock <= 0 || n < 0) return E_INVAL;
  // The most blocks a tree of this file's shape can reach.
  IndGeometry widest = geometry();
  widest.level = INDIRECTION_INDIRECT_MAX - 2;
  const int64_t reach = widest.capacity();
  if (senderSize < 0 || (senderSize > 0 && (senderSize - 1) / dataBytesPerFileBlock >= reach)) return E_INVAL;
  if (senderLastSubblocks < 0 || senderLastSubblocks > subblocksPerFileBlock) return E_INVAL;
  int64_t cachedSize;
  {
    AVPHolder avp;
    cachedSize = inode.fileSize;
  }
  const int64_t size = senderSize > cachedSize ? senderSize : cachedSize;
  const int64_t lastBlock = size > 0 ? (size - 1) / dataBytesPerFileBlock : -1;
  // The block that may be a fragment once the size is raised.
  const int64_t fragmentAt = senderSize > cachedSize ? lastBlock : lastDataBlock.load();
  // Every record a block of the file: a full block, or the last block's
  // fragment; checked before anything changes.
  for (int i = 0; i < n; i++) {
    const IndirectUpdate& u = *sorted[i];
    const fsDiskAddr& a = u.newDiskAddr;
    if (u.blockNum < 0 || u.blockNum > lastBlock || a.broken > 1 || a.nReplicas > MAX_REPLICAS ||
        a.nReplicas > inode.maxDataReplicas || a.nSubblocks > subblocksPerFileBlock)
      return E_INVAL;
    if (a.isALLOC() && a.nSubblocks != subblocksPerFileBlock && (u.blockNum != fragmentAt || a.nSubblocks == 0))
      return E_INVAL;
  }
  if (!isSnapshotFile() && inodeCopyDue())
    if (Errno rc = verifyInodeWasCopied()) return rc;
  if (senderSize > cachedSize) {
    if (Errno rc = raiseSizeAsMetanode(senderSize)) return rc;
    if (inode.lastBlockSubblocks != senderLastSubblocks) {
      inode.lastBlockSubblocks = uint8_t(senderLastSubblocks);
      setInodeDirtyAndVerify(0);
    }
    // What the kernel side keeps of the file's size is stale now.
    (void)kxUpdateOSNode(f, 0);
  }
  // The tree reaches every record's block before any is applied.
  if (n > 0 && needIndirectionLevelIncrease(sorted[n - 1]->blockNum))
    if (Errno rc = intendModifyIndirect(sorted[n - 1]->blockNum, 1)) return rc;
  const int64_t fragmentBlock =
      inode.lastBlockSubblocks % subblocksPerFileBlock != 0 ? lastDataBlock.load() : INT64_MAX;
  int batchEnd = -1;  // the records up to it go through the batch path
  if (sg->sgDesc.curFmtVersion >= BatchFmtVersion && batchOK && n >= 1 &&
      inode.indirectionLevel() >= INDIRECTION_INDIRECT)
    batchEnd = sorted[n - 1]->blockNum >= fragmentBlock ? n - 2 : n - 1;
  for (int next = 0; next <= batchEnd;)
    if (Errno rc = updateDataBlockDiskAddrBatch(sorted, &next, batchEnd)) return rc;
  for (int i = batchEnd + 1; i < n; i++) {
    const int before = inode.lastBlockSubblocks;
    if (Errno rc = updateDataBlockDiskAddr(sorted[i]->blockNum, nullptr, sorted[i]->newDiskAddr, UDA_AS_MNODE,
                                           nullptr))
      return rc;
    const int now = inode.lastBlockSubblocks;
    if (now == before) continue;
    if (!(before == 0 && now == subblocksPerFileBlock)) fragmentChanged = 1;
    fragmentSubblocks = int16_t(now);
  }
  if (flags & (ShipSentInRange | ShipAlways)) {
    if (fileInodeCalls.flushFile == nullptr) return E_OK;
    return fileInodeCalls.flushFile(f, FF_DATA | FF_INODE | FF_FLAG_HELD);
  }
  return E_OK;
}
