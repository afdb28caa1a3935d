// The move of a domain's token state to a new server. Every node walks the
// tokens it has cached for the domain and sends them to the new server in
// batches; the new server records each one as a recovery request, which
// needs no sequence check and meets no conflicting holder.

#include "tm/TokenTransfer.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/EnumNames.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/ClientToken.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTabTraversal.h"
#include "stripe/StripeGroup.h"
#include "tm/NewHomeStats.h"
#include "tm/RangeStateTransfer.h"
#include "tm/Returnables.h"
#include "tm/TellRequest.h"
#include "tm/TokenClass.h"
#include "tm/TokenClient.h"
#include "tm/TokenClientCommon.h"
#include "tm/TokenWalk.h"

namespace {

// Below this free share of token memory the new server takes no more.
constexpr int TransferLowFreePct = 9;

int16_t senderOf(const RpcContext* ctx) {
  return static_cast<int16_t>(NodeAddr(ctx->hdr.sender_addr).nodeNumber());
}

// One record through the server's tell path: the reply's code, or the
// returned length when it is below 4 (MSG_QUEUED: a transition it waits
// on, which a recovery request never meets).
int tellRecord(RpcContext* ctx, const DiskUID& domain, const MultiRequest& m) {
  RangeRequest rr{};
  rr.req.domain = domain;
  rr.req.tokenId = m.tokenId;
  rr.req.mode = m.mode;
  rr.req.node = m.node;
  rr.req.seqNum = m.seqNum;
  rr.req.flags = CTM_A_RECOVERY_REQ;
  // Of the record's own flags only the share-exclusive one is carried over; the others the sender
  // stored are not passed on.
  if (m.flags & MultiRequestShareExcl) rr.req.flags |= CTM_A_BR_SHARE_EXCL;
  // The node reports what it already holds, so the range required and the range desired are the
  // same.
  rr.required = rr.desired = m.range;
  char body[TmRangeRequestBytes];
  const int len = tmExportRequest(rr, body);
  // The handler gets a copy of the context, with the length of this one request and no reply
  // marked as sent. The batch's own context keeps its msg_len and replied for the answer that
  // covers all the records.
  RpcContext one = *ctx;
  one.hdr.msg_len = static_cast<uint32_t>(len);
  one.replied = false;
  TellInput in{&one, body, rr.req};
  char buf[TellReplyBytes];
  // The handler may point reply at a buffer of its own. Comparing it with buf afterwards tells
  // whether there is one to free.
  char* reply = buf;
  int n = HandleTellRequestInterface(in, &reply);
  if (n >= 4) {
    NodeChar nc;
    ReturnableObject ro;
    int used = 0;
    n = ro.roImport(&nc, reply, n, &used) == E_OK ? ro.err : E_BADMSG;
  }
  if (reply != buf) free(reply);
  return n;
}

Errno refuseRecord(RpcContext* ctx, int rc, const MultiRequest& m) {
  char what[320];
  snprintf(what, sizeof what,
           "unexpected rc from token transfer: rc %d majType %d minType %d tokType %s key "
           "%08X:%08X:%08X:%08X node %d mode %s flags 0x%X seqNum %lld start [0x%llX] end "
           "[0x%llX]",
           rc, m.tokenId.majType, m.tokenId.minType, objTypeName(m.tokenId.tokType),
           m.tokenId.key[0], m.tokenId.key[1], m.tokenId.key[2], m.tokenId.key[3], m.node,
           tmIsRangeType(m.tokenId.tokType) ? brModeName(m.mode) : lmName(m.mode), m.flags,
           static_cast<long long>(m.seqNum), static_cast<unsigned long long>(m.range.start),
           static_cast<unsigned long long>(m.range.end));
  return zvcRefuse(ctx, what, E_INVAL);
}

// Whether the domain recovers with this node as its new server.
bool takesTransfer(TokenClass* tc) {
  // State and server are read under one hold of the class lock, so the answer never mixes the
  // state of one moment with the server of another.
  TokenClassLock l(tc);
  return tc->tcRecoveryState == tcRecovering && tc->server == tc->getnodeid();
}

}  // namespace

Errno (*tmShrinkFileCache)() = nullptr;

void ctTransferState(const ClientToken* ct, const CacheObj* obj, TokenClass* tc,
                     MultiRequest** cursor, int* remaining) {
  // The reference is bound to the slot before the cursor moves on. The caller must have room for
  // at least one record, since *remaining is not checked here.
  MultiRequest& e = **cursor;
  e = MultiRequest{};
  e.node = tc->getnodeid();
  e.mode = ct->ctMode;
  e.spare = 255;
  e.flags = ct->ctFlags;
  e.seqNum = ct->ctSeqNum;
  for (int i = 0; i < 4; i++) e.tokenId.key[i] = obj->key.w[i];
  e.tokenId.tokType = ct->ctType;
  tmSetTokenTypes(&e.tokenId);
  (*cursor)++;
  (*remaining)--;
}

