// Adding disks to a file system on the table: the slot each new disk gets,
// the names and sector sizes refused, the slot limit of old formats, and the
// records and disks that an add leaves.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include "stripe/ParsedDiskDesc.h"
#include "stripe/ReplicaWorld.h"

// The nothrow allocations of the test's own thread, counted once armed:
// the failAt-th fails, as it could on a node short of memory. The disk
// opens' threads count none.
namespace {
thread_local int failAt = 0;
thread_local int counted = 0;
bool failsNow() { return failAt > 0 && ++counted == failAt; }
}  // namespace

void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (failsNow()) return nullptr;
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  if (failsNow()) return nullptr;
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using sgdesctest::messages;

constexpr int ConsoleErr = 2;

class SGDisks : public sgtest::ReplicaWorld {
 protected:
  void SetUp() override {
    ReplicaWorld::SetUp();
    Errno rc = E_OK;
    list.reset(new ParsedDiskDescEntryList(&rc));
    ASSERT_EQ(rc, E_OK);
  }
  // A new disk file of the list.
  const char* add(const std::string& name, int sectorSize = 512) {
    names_.push_back(makeFile(name, DiskSectors * 512));
    addEntry(names_.back(), sectorSize);
    return names_.back().c_str();
  }
  // The disk file at path, with driver type "file", failure group 7.
  void addEntry(const std::string& path, int sectorSize) {
    Errno rc = E_OK;
    const std::string desc = path + ":file:" + std::to_string(sectorSize) + ":7:1:1";
    descs_.push_back(desc);
    auto* e = new ParsedDiskDescEntry(-1, list->count, nullptr, descs_.back().c_str(), 0, 0, &rc,
                                      ZvDiskDescriptor);
    ASSERT_EQ(rc, E_OK);
    // Past the list's own check of names: makeDisks checks them again.
    list->entries[list->count++] = e;
  }
  bool hasMessage(int number) const {
    for (const sgdesctest::Msg& m : messages())
      if (m.number == number) return true;
    return false;
  }

  std::unique_ptr<ParsedDiskDescEntryList> list;
  std::deque<std::string> names_;
  std::deque<std::string> descs_;
};

TEST_F(SGDisks, ANewDiskTakesTheFirstFreeSlotAndIsOpenedAndInvalidated) {
  // Slot 1 freed: its disk deleted.
  sg->deleteDiskM(1);
  rec(sg, 1).status = DiskNotInUse;
  const char* path = add("new1");
  const char* path2 = add("new2");
  int sectorSize = -1;
  ASSERT_EQ(sg->makeDisks(ConsoleErr, list.get(), &sectorSize, 1, 1), E_OK);
  EXPECT_EQ(sectorSize, 512);
  EXPECT_EQ(list->entries[0]->diskIndex, 1);
  EXPECT_EQ(list->entries[1]->diskIndex, 3);  // appended: no free slot above 1
  EXPECT_EQ(sg->sgDesc.nDiskDataItems, 4);
  const int paths[] = {1, 3};
  const char* expected[] = {path, path2};
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    const SGDiskData& r = rec(sg, paths[k]);
    EXPECT_STREQ(r.devNameHintP, expected[k]);
    EXPECT_EQ(r.status, DiskBeingFormatted);
    EXPECT_EQ(r.availability, AvailOK);
    EXPECT_EQ(r.failureGroupId, 7);
    EXPECT_EQ(r.nSectors, DiskSectors);
    EXPECT_EQ(r.allocSegNum, -1);
    ASSERT_NE(sg->disk(paths[k]), nullptr);
    EXPECT_TRUE(r.uid == sg->disk(paths[k])->uid);
    EXPECT_TRUE(isOnline(sg->disk(paths[k])));
  }
  // The old label is gone: sector 1 holds the fill.
  std::unique_ptr<StripeGroupDesc> d(new StripeGroupDesc);
  EXPECT_EQ(readDescFromDiskFile(path, -1, d.get()), E_NOT_FORMATTED);
}

TEST_F(SGDisks, NamesInUseAreRefusedAndNamesBeingDeletedAreNot) {
  const std::string taken = sg->disk(2)->nameP;
  names_.push_back(taken);
  addEntry(names_.back(), 512);
  int sectorSize = -1;
  EXPECT_EQ(sg->makeDisks(ConsoleErr, list.get(), &sectorSize, 1, 0), E_INVAL);
  EXPECT_TRUE(hasMessage(22));
  EXPECT_EQ(sg->sgDesc.nDiskDataItems, 3);
  // Being deleted, the name is free to take again.
  rec(sg, 2).status = DiskBeingDeleted;
  messages().clear();
  EXPECT_EQ(sg->makeDisks(ConsoleErr, list.get(), &sectorSize, 1, 0), E_OK);
  EXPECT_FALSE(hasMessage(22));
  EXPECT_EQ(list->entries[0]->diskIndex, 3);
}

// One new disk named twice in one list: neither entry is made.
TEST_F(SGDisks, AListThatNamesOneNewDiskTwiceIsRefused) {
  const char* path = add("new1");
  add("new2");
  names_.push_back(path);
  addEntry(names_.back(), 512);
  int sectorSize = -1;
  EXPECT_EQ(sg->makeDisks(ConsoleErr, list.get(), &sectorSize, 1, 0), E_INVAL);
  EXPECT_TRUE(hasMessage(22));
  for (int i = 0; i < sg->sgDesc.nDiskDataItems; i++) {
    if (rec(sg, i).devNameHintP != nullptr) {
      EXPECT_STRNE(rec(sg, i).devNameHintP, path) << i;
    }
  }
}

