// A data block's new address set on the metanode (updateDataBlockDiskAddr:
// log room reserved, the leaf accessed, the update brackets opened, the
// pointer stored, its pointer record and the size record appended), against
// two LogFile::append of the same records with the same values: a pointer
// in the inode of a level-1 file (records 32 and 43) and in a level-2
// file's leaf (40 and 43), 12-byte addresses, one replica; the appends
// reserve their room as records of these types must. Every update
// moves a pointer to another block. Before the log fills, the file's
// updates count as written and the tail moves past them, timing paused, on
// both sides alike, and often enough that appends seldom wait for the
// log's disk. Each counts the records it appended and the appends that waited
// for a log buffer, from the log's own counts.

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/inode/TreeBenchWorld.h"

namespace {

World* world = nullptr;
Tree trees[3];  // by level (1, 2)

// Keeps room in the log of f's file system: every so many iterations the
// logged updates count as written and the tail moves past them, timing
// paused; counts the records the timed iterations appended and the
// appends among them that waited for a log buffer's write.
class LogRoom {
 public:
  LogRoom(benchmark::State& s, OpenFile* f, LogRecordType pointerRecord)
      : state_(s), f_(f), lf_(f->sgP->lfP),
        perIteration_(LogFile::reservationBytes(pointerRecord, 0, 1) +
                      LogFile::reservationBytes(LogSnapFileSizeChange, 0, 1)) {
    make();
  }
  ~LogRoom() {
    counted();
    state_.counters["records"] = countPerIteration(double(records_));
    state_.counters["buffer waits"] = countPerIteration(double(ioWaits_));
  }
  // Before an iteration: false when the room could not be made.
  bool keep() {
    if (left_-- > 0) return true;
    counted();
    state_.PauseTiming();
    const bool ok = make();
    state_.ResumeTiming();
    return ok;
  }

