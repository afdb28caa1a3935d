// The log's decoders over mutated images: a seeded mutator runs a fixed
// number of cases. Descriptor sectors go to the descriptor decoder; whole
// logs (descriptor and data sectors, one or two replicas) are written onto
// the disks and opened for recovery and read record by record. Every
// refusal must be one of the codes of opening and reading, whatever is
// accepted must be in range, and the reading must end.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "classes/basic/Checksum.h"
#include "log/LogImage.h"
#include "log/LogWorld.h"

namespace {

using namespace logtest;

constexpr uint32_t Seed = 0x10C0FF5E;
constexpr int DescCases = 20000;
constexpr int LogCases = 400;

const uint32_t Interesting[] = {0,          1,          2,          3,          15,
                                16,         17,         26,         27,         28,
                                66,         495,        496,        497,        511,
                                512,        0x7FFF,     0x8000,     0xFFFF,     0x10000,
                                0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x102B875E};

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}
  uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(rng_() % n); }
  uint32_t pick() {
    return below(3) == 0 ? uint32_t(rng_()) : Interesting[below(sizeof Interesting / 4)];
  }
  void put32(std::string& b, size_t off, uint32_t v) {
    be32 w;
    w.set(v);
    memcpy(&b[off], w.b, 4);
  }
  void put16(std::string& b, size_t off, uint16_t v) {
    be16 w;
    w.set(v);
    memcpy(&b[off], w.b, 2);
  }
  void flip(std::string& b) { b[below(uint32_t(b.size()))] ^= char(1u << below(8)); }
  void byte(std::string& b) { b[below(uint32_t(b.size()))] = char(rng_()); }

 private:
  std::mt19937 rng_;
};

TEST(LogFuzz, DescriptorSectors) {
  Mutator m(Seed);
  LogFileDescriptor base = LogFileDescriptor::fresh(0x01000101);
  base.status.set(1);
  base.nLogDataSectorsInUse.set(27);
  base.tailSectorOffset.set(3);
  base.tailLsn.set(0x3A00);
  std::string good(512, '\0');
  writeLogDescSector(base, good.data(), 512);
  int accepted = 0;
  for (int i = 0; i < DescCases; i++) {
    std::string s = good;
    for (uint32_t k = 1 + m.below(3); k > 0; k--) {
      switch (m.below(4)) {
        case 0: m.flip(s); break;
        case 1: m.byte(s); break;
        default: m.put32(s, 4 * m.below(13), m.pick()); break;
      }
    }
    // Half the cases keep a checksum that matches, so that the field checks
    // are reached.
    if (m.below(2) == 0) m.put32(s, LogDescChecksumOffset, m.below(2) ? 66 : CalcChecksum(s.data(), 512, 16));
    LogFileDescriptor d;
    const Errno rc = readLogDescSector(s.data(), 512, &d);
    ASSERT_TRUE(rc == E_OK || rc == E_INVAL) << rc;
    if (rc != E_OK) continue;
    accepted++;
    EXPECT_TRUE(d.fieldsInRange());
    EXPECT_GE(d.getTailLsn(), 0);
  }
  EXPECT_GT(accepted, DescCases / 10) << "the mutator reaches the accepting paths";
}

class LogImageFuzz : public LogWorld {
 protected:
  static void SetUpTestSuite() {
    LogWorld::SetUpTestSuite();
    LogConfig::registerLogRecordFormat(14, "24", nullptr, LRF_RES_REQUIRED | LRF_COMPOUND);
    LogConfig::registerLogRecordFormat(2, "24v", nullptr, LRF_RES_REQUIRED);
  }
  // The file sector of data sector i of a 4-block replica at da0.
  static int64_t dataSectorOf(const DiskAddr96& da0, int i) {
    const int64_t base = int64_t(da0.getSector());
    if (i < 3) return base + 5 + i;
    return base + Spb * (1 + (i - 3) / Spb) + (i - 3) % Spb;
  }
  // Reads every record; false when the reading did not end.
  static bool readAll(LogFile* lf, std::set<Errno>* codes, int* records) {
    for (int n = 0; n < 20000; n++) {
      CompoundLogRecordKind kind;
      LogRecordType type;
      int64_t lsn;
      unsigned eol = 0;
      Errno rc = lf->getNextRecordKindAndType(&kind, &type, &lsn, &eol);
      if (rc != E_OK || eol) {
        codes->insert(rc);
        return true;
      }
      int16_t a = 0;
      uint32_t b = 0;
      char data[1024];
      int len = sizeof data;
      if (type == 14)
        rc = lf->getNextRecord(14, &eol, "24", &a, &b);
      else if (type == 2)
        rc = lf->getNextRecord(2, &eol, "24v", &a, &b, &len, data);
      else
        return true;  // replay stops at a type it has no routine for
      if (rc != E_OK || eol) {
        codes->insert(rc);
        return true;
      }
      EXPECT_GE(len, 0);
      EXPECT_LE(len, int(sizeof data));
      (*records)++;
    }
    return false;
  }
};

