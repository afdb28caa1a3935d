// Service 15, the file service (FileService.h): its registration, its two
// handlers, and the mapping query that asks a file's holders.

#include "openfile/FileService.h"

#include <memory>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "classes/basic/TraceIds.h"
#include "cfgmgr/ClusterConfiguration.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "lockmgr/ClientToken.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FileCache.h"
#include "openfile/FileKey.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tm/TokenQuery.h"

namespace {

Errno mhCheckMapping(RpcContext* ctx, char* msg);
Errno mhSyncFile(RpcContext* ctx, char* msg);

constexpr ZvcMsgTable<FILE_NTYPES> fileMsgTable = zvcMsgTable<FILE_NTYPES>({
    ZVC_MSG(checkMapping, mhCheckMapping, 0),
    ZVC_MSG(syncFile, mhSyncFile, 0),
});

// The key of a request, in this node's order; false (the message refused
// and logged) when it is not one.
bool requestKey(RpcContext* ctx, const char* msg, FileKey* key) {
  return fileKeyImport(msg, int(ctx->hdr.msg_len), ctx->nodeChar.swap.load() != 0, key) == E_OK;
}

Errno useFileSystemOf(const FileKey& key, StripeGroup** sg) {
  DiskUID uid;
  uid.words[0] = key.fsId[0];
  uid.words[1] = key.fsId[1];
  return StripeGroupCfg::useStripeGroup(sg, nullptr, &uid, 0, 0, -1);
}

bool mountedAndSound(StripeGroup* sg) {
  return sg->isMountedHere() && !sg->isPanicked();
}

// The answer is 1 only for a full object of the file that is mapped; a
// stat-cache entry is read as it is, never expanded.
Errno mhCheckMapping(RpcContext* ctx, char* msg) {
  FileKey key;
  if (!requestKey(ctx, msg, &key)) return zvcRefuse(ctx, "file mapping query without a file key");
  int32_t answer = 0;
  StripeGroup* sg = nullptr;
  if (useFileSystemOf(key, &sg) == E_OK && sg != nullptr) {
    SharedHashTab* files = SharedHashTab::ofClass(ocFile);
    CacheObj* o = nullptr;
    if (mountedAndSound(sg) && files != nullptr &&
        files->lookupAndHold(&o, ObjKey(key), sg, LO_ACCEPT_COMPACTED) == E_OK) {
      answer = !o->isCompacted() && static_cast<OpenFile*>(o)->mmapFlag != 0 ? 1 : 0;
      o->cacheObjReleM();
    }
    sg->EndUse();
  }
  zvcSendReplyVa(ctx, nullptr, int(sizeof answer), reinterpret_cast<char*>(&answer), -1);
  return E_OK;
}

// The file of uid locked in ro (lockFlags: LockFile's), first asked of
// before (null: nothing), then its dirty data and inode written. 0 for a
// file that does not exist; before's error, which skips the flush.
Errno flushLockedFile(StripeGroup* sg, FileUID uid, int lockFlags, Errno (*before)(OpenFile* f)) {
  OpenFile* f = nullptr;
  LockModeEnum held = lmNL;
  Errno rc = LockFile(&f, sg, uid, 0, lmRO, &held, nullptr, lockFlags);
  if (rc == E_NOENT) return E_OK;
  if (rc != E_OK) return rc;
  if (before != nullptr) rc = before(f);
  if (rc == E_OK)
    rc = fileInodeCalls.flushFile != nullptr ? fileInodeCalls.flushFile(f, FF_DATA | FF_INODE) : Errno(E_OK);
  f->inodeLk.unlock_vorle(f, held);
  return rc;
}

// The file's dirty data and inode written, when this node caches it.
Errno syncCachedFile(StripeGroup* sg, const FileKey& key) {
  // A look-up first: LockFile makes an object for a file not cached here
  // and asks its token before it finds that out.
  SharedHashTab* files = SharedHashTab::ofClass(ocFile);
  CacheObj* o = nullptr;
  if (files == nullptr) return E_OK;
  Errno rc = files->lookupAndHold(&o, ObjKey(key), sg, 0);
  if (rc == E_NOENT) return E_OK;
  if (rc != E_OK) return rc;
  o->cacheObjReleM();
  FileUID uid;
  uid.inodeNum = static_cast<uint32_t>(key.inodeNum);
  uid.gen = 0xFFFFFFFFu;  // any generation
  uid.snapId = key.snapId;
  return flushLockedFile(sg, uid, 0, nullptr);
}

Errno mhSyncFile(RpcContext* ctx, char* msg) {
  FileKey key;
  if (!requestKey(ctx, msg, &key)) return zvcRefuse(ctx, "file sync request without a file key");
  if (traceOn(TRC_FS, 3))
    _XTrace(TRC_SYNCFILE_KEY, "syncFile fs %08X:%08X inode %u snap %d", fromBE32(key.fsId[0]),
            fromBE32(key.fsId[1]), unsigned(key.inodeNum), key.snapId);
  StripeGroup* sg = nullptr;
  Errno rc = useFileSystemOf(key, &sg);
  // A file system not known here has nothing of the file.
  if (rc == E_NODEV) rc = E_OK;
  else if (rc == E_OK && sg != nullptr) {
    rc = sg->isPanicked() ? Errno(E_PANIC) : syncCachedFile(sg, key);
    sg->EndUse();
  }
  if (rc != E_OK) {
    if (traceOn(TRC_FS, 1))
      _XTrace(TRC_SYNCFILE_FAILED, "syncFile fs %08X:%08X inode %u error %d", fromBE32(key.fsId[0]),
              fromBE32(key.fsId[1]), unsigned(key.inodeNum), int(rc));
    return rc;
  }
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

// The holders of the file's token of lk other than this node; where this
// node holds it in xw there is none. At most max of them.
Errno tokenDests(OpenFile* f, const LkObj& lk, NodeAddr* dests, int max, int* n) {
  *n = 0;
  if (lk.effToken == lmXW) return E_OK;
  TokenClass* tc = f->get_stcP();
  if (tc == nullptr) return E_OK;
  return GetTokenDests(tc, f->key, lk.ctType, dests, max, n, 0);
}

// The same of its metanode token.
Errno metanodeTokenDests(OpenFile* f, NodeAddr* dests, int max, int* n) {
  return tokenDests(f, f->mnodeLk, dests, max, n);
}

}  // namespace

std::atomic<int64_t> checkMappingsSent{0};

Errno mappedByAnswers(int n, const NodeAddr* dests, const ZvcReply* replies, int32_t* mapped) {
  for (int i = 0; i < n; i++) {
    const ZvcReply& r = replies[i];
    if (r.status == zvc_node_failed) continue;
    if (r.status != zvc_success) return r.error != E_OK ? r.error : Errno(E_IO);
    if (r.replyLen != int32_t(sizeof(int32_t)) || r.replyP == nullptr)
      return zvcRefuseReply(dests[i], FILE_SERVICE, checkMapping, "mapping answer that is not one word",
                            r.replyLen);
    // Any non-zero word is yes, in either byte order.
    if (rd32(r.replyP) != 0) return E_OK;
  }
  *mapped = 0;
  return E_OK;
}

Errno OpenFile::classInit() {
  const Errno rc = zvcRegisterService(FILE_SERVICE, FILE_VERSION, fileMsgTable);
  if (rc != E_OK) logAssertFailed(2, __FILE__, __LINE__, rc, 0, 0, nullptr, "rc == 0");
  return rc;
}

Errno QVSIsFileMapped(OpenFile* f, int32_t* mapped) {
  *mapped = 1;
  if (f->mmapFlag != 0) return E_OK;
  if (f->mnodeLk.effToken == lmXW) {
    *mapped = 0;
    return E_OK;
  }
  // Only a question to the holders needs their lists.
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[FileMappedDests]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[FileMappedDests]);
  if (dests == nullptr || replies == nullptr) return E_NOMEM;
  FileKey key(f->key);
  int n = 0;
  Errno rc = metanodeTokenDests(f, dests.get(), FileMappedDests, &n);
  if (rc != E_OK) return rc;
  if (n > 0) {
    checkMappingsSent += n;
    NodeDirectory* cc = f->sgP != nullptr ? static_cast<NodeDirectory*>(f->sgP->ccP) : nullptr;
    zvcSendVa(cc, zvcServiceVersion(FILE_SERVICE, FILE_VERSION), checkMapping, n, dests.get(), replies.get(),
              nullptr, FileKeyBytes, reinterpret_cast<char*>(&key), -1);
  }
  rc = mappedByAnswers(n, dests.get(), replies.get(), mapped);
  if (n > 0) zvcFreeReplyData(n, replies.get());
  return rc;
}

