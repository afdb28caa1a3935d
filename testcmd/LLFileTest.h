#pragma once
// The debug console's "test llfile" command: a scratch system file of an
// open file system driven operation by operation.

#include <cstdint>
#include <functional>
#include <vector>

#include "classes/basic/Errno.h"
#include "fs/fileAlloc.h"
#include "inode/LLOpenFile.h"

// false when the line is not one the command takes.
bool runLLFileTest(const char* rest);
// The line names a system file (LLFileLocks.cpp): its record locks driven.
bool llLockTestNamed(const char* rest);
bool runLLLockTest(const char* rest);

class LLAllocMap;
class StripeGroup;
struct LLOpenFile;
struct RepDiskAddr;

// An address as the operations print it: " disk:sector" a replica, or
// " NULL".
void llPrintAddr(const RepDiskAddr& a);

// The scratch extents of test system files: the last quarter of every disk,
// which a laid-out file system leaves unused. false for an unused slot.
bool llScratchSubblocks(const StripeGroup* sg, int slot, int64_t* first, int64_t* last);
void llScratchExtents(const StripeGroup* sg, LLAllocMap* map);

// "crash WHAT" (LLFileCrash.cpp): false for a WHAT it does not know.
bool runLLFileCrash(StripeGroup* sg, LLOpenFile* inodeFile, int ino, const char* what);
// "crash snapcopy|snapmove" (LLFileSnapshotCrash.cpp): false for another WHAT.
bool runLLSnapshotCrash(StripeGroup* sg, const char* what);
// "fuzz SEED ROUNDS" (LLFileFuzz.cpp).
void runLLFileFuzz(StripeGroup* sg, LLOpenFile* inodeFile, int ino, uint32_t seed, int rounds);

// The file system and record a test command names ("sgname inode op..."),
// in use with its files open; sg null when there is none (recognised false
// for a line the command does not take), the reason printed.
struct TestFsTarget {
  StripeGroup* sg = nullptr;
  int ino = -1;
  const char* ops = nullptr;
  bool recognised = true;
};
// rootToo: the root directory may be named too.
TestFsTarget openTestFsTarget(const char* cmd, const char* rest, bool rootToo = false);
// The named file system in use (sg, null after the "not found" line) and
// opened with its files: the open's error, the use kept either way.
Errno useTestFs(const char* name, StripeGroup** sg);
// sg's log group g recovered and installed as sg's log where it has none;
// it stays sg's, as an open file system's log does. 22 a group the
// descriptor does not have, 19 one without a log; the replay's and the
// open's errors.
Errno useTestLog(StripeGroup* sg, long long g);

// The operations on the snapshots' inode files (LLFileSnapshots.cpp); the
// snapshots an operation marked as being deleted are valid again when the
// object goes.
class LLSnapshotOps {
 public:
  explicit LLSnapshotOps(StripeGroup* sg) : sg_(sg) {}
  ~LLSnapshotOps();
  LLSnapshotOps(const LLSnapshotOps&) = delete;
  LLSnapshotOps& operator=(const LLSnapshotOps&) = delete;
  // false when op is none of them; else the line printed and *p past the
  // numbers it took.
  bool run(const char* op, const char** p);

 private:
  LLOpenFile* file(int id, Errno* rc);
  struct Marked {
    int32_t id;
    int32_t status;
  };
  StripeGroup* sg_;
  Marked marked_[8] = {};  // MaxMarked
  int nMarked_ = 0;
};

struct SGDiskData;

// The repair operations of "llfile" (LLFileRepair.cpp); the disk, clock
// and descriptor settings they made are undone when the object goes.
class LLRepairConsole {
 public:
  explicit LLRepairConsole(StripeGroup* sg) : sg_(sg) {}
  ~LLRepairConsole();
  LLRepairConsole(const LLRepairConsole&) = delete;
  LLRepairConsole& operator=(const LLRepairConsole&) = delete;
  // false when op is none of them or its numbers are missing; else the
  // line printed and *p past the numbers.
  bool run(LLOpenFile* f, const char* op, const char** p, const LLOpenFile::LLRepairHelpers& helpers);

