#pragma once
// What a byte-range token hands over when token state moves to a new server.

#include <cstdint>

#include "lockmgr/ClientToken.h"
#include "tm/TmMsgs.h"

class CacheObj;
class TokenClass;
struct BRTreeNode;

// Writes this node's ranges of crt from *resume to the open end, one
// MultiRequest at *cursor each (node, mode, marker 255, the token's flags
// and sequence number, the object's key, the token type and the range),
// while *remaining entries are left; cursor and remaining move on. *resume
// becomes the start of the first range no entry was left for, or 0 once
// every range is written: no range is skipped or written twice across
// calls. The traversal's result; the object's mutex held.
int crtTransferStateBR(ClientRangeToken* crt, CacheObj* obj, TokenClass* tc, uint64_t* resume,
                       MultiRequest** cursor, int* remaining);
// Its step for one range.
void crtTransferStateBRNode(BRTreeNode* n, void* context, int);
