// Per-open records: their list, the discard at the end of an open, and the
// daemon's cleanups by file system, by snapshot and whole; calls 72 and 73
// through a real vlexkernel from a user who may not make them.

#include "kernext/kxVinfo.h"

#include <vector>

#include "kernext/SegmentHold.h"
#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "tasking/linux/kxCalls.h"
#include "tests/kernext/MailboxWorld.h"
#include "tests/support/VlexKernelProcess.h"

namespace {

using namespace mbtest;
using namespace kext;

// An instance of the test: its word back to the record, its file's file
// system and snapshot.
struct TestInstance {
  VLEXVInfo* vinfo = nullptr;
  StripeGroup* sg = nullptr;
  int snap = 0;
};
TestInstance* inst(OpenInstance* oi) { return reinterpret_cast<TestInstance*>(oi); }

const KxInstanceView view = {
    nullptr,
    nullptr,
    [](OpenInstance* oi) { return &inst(oi)->vinfo; },
    [](OpenInstance* oi) { return inst(oi)->sg; },
    [](OpenInstance* oi) { return inst(oi)->snap; },
    sizeof(TestInstance),
};

StripeGroup* const fsA = reinterpret_cast<StripeGroup*>(0xA000);
StripeGroup* const fsB = reinterpret_cast<StripeGroup*>(0xB000);

class Vinfo : public ModuleAndDaemon {
 protected:
  void SetUp() override {
    ModuleAndDaemon::SetUp();
    kxSetInstanceView(&view);
    kxCleanupAllVinfo();
  }
  void TearDown() override {
    // The records still listed are closed, so that the whole cleanup frees
    // them; a record a test detached was freed by its discard.
    for (VLEXVInfo* v = kxVinfoListHead(); v; v = v->next) v->inUse = 0;
    kxCleanupAllVinfo();
    kxSetInstanceView(nullptr);
    ModuleAndDaemon::TearDown();
  }
  // An attached instance of a file of sg in snapshot snap, its record open
  // or not.
  TestInstance& attach(StripeGroup* sg, int snap, bool open) {
    instances_.push_back(TestInstance{nullptr, sg, snap});
    TestInstance& t = instances_.back();
    EXPECT_EQ(kxAllocVinfo(reinterpret_cast<OpenInstance*>(&t)), E_OK);
    EXPECT_NE(t.vinfo, nullptr);
    if (t.vinfo) t.vinfo->inUse = open ? 1 : 0;
    return t;
  }
  bool listed(const VLEXVInfo* v) {
    for (VLEXVInfo* p = kxVinfoListHead(); p; p = p->next)
      if (p == v) return true;
    return false;
  }
  std::vector<TestInstance> instances_;  // reserved by each test: records point into it
};

TEST_F(Vinfo, ANewRecordIsTiedBothWaysAndListedNewestFirstWithItsStartingValues) {
  instances_.reserve(4);
  TestInstance& a = attach(fsA, 0, false);
  TestInstance& b = attach(fsA, 0, false);
  ASSERT_NE(a.vinfo, nullptr);
  ASSERT_NE(b.vinfo, nullptr);
  EXPECT_EQ(kxVinfoListHead(), b.vinfo);
  EXPECT_EQ(b.vinfo->next, a.vinfo);
  EXPECT_EQ(kxVinfoListed(), 2);
  const VLEXVInfo& v = *a.vinfo;
  EXPECT_EQ(v.instanceP, reinterpret_cast<OpenInstance*>(&a));
  EXPECT_EQ(v.detached + v.nfs + v.flushNeeded + v.inUse, 0);
  EXPECT_EQ(v.mountVersion, ~0u);
  EXPECT_EQ(v.snapSlot, -1);
  EXPECT_EQ(v.syncStart, INT64_MAX);
  EXPECT_EQ(v.syncEnd, 0);
  EXPECT_EQ(v.syncMode, 0x200);
  EXPECT_EQ(v.mutex.lockClass, 4);
  // Its own mutex, independent of the list's; a null record unlocks nothing.
  vinfoLock(a.vinfo);
  EXPECT_TRUE(cxiBlockingMutexHeldByCaller(&a.vinfo->mutex));
  vinfoUnlock(a.vinfo);
  EXPECT_FALSE(cxiBlockingMutexHeldByCaller(&a.vinfo->mutex));
  vinfoUnlock(nullptr);
}

TEST_F(Vinfo, ACleanupDetachesOnlyTheOpenRecordsOfItsFileSystemAndSnapshot) {
  instances_.reserve(8);
  TestInstance& a0 = attach(fsA, 0, true);
  TestInstance& a5 = attach(fsA, 5, true);
  TestInstance& a5closed = attach(fsA, 5, false);
  TestInstance& b5 = attach(fsB, 5, true);
  VLEXVInfo* a5rec = a5.vinfo;

  EXPECT_EQ(kxCleanupVinfo(fsA, 5), E_OK);
  EXPECT_FALSE(listed(a5rec));
  EXPECT_EQ(a5rec->detached, 1);
  EXPECT_EQ(a5rec->instanceP, VINFO_DETACHED_INSTANCE);
  EXPECT_EQ(a5.vinfo, nullptr) << "the instance lets go of its record";
  for (TestInstance* t : {&a0, &a5closed, &b5}) {
    EXPECT_TRUE(listed(t->vinfo));
    EXPECT_EQ(t->vinfo->detached, 0);
    EXPECT_EQ(t->vinfo->instanceP, reinterpret_cast<OpenInstance*>(t));
  }

  // Every snapshot of the file system: the active one's open record goes,
  // the closed one of snapshot 5 stays, and file system B is not touched.
  VLEXVInfo* a0rec = a0.vinfo;
  EXPECT_EQ(kxCleanupVinfo(fsA, -1), E_OK);
  EXPECT_FALSE(listed(a0rec));
  EXPECT_TRUE(listed(a5closed.vinfo));
  EXPECT_TRUE(listed(b5.vinfo));
  EXPECT_EQ(kxVinfoListed(), 2);

  // The opens that lost their records end: the discard frees them.
  VinfoDiscard(a5rec);
  VinfoDiscard(a0rec);
  EXPECT_EQ(kxVinfoListed(), 2);
}

TEST_F(Vinfo, DiscardingAnOrdinaryRecordKeepsItListedForItsInstance) {
  instances_.reserve(2);
  TestInstance& a = attach(fsA, 0, true);
  a.vinfo->flushNeeded = 1;
  VinfoDiscard(a.vinfo);
  EXPECT_TRUE(listed(a.vinfo));
  EXPECT_EQ(a.vinfo->inUse, 0);
  EXPECT_EQ(a.vinfo->flushNeeded, 0);
  EXPECT_EQ(a.vinfo->instanceP, reinterpret_cast<OpenInstance*>(&a));
  a.vinfo->inUse = 1;  // the instance takes it up again
  VinfoDiscard(a.vinfo);
  EXPECT_TRUE(listed(a.vinfo));
}

TEST_F(Vinfo, TheWholeCleanupEmptiesTheListAndItsOpenRecordsGoAtTheirDiscard) {
  instances_.reserve(4);
  TestInstance& open = attach(fsA, 0, true);
  attach(fsB, 3, false);
  VLEXVInfo* rec = open.vinfo;
  EXPECT_EQ(kxCleanupVinfo(nullptr, -1), E_OK);
  EXPECT_EQ(kxVinfoListed(), 0);
  EXPECT_EQ(rec->detached, 1);
  EXPECT_EQ(rec->instanceP, VINFO_DETACHED_INSTANCE);
  EXPECT_EQ(open.vinfo, rec) << "the dead daemon's instance is not touched";
  VinfoDiscard(rec);
  open.vinfo = nullptr;
}

TEST_F(Vinfo, ACleanupWithoutTheDaemonsSegmentTouchesNothing) {
  instances_.reserve(2);
  TestInstance& a = attach(fsA, 0, true);
  cxiBlockingMutexAcquire(&SegmentLock);
  segDetachedM();
  cxiBlockingMutexRelease(&SegmentLock);
  EXPECT_EQ(kxCleanupVinfo(fsA, -1), E_OK);
  EXPECT_TRUE(listed(a.vinfo));
  EXPECT_EQ(a.vinfo->detached, 0);
  cxiBlockingMutexAcquire(&SegmentLock);
  segRegisterM();
  cxiBlockingMutexRelease(&SegmentLock);
}

// Calls 72 and 73 through a real vlexkernel: the superuser's whole cleanup
// goes through; another user is refused with 1 and nothing happens. An
// instance address outside the registered segment (or none) and a
// snapshot beyond 32 bits are refused with 22.
class VinfoDevice : public VlexKernelSuite {};

TEST_F(VinfoDevice, OnlyTheSuperuserAllocatesAndCleansUp) {
  EXPECT_EQ(kxCleanupVinfo(0, static_cast<uint64_t>(-1)), 0);
  EXPECT_EQ(::kxCleanupVinfo(uint64_t{0}, uint64_t{5}), 0);
  EXPECT_EQ(::kxCleanupVinfo(uint64_t{0}, uint64_t{1} << 32), E_INVAL);
  for (const uint64_t at : {uint64_t{0}, uint64_t{0x1000}, uint64_t{0x7FFF00001000}})
    EXPECT_EQ(::kxAllocVinfo(at), E_INVAL) << std::hex << at;
  const auto rc = callsAsUser<2>(1, [] {
    return std::array<int, 2>{kxAllocVinfo(0x1000), kxCleanupVinfo(0, static_cast<uint64_t>(-1))};
  });
  EXPECT_EQ(rc[0], E_PERM);
  EXPECT_EQ(rc[1], E_PERM);
  EXPECT_TRUE(kernel_->running());
}

}  // namespace