Errno TellServerMulti(const MultiRequest* recs, int n, TokenClass* tc) {
  const tmclient::NotedServer noted = tmclient::currentServer(tc);
  std::unique_ptr<char[]> body(new (std::nothrow) char[size_t(n) * TmMultiRequestBytes]);
  if (body == nullptr) return E_NOMEM;
  // Records go out in their wire layout, back to back: with 56 bytes each, record 2 starts at byte
  // 112.
  for (int i = 0; i < n; i++) wirePut(MultiRequestLayout, &recs[i], body.get() + i * TmMultiRequestBytes);
  NodeAddr dest = tc->id2NodeAddr(noted.node);
  ZvcReply reply{};
  if (noted.node < 0 || tc->addr2NodeId(dest) < 0)
    reply.status = zvc_node_failed;
  else
    tokenClientTransport.send(tc, tmMsgMultiTellServer, 1, &dest, &reply, body.get(),
                              n * TmMultiRequestBytes);
  Errno rc = tmclient::slotResult(reply);
  if (rc == E_OK) {
    if (reply.replyLen < 4 || reply.replyP == nullptr)
      rc = zvcRefuseReply(dest, TM_SERVICE, tmMsgMultiTellServer, "reply shorter than a result code",
                          reply.replyLen, E_BADMSG);
    else
      rc = static_cast<Errno>(rdSw32(reply.replyP, tmclient::replier(reply)->swap != 0));
  }
  zvcFreeReplyData(1, &reply);
  // This overrides whatever the send gave, even a 0: once the server has changed, an answer from
  // the one noted says nothing about what the new one has recorded.
  if (tmclient::recoveryState(tc) == tcDisabled || tmclient::serverChanged(tc, noted))
    return E_RESTART;
  return rc;
}

// Points the domain at the new server, then walks the cached tokens and sends them in batches of
// TransferBatchRecords. An error ends the walk, and the domain is left recovering with the new
// server.
Errno TokenClass::STM_Transfer(const NodeAddr* nodes, int n) {
  if (n != 1 || nodes == nullptr || nodes[0] == NODE_NONE) return E_INVAL;
  const int16_t newServer = addr2NodeId(nodes[0]);
  if (newServer < 0) return E_INVAL;
  // A cache with nothing to steal answers 12: the transfer goes on.
  if ((__atomic_load_n(&tcFlags, __ATOMIC_RELAXED) & TcMinTransferFlag) && tmShrinkFileCache != nullptr)
    tmShrinkFileCache();
  {
    // Counter, state and server change under one hold of the class lock, so no holder of that lock
    // sees the new server without the recovering state.
    TokenClassLock l(this);
    if (tcRecoveryState == tcDisabled) return TmDomainGone;
    tcServerChangeCounter++;
    tcRecoveryState = tcRecovering;
    server = newServer;
  }
  std::unique_ptr<MultiRequest[]> batch(new (std::nothrow) MultiRequest[TransferBatchRecords]);
  if (batch == nullptr) return E_NOMEM;
  SharedHashTab* fileTable = nullptr;
  CacheObj* scratch = newScratch(&fileTable);
  // Without a table the walk goes on with a null scratch object; only a table that yields no
  // scratch object is an error.
  if (scratch == nullptr && fileTable != nullptr) return E_NOMEM;

  MultiRequest* cursor = batch.get();
  int room = TransferBatchRecords;
  Errno rc = E_OK;
  {
    // The walk has a block of its own so that it ends before the scratch object lent to it is
    // freed.
    SharedHashTabTraversal walk(this);
    CacheObj* obj = nullptr;
    ClientToken* token = nullptr;
    uint64_t rangeCursor = 0;
    Errno w;
    while ((w = walk.nextTokenP(&obj, &token, &rangeCursor, scratch)) == E_OK) {
      obj->objMutex.acquire();
      // A byte-range token may fill several records and can fail. A whole-object token fills
      // exactly one, and one in lmNL is left out because it holds nothing to report.
      if (ObjTypeIsBRTab[token->ctType])
        rc = crtTransferStateBR(static_cast<ClientRangeToken*>(token), obj, this, &rangeCursor,
                                &cursor, &room);
      else if (token->ctMode != lmNL)
        ctTransferState(token, obj, this, &cursor, &room);
      // The mutex is given up before a full batch is sent, so no object stays locked while the
      // server's answer is awaited.
      obj->objMutex.release();
      cleanScratch(obj, scratch);
      if (rc == E_OK && tmclient::recoveryState(this) == tcDisabled) rc = TmDomainGone;
      if (rc != E_OK) break;
      if (room == 0) {
        // A byte-range token whose ranges go on keeps its place: the walk
        // hands it back while rangeCursor is not 0.
        rc = TellServerMulti(batch.get(), TransferBatchRecords, this);
        if (rc != E_OK) break;
        cursor = batch.get();
        room = TransferBatchRecords;
      }
    }
    // E_NOENT is the normal end of the walk. Another code from it becomes the result and also
    // stops the last, partial batch from being sent.
    if (rc == E_OK && w != E_NOENT) rc = w;
  }
  // 2500 records go as two batches of 1170 here and a last one of 160. After exactly 2340 the room
  // is back at 1170 and no empty message follows.
  if (rc == E_OK && room < TransferBatchRecords)
    rc = TellServerMulti(batch.get(), TransferBatchRecords - room, this);
  freeScratch(fileTable, scratch);
  return rc;
}

