#pragma once
// The connect handshake on the wire: the request that the connecting node
// sends and the reply of the accepting node. Every integer is 32-bit
// big-endian; IPv4 addresses are in network order. Both messages carry a
// chain of extension records {u32 type, u32 next_len, body}; a record's own
// length is announced by the one before it (the fixed part's ext_len for the
// first) and next_len 0 ends the chain.
//
// Request: fixed part (28 bytes)
//   0 magic ZVCOMM_MAGIC   4 from_addr   8 to_addr   12 my_version
//   16 compat_version      20 ext_len (72)           24 reserved 0
// then a node record (72), a versions record (16) and, when the sender knows
// no cluster id for the target, a cluster-name record (9 + n).
//
// Node record (type 2, 72 bytes)
//   0 type 2   4 next_len 16   8 flags   12 reserved   16 format word
//   20 reserved   24 cluster id high   28 cluster id low   32 gid (2 words)
//   40 incarnation   44..71 reserved
// Versions record (type 5, 16 bytes): type, next_len, max_version, compat_version.
// Cluster-name record (type 4, 9 + n): type, next_len 0, n characters and NUL.
//
// Reply header (20 bytes)
//   0 magic   4 status   8 my_version   12 ext_len   16 reserved
// status 0: header, node record, versions record (108 bytes); statuses 4
// and 6: the header alone; other refusals: header and versions record (36).

#include <cstddef>
#include <cstdint>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Errno.h"
#include "classes/basic/IpAddr.h"
#include "classes/zvcomm/NodeChar.h"
#include "classes/zvcomm/ZvcMsgHeader.h"

constexpr int32_t ZVC_COMM_VERSION = 813;
constexpr int32_t COMPATIBLE_DAEMON_VERSION_NO = 806;
constexpr int32_t MAX_COMPATIBLE_DAEMON_VERSION_NO = 99999;

// Bits 0-15 header size; 25 set by every sender; 26 Ulmo; 31 big-endian.
constexpr uint32_t ZVC_FORMAT_BASE = 0x02000020u;
constexpr uint32_t ZVC_FORMAT_ULMO = 1u << 26;
constexpr uint32_t ZVC_FORMAT_BIG_ENDIAN = 1u << 31;

// ---- Wire records ------------------------------------------------------------
// One struct per record, its fields in wire order. The structs only name the
// offsets: the bytes are read and written one big-endian word at a time.

struct ConnRequestFixed {
  uint32_t magic;           // ZVCOMM_MAGIC
  uint32_t from_addr;       // the sender's IPv4 address, network order
  uint32_t to_addr;         // the address it connects to, network order
  uint32_t my_version;      // ZVC_COMM_VERSION
  uint32_t compat_version;  // COMPATIBLE_DAEMON_VERSION_NO
  uint32_t ext_len;         // length of the first extension record (the node record)
  uint32_t reserved;        // 0
};
static_assert(sizeof(ConnRequestFixed) == 28);
static_assert(offsetof(ConnRequestFixed, from_addr) == 4);
static_assert(offsetof(ConnRequestFixed, to_addr) == 8);
static_assert(offsetof(ConnRequestFixed, my_version) == 12);
static_assert(offsetof(ConnRequestFixed, compat_version) == 16);
static_assert(offsetof(ConnRequestFixed, ext_len) == 20);
static_assert(offsetof(ConnRequestFixed, reserved) == 24);

// The head of every extension record.
struct ConnRecordHead {
  uint32_t type;      // CONN_EXT_*
  uint32_t next_len;  // length of the next record; 0 ends the chain
};
static_assert(sizeof(ConnRecordHead) == 8);
static_assert(offsetof(ConnRecordHead, next_len) == 4);

struct ConnNodeRecord {
  ConnRecordHead head;     // type CONN_EXT_NODE, next_len of the versions record
  uint32_t flags;          // CONN_FLAG_*
  uint32_t reserved1;
  uint32_t format;         // the sender's format word
  uint32_t reserved2;
  uint32_t clusterIdHigh;  // 0 when the sender knows no cluster id for the target
  uint32_t clusterIdLow;
  uint32_t gid[2];         // the cluster's group id
  uint32_t incarnation;
  uint32_t reserved3[7];
};
static_assert(sizeof(ConnNodeRecord) == 72);
static_assert(offsetof(ConnNodeRecord, flags) == 8);
static_assert(offsetof(ConnNodeRecord, reserved1) == 12);
static_assert(offsetof(ConnNodeRecord, format) == 16);
static_assert(offsetof(ConnNodeRecord, reserved2) == 20);
static_assert(offsetof(ConnNodeRecord, clusterIdHigh) == 24);
static_assert(offsetof(ConnNodeRecord, clusterIdLow) == 28);
static_assert(offsetof(ConnNodeRecord, gid) == 32);
static_assert(offsetof(ConnNodeRecord, incarnation) == 40);
static_assert(offsetof(ConnNodeRecord, reserved3) == 44);

struct ConnVersionsRecord {
  ConnRecordHead head;      // type CONN_EXT_VERSIONS
  uint32_t max_version;     // MAX_COMPATIBLE_DAEMON_VERSION_NO
  uint32_t compat_version;  // COMPATIBLE_DAEMON_VERSION_NO
};
static_assert(sizeof(ConnVersionsRecord) == 16);
static_assert(offsetof(ConnVersionsRecord, max_version) == 8);
static_assert(offsetof(ConnVersionsRecord, compat_version) == 12);