// An add that runs out of memory at any step after its disks were opened
// leaves none of them in a slot; an add that got through is undone by hand
// before the next step.
TEST_F(SGDisks, AnAddThatRunsOutOfMemoryLeavesNoNewDiskInItsSlot) {
  add("new1");
  add("new2");
  auto undo = [&] {
    for (int e = 0; e < list->count; e++) {
      const int slot = list->entries[e]->diskIndex;
      sg->deleteDiskM(slot);
      SGDiskData& r = rec(sg, slot);
      delete[] r.devNameHintP;
      delete[] r.driverTypeP;
      r.devNameHintP = r.driverTypeP = nullptr;
      r.status = DiskNotInUse;
    }
  };
  int failed = 0;
  for (int k = 1;; k++) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 400);
    int sectorSize = -1;
    counted = 0;
    failAt = k;
    const Errno rc = sg->makeDisks(ConsoleErr, list.get(), &sectorSize, 1, 0);
    const bool injected = counted >= k;
    failAt = 0;
    if (rc == E_OK) {
      for (int e = 0; e < list->count; e++) {
        const int slot = list->entries[e]->diskIndex;
        EXPECT_EQ(rec(sg, slot).status, DiskBeingFormatted);
        ASSERT_NE(sg->disk(slot), nullptr);
        EXPECT_STREQ(sg->disk(slot)->nameP, list->entries[e]->diskName);
      }
      if (!injected) break;
      undo();
      continue;
    }
    failed++;
    ASSERT_EQ(rc, E_NOMEM);
    for (int i = 0; i < sg->sgDesc.nDiskDataItems; i++) {
      const SGDiskData& r = rec(sg, i);
      for (int e = 0; e < list->count; e++) {
        if (r.devNameHintP != nullptr) {
          EXPECT_STRNE(r.devNameHintP, list->entries[e]->diskName) << "slot " << i;
        }
        if (sg->disk(i) != nullptr) {
          EXPECT_STRNE(sg->disk(i)->nameP, list->entries[e]->diskName) << "slot " << i;
        }
      }
      if (r.status == DiskNotInUse) {
        EXPECT_EQ(sg->disk(i), nullptr) << "slot " << i;
      }
    }
    if (HasFailure()) return;
  }
  // The steps reached the fill of the records and the derived data.
  EXPECT_GT(failed, 6);
}

// A slot whose name is cleared is found by no name.
TEST_F(SGDisks, AClearedDiskNameMatchesNoName) {
  const std::string other = sg->disk(2)->nameP;
  ASSERT_EQ(sg->setDiskName(1, nullptr), E_OK);
  EXPECT_EQ(sg->getDiskIndex("x"), -1);
  EXPECT_EQ(sg->getDiskIndex(other.c_str()), 2);
}

TEST_F(SGDisks, TheSlotLimitIs1024UpToFormat300And2048Above) {
  StripeGroupDesc& d = sg->sgDesc;
  for (int i = d.nDiskDataItems; i < 1024; i++) {
    auto* r = static_cast<SGDiskData*>(sharedAlloc(sizeof(SGDiskData), mdLong, muGeneral));
    ASSERT_NE(r, nullptr);
    memset(static_cast<void*>(r), 0, sizeof *r);
    r->status = DiskSuspended;
    r->availability = AvailUnavailable;
    r->failureGroupId = i + 1;
    d.diskDataPP[i] = r;
  }
  d.nDiskDataItems = 1024;
  add("new1");
  int sectorSize = -1;
  for (int version : {300, 301}) {
    SCOPED_TRACE(version);
    d.curFmtVersion = version;
    messages().clear();
    const Errno rc = sg->makeDisks(ConsoleErr, list.get(), &sectorSize, 1, 0);
    if (version == 300) {
      EXPECT_EQ(rc, E_INVAL);
      EXPECT_TRUE(hasMessage(84));
      EXPECT_EQ(d.nDiskDataItems, 1024);
    } else {
      EXPECT_EQ(rc, E_OK);
      EXPECT_EQ(list->entries[0]->diskIndex, 1024);
      EXPECT_EQ(d.nDiskDataItems, 1025);
    }
  }
}

TEST_F(SGDisks, ASectorSizeUnlikeTheOthersGives216) {
  add("new1");
  add("new2", 4096);
  int sectorSize = -1;
  EXPECT_EQ(sg->makeDisks(ConsoleErr, list.get(), &sectorSize, 1, 0), E_CMDLINE_REPORTED);
  EXPECT_TRUE(hasMessage(23));
  EXPECT_EQ(sg->disk(3), nullptr);
}

TEST_F(SGDisks, VerifyRefusesADiskThatStillHoldsADiskDescriptor) {
  // A disk of this file system, with its label.
  const std::string labelled = sg->disk(0)->nameP;
  rec(sg, 0).status = DiskBeingDeleted;
  names_.push_back(labelled);
  addEntry(names_.back(), 512);
  int sectorSize = -1;
  EXPECT_EQ(sg->makeDisks(ConsoleErr, list.get(), &sectorSize, 1, 1), E_INVAL);
  EXPECT_TRUE(hasMessage(58));
  EXPECT_FALSE(hasMessage(24));
}

}  // namespace
