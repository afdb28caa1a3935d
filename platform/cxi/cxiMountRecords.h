#pragma once
// The records of the daemon's mount calls to the module (ops 30 and 64):
// they pass only between our own processes of one node, native order and
// pointers, the original field order with its 32-bit words; the x86_64
// layout is pinned below.

#include <cstddef>
#include <cstdint>

class StripeGroup;

// The file system's identifier (DiskUID) that ops 30 and 46 name.
constexpr uint32_t KX_DISK_UID_BYTES = 8;

// Op 30, w3: the mount information's record.
struct KxMountInfoIn {
  int32_t fsNumber;
  int32_t flags;      // bit 1: the data-management mount event is asked for
  int32_t passOn;     // given unchanged to the layer with the information
  uint32_t pad;
  StripeGroup* sgP;   // the daemon's file system, a shared-segment address
};
constexpr int32_t KX_MOUNT_DM_EVENT = 0x2;

// Op 30, w4: the block-size information; its two words summed are the
// mount's page-declaration size.
struct BlockSizeInfo {
  int32_t w[2];
};

// Op 64: the catalogued mounts' ids, in list order.
constexpr int KX_MOUNT_LIST_MAX = 32;
struct KxMountList {
  int32_t count;
  int32_t mountId[KX_MOUNT_LIST_MAX];
};

static_assert(offsetof(KxMountInfoIn, sgP) == 16 && sizeof(KxMountInfoIn) == 24);
static_assert(sizeof(BlockSizeInfo) == 8);
// 32-bit words only: the same 132 bytes on both machines.
static_assert(offsetof(KxMountList, mountId) == 4 && sizeof(KxMountList) == 132);
