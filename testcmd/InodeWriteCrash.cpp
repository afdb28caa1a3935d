// "inodewrite sgname inode ... crash write|flag M|missed M|mflag M|steal|
// teststeal": a write of a file's inode, the forcing of its flags, or the
// file's removal from the file cache, on the metanode under the file
// system's log, cut by a crash after every disk write (CrashCuts), the log
// replayed, and the inode's record read from each of its replicas.
//
// The cached state the earlier operations built is written first, without
// the log: that is the record before. The change then runs with log group 0
// installed as the file system's log:
//   write     the cached mtime one second on, the inode written whole
//   flag M    forceInodeFlags(M, 0, 1): its begin record is a live record
//             of the inode, and the whole inode is written
//   missed M  logMissingUpdate(M, 1), as a log wrap forces a missed
//             replica's flag: the whole inode written
//   mflag M   forceInodeFlags(M, 1, 0), the metanode's force for another
//             node: with nothing of the inode live in the log, the flag
//             byte of the stored record rewritten
//   steal     the cached mtime one second on, and the file (cached by the
//             "cache" operation) taken out of the file cache as a steal
//             takes a file: its inode written, its log records forced
//   teststeal the same through the console's "test steal"
// A write the log brackets has its begin record forced ahead of the record
// writes, and replay copies one replica over the others: after every cut
// the replicas are equal. A force with the second argument set logs no
// begin record (a log wrap may have no room for one): its replicas may
// differ after a cut.
// Either way each replica holds the record before or after, its checksum
// good, and once the record's last write has landed every replica holds
// the record after, the forced flags with it.
//
// One line "crash WHAT: writes W cuts C torn T before B after A differ D
// faults F", then a line per fault (the first few).

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "fs/inodcksm.h"
#include "log/LogFile.h"
#include "openfile/FileCache.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/CrashCuts.h"
#include "testcmd/InodeWriteTest.h"

namespace {

constexpr int LogGroup = 0;

enum class Change { Write, Flag, Missed, MetanodeFlag, Steal, TestSteal };

struct Scenario {
  const char* name;
  Change change;
};

constexpr Scenario Scenarios[] = {
    {"write", Change::Write},
    {"flag", Change::Flag},
    {"missed", Change::Missed},
    {"mflag", Change::MetanodeFlag},
    {"steal", Change::Steal},
    {"teststeal", Change::TestSteal},
};

class Harness {
 public:
  Harness(StripeGroup* sg, OpenFile* f, const Scenario& sc, uint32_t mask)
      : sg_(sg), f_(f), m_(f->metadata), sc_(sc), mask_(mask), cuts_(sg) {}

  void run() {
    const Errno rc = prepare();
    if (rc != E_OK) {
      dprintf("crash %s: err %d\n", sc_.name, rc);
      return;
    }
    cuts_.cutAll([this](const CrashWrite& w) { return bracketed() || !isRecord(w); },
                 [this](int k, bool torn) { cut(k, torn); });
    dprintf("crash %s: writes %d cuts %d torn %d before %d after %d differ %d faults %d\n", sc_.name,
            cuts_.count(), cuts_.count() + 1, cuts_.torn(), nBefore_, nAfter_, nDiffer_, cuts_.faults());
    cuts_.printFaults();
  }

 private:
  // A forced flag of a log wrap, and the metanode's force for another
  // node, spool no begin record.
  bool bracketed() const { return sc_.change != Change::Missed && sc_.change != Change::MetanodeFlag; }
  int inodeSize() const { return sg_->sgDesc.inodeSize; }

  bool isRecord(const CrashWrite& w) const {
    for (const CrashPlace& p : record_)
      if (p.holds(w)) return true;
    return false;
  }

  bool ours(const CrashWrite& w) const {
    if (isRecord(w)) return true;
    for (const CrashPlace& p : log_)
      if (p.holds(w)) return true;
    return false;
  }

  // The record of each replica; false when one cannot be read.
  bool readRecords(std::string out[MAX_REPLICAS]) const {
    for (size_t r = 0; r < record_.size(); r++) {
      std::string s(size_t(record_[r].end - record_[r].first), '\0');
      if (!cuts_.get(record_[r].slot, record_[r].first, s.data(), s.size())) return false;
      out[r] = s.substr(0, size_t(inodeSize()));
    }
    return true;
  }

