#pragma once
// The 32-byte header of every node-to-node message and the reserved message
// types.
//
// The header travels in the sender's byte order; a receiver whose peer has
// the other order turns the multi-byte fields around with cnvZvcMsgHeader.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"

constexpr uint32_t ZVCOMM_MAGIC = 0xF3689038u;
constexpr uint32_t MAX_MSG_LEN = 0x1000000u;  // 16 MiB of data after the header
constexpr int MAX_SERVICES = 19;
constexpr int MAX_MSG_TYPES = 36;

// Reserved message types, the same for every service.
enum : uint8_t {
  MSGT_CONNECT = 251,
  MSGT_GETDATA = 252,
  MSGT_HANDLER_ERROR = 253,
  MSGT_INTERNAL_ERROR = 254,
  MSGT_REPLY = 255,
};
constexpr bool MSGT_IS_REPLY(uint8_t t) { return t >= MSGT_HANDLER_ERROR; }
constexpr bool MSGT_IS_RESERVED(uint8_t t) { return t > 248; }

struct ZvcMsgHeader {
  uint32_t magic;         // ZVCOMM_MAGIC
  uint16_t service;       // 0 to 18
  uint16_t version;       // the service's version
  uint32_t sender_addr;   // NodeAddr; the receiver puts in the connection's node
  uint32_t msg_id;        // RPC id; a reply carries its request's
  uint8_t msg_flags;      // 0
  uint8_t msg_type;       // 0 to 35, or a reserved type
  uint16_t reply_in_buf;  // bit 0: the sender has a reply buffer ready
  uint32_t msg_len;       // data bytes after the header, at most MAX_MSG_LEN
  uint32_t group_seq;     // requests: the sender's group sequence; replies 0
  uint32_t reserved;      // 0
};
static_assert(sizeof(ZvcMsgHeader) == 32);
static_assert(offsetof(ZvcMsgHeader, service) == 4);
static_assert(offsetof(ZvcMsgHeader, version) == 6);
static_assert(offsetof(ZvcMsgHeader, sender_addr) == 8);
static_assert(offsetof(ZvcMsgHeader, msg_id) == 12);
static_assert(offsetof(ZvcMsgHeader, msg_flags) == 16);
static_assert(offsetof(ZvcMsgHeader, msg_type) == 17);
static_assert(offsetof(ZvcMsgHeader, reply_in_buf) == 18);
static_assert(offsetof(ZvcMsgHeader, msg_len) == 20);
static_assert(offsetof(ZvcMsgHeader, group_seq) == 24);
static_assert(offsetof(ZvcMsgHeader, reserved) == 28);

// A header from a peer of the other byte order: magic, service, version,
// msg_id, reply_in_buf and msg_len, each in its own width. The other fields
// stay as they came.
void cnvZvcMsgHeader(ZvcMsgHeader* h);

// The wire identifier used in traces and handler thread names.
constexpr uint32_t zvcWireId(uint16_t service, uint8_t type) {
  return MSGT_IS_RESERVED(type) ? uint32_t(type) << 8 : (uint32_t(type) << 8) | service;
}
