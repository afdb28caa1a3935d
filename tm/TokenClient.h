#pragma once
// The whole-object token client: this node's exchanges that change a
// ClientToken (lockmgr/ClientToken.h). An acquire tells the domain's token
// server; when the server answers with the copyset of conflicting holders
// the token is revoked from all of them by one multicast and the server is
// told again with their answers. A relinquish gives the token up for a
// revoke request of another node and answers it. Multi-acquire and
// multi-release fetch or give up the tokens of one object by a row of the
// domain's prefetch or release table.
//
// Every operation but the statistics, ctToString and TraceAcquireFlags is
// called with the cached object's mutex held and returns with it held; the
// mutex is released around every message and pause, and the token's state
// (ACQUIRING, COPYSET, RELINQUISHING) marks it busy meanwhile. The domain's
// class lock is taken only while the object's mutex is released.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "lockmgr/ClientToken.h"

class CacheObj;
class CopysetRevoke;
class TokenClass;
struct ReturnableMultiAcquire;
struct ReturnableObject;
struct RevokeReq;
struct RpcContext;

// The answer of a relinquish that carries sequence numbers (a ReturnableSeq).
constexpr Errno CtSeqAnswer = 0x880000;
// Copyset passes against one server without a pause.
constexpr int CtPassesWithoutPause = 10;

// The client's messages and pauses go through here, so that a test can
// answer them in the process; TMInit fills the daemon's.
struct TokenClientTransport {
  // One service-13 message of type to n nodes (NODE_NONE: no destination),
  // waiting for every answer in replies.
  void (*send)(TokenClass* tc, uint8_t type, int n, NodeAddr* dests, ZvcReply* replies,
               char* body, int len);
  // The late answer to a received revoke.
  void (*reply)(RpcContext* ctx, const char* data, int len);
  // The 1-second pause before a retry.
  void (*pause)(int reason, const char* text);
};
extern TokenClientTransport tokenClientTransport;
extern const TokenClientTransport tokenClientDaemonTransport;

// After a grant of a metanode acquire (CTM_A_METANODE_ACQUIRE): the file
// layer records the granted mode and the metanode the answer named
// (NODE_NONE when no message was sent) on the object's metanode token. The
// object's mutex held.
extern void (*ctMetanodeGranted)(CacheObj* obj, int granted, NodeAddr metanode);

// Installs the client's exchanges in the lock layer's tokenClientCalls and
// the daemon's transport.
void tokenClientInstall();

// At least mode (exactly mode with CTM_A_EXACT), or with CTM_A_RELINQUISH
// the token given up to mode for the revoke request rr and rr answered.
Errno ctAcquire(ClientToken* ct, CacheObj* obj, LockModeEnum mode, LockModeEnum* gotMode,
                int flags, void* rr);
// One request to the token server, repeated until the current server
// answers it. *mode: asked, then granted; *serverNode follows a server
// change; *copyset is consumed and may be replaced by a returned one.
Errno ctTellServer(ClientToken* ct, CacheObj* obj, int* mode, int16_t* serverNode,
                   CopysetRevoke** copyset, int flags, int64_t seq, ReturnableMultiAcquire* multi,
                   ReturnableObject* result, int64_t* seqNums);
// Revokes mode from every holder of the copyset by one multicast and keeps
// their answers in it.
Errno ctRevokeFromClients(ClientToken* ct, CacheObj* obj, int mode, int16_t serverNode,
                          CopysetRevoke** copyset, int flags);
// Sets the tokens of release row kind to their targets; with tell, one
// multi-release to the server. Returns 0.
Errno ctReleaseTokens(ClientToken* ct, CacheObj* obj, int kind, unsigned tell);
// A new sequence number for a request that must be sent again.
void ctIncSeqNumAll(ClientToken* ct, CacheObj* obj, int64_t* seqs, int flags);

void ctIncPrefetchStats(ClientToken* ct, TokenClass* tc, int mode, int kind);
void ctIncUseStats(ClientToken* ct, TokenClass* tc, int mode);
void ctIncRelinquishStats(ClientToken* ct, TokenClass* tc, int mode);

// The set flags' names, blank-separated, in trace lines of about 70
// characters.
void TraceAcquireFlags(int flags);
