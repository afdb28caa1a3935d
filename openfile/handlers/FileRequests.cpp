// The kernel's requests about one cached file (FileRequests.h). The file
// comes as an address in the record: it is followed only when it names a
// cached file of the file table, and the inode lock the module holds for
// the request must be there.

#include "openfile/handlers/FileRequests.h"

#include <cstddef>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Console.h"
#include "fs/fsDiskAddr.h"
#include "openfile/FileService.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/ipc/Mailbox.h"

namespace {

// The file the record names, cached, locked and held in named; null after
// the log line.
OpenFile* lockedFileOf(const void* p, const char* what, KernelNamedFile* named) {
  named->take(p);
  OpenFile* f = named->get();
  bool locked = false;
  if (f != nullptr) {
    f->objMutex.acquire();
    locked = f->inodeLk.lock_state != 0;
    f->objMutex.release();
  }
  if (locked) return f;
  named->drop();
  consprintf(stderr, "%s names no locked file of ours (0x%lX): refused\n", what,
             reinterpret_cast<unsigned long>(p));
  return nullptr;
}

}  // namespace

void HandleMBIsFileMapped(Mailbox* mb) {
  auto* p = reinterpret_cast<MBIsFileMappedParms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  KernelNamedFile named(nullptr);
  OpenFile* f = lockedFileOf(p->fileP, "mapping query", &named);
  if (f == nullptr) {
    p->mapped = 1;
    p->result = E_INVAL;
    return;
  }
  int32_t mapped = 1;
  p->result = QVSIsFileMapped(f, &mapped);
  p->mapped = mapped;
}

void HandleMBRetrieveDiskAddr(Mailbox* mb) {
  auto* p = reinterpret_cast<MBRetrieveDiskAddrParms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  static_assert(sizeof(fsDiskAddr) <= MB_DISKADDR_BYTES);
  const fsDiskAddr none;
  memset(p->diskAddr, 0, sizeof p->diskAddr);
  memcpy(p->diskAddr, &none, sizeof none);
  // The record stays writable by the kernel side: the block is read once.
  const auto blockNum = p->blockNum;
  KernelNamedFile named(nullptr);
  OpenFile* f = lockedFileOf(p->fileP, "block address request", &named);
  if (f == nullptr || blockNum < 0) {
    p->result = E_INVAL;
    return;
  }
  fsDiskAddr da;
  p->result = f->metadata.retrieveDataBlockDiskAddr(blockNum, nullptr, &da, nullptr, 0);
  if (p->result == E_OK) memcpy(p->diskAddr, &da, sizeof da);
}

void HandleMBTossBuffers(Mailbox* mb) {
  auto* p = reinterpret_cast<MBTossBuffersParms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  // The record stays writable by the kernel side: the range is read once.
  const ByteRange range{rd64(reinterpret_cast<const char*>(p) + offsetof(MBTossBuffersParms, rangeStart)),
                        rd64(reinterpret_cast<const char*>(p) + offsetof(MBTossBuffersParms, rangeEnd))};
  if (range.end < range.start) {
    consprintf(stderr, "toss of buffers over bytes %llu to %llu: the range ends before it starts: refused\n",
               static_cast<unsigned long long>(range.start), static_cast<unsigned long long>(range.end));
    p->result = E_INVAL;
    return;
  }
  KernelNamedFile named(nullptr);
  OpenFile* f = lockedFileOf(p->fileP, "toss of buffers", &named);
  if (f == nullptr) {
    p->result = E_INVAL;
    return;
  }
  p->result = f->tossBuffers(range);
}

void HandleMBPutACL(Mailbox* mb) {
  auto* p = reinterpret_cast<MBPutACLParms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  // Read once: the kernel side can still write the record.
  const char* rec = reinterpret_cast<const char*>(p);
  const int32_t len = int32_t(rd32(rec + offsetof(MBPutACLParms, aclLen)));
  const auto* acl = reinterpret_cast<const char*>(rd64(rec + offsetof(MBPutACLParms, aclP)));
  const bool inRecord = acl == reinterpret_cast<const char*>(p->aclArea);
  // An empty ACL has no bytes to read, wherever it points.
  if (len < 0 || (len > 0 && (inRecord ? len > MB_ACL_AREA : !inSegmentPools(acl, size_t(len))))) {
    consprintf(stderr, "put ACL of %d bytes at 0x%lX outside its area: refused\n", len,
               reinterpret_cast<unsigned long>(acl));
    p->result = E_INVAL;
    return;
  }
  p->result = E_NOSYS;
}

void HandleMBSetXAttr(Mailbox* mb) {
  auto* p = reinterpret_cast<MBSetXAttrParms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  const int16_t count = int16_t(rd16(reinterpret_cast<const char*>(p) + offsetof(MBSetXAttrParms, count)));
  if (count < 0 || count > MB_XATTR_MAX) {
    consprintf(stderr, "set extended attributes with an entry count of %d, outside 0 to 16: refused\n", int(count));
    p->result = E_INVAL;
    return;
  }
  p->result = E_NOSYS;
}
