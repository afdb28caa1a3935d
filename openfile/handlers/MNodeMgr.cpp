// Service 7, the metanode service (MNodeMgr.h): its registration, the
// sender of a node's inode changes and the metanode's handler that merges
// and writes them.

#include "openfile/handlers/MNodeMgr.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/DiskUID.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "inode/FileMetadata.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FileKey.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"

namespace {

Errno mhPutInode(RpcContext* ctx, char* msg);
Errno mhUpdateDataBlockDiskAddrs(RpcContext* ctx, char* msg);

constexpr ZvcMsgTable<MN_NTYPES> mnodeMsgTable = zvcMsgTable<MN_NTYPES>({
    ZVC_MSG(mnMsgGetInode, nullptr, 0),
    ZVC_MSG(mnMsgPutInode, mhPutInode, 0),
    ZVC_MSG(mnMsgGetIndBlock, nullptr, 0),
    ZVC_MSG(mnMsgUpdateDataBlockDiskAddrs, mhUpdateDataBlockDiskAddrs, 0),
});
static_assert(MnodeMaxUpdatesPerMessage == MaxIndirectUpdatesPerMessage);

constexpr int PutInodeBytes = FileKeyBytes + MnodeInodeImageBytes;

// A file served as its metanode: a use of its file system, a hold of its
// object and the role's local hold on its metanode lock object (a merge
// would otherwise find this node no metanode part way; the inode write
// asserts the role).
struct ServedFile {
  StripeGroup* sg = nullptr;
  OpenFile* f = nullptr;
  LockModeEnum held = lmNL;
};

void releaseServed(ServedFile* s) {
  if (s->f != nullptr) {
    if (s->held != lmNL) s->f->mnodeLk.unlock_vorle(s->f, s->held);
    s->f->objMutex.acquire();
    s->f->cacheObjReleM();
  }
  if (s->sg != nullptr) s->sg->EndUse();
  *s = ServedFile{};
}

// The file of key, cached here and this node its metanode (or taking the
// role over), served. 235 when this node is not its metanode or does not
// cache it; 666 after a panic. Nothing is held after an error.
Errno lockMnodeByKey(const FileKey& key, ServedFile* out) {
  DiskUID uid;
  uid.words[0] = key.fsId[0];
  uid.words[1] = key.fsId[1];
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) != E_OK || sg == nullptr)
    return E_NOT_METANODE;
  // Where the file system is in use here without a mount (a command's
  // open), its cached files are served the same.
  out->sg = sg;
  if (sg->isPanicked()) {
    releaseServed(out);
    return E_PANIC;
  }
  SharedHashTab* files = SharedHashTab::ofClass(ocFile);
  CacheObj* o = nullptr;
  if (files == nullptr || files->lookupAndHold(&o, ObjKey(key), sg, 0) != E_OK) {
    releaseServed(out);
    return E_NOT_METANODE;
  }
  auto* f = static_cast<OpenFile*>(o);
  out->f = f;
  LockModeEnum held = lmNL;
  const Errno rc = f->mnodeLk.lock_vorle_m(f, MnodeRoleHoldMode, &held, MnodeRoleHoldFlags, 0);
  if (rc == E_OK) out->held = held;
  const bool serves = rc == E_OK && f->cached && !f->mnodeStatusIs(NOT_MN);
  f->objMutex.release();
  if (!serves) {
    releaseServed(out);
    return E_NOT_METANODE;
  }
  return E_OK;
}

// With the flush flag held: a take-over under way finished, then this node
// is the active metanode (else 235).
Errno finishTakeover(OpenFile* f) {
  if (f->mnodeStatusIs(BECOMING_MN) && fileInodeCalls.takeOver != nullptr)
    if (Errno rc = fileInodeCalls.takeOver(f, 0)) return rc;
  return f->mnodeStatusIs(ACTIVE_MN) ? Errno(E_OK) : Errno(E_NOT_METANODE);
}

// The flush versions around a handler's work, and the synched size after
// it.
struct AroundVersions {
  uint64_t before = 0;
  uint64_t after = 0;
  int64_t synchedFileSize = 0;
};

