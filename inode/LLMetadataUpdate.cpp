// Service 5 ("ll"): the manager's changes of a system file's inode and
// pointer tree sent to every node that has the file system mounted, and
// applied there to the node's cached copy.
//
// Lock order (as the file's): the update lock, then indCacheMutex, then
// one descriptor's lock; rangeLockMutex only after indCacheMutex is
// released.

#include <cstring>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "bufmgr/Buffer.h"
#include "disk/Buffer.h"
#include "fs/inodcksm.h"
#include "logger/ErrorLog.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"

namespace {

constexpr ZvcMsgTable<LL_NTYPES> llMsgTable = zvcMsgTable<LL_NTYPES>({
    ZVC_MSG(llMsgIndBlockUpdate, LLOpenFile::mhMetadataUpdate, 0),
    ZVC_MSG(llMsgInodeStatUpdate, LLOpenFile::mhMetadataUpdate, 0),
    ZVC_MSG(llMsgFailureUpdate, LLOpenFile::mhMetadataUpdate, 0),
    ZVC_MSG(llMsgLockRangeOrSet, LLOpenFile::mhLockRangeOrSet, 0),
    ZVC_MSG(llMsgQueryLlLock, LLOpenFile::mhQueryLlLock, 0),
    ZVC_MSG(llMsgCopyInodeBlock, LLOpenFile::mhSnapshotUpdate, 0),
    ZVC_MSG(llMsgCheckInodeAddr, LLOpenFile::mhSnapshotUpdate, 0),
});

Errno replySuccess(RpcContext* ctx) {
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

LLPeer peerOf(const RpcContext* ctx) {
  LLPeer p;
  p.swap = ctx->nodeChar.swap.load() != 0;
  p.version = ctx->nodeChar.version.load();
  p.clusterIndex = ctx->nodeChar.clusterIndex.load();
  return p;
}

NodeAddr myAddrOf(StripeGroup* sg) {
  ClusterConfiguration* cc = sg->clusterCfg();
  return cc != nullptr ? NodeAddr(cc->myAddr) : NodeAddr(myNodeAddr);
}

// The update comes from the file system's manager, in the life in which it
// sent it.
bool fromCurrentManager(StripeGroup* sg, const NodeIncarnation& sender) {
  ClusterConfiguration* cc = sg->clusterCfg();
  if (cc != nullptr && sender.hasFailed(cc)) return false;
  return sender.addr == sg->knownManager();
}

bool replicasFit(const RepDiskAddr& a) {
  return a.broken <= 1 && a.nReplicas <= MAX_REPLICAS && (a.broken == 0 || a.nReplicas == 0);
}

char* pointersOf(indBlockDesc* d) { return d->bufferP->getDataP() + IndirectBlockHeaderLen; }

}  // namespace

Errno LLOpenFile::Init() { return zvcRegisterService(LL_SERVICE, LL_VERSION, llMsgTable); }

Errno LLOpenFile::mhMetadataUpdate(RpcContext* ctx, char* msg) {
  const uint8_t type = ctx->hdr.msg_type;
  const int len = int(ctx->hdr.msg_len);
  const LLPeer peer = peerOf(ctx);
  // Lengths first: a malformed message is refused whoever sent it.
  if (llCheckMsgLength(type, msg, len, peer) != E_OK)
    return zvcRefuse(ctx, "system file update whose length does not match its counts");
  DiskUID uid;
  memcpy(uid.words, msg, sizeof uid.words);
  StripeGroup* sg = nullptr;
  // A file system not known here has no cache to update.
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) != E_OK || sg == nullptr)
    return replySuccess(ctx);
  Errno rc = E_OK;
  if (!fromCurrentManager(sg, ctx->incarnation)) {
    // A manager that lost its role while its message travelled: nothing
    // of it is applied.
    zvcRefuse(ctx, "system file update from a node that is not the file system's manager", E_OK);
  } else {
    uint32_t updateFlags = 0;
    if (llImportMsg(type, msg, len, peer, &updateFlags) != E_OK) {
      rc = zvcRefuse(ctx, "system file update whose length does not match its counts");
    } else {
      const auto* hdr = reinterpret_cast<const LLMsgHdr*>(msg);
      LLOpenFile* f = InodeToOpenFile(sg, int32_t(hdr->inodeNum), int32_t(hdr->snapId), 0);
      if (f != nullptr) {
        switch (type) {
          case llMsgIndBlockUpdate:
            rc = f->indBlockUpdate(ctx->incarnation, reinterpret_cast<LLMsgIndBlockUpdate*>(msg));
            break;
          case llMsgInodeStatUpdate:
            rc = f->inodeStatUpdate(ctx->incarnation, reinterpret_cast<LLMsgInodeStatUpdate*>(msg));
            break;
          case llMsgFailureUpdate: {
            const auto* m = reinterpret_cast<const LLMsgFailureUpdate*>(msg);
            const char* image = msg + sizeof(LLMsgFailureUpdate);
            const auto* updates = reinterpret_cast<const LLAddrUpdate*>(image + m->inodeLength);
            rc = f->failureUpdate(ctx->incarnation, m, image, updates, updateFlags);
            break;
          }
          default:
            rc = E_INVAL;
        }
        if (rc != E_OK) rc = zvcRefuse(ctx, "system file update naming pointers the file lacks", rc);
      }
    }
  }
  sg->EndUse();
  return rc == E_OK ? replySuccess(ctx) : rc;
}

