#pragma once
// Service 16, version 1: the messages between NSD clients and servers, and
// every request and reply record they carry. Integers travel in the sender's
// byte order and the receiver converts them when the connection's NodeChar
// says so; an NSD id is a byte string and is never swapped. A NodeAddr in a
// record is swapped first and then given the sender's cluster: when the
// sender's cluster index is not negative and the address is below
// 0xFF800000, its top byte becomes that index (so -1 stays -1).
//
// NSD id record (8 bytes):   0 u8[8] NsdId
// NSD request (24 bytes):    0 u8[8] NsdId, 8 i64 first sector,
//                            16 i32 byte count (a multiple of the sector size),
//                            20 u32 flags: NsdReqDurable, a write on stable
//                            storage before the reply (metadata, logs)
// Server request (12 bytes): 0 u8[8] NsdId, 8 u32 NodeAddr to be active
// NsdDiskInfo (24 bytes):    0 i64 totalSectors, 8 i64 startPhysicalSector,
//                            16 i32 sectorSize, 20 u32 unused
// Active server (4 bytes):   0 u32 NodeAddr, or -1
// Fence request:             0 u32 n, 4 u8[8·n] NsdIds, 4+8n u32 m,
//                            8+8n u32[m] NodeAddrs to admit
// Fence reply:               0 u32 n, 4 u32[n] results in request order
//
// Read replies carry exactly the requested bytes. A Write's data is offered
// to the server, which pulls it while the request is pending; up to
// NSD_WRITE_DATA_MAX bytes of it also follow the 24-byte request in the same
// message (24 + byte count in all), so that the server need not ask. A server
// that does not take them, or a request of any other length, pulls.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeChar.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "nsd/NsdId.h"

constexpr uint16_t NSD_SERVICE = 16;
constexpr uint16_t NSD_VERSION = 1;
constexpr uint32_t NSD_SV = zvcServiceVersion(NSD_SERVICE, NSD_VERSION);

enum NsdMsgType : uint8_t {
  nsdMsgRead = 0,
  nsdMsgWrite = 1,
  nsdMsgGetInfo = 2,
  nsdMsgIOVerify = 3,
  nsdMsgStartServer = 4,
  nsdMsgStopServer = 5,
  nsdMsgQueryServer = 6,
  nsdMsgUnfenceServer = 7,
  nsdMsgFence = 8,
  NSD_NTYPES = 9,
};

constexpr int NSD_ID_REC_LEN = 8;
constexpr int NSD_REQ_LEN = 24;
constexpr uint32_t NsdReqDurable = 1;
constexpr int NSD_SERVER_REQ_LEN = 12;
constexpr int NSD_DISK_INFO_LEN = 24;
constexpr int NSD_ACTIVE_SERVER_LEN = 4;
constexpr int32_t NSD_WRITE_DATA_MAX = 64 * 1024;
// NSDs and nodes of one Fence message: a sender lists at most this many.
constexpr uint32_t NSD_FENCE_MAX_DISKS = 4096;
constexpr uint32_t NSD_FENCE_MAX_NODES = 16384;

// Field offsets, as the layouts above give them.
namespace nsdrec {
constexpr int ReqId = 0, ReqSector = 8, ReqBytes = 16, ReqFlags = 20;
constexpr int SrvId = 0, SrvNode = 8;
constexpr int InfoTotal = 0, InfoStart = 8, InfoSectorSize = 16, InfoUnused = 20;
static_assert(ReqFlags + 4 == NSD_REQ_LEN);
static_assert(SrvNode + 4 == NSD_SERVER_REQ_LEN);
static_assert(InfoUnused + 4 == NSD_DISK_INFO_LEN);
}  // namespace nsdrec

struct NsdRequestRec {
  NsdId id;
  int64_t sector = 0;
  int32_t nBytes = 0;
  uint32_t flags = 0;
};

struct NsdServerReqRec {
  NsdId id;
  NodeAddr node;
};

struct NsdDiskInfo {
  int64_t totalSectors = 0;
  int64_t startPhysicalSector = 0;
  int32_t sectorSize = 0;
};

// The cluster rule for a NodeAddr that came in a record of nc's sender:
// swapped when nc says so, then its top byte set to the sender's cluster.
NodeAddr nsdRecvNodeAddr(uint32_t raw, const NodeChar& nc);

// Writers: the record in this node's order into out, which holds its size.
void encodeNsdRequest(const NsdRequestRec& r, uint8_t out[NSD_REQ_LEN]);
void encodeNsdServerReq(const NsdServerReqRec& r, uint8_t out[NSD_SERVER_REQ_LEN]);
void encodeNsdDiskInfo(const NsdDiskInfo& r, uint8_t out[NSD_DISK_INFO_LEN]);

// Readers of what a peer sent: len is what arrived. A record shorter than
// its size is 22; a longer one is read for its first bytes (a newer
// sender's additions).
Errno decodeNsdId(const char* data, uint32_t len, NsdId* out);
Errno decodeNsdRequest(const char* data, uint32_t len, const NodeChar& nc, NsdRequestRec* out);
Errno decodeNsdServerReq(const char* data, uint32_t len, const NodeChar& nc,
                         NsdServerReqRec* out);
// A GetInfo reply: shorter than 24 bytes is 705.
Errno decodeNsdDiskInfo(const char* data, uint32_t len, const NodeChar& nc, NsdDiskInfo* out);
// Geometry a client can take from a GetInfo reply: a sector size that is a
// power of two from 512 to 64 KiB, and sector counts whose bytes fit 63 bits.
bool nsdDiskInfoValid(const NsdDiskInfo& info);
// A QueryServer reply: other than 4 bytes is 705.
Errno decodeNsdActiveServer(const char* data, uint32_t len, const NodeChar& nc, NodeAddr* out);

// In place, for a GetInfo reply of the other byte order: the two 64-bit
// values and the 32-bit one.
void cnvNsdDiskInfo(uint8_t rec[NSD_DISK_INFO_LEN]);

// A Fence request as the handler reads it. Counts are bounded by the
// NSD_FENCE_MAX values and by what arrived.
struct NsdFenceReq {
  uint32_t nDisks = 0;
  const uint8_t* idsP = nullptr;  // nDisks NsdIds, in the message
  uint32_t nNodes = 0;
  NodeAddr* nodesP = nullptr;     // nNodes addresses, converted (caller frees with delete[])
  NsdId id(uint32_t i) const;
};
Errno decodeNsdFenceReq(const char* data, uint32_t len, const NodeChar& nc, NsdFenceReq* out);
// Bytes of a Fence request of n NSDs and m nodes.
constexpr uint32_t nsdFenceReqLen(uint32_t n, uint32_t m) { return 8 + 8 * n + 4 * m; }
void encodeNsdFenceReq(const NsdId* ids, uint32_t n, const NodeAddr* nodes, uint32_t m,
                       uint8_t* out);
// A Fence reply: the n results, converted from the Ulmo numbering unless the
// sender (nc) numbers errors as this node does. A reply whose count is not
// n, or that is shorter than its count, is 705.
Errno decodeNsdFenceReply(const char* data, uint32_t len, const NodeChar& nc, uint32_t n,
                          Errno* results);

// The outcome of one destination's slot: 0, 233 when the node failed or
// could not be reached, else the handler's error.
Errno nsdReplyError(const ZvcReply& r);
