#pragma once
// The metanode token of a file (token type 3): the lock object whose token
// in a mode that permits ww makes this node the file's metanode, with the
// metanode's address as this node knows it. Every field is guarded by the
// file's mutex.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "lockmgr/LkObj.h"

class StripeGroup;

// Metanode addresses besides a node's.
constexpr uint32_t NODE_UNKNOWN = 0xFFFFFFFFu;   // not known
constexpr uint32_t NODE_LOOPBACK = 0xFFFFFFFDu;  // this node is taking over

// Metanode status, as bits so that a test can name several.
enum MnodeStatus : int { NOT_MN = 1, BECOMING_MN = 2, ACTIVE_MN = 4 };
const char* mnodeStatusName(int status);

// The local lock on a file's metanode lock object that keeps the role while
// this node works as the metanode: ww, with no token asked for and no
// revalidation. A revoke that takes the role waits for it; ro would not
// hold it, since another node's metanode acquire lowers the token to ro,
// which a local ro holder permits.
constexpr LockModeEnum MnodeRoleHoldMode = lmWW;
constexpr int MnodeRoleHoldFlags = LKF_NO_TOKEN | LKF_NO_UPGRADE;

class MNodeToken : public LkObj {
 public:
  MNodeToken(CacheObj* obj, uint16_t type);

  // Address and count unknown, the flags and counters 0, status invalid.
  void CleanMnodeToken();
  // NOT_MN, BECOMING_MN or ACTIVE_MN from the effective token, the status
  // and the recorded address.
  int getMetanodeStatus() const;
  // The metanode fields brought in line with the effective token; setSelf
  // records this node as the metanode when the token makes it one.
  void k_set_mnode_mode_addr(unsigned setSelf);
  // After a grant of a metanode acquire: the held mode, and the metanode
  // address the server named (NODE_UNKNOWN when none).
  void set_mnode_mode_addr(int granted, NodeAddr addr);
  // Records a new metanode address with its node's failure-plus-panic count.
  void updateMnodeAddrMutexHeld(NodeAddr addr);
  // The recorded metanode while its failure-plus-panic count is unchanged,
  // else NODE_UNKNOWN (also for this node and NODE_LOOPBACK).
  NodeAddr trustedMnodeAddr() const;
  // On a node that is not the metanode and trusts no address: the holder
  // of the token in ww or xw, asked of the token server and recorded; then
  // the trusted address (NODE_UNKNOWN when none holds it). The file's
  // mutex not held.
  NodeAddr learnMnodeAddr();

  // Takes the token in mode (ww, or xw under an xw inode token) so that this
  // node becomes or stays the metanode, and finishes a take-over unless
  // flags has 8; otherwise learns who the metanode is. 0, 666 when the file
  // system panicked, or the token's or take-over's error. The file's mutex
  // not held.
  Errno tryToBecomeMnode(LockModeEnum mode, int flags);

  // The role given up as the file's inode token goes: addr (the node that
  // takes the token; NODE_UNKNOWN for this node) recorded as the metanode
  // and the token lowered to mode (nl or ro). The file's mutex held, a
  // local lock held on the token and no acquire of it pending.
  void mnDowngrade(NodeAddr addr, LockModeEnum mode);

  // Compaction: a compacted entry never keeps the metanode role; *addr is
  // the recorded address.
  void compactToken(CacheObj* obj, LkTokenState* ts, NodeAddr* addr);
  // The effective token becomes the held mode, the address the one saved.
  void expandToken(CacheObj* obj, const LkTokenState* ts, NodeAddr addr);

  NodeAddr mnodeAddr;
  int32_t mnodeFailPanicCount;
  uint8_t sawOtherMnode;
  uint8_t addrFromGrant;
  int32_t takeovers;
  int32_t surrenders;

 private:
  StripeGroup* sg() const;
  NodeAddr self() const;
  uint32_t countOf(NodeAddr a) const;
};
