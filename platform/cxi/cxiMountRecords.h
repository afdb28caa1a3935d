#pragma once
// The records of the daemon's mount calls to the module (ops 30, 64 and 65):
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

// What kxGetMountInfoByID copies to the daemon (op 65).
constexpr int KX_MOUNT_NAME_FIELD = 1025;
#pragma pack(push, 4)
struct KxMountInfo {
  int32_t readOnly;
  int32_t fsNumber;
  uint64_t clusterValue;
  char devName[KX_MOUNT_NAME_FIELD];  // NUL-terminated, cut to fit
  char options[KX_MOUNT_NAME_FIELD];
  char pad[2];
};
#pragma pack(pop)
static_assert(sizeof(KxMountInfo) == 2068);
static_assert(__builtin_offsetof(KxMountInfo, clusterValue) == 8);
static_assert(__builtin_offsetof(KxMountInfo, devName) == 16);
static_assert(__builtin_offsetof(KxMountInfo, options) == 1041);
static_assert(offsetof(KxMountInfoIn, sgP) == 16 && sizeof(KxMountInfoIn) == 24);
static_assert(sizeof(BlockSizeInfo) == 8);
// 32-bit words only: the same 132 bytes on both machines.
static_assert(offsetof(KxMountList, mountId) == 4 && sizeof(KxMountList) == 132);
