#pragma once
// The token server's queues of deferred requests. A request that cannot be
// answered at once (its sub-token is in transition for another node, or a
// holder is a failed node not yet cleaned up) is copied into an element and
// answered later by the thread that takes it out again.
//
// A queue has no lock of its own: the transition wait queues of a domain
// and the global wait queue are guarded by GlobalClassTableMutex, the
// recovery queue by its domain's class lock (TokenClass.h).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeChar.h"
#include "classes/zvcomm/ZvcMsgHeader.h"

class NodeDirectory;
class Token;
class TokenClass;
struct SubToken;

struct tmMsgQElement_t {
  tmMsgQElement_t* next;
  ZvcMsgHeader header;  // its source identifies the requester
  NodeChar nodeChar;
  NodeDirectory* cc;
  char* body;  // header.msg_len bytes, in this node's byte order; owned
  Token* token;        // the token waited for (held for the element), or null
  SubToken* subToken;  // and its sub-token
  int slot;            // the sender's count of queued requests

  // Frees the body copy and the element.
  static void destroy(tmMsgQElement_t* e);
};

struct tmMsgQueue_t {
  tmMsgQElement_t* head = nullptr;
  tmMsgQElement_t* tail = nullptr;

  bool empty() const { return head == nullptr; }
  void tmAppendOne(tmMsgQElement_t* e);
  tmMsgQElement_t* tmDequeue();
  // The first element waiting for token and subToken, or none (the queue
  // unchanged).
  tmMsgQElement_t* tmDequeueFirstMatch(const Token* token, const SubToken* subToken);
  // Every element from node: answered with a 4-byte 5, its token hold
  // released, freed. The remaining elements keep their order.
  void tmCleanup(TokenClass* tc, NodeAddr node);
  void dprintq() const;
};

// The most requests of one node that wait in the queues at a time: a node
// has no more requests in flight than threads that wait for their answers.
constexpr int TmQueuedPerNode = 1024;

// A new copy of the header's data length bytes of body, or null.
char* CopyMsg(const ZvcMsgHeader* header, const char* body);
// Queues a copy of the request on q: 0, or 11 with nothing queued when the
// sender has TmQueuedPerNode requests queued already or memory runs short
// (the sender asks again later).
Errno EnqueueMsg(const ZvcMsgHeader* header, const NodeChar* nodeChar, NodeDirectory* cc,
                 const char* body, tmMsgQueue_t* q, Token* token, SubToken* subToken);
// Under GlobalClassTableMutex.
void AppendGlobalWaitQueue(tmMsgQElement_t* e);

// Answers a queued request with a 4-byte code through a reply context
// rebuilt from the element; tests replace it to see the answers.
void tmReplyCode(const tmMsgQElement_t* e, Errno code);
extern void (*tmReplyCodeP)(const tmMsgQElement_t* e, Errno code);
