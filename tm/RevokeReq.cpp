// Revoke requests received by this node: the domain's list of those not
// yet answered, their late answers, and the hand-over of an arriving
// revoke to its token type's revoke table.
//
// Lock order: the domain's class lock guards the list; no message is sent
// with it held.

#include "tm/RevokeReq.h"

#include <atomic>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/RpcContext.h"
#include "lockmgr/LockModes.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tm/FsDomain.h"
#include "tm/Returnables.h"
#include "tm/RevokeTab.h"
#include "tm/TokenClass.h"
#include "tm/TokenClient.h"

namespace {

RevokeReq*& head(TokenClass* tc) { return reinterpret_cast<RevokeReq*&>(tc->revokeList); }

TokenClass* domainOf(const RevokeReq* rr) { return sgTokenDomain(rr->sg); }

// Message numbers handed to the revoke tables, across all domains.
std::atomic<int32_t> mnum{0};

int earlyAnswer(char* reply, Errno rc) {
  ReturnableObject ro;
  ro.err = rc;
  return ro.roExport(reply);
}

// The 4-byte result as a late answer.
void sendResult(RevokeReq* rr, Errno rc) {
  const int32_t word = rc;
  tokenClientTransport.reply(&rr->ctx, reinterpret_cast<const char*>(&word), sizeof word);
}

}  // namespace

void RevokeReq::Insert(TokenClass* tc) {
  TokenClassLock l(tc);
  RevokeReq*& h = head(tc);
  prev = nullptr;
  next = h;
  if (h != nullptr) h->prev = this;
  h = this;
}

void RevokeReq::Remove(TokenClass* tc) {
  TokenClassLock l(tc);
  RemoveNext(tc);
}

RevokeReq* RevokeReq::RemoveNext(TokenClass* tc) {
  RevokeReq* after = next;
  if (prev != nullptr)
    prev->next = next;
  else if (head(tc) == this)
    head(tc) = next;
  if (next != nullptr) next->prev = prev;
  next = prev = nullptr;
  return after;
}

void RevokeReq::dprint() const {
  dprintf("         RevokeReq 0x%lX Mode %s Flags 0x%X rc %d\n",
          reinterpret_cast<unsigned long>(this), lmName(mode), flags, rc);
  const ZvcMsgHeader& h = ctx.hdr;
  dprintf("           msg service %u type %u id %u from 0x%X len %u\n", h.service, h.msg_type,
          h.msg_id, h.sender_addr, h.msg_len);
}

void RevokeReq::dprintList() const {
  for (const RevokeReq* r = this; r != nullptr; r = r->next) r->dprint();
}

void answerRevokeReq(RevokeReq* rr, const char* data, int len) {
  tokenClientTransport.reply(&rr->ctx, data, len);
  if (TokenClass* tc = domainOf(rr)) rr->Remove(tc);
  if (rr->rc != E_PANIC && rr->sg != nullptr) rr->sg->EndUse();
  delete rr;
}

Errno replyRevokeReq(RevokeReq* rr, Errno rc) {
  TokenClass* tc = domainOf(rr);
  if (rc == E_PANIC && tc != nullptr) {
    bool heldBack = false;
    {
      TokenClassLock l(tc);
      if (tc->tcRecoveryState != tcDisabled) {
        rr->rc = E_PANIC;
        heldBack = true;
      }
    }
    if (heldBack) {
      // The domain's teardown answers it; the file system may go meanwhile.
      rr->sg->EndUse();
      return E_OK;
    }
  }
  const int32_t word = rc;
  answerRevokeReq(rr, reinterpret_cast<const char*>(&word), sizeof word);
  return E_OK;
}

void answerHeldBackRevokes(TokenClass* tc) {
  RevokeReq* held = nullptr;
  {
    TokenClassLock l(tc);
    for (RevokeReq* r = head(tc); r != nullptr;) {
      RevokeReq* cur = r;
      if (cur->rc != E_PANIC) {
        r = cur->next;
        continue;
      }
      r = cur->RemoveNext(tc);
      cur->next = held;
      held = cur;
    }
  }
  while (held != nullptr) {
    RevokeReq* r = held;
    held = r->next;
    sendResult(r, E_PANIC);
    delete r;
  }
}

RevokeReq* receiveRevoke(RpcContext* ctx, const Request* req, TokenClass** tcOut, char* reply,
                         int* len) {
  StripeGroup* sg = nullptr;
  DiskUID domain = req->domain;
  if (Errno rc = StripeGroupCfg::useStripeGroup(&sg, nullptr, &domain, 0, 0, -1)) {
    *len = earlyAnswer(reply, rc == E_NODEV ? E_NOENT : E_IO);
    return nullptr;
  }
  TokenClass* tc = sgTokenDomain(sg);
  if (tc == nullptr) {
    sg->EndUse();
    *len = earlyAnswer(reply, E_NOENT);
    return nullptr;
  }
  __atomic_fetch_add(&tc->revokes, 1, __ATOMIC_RELAXED);
  auto* rr = new (std::nothrow) RevokeReq{};
  if (rr == nullptr) {
    // The requester revokes again.
    sg->EndUse();
    *len = earlyAnswer(reply, E_AGAIN);
    return nullptr;
  }
  rr->ctx = *ctx;
  rr->sg = sg;
  rr->rc = E_OK;
  rr->flags = req->flags;
  rr->mode = static_cast<uint8_t>(req->mode);
  rr->Insert(tc);
  *tcOut = tc;
  return rr;
}

int32_t nextRevokeMsgNum() { return mnum.fetch_add(1, std::memory_order_relaxed); }

int HandleRevokeRequest(RpcContext* ctx, Request* req, int64_t seqNum, char* reply) {
  LOGASSERT(seqNum != 0);
  TokenClass* tc = nullptr;
  int len = 0;
  RevokeReq* rr = receiveRevoke(ctx, req, &tc, reply, &len);
  if (rr == nullptr) return len;
  RevokeMsg msg{};
  msg.rr = rr;
  msg.tc = tc;
  msg.tokenId = req->tokenId;
  msg.reqAddr = tc->id2NodeAddr(req->node);
  msg.reqMode = req->mode;
  msg.msgNum = nextRevokeMsgNum();
  msg.reqFlags = req->flags;
  msg.revSeqNum = seqNum;
  // The revoke table answers the request, now or once it is carried out.
  TokenRevokeHandler(&msg);
  return -1;
}
