// The manager's changes of a system file outside the normal update path,
// made known to every mounting node: the file's inode read again here and
// sent with the addresses of the blocks concerned (message 2), so that
// every node rebuilds its cache of the file's tree and re-points its cached
// record addresses.

#include <cstring>
#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "disk/Buffer.h"
#include "fs/inodcksm.h"
#include "openfile/LLOpenFile.h"
#include "stripe/StripeGroup.h"

// Brings the cached metadata of a system file back in line with disk, here and on the mounting
// nodes. getLLMigrateRange reports the half-open block range under migration, or 0 with its
// outputs untouched when that is empty. updateOrInvalidateMetadata rereads the inode, rebuilds the
// indirect cache, looks up the listed addresses and then sends both to the nodes, all under the
// update lock.
int LLOpenFile::getLLMigrateRange(int64_t* first, int64_t* end) const {
  if (migratingBlockEnd <= migratingBlockBgn) return 0;
  *first = migratingBlockBgn;
  *end = migratingBlockEnd;
  return 1;
}

Errno LLOpenFile::updateOrInvalidateMetadata(uint32_t flags, int64_t first, int64_t end) {
  constexpr int Room = StripeGroup::SGMaxMountDests + 1;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[Room]);
  std::unique_ptr<ZvcReply[]> replies(new (std::nothrow) ZvcReply[Room]);
  // The range excludes end: first 100 and end 108 give n = 8. Without LLUpdListsAddrs n is 0 and
  // both bounds are ignored.
  const int n = (flags & LLUpdListsAddrs) ? int(end - first) : 0;
  if (flags & LLUpdListsAddrs) LOGASSERT(n > 0 && n < dataBlocksPerIndirectBlock);
  // The extra slot keeps the array from having length zero when no addresses are listed.
  std::unique_ptr<LLAddrUpdate[]> list(new (std::nothrow) LLAddrUpdate[size_t(n) + 1]);
  // Memory is checked before the update lock is taken, so this return has nothing to release.
  if (dests == nullptr || replies == nullptr || list == nullptr) return E_NOMEM;
  updateLockAcquire();
  Errno rc;
  {
    ThMutexHolder h(&indCacheMutex);
    int32_t inodeSize = sgDescP->inodeSize;
    // As open reads it; the record's address is not kept.
    rc = inodeNum == INODENUM_INODE_FILE
             ? sgP->readRepDA(llInode0DA, sgDescP->sectorsPerInode, inodeBufP, 1,
                              Inode::validateInodeCB, &inodeSize)
             : inode0FileP->readRecord(inodeNum, inodeBufP, 0, inodeSize, Inode::validateInodeCB,
                                       &inodeSize, nullptr);
    // The cache is rebuilt only from an inode that was read successfully, and still under
    // indCacheMutex.
    if (rc == E_OK) initIndCache();
  }
  if (rc != E_OK) {
    sgP->SGPanic(__FILE__, __LINE__, rc, rc, 0);
    updateLockRelease();
    return rc;
  }
  int64_t index = 0;
  if (n > 0) {
    // This lookup has to follow the rebuild, or it could return addresses from the old tree. It
    // also sets index, which stays 0 when nothing is listed.
    rc = getBlockAddrs(first, &index, n, list.get());
    if (rc != E_OK) {
      sgP->SGPanic(__FILE__, __LINE__, rc, rc, 0);
      updateLockRelease();
      return rc;
    }
  }
  {
    ThMutexHolder h(&rangeLockMutex);
    if (lockRangeNode != NODE_NONE) {
      if (n > 0) updateCachedRecAddrs(index, n, list.get());
      LocalUnlock(lockRangeNode, -1, nullptr, 0);
    }
  }
  ClusterConfiguration* cc = sgP->clusterCfg();
  int nDests = 0;
  if (cc != nullptr && sgP->getMountDests(dests.get(), &nDests) == E_OK && nDests > 0) {
    LLMsgFailureUpdate m{};
    m.hdr.sgId[0] = sgP->id.words[0];
    m.hdr.sgId[1] = sgP->id.words[1];
    m.hdr.snapId = uint32_t(snapId);
    m.hdr.inodeNum = inodeNum;
    m.indIndex = index;
    m.nUpdates = uint32_t(n);
    m.inodeLength = uint32_t(sgDescP->inodeSize);
    uint32_t trailer = flags;
    // With no addresses the list segment is left out entirely, so the inode is followed directly
    // by the flags. The final -1 ends the variable arguments.
    const int failures =
        n > 0 ? zvcSendVa(cc, zvcServiceVersion(LL_SERVICE, LL_VERSION), llMsgFailureUpdate, nDests,
                          dests.get(), replies.get(), nullptr, int(sizeof m), &m,
                          int(m.inodeLength), inodeP, n * int(sizeof(LLAddrUpdate)), list.get(),
                          int(sizeof trailer), &trailer, -1)
              : zvcSendVa(cc, zvcServiceVersion(LL_SERVICE, LL_VERSION), llMsgFailureUpdate, nDests,
                          dests.get(), replies.get(), nullptr, int(sizeof m), &m,
                          int(m.inodeLength), inodeP, int(sizeof trailer), &trailer, -1);
    rc = panicOnRefusal(failures, nDests, replies.get());
    // The replies are freed only after panicOnRefusal has examined them.
    zvcFreeReplyData(nDests, replies.get());
  }
  updateLockRelease();
  return rc;
}
