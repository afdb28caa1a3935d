// The inodes that replay rewrote blocks of: after replay each is rewritten
// on all its replicas, with its missed-data or missed-metadata flag set when
// a rewrite of its blocks missed an unavailable disk, so that a later
// repair knows the file is not fully replicated.

#include "log/InodeRecoveryList.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "log/LogRecovery.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int GrowBy = 64;

}  // namespace

InodeRecoveryList::~InodeRecoveryList() { free(entries); }

Errno InodeRecoveryList::addInode(int inodeNum, int snapshot, const RepDiskAddr& inodeAddr,
                                  FlagsToSet flag) {
  for (int i = 0; i < count; i++) {
    Entry& e = entries[i];
    if (e.inodeNum != inodeNum || e.snapshot != snapshot) continue;
    // Records that name no inode are told apart by the inode's address.
    if (inodeNum == -1 && !(e.inodeAddr == inodeAddr)) continue;
    if (!(e.inodeAddr == inodeAddr)) return E_METADATA;
    if (flag == FlagDataMissed) e.setDataMissed = 1;
    if (flag == FlagMetaMissed) e.setMetaMissed = 1;
    return E_OK;
  }
  if (count == capacity) {
    void* grown = realloc(entries, sizeof(Entry) * size_t(capacity + GrowBy));
    if (grown == nullptr) return E_NOMEM;
    entries = static_cast<Entry*>(grown);
    capacity += GrowBy;
  }
  entries[count++] = Entry{inodeNum, snapshot, inodeAddr, flag == FlagDataMissed ? 1 : 0,
                           flag == FlagMetaMissed ? 1 : 0};
  return E_OK;
}

Errno InodeRecoveryList::processInodes(StripeGroup* sg) {
  if (count == 0) return E_OK;
  const int32_t inodeSize = sg->sgDesc.inodeSize;
  const int nSectors = sg->sgDesc.sectorsPerInode;
  Buffer* buf = Buffer::newBuffer(inodeSize, BufLogRecov, Buffer::NoStealFallBack);
  if (buf == nullptr) return E_NOMEM;
  // The live file system's inodes are kept from every node's writers while
  // they are rewritten here.
  std::unique_ptr<unsigned int[]> live(new (std::nothrow) unsigned int[size_t(count)]);
  if (live == nullptr) {
    delete buf;
    return E_NOMEM;
  }
  int nLive = 0;
  for (int i = 0; i < count; i++)
    if (entries[i].snapshot == 0 && entries[i].inodeNum >= 0)
      live[nLive++] = unsigned(entries[i].inodeNum);
  bool locked = false;
  if (sgUpperHooks.lockInodeRecords != nullptr) {
    if (Errno rc = sgUpperHooks.lockInodeRecords(sg, nLive, live.get(), &locked)) {
      delete buf;
      return rc;
    }
  }
  Errno rc = E_OK;
  unsigned changed = 0;
  for (int i = 0; i < count && rc == E_OK; i++) {
    const Entry& e = entries[i];
    rc = sg->readRepDAExt(e.inodeAddr, nSectors, buf, 0, Inode::validateInodeCB,
                          const_cast<int32_t*>(&inodeSize), 0, e.inodeNum, 0);
    if (rc != E_OK) break;
    char* image = buf->getDataP();
    auto* h = reinterpret_cast<InodeHeaderRec*>(image);
    const uint8_t before = h->blockCodeFlags;
    if (e.setDataMissed) h->blockCodeFlags |= InodeFlagDataUpdateMiss;
    if (e.setMetaMissed) h->blockCodeFlags |= InodeFlagMetaUpdateMiss;
    if (h->blockCodeFlags != before) changed++;
    h->checksum.set(Inode::checksumOf(image, inodeSize));
    rc = sg->writeRepDAExt(e.inodeAddr, nSectors, buf, 0, 0, e.inodeNum, 0);
    // The other replica is current.
    if (rc == E_DISK_DOWN) rc = E_OK;
  }
  if (locked && sgUpperHooks.unlockInodeRecords != nullptr) {
    if (sgUpperHooks.unlockInodeRecords(sg, nLive, live.get(), changed != 0 ? 1 : 0) != E_OK) {
      sg->SGPanic("log/repUpdate", __LINE__, E_PANIC, 0, PanicMsgNone);
      rc = E_PANIC;
    }
  }
  delete buf;
  return rc;
}