  Errno change() {
    switch (sc_.change) {
      case Change::Write:
        m_.inode.mtime.seconds++;
        m_.setInodeDirtyAndVerify(0);
        return m_.writeInode(nullptr, 0);
      case Change::Flag:
        return m_.forceInodeFlags(mask_, 0, 1);
      case Change::Missed:
        return m_.logMissingUpdate(mask_, 1);
      case Change::MetanodeFlag:
        return m_.forceInodeFlags(mask_, 1, 0);
      case Change::Steal:
      case Change::TestSteal: {
        if (!f_->cached) return E_ALREADY;
        m_.inode.mtime.seconds++;
        m_.setInodeDirtyAndVerify(0);
        if (sc_.change == Change::TestSteal)
          return StealOpenFileForTest(sg_, FileUID{0, f_->getInodeNum(), 0}, false);
        return RemoveOpenFile(f_, IS_STEAL);
      }
    }
    return E_INVAL;
  }

  Errno prepare() {
    if (sg_->lfP != nullptr) return E_BUSY;
    logAddr_ = inodeTestLogAddr(sg_);
    if (logAddr_.nReplicas == 0) return E_NODEV;
    if (Errno rc = m_.writeInode(nullptr, 0)) return rc;
    const LLCachedRecAddr& rec = f_->inodeRec;
    for (int r = 0; r < rec.recDA.nReplicas && r < MAX_REPLICAS; r++) {
      record_.push_back(cuts_.placeOf(rec.recDA.addrs[r], rec.nSectors));
      const CrashPlace& p = record_.back();
      if (!cuts_.hold(p.slot, p.first, size_t(p.end - p.first))) return E_IO;
    }
    if (!readRecords(old_)) return E_IO;
    LogFile* lf = nullptr;
    Errno rc = openInodeTestLog(sg_, &lf);
    if (rc == E_OK && !cuts_.holdLog(*lf, &log_)) rc = E_IO;
    if (rc == E_OK) {
      cuts_.start();
      const int from = cuts_.mark();
      rc = change();
      const int to = cuts_.mark();
      cuts_.stop();
      if (rc == E_OK) cuts_.collect(from, to, [this](const CrashWrite& w) { return ours(w); });
    }
    const Errno closed = closeInodeTestLog(sg_, m_, lf);
    if (rc == E_OK) rc = closed;
    if (rc != E_OK) return rc;
    if (!readRecords(new_)) return E_IO;
    for (int i = 0; i < cuts_.count(); i++)
      if (isRecord(cuts_.write(i))) lastRecordWrite_ = i;
    return E_OK;
  }

  void cut(int k, bool torn) {
    if (!cuts_.replayCut(k, torn, LogGroup, logAddr_)) return;
    std::string got[MAX_REPLICAS];
    if (!readRecords(got)) {
      cuts_.fault(k, torn, "read");
      return;
    }
    const bool landed = k > lastRecordWrite_;
    const uint8_t bits = uint8_t(FileMetadata::maskToFlags(mask_));
    int nNew = 0;
    for (size_t r = 0; r < record_.size(); r++) {
      const std::string at = "replica " + std::to_string(r);
      const bool isNew = got[r] == new_[r];
      if (!isNew && got[r] != old_[r]) {
        cuts_.fault(k, torn, at + " neither before nor after");
        return;
      }
      const auto* h = reinterpret_cast<const InodeHeaderRec*>(got[r].data());
      if (Inode::validateInode(h, inodeSize()) != E_OK) {
        cuts_.fault(k, torn, at + " checksum");
        return;
      }
      if (landed && (!isNew || (h->flags() & bits) != bits)) {
        cuts_.fault(k, torn, at + " without the change after its writes");
        return;
      }
      nNew += isNew;
    }
    const bool differ = nNew != 0 && nNew != int(record_.size());
    if (differ && bracketed()) {
      cuts_.fault(k, torn, "replicas differ");
      return;
    }
    if (differ)
      nDiffer_++;
    else if (nNew != 0)
      nAfter_++;
    else
      nBefore_++;
  }

  StripeGroup* sg_;
  OpenFile* f_;
  FileMetadata& m_;
  const Scenario& sc_;
  uint32_t mask_;
  CrashCuts cuts_;
  RepDiskAddr logAddr_;
  std::vector<CrashPlace> record_;
  std::vector<CrashPlace> log_;
  std::string old_[MAX_REPLICAS], new_[MAX_REPLICAS];
  int lastRecordWrite_ = -1;
  int nBefore_ = 0, nAfter_ = 0, nDiffer_ = 0;
};

}  // namespace

bool runInodeWriteCrash(StripeGroup* sg, OpenFile* f, const char* what, uint32_t mask) {
  for (const Scenario& sc : Scenarios) {
    if (strcmp(sc.name, what) != 0) continue;
    Harness(sg, f, sc, mask).run();
    return true;
  }
  return false;
}
