#pragma once
// Inodes whose flags replay must set because a rewrite of one of their
// blocks missed a replica: the file-system manager's replay collects them
// and rewrites each after the log is marked available. One thread uses a
// list.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/fsDiskAddr.h"

class StripeGroup;

class InodeRecoveryList {
 public:
  enum FlagsToSet : int32_t { FlagNone = 0, FlagDataMissed = 1, FlagMetaMissed = 2 };
  struct Entry {
    int32_t inodeNum;
    int32_t snapshot;
    RepDiskAddr inodeAddr;
    int32_t setDataMissed;
    int32_t setMetaMissed;
  };

  InodeRecoveryList() = default;
  ~InodeRecoveryList();
  InodeRecoveryList(const InodeRecoveryList&) = delete;
  InodeRecoveryList& operator=(const InodeRecoveryList&) = delete;

  // 214 for an inode already listed at another address; 12 without memory.
  Errno addInode(int inodeNum, int snapshot, const RepDiskAddr& inodeAddr, FlagsToSet flag);
  // Sets the missed flags in every listed inode and rewrites it on all its
  // replicas.
  Errno processInodes(StripeGroup* sg);

  int32_t count = 0;
  int32_t capacity = 0;
  Entry* entries = nullptr;
};
