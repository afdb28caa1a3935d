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
// Copies that the caller knows of before the call need no copy frame: the
// request carries, behind its header, what the call will read of the
// caller's memory (DEV_PIECE_IN) and where it may write (DEV_PIECE_OUT); the
// reply carries what it wrote there, which the caller's side puts in place.
// Every frame the kernel side sends begins with its kind.
//
// A connection may also carry its calls in a call page (DevCallPage below):
// the same request and reply frames, in memory that the calling thread and
// its serving thread share, so that a call whose other side is still
// watching takes no system call. The socket then carries what the page
// cannot: doorbells for a side that sleeps, interrupts, copy frames and
// their answers, and replies that pass a descriptor.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

constexpr unsigned QK_IOCTL_SLOTS = 124;  // ops 0 to 123 have a direct slot
constexpr unsigned QK_MAX_OP = 124;       // the highest op with a case of its own
constexpr unsigned ORVO_OPS_SLOTS = 61;
constexpr unsigned ORVO_OP_DAEMON_TO_DIE = 54;  // the module's stop request, for the layer

// The time of day (two 32-bit words, seconds and nanoseconds, written at the
// argument's address): the kernel's clock is this machine's, which every
// process reads alike, so the caller's side of the layer answers it.
constexpr unsigned CXI_OP_TIME_OF_DAY = 120;

// The layer's mount call (the daemon or root): the operating system's mount
// of a file system the daemon serves, made through the module's mount
// operation. Its block: {file-system name, mount point, options: addresses
// of the caller's strings; mount id (-1: a new one) in the low word and
// read-only in the high word; the mount command's socket}.
constexpr unsigned CXI_OP_MOUNT = 0x10003;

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
  DEV_DOORBELL = 0x51C0DB1u,
};

// The most bytes one copy frame moves; longer copies take several frames.
constexpr uint32_t DEV_COPY_MAX = 4096;
// The most a request or reply frame takes, its data pieces included (on the
// socket as in the call page).
constexpr uint32_t DEV_FRAME_MAX = 1952;

enum DevRequestFlags : uint32_t {
  DEV_REQ_BLOCK = 1u,  // block holds the words behind the argument address
};

struct DevRequest {
  uint32_t kind;     // DEV_CALL
  uint32_t op;
  uint32_t tid;      // the caller's thread id (for thread ids only, never for rights)
  uint32_t flags;    // DevRequestFlags
  uint32_t seq;      // the connection's call number, echoed by interrupts
  uint32_t dataLen;  // bytes of data pieces behind the header
  uint64_t arg;      // the argument word; with a block, the block's address in the caller
  DevArgBlock block;
};
static_assert(sizeof(DevRequest) == 72);
static_assert(offsetof(DevRequest, dataLen) == 20);
static_assert(offsetof(DevRequest, arg) == 24);
static_assert(offsetof(DevRequest, block) == 32);

// One piece of the caller's memory behind a request or a reply header,
// followed by its bytes (rounded up to 8) where it has any: an IN piece of a
// request has its len bytes, an OUT piece of a request none (the call may
// write up to len bytes from addr), an OUT piece of a reply the bytes the
// call wrote at addr.
enum DevPieceKind : uint32_t {
  DEV_PIECE_IN = 1u,
  DEV_PIECE_OUT = 2u,
};
struct DevDataPiece {
  uint64_t addr;
  uint32_t len;
  uint32_t kind;  // DevPieceKind
};
static_assert(sizeof(DevDataPiece) == 16);
static_assert(offsetof(DevDataPiece, len) == 8);
constexpr int DEV_PIECES_MAX = 8;  // in one request or one reply

// Walks the pieces of a frame's data, fn(piece, bytes) for each (bytes null
// for a piece that carries none; OUT pieces carry bytes in a reply, not in
// a request). False when the data is no whole list of at most
// DEV_PIECES_MAX pieces, each of a known kind, within the data and not
// wrapping the address space; fn is then called for no piece after the
// first fault.
template <typename Fn>
bool devWalkPieces(const unsigned char* data, uint32_t len, bool outCarriesBytes, Fn fn) {
  uint32_t at = 0;
  for (int n = 0; at < len; n++) {
    DevDataPiece p;
    if (n == DEV_PIECES_MAX || len - at < sizeof p) return false;
    __builtin_memcpy(&p, data + at, sizeof p);
    at += sizeof p;
    if ((p.kind != DEV_PIECE_IN && p.kind != DEV_PIECE_OUT) || p.addr + p.len < p.addr) return false;
    const bool bytes = p.kind == DEV_PIECE_IN || outCarriesBytes;
    // Bounded before the rounding: len is at most a frame's bytes.
    if (bytes && (p.len > len - at || ((p.len + 7u) & ~7u) > len - at)) return false;
    fn(p, bytes ? data + at : nullptr);
    if (bytes) at += (p.len + 7u) & ~7u;
  }
  return true;
}

struct DevInterrupt {
  uint32_t kind;     // DEV_INTERRUPT
  uint32_t seq;      // the call it interrupts
};
static_assert(sizeof(DevInterrupt) == 8);

// A wake for the side that sleeps on the socket: look at the call page.
struct DevDoorbell {
  uint32_t kind;     // DEV_DOORBELL
  uint32_t seq;
};
static_assert(sizeof(DevDoorbell) == 8);