Errno LLOpenFile::indBlockUpdate(const NodeIncarnation& sender, const LLMsgIndBlockUpdate* msg) {
  if (!fromCurrentManager(sgP, sender)) return E_OK;
  const int n = int(msg->nEntries);
  const LLAddrUpdate* entries = msg->entries;
  const bool self = sender.addr == myAddrOf(sgP);
  updateLockAcquire();
  indCacheMutex.acquire();
  Errno rc = E_OK;
  const int L = level();
  if (!self && int64_t(msg->indirectionLevel) != L) {
    // The tree changed height: its inode holds the new root.
    hdr()->nFullBlocks.set(uint64_t(msg->nFullBlocks));
    rc = rereadInode();
    if (rc == E_OK) {
      initIndCache();
    } else {
      sgP->SGPanic(__FILE__, __LINE__, rc, rc, 0);
    }
    indCacheMutex.release();
    updateLockRelease();
    return E_OK;
  }
  const int lev = msg->indLevel;
  const IndGeometry g = geometry();
  bool fits = lev >= INDLEV_LEAF && lev <= L && msg->indIndex >= 0 && msg->indIndex < g.nodesAt(lev);
  const int fanout = fits ? g.indFanout(lev) : 0;
  for (int i = 0; fits && i < n; i++)
    fits = entries[i].slot < uint32_t(fanout) && replicasFit(entries[i].addr);
  if (!fits) {
    indCacheMutex.release();
    updateLockRelease();
    return E_INVAL;
  }
  if (!self) {
    hdr()->nFullBlocks.set(uint64_t(msg->nFullBlocks));
    indBlockDesc* d = nullptr;
    if (getIndirectDescriptor(lev, msg->indIndex, 0, &d, nullptr) == E_OK) {
      if (d->lk.status == lkValid && d->bufferP != nullptr) {
        const int replicas = lev == INDLEV_LEAF ? dataReplicas : metaReplicas;
        for (int i = 0; i < n; i++)
          entries[i].addr.putIntoArray(pointersOf(d), int(entries[i].slot), replicas, addrWidth());
      }
      releaseDesc(d);
    }
  }
  if (lev != INDLEV_LEAF) {
    for (int i = 0; i < n; i++) {
      indBlockDesc* c = nullptr;
      int64_t child;
      if (__builtin_mul_overflow(msg->indIndex, int64_t(fanout), &child) ||
          __builtin_add_overflow(child, int64_t(entries[i].slot), &child))
        continue;
      if (getIndirectDescriptor(lev - 1, child, 0, &c, nullptr) != E_OK) continue;
      static_cast<RepDiskAddr&>(c->assignedIndDA) = entries[i].addr;
      c->assignedIndDA.nSubblocks =
          uint8_t(entries[i].addr.isOK() ? sgDescP->subblocksPerIndBlock : 0);
      releaseDesc(c);
    }
    indCacheMutex.release();
  } else {
    indCacheMutex.release();
    updateCachedRecAddrsFromPeer(msg->indIndex, n, entries);
  }
  updateLockRelease();
  return rc;
}

Errno LLOpenFile::rereadInode() {
  int32_t inodeSize = sgDescP->inodeSize;
  if (inodeNum == INODENUM_INODE_FILE)
    return sgP->readRepDA(llInode0DA, sgDescP->sectorsPerInode, inodeBufP, 1,
                          Inode::validateInodeCB, &inodeSize);
  return inode0FileP->readRecord(inodeNum, inodeBufP, 0, inodeSize, Inode::validateInodeCB,
                                 &inodeSize, &cachedRec);
}

Errno LLOpenFile::inodeStatUpdate(const NodeIncarnation& sender, const LLMsgInodeStatUpdate* msg) {
  if (!fromCurrentManager(sgP, sender)) return E_OK;
  const unsigned meta = msg->currentMetadataReplicas & 0xFF, data = msg->currentDataReplicas & 0xFF;
  if (meta > MAX_REPLICAS || data > MAX_REPLICAS) return E_INVAL;
  ThMutexHolder h(&indCacheMutex);
  InodeHeaderRec* ih = hdr();
  uint8_t flags = ih->blockCodeFlags & uint8_t(~(InodeFlagExposed | InodeFlagIllReplicated));
  if (msg->statFlags & LLStatExposed) flags |= InodeFlagExposed;
  if (msg->statFlags & LLStatIllReplicated) flags |= InodeFlagIllReplicated;
  ih->blockCodeFlags = flags;
  ih->currentMetadataReplicas = uint8_t(meta);
  ih->currentDataReplicas = uint8_t(data);
  return E_OK;
}

