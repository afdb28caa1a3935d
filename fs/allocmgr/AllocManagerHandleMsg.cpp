// The allocation manager's handler of service 8: it finds the file system,
// makes sure this node may serve it, carries out each record against the
// manager and sends every reply record back in one reply. 16 (open cursor)
// is answered 22 record by record.

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DiskUID.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "fs/allocmgr/AllocManager.h"
#include "fs/allocmgr/AllocService.h"
#include "inode/FileSystem.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"

namespace {

// Lets open cursor through although serve() has no case for it, so that its records are refused
// one at a time with E_INVAL. A type turned away here ends the whole message with E_CANCELED
// before the file system is looked up.
bool served(uint32_t msgNumber) {
  return (msgNumber >= allocMsgTypeRequestRegion && msgNumber <= allocMsgTypeUpdateISegment) ||
         msgNumber == allocMsgTypeOpenCursor || msgNumber == allocMsgTypeCloseCursor;
}

// Carries one message's context, manager and sender to serve(). It owns none of them, so the
// manager's access must outlast it.
struct ManagerRecords final : AllocRecordServer {
  ManagerRecords(RpcContext* c, AllocManager* mgr) : ctx(c), m(mgr), sender(c->hdr.sender_addr) {}
  RpcContext* ctx;
  AllocManager* m;
  uint32_t sender;

  // Gives the largest reply a record of this type can need, while serve() reports the length
  // really used. Types without a case, update of segments and close cursor among them, answer with
  // the generic reply alone.
  int maxReplyLen(uint32_t type) override {
    switch (type) {
      case allocMsgTypeRequestRegion:
        return sizeof(allocReplyRequestRegion);
      case allocMsgTypeQueryRegion:
        return sizeof(allocReplyQueryRegion);
      case allocMsgTypeUpdateRegion:
      case allocMsgTypeRecoverRegion:
      case allocMsgTypeRelinquishRegion:
        return sizeof(allocReplyUpdateRegion);
      case allocMsgTypeRequestOwnership:
        return sizeof(allocReplyRequestOwnership);
      case allocMsgTypeRequestFreeSpace:
        // Counts the most disks a descriptor can hold, because the real number is known only after
        // the manager has filled the entries.
        return int(sizeof(allocReplyRequestFreeSpace)) + SGDescMaxDisks * int(sizeof(freeInfoPerDisk));
    }
    return sizeof(allocReplyGeneric);
  }

  // Runs one record and returns its own error; the reply in out is laid out for failures too. The
  // type stands at offset 0 of the record and the time at offset 8.
  Errno serve(char* rec, int recLen, char* out, int* repLen) override {
    auto* g = reinterpret_cast<allocReplyGeneric*>(out);
    const uint32_t type = rd32(rec);
    const AMTime time = rd64(rec + 8);
    // Sets the request's time as the default answer; the calls below are handed this field and may
    // replace it. The length likewise starts as the generic one, and cases with a longer reply
    // overwrite it.
    g->hdr.amTime = time;
    *repLen = sizeof(allocReplyGeneric);
    switch (type) {
      case allocMsgTypeRequestRegion: {
        auto* req = reinterpret_cast<allocMsgRequestRegion*>(rec);
        auto* rep = reinterpret_cast<allocReplyRequestRegion*>(out);
        // These defaults go into the reply if the call returns without setting them: no regions,
        // no cursor and no node to ship to.
        int n = 0;
        uint32_t ship = AllocNoNode;
        AMCursorId cursor = 0;
        const Errno rc = m->requestRegion(sender, time, req->cursor, req->lastShipNode,
                                          req->allocType, req->size, req->fgMask, req->diskIndex,
                                          req->maxRegions, &rep->hdr.amTime, &cursor, &ship, &n,
                                          rep->regions);
        rep->cursor = cursor;
        rep->shipTarget = ship;
        // The count also sets the length: the structure has room for the full number of regions,
        // and the unused ones are cut off at 40 bytes each. With room for 128 and n = 3, 125 * 40
        // = 5000 bytes are not sent.
        rep->n = n;
        *repLen = int(sizeof(allocReplyRequestRegion)) - (AllocMaxRegionsPerMsg - n) * 40;
        return rc;
      }
      case allocMsgTypeQueryRegion: {
        auto* req = reinterpret_cast<allocMsgQueryRegion*>(rec);
        auto* rep = reinterpret_cast<allocReplyQueryRegion*>(out);
        const int n = int(req->n);  // at most 128: the import checked it
        const Errno rc = m->queryRegions(sender, time, n, req->regions, &rep->hdr.amTime,
                                         rep->regions);
        rep->n = uint32_t(n);
        *repLen = int(sizeof(allocReplyQueryRegion)) - (AllocMaxRegionsPerMsg - n) * 40;
        return rc;
      }
      case allocMsgTypeUpdateRegion:
      case allocMsgTypeRecoverRegion:
      case allocMsgTypeRelinquishRegion: {
        auto* req = reinterpret_cast<allocMsgUpdateRegion*>(rec);
        auto* rep = reinterpret_cast<allocReplyUpdateRegion*>(out);
        const int n = req->n;  // 0 to 128, every entry within the record
        // One method serves all three types, so it is told which one came. The entries start right
        // behind the fixed part of the record and are passed with the bytes that remain. Each
        // region gets its own 4-byte error in the reply.
        const Errno rc = m->updateRegion(
            sender, time, type, req->status, n, req->nDisks,
            rec + sizeof(allocMsgUpdateRegion), recLen - int(sizeof(allocMsgUpdateRegion)),
            rep->errs, &rep->mstatus, &rep->hdr.amTime);
        rep->n = uint32_t(n);
        *repLen = int(sizeof(allocReplyUpdateRegion)) - (AllocMaxRegionsPerMsg - n) * 4;
        return rc;
      }
      case allocMsgTypeRequestOwnership: {
        auto* req = reinterpret_cast<allocMsgRequestOwnership*>(rec);
        auto* rep = reinterpret_cast<allocReplyRequestOwnership*>(out);
        *repLen = sizeof(allocReplyRequestOwnership);
        // The full reply length holds on errors as well, since requestOwnership() fills the region
        // with a placeholder before anything can fail.
        return m->requestOwnership(sender, time, req->region, req->wait != 0, &rep->hdr.amTime,
                                   &rep->region);
      }
      case allocMsgTypeRequestFreeSpace: {
        auto* req = reinterpret_cast<allocMsgRequestFreeSpace*>(rec);
        auto* rep = reinterpret_cast<allocReplyRequestFreeSpace*>(out);
        AMRealTime done = 0;
        int disks = 0, broken = 0;
        // The per-disk entries are written straight behind the fixed reply, into the room
        // maxReplyLen() asked for. If disks stays 0, only the fixed part is sent.
        const Errno rc = m->requestFreeInfo(sender, time, req->cachedOk != 0, &done, &disks,
                                            reinterpret_cast<freeInfoPerDisk*>(rep + 1), &broken,
                                            &rep->hdr.amTime);
        rep->nBroken = uint32_t(broken);
        rep->completed = done;
        rep->nDisks = uint32_t(disks);
        *repLen = int(sizeof(allocReplyRequestFreeSpace)) + disks * int(sizeof(freeInfoPerDisk));
        return rc;
      }
      case allocMsgTypeUpdateISegment: {
        auto* req = reinterpret_cast<allocMsgUpdateISegment*>(rec);
        return m->updateISegment(sender, time, int(req->n), req->segs, &g->hdr.amTime);
      }
      case allocMsgTypeCloseCursor: {
        auto* req = reinterpret_cast<allocMsgCloseCursor*>(rec);
        return m->closeCursor(sender, time, req->cursor, req->keepAccess != 0, &g->hdr.amTime);
      }
    }
    zvcRefuse(ctx, "allocation record of a type the manager does not serve");
    return E_INVAL;
  }
};

}  // namespace

