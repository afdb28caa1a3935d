// The log cut by a crash: a run of appends and forces is recorded write by
// write; the disk image is cut after every write, and every write is also
// torn at a sector boundary (only its first sectors land, or only its
// last). Each image reopens for recovery and reads back a prefix of what
// was appended, in order and unchanged, that holds at least every record
// whose force had returned before the cut. Sector writes themselves are
// atomic: the format holds no checksum within a sector.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/LogWorld.h"
#include "platform/cxi/cxiDiskFaults.h"

namespace {

using namespace logtest;

class LogCrash : public LogWorld {
 protected:
  void TearDown() override {
    cxiDiskFaultClear();
    LogWorld::TearDown();
  }

  struct Rec {
    int64_t lsn;
    int16_t seq;
    uint32_t tag;
    std::string data;
  };
  // After `writes` writes had landed, the first `records` were forced.
  struct Forced {
    int writes;
    size_t records;
  };

  // The appending run: records of 0 to 179 data bytes (odd lengths too),
  // in 4 KiB buffers so that records cross sectors and buffers often, and
  // forces at irregular points.
  void run(LogFile* lf) {
    for (int i = 0; i < 200; i++) {
      const int len = (i * 53) % 180;
      Rec r{0, int16_t(i), uint32_t(i) * 2654435761u, std::string(size_t(len), '\0')};
      for (int k = 0; k < len; k++) r.data[size_t(k)] = char('A' + (i + k) % 26);
      ASSERT_EQ(lf->reserve(2, len + (len & 1), 1), E_OK);
      ASSERT_EQ(lf->append(2, singleRecord, 0, len, &r.lsn, "24v", int(r.seq), r.tag, len,
                           r.data.data()),
                E_OK);
      recs_.push_back(r);
      if ((i * 7) % 11 < 3 || i == 199) {
        ThMutexHolder h(&lf->mutex);
        ASSERT_EQ(lf->forceHaveLock(r.lsn), E_OK);
        forced_.push_back({cxiDiskRecorderWrites(), recs_.size()});
      }
    }
  }

  size_t required(int cut) const {
    size_t n = 0;
    for (const Forced& f : forced_)
      if (f.writes <= cut && f.records > n) n = f.records;
    return n;
  }

  std::string image(int n) {
    EXPECT_TRUE(cxiDiskRecorderReplay(n, scratch_));
    return disktest::fileBytes(scratch_, 0, size_t(regionBytes_));
  }

  // The image on the disk, opened for recovery and read to its end: the
  // records read, each checked against what was appended, must hold every
  // record forced before the cut.
  void recover(StripeGroup* sg, const RepDiskAddr& rda, const std::string& img, int cut,
               const std::string& what) {
    disktest::putFileBytes(diskFile(sg, 0), 0, img);
    auto* lf = new LogFile;
    LogFile::RecoveryNeed need;
    const Errno rc = lf->openForRecovery(sg, 4, rda, &need);
    size_t n = 0;
    EXPECT_EQ(rc, E_OK) << what;
    // The log was opened for appending before the run, so it is never
    // available; without a record at its tail there is nothing to replay.
    if (need != LogFile::logDirty) {
      EXPECT_EQ(need, LogFile::notAllAvailable) << what;
    }
    readAll(lf, rc == E_OK && need == LogFile::logDirty, what, &n);
    deleteLog(lf);
    EXPECT_GE(n, required(cut)) << what << ": a forced record lost";
  }
  void readAll(LogFile* lf, bool opened, const std::string& what, size_t* got) {
    size_t& n = *got;
    for (unsigned eol = 0; opened;) {
      CompoundLogRecordKind kind;
      LogRecordType type;
      int64_t lsn;
      ASSERT_EQ(lf->getNextRecordKindAndType(&kind, &type, &lsn, &eol), E_OK) << what;
      if (eol) break;
      ASSERT_LT(n, recs_.size()) << what << ": a record past the last appended";
      const Rec& want = recs_[n];
      // A record after one that ended exactly at a sector's end is
      // reported at the start of its sector, before that sector's header.
      const bool afterExactEnd = n > 0 && want.lsn % Sector == LogSectorHeaderBytes;
      ASSERT_EQ(lsn, afterExactEnd ? want.lsn - LogSectorHeaderBytes : want.lsn)
          << what << ": record " << n;
      ASSERT_EQ(type, 2) << what << ": record " << n;
      int16_t seq = -1;
      uint32_t tag = 0;
      char data[256];
      int len = sizeof data;
      ASSERT_EQ(lf->getNextRecord(2, &eol, "24v", &seq, &tag, &len, data), E_OK) << what;
      if (eol) break;  // cut off inside the record
      ASSERT_EQ(seq, want.seq) << what;
      ASSERT_EQ(tag, want.tag) << what;
      ASSERT_EQ(std::string(data, size_t(len)), want.data) << what << ": record " << n;
      n++;
    }
  }

  void cutEverywhere(const std::vector<int>& disks) {
    StripeGroup* sg = makeLogFS("fs1", 1);
    const RepDiskAddr rda = makeLog(sg, 60000, disks);
    regionBytes_ = cursor_[0] * Sector;
    scratch_ = makeFile("cut", 0);
    auto* lf = new LogFile;
    ASSERT_EQ(lf->openForAppend(sg, 4, rda, 3, 4096), E_OK);
    sg->lfP = lf;
    ASSERT_TRUE(cxiDiskRecorderStart(sg->disks[0]->devId, diskFile(sg, 0)));
    run(lf);
    if (HasFatalFailure()) return;
    // The node stops: its log goes without another write.
    closeLog(sg);
    const int total = cxiDiskRecorderWrites();
    ASSERT_GT(total, int(forced_.size()));

    std::string before = image(0);
    for (int cut = 0; cut <= total; cut++) {
      const std::string tag = "cut after " + std::to_string(cut) + " of " + std::to_string(total);
      recover(sg, rda, before, cut, tag);
      if (HasFailure()) return;
      if (cut == total) break;
      // The next write torn: of the sectors it changes, only the first
      // half lands, or only the second.
      const std::string after = image(cut + 1);
      std::vector<size_t> changed;
      for (size_t s = 0; s * Sector < after.size(); s++)
        if (after.compare(s * Sector, Sector, before, s * Sector, Sector) != 0) changed.push_back(s);
      if (changed.size() >= 2) {
        const size_t half = changed.size() / 2;
        for (int part = 0; part < 2; part++) {
          std::string torn = before;
          for (size_t k = part == 0 ? 0 : half; k < (part == 0 ? half : changed.size()); k++)
            torn.replace(changed[k] * Sector, Sector, after, changed[k] * Sector, Sector);
          const std::string t = tag + (part == 0 ? ", next torn: its first sectors"
                                                 : ", next torn: its last sectors");
          recover(sg, rda, torn, cut, t);
          if (HasFailure()) return;
        }
      }
      before = after;
    }
  }

  std::vector<Rec> recs_;
  std::vector<Forced> forced_;
  int64_t regionBytes_ = 0;
  std::string scratch_;
};

TEST_F(LogCrash, OneReplicaReopensToAForcedPrefixAfterEveryWrite) { cutEverywhere({0}); }

TEST_F(LogCrash, TwoReplicasReopenToAForcedPrefixAfterEveryWrite) { cutEverywhere({0, 0}); }

}  // namespace
