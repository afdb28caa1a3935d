#pragma once
// Codes 46 (get) and 47 (put): the ACL request of a command program is fed
// to "qegetacl -r" or "qeputacl -r" and what they print is relayed back.
// The daemon does not interpret the ACL; it only puts the request into its
// own byte order and the answer into the requester's.
//
// ACL request header, 28 bytes: 32-bit integers at offsets 0, 12, 16, 20
// and 24 (converted for a requester of the other byte order); bytes 4 to
// 11 pass unchanged.

#include "cfgmgr/cmdconn/CmdTable.h"
#include "classes/basic/Errno.h"

constexpr int AclHeaderSize = 28;

Errno runZVGetAclParse(int client, StripeGroup* fs, int argc, char** argv, RpcContext* rctx);
Errno runZVPutAclParse(int client, StripeGroup* fs, int argc, char** argv, RpcContext* rctx);

// Converts the header's integer words in place.
void cnvAclHeader(char* header);

// Registers rows 46 and 47.
void aclCmdsInit();