namespace {

// A new open takes the record tied to its instance, through the view or,
// without one, as the list holds it for the instance's address; one made
// when there is none. A record already open is never taken twice.
TEST_F(Vinfo, AnOpenTakesItsInstancesRecordOrOneMadeForIt) {
  instances_.reserve(4);
  TestInstance& a = attach(fsA, 0, false);
  VLEXVInfo* got = nullptr;
  ASSERT_EQ(vinfoOpenInstance(reinterpret_cast<OpenInstance*>(&a), &got), E_OK);
  EXPECT_EQ(got, a.vinfo);
  EXPECT_EQ(got->inUse, 1);
  EXPECT_EQ(vinfoOpenInstance(reinterpret_cast<OpenInstance*>(&a), &got), E_INVAL);
  EXPECT_EQ(got, nullptr);

  // Without a view: the listed record of the address, then a new one while
  // that is open.
  kxSetInstanceView(nullptr);
  instances_.push_back(TestInstance{});
  auto* b = reinterpret_cast<OpenInstance*>(&instances_.back());
  ASSERT_EQ(allocVinfo(b), E_OK);
  VLEXVInfo* listedB = kxVinfoListHead();
  ASSERT_EQ(vinfoOpenInstance(b, &got), E_OK);
  EXPECT_EQ(got, listedB);
  VLEXVInfo* second = nullptr;
  ASSERT_EQ(vinfoOpenInstance(b, &second), E_OK);
  EXPECT_NE(second, listedB);
  EXPECT_EQ(second->instanceP, b);
  EXPECT_EQ(second->inUse, 1);
  EXPECT_TRUE(listed(second));
  VinfoDiscard(listedB);
  ASSERT_EQ(vinfoOpenInstance(b, &got), E_OK);
  EXPECT_EQ(got, listedB);
  EXPECT_EQ(got->inUse, 1);
  kxSetInstanceView(&view);
}

}  // namespace
