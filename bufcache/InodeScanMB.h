#pragma once
// The kernel's inode-scan requests (mailbox types 8 and 9), as the module
// and the daemon both lay them out behind the mailbox header: native order,
// native pointers, the 32-bit words of the original layout for plain values.

#include <cstddef>
#include <cstdint>

// Type 8: the next block of an inode scan. The buffer that comes back is
// the module's until it returns it with type 9.
constexpr int MBGetInodeBlockType = 8;
struct MBGetInodeBlockParms {
  uint64_t stripeGroup;  // in: the daemon's StripeGroup, as a mount gave it
  int32_t snapId;        // in: 0 the live file system, else the snapshot
  int32_t pad0;
  int64_t scanId;        // in: chosen by the module, one per scan
  int64_t block;         // in: the inode-file block asked for
  uint64_t buffer;       // out: the page-pool Buffer holding it, or 0
  int32_t count;         // out: its length in bytes, 0 without a block
  int32_t result;        // out
};
static_assert(sizeof(MBGetInodeBlockParms) == 48);
static_assert(offsetof(MBGetInodeBlockParms, scanId) == 16 && offsetof(MBGetInodeBlockParms, block) == 24);
static_assert(offsetof(MBGetInodeBlockParms, buffer) == 32 && offsetof(MBGetInodeBlockParms, result) == 44);

// Type 9: a buffer of type 8 given back.
constexpr int MBFreeInodeBlockType = 9;
struct MBFreeInodeBlockParms {
  int32_t unused;
  int32_t pad0;
  uint64_t buffer;  // in: 0, or a buffer type 8 handed out
  int32_t result;   // out
  int32_t pad1;
};
static_assert(sizeof(MBFreeInodeBlockParms) == 24);
static_assert(offsetof(MBFreeInodeBlockParms, buffer) == 8 && offsetof(MBFreeInodeBlockParms, result) == 16);
