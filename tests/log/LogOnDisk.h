#pragma once
// A two-replica log read straight from the disk files of a file system that
// the layout tool laid out: 512-byte sectors, a one-sector inode copy in
// block 0, then the two descriptor copies and the two slots, then the data
// sectors, the replica's blocks one after another on its disk. For tests
// that check what a node left in its log, and what the log self-test's
// records in it are.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "log/LogFormat.h"

namespace logtest {

struct DiskReplica {
  std::string file;  // the disk file
  int64_t sector;    // block 0 of the replica
};

constexpr int DiskSector = 512;
constexpr int DescSector = 1;   // after the inode copy
constexpr int DataSector0 = 5;  // after both descriptor copies and both slots
constexpr int AddrWidth = 6;    // the layout's narrow disk addresses

inline bool readSectorOf(const DiskReplica& r, int64_t at, char* out) {
  const int fd = open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = pread(fd, out, DiskSector, off_t(r.sector + at) * DiskSector) == DiskSector;
  close(fd);
  return ok;
}

// The newer of the replica's two descriptor copies; false when neither reads.
inline bool readDescriptor(const DiskReplica& r, LogFileDescriptor* d) {
  bool have = false;
  for (int copy = 0; copy < 2; copy++) {
    char s[DiskSector];
    LogFileDescriptor c;
    if (!readSectorOf(r, DescSector + copy, s) || readLogDescSector(s, DiskSector, &c) != E_OK)
      continue;
    if (!have || c.laterThan(*d)) *d = c;
    have = true;
  }
  return have;
}

// One record of the self-test's types: its LSN, kind, type, thread number
// and iteration.
struct TestRecord {
  int64_t lsn;
  int kind, type, p, i;
  bool operator==(const TestRecord&) const = default;
};

inline uint32_t leWord(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int k = n - 1; k >= 0; k--) v = v << 8 | uint8_t(s[at + size_t(k)]);
  return v;
}

// The records from the tail to the end of the log as a replay reads them: a
// sector ends the log where its LSN is not the next one or the replicas
// differ, a partly filled one (in either replica) is its last. Records of
// other types end the list.
inline std::vector<TestRecord> readTestRecords(const DiskReplica (&r)[2]) {
  LogFileDescriptor d;
  if (!readDescriptor(r[0], &d) || d.getTailOffset() < 0 || d.getInUse() <= 0) return {};
  const int full = DiskSector - LogSectorHeaderBytes;
  std::string stream;
  std::vector<int64_t> lsnOf;
  for (int64_t m = 0; m < d.getInUse(); m++) {
    const int64_t lsn = d.getTailLsn() + m * DiskSector;
    const int64_t at = DataSector0 + logDataSectorIndex(lsn, DiskSector, d.getTailLsn(),
                                                        d.getTailOffset(), d.getInUse());
    char s[2][DiskSector];
    if (!readSectorOf(r[0], at, s[0]) || !readSectorOf(r[1], at, s[1])) break;
    const LogSectorHeader* h[2] = {logSectorHeaderAt(s[0]), logSectorHeaderAt(s[1])};
    if (h[0]->sectorLsn.geti() != lsn || h[1]->sectorLsn.geti() != lsn) break;
    int valid = h[0]->validLen.get();
    if (h[1]->validLen.get() < valid) valid = h[1]->validLen.get();
    if (valid > full) break;
    int from = LogSectorHeaderBytes;
    if (stream.empty()) {
      // The replay begins with the first record that begins here.
      if (h[0]->firstRecOffset.get() == 0) continue;
      from = h[0]->firstRecOffset.get();
    }
    // A record that begins a later sector follows one that ended with the
    // sector before: the replay gives it the sector's own LSN.
    const bool later = !stream.empty();
    for (int k = from; k < LogSectorHeaderBytes + valid; k++) {
      stream += s[0][k];
      lsnOf.push_back(later && k == LogSectorHeaderBytes ? lsn : lsn + k);
    }
    if (valid != full) break;
  }
  std::vector<TestRecord> out;
  for (size_t at = 0; at + 2 <= stream.size();) {
    const int header = uint8_t(stream[at]) << 8 | uint8_t(stream[at + 1]);
    const int kind = header >> 12, type = header & 0xFFF;
    size_t len = 0;  // the fields
    const size_t repAt = at + 2 + 2 + 4 + 8 + AddrWidth;  // the replica count of type 1
    if (type == 1 && repAt + 2 <= stream.size())
      len = repAt + 2 + leWord(stream, repAt, 2) * AddrWidth - (at + 2);
    else if (type == 14 || type == 15 || type == 16)
      len = 2 + 4;
    else if (type == 2 && at + 10 <= stream.size())
      len = 2 + 4 + size_t(logVarFieldBytes(int(leWord(stream, at + 8, 2))));
    if (len == 0 || at + 2 + len > stream.size()) break;
    out.push_back(TestRecord{lsnOf[at], kind, type, int(int16_t(leWord(stream, at + 2, 2))),
                             int(leWord(stream, at + 4, 4))});
    at += 2 + len;
  }
  return out;
}

// The records a replay applies: up to the last single record or end of a
// compound one.
inline std::vector<TestRecord> completeRecords(std::vector<TestRecord> recs) {
  while (!recs.empty() && recs.back().kind != singleRecord && recs.back().kind != endCompound)
    recs.pop_back();
  return recs;
}

}  // namespace logtest