// The cluster-name record: the head (type CONN_EXT_NAME, next_len 0), then
// the name's characters and a NUL.
struct ConnNameRecord {
  ConnRecordHead head;
  char name[1];  // n characters and the NUL: the record is 9 + n bytes
};
static_assert(offsetof(ConnNameRecord, name) == 8);

struct ConnReplyHeader {
  uint32_t magic;       // ZVCOMM_MAGIC
  uint32_t status;      // CONN_OK or a refusal
  uint32_t my_version;  // ZVC_COMM_VERSION
  uint32_t ext_len;     // length of the first extension record, 0 for none
  uint32_t reserved;    // 0
};
static_assert(sizeof(ConnReplyHeader) == 20);
static_assert(offsetof(ConnReplyHeader, status) == 4);
static_assert(offsetof(ConnReplyHeader, my_version) == 8);
static_assert(offsetof(ConnReplyHeader, ext_len) == 12);
static_assert(offsetof(ConnReplyHeader, reserved) == 16);

constexpr int CONN_REQ_FIXED_SIZE = sizeof(ConnRequestFixed);
constexpr int CONN_NODE_REC_SIZE = sizeof(ConnNodeRecord);
constexpr int CONN_VERSION_REC_SIZE = sizeof(ConnVersionsRecord);
constexpr int CONN_NAME_REC_BASE = offsetof(ConnNameRecord, name) + 1;  // plus the name's length
constexpr int CONN_REPLY_HDR_SIZE = sizeof(ConnReplyHeader);
constexpr int CONN_REC_HDR_SIZE = sizeof(ConnRecordHead);
constexpr int CONN_MAX_NAME = 255;
// The longest request and reply this node sends.
constexpr int CONN_REQ_MAX_SIZE = CONN_REQ_FIXED_SIZE + CONN_NODE_REC_SIZE +
                                  CONN_VERSION_REC_SIZE + CONN_NAME_REC_BASE + CONN_MAX_NAME;
constexpr int CONN_REPLY_MAX_SIZE =
    CONN_REPLY_HDR_SIZE + CONN_NODE_REC_SIZE + CONN_VERSION_REC_SIZE;
static_assert(CONN_REQ_FIXED_SIZE + CONN_NODE_REC_SIZE + CONN_VERSION_REC_SIZE == 116);
static_assert(CONN_REPLY_MAX_SIZE == 108);

enum : uint32_t { CONN_EXT_NODE = 2, CONN_EXT_NAME = 4, CONN_EXT_VERSIONS = 5 };
enum : uint32_t { CONN_FLAG_DUMMY = 1, CONN_FLAG_REMOTE = 2, CONN_FLAG_AUTH = 4 };

// Connect reply statuses.
enum : int32_t {
  CONN_OK = 0,
  CONN_BAD_REQUEST = 1,
  CONN_WRONG_TARGET = 2,
  CONN_VERSION = 3,
  CONN_CROSSING = 4,
  CONN_NOT_IN_LIST = 5,
  CONN_DEADLINE = 6,
  CONN_SEC_REQUIRED = 7,
  CONN_SEC_NOT_REQUIRED = 8,
  CONN_NO_CLUSTER = 9,
  CONN_WRONG_GID = 10,
  CONN_QUORUM_LOSS = 11,
  CONN_NOT_ALLOWED = 12,
};

// A request as decoded; fields that were not sent are 0.
struct ConnRequest {
  uint32_t magic = 0;
  IpAddr from_addr;
  IpAddr to_addr;
  int32_t my_version = 0;
  int32_t compat_version = 0;
  int32_t max_version = 0;
  uint32_t flags = 0;
  uint32_t format = 0;
  uint64_t clusterId = 0;
  uint32_t gid[2] = {};
  uint32_t incarnation = 0;
  bool hasName = false;
  char clusterName[CONN_MAX_NAME + 1] = {};
};

struct ConnReply {
  uint32_t magic = 0;
  int32_t status = 0;
  int32_t my_version = 0;
  uint32_t ext_len = 0;
  uint32_t format = 0;
  uint64_t clusterId = 0;
  uint32_t gid[2] = {};
  uint32_t incarnation = 0;
  int32_t max_version = 0;
  int32_t compat_version = 0;
};

// This node's format word.
uint32_t connMyFormatWord();

// The length of the request (116, or 125 + n with a name); room must hold
// CONN_REQ_MAX_SIZE bytes. A name goes out when hasName is set.
int encodeConnRequest(const ConnRequest& r, uint8_t* out);
// Walks the whole chain of len bytes; 74 when a record is shorter than its
// head or runs past the buffer. Unknown record types are skipped.
Errno decodeConnRequest(const uint8_t* buf, int len, ConnRequest* out);

// The reply for the status: 108, 36 or 20 bytes (room CONN_REPLY_MAX_SIZE).
int encodeConnReply(const ConnReply& r, uint8_t* out);
void decodeConnReplyHeader(const uint8_t* buf, ConnReply* out);
// One extension record of a reply (its announced length len, at least the
// record head); 74 when too short for its head.
Errno decodeConnReplyRecord(const uint8_t* rec, int len, ConnReply* out, uint32_t* nextLen);

// 0 when the peer's versions allow a connection, else CONN_VERSION.
int32_t connVersionStatus(int32_t version, int32_t compatVersion, int32_t maxVersion);

// The peer's format word into its characteristics (when bits 0-15 are set).
void applyFormatWord(NodeChar* nc, int32_t version, uint32_t format);
