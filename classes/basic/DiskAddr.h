#pragma once
// Disk addresses: the wide 12-byte form, the narrow 6-byte form that file
// systems with small disks store, and the replicated address of one block.
// Every stored form is big-endian and is kept in memory exactly as stored.
//
// DiskAddr96 (12 bytes)
//   0 disk word: bits 31-28 flags, bits 27-0 disk number (slot + 1)
//   4 sector, unsigned 64-bit
// DiskAddr48 (6 bytes)
//   0 16-bit word: bits 15-12 flags, bits 11-0 disk number
//   2 sector, unsigned 32-bit
// The special values have an all-ones disk word; ordinary addresses never do.
//   NULL    FFFFFFFF FFFFFFFF FFFFFFFF   FFFF FFFFFFFF   no block
//   BROKEN  FFFFFFFF BAD0BAD1 BAD2BAD3   FFFF BAD1BAD1   replicas lost
//   DITTO   FFFFFFFF FFFED1D0 FFFED1D0   FFFF FFFED1D0   same as the newer version

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"

constexpr int NARROWDASIZE = 6;
constexpr int WIDEDASIZE = 12;
constexpr int MAX_REPLICAS = 2;

struct DiskAddr48;

struct DiskAddr96 {
  static constexpr uint32_t FlagBits = 0xF0000000u;
  static constexpr uint32_t AllOnes = 0xFFFFFFFFu;

  uint8_t b[WIDEDASIZE];

  // An address with the given disk word and sector.
  static DiskAddr96 make(uint32_t diskWord, uint64_t sector);

  uint32_t diskWord() const;
  // -1 for the special values.
  int getDiskNum() const;
  uint64_t getSector() const;
  void setSector(uint64_t s);

  bool isNull() const;
  bool isBroken() const;
  bool isDitto() const;

  DiskAddr96& operator=(const DiskAddr48& narrow);
  bool operator==(const DiskAddr96&) const = default;
};
static_assert(sizeof(DiskAddr96) == WIDEDASIZE);

struct DiskAddr48 {
  uint8_t b[NARROWDASIZE];

  // An all-ones address that is no special value leaves the target unchanged.
  DiskAddr48& operator=(const DiskAddr96& wide);
  bool operator==(const DiskAddr48&) const = default;
};
static_assert(sizeof(DiskAddr48) == NARROWDASIZE);

extern const DiskAddr96 realInvDiskAddr96, realBrknDiskAddr96, realDittoDiskAddr96;
extern const DiskAddr48 realInvDiskAddr48, realBrknDiskAddr48, realDittoDiskAddr48;

// All replica addresses of one block, in memory. The I/O mailboxes that the
// kernel module shares carry it at fixed offsets: two bytes of counts, two of
// padding, then the addresses at offset 4 (28 bytes in all).
struct RepDiskAddr {
  uint8_t broken = 0;     // 1: the replicas are lost, nReplicas is 0
  uint8_t nReplicas = 0;  // 0 to MAX_REPLICAS
  uint8_t pad[2] = {};
  DiskAddr96 addrs[MAX_REPLICAS] = {};  // entries past nReplicas are meaningless

  bool isNULL() const { return broken == 0 && nReplicas == 0; }
  bool isBroken() const { return broken != 0; }

  // The caller keeps the count within MAX_REPLICAS.
  void append(const DiskAddr96& da) { addrs[nReplicas++] = da; }

  // The caller keeps i below nReplicas.
  void remove(int i);
  void replace(int i, const DiskAddr96& da) { addrs[i] = da; }

  // The export form that records carry: a 16-bit replica count in host
  // order (0xFFFF when broken), then the replicas in the given width. The
  // bytes written, or 0 when size cannot hold them.
  int exportDA(void* buf, int size, int width) const;
  // Reads the export form through read (len bytes into dest; *eol set when
  // the source ended first). swapCount: the count was written in the other
  // byte order. 22 for a count above MAX_REPLICAS; *fieldLen gets the bytes
  // consumed. At the source's end the address is left incomplete, result 0.
  using ReadFn = Errno (*)(void* arg, unsigned* eol, int len, void* dest);
  Errno importDA(ReadFn read, void* arg, unsigned* eol, int* fieldLen, int width,
                 bool swapCount = false);
  // The longest export form.
  static constexpr int ExportMax = 2 + MAX_REPLICAS * WIDEDASIZE;

  // Counts, broken flags and the replicas in use, byte for byte.
  bool operator==(const RepDiskAddr& o) const;

  // Pointer i of an array of stored addresses of the given width, each
  // pointer nReplicas (at most MAX_REPLICAS) consecutive entries.
  void getFromArray(const void* array, int i, int nReplicas, int width);
  // The reverse; 1 when any entry changed. Entries are compared before they
  // are written, so an unchanged array stays byte for byte the same.
  int putIntoArray(void* array, int i, int nReplicas, int width) const;
};
static_assert(sizeof(RepDiskAddr) == 28);
static_assert(offsetof(RepDiskAddr, addrs) == 4);