Errno LLOpenFile::failureUpdate(const NodeIncarnation& sender, const LLMsgFailureUpdate* msg,
                                const char* inodeImage, const LLAddrUpdate* updates,
                                uint32_t updateFlags) {
  if (!fromCurrentManager(sgP, sender)) return E_OK;
  // The image replaces the whole cached inode: one of another size, or one
  // whose geometry differs from the file's, is not taken.
  const int32_t inodeSize = sgDescP->inodeSize;
  if (int64_t(msg->inodeLength) != inodeSize) return E_INVAL;
  if (Inode::validateInode(inodeImage, inodeSize) != E_OK) return E_INVAL;
  const auto* in = reinterpret_cast<const InodeHeaderRec*>(inodeImage);
  const int n = int(msg->nUpdates);
  if (in->indirectionLevel() < INDIRECTION_DIRECT || in->indirectionLevel() > INDIRECTION_INDIRECT_MAX ||
      in->blockSizeCode() != hdr()->blockSizeCode() || in->maxDataReplicas != hdr()->maxDataReplicas ||
      in->maxMetadataReplicas != hdr()->maxMetadataReplicas)
    return E_INVAL;
  bool fits = msg->indIndex >= 0;
  for (int i = 0; fits && i < n; i++)
    fits = updates[i].slot < uint32_t(dataBlocksPerIndirectBlock) && replicasFit(updates[i].addr);
  if (!fits) return E_INVAL;
  updateLockAcquire();
  {
    ThMutexHolder h(&indCacheMutex);
    memcpy(inodeP, inodeImage, size_t(inodeSize));
    initIndCache();
  }
  bool rangeHeld;
  {
    ThMutexHolder h(&rangeLockMutex);
    rangeHeld = lockRangeNode != NODE_NONE;
  }
  if (n > 0 && rangeHeld) updateCachedRecAddrsFromPeer(msg->indIndex, n, updates);
  // This node holds a record range lock only while the manager set one on
  // all nodes; unless the sender keeps it, the update ends it here.
  if (rangeHeld && !(updateFlags & LLUpdKeepRangeLock)) {
    ThMutexHolder h(&rangeLockMutex);
    // Its migrating blocks too: readers of them wait for the release.
    LocalUnlock(lockRangeNode, -1, nullptr, 0);
  }
  updateLockRelease();
  return E_OK;
}

Errno LLOpenFile::sendIndBlockUpdate(int64_t blockNum, const RepDiskAddr& addr,
                                     LLMsgIndBlockUpdate* msg) {
  ClusterConfiguration* cc = sgP->clusterCfg();
  // Only the manager's tree is the file's: another node's change (a
  // scratch file of a console command) has no one to tell.
  if (cc == nullptr || sgP->knownManager() != NodeAddr(cc->myAddr)) return E_OK;
  constexpr int Room = StripeGroup::SGMaxMountDests + 1;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[Room]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[Room]);
  if (dests == nullptr || replies == nullptr) return E_NOMEM;
  int n = 0;
  if (sgP->getMountDests(dests.get(), &n) != E_OK) n = 0;
  // Alone, the manager has nothing to tell: its own tree is changed, and a
  // block just placed has no cached record address to re-point.
  if (n == 0) return E_OK;
  if (Errno rc = sync()) return rc;
  msg->hdr.sgId[0] = sgP->id.words[0];
  msg->hdr.sgId[1] = sgP->id.words[1];
  msg->hdr.snapId = uint32_t(snapId);
  msg->hdr.inodeNum = inodeNum;
  msg->nFullBlocks = int64_t(hdr()->nFullBlocks.get());
  msg->indirectionLevel = uint32_t(level());
  msg->nEntries = 1;
  dests[n++] = cc->myAddr;
  Errno result = E_OK;
  auto send = [&] {
    const int failures =
        zvcSendVa(cc, zvcServiceVersion(LL_SERVICE, LL_VERSION), llMsgIndBlockUpdate, n,
                  dests.get(), replies.get(), nullptr, int(sizeof *msg), msg, -1);
    // Nodes that failed meanwhile need no update.
    if (failures / 65536 > 0 && result == E_OK) {
      Errno first = E_OK;
      for (int i = 0; i < n && first == E_OK; i++)
        if (replies[i].status != zvc_success && replies[i].status != zvc_node_failed)
          first = replies[i].error != E_OK ? replies[i].error : Errno(E_IO);
      sgP->SGPanic(__FILE__, __LINE__, first, first, 0);
      result = E_PANIC;
    }
    zvcFreeReplyData(n, replies.get());
  };
  // A new or moved indirect block first, so that the level-1 change finds
  // its block where the receivers look.
  if (msg->indLevel != -1) send();
  msg->indLevel = INDLEV_LEAF;
  msg->indIndex = blockNum / dataBlocksPerIndirectBlock;
  msg->entries[0] = {uint32_t(blockNum % dataBlocksPerIndirectBlock), addr};
  send();
  return result;
}
