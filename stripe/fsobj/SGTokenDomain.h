#pragma once
// A file system's token domain on this node, served by the file system's
// manager: found and made when the file system opens here, with the manager
// the configuration manager appointed as its server; dropped when the
// object leaves the table; told at phase 1 of a node failure which nodes
// recover. The domain is kept in the object's token link
// (stripe/SGTokenLink.h) meanwhile.

#include "classes/basic/Errno.h"

#include "classes/basic/NodeAddr.h"

class StripeGroup;
class TokenClass;

// Before the open, without openSGMutex: the manager known, asked for when
// not.
Errno findTokenServer(StripeGroup* sg);
// openSGMutex held: the domain made, served by the manager; 212 when no
// manager is known.
Errno openTokenDomain(StripeGroup* sg);
void dropTokenDomain(StripeGroup* sg);
void tokenDomainNodesFailed(StripeGroup* sg);

// One token recovery phase on this node's domain: the domain's failure
// cleanup; 22 for no domain or for no phase of the manager's (3, or past 5).
Errno ExecuteTMRecPhase(int phase, const NodeAddr* nodes, int n, TokenClass* tc);
// On the manager, before the failed nodes' logs are replayed: the
// cluster's failed nodes (nodes: TmMaxNodes slots, *n of them filled)
// blocked; when another node served the tokens, or this node was
// appointed in place of another manager, the service moves here (every
// node's tokens transferred; a shortage of token memory here ends in a
// minimal transfer after every node shrank its file cache). 666 when the
// file system panicked.
Errno BlockCetm(StripeGroup* sg, NodeAddr* nodes, int* n);
// Before the manager gives the file system up: the server's tables
// discarded, every registered node's domain recovering. 666 when the file
// system panicked.
Errno BlockCetmForMigrate(StripeGroup* sg);
// On a manager appointed in place of one that gave the file system up:
// the service moves here (every node's tokens transferred), then goes on.
Errno takeOverTokenService(StripeGroup* sg);
// After the replay: the nodes unblocked and forgotten. Both run the phase
// here and on every node registered with the manager.
Errno UnBlockCetm(StripeGroup* sg, const NodeAddr* nodes, int n);
// A phase the manager sent (service 2 message 18).
Errno tokenPhaseFromManager(StripeGroup* sg, int phase, const NodeAddr* nodes, int n);
