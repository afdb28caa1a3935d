/*
 * Keeps copies of requests that must wait, in FIFO lists, and limits how many each sender may have
 * waiting. EnqueueMsg counts and copies a request, a dequeue hands the element to the thread that
 * will answer it, and destroy frees it and lowers the count again. tmCleanup instead answers and
 * drops whatever a given node has queued. The lists do no locking, so callers hold the queue's
 * lock; the counters are atomic because they span all queues.
 */
#include "tm/TmMsgQueue.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/FifoLinks.h"
#include "lockmgr/ObjTypes.h"
#include "classes/zvcomm/RpcContext.h"
#include "tm/TokenClass.h"
#include "tm/TokenServer.h"

void (*tmReplyCodeP)(const tmMsgQElement_t* e, Errno code) = tmReplyCode;

namespace {

// Queued requests by the sender's node number.
std::atomic<int32_t> queuedOfNode[TmMaxNodes];

// Node numbers that are equal modulo 4096 share a counter: 1 and 4097 both use slot 1. A negative
// number falls into slot 0.
int slotOf(const ZvcMsgHeader* header) {
  const int n = NodeAddr(header->sender_addr).nodeNumber();
  return n >= 0 ? n % TmMaxNodes : 0;
}

}  // namespace

void tmReplyCode(const tmMsgQElement_t* e, Errno code) {
  RpcContext ctx;
  ctx.hdr = e->header;
  ctx.ccP = e->cc;
  ctx.replied = false;
  int32_t word = code;
  zvcSendReplyVa(&ctx, nullptr, 4, &word, -1);
}

// Undoes the count taken in EnqueueMsg. It does not release a token hold, so that must be done
// first.
void tmMsgQElement_t::destroy(tmMsgQElement_t* e) {
  queuedOfNode[e->slot].fetch_sub(1, std::memory_order_relaxed);
  free(e->body);
  free(e);
}

void tmMsgQueue_t::tmAppendOne(tmMsgQElement_t* e) { fifoAppend(head, tail, e); }

tmMsgQElement_t* tmMsgQueue_t::tmDequeue() { return fifoTake(head, tail); }

tmMsgQElement_t* tmMsgQueue_t::tmDequeueFirstMatch(const Token* token, const SubToken* subToken) {
  tmMsgQElement_t* prev = nullptr;
  for (tmMsgQElement_t* e = head; e != nullptr; prev = e, e = e->next) {
    if (e->token != token || e->subToken != subToken) continue;
    (prev != nullptr ? prev->next : head) = e->next;
    // Removing the last element moves tail back to its predecessor, or to null when it was the
    // only one.
    if (tail == e) tail = prev;
    e->next = nullptr;
    return e;
  }
  return nullptr;
}

void tmMsgQueue_t::tmCleanup(TokenClass* tc, NodeAddr node) {
  tmMsgQElement_t* prev = nullptr;
  tmMsgQElement_t* e = head;
  while (e != nullptr) {
    // Saved first because destroy frees e. On a removal prev stays where it is.
    tmMsgQElement_t* next = e->next;
    if (NodeAddr(e->header.sender_addr) != node) {
      prev = e;
      e = next;
      continue;
    }
    (prev != nullptr ? prev->next : head) = next;
    if (tail == e) tail = prev;
    tmReplyCodeP(e, E_IO);
    if (e->token != nullptr) {
      // tRelease may unhash and free the token, which needs the class lock.
      tc->tcLock();
      e->token->tRelease(tc);
      tc->tcUnlock();
    }
    tmMsgQElement_t::destroy(e);
    e = next;
  }
}

void tmMsgQueue_t::dprintq() const {
  for (const tmMsgQElement_t* e = head; e != nullptr; e = e->next) {
    char from[NODEADDR_STRLEN];
    dprintf("      msg from %s type %u len %u token 0x%lX\n",
            NodeAddr(e->header.sender_addr).tostring(from), e->header.msg_type,
            e->header.msg_len, reinterpret_cast<unsigned long>(e->token));
    // A shorter body would make the memcpy read past its end.
    if (e->header.msg_len >= sizeof(Request)) {
      Request r;
      memcpy(&r, e->body, sizeof r);
      dprintf("        mode %d node %d flags 0x%X seq %lld type %s\n", r.mode, r.node, r.flags,
              static_cast<long long>(r.seqNum),
              objTypeName(r.tokenId.tokType));
    }
  }
}

char* CopyMsg(const ZvcMsgHeader* header, const char* body) {
  const size_t len = header->msg_len;
  // One byte is requested for an empty body, so that null can only mean out of memory.
  char* copy = static_cast<char*>(malloc(len > 0 ? len : 1));
  if (copy != nullptr && len > 0) memcpy(copy, body, len);
  return copy;
}

Errno EnqueueMsg(const ZvcMsgHeader* header, const NodeChar* nodeChar, NodeDirectory* cc,
                 const char* body, tmMsgQueue_t* q, Token* token, SubToken* subToken) {
  const int slot = slotOf(header);
  // Counting before testing keeps concurrent senders within the limit: the one that finds 1023
  // gets the last place, the one that finds 1024 takes its count back and is refused.
  if (queuedOfNode[slot].fetch_add(1, std::memory_order_relaxed) >= TmQueuedPerNode) {
    queuedOfNode[slot].fetch_sub(1, std::memory_order_relaxed);
    return E_AGAIN;
  }
  auto* e = static_cast<tmMsgQElement_t*>(malloc(sizeof(tmMsgQElement_t)));
  char* copy = e != nullptr ? CopyMsg(header, body) : nullptr;
  if (copy == nullptr) {
    free(e);
    queuedOfNode[slot].fetch_sub(1, std::memory_order_relaxed);
    return E_AGAIN;
  }
  e->header = *header;
  e->nodeChar = *nodeChar;
  e->cc = cc;
  e->body = copy;
  e->slot = slot;
  // Only the pointer is stored; the caller adds the token hold after success, as stAwaitStable
  // does.
  e->token = token;
  e->subToken = subToken;
  q->tmAppendOne(e);
  return E_OK;
}

// Takes the mutex itself, so callers drop their own holder first. The element is moved, not
// copied, and still counts against its sender.
void AppendGlobalWaitQueue(tmMsgQElement_t* e) {
  ThMutexHolder h(&GlobalClassTableMutex);
  GlobalWaitQueue.tmAppendOne(e);
}
