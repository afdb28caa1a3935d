#pragma once
// Records of the cluster-configuration service (1) and the election service
// (18). Every integer travels in the sender's byte order; the receiver swaps
// it when the connection's NodeChar says so. IPv4 addresses travel in network
// order and are never converted.
//
// GroupChange (36 bytes), the head of every group-protocol message:
//   0  u32[2] gid        the leader's group id (formed-at seconds, leader IPv4)
//   8  i32    ballot.num the leader's won ballot
//  12  u32    ballot.seq
//  16  u32    seq        sequence of this protocol
//  20  i32    quorumOverride
//  24  i32    phase
//  28  i32    nSame      unchanged members listed first
//  32  i32    nChange    joining or leaving nodes after them
//
// ccMsgProbeCluster request:
//   0  u32[2] gid of the sender (zero outside a group)
//   8  ipv4   the address the sender uses to reach the receiver
//  12  u8     nX
//  13  u8     flags (bit 0: check the address pair)
//  14  u16    C, length of the cluster record
//  16  i32    node number
//  20  ipv4[nX] extra addresses, then C bytes of cluster record, then the host name
// reply: i32 result, u16 flags (1 electable, 2 joined), u8 nX, u8 nL,
//   ipv4 responder, ipv4[nX], ipv4 leader (-1 none), ipv4[nL]
//
// ccMsgGroupJoinPhase0: GroupChange, u32 L1, settings block, u32 L2, cluster
// records, u32 L3, node records.
// Settings block: u32 id high, u32 id low, u32 useDiskLease, u32 pyxolon
//   export, u32 leaseDuration, u32 recoveryWait, u32 dmsTimeout, then domain,
//   cipher list and UID domain, each NUL-terminated, zero-padded to 4.
// Cluster record: u32 length, u32 id high, u32 id low, u32 port, u32 K,
//   K bytes of key, name NUL-terminated, zero-padded to 4.
// Node record (JNIFixed, 32 bytes, then the variable part):
//   0 u32 NodeAddr, 4 u16 length, 6 u8 nX, 7 u8 0, 8 u32 flags,
//   12 i32 node number, 16 ipv4 primary, 20 u32 id high, 24 u32 id low,
//   28 u32 incarnation, 32 ipv4[nX], then the host name NUL-terminated.
// ccMsgGroupJoinPhaseN: GroupChange (phase 1), u32 lease flag.
// ccMsgDiskLease: i32 seconds since the sender's last lease reply (0: none);
//   reply u32 Errno (0 granted, 668 the leader holds no lease).
// ccMsgChangeDiskLease: u32 useDiskLease; reply u32 0.
//
// Service 18 (GLService.h): GroupLeaderStartMsg {BallotNum, i32 proposer}, AcceptMsg
// {u32 flag, BallotNum newGid, BallotNum gid}, JoinMsg {BallotNum}.

#include <cstdint>
#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCService.h"
#include "cfgmgr/cluster/GLService.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Errno.h"
#include "classes/zvcomm/ZvcRpc.h"

enum : uint32_t { JNIF_MANAGER = 1, JNIF_LOCAL = 2, JNIF_QUORUM = 4, JNIF_NEW = 8 };

struct GroupChange {
  uint32_t gid[2];
  BallotNum ballot;
  uint32_t seq;
  int32_t quorumOverride;
  int32_t phase;
  int32_t nSame;
  int32_t nChange;
};
static_assert(sizeof(GroupChange) == 36);
static_assert(offsetof(GroupChange, seq) == 16 && offsetof(GroupChange, nChange) == 32);

struct JNIFixed {
  uint32_t addr;
  uint16_t length;
  uint8_t nX;
  uint8_t pad;
  uint32_t flags;
  int32_t nodeNumber;
  uint32_t iaddr;  // network order
  uint32_t idHigh, idLow;
  uint32_t incarnation;
};
static_assert(sizeof(JNIFixed) == 32);

// Texts in these records (names, the domain, the cipher list) are cut to
// REC_TEXT_MAX characters and NUL-terminated; records end padded to 4 bytes.
constexpr int REC_TEXT_MAX = 63;
constexpr int pad4(int n) { return (n + 3) & ~3; }

