#pragma once
// The write-ahead steps every logged change of a file's tree takes: log
// room reserved per record type and given back unless used, and the update
// brackets of the changed blocks (an indirect block's logger, then the
// inode's), opened again from the start while the inode's block moves.

#include "classes/basic/LogAssert.h"
#include "log/LogFile.h"
#include "log/UpdateLogger.h"
#include "inode/FileMetadata.h"
#include "inode/IndBlockDesc.h"
#include "stripe/StripeGroup.h"

namespace indtree {

inline int indSectors(const StripeGroupDesc& d) { return d.indirectBlockSize / d.sectorSize; }

// Log room held for records of one type, given back unless appended.
class Reserved {
 public:
  Reserved() = default;
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;
  ~Reserved() {
    if (left_ > 0) lf_->releaseReservation(type_, varLen_, left_);
  }
  // n records more of varLen variable bytes; nothing without a log.
  Errno take(LogFile* lf, LogRecordType type, int n, int varLen = 0) {
    if (lf == nullptr || n <= 0) return E_OK;
    LOGASSERT(left_ == 0 || (lf_ == lf && type_ == type && varLen_ == varLen));
    if (Errno rc = lf->reserve(type, varLen, n)) return rc;
    lf_ = lf;
    type_ = type;
    varLen_ = varLen;
    left_ += n;
    return E_OK;
  }
  bool held() const { return left_ > 0; }
  void used() {
    LOGASSERT(left_ > 0);
    left_--;
  }

 private:
  LogFile* lf_ = nullptr;
  LogRecordType type_ = 0;
  int varLen_ = 0;
  int left_ = 0;
};

// The inode's update bracket, waiting while its record moves.
inline Errno beginInodeUpdate(FileMetadata& m) {
  for (;;) {
    const Errno rc = m.beginUpdate();
    if (rc != E_STALE) return rc;
    m.inodeDAm->waitForMigrate();
  }
}

// The brackets one change holds open, ended or cancelled together.
class Brackets {
 public:
  Brackets() = default;
  Brackets(const Brackets&) = delete;
  Brackets& operator=(const Brackets&) = delete;
  ~Brackets() { cancel(); }

  // One attempt for file m: the leaves' brackets (null: none) and then the
  // inode's. Without a leaf the inode's bracket waits while its record
  // moves; with one, a migration that began is 116, and everything this
  // call opened is cancelled on any error.
  Errno tryBegin(FileMetadata& m, indBlockDesc* leaf1, indBlockDesc* leaf2) {
    const int mark = n_;
    if (leaf1 == nullptr && leaf2 == nullptr) {
      const Errno rc = beginInodeUpdate(m);
      if (rc == E_OK) add(m.inodeLoggerP);
      return rc;
    }
    LogFile* lf = m.stripeGroup()->lfP;
    const int sectors = indSectors(m.stripeGroup()->sgDesc);
    if (m.inodeDAm != nullptr && m.inodeDAm->isMigrating()) m.inodeDAm->waitForMigrate();
    for (indBlockDesc* d : {leaf1, leaf2}) {
      if (d == nullptr) continue;
      const Errno rc = d->logger.beginUpdate(lf, IndirectBlock, m.inodeDAm, &d->assignedIndDA, sectors);
      if (rc != E_OK) {
        cancelFrom(mark);
        return rc;
      }
      add(&d->logger);
    }
    const Errno rc = m.beginUpdate();
    if (rc != E_OK) {
      cancelFrom(mark);
      return rc;
    }
    add(m.inodeLoggerP);
    return E_OK;
  }
  // The same, again from the start while the inode's block moves.
  Errno begin(FileMetadata& m, indBlockDesc* leaf1, indBlockDesc* leaf2 = nullptr) {
    for (;;) {
      const Errno rc = tryBegin(m, leaf1, leaf2);
      if (rc != E_STALE) return rc;
    }
  }
  // Every open bracket ended with the records' LSNs, in opening order.
  void end(int64_t first, int64_t last) {
    for (int i = 0; i < n_; i++) open_[i]->endUpdate(first, last, 1);
    n_ = 0;
  }
  void cancel() { cancelFrom(0); }
  bool empty() const { return n_ == 0; }

 private:
  void add(UpdateLogger* l) {
    LOGASSERT(n_ < MaxOpen);
    open_[n_++] = l;
  }
  void cancelFrom(int mark) {
    while (n_ > mark) open_[--n_]->cancelUpdate();
  }
  static constexpr int MaxOpen = 6;
  UpdateLogger* open_[MaxOpen] = {};
  int n_ = 0;
};

}  // namespace indtree
