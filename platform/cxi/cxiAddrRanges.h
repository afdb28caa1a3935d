#pragma once
// The fixed address ranges of every process of a node, in one table.
//
// The daemon's private ranges sit where its start-up expects them; the shared
// window lies just above them and below 4 GiB, so that a region address still
// fits a 32-bit field; vlexkernel's own region follows the window, and its base
// is the kernel boundary: everything the daemon owns lies below it.
// Sanitizer builds move the whole map below 2 GiB, since the sanitizers own
// the memory above; tests of the exact production addresses skip there.

#include <cstdint>

struct AddrRange {
  uint64_t base;
  uint64_t size;
  constexpr uint64_t end() const { return base + size; }
  constexpr bool contains(uint64_t a, uint64_t len = 1) const {
    return a >= base && len <= size && a - base <= size - len;
  }
};

struct AddrMap {
  AddrRange tokenMem;     // daemon: token memory (storage pool 3)
  AddrRange pagePool;     // daemon: range handed to the page allocator
  AddrRange threadStacks; // daemon: thread-stack area, 256 KiB frames
  AddrRange sharedWindow; // every process: the shared regions
  AddrRange kernelRegion; // vlexkernel's own memory; others map it read-only
};

#if defined(ORVO_SANITIZER_BUILD) && defined(__SANITIZE_THREAD__)
// The thread sanitizer's stack frames are eight times larger: its stack
// area is twice the size, so that the daemon still gets the threads it
// runs, and the ranges above it move up.
inline constexpr AddrMap kAddrMap = {
    {0x10000000u, 0x10000000u},  // 256 MiB
    {0x20000000u, 0x1FFFF000u},  // 512 MiB less the 4 KiB gap
    {0x40000000u, 0x10000000u},  // 256 MiB
    {0x50000000u, 0x28000000u},  // 640 MiB
    {0x78000000u, 0x08000000u},  // 128 MiB, up to 2 GiB
};
inline constexpr bool kAddrMapIsProduction = false;
#elif defined(ORVO_SANITIZER_BUILD)
inline constexpr AddrMap kAddrMap = {
    {0x10000000u, 0x10000000u},  // 256 MiB
    {0x20000000u, 0x1FFFF000u},  // 512 MiB less the 4 KiB gap
    {0x40000000u, 0x08000000u},  // 128 MiB
    {0x48000000u, 0x28000000u},  // 640 MiB
    {0x70000000u, 0x08000000u},  // 128 MiB
};
inline constexpr bool kAddrMapIsProduction = false;
#else
inline constexpr AddrMap kAddrMap = {
    {0x30000000u, 0x10000000u},   // 256 MiB
    {0x44000000u, 0x63FFF000u},   // up to 0xA7FFF000
    {0xA8000000u, 0x08000000u},   // up to 0xB0000000
    {0xB0000000u, 0x40000000u},   // 1 GiB, up to 0xF0000000
    {0xF0000000u, 0x10000000u},   // 256 MiB, up to 4 GiB
};
inline constexpr bool kAddrMapIsProduction = true;
#endif

static_assert(kAddrMap.pagePool.end() <= kAddrMap.threadStacks.base);
static_assert(kAddrMap.threadStacks.end() <= kAddrMap.sharedWindow.base);
static_assert(kAddrMap.sharedWindow.end() == kAddrMap.kernelRegion.base);
static_assert(kAddrMap.kernelRegion.end() <= 0x100000000ull, "32-bit addresses must hold");
#if defined(ORVO_SANITIZER_BUILD)
static_assert(kAddrMap.kernelRegion.end() <= 0x80000000ull, "sanitizers own the memory above 2 GiB");
#endif