// Takes a use of the stripe group, then a manager operation, then the manager itself, and gives
// them back in reverse order. A failed step sends no reply here and its error is returned. Once
// the records are served the result is E_OK, even if single records failed.
Errno AllocManagerHandleMsg(RpcContext* ctx, char* body) {
  const uint32_t msg = ctx->hdr.msg_type;
  if (!served(msg)) return E_CANCELED;
  const int len = int(ctx->hdr.msg_len);
  if (body == nullptr || len < AllocMsgFsIdBytes)
    return zvcRefuse(ctx, "allocation message without a file system");
  DiskUID uid;
  memcpy(uid.words, body, sizeof uid.words);
  StripeGroup* sg = nullptr;
  if (Errno rc = StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1)) return rc;
  // The kind chosen here must also be given to sgm_op_end() below, so that the same operation is
  // ended that was started.
  const int kind = (msg == allocMsgTypeUpdateRegion || msg == allocMsgTypeRecoverRegion ||
                    msg == allocMsgTypeRelinquishRegion)
                       ? SGMgrOpRegionUpdate
                       : SGMgrOpAllocMgr;
  Errno rc = sg->sgMgrData.sgm_op_start(kind, 0);
  if (rc != E_OK) {
    sg->EndUse();
    return rc;
  }
  AllocManager* m = nullptr;
  char* reply = nullptr;
  // The acquire loads make sure that what was written before the pointers were published is
  // visible here.
  FileSystem* fs = __atomic_load_n(&sg->fsP, __ATOMIC_ACQUIRE);
  if (fs == nullptr || __atomic_load_n(&fs->allocMapP, __ATOMIC_ACQUIRE) == nullptr ||
      sg->allocMgrNow() == nullptr)
    rc = E_CANCELED;
  if (rc == E_OK) rc = sg->sgMgrData.sgm_rpc_mh_check(ctx->incarnation, ctx->ccP, 0);
  if (rc == E_OK) m = accessAllocManager(sg, false, &rc);
  // On failure reply stays null, which the delete[] below accepts.
  if (rc == E_OK && (reply = allocReplyBufferGet(AllocReplyBufBytes)) == nullptr) rc = E_NOMEM;
  if (rc == E_OK) {
    ManagerRecords records(ctx, m);
    const int out = allocServeRecords(ctx, body, len, reply, &records);
    // The arguments are a length and its buffer, with -1 closing the list. The buffer is freed
    // only after this call.
    zvcSendReplyVa(ctx, nullptr, out, reply, -1);
  }
  delete[] reply;
  if (m != nullptr) releaseAllocManager(sg, false);
  sg->sgMgrData.sgm_op_end(kind, 0);
  sg->EndUse();
  return rc;
}
