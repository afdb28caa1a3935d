#pragma once
// Disk addresses: one sector run on one disk of a file system (DiskAddr96),
// and the replica addresses of one block (RepDiskAddr). Big-endian in memory
// as on disk, never converted.
//
// DiskAddr96, 12 bytes:
//   0  u32  disk word: bits 31-28 flags, bits 27-0 the disk number (index + 1)
//   4  u64  sector on that disk
// The special values have an all-ones disk word; ordinary addresses never do.

#include <cstdint>

class DiskAddr96 {
 public:
  static constexpr uint32_t FlagBits = 0xF0000000u;
  static constexpr uint32_t AllOnes = 0xFFFFFFFFu;

  // An address with the given disk word and sector.
  static DiskAddr96 make(uint32_t diskWord, uint64_t sector);

  uint32_t diskWord() const;
  // The disk number; -1 for a special value.
  int diskNum() const;
  uint64_t sector() const;
  void setSector(uint64_t s);

  bool operator==(const DiskAddr96&) const = default;
  bool isNull() const;
  bool isBroken() const;

  uint8_t bytes[12] = {};
};
static_assert(sizeof(DiskAddr96) == 12);

// NULL_DISKADDR (the invalid address) and BROKEN_DISKADDR.
extern const DiskAddr96 realInvDiskAddr96;
extern const DiskAddr96 realBrknDiskAddr96;

constexpr int MAX_REPLICAS = 2;

// In-memory record of a block's replicas: broken flag, count, the addresses.
struct RepDiskAddr {
  uint8_t broken;
  uint8_t nReplicas;
  uint8_t pad[2];
  DiskAddr96 addrs[MAX_REPLICAS];

  bool isBroken() const { return broken != 0; }
  // The caller keeps the count within MAX_REPLICAS.
  void append(const DiskAddr96& da) { addrs[nReplicas++] = da; }
};
static_assert(sizeof(RepDiskAddr) == 28);
static_assert(__builtin_offsetof(RepDiskAddr, addrs) == 4);
