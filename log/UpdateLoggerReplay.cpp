// Replay of the records around replicated writes: a begin record without a
// later done record has its block copied from one replica over the others
// (pass 2), a done record ends the begin records of its block before it
// (pass 1 stores its LSN). A rewrite that misses an unavailable disk lists
// the owning inode for its missed-replica flag.

#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "log/InodeRecoveryList.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/UpdateLogger.h"
#include "stripe/StripeGroup.h"

namespace {

bool usable(const RepDiskAddr& a) { return !a.isBroken() && a.nReplicas >= 1; }

// A sector count from the log: at least one sector, at most a full block,
// and the same as replay met the block with before.
bool sectorsFit(StripeGroup* sg, LogRecovery* rec, const RepDiskAddr& addr, int nSectors) {
  if (nSectors < 1 || nSectors > sg->sgDesc.sectorsPerFullBlock) return false;
  Buffer* buf;
  void* handle;
  if (rec->lookupData(addr, &buf, &handle) != E_OK) return true;
  const int known = rec->getBufNSectors(handle);
  return known == 0 || known == nSectors;
}

}  // namespace

Errno RecoverReplicatedInodeOrLLIndBlock(StripeGroup* sg, LogRecovery* rec, LogFile* lf,
                                         LogRecordType type, int64_t lsn, int pass,
                                         unsigned* eol) {
  RepDiskAddr addr;
  int16_t nSectors = 0;
  uint32_t inodeNum = 0;
  const bool withInode = type == LogBeginRepInodeWrite || type == LogOldBeginWWInodeWrite;
  const Errno rc = withInode ? lf->getNextRecord(type, eol, "r24", &addr, &nSectors, &inodeNum)
                             : lf->getNextRecord(type, eol, "r2", &addr, &nSectors);
  if (rc != E_OK || *eol) return rc;
  if (!usable(addr)) return E_METADATA;
  if (pass != 2 || lsn <= rec->getDoneLsn(addr)) return E_OK;
  // Begin records are written for replicated blocks only; a record that
  // says otherwise is not ours to apply.
  if (addr.nReplicas < 2 && type != LogOldBeginWWInodeWrite) return E_METADATA;
  if (!sectorsFit(sg, rec, addr, nSectors)) return E_METADATA;
  Buffer* buf;
  void* handle;
  const bool checkInode = type != LogBeginRepLLIndWrite;
  if (rec->getData(addr, nSectors, &buf, &handle, checkInode ? Inode::validateInodeCB : nullptr,
                   checkInode ? &sg->sgDesc.inodeSize : nullptr, LogRecovery::DefaultFlushCB,
                   nullptr, -1, RepDiskAddr()) != E_OK)
    return E_OK;  // unreadable: left as it is
  if (addr.nReplicas >= 2) rec->makeBufDirty(handle);
  return E_OK;
}

Errno RecoverReplicatedBlockAndInode(StripeGroup* sg, LogRecovery* rec, LogFile* lf,
                                     LogRecordType type, int64_t lsn, int pass, unsigned* eol) {
  RepDiskAddr addr, inodeAddr;
  int16_t nSectors = 0, inodeSectors = 0;
  int32_t inodeNum = -1;  // old records name no inode
  const Errno rc =
      type == LogOldRepDataWrite
          ? lf->getNextRecord(type, eol, "r2r2", &addr, &nSectors, &inodeAddr, &inodeSectors)
          : lf->getNextRecord(type, eol, "r24r2", &addr, &nSectors, &inodeNum, &inodeAddr,
                              &inodeSectors);
  if (rc != E_OK || *eol) return rc;
  if (!usable(addr) || !usable(inodeAddr)) return E_METADATA;
  if (pass != 2 || lsn <= rec->getDoneLsn(addr)) return E_OK;
  if (!sectorsFit(sg, rec, addr, nSectors)) return E_METADATA;
  Buffer* buf;
  void* handle;
  void* indirect = reinterpret_cast<void*>(intptr_t(type == LogBeginRepIndWrite ? 1 : 0));
  if (Errno grc = rec->getData(addr, nSectors, &buf, &handle, nullptr, nullptr,
                               UpdateLogger::RepBlockFlushCallback, indirect, inodeNum, inodeAddr))
    return grc;
  rec->makeBufDirty(handle);
  auto* list = static_cast<InodeRecoveryList*>(rec->callbackArg());
  if (inodeAddr.nReplicas >= 2 && list != nullptr)
    return list->addInode(inodeNum, 0, inodeAddr, InodeRecoveryList::FlagNone);
  return E_OK;
}

Errno RecoverUpdateDone(StripeGroup*, LogRecovery* rec, LogFile* lf, LogRecordType type,
                        int64_t lsn, int pass, unsigned* eol) {
  RepDiskAddr addr;
  const Errno rc = lf->getNextRecord(type, eol, "r", &addr);
  if (rc != E_OK || *eol) return rc;
  if (!usable(addr)) return E_METADATA;
  return pass != 2 ? rec->setDoneLsn(addr, lsn) : Errno(E_OK);
}

bool UpdateLogger::replayInodeUsable(int inodeNum, const RepDiskAddr& inodeAddr) {
  return (inodeNum > 0 || inodeNum == -1) && usable(inodeAddr);
}

Errno UpdateLogger::RepBlockFlushCallback(StripeGroup*, LogRecovery* rec, int reason, Buffer*,
                                          void* handle, Errno error, void* arg) {
  if (reason != LogRecovery::AfterWrite || error != E_DISK_DOWN) return error;
  auto* list = static_cast<InodeRecoveryList*>(rec->callbackArg());
  if (list == nullptr) return error;
  int inodeNum;
  const RepDiskAddr* inodeAddr;
  rec->getBufAuxData(handle, &inodeNum, &inodeAddr);
  if (!replayInodeUsable(inodeNum, *inodeAddr)) return E_METADATA;
  return list->addInode(inodeNum, 0, *inodeAddr,
                        arg != nullptr ? InodeRecoveryList::FlagMetaMissed
                                       : InodeRecoveryList::FlagDataMissed);
}
