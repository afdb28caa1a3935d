#pragma once
// A token domain: the token manager's state for one mounted file system on
// one node. This header holds what the file-system layer's domain calls
// (TMDomain.h) use of it; the domain's tables, queues and statistics, and
// the definitions of these members, belong to the token manager.

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

class StripeGroup;

// Recovery states.
enum : int32_t {
  tcActive = 1,
  tcRecovering = 2,
  tcDisabled = 3,
};

// Trash_Domain's flags: bit 0 quiesces, clear empties.
constexpr int TrashQuiesce = 1;
constexpr int TrashEmpty = 0;

class TokenClass {
 public:
  // The recursive class lock.
  void tcLock();
  void tcUnlock();
  // Quiesce: the domain disabled, its waiters woken. Empty: one pass over
  // its tokens; 11 while its slot cannot be had exclusively.
  Errno Trash_Domain(int flags);
  // This node's id in the domain's cluster.
  int16_t getnodeid();

  DiskUID domainId;  // the file system's
  int16_t server;    // node id of the token server
  uint32_t tcFlags;
  int32_t tcRecoveryState;
};

// The file system's active domain, created or re-initialised; null on failure.
TokenClass* AddNewDomain(StripeGroup* sg, NodeAddr server);

// Token manager message 3 to the domain's server: a request for domain id
// from node with flags. 12 when the message cannot be built; a send error
// when it could not be sent; else 0 with the error of the server's answer
// in *replyErr.
Errno tmSendCleanup(TokenClass* tc, int16_t node, uint32_t flags, Errno* replyErr);
