#pragma once
// Token acquire flags: the flag word of every token request, as the lock
// code passes it to the token client and the client sends it to the token
// server. Bits 24 to 31 name a row of a domain's prefetch or release table.

constexpr int CTM_A_EXACT = 0x1;                 // release to exactly the mode; only with nl
constexpr int CTM_A_GIVEUP = 0x2;                // the holder gives the token up (downgrade report)
constexpr int CTM_A_SECOND_TELL_REQUEST = 0x4;   // repeat after revoking; carries the results
constexpr int CTM_A_RESET_STATE = 0x8;           // clear the server's pending state of the requester
constexpr int CTM_A_OPLOCK_READER = 0x10;        // SMB oplock acquire for reading
constexpr int CTM_A_METANODE_DO_REVOKE = 0x20;   // metanode acquire revoking the current metanode
constexpr int CTM_A_RECOVERY_REQ = 0x40;         // made during token recovery: no sequence check
constexpr int CTM_A_RECLOCK_SETLK = 0x80;        // client side only
constexpr int CTM_A_RELINQUISH = 0x100;          // client side only
constexpr int CTM_A_BUSY = 0x200;                // client side only
constexpr int CTM_A_NO_RELINQUISH = 0x400;       // client side only
constexpr int CTM_A_QUERY = 0x800;               // byte-range tell: look for conflicts, record none
constexpr int CTM_A_METANODE_ACQUIRE = 0x1000;   // acquire of the metanode token
constexpr int CTM_A_DONT_MULTICAST = 0x2000;     // revoke holders one by one
constexpr int CTM_A_MULTIRELEASE = 0x4000;       // release sub-tokens by a release-table row
constexpr int CTM_A_MULTIACQUIRE = 0x8000;       // acquire by a prefetch-table row; prefetchRequest follows
constexpr int CTM_A_BR_SHARE_EXCL = 0x10000;     // share-exclusive byte-range request
constexpr int CTM_A_BR_DELETE_OLD_BR = 0x20000;  // drop the requester's old byte ranges first
constexpr int CTM_A_VOLUNTARY_RELINQUISH = 0x40000;  // client side only
constexpr int CTM_A_OPLOCK_WRITER = 0x80000;     // SMB oplock acquire for writing
constexpr int CTM_A_BEING_DESTROYED = 0x200000;  // client side only
