#pragma once
// Log data sectors assembled by hand, as the format lays records out: each
// sector a header and record bytes, a record continuing after the next
// sector's header, the next record at offset 16 of the next sector when one
// ends exactly at a sector's end. For tests that write images of a log
// straight onto its disk.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "log/LogFormat.h"

namespace logtest {

class SectorStream {
 public:
  SectorStream(int64_t firstLsn, int sectorSize) : ss_(sectorSize) { open(firstLsn); }

  // Appends one record: its header, then the encoded fields; its LSN.
  int64_t record(CompoundLogRecordKind kind, LogRecordType type, const std::string& fields) {
    LogSectorHeader* h = header();
    if (h->firstRecOffset.get() == 0) h->firstRecOffset.set(uint16_t(off_));
    const int64_t lsn = h->sectorLsn.geti() + off_;
    const uint16_t rh = logRecordHeader(kind, type);
    const char hb[2] = {char(rh >> 8), char(rh)};
    put(std::string(hb, 2) + fields);
    if (off_ == ss_) open(header()->sectorLsn.geti() + ss_);
    return lsn;
  }
  // The sectors, the last with the valid length it has.
  std::vector<std::string> sectors() const {
    std::vector<std::string> out = sectors_;
    logSectorHeaderAt(out.back().data())->validLen.set(uint16_t(off_ - LogSectorHeaderBytes));
    return out;
  }

 private:
  LogSectorHeader* header() { return logSectorHeaderAt(sectors_.back().data()); }
  void open(int64_t lsn) {
    if (!sectors_.empty()) header()->validLen.set(uint16_t(ss_ - LogSectorHeaderBytes));
    sectors_.emplace_back(size_t(ss_), '\0');
    header()->sectorLsn.set(uint64_t(lsn));
    off_ = LogSectorHeaderBytes;
  }
  void put(const std::string& b) {
    for (size_t i = 0; i < b.size(); i++) {
      if (off_ == ss_) open(header()->sectorLsn.geti() + ss_);
      sectors_.back()[size_t(off_++)] = b[i];
    }
  }
  int ss_;
  int off_ = 0;
  std::vector<std::string> sectors_;
};

// Fields as this system writes them (little-endian numbers).
inline std::string le(uint64_t v, int n) {
  std::string s(size_t(n), '\0');
  for (int i = 0; i < n; i++) s[size_t(i)] = char(v >> (8 * i));
  return s;
}
inline std::string varField(const std::string& data) {
  return le(data.size(), 2) + data + (data.size() % 2 ? std::string(1, '\0') : "");
}

}  // namespace logtest
