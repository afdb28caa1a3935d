#pragma once
// The debug console's "test llfile" command: a scratch system file of an
// open file system driven operation by operation.

#include <cstdint>

#include "classes/basic/Errno.h"

// false when the line is not one the command takes.
bool runLLFileTest(const char* rest);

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
// "crash snapcopy|snapmove" (LLSnapshotCrash.cpp): false for another WHAT.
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
TestFsTarget openTestFsTarget(const char* cmd, const char* rest);
// The named file system in use (sg, null after the "not found" line) and
// opened with its files: the open's error, the use kept either way.
Errno useTestFs(const char* name, StripeGroup** sg);

// The operations on the snapshots' inode files (LLSnapshotTest.cpp); the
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
