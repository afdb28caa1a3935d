#pragma once
// Frames on the device socket. They pass only between our own processes of
// one node, so they keep native order; their x86_64 layout is pinned here.
//
// A call is one DevRequest and one DevReply on the calling thread's own
// connection. While the call is in progress the client may send DevInterrupt
// frames on the same connection (a signal reached the waiting thread).

#include <cstddef>
#include <cstdint>

constexpr unsigned QK_IOCTL_SLOTS = 124;  // ops 0 to 123 have a direct slot
constexpr unsigned QK_MAX_OP = 124;       // the highest op with a case of its own
constexpr unsigned ORVO_OPS_SLOTS = 61;

// The argument block of a device call: five words, 64-bit on this machine.
struct DevArgBlock {
  uint64_t w[5];
};

enum DevFrameKind : uint32_t {
  DEV_CALL = 0x51C0A11u,
  DEV_INTERRUPT = 0x51C0171u,
};

enum DevRequestFlags : uint32_t {
  DEV_REQ_BLOCK = 1u,  // block holds the words behind the argument address
};

struct DevRequest {
  uint32_t kind;     // DEV_CALL
  uint32_t op;
  uint32_t tid;      // the caller's thread id (for thread ids only, never for rights)
  uint32_t flags;    // DevRequestFlags
  uint32_t seq;      // the connection's call number, echoed by interrupts
  uint32_t pad;
  uint64_t arg;      // the argument word; with a block, the block's address in the caller
  DevArgBlock block;
};
static_assert(sizeof(DevRequest) == 72);
static_assert(offsetof(DevRequest, arg) == 24);
static_assert(offsetof(DevRequest, block) == 32);

struct DevInterrupt {
  uint32_t kind;     // DEV_INTERRUPT
  uint32_t seq;      // the call it interrupts
};
static_assert(sizeof(DevInterrupt) == 8);

enum DevReplyFlags : uint32_t {
  DEV_REP_MAP = 1u,       // map the passed descriptor at mapAddr, mapLen bytes
  DEV_REP_MAP_RO = 2u,    // ... read-only
  DEV_REP_UNMAP = 4u,     // give mapAddr, mapLen back to the window
  DEV_REP_MAP_PRIVATE = 8u,  // map private memory of the caller's own there
};

struct DevReply {
  int32_t result;
  int32_t errnoWord;  // the module's error word for system-call-style results
  uint32_t flags;     // DevReplyFlags
  uint32_t seq;
  uint64_t mapAddr;
  uint64_t mapLen;
};
static_assert(sizeof(DevReply) == 32);
static_assert(offsetof(DevReply, mapAddr) == 16);
