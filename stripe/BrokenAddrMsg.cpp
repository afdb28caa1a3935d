// A work item's report of found disk addresses: inode records and their
// entries collected in one buffer, handed to the traversal's master when
// the buffer fills and when the item ends.

#include "stripe/BrokenAddrMsg.h"

#include <cstring>
#include <new>

namespace {

constexpr unsigned InodeRecBytes = sizeof(BrokenAddrInodeRec);
constexpr unsigned EntryBytes = sizeof(BrokenAddrEntryRec);
// Room for an inode record and three entries: below it a new record goes
// into the next report.
constexpr unsigned RecordRoom = InodeRecBytes + 3 * EntryBytes;
// The master of a destroyed report.
constexpr uint32_t DestroyedMaster = 0xFFFFFFFEu;

}  // namespace

BrokenAddrMsg::BrokenAddrMsg(unsigned size, NodeAddr master, StripeGroup* sg, Sender send,
                             void* sendCtx)
    : master_(master), sg_(sg), send_(send), sendCtx_(sendCtx) {
  buffer_ = size > 0 ? new (std::nothrow) uint8_t[size]() : nullptr;
  size_ = buffer_ != nullptr ? size : 0;
  free_ = size_;
  position_ = buffer_;
}

BrokenAddrMsg::~BrokenAddrMsg() {
  delete[] buffer_;
  buffer_ = position_ = lastRecord_ = nullptr;
  size_ = free_ = 0;
  count_ = 0;
  master_ = NodeAddr(DestroyedMaster);
}

Errno BrokenAddrMsg::ensureBuffer() {
  if (master_.addr == DestroyedMaster) return E_INVAL;
  if (buffer_ != nullptr) return E_OK;
  buffer_ = new (std::nothrow) uint8_t[DefaultSize]();
  if (buffer_ == nullptr) return E_NOMEM;
  size_ = free_ = DefaultSize;
  count_ = 0;
  position_ = buffer_;
  lastRecord_ = nullptr;
  return E_OK;
}

BrokenAddrInodeRec BrokenAddrMsg::readRec(const uint8_t* at) const {
  BrokenAddrInodeRec r;
  memcpy(&r, at, sizeof r);
  return r;
}

void BrokenAddrMsg::startRecord(uint8_t* at, int inode, int snapId) {
  const BrokenAddrInodeRec r{int64_t(inode), snapId, 0, 0, 0};
  memcpy(at, &r, sizeof r);
  lastRecord_ = position_ = at;
  count_++;
  free_ -= InodeRecBytes;
}

Errno BrokenAddrMsg::addInode(int inode, int snapId) {
  if (Errno rc = ensureBuffer()) return rc;
  Errno rc = E_OK;
  if (free_ < RecordRoom) {
    rc = sendReport();
  } else if (count_ > 0) {
    position_ = lastRecord_ + InodeRecBytes + size_t(readRec(lastRecord_).nDA) * EntryBytes;
  }
  if (rc == E_OK && free_ >= InodeRecBytes) startRecord(position_, inode, snapId);
  return rc;
}

Errno BrokenAddrMsg::addDA(int inode, int snapId, int fileType, long long blockNo,
                           const fsDiskAddr& da) {
  if (Errno rc = ensureBuffer()) return rc;
  Errno pending = E_OK;
  const bool joins = count_ > 0 && readRec(lastRecord_).inode == int64_t(inode) &&
                     readRec(lastRecord_).snapId == snapId;
  if (!joins) pending = addInode(inode, snapId);
  if (pending == E_OK && free_ < EntryBytes) {
    // The record goes on in the next report under a new inode record.
    pending = sendReport();
    if (pending == E_OK) startRecord(buffer_, inode, snapId);
  }
  if (pending != E_OK || lastRecord_ == nullptr || free_ < EntryBytes) return pending;
  BrokenAddrInodeRec r = readRec(lastRecord_);
  r.fileType = fileType;
  BrokenAddrEntryRec e{};
  e.blockNo = blockNo;
  memcpy(e.addr, &static_cast<const RepDiskAddr&>(da), sizeof e.addr);
  e.subblocks[0] = da.nSubblocks;
  memcpy(lastRecord_ + InodeRecBytes + size_t(r.nDA) * EntryBytes, &e, sizeof e);
  r.nDA++;
  memcpy(lastRecord_, &r, sizeof r);
  free_ -= EntryBytes;
  return E_OK;
}

Errno BrokenAddrMsg::addDA(int inode, int snapId, long long blockNo, const fsDiskAddr& da) {
  int fileType = 0;
  if (buffer_ != nullptr && count_ > 0) {
    const BrokenAddrInodeRec r = readRec(lastRecord_);
    if (r.inode == int64_t(inode) && r.snapId == snapId) fileType = r.fileType;
  }
  return addDA(inode, snapId, fileType, blockNo, da);
}

Errno BrokenAddrMsg::sendReport() {
  if (count_ == 0) return E_OK;
  if (buffer_ == nullptr) return E_INVAL;
  if (send_ != nullptr)
    (void)send_(sendCtx_, master_, sg_, count_, reinterpret_cast<const char*>(buffer_),
                int(size_ - free_));
  memset(buffer_, 0, size_);
  count_ = 0;
  lastRecord_ = nullptr;
  // Four bytes stay free of records, as the message that carries them
  // puts the record count before them.
  free_ = size_ >= 4 ? size_ - 4 : 0;
  position_ = buffer_;
  return E_OK;
}
