#pragma once
// The token server's answer to a whole-object tell request: grant, copyset
// of conflicting holders, release, give-up and reset, multi-acquire and
// multi-release by the domain's tables. Byte-range types have a request
// path of their own (BRTellRequest.cpp).
//
// A request arrives with its head in this node's byte order (the handler
// converts it in place once) and its trailers (prefetchRequest,
// CopysetRevoke) in the sender's order, read through the sender's NodeChar.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "tm/TmMsgs.h"

class TokenClass;
class Token;
struct ClientNode;
struct RpcContext;

constexpr int TellReplyBytes = 1024;

// One tell request as the server sees it.
struct TellInput {
  RpcContext* ctx;   // the message's, or one rebuilt from a queue element
  const char* body;  // ctx->hdr.msg_len bytes, the head in this node's order
  Request req;
};

// The reply length, or MSG_QUEUED (-1) when the request was queued. *reply
// points at a buffer of TellReplyBytes; it is replaced by an allocated one
// (the caller frees it) when the answer is longer.
int HandleTellRequestInterface(const TellInput& in, char** reply);

// A ReturnableObject with err and mode (and a metanode address); its length.
int tmWriteObject(char* out, Errno err, int mode, NodeAddr node = NODE_NONE);
// Drops the node's ClientNode when it holds nothing, with the token's hold
// for it. The token's mutex held.
void tmDropIfUnused(TokenClass* tc, Token* token, ClientNode* cn);
// The node's ClientNode, made (holding the token) when it has none; null
// without memory. The token's mutex held.
ClientNode* tmClientOf(Token* token, int16_t node);

// A byte-range revoke of the holders of cs over required begins (the
// token's mutex held): each entry gets its holder's byte-range sequence
// number, and the tree's pending-revoke node names them; false without
// memory for it. brDropRevokeM frees the node.
class Copyset;
class BRTree;
struct ByteRange;
bool brNoteRevokeM(Token* token, BRTree* tree, ByteRange required, Copyset* cs);
void brDropRevokeM(BRTree* tree);

// What the oplock and metanode rules make of a conflicting holder.
enum class HolderRule : uint8_t { Add, Skip, Refuse, Invalid };
// pendingState: the requester's pending state of the sub-token; want the
// mode asked for, other the holder's; *grant may change, *metanodeHolder is
// set when the holder is the metanode whose address the reply carries.
HolderRule tmHolderRule(uint32_t flags, int pendingState, int want, int other, int* grant,
                        bool* metanodeHolder);

// A whole-object mode that may travel: nl to xw, or a share mode.
constexpr bool tmTokenModeOk(int m) { return (m >= 0 && m <= 8) || (m >= 0x40 && m <= 0x7F); }
// A mode the server's tables take for a token of that type. Byte-range
// modes are nl, ro and xw: share-exclusive travels as ro or xw with
// CTM_A_BR_SHARE_EXCL, and the server's conflict table has no row for more.
constexpr bool tmTellModeOk(int tokType, int m) {
  return tmIsRangeType(tokType) ? (m >= 0 && m <= 2) : tmTokenModeOk(m);
}

// Runs one tell request from its context and replies: 0, or 306 when it was
// queued. The body is the message's, its head in this node's order.
Errno queuedTellServer(RpcContext* ctx, const char* body);
// Runs every request on the global wait queue again, each through
// tmRunQueuedP (queuedTellServer; tests replace it to see the answers).
void EmptyGlobalWaitQueue();
extern Errno (*tmRunQueuedP)(RpcContext* ctx, const char* body);

// Service 13 type 0.
Errno tmHandleTellServer(RpcContext* ctx, char* data);
