#pragma once
// The byte-range token client: this node's exchanges that change the
// ranges of a ClientRangeToken (types 7 BR and 8 Fcntl). An acquire asks
// the token server for a required range (and a wider desired one); a
// copyset answer is revoked from its holders and the server told again with
// what each kept. A give-up for a revoke request lowers the ranges and
// answers the request; a voluntary give-up (CTM_A_EXACT) tells the server.
//
// Every operation is called with the cached object's mutex held and
// returns with it held; the mutex is released around every message.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "lockmgr/ClientToken.h"

class CacheObj;
class Copyset;
class TokenClass;
struct RevokeReq;

// The answer of a give-up for a revoke (a ReturnableRangeRevoke).
constexpr Errno CrtRangeAnswer = 0x880000;

// mode 0 nl .. 3 sx; *gotMode the mode granted (sx for sx); *granted the
// range granted; extra (at most 32 bytes) travels in the revokes.
Errno crtAcquire(ClientRangeToken* crt, CacheObj* obj, int mode, char* gotMode, int flags,
                 ByteRange required, ByteRange desired, ByteRange* granted, const void* extra,
                 int extraLen, RevokeReq* rr);
// One byte-range request to the server; *copyset is sent (second tell) and
// freed, and may be replaced by a returned one.
Errno crtTellServer(ClientRangeToken* crt, CacheObj* obj, char* mode, ByteRange required,
                    ByteRange desired, ByteRange* granted, int16_t* serverNode, Copyset** copyset,
                    int flags, int64_t seq);
// Revokes mode over the ranges from every holder of the copyset and keeps
// their answers in it.
Errno crtRevokeFromClients(ClientRangeToken* crt, CacheObj* obj, char mode, Copyset** copyset,
                           ByteRange required, ByteRange desired, int16_t serverNode, int flags,
                           const void* extra, int extraLen);
// A new sequence number; the file's lock waiters look again.
void crtUpSeq(ClientRangeToken* crt, CacheObj* obj);

// The prefetch statistics of byte-range tokens in the token class's
// counters. A prefetch of mode (kind: the prefetch row) marks the token:
// ro the read mark, else the write mark, or both when xwOnly is 0; a use of
// ro or xw clears its mark and counts a hit; a give-up to nl clears both,
// to another mode the write mark.
void crtIncPrefetchStats(ClientRangeToken* crt, TokenClass* tc, int xwOnly, int mode, int kind);
void crtIncUseStats(ClientRangeToken* crt, TokenClass* tc, int mode);
void crtIncRelinquishStats(ClientRangeToken* crt, TokenClass* tc, int mode);

// Wakes the lock waiters of a file's byte-range token: set by the open-file
// layer.
extern void (*crtLockWakeup)(CacheObj* obj);

// Set by the record-lock layer: a Fcntl revoke carrying the requester's
// bytes (extra) went to dest, whose answer the requester now awaits.
extern void (*crtFcntlRevokeSent)(const void* extra, int extraLen, NodeAddr dest);
// Set by the record-lock layer: before a file past its range limit answers
// 37, the ranges that no local lock uses go back, keep (the range being
// granted) excepted.
extern void (*crtFcntlReclaim)(CacheObj* obj, ByteRange keep);
