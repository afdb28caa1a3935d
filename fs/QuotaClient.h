#pragma once
// What allocation asks of a file system's quota client: charges and
// credits of blocks (in subblocks) and inodes to a user or group, making a
// charge final or undoing it, and the shadow table of an online quota
// check, which every change made while the check runs enters. 206 from a
// charge or credit means that no quota applies to that owner: not a
// failure.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"

enum : int { QuotaUser = 0, QuotaGroup = 1 };

class QuotaClient {
 public:
  virtual ~QuotaClient() = default;
  virtual Errno GetLocalQuota(uint32_t id, int type, int64_t subblocks, int32_t inodes,
                              const FileUID& file) = 0;
  // report 1 makes a charge final, 0 undoes it.
  virtual Errno FixLocalQuota(uint32_t id, int type, int64_t subblocks, int32_t inodes, int report) = 0;
  virtual Errno FreeLocalQuota(uint32_t id, int type, int64_t subblocks, int32_t inodes,
                               const FileUID& file) = 0;
  // The online check's mutex; its state (0: no check runs) is read under it.
  virtual void lockOnlineCheck() = 0;
  virtual void unlockOnlineCheck() = 0;
  virtual int32_t onlineCheckState() = 0;
  // Under the online check's mutex: an inode change at its place in the
  // inode allocation map; a change of a file's blocks.
  virtual void FixShadowTable(uint32_t uid, uint32_t gid, int64_t subblocks, int32_t inodes, int row,
                              int region, int bit) = 0;
  virtual void FixShadowTableBlockCount(const FileUID& file, uint32_t uid, uint32_t gid,
                                        int64_t subblocks) = 0;
};
