#pragma once
// The revoke callback of a file's inode lock object (token type 2): before
// the inode token weakens, the file's cached state is brought in line with
// the weaker token. Given up entirely, the file's blocks, inode and
// indirect blocks are written and dropped, the metanode role goes with the
// token, and the file's other tokens go with it; lowered, what the weaker
// token no longer covers is written and the kernel side is told which of
// its cached views of the file became stale.

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "lockmgr/LkObj.h"

class CacheObj;

struct InodeLkObj {
  // ObjTypes.h's TokenRevokeFn, called with the file's mutex held, which is
  // released while it works. 0; 254 for a file that data shipping serves
  // through its metanode here; 318 for a file whose blocks are mapped to
  // SAN clients; 317 while this node holds inode changes that it cannot
  // write (it is not the file's metanode); or the error of the metanode
  // lock, the flush, the log or the token release.
  static Errno token_revoke(CacheObj* obj, LkObj* lk, LockModeEnum wanted, NodeAddr* requester,
                            int reqFlags, void* revokeReq, unsigned, LockModeEnum* newMode,
                            int* relinquishFlags);
  // ObjTypes.h's ChangeTokenFn, called with the file's mutex held, which is
  // released while the metanode is asked: the token changed, and on a node
  // that is not the metanode a token that newly permits rf, wf or rs brings
  // the metanode's inode into the cached one (235 makes this node the
  // metanode, whose take-over merges the disk's). 0 or the error of the
  // token, the metanode or the take-over.
  static Errno change_token(CacheObj* obj, LkObj* lk, LockModeEnum mode, int acqFlags, LockModeEnum* gotMode);
};

// Registers the callback for the inode token type.
void registerInodeRevoke();
// Registers the token-change callback for the inode token type.
void registerInodeTokenChange();