 private:
  // The records and buffer waits since the room was made.
  void counted() {
    ThMutexHolder h(&lf_->mutex);
    records_ += lf_->nRecordsSpooled - mark_;
    ioWaits_ += lf_->nAppendIOWaits - waitMark_;
  }
  bool make() {
    // Every file's: the tail passes no logger left listed.
    const bool ok = world->settle();
    int64_t free;
    {
      ThMutexHolder h(&lf_->mutex);
      free = lf_->nBytesFree;
      waitMark_ = lf_->nAppendIOWaits;
    }
    // Half the free room, and no more than the log's buffers but one hold
    // when each holds one block of the log file: an append seldom waits
    // for a buffer's write, which would time the log's disk rather than
    // the code (the waits are counted).
    const int64_t buffered = int64_t(LogMountBuffers - 1) * f_->sgP->sgDesc.fullBlockSize;
    left_ = std::min(free / 2, buffered) / perIteration_;
    ThMutexHolder h(&lf_->mutex);
    mark_ = lf_->nRecordsSpooled;
    return ok && left_ > 0;
  }
  benchmark::State& state_;
  OpenFile* f_;
  LogFile* lf_;
  int64_t perIteration_;
  int64_t left_ = 0, mark_ = 0, records_ = 0;
  int64_t waitMark_ = 0, ioWaits_ = 0;
};

// Pointer i's next address: another block each time round.
fsDiskAddr nextAddress(const Tree& t, int i, int round) {
  fsDiskAddr a = t.addrs[size_t(i)];
  if (round % 2 == 1) a.incSectorAddress(2);
  return a;
}

void BM_Update(benchmark::State& state) {
  const int level = int(state.range(0));
  Tree& t = trees[level];
  FileMetadata& m = t.f->metadata;
  Errno rc = E_OK;
  int i = 0, round = 1;
  {
    LogRoom room(state, t.f, level == 1 ? LogFilePtrChange1 : LogSnapIndirectPtrChange1);
    for (auto _ : state) {
      if (!room.keep()) {
        rc = E_NOSPC;
        break;
      }
      if ((rc = m.updateDataBlockDiskAddr(t.first + i, nullptr, nextAddress(t, i, round), 0, nullptr)) != E_OK)
        break;
      if (++i == t.n) i = 0, round++;
    }
  }
  // The pointers hold what the updates stored: the tree starts from there
  // next time.
  for (int j = 0; j < t.n; j++) t.addrs[size_t(j)] = nextAddress(t, j, j < i ? round : round - 1);
  if (rc != E_OK) state.SkipWithError("update failed");
  else if (!t.holdsItsAddresses()) state.SkipWithError("wrong address");
}

// The two records of the update above, appended as it appends them, each
// into the room its type requires to be reserved.
void BM_TwoAppends(benchmark::State& state) {
  const int level = int(state.range(0));
  Tree& t = trees[level];
  FileMetadata& m = t.f->metadata;
  LogFile* lf = t.f->sgP->lfP;
  const LLCachedRecAddr& ia = *m.inodeDAm;
  indBlockDesc* leaf = nullptr;
  if (m.accessIndirectBlock(t.first, FileMetadata::AIB_VALID, &leaf) != E_OK) {
    state.SkipWithError("leaf");
    return;
  }
  const RepDiskAddr leafAddr = leaf->assignedIndDA;
  const int leafLevel = leaf->getIndLevel();
  const int64_t leafIndex = leaf->getIndex();
  m.releaseIndirectBlock(leaf);
  const int sectors = t.f->sgP->sgDesc.indirectBlockSize / t.f->sgP->sgDesc.sectorSize;
  const int replicas = m.inode.maxDataReplicas;
  int64_t version = int64_t(m.inode.objectVersion);
  Errno rc = E_OK;
  const LogRecordType pointerRecord = level == 1 ? LogFilePtrChange1 : LogSnapIndirectPtrChange1;
  int i = 0, round = 1;
  {
    LogRoom room(state, t.f, pointerRecord);
    for (auto _ : state) {
      if (!room.keep()) {
        rc = E_NOSPC;
        break;
      }
      const fsDiskAddr a = nextAddress(t, i, round);
      const RepDiskAddr* ra = &a;
      int64_t lsn1 = 0, lsn2 = 0;
      // Records of these types are appended into room reserved for them.
      rc = lf->reserve(pointerRecord, 0, 1);
      if (rc == E_OK) rc = lf->reserve(LogSnapFileSizeChange, 0, 1);
      if (rc == E_OK && level == 1)
        rc = lf->append(LogFilePtrChange1, beginCompound, LogFile::AppendReserved, 0, &lsn1, FilePtrLogFormat,
                        &ia.recDA, int(ia.nSectors), ++version, uint32_t(t.first + i), replicas, ra);
      else if (rc == E_OK)
        rc = lf->append(LogSnapIndirectPtrChange1, beginCompound, LogFile::AppendReserved, 0, &lsn1,
                        SnapIndPtrLogFormat, &leafAddr, sectors, m.inodeNumber(), uint32_t(m.snapId()), &ia.recDA,
                        leafLevel, leafIndex, uint32_t(i), replicas, ra);
      if (rc == E_OK)
        rc = lf->append(LogSnapFileSizeChange, endCompound, LogFile::AppendReserved, 0, &lsn2,
                        SnapFileSizeLogFormat, &ia.recDA, int(ia.nSectors), ++version, m.inode.fileSize,
                        m.inode.nFullBlocks, uint32_t(m.inode.lastBlockSubblocks),
                        uint32_t(m.inode.fileModifiedSnapId));
      if (rc != E_OK) break;
      if (++i == t.n) i = 0, round++;
    }
  }
  if (rc != E_OK) state.SkipWithError("append failed");
}

BENCHMARK(BM_Update)->Arg(1)->Arg(2);
BENCHMARK(BM_TwoAppends)->Arg(1)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  bool ok = world->start();
  for (int level = 1; ok && level <= 2; level++) {
    trees[level] = world->makeTree(WIDEDASIZE, level, 1);
    ok = trees[level].f != nullptr;
  }
  if (!ok || !world->settle()) {
    fprintf(stderr, "datablockupdate_bench: set-up failed\n");
    return 1;
  }
  RatioReporter reporter;
  runInterleaved(argc, argv, 5, &reporter);
  printf("\n");
  printRatio(reporter, "pointer in the inode: update / its two appends", "BM_Update/1", "BM_TwoAppends/1",
             "at most 1.5");
  printRatio(reporter, "pointer in a leaf: update / its two appends", "BM_Update/2", "BM_TwoAppends/2",
             "at most 1.5");
  fflush(stdout);
  // The world's threads are parked in the daemon's pools: the process ends
  // without tearing them down.
  _exit(0);
}