// On the file served: a take-over finished, then work(f) between the
// readings of the versions.
template <class Work>
Errno withVersions(OpenFile* f, AroundVersions* v, Work work) {
  FileMetadata& m = f->metadata;
  if (Errno rc = finishTakeover(f)) return rc;
  f->objMutex.acquire();
  v->before = m.flushVersion;
  f->objMutex.release();
  const Errno rc = work(m);
  f->objMutex.acquire();
  v->after = m.flushVersion;
  f->objMutex.release();
  AVPHolder avp;
  v->synchedFileSize = m.synchedFileSize;
  return rc;
}

// The file of key served as its metanode under its flush flag: work(f,
// versions), then the reply that answer(versions) fills (len bytes), or
// the work's error (22 refused as `refusal`).
template <class Work, class Answer>
Errno serveFile(RpcContext* ctx, const FileKey& key, const char* refusal, Work work, Answer answer) {
  ServedFile s;
  Errno rc = lockMnodeByKey(key, &s);
  if (rc != E_OK) return rc;
  AroundVersions v;
  rc = s.f->AcquireFlushFlag(0, 0);
  if (rc == E_OK) {
    rc = withVersions(s.f, &v, work);
    s.f->ReleaseFlushFlag(0);
  }
  releaseServed(&s);
  if (rc == E_INVAL) return zvcRefuse(ctx, refusal);
  if (rc != E_OK) return rc;
  answer(v);
  return E_OK;
}

Errno mhPutInode(RpcContext* ctx, char* msg) {
  if (msg == nullptr || ctx->hdr.msg_len != uint32_t(PutInodeBytes))
    return zvcRefuse(ctx, "inode put of another length than a key and an inode image");
  FileKey key;
  if (fileKeyImport(msg, FileKeyBytes, ctx->nodeChar.swap.load() != 0, &key) != E_OK)
    return zvcRefuse(ctx, "inode put without a file key");
  // The image is big-endian in its own right: never converted.
  uint8_t image[MnodeInodeImageBytes];
  memcpy(image, msg + FileKeyBytes, sizeof image);
  // The sender's changes merged into the cached inode and written under
  // this node's log.
  const auto merge = [&](FileMetadata& m) {
    Errno rc = m.mhPutInode(image);
    if (rc == E_OK && m.inodeDirtyCount.load() != 0) {
      rc = m.writeInode(nullptr, 0);
      if (rc == E_OK) m.metadataFlushed();
    }
    return rc;
  };
  return serveFile(ctx, key, "inode put that is not of the cached file", merge, [&](const AroundVersions& v) {
    MnodePutReplyRec reply{v.synchedFileSize, v.before, v.after};
    zvcSendReplyVa(ctx, nullptr, MnodePutReplyBytes, reinterpret_cast<char*>(&reply), -1);
  });
}

// The node a sender sends file f's message to: the trusted metanode or
// else the one the token server names (the role may have moved without
// this node learning where); NODE_UNKNOWN when that is no other node.
NodeAddr metanodeDest(OpenFile* f, NodeAddr metanode) {
  if (metanode == NODE_UNKNOWN) metanode = f->mnodeLk.learnMnodeAddr();
  if (metanode == NODE_LOOPBACK || f->sgP == nullptr || metanode == f->sgP->myAddr) return NODE_UNKNOWN;
  return metanode;
}

// The metanode's answer to message type as layout's record into rec: 235
// for one that failed or could not be reached or whose file system
// panicked, and for an answer of another length (logged). An error of
// its own (logged) is returned when keepErrors, else 235 too.
template <size_t N>
Errno readAnswer(NodeAddr metanode, uint8_t type, ZvcReply* reply, const char* failed, const char* wrongLength,
                 const WireLayout<N>& layout, void* rec, bool keepErrors) {
  Errno rc = E_OK;
  if (reply->status == zvc_handler_error && reply->error != E_OK && reply->error != E_NOT_METANODE &&
      reply->error != E_PANIC) {
    rc = zvcRefuseReply(metanode, MN_SERVICE, type, failed, reply->error,
                        keepErrors ? reply->error : Errno(E_NOT_METANODE));
  } else if (reply->status != zvc_success) {
    rc = E_NOT_METANODE;
  } else if (reply->replyP == nullptr || reply->replyLen != layout.size) {
    rc = zvcRefuseReply(metanode, MN_SERVICE, type, wrongLength, reply->replyLen, E_NOT_METANODE);
  } else {
    wireGet(layout, reply->replyP, reply->replierP != nullptr && reply->replierP->swap.load() != 0, rec);
  }
  zvcFreeReplyData(1, reply);
  return rc;
}

