#pragma once
// Changes of the nodes' file-cache shares of one token domain: the file
// system's manager computes each mounting node's new percentage from what
// the nodes last reported and sends the list to them (service 13 type 5);
// each node applies its own entry to its file-cache limits and answers with
// its steal count and its lowest share.

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "tm/TmMsgs.h"

class StripeGroup;
class TokenClass;
struct RpcContext;
struct TcNodeStats;

// Result of sendChangeCacheSize when every node is at the limit already.
constexpr int CacheShareAtLimit = -1;

// The new percentages of n destinations, from the percentage and the steal
// count each reported, moved by delta (grow when delta >= 0). 0 with
// newPct filled; CacheShareAtLimit when every node is at the limit, with
// *limit the domain's share then (100 or 10).
int computeCacheShares(int n, const int32_t* pct, const int32_t* steal, int delta,
                       int32_t* newPct, int32_t* limit);

// A node's answer to a change, noted in its statistics: request count 0,
// its steal count (below 0 taken as 0) and its share (clamped to 10..100).
void noteCacheReply(TcNodeStats* s, const actEntry& e);

// On the file system's manager: every node that has the file system open
// gets its new share of the domain's file cache by delta (+5 or -5). 0, -1
// (every node at the limit: nothing sent), 231 (not the manager), 12, the
// file system's look-up error, or the send's failure count.
Errno sendChangeCacheSize(TokenClass* tc, int delta, unsigned int unused);
// The same with the file system in use already.
Errno sendChangeCacheSizeOn(StripeGroup* sg, TokenClass* tc, int delta);

// Service 13 type 5 on a node: DiskUID, u32 count, count ChangeCacheReq;
// only from the file system's manager, and only with an entry for this
// node. The reply is this node's actEntry.
Errno tmHandleChangeCacheSize(RpcContext* ctx, char* data);

// Applies a share (percentage) of the file system's file cache on this
// node and fills words 1 and 2 of out; set by the open-file layer at
// start-up. 0, or the look-up error of the file system.
extern Errno (*tmChangeMaxFilesToCache)(int pct, const DiskUID& id, actEntry* out);
