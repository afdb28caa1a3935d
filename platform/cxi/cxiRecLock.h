#pragma once
// Record locks as the module and the daemon both lay them out: the lock
// description of the module's lock lists (ops 38 and 40) and the sleeper
// image that the daemon hands to op 39. Native order, fixed offsets.

#include <cstddef>
#include <cstdint>

enum : int16_t { F_RDLCK_ = 0, F_WRLCK_ = 1, F_UNLCK_ = 2 };
enum : int { F_GETLK_ = 5, F_SETLK_ = 6, F_SETLKW_ = 7 };

#pragma pack(push, 4)
struct cxiFlock_t {
  int16_t l_type;
  int16_t l_whence;
  uint32_t l_sysid;  // host id of the owner's node; 0 for a local process
  uint32_t l_pid;
  uint32_t l_kword;  // carried unchanged
  uint64_t l_start;
  uint64_t l_len;    // 0: to the end of the file
  uint32_t l_owner;
};

// The daemon's image of a sleeper; the module keeps its own record of a
// copy (links and wait state are the module's), so the daemon fills only
// the lock, the return address and the result.
struct RecLockSleeper {
  cxiFlock_t lock;
  uint32_t callback;
  uint32_t queue;
  uint32_t state;
  uint32_t prev;
  uint32_t next;
  uint32_t caller;
  unsigned char waitEvent[16];
  uint32_t waitKey;
  int32_t retNode;   // -1: a request of this node
  uint64_t retAddr;  // the requesting sleeper on that node
  int32_t seq;
  int32_t result;
  unsigned char mutex[44];
  uint32_t mount;
};
#pragma pack(pop)

static_assert(sizeof(cxiFlock_t) == 36);
static_assert(offsetof(cxiFlock_t, l_sysid) == 4 && offsetof(cxiFlock_t, l_pid) == 8);
static_assert(offsetof(cxiFlock_t, l_kword) == 12 && offsetof(cxiFlock_t, l_start) == 16);
static_assert(offsetof(cxiFlock_t, l_len) == 24 && offsetof(cxiFlock_t, l_owner) == 32);
static_assert(sizeof(RecLockSleeper) == 148);
static_assert(offsetof(RecLockSleeper, waitKey) == 76 && offsetof(RecLockSleeper, retNode) == 80);
static_assert(offsetof(RecLockSleeper, retAddr) == 84 && offsetof(RecLockSleeper, seq) == 92);
static_assert(offsetof(RecLockSleeper, result) == 96 && offsetof(RecLockSleeper, mount) == 144);

// Sleeper state bits.
enum : uint32_t {
  RLS_NEW = 0x0001, RLS_READ = 0x0002, RLS_WRITTEN = 0x0004, RLS_VNODEOP = 0x0008,
  RLS_REVOKEOP = 0x0010, RLS_QUEUED = 0x0020, RLS_SLEEP = 0x0040, RLS_ACQUIRE = 0x0080,
  RLS_GETLOCK = 0x0100, RLS_SETLOCK = 0x0200, RLS_WAITING = 0x0400, RLS_POSTED = 0x0800,
  RLS_DEQUEUED = 0x1000, RLS_RETRYING = 0x2000, RLS_RECOVERING = 0x4000, RLS_WITHDRAWN = 0x8000,
};

// Mailbox type 37: a module copy of another node's request may go on.
constexpr int MBRemoteRetryType = 37;
struct MBRemoteRetryParms {
  uint64_t stripeGroup;  // as the daemon gave it with the copy
  uint64_t sleeper;      // the daemon's image
  int32_t result;
  int32_t pad;
};
static_assert(sizeof(MBRemoteRetryParms) == 24);

// Mailbox type 44: the module's Fcntl token acquire for a record lock. The
// caller's bytes (the requesting sleeper and the sequence of its wait) go
// with the request to the holders' revokes and come back in their answers.
constexpr int MBByteRangeType = 44;
constexpr int FcntlCallerBytes = 12;
struct MBByteRangeParms {
  uint64_t file;         // the daemon's cached file, as a lookup gave it
  uint8_t mode;          // 1 ro, 2 xw
  uint8_t pad0;
  int16_t nodeId;        // out: this node's id in the file's token domain
  int32_t flags;         // the acquire flags
  uint64_t start, end;   // the range, end all ones to the end of the file
  unsigned char caller[FcntlCallerBytes];  // sleeper address (8), sequence (4)
  uint32_t pad1;
  uint64_t grantedStart, grantedEnd;       // out
  int32_t tokenResult;   // out
  uint8_t gotMode;       // out
  uint8_t pad2[3];
  int32_t status;        // out: 116 while the daemon does not serve
  int32_t pad3;
};
static_assert(sizeof(MBByteRangeParms) == 80);
static_assert(offsetof(MBByteRangeParms, start) == 16 && offsetof(MBByteRangeParms, caller) == 32);
static_assert(offsetof(MBByteRangeParms, grantedStart) == 48 && offsetof(MBByteRangeParms, tokenResult) == 64);
static_assert(offsetof(MBByteRangeParms, gotMode) == 68 && offsetof(MBByteRangeParms, status) == 72);
