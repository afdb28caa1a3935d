#pragma once
// The revoke on the holding node: a revoke request per received revoke,
// queued on its token type's revoke table and carried out by the table's
// revoke workers, which wait (parked on the lock object, no thread held)
// for local holders the reduced token would not permit, call the type's
// revoke callback and reduce the token through the token client's
// relinquish, which answers the requester.
//
// Lock order: shared hash table mutex, a cached object's mutex, then the
// global revoke mutex ("Revoke Table"), which is never held while a request
// is handled.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "tm/TmMsgs.h"

class TokenClass;
struct RevokeReq;

// A revoke as the message handler hands it on; valid only during the call.
struct RevokeMsg {
  RevokeReq* rr;        // to answer
  TokenClass* tc;       // the token domain
  TokenID_t tokenId;    // object key, then the types
  NodeAddr reqAddr;     // the requesting node
  int32_t reqMode;      // the mode it wants
  int32_t msgNum;
  uint32_t reqFlags;    // its acquire flags
  int64_t revSeqNum;    // never 0
};

// Accepts one revoke: queues it on its type's revoke table, or answers it
// at once (302 for a revoke already queued for the object; 666 after a
// panic of the file system).
Errno TokenRevokeHandler(RevokeMsg* msg);