TEST_F(LogImageFuzz, LogsOnDisk) {
  StripeGroup* sg = makeLogFS("fs1", 2);
  Mutator m(Seed ^ 0x5A5A);
  const RepDiskAddr one = makeLog(sg, 10000, {0});
  const RepDiskAddr two = makeLog(sg, 10000, {0, 1});
  std::set<Errno> openCodes, readCodes;
  int dirty = 0, records = 0;
  for (const RepDiskAddr& rda : {one, two}) {
    LogFile* lf = openLog(sg, rda);
    ASSERT_NE(lf, nullptr);
    const LogFileDescriptor desc = lf->desc;
    const DiskAddr96 lfd0[2] = {lf->lfd0Addr.addrs[0], lf->lfd0Addr.addrs[rda.nReplicas - 1]};
    closeLog(sg);
    // A good log: records of both types, some spanning sectors.
    SectorStream st(desc.getTailLsn(), Sector);
    for (int i = 0; i < 40; i++) {
      const std::string fields = le(uint64_t(i), 2) + le(uint64_t(i) * 7, 4);
      if (i % 3 == 0)
        st.record(singleRecord, 2, fields + varField(std::string(size_t(i * 11 % 300), 'v')));
      else
        st.record(singleRecord, 14, fields);
    }
    const std::vector<std::string> good = st.sectors();
    ASSERT_LE(good.size(), 27u);
    std::string goodDesc(Sector, '\0');
    writeLogDescSector(desc, goodDesc.data(), Sector);
    for (int c = 0; c < LogCases / 2; c++) {
      std::vector<std::string> img = good;
      std::string d = goodDesc;
      for (uint32_t k = 1 + m.below(4); k > 0; k--) {
        std::string& s = img[m.below(uint32_t(img.size()))];
        switch (m.below(6)) {
          case 0: m.flip(s); break;
          case 1: m.byte(s); break;
          case 2: m.put32(s, 4 * m.below(2), m.pick()); break;           // sectorLsn
          case 3: m.put16(s, 8, uint16_t(m.pick())); break;             // firstRecOffset
          case 4: m.put16(s, 10, uint16_t(m.pick())); break;            // validLen
          default:                                                      // the descriptor
            m.put32(d, 24 + 4 * m.below(4), m.pick());
            m.put32(d, LogDescChecksumOffset, 66);
            break;
        }
      }
      for (int r = 0; r < rda.nReplicas; r++) {
        const std::string file = diskFile(sg, rda.addrs[r].getDiskNum() - 1);
        // The second replica keeps the good image half the time.
        const bool mutated = r == 0 || m.below(2) == 0;
        for (size_t i = 0; i < img.size(); i++)
          disktest::putFileBytes(file, dataSectorOf(rda.addrs[r], int(i)) * Sector,
                                 mutated ? img[i] : good[i]);
        for (int copy = 0; copy < 2; copy++)
          disktest::putFileBytes(file, int64_t(lfd0[r].getSector() + copy) * Sector,
                                 mutated ? d : goodDesc);
      }
      LogFile::RecoveryNeed need;
      Errno rc;
      LogFile* r = recoverLog(sg, rda, &need, &rc);
      openCodes.insert(rc);
      ASSERT_TRUE(rc == E_OK || rc == E_IO || rc == E_INVAL || rc == E_FBIG) << rc;
      if (rc == E_OK && need == LogFile::logDirty) {
        dirty++;
        ASSERT_TRUE(readAll(r, &readCodes, &records)) << "case " << c;
      }
      extra_.pop_back();
      delete r;
    }
  }
  for (Errno rc : readCodes) EXPECT_TRUE(rc == E_OK || rc == E_IO || rc == E_INVAL || rc == E_METADATA) << rc;
  EXPECT_GT(dirty, LogCases / 4) << "the mutator reaches the reader";
  EXPECT_GT(records, 0);
}

}  // namespace
