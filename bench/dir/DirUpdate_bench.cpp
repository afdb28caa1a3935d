// A name entered into a cached directory block and removed again, each
// change one logged transaction (its room or entry found, log room
// reserved, the block locked, its update begun, the record, the apply, the
// end) under the directory's inode lock held in
// xw, against the log appends alone of the same two records (the insert
// record of the file system's address width and the delete record, each
// reserved first). Counts the names entered.
//
// Target: the insert at most 2.5 times its record's append; measured here
// as the insert and delete pair against the pair of appends.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "dir/DirGrow.h"
#include "dir/DirReplay.h"
#include "dir/DirUpdate.h"
#include "dir/DirWorld.h"
#include "log/LogFile.h"

namespace {

class World : public DirWorld {
 public:
  void TestBody() override {}
  bool start() {
    SetUpTestSuite();
    // The world registers 17 and 19 without routines; the daemon's
    // registration takes their place.
    for (LogRecordType t : {LogRecordType(17), LogRecordType(19)}) {
      free(LogConfig::typeDesc[t].fmtP);
      LogConfig::typeDesc[t].fmtP = nullptr;
    }
    if (InitDir() != E_OK) return false;
    SetUp();
    if (sg_ == nullptr || HasFailure()) return false;
    // The baseline appends the wide form.
    if (dirInsertLogType(sg_->sgDesc) != LogDirInsert64) return false;
    dir_ = makeDir(900, {{0}}, 0, manyNames(20));
    hold(op_, dir_, lmXW);
    for (int i = 0; i < 64; i++) names_.push_back("bench-entry-" + std::to_string(i));
    return !HasFailure();
  }

  // One change of dud through its transaction; false on any error.
  template <typename Log, typename Apply>
  bool transact(DirUpdateDesc* dud, LogRecordType type, int varLen, Log log, Apply apply) {
    LogFile* lf = sg_->lfP;
    if (lf->reserve(type, varLen, 1) != E_OK) return false;
    if (dud->lockBufDesc(op_) != E_OK || dud->beginUpdates(nullptr, 0, nullptr) != E_OK) return false;
    int64_t lsn = 0;
    if (log(&lsn) != E_OK) return false;
    const bool ok = apply() == E_OK;
    dud->endUpdates(lsn, lsn, nullptr, 0);
    op_.releaseBuffer(dud->blockNum, 0, lmNL);
    return ok;
  }

  bool insertAndDelete(const std::string& name) {
    const uint32_t fold = foldName(name.c_str());
    LockModeEnum mode = lmNL;
    DirUpdateDesc ins;
    if (prepInsertDir(op_, name.c_str(), fold, 0, &ins, &mode, 1) != E_OK) return false;
    if (!transact(
            &ins, dirInsertLogType(sg_->sgDesc), dirNameLogBytes(name.c_str()),
            [&](int64_t* lsn) {
              return logInsertDir(op_, &ins, DirInodeNum(5000, 0x8000, layout_.entryType), 1, singleRecord, lsn,
                                  nullptr);
            },
            [&] { return applyInsertDir(op_, &ins, nullptr, 0); }))
      return false;
    DirUpdateDesc del;
    FileUID found;
    if (prepDeleteDir(op_, name.c_str(), fold, 0, &del, &found, &mode, 1) != E_OK) return false;
    unsigned empty = 0;
    return transact(
        &del, LogDirDelete, 0, [&](int64_t* lsn) { return logDeleteDir(op_, &del, singleRecord, lsn); },
        [&] { return applyDeleteDir(op_, &del, &empty, nullptr, 0); });
  }

  // The same two records appended, each reserved first.
  bool appendBoth(const std::string& name) {
    LogFile* lf = sg_->lfP;
    const RepDiskAddr block = blockAddr(dir_, 0);
    const RepDiskAddr& inodeAddr = dir_->inodeRec.recDA;
    const int varLen = dirNameLogBytes(name.c_str());
    int64_t lsn = 0;
    if (lf->reserve(LogDirInsert64, varLen, 1) != E_OK) return false;
    if (lf->append(LogDirInsert64, singleRecord, 0, varLen, &lsn, DirInsert64LogFormat, &block, DirBytes,
                   int64_t(900), &inodeAddr, 10, 64, 0, 0u, 0u, 0u, varLen, name.c_str()) != E_OK)
      return false;
    if (lf->reserve(LogDirDelete, 0, 1) != E_OK) return false;
    return lf->append(LogDirDelete, singleRecord, 0, 0, &lsn, DirDeleteLogFormat, &block, DirBytes, 900u,
                      &inodeAddr, 10, 80) == E_OK;
  }

  FSOperation op_;
  OpenFile* dir_ = nullptr;
  std::vector<std::string> names_;
};

World* world = nullptr;

// change applied to the names in turn; counter the ones it succeeded for.
template <typename Change>
void eachName(benchmark::State& state, const char* counter, Change change) {
  World& w = *world;
  int64_t done = 0;
  size_t i = 0;
  for (auto _ : state) {
    done += change(w, w.names_[i]) ? 1 : 0;
    if (++i == w.names_.size()) i = 0;
  }
  state.counters[counter] = countPerIteration(double(done));
}

void BM_InsertAndDelete(benchmark::State& state) {
  eachName(state, "entered", [](World& w, const std::string& n) { return w.insertAndDelete(n); });
}

void BM_AppendBoth(benchmark::State& state) {
  eachName(state, "appended", [](World& w, const std::string& n) { return w.appendBoth(n); });
}

BENCHMARK(BM_InsertAndDelete)->UseRealTime();
BENCHMARK(BM_AppendBoth)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  return runRatioMain(argc, argv, "dirupdate_bench", world->start(),
                      {{"insert and delete transactions in a cached block / their two log appends",
                        "BM_InsertAndDelete/real_time", "BM_AppendBoth/real_time", "at most 2.5"}});
}
