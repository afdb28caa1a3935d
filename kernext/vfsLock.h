#pragma once
// The module's global mutexes: state that lies in no one file or mount.
// Each is a ranked blocking mutex of the layer, with a fixed lock class.
//
// Lock order (tasking/sync/LockRanks.h, KxLockRank): VinfoListLock with no
// other of these held; a per-open record's mutex before an OpenFile's
// mutex; vorle_mounts_lock before SegmentLock before SharedMemoryLock; a
// node's hash lock, then its mutex, then vorle_nfs_lock; MmapLockWord only
// with a node's own state.

#include "platform/cxi/cxiKernel.h"

namespace kext {

// The lock classes of the module's blocking mutexes.
enum KxLockClass : int {
  KX_CLASS_VINFO = 4,
  KX_CLASS_NODE = 5,
  KX_CLASS_NFS = 7,
  KX_CLASS_MOUNTS = 8,
  KX_CLASS_SEGMENT = 9,
  KX_CLASS_SHARED_MEMORY = 12,
  KX_CLASS_NODE_HASH = 13,
  KX_CLASS_MMAP = 14,
  KX_CLASS_VINFO_LIST = 20,
  KX_CLASS_NFS_WATCH = 22,
  KX_CLASS_RELEASE_THREAD = 23,
};

extern cxiBlockingMutex_t vorle_nfs_lock;  // the NFS open-state list and its records
extern cxiBlockingMutex_t MmapLockWord;    // every node's mmap lock bits
extern cxiBlockingMutex_t VinfoListLock;   // the per-open records and their marks

// At load, first: the NFS lock, SegmentLock, the mmap lock, the record list
// and SharedMemoryLock, in that order. vorle_mounts_lock is made once per
// process (the catalogue answers device calls while no module is loaded).
void vlex_lock_init();
// At unload, once the node table is freed: the NFS lock, the mmap lock and
// the record list. SegmentLock and SharedMemoryLock go after the shared
// memory's release, which takes both (vlexModule.cpp).
void vlex_lock_term();

void vlex_nfs_lock();
void vlex_nfs_unlock();

void vfsLockLink();

}  // namespace kext
