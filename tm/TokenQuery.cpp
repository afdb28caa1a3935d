// The asking side of holder queries (service 13 type 2) and the holder
// lists built from them.

#include "tm/TokenQuery.h"

#include <memory>
#include <new>

#include "classes/zvcomm/MsgTable.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/SharedHashTab.h"
#include "tm/Copyset.h"
#include "tm/TokenClass.h"
#include "tm/TokenClient.h"
#include "tm/TokenClientCommon.h"
#include "tm/TmMsgs.h"

using namespace tmclient;

namespace {

// One query to the server noted: the reply's code, the holders appended.
// E_RESTART when it should be asked again.
Errno queryOnce(TokenClass* tc, const TokenID_t& id, HolderSet* holders) {
  // The server is noted once, so the destination address and the check before the send speak of
  // the same node even if the domain's server changes meanwhile.
  const NotedServer noted = currentServer(tc);
  RangeRequest r{};
  r.req.domain = tc->domainId;
  r.req.tokenId = id;
  r.req.node = tc->getnodeid();
  char body[TmRequestBytes];
  tmExportRequest(r, body);
  NodeAddr dest = tc->id2NodeAddr(noted.node);
  ZvcReply reply{};
  // With no server, or one whose address maps to no node, nothing is sent. The status is filled in
  // by hand so that slotResult judges this case on the same path as a send that failed.
  if (noted.node < 0 || tc->addr2NodeId(dest) < 0)
    reply.status = zvc_node_failed;
  else
    tokenClientTransport.send(tc, tmMsgQueryServer, 1, &dest, &reply, body, TmRequestBytes);
  Errno rc = slotResult(reply);
  if (rc == E_OK) {
    ReturnableObject ro;
    int used = 0;
    const NodeChar* nc = replier(reply);
    if (ro.roImport(nc, reply.replyP, reply.replyLen, &used) != E_OK) {
      rc = zvcRefuseReply(dest, TM_SERVICE, tmMsgQueryServer, "reply shorter than a result code",
                          reply.replyLen, E_BADMSG);
    } else if (ro.err == E_RESTART || ro.err == E_NOT_TOKEN_SERVER) {
      rc = E_RESTART;
    } else if (ro.err == E_COPYSET) {
      std::unique_ptr<Copyset> cs(Copyset::csNew());
      // The copyset is imported from the same start and full length as the result code was, so the
      // count begins at 0 again.
      used = 0;
      if (cs == nullptr) {
        rc = E_NOMEM;
      } else if (cs->csImport(nc, reply.replyP, reply.replyLen, &used) != E_OK) {
        rc = zvcRefuseReply(dest, TM_SERVICE, tmMsgQueryServer, "holder list past its end",
                            reply.replyLen, E_BADMSG);
      } else {
        // Holders are added behind those already in the set, and the bound keeps the writes inside
        // its array. An entry with a negative node takes no place: nodes 3, -1 and 7 added to an
        // empty set give a count of 2.
        for (int i = 0; i < cs->csCount && holders->count < HolderSet::MaxHolders; i++) {
          if (cs->entries[i].node < 0) continue;
          holders->holders[holders->count++] = {tc->id2NodeAddr(cs->entries[i].node),
                                                cs->entries[i].mode};
        }
      }
    } else if (ro.err != E_OK) {
      // 5 (this node is recovered from), 2 (no domain there): no list.
      rc = E_INVAL;
    }
  }
  // Both imports read from the reply's data, so it is freed only here, where every outcome of the
  // query comes together.
  zvcFreeReplyData(1, &reply);
  return rc;
}

}  // namespace

Errno QueryHolders(TokenClass* tc, TokenID_t* id, HolderSet* holders) {
  tmSetTokenTypes(id);
  // queryOnce could not ask about a range: it leaves the range in its request zero and sends only
  // TmRequestBytes.
  if (tmIsRangeType(id->tokType)) return E_INVAL;
  for (;;) {
    // Asking again lists no holder twice, because queryOnce appends only when it is about to
    // return E_OK.
    const Errno rc = queryOnce(tc, *id, holders);
    if (rc != E_RESTART) return rc == E_BADMSG ? E_INVAL : rc;
    if (awaitRecovery(tc, true) != E_OK) return E_IO;
  }
}

namespace {

// The holders of the object's token of type, queried.
Errno holdersOf(TokenClass* tc, const ObjKey& key, unsigned short type, HolderSet* set) {
  TokenID_t id{};
  for (int i = 0; i < 4; i++) id.key[i] = key.w[i];
  id.tokType = static_cast<uint8_t>(type);
  return QueryHolders(tc, &id, set);
}

}  // namespace

Errno GetTokenDests(TokenClass* tc, const ObjKey& key, unsigned short type, NodeAddr* dests,
                    int maxDests, int* nDests, unsigned includeSelf) {
  *nDests = 0;
  if (!tokensBetweenNodes()) return E_OK;
  // The set has room for 4096 holders, at least 16 KiB for the modes alone, so it is taken from
  // the heap and not from the thread's stack.
  std::unique_ptr<HolderSet> set(new (std::nothrow) HolderSet);
  if (set == nullptr) return E_NOMEM;
  if (Errno rc = holdersOf(tc, key, type, set.get())) return rc;
  const NodeAddr me = tc->id2NodeAddr(tc->getnodeid());
  for (int i = 0; i < set->count; i++) {
    // This node is passed over before the room is checked, so it uses none: with maxDests 2 and
    // the holders A, this node and B, the result is A and B and E_OK.
    if (!includeSelf && set->holders[i].node == me) continue;
    if (*nDests >= maxDests) {
      *nDests = 0;
      return E_2BIG;
    }
    dests[(*nDests)++] = set->holders[i].node;
  }
  return E_OK;
}

Errno GetCURecovDests(TokenClass* tc, unsigned flag, NodeAddr failedNode, const ObjKey& key,
                      unsigned short type, NodeAddr* dests, int* nDests) {
  *nDests = 0;
  std::unique_ptr<HolderSet> set(new (std::nothrow) HolderSet);
  if (set == nullptr) return E_NOMEM;
  if (Errno rc = holdersOf(tc, key, type, set.get())) return rc;
  int strong = 0;
  bool conflicting = false;
  for (int i = 0; i < set->count; i++) {
    const int mode = set->holders[i].mode;
    dests[(*nDests)++] = set->holders[i].node;
    // The mode came in a reply and indexes the tables below, so its range is checked first. A mode
    // outside it counts as a conflict.
    if (mode < 0 || mode >= TokenModeCount) {
      conflicting = true;
      continue;
    }
    if (TokenPermits1[mode][lmWA] && failedNode == NODE_NONE) strong++;
    else if (!lmCompatible1[mode][lmWA]) conflicting = true;
  }
  // With NODE_NONE and flag 0, one holder that permits wa and no conflict leaves the list valid,
  // while two such holders make strong 2 and the result -1. An empty list gives -1 for flag 0 and
  // a count of 0 for any other flag.
  if (conflicting || strong > 1 || (strong == 0 && flag == 0)) *nDests = -1;
  return E_OK;
}