// The sender: 235 for a destination that is not another node and for one
// that did not take the change (readAnswer). The caller then becomes or
// learns the metanode and sends again.
Errno sendPutInode(OpenFile* f, NodeAddr metanode, const uint8_t* image, MnodeMergeReply* out) {
  if ((metanode = metanodeDest(f, metanode)) == NODE_UNKNOWN) return E_NOT_METANODE;
  FileKey key(f->key);
  uint8_t body[MnodeInodeImageBytes];
  memcpy(body, image, sizeof body);
  NodeAddr dest = metanode;
  ZvcReply reply;
  auto* cc = static_cast<NodeDirectory*>(f->sgP->ccP);
  zvcSendVa(cc, zvcServiceVersion(MN_SERVICE, MN_VERSION), mnMsgPutInode, 1, &dest, &reply, nullptr,
            FileKeyBytes, reinterpret_cast<char*>(&key), MnodeInodeImageBytes, reinterpret_cast<char*>(body), -1);
  MnodePutReplyRec r{};
  const Errno rc = readAnswer(metanode, mnMsgPutInode, &reply, "inode put the metanode failed",
                              "inode put answer that is not 24 bytes", MnodePutReplyLayout, &r, false);
  if (rc == E_OK) *out = MnodeMergeReply{r.synchedFileSize, r.flushVersionBefore, r.flushVersionAfter};
  return rc;
}

// The order the metanode applies a batch in: block number ascending, and
// for one block the record that came first in the message first.
int compareIndUpdates(const IndirectUpdate* const* a, const IndirectUpdate* const* b) {
  if ((*a)->blockNum != (*b)->blockNum) return (*a)->blockNum < (*b)->blockNum ? -1 : 1;
  return *a < *b ? -1 : (*a == *b ? 0 : 1);
}

// A batch's records as the metanode applies them.
IndirectUpdate importIndirectUpdate(const char* in, bool swap) {
  MnodeIndirectUpdateRec r{};
  wireGet(MnodeIndirectUpdateLayout, in, swap, &r);
  IndirectUpdate u{};
  u.state = r.status;
  u.blockNum = r.blockNum;
  memcpy(static_cast<RepDiskAddr*>(&u.newDiskAddr), r.addr, sizeof r.addr);
  u.newDiskAddr.nSubblocks = r.nSubblocks;
  return u;
}

Errno mhUpdateDataBlockDiskAddrs(RpcContext* ctx, char* msg) {
  const uint32_t len = ctx->hdr.msg_len;
  if (msg == nullptr || len < uint32_t(MnodeUpdateAddrsBytes))
    return zvcRefuse(ctx, "block addresses without a header");
  const bool swap = ctx->nodeChar.swap.load() != 0;
  MnodeUpdateAddrsRec hdr{};
  wireGet(MnodeUpdateAddrsLayout, msg, swap, &hdr);
  // The count bounded first, then the length checked against it.
  if (hdr.n < 0 || hdr.n > MnodeMaxUpdatesPerMessage)
    return zvcRefuse(ctx, "block addresses of a count no batch has");
  if (uint64_t(len) != uint64_t(MnodeUpdateAddrsBytes) + uint64_t(hdr.n) * MnodeIndirectUpdateBytes)
    return zvcRefuse(ctx, "block addresses of another length than their count");
  FileKey key;
  if (fileKeyImport(msg, FileKeyBytes, swap, &key) != E_OK) return zvcRefuse(ctx, "block addresses without a file key");
  const int n = hdr.n;
  std::unique_ptr<IndirectUpdate[]> recs(new (std::nothrow) IndirectUpdate[size_t(n > 0 ? n : 1)]);
  std::unique_ptr<IndirectUpdate*[]> sorted(new (std::nothrow) IndirectUpdate*[size_t(n > 0 ? n : 1)]);
  // Without room for the sort the batch is not taken: the sender keeps it.
  if (recs == nullptr || sorted == nullptr) return E_NOMEM;
  bool batchOK = true;
  for (int i = 0; i < n; i++) {
    recs[i] = importIndirectUpdate(msg + MnodeUpdateAddrsBytes + i * MnodeIndirectUpdateBytes, swap);
    sorted[i] = &recs[i];
    const fsDiskAddr& a = recs[i].newDiskAddr;
    if (a.nSubblocks != 32 || !a.isALLOC()) batchOK = false;
  }
  std::sort(sorted.get(), sorted.get() + n,
            [](const IndirectUpdate* a, const IndirectUpdate* b) { return compareIndUpdates(&a, &b) < 0; });
  const auto merge = [&](FileMetadata& m) {
    return m.mhUpdateDataBlockDiskAddrs(hdr.fileSize, hdr.lastBlockSubblocks, hdr.flags, sorted.get(), n, batchOK);
  };
  return serveFile(ctx, key, "block addresses that are no blocks of the file", merge, [&](const AroundVersions& v) {
    MnodeAddrsReplyRec reply{v.before, v.after, v.synchedFileSize};
    zvcSendReplyVa(ctx, nullptr, MnodeAddrsReplyBytes, reinterpret_cast<char*>(&reply), -1);
  });
}