enum DevReplyFlags : uint32_t {
  DEV_REP_MAP = 1u,       // map the passed descriptor at mapAddr, mapLen bytes
  DEV_REP_MAP_RO = 2u,    // ... read-only
  DEV_REP_UNMAP = 4u,     // give mapAddr, mapLen back to the window
  DEV_REP_MAP_PRIVATE = 8u,  // map the passed page-pool file at mapAddr, mapLen bytes
  DEV_REP_CALL_PAGE = 16u,   // the passed descriptor is the connection's call page
};

struct DevReply {
  uint32_t kind;      // DEV_REPLY
  uint32_t seq;
  int32_t result;
  int32_t errnoWord;  // the module's error word for system-call-style results
  uint32_t flags;     // DevReplyFlags
  uint32_t dataLen;   // bytes of OUT pieces behind the header
  uint64_t mapAddr;
  uint64_t mapLen;
};
static_assert(sizeof(DevReply) == 40);
static_assert(offsetof(DevReply, result) == 8);
static_assert(offsetof(DevReply, dataLen) == 20);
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

// ---- The call page. The layer's op CXI_OP_CALL_PAGE, served by the device
// server itself, answers with a descriptor of one page that both sides map;
// from then on the connection's calls go through it.
constexpr unsigned CXI_OP_CALL_PAGE = 0x10002;
constexpr uint32_t DEV_PAGE_BYTES = 4096;


// state: IDLE between calls; the caller sets CALL with the request in place;
// the server answers REPLY with the reply in place, or SOCKET when the next
// frame of the call is on the socket (a copy frame, or a reply with a
// descriptor; after answering a copy frame the caller sets CALL again).
enum DevPageState : uint32_t {
  DEV_PAGE_IDLE = 0,
  DEV_PAGE_CALL = 1,
  DEV_PAGE_REPLY = 2,
  DEV_PAGE_SOCKET = 3,
};
// sleepers: a side that stops watching the page and sleeps on the socket
// says so first; the other side then rings its doorbell after a change.
enum DevPageSleeper : uint32_t {
  DEV_PAGE_CALLER_SLEEPS = 1u,
  DEV_PAGE_SERVER_SLEEPS = 2u,
};

// postState: CALL while a posted request waits in post, IDLE once the
// server has taken it. A posted call is one whose answer nobody waits for:
// the server serves it before the next request and writes no reply, and it
// may not copy anything of its caller's through frames.
constexpr uint32_t DEV_POST_MAX = 128;
struct DevCallPage {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> sleepers;
  uint32_t requestLen;  // bytes of the request frame
  uint32_t replyLen;    // bytes of the reply frame
  std::atomic<uint32_t> postState;
  uint32_t postLen;     // bytes of the posted request frame
  uint32_t pad[10];
  alignas(8) unsigned char post[DEV_POST_MAX];
  alignas(8) unsigned char request[DEV_FRAME_MAX];
  alignas(8) unsigned char reply[DEV_FRAME_MAX];
};
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
static_assert(offsetof(DevCallPage, sleepers) == 4);
static_assert(offsetof(DevCallPage, requestLen) == 8);
static_assert(offsetof(DevCallPage, postState) == 16);
static_assert(offsetof(DevCallPage, post) == 64);
static_assert(offsetof(DevCallPage, request) == 64 + DEV_POST_MAX);
static_assert(offsetof(DevCallPage, reply) == 64 + DEV_POST_MAX + DEV_FRAME_MAX);
static_assert(sizeof(DevCallPage) == DEV_PAGE_BYTES);

// How long a side watches the page for the other's answer before it
// sleeps: most answers come within microseconds, and a side that still
// watches takes them without a wake-up on either side.
constexpr int DEV_WATCH_MICROS = 50;

// The watch of one side, learnt from its own waits, one length per kind of
// wait (the op of the call: a condition wait is long, a signal short). A
// watch that does not see the answer halves the next one of its kind: on a
// loaded machine the other side may wait for the very processor the watcher
// holds, and then both do better asleep. One wait in sixteen watches its
// full length again, to learn when that has changed.
class DevWatch {
 public:
  DevWatch() {
    for (uint8_t& m : micros_) m = DEV_WATCH_MICROS;
  }
  template <typename Done>
  bool operator()(unsigned kind, Done done) {
    uint8_t& len = micros_[kind < Kinds ? kind : Kinds - 1];
    const int budget = (++waits_ & 15) == 0 ? DEV_WATCH_MICROS : len;
    const bool seen = done() || (budget > 0 && watchFor(budget, done));
    len = static_cast<uint8_t>(seen ? DEV_WATCH_MICROS : len / 2);
    return seen;
  }

 private:
  static constexpr unsigned Kinds = 128;
  template <typename Done>
  static bool watchFor(int micros, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (int i = 0;; i++) {
      if (done()) return true;
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= end) return false;
      __builtin_ia32_pause();
    }
  }
  uint8_t micros_[Kinds];
  unsigned waits_ = 0;
};

// Sends one frame, a header and the data behind it, on a device connection;
// false unless all of it went.
bool cxiSendFrame(int fd, const void* head, size_t headLen, const void* data, size_t dataLen);