 private:
  SGDiskData* disk(int slot);
  StripeGroup* sg_;
  bool heldDisks_ = false;
  int32_t state_[3] = {};
  bool stateSaved_[3] = {};
  bool ticking_ = false;
  LLRepairClock savedClock_ = nullptr;
};

// A scratch file's map passing every call on to another; its subclasses
// change how blocks are given out and taken back.
class LLForwardingMap : public BaseAllocMap {
 public:
  explicit LLForwardingMap(BaseAllocMap* under) : under_(under) {}
  Errno allocReplica(const fsDiskAddr& da, int diskIndex, int nSubblocks, unsigned isData,
                     DiskAddr96* out, long long* hint) override {
    return under_->allocReplica(da, diskIndex, nSubblocks, isData, out, hint);
  }
  Errno allocRestricted(int diskIndex, int nSubblocks, unsigned isData, DiskAddr96* out,
                        long long* hint) override {
    return under_->allocRestricted(diskIndex, nSubblocks, isData, out, hint);
  }
  Errno dealloc(const fsDiskAddr& da, long long lsn, int flags) override {
    return under_->dealloc(da, lsn, flags);
  }
  int isFileSystemAlmostFull(unsigned a, unsigned b) const override {
    return under_->isFileSystemAlmostFull(a, b);
  }
  int isDiskAlmostFull(int i) const override { return under_->isDiskAlmostFull(i); }
  int64_t getDiskFreeSpace(int i) override { return under_->getDiskFreeSpace(i); }
  int64_t getDiskSubblocks(int i) const override { return under_->getDiskSubblocks(i); }
  Errno getAllocWeights(StripeMethod m, unsigned isData, float* w, int* v) override {
    return under_->getAllocWeights(m, isData, w, v);
  }
  Bitmap* getAllocDisksBitmapP() const override { return under_->getAllocDisksBitmapP(); }
  Errno resetAllocDisksBitmap() override { return under_->resetAllocDisksBitmap(); }
  Errno setAllocDisksBitmap(int i, unsigned on, int x) override {
    return under_->setAllocDisksBitmap(i, on, x);
  }

 protected:
  BaseAllocMap* under_;
};

// A scratch file's map that keeps every replica it handed out and not
// taken back (LLFileRepair.cpp): what a repair leaked or freed while still
// named is seen. onFree, when set, sees every free before it is taken.
class LLRecordingMap final : public LLForwardingMap {
 public:
  explicit LLRecordingMap(BaseAllocMap* under) : LLForwardingMap(under) {}
  Errno allocReplica(const fsDiskAddr& da, int diskIndex, int nSubblocks, unsigned isData,
                     DiskAddr96* out, long long* hint) override;
  Errno allocRestricted(int diskIndex, int nSubblocks, unsigned isData, DiskAddr96* out,
                        long long* hint) override;
  Errno dealloc(const fsDiskAddr& da, long long lsn, int flags) override;

  // The replicas handed out and not freed, the frees of replicas that were
  // not handed out (or freed twice).
  const std::vector<DiskAddr96>& live() const { return live_; }
  int badFrees() const { return badFrees_; }
  std::function<void(const fsDiskAddr&)> onFree;

 private:
  std::vector<DiskAddr96> live_;
  int badFrees_ = 0;
};

// A scratch file's record check: valid when all its bytes are equal (a
// block is filled with one byte); arg the record's length (int32_t).
Errno llUniformRecord(const char* data, void* arg);

// "allocs": the file's replicas against the map's: "allocs: live L named N
// leaked K freednamed F badfrees B" (named: the replicas of the file's
// blocks and indirect blocks; leaked: live but not named; freednamed:
// named but not live).
void llPrintAllocs(LLOpenFile* f, const LLRecordingMap& map);
// Every replica the file's tree names: data blocks and indirect blocks.
std::vector<DiskAddr96> llNamedReplicas(LLOpenFile* f);
// "crash repair" (LLFileRepairCrash.cpp): false for another WHAT.
bool runLLRepairCrash(StripeGroup* sg, LLOpenFile* inodeFile, int ino, const char* what);