// The sender of a batch: 235 as for sendPutInode; an error of the
// metanode's merge is returned (the entries stay queued).
Errno sendUpdateAddrs(OpenFile* f, NodeAddr metanode, const MnodeAddrsRequest& req, const IndirectUpdate* entries,
                      int n, MnodeMergeReply* out) {
  if ((metanode = metanodeDest(f, metanode)) == NODE_UNKNOWN) return E_NOT_METANODE;
  if (n < 0 || n > MnodeMaxUpdatesPerMessage) return E_INVAL;
  const FileKey key(f->key);
  MnodeUpdateAddrsRec hdr{};
  hdr.fileSize = req.fileSize;
  hdr.lastBlockSubblocks = req.lastBlockSubblocks;
  hdr.rangeStart = req.rangeStart;
  hdr.rangeEnd = req.rangeEnd;
  hdr.flags = req.flags;
  hdr.n = n;
  char head[MnodeUpdateAddrsBytes];
  wirePut(MnodeUpdateAddrsLayout, &hdr, head);
  memcpy(head, &key, FileKeyBytes);
  const size_t bodyLen = size_t(n) * MnodeIndirectUpdateBytes;
  std::unique_ptr<char[]> body(new (std::nothrow) char[bodyLen > 0 ? bodyLen : 1]);
  if (body == nullptr) return E_NOMEM;
  for (int i = 0; i < n; i++) {
    MnodeIndirectUpdateRec r{};
    r.blockNum = entries[i].blockNum;
    memcpy(r.addr, static_cast<const RepDiskAddr*>(&entries[i].newDiskAddr), sizeof r.addr);
    r.nSubblocks = entries[i].newDiskAddr.nSubblocks;
    wirePut(MnodeIndirectUpdateLayout, &r, body.get() + size_t(i) * MnodeIndirectUpdateBytes);
  }
  NodeAddr dest = metanode;
  ZvcReply reply;
  auto* cc = static_cast<NodeDirectory*>(f->sgP->ccP);
  zvcSendVa(cc, zvcServiceVersion(MN_SERVICE, MN_VERSION), mnMsgUpdateDataBlockDiskAddrs, 1, &dest, &reply, nullptr,
            MnodeUpdateAddrsBytes, head, int(bodyLen), body.get(), -1);
  MnodeAddrsReplyRec r{};
  const Errno rc = readAnswer(metanode, mnMsgUpdateDataBlockDiskAddrs, &reply, "block addresses the metanode failed",
                              "block-address answer that is not 24 bytes", MnodeAddrsReplyLayout, &r, true);
  if (rc == E_OK) *out = MnodeMergeReply{r.synchedFileSize, r.flushVersionBefore, r.flushVersionAfter};
  return rc;
}

}  // namespace

Errno mnodeServiceInit() {
  const Errno rc = zvcRegisterService(MN_SERVICE, MN_VERSION, mnodeMsgTable);
  if (rc != E_OK) return rc;
  metanodePutInode = sendPutInode;
  metanodeUpdateAddrs = sendUpdateAddrs;
  return E_OK;
}
