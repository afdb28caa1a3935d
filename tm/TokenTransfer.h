#pragma once
// The move of a domain's token state to a new server: each node reports
// the tokens it holds (service 13 type 4, batches of MultiRequest records)
// and the new server records them as recovery requests.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tm/TmMsgs.h"

class CacheObj;
class ClientToken;
class TokenClass;
struct RpcContext;

// Records of one transfer message: 1170 fill 64 KiB.
constexpr int TransferBatchRecords = 1170;

// Writes the whole-object token ct of obj at *cursor (this node, its mode,
// the marker 255, its flags and sequence number, the object's key and the
// token's types); cursor moves on, *remaining goes down by one. The
// object's mutex held.
void ctTransferState(const ClientToken* ct, const CacheObj* obj, TokenClass* tc,
                     MultiRequest** cursor, int* remaining);

// Shrinks this node's file cache before a minimal transfer, so that the
// files it no longer caches give their tokens up (locally: the server does
// not know them yet); set by the file layer. Null: nothing to shrink.
extern Errno (*tmShrinkFileCache)();

// n records to the domain's server: 85 when the domain was disabled or its
// server changed meanwhile, a send error, else the server's code.
Errno TellServerMulti(const MultiRequest* recs, int n, TokenClass* tc);

// The new server's side of one transfer message from the context's sender:
// 0, 12 (no memory; the sender's walk stops), 666 (the file system is not
// usable here, or has no domain here), or 22 (a record for another node or
// file system, a domain that is not recovering with this node as its
// server, or a record the tables refused), each refusal logged.
Errno HandleTellRequestMultiInterface(RpcContext* ctx, const MultiRequest* recs, int n);

// A transfer message of msg_len bytes: its records read (the count is the
// length / 56; none: 22; a record out of range: 74) and handled; the code.
Errno tmTellServerMulti(RpcContext* ctx, const char* data);
// Service 13 type 4: replies with the 4-byte code.
Errno tmHandleTellServerMulti(RpcContext* ctx, char* data);