constexpr int PROBE_FIXED = 20;
// The probe reply before its extra addresses and the leader's.
constexpr int PROBE_REPLY_FIXED = 16;
// Service 18: a BallotNum is {i32 num, u32 seq}.
constexpr int BALLOT_SIZE = 8;
constexpr int GL_START_SIZE = BALLOT_SIZE + 4;
constexpr int GL_ACCEPT_SIZE = 4 + 2 * BALLOT_SIZE;
constexpr int GL_JOIN_SIZE = BALLOT_SIZE;
constexpr int CLUSTER_REC_FIXED = 20;
constexpr int SETTINGS_FIXED = 28;
// The largest settings block: the fixed words, the domain and the cipher
// list with their NULs, the empty UID domain's NUL.
constexpr int SETTINGS_MAX = pad4(SETTINGS_FIXED + 2 * (REC_TEXT_MAX + 1) + 1);
// The largest cluster record with a key of keyLen bytes.
constexpr int clusterRecMax(int keyLen) {
  return pad4(CLUSTER_REC_FIXED + keyLen + REC_TEXT_MAX + 1);
}
// The largest node record: every extra address and the longest name.
constexpr int NODE_REC_MAX = int(sizeof(JNIFixed)) + 4 * MAX_XADDRS + pad4(REC_TEXT_MAX + 1);
static_assert(SETTINGS_MAX == 160 && clusterRecMax(0) == 84 && NODE_REC_MAX == 128);

void cnvGroupChange(GroupChange* gc);
// The number of nodes a group message lists (nSame + nChange), each count
// and their sum within 0 .. MAX_NODES; -1 when a peer's counts are not.
int groupChangeCount(const GroupChange& gc);
void cnvJNIFixed(JNIFixed* j);
// Rewrites a node address to the sender's cluster index; special ones stay.
uint32_t setciAddr(uint32_t a, int clusterIndex);

// A decoded cluster record.
struct ClusterRec {
  uint64_t id = 0;
  int32_t port = 0;
  char name[64] = {};
  int32_t keyLen = 0;
  const char* key = nullptr;  // within the decoded record
};
// Checks a cluster record at p (n bytes left): its length in *len.
Errno decodeClusterRec(const char* p, int n, bool swap, ClusterRec* out, int* len);
// Writes a cluster record to buf (room for clusterRecMax(keyLen) bytes); its
// length.
int encodeClusterRec(char* buf, uint64_t id, int32_t port, const char* name, int keyLen = 0,
                     const char* key = nullptr);

// A decoded reply to ccMsgProbeCluster: result, flags (1 electable, 2
// joined) and the leader's primary address (all ones when none is named).
struct ProbeReply {
  Errno result = 0;
  uint16_t flags = 0;
  int nX = 0, nL = 0;  // the responder's extra addresses and the leader's
  IpAddr primary;
  IpAddr xaddrs[MAX_XADDRS];
  IpAddr leader = IpAddr(0xFFFFFFFFu);
  IpAddr leaderX[MAX_XADDRS];
};
// Writes a probe reply to buf (room for PROBE_REPLY_FIXED + 8 *
// MAX_XADDRS bytes); its length.
int encodeProbeReply(const ProbeReply& r, char* buf);
// false when the reply is too short for what it announces.
bool decodeProbeReply(const ZvcReply& r, ProbeReply* out);
// Severity of a probe result that is worth a retry (719, 215, 693, 248, 698
// from 1 to 5); 0 for the others.
int probeRetrySeverity(Errno e);

// A decoded node record; xaddrs and name copied out.
struct NodeRec {
  JNIFixed f;
  IpAddr xaddrs[MAX_XADDRS];
  char name[64];
};
Errno decodeNodeRec(const char* p, int n, bool swap, NodeRec* out, int* len);
// Room needed for a node's record, at most NODE_REC_MAX.
int nodeRecSize(int nX, const char* name);
int encodeNodeRec(char* buf, const NodeInfo* ni, NodeAddr addr, uint32_t flags);
