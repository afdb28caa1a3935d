// The log cut by a crash: a run of appends, forces, tail updates, wraps
// and (in one case) the migration of a single replica to two is recorded
// write by write; the disk image is cut after every write, every write is
// also torn at a sector boundary (only its first sectors land, or only its
// last), and a host crash after every write leaves only the durable writes
// before it. Each image reopens for recovery, with the replica set the
// manager had recorded by then, and reads back from its tail on the
// records appended, in order and unchanged, through at least every record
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
    sgLogGroupService = SGLogGroupService();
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
  // What a run does besides appending and forcing.
  struct Plan {
    int records;
    int tailEvery;   // a tail update to the last forced record every so many records
    int migrateAt;   // the record after which a second replica is added; -1 for none
  };

  // The appending run: records of 0 to 179 data bytes (odd lengths too),
  // in 4 KiB buffers so that records cross sectors and buffers often,
  // forces at irregular points, in a log small enough to wrap.
  void run(LogFile* lf, const Plan& plan) {
    for (int i = 0; i < plan.records; i++) {
      const int len = (i * 53) % 180;
      Rec r{0, int16_t(i), uint32_t(i) * 2654435761u, std::string(size_t(len), '\0')};
      for (int k = 0; k < len; k++) r.data[size_t(k)] = char('A' + (i + k) % 26);
      ASSERT_EQ(lf->reserve(2, len, 1), E_OK);
      ASSERT_EQ(lf->append(2, singleRecord, 0, len, &r.lsn, "24v", int(r.seq), r.tag, len,
                           r.data.data()),
                E_OK);
      recs_.push_back(r);
      if ((i * 7) % 11 < 3 || i == plan.records - 1) {
        ThMutexHolder h(&lf->mutex);
        ASSERT_EQ(lf->forceHaveLock(r.lsn), E_OK);
        forced_.push_back({cxiDiskRecorderWrites(), recs_.size()});
      }
      if (plan.tailEvery > 0 && i % plan.tailEvery == plan.tailEvery - 1 && !forced_.empty()) {
        ASSERT_EQ(lf->advanceLogTail(recs_[forced_.back().records - 1].lsn), E_OK);
      }
      if (i == plan.migrateAt) {
        ASSERT_EQ(lf->migrate(), E_OK);
      }
    }
    ThMutexHolder h(&lf->mutex);
    EXPECT_GT(lf->desc.getTailLsn(), recs_[0].lsn + lf->desc.getInUse() * Sector)
        << "the log wrapped";
  }

  size_t required(int cut) const {
    size_t n = 0;
    for (const Forced& f : forced_)
      if (f.writes <= cut && f.records > n) n = f.records;
    return n;
  }

  std::string image(int n, bool hostCrash = false) {
    EXPECT_TRUE(hostCrash ? cxiDiskRecorderCrashImage(n, scratch_)
                          : cxiDiskRecorderReplay(n, scratch_));
    return disktest::fileBytes(scratch_, 0, size_t(regionBytes_));
  }

  // The image on the disk, opened for recovery and read to its end: the
  // records read from the tail on, each checked against what was
  // appended, must hold every record forced before the cut that lies at
  // or past the tail.
  void recover(StripeGroup* sg, const std::string& img, int cut, const std::string& what) {
    disktest::putFileBytes(diskFile(sg, 0), 0, img);
    const RepDiskAddr& rda = changeAt_ >= 0 && cut >= changeAt_ ? widened_ : rda_;
    auto* lf = new LogFile;
    LogFile::RecoveryNeed need;
    const Errno rc = lf->openForRecovery(sg, 4, rda, &need);
    EXPECT_EQ(rc, E_OK) << what;
    // The log was opened for appending before the run, so it is never
    // available; without a record at its tail there is nothing to replay.
    if (need != LogFile::logDirty) {
      EXPECT_EQ(need, LogFile::notAllAvailable) << what;
    }
    const int64_t tail = lf->desc.getTailLsn();
    size_t first = 0, end = 0;
    readAll(lf, rc == E_OK && need == LogFile::logDirty, what, &first, &end);
    deleteLog(lf);
    size_t needed = 0;
    while (needed < recs_.size() && recs_[needed].lsn < tail) needed++;
    const size_t through = required(cut);
    if (needed < through) {
      EXPECT_LE(first, needed) << what << ": replay starts past a forced record";
      EXPECT_GE(end, through) << what << ": a forced record lost";
    }
  }
  // Reads to the end of the log: the records read are recs_[first, end).
  void readAll(LogFile* lf, bool opened, const std::string& what, size_t* first, size_t* end) {
    size_t n = 0;
    bool started = false;
    for (unsigned eol = 0; opened;) {
      CompoundLogRecordKind kind;
      LogRecordType type;
      int64_t lsn;
      ASSERT_EQ(lf->getNextRecordKindAndType(&kind, &type, &lsn, &eol), E_OK) << what;
      if (eol) break;
      // A record after one that ended exactly at a sector's end is
      // reported at the start of its sector, before that sector's header.
      auto reported = [&](size_t k) {
        const bool afterExactEnd = k > 0 && recs_[k].lsn % Sector == LogSectorHeaderBytes;
        return afterExactEnd ? recs_[k].lsn - LogSectorHeaderBytes : recs_[k].lsn;
      };
      if (!started) {
        while (n < recs_.size() && reported(n) < lsn) n++;
        *first = n;
        started = true;
      }
      ASSERT_LT(n, recs_.size()) << what << ": a record past the last appended";
      const Rec& want = recs_[n];
      ASSERT_EQ(lsn, reported(n)) << what << ": record " << n;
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
      *end = n;
    }
  }

  // The manager's side of the log group for a migration: one spare, then
  // none; the write count at which it records the new replica.
  void installManager(StripeGroup* sg, const DiskAddr96& spare) {
    static LogCrash* self;
    self = this;
    spare_ = spare;
    sg->sgDesc.defaultMetadataReplicas = 2;
    ASSERT_EQ(sg->sgDesc.calcStripeGroupParms2(), E_OK);
    sgLogGroupService.getSpareLogFile = [](StripeGroup*, int32_t, uint32_t, const DiskAddr96&,
                                         DiskAddr96* out) -> Errno {
      if (self->spareGiven_) return E_NOSPC;
      self->spareGiven_ = true;
      *out = self->spare_;
      return E_OK;
    };
    sgLogGroupService.changeLogGroup = [](StripeGroup*, int32_t, const DiskAddr96&,
                                        const DiskAddr96&) -> Errno {
      self->changeAt_ = cxiDiskRecorderWrites();
      return E_OK;
    };
    sgLogGroupService.releaseSpareLogFile = [](StripeGroup*, const DiskAddr96&) -> Errno {
      ADD_FAILURE() << "the spare given back";
      return E_OK;
    };
  }

  void cutEverywhere(const std::vector<int>& disks, const Plan& plan) {
    StripeGroup* sg = makeLogFS("fs1", 1);
    rda_ = makeLog(sg, 20000, disks);
    if (plan.migrateAt >= 0) {
      widened_ = rda_;
      widened_.append(makeLog(sg, 20000, {0}).addrs[0]);
      installManager(sg, widened_.addrs[1]);
      if (HasFatalFailure()) return;
    }
    regionBytes_ = cursor_[0] * Sector;
    scratch_ = makeFile("cut", 0);
    auto* lf = new LogFile;
    ASSERT_EQ(lf->openForAppend(sg, 4, rda_, 3, 4096), E_OK);
    sg->lfP = lf;
    ASSERT_TRUE(cxiDiskRecorderStart(sg->disk(0)->devId, diskFile(sg, 0)));
    run(lf, plan);
    if (HasFatalFailure()) return;
    if (plan.migrateAt >= 0) {
      ASSERT_GE(changeAt_, 0);
      ASSERT_EQ(lf->nReplicas, 2);
    }
    // The node stops: its log goes without another write.
    closeLog(sg);
    const int total = cxiDiskRecorderWrites();
    ASSERT_GT(total, int(forced_.size()));

    std::string before = image(0);
    for (int cut = 0; cut <= total; cut++) {
      const std::string tag = "cut after " + std::to_string(cut) + " of " + std::to_string(total);
      recover(sg, before, cut, tag);
      if (HasFailure()) return;
      recover(sg, image(cut, true), cut, tag + ", host crash");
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
          recover(sg, torn, cut, t);
          if (HasFailure()) return;
        }
      }
      before = after;
    }
  }

  std::vector<Rec> recs_;
  std::vector<Forced> forced_;
  RepDiskAddr rda_, widened_;
  DiskAddr96 spare_;
  bool spareGiven_ = false;
  int changeAt_ = -1;
  int64_t regionBytes_ = 0;
  std::string scratch_;
};

constexpr int Records = 600, TailEvery = 37;

TEST_F(LogCrash, OneReplicaReopensToAForcedPrefixAfterEveryWrite) {
  cutEverywhere({0}, {Records, TailEvery, -1});
}

TEST_F(LogCrash, TwoReplicasReopenToAForcedPrefixAfterEveryWrite) {
  cutEverywhere({0, 0}, {Records, TailEvery, -1});
}

// Every write of the migration cut too: the copy into the spare, before
// and after the manager records it.
TEST_F(LogCrash, ASingleReplicaWidenedToTwoReopensToAForcedPrefixAfterEveryWrite) {
  cutEverywhere({0}, {Records, TailEvery, Records / 2});
}

}  // namespace