namespace {

// Every other holder of the file's inode token asked to write its dirty data
// of the file; a dirty access time of this node's goes with the inode.
Errno broadcastSyncMsg(OpenFile* f) {
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[FileMappedDests]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[FileMappedDests]);
  if (dests == nullptr || replies == nullptr) return E_NOMEM;
  FileKey key(f->key);
  int n = 0;
  Errno rc = tokenDests(f, f->inodeLk, dests.get(), FileMappedDests, &n);
  if (rc != E_OK || n == 0) return rc;
  NodeDirectory* cc = f->sgP != nullptr ? static_cast<NodeDirectory*>(f->sgP->ccP) : nullptr;
  zvcSendVa(cc, zvcServiceVersion(FILE_SERVICE, FILE_VERSION), syncFile, n, dests.get(), replies.get(), nullptr,
            FileKeyBytes, reinterpret_cast<char*>(&key), -1);
  for (int i = 0; i < n && rc == E_OK; i++)
    if (replies[i].status != zvc_success) rc = replies[i].error != E_OK ? replies[i].error : Errno(E_IO);
  zvcFreeReplyData(n, replies.get());
  if (rc == E_OK && f->metadata.atimeDirty) f->metadata.setInodeDirtyAndVerify(0);
  return rc;
}

}  // namespace

Errno QVSSyncFile(StripeGroup* sg, uint32_t inode, int flushFlags, const ByteRange& range) {
  FileUID uid;
  uid.inodeNum = inode;
  uid.gen = 0xFFFFFFFFu;  // any generation
  uid.snapId = 0;
  // A range is written whole with the rest of the file's dirty data.
  const bool whole = flushFlags == 0 && range.start == 0 && range.end == ByteRangeInf;
  return flushLockedFile(sg, uid, LF_CREATE, whole ? broadcastSyncMsg : nullptr);
}
