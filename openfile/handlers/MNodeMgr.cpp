// Service 7, the metanode service (MNodeMgr.h): its registration, the
// sender of a node's inode changes and the metanode's handler that merges
// and writes them.

#include "openfile/handlers/MNodeMgr.h"

#include <cstring>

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

constexpr ZvcMsgTable<MN_NTYPES> mnodeMsgTable = zvcMsgTable<MN_NTYPES>({
    ZVC_MSG(mnMsgGetInode, nullptr, 0),
    ZVC_MSG(mnMsgPutInode, mhPutInode, 0),
});

constexpr int PutInodeBytes = FileKeyBytes + MnodeInodeImageBytes;
// The handler's local lock on the metanode lock object: ww, with no token
// asked for and no revalidation, so that the role stays while it is served.
// ro would not hold it: another node's metanode acquire lowers the token to
// ro, which a local ro holder permits, and the merge would find this node
// no metanode part way (the inode write asserts the role).
constexpr LockModeEnum ServeLockMode = lmWW;
constexpr int ServeLockFlags = LKF_NO_TOKEN | LKF_NO_UPGRADE;

// A file served as its metanode: a use of its file system, a hold of its
// object and a local ww lock on its metanode lock object.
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
  const Errno rc = f->mnodeLk.lock_vorle_m(f, ServeLockMode, &held, ServeLockFlags, 0);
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

// The sender's changes merged into the cached inode and written under
// this node's log, with the flush versions around it.
Errno mergeAndWrite(OpenFile* f, const uint8_t* image, MnodePutReplyRec* out) {
  FileMetadata& m = f->metadata;
  if (Errno rc = finishTakeover(f)) return rc;
  f->objMutex.acquire();
  out->flushVersionBefore = m.flushVersion;
  f->objMutex.release();
  Errno rc = m.mhPutInode(image);
  if (rc == E_OK && m.inodeDirtyCount.load() != 0) {
    rc = m.writeInode(nullptr, 0);
    if (rc == E_OK) m.metadataFlushed();
  }
  f->objMutex.acquire();
  out->flushVersionAfter = m.flushVersion;
  f->objMutex.release();
  {
    AVPHolder avp;
    out->synchedFileSize = m.synchedFileSize;
  }
  return rc;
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
  ServedFile s;
  Errno rc = lockMnodeByKey(key, &s);
  if (rc != E_OK) return rc;
  MnodePutReplyRec reply{};
  rc = s.f->AcquireFlushFlag(0, 0);
  if (rc == E_OK) {
    rc = mergeAndWrite(s.f, image, &reply);
    s.f->ReleaseFlushFlag(0);
  }
  releaseServed(&s);
  if (rc == E_INVAL) return zvcRefuse(ctx, "inode put that is not of the cached file");
  if (rc != E_OK) return rc;
  zvcSendReplyVa(ctx, nullptr, MnodePutReplyBytes, reinterpret_cast<char*>(&reply), -1);
  return E_OK;
}

// The sender, to the trusted metanode or else to the one the token server
// names: 235 for a destination that is not another node and for one that
// did not take the change: it failed or could not be reached, its file
// system panicked, or it answered an error of its own (logged). The
// caller then becomes or learns the metanode and sends again.
Errno sendPutInode(OpenFile* f, NodeAddr metanode, const uint8_t* image, MnodePutReply* out) {
  // The role may have moved without this node learning where.
  if (metanode == NODE_UNKNOWN) metanode = f->mnodeLk.learnMnodeAddr();
  if (metanode == NODE_UNKNOWN || metanode == NODE_LOOPBACK || f->sgP == nullptr ||
      metanode == f->sgP->myAddr)
    return E_NOT_METANODE;
  FileKey key(f->key);
  uint8_t body[MnodeInodeImageBytes];
  memcpy(body, image, sizeof body);
  NodeAddr dest = metanode;
  ZvcReply reply;
  auto* cc = static_cast<NodeDirectory*>(f->sgP->ccP);
  zvcSendVa(cc, zvcServiceVersion(MN_SERVICE, MN_VERSION), mnMsgPutInode, 1, &dest, &reply, nullptr,
            FileKeyBytes, reinterpret_cast<char*>(&key), MnodeInodeImageBytes, reinterpret_cast<char*>(body), -1);
  Errno rc = E_OK;
  if (reply.status == zvc_handler_error && reply.error != E_OK && reply.error != E_NOT_METANODE &&
      reply.error != E_PANIC) {
    rc = zvcRefuseReply(metanode, MN_SERVICE, mnMsgPutInode, "inode put the metanode failed", reply.error,
                        E_NOT_METANODE);
  } else if (reply.status != zvc_success) {
    rc = E_NOT_METANODE;
  } else if (reply.replyP == nullptr || reply.replyLen != MnodePutReplyBytes) {
    rc = zvcRefuseReply(metanode, MN_SERVICE, mnMsgPutInode, "inode put answer that is not 24 bytes",
                        reply.replyLen, E_NOT_METANODE);
  } else {
    MnodePutReplyRec r{};
    wireGet(MnodePutReplyLayout, reply.replyP, reply.replierP != nullptr && reply.replierP->swap.load() != 0, &r);
    out->synchedFileSize = r.synchedFileSize;
    out->flushVersionBefore = r.flushVersionBefore;
    out->flushVersionAfter = r.flushVersionAfter;
  }
  zvcFreeReplyData(1, &reply);
  return rc;
}

}  // namespace

Errno mnodeServiceInit() {
  const Errno rc = zvcRegisterService(MN_SERVICE, MN_VERSION, mnodeMsgTable);
  if (rc != E_OK) return rc;
  metanodePutInode = sendPutInode;
  return E_OK;
}
