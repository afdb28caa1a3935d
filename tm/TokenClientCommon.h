#pragma once
// What the whole-object and the byte-range token clients share: the
// domain's server as noted before an exchange, the waits for its recovery,
// and the reading of reply slots. The class lock is taken inside each call
// and never held across one.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "tm/TmMsgs.h"

class CacheObj;
class ClientToken;
class TokenClass;

namespace tmclient {

struct NotedServer {
  int16_t node;
  uint32_t counter;
};

int recoveryState(TokenClass* tc);
bool panicked(const CacheObj* obj);
NotedServer noteServer(TokenClass* tc, int16_t node);
NotedServer currentServer(TokenClass* tc);
bool serverChanged(TokenClass* tc, const NotedServer& n);
// Waits while the domain recovers; 2 once it is disabled. pauseFirst: one
// wait first, for a server that could not be reached.
Errno awaitRecovery(TokenClass* tc, bool pauseFirst);
bool serverRecovering(TokenClass* tc, int16_t server);
// The replier's characteristics (this node's for its own handler's reply).
const NodeChar* replier(const ZvcReply& r);
// The handler's error of a reply slot, or 85 when the node was not reached.
Errno slotResult(const ZvcReply& r);
// The request head of a tell or a revoke for the token.
RangeRequest requestFor(TokenClass* tc, CacheObj* obj, const ClientToken* ct, int mode,
                        uint32_t flags, int64_t seq);

}  // namespace tmclient
