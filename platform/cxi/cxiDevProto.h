#pragma once
// Frames on the device socket. They pass only between our own processes of
// one node, so they keep native order; their x86_64 layout is pinned here.
//
// A call is one DevRequest and one DevReply on the calling thread's own
// connection. While the call is outstanding:
// - the client may send DevInterrupt frames (a signal reached the waiting
//   thread);
// - the kernel side may send DevCopy frames, each answered by one
//   DevCopyAnswer, when the call reads (DEV_COPY_IN) or writes (DEV_COPY_OUT)
//   memory of a caller other than the registered daemon: the calling thread's
//   side reads or writes its own memory, so no other process is touched.
//   A copy-out frame carries its len bytes behind the header, and so does a
//   successful copy-in answer. A bad address is answered with EFAULT.
// Every frame the kernel side sends begins with its kind.

#include <cstddef>
#include <cstdint>

constexpr unsigned QK_IOCTL_SLOTS = 124;  // ops 0 to 123 have a direct slot
constexpr unsigned QK_MAX_OP = 124;       // the highest op with a case of its own
constexpr unsigned ORVO_OPS_SLOTS = 61;

// The time of day (two 32-bit words, seconds and nanoseconds, written at the
// argument's address): the kernel's clock is this machine's, which every
// process reads alike, so the caller's side of the layer answers it.
constexpr unsigned CXI_OP_TIME_OF_DAY = 120;

// The argument block of a device call: five words, 64-bit on this machine.
struct DevArgBlock {
  uint64_t w[5];
};

enum DevFrameKind : uint32_t {
  DEV_CALL = 0x51C0A11u,
  DEV_INTERRUPT = 0x51C0171u,
  DEV_REPLY = 0x51C0E91u,
  DEV_COPY_IN = 0x51C0C11u,
  DEV_COPY_OUT = 0x51C0C0Fu,
  DEV_COPY_ANSWER = 0x51C0CA1u,
};

// The most bytes one copy frame moves; longer copies take several frames.
constexpr uint32_t DEV_COPY_MAX = 4096;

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
  uint32_t kind;      // DEV_REPLY
  uint32_t seq;
  int32_t result;
  int32_t errnoWord;  // the module's error word for system-call-style results
  uint32_t flags;     // DevReplyFlags
  uint32_t pad;
  uint64_t mapAddr;
  uint64_t mapLen;
};
static_assert(sizeof(DevReply) == 40);
static_assert(offsetof(DevReply, result) == 8);
static_assert(offsetof(DevReply, mapAddr) == 24);

struct DevCopy {
  uint32_t kind;  // DEV_COPY_IN or DEV_COPY_OUT
  uint32_t seq;   // the call it belongs to
  uint64_t addr;  // in the caller's memory
  uint32_t len;   // at most DEV_COPY_MAX
  uint32_t pad;
};
static_assert(sizeof(DevCopy) == 24);
static_assert(offsetof(DevCopy, addr) == 8);

struct DevCopyAnswer {
  uint32_t kind;   // DEV_COPY_ANSWER
  uint32_t seq;
  int32_t result;  // 0, or the errno of the failed read or write (EFAULT)
  uint32_t len;    // bytes behind the header: the copy-in's data, 0 otherwise
};
static_assert(sizeof(DevCopyAnswer) == 16);

// Sends one frame, a header and the data behind it, on a device connection;
// false unless all of it went.
bool cxiSendFrame(int fd, const void* head, size_t headLen, const void* data, size_t dataLen);
