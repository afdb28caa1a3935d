#pragma once
// The file-system layer's calls on its token domain: creation when the file
// system is mounted, disabling and deletion when its use ends.

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

class StripeGroup;
class TokenClass;

// Pauses and passes of a deletion.
constexpr int DeleteDomainEmptyPasses = 31;

// On a multi-node cluster the file system's domain (12 when there is none);
// on a single node no domain and 0.
Errno CreateTMDomain(NodeAddr server, StripeGroup* sg, TokenClass** out);
// Disables the domain and quiesces it; nothing for a null or disabled one.
void DisableTMDomain(TokenClass* tc);
// Disables, quiesces and empties the domain, then asks its server to clean
// up after this node: the error of the server's answer (2 and 85 are the
// expected ones), 12 when the request could not be built, or the last
// result of emptying when it could not be sent.
Errno DeleteTMDomain(TokenClass* tc);
