#pragma once
// A file system's token domain on this node, served by the file system's
// manager: found and made when the file system opens here, with the manager
// the configuration manager appointed as its server; dropped when the
// object leaves the table; told at phase 1 of a node failure which nodes
// recover. The domain is kept in the object's token link
// (stripe/SGTokenLink.h) meanwhile.

#include "classes/basic/Errno.h"

class StripeGroup;

// Before the open, without openSGMutex: the manager known, asked for when
// not.
Errno findTokenServer(StripeGroup* sg);
// openSGMutex held: the domain made, served by the manager; 212 when no
// manager is known.
Errno openTokenDomain(StripeGroup* sg);
void dropTokenDomain(StripeGroup* sg);
void tokenDomainNodesFailed(StripeGroup* sg);