Errno HandleTellRequestMultiInterface(RpcContext* ctx, const MultiRequest* recs, int n) {
  // The first record names the domain, so there must be one before its key is read.
  if (n <= 0) return E_INVAL;
  DiskUID domain;
  domain.words[0] = recs[0].tokenId.key[0];
  domain.words[1] = recs[0].tokenId.key[1];
  TokenClass* tc = Domain2TClass(domain);
  // No domain: the file system is not in use here.
  if (tc == nullptr) {
    zvcRefuse(ctx, "token transfer for a file system this node does not use", E_PANIC);
    return E_PANIC;
  }
  Errno rc = E_OK;
  // Read once, so the whole message is handled under one rule about free memory.
  const bool minimal = (__atomic_load_n(&tc->tcFlags, __ATOMIC_RELAXED) & TcMinTransferFlag) != 0;
  if (tc->sg == nullptr || tc->sg->isPanicked()) {
    rc = E_PANIC;
  } else {
    const int16_t sender = senderOf(ctx);
    // The first failure ends the loop. Records before it have already been entered in the tables,
    // and nothing here takes them back.
    for (int i = 0; i < n && rc == E_OK; i++) {
      const MultiRequest& m = recs[i];
      if (m.node != sender) {
        rc = zvcRefuse(ctx, "token transfer record for another node", E_INVAL);
      } else if (m.tokenId.key[0] != domain.words[0] || m.tokenId.key[1] != domain.words[1]) {
        rc = zvcRefuse(ctx, "token transfer record of another file system", E_INVAL);
      } else if (!takesTransfer(tc)) {
        rc = zvcRefuse(ctx, "token transfer to a node that is not the recovering server", E_INVAL);
      } else {
        const int r = tellRecord(ctx, domain, m);
        // A lack of memory is passed on without a logged refusal. The free share is looked at only
        // after a record was accepted, so at 9 percent the answer is E_NOMEM although this record
        // went in; at 10 percent the loop goes on. A minimal transfer skips that check.
        if (r == E_NOMEM)
          rc = E_NOMEM;
        else if (r != E_OK)
          rc = refuseRecord(ctx, r, m);
        else if (!minimal && percentFreeSpace() <= TransferLowFreePct)
          rc = E_NOMEM;
      }
    }
  }
  // Gives back the domain obtained by Domain2TClass; every path after the null check comes through
  // here.
  Domain2TClassRelease(tc);
  return rc;
}

Errno tmTellServerMulti(RpcContext* ctx, const char* data) {
  // The division rounds down: 120 bytes make 2 records and the last 8 are not read, while fewer
  // than 56 make none.
  const int n = static_cast<int>(ctx->hdr.msg_len) / TmMultiRequestBytes;
  if (n == 0) return zvcRefuse(ctx, "token transfer without a record", E_INVAL);
  std::unique_ptr<MultiRequest[]> recs(new (std::nothrow) MultiRequest[n]);
  if (recs == nullptr) return E_NOMEM;
  // All records are read before the first is handled, so one that cannot be read means none of the
  // message is recorded.
  for (int i = 0; i < n; i++)
    if (tmImportMultiRequest(&ctx->nodeChar, data, i, &recs[i]) != E_OK)
      return zvcRefuse(ctx, "token transfer record out of range", E_BADMSG);
  return HandleTellRequestMultiInterface(ctx, recs.get(), n);
}

Errno tmHandleTellServerMulti(RpcContext* ctx, char* data) {
  // The outcome travels in the reply, in this node's byte order, and TellServerMulti swaps it if
  // needed. The handler itself returns E_OK even when the transfer was refused.
  const int32_t word = tmTellServerMulti(ctx, data);
  zvcSendReplyVa(ctx, nullptr, sizeof word, reinterpret_cast<const char*>(&word), -1);
  return E_OK;
}
