/*
 * Loads, terminates and calls the kernel module inside the test process, checking its init stage,
 * its two dispatch tables, its symbol table and the answers of its device calls. The plain tests
 * cover a load that fails part-way, an unknown command and the bounded string copy. The fixture
 * tests start from a module at stage 3, and one that takes it down or makes it busy must undo that
 * before it ends, or the fixture's unload would not find it as expected. Handlers are reached
 * through the device calls or, in one test, by entering the dispatcher directly.
 */
#include "kernext/vlexModule.h"

#include <errno.h>

#include <cstring>
#include <string>

#include "kernext/kxIoctl.h"
#include "kernext/InProcessModule.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiKernel.h"

using namespace kext;

namespace {

// Stands in for the start routine of a facility. Its own code does not reach the caller of the
// load, which sees -1.
Errno failingPager() { return E_NOMEM; }

bool tablesEmpty() {
  for (QkIoctlFn f : qk_ioctl_op)
    if (f) return false;
  for (void* f : orvo_ops)
    if (f) return false;
  return true;
}

TEST(ModuleLoad, FailedStepUndoesEveryStageAndEmptiesBothTables) {
  kxLinkFacilities();
  kxSetFacility(KXF_MMAP, failingPager, nullptr);
  EXPECT_EQ(init_module(), -1);
  EXPECT_EQ(vlexInitState, 0);
  EXPECT_TRUE(tablesEmpty());
  // The facility's entry outlives this test, so the failing routine is taken out before a later
  // test loads the module.
  kxSetFacility(KXF_MMAP, nullptr, nullptr);
}

TEST(ModuleLoad, UnknownCommandOfTheModuleRoutine) { EXPECT_EQ(vlex(3), E_INVAL); }

TEST_F(InProcessModule, LoadReachesStageThreeWithTheStartingWords) {
  EXPECT_EQ(vlexInitState, 3);
  EXPECT_EQ(DaemonPID.load(), -2);
  EXPECT_EQ(VLEXSessionId.load(), -1);
  EXPECT_EQ(myNodeAddr.load(), 0xFFFFFFFFu);
  EXPECT_EQ(kxMappingCount, 0);
  // A free slot has size 0 and vindex -1, and all slots must be free, not just those below the
  // count.
  for (const cxiMemoryMapping_t& m : kxMapping) {
    EXPECT_EQ(m.kBytes, 0u);
    EXPECT_EQ(m.vindex, -1);
  }
  EXPECT_NE(qk_ioctl_op[0], nullptr);
  EXPECT_NE(orvo_ops[0], nullptr);
}

TEST_F(InProcessModule, SymbolTableNamesAreBoundedCopies) {
  ASSERT_GE(Symbol_table.count, 20);
  const SymbolEntry& first = Symbol_table.entries[0];
  // memcmp over 12 bytes also sees the padding: the name has 10 characters, so two NULs follow.
  EXPECT_EQ(memcmp(first.name, "TraceFlags\0\0", 12), 0);  // padded with NUL
  // The full name has 14 characters, so its last two are cut off and a search must compare no more
  // than 12.
  const SymbolEntry& count = Symbol_table.entries[11];
  EXPECT_EQ(memcmp(count.name, "kxMappingCou", 12), 0);  // first 12, no terminator
  EXPECT_EQ(count.address, &kxMappingCount);
  EXPECT_EQ(memcmp(Symbol_table.entries[19].name, "buildTime\0\0\0", 12), 0);
}

TEST(ModuleStrncpy, CopiesAtMostNBytesAndZeroFillsTheRest) {
  struct Row {
    const char* what;
    const char* src;
    unsigned n;
    // Where the wanted bytes contain NULs the length 8 is given, since a string made from the
    // literal alone would end at the first NUL.
    std::string want;  // the 8 bytes of the target afterwards
  } rows[] = {
      {"n 0: the target untouched", "name", 0, std::string("########")},
      {"n shorter than the text: n bytes, no terminator", "longname", 4, std::string("long####")},
      {"n just the text: no terminator", "name", 4, std::string("name####")},
      {"n longer than the text: zero-filled", "ab", 6, std::string("ab\0\0\0\0##", 8)},
      {"an empty text: n zeros", "", 3, std::string("\0\0\0#####", 8)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    char target[8];
    // The filler shows which bytes the copy left alone: with n 4, "longname" gives "long####".
    memset(target, '#', sizeof target);
    cxiStrncpy(target, r.src, r.n);
    EXPECT_EQ(std::string(target, sizeof target), r.want);
  }
}

TEST_F(InProcessModule, SymbolTableStopsAt200Entries) {
  while (Symbol_table.count < SYMBOL_TABLE_SIZE) addSymbol("filler", nullptr);
  // The table is full by now, so this entry must be dropped without raising the count.
  addSymbol("onemore", nullptr);
  EXPECT_EQ(Symbol_table.count, SYMBOL_TABLE_SIZE);
}

TEST_F(InProcessModule, UnloadRefusedWhileBusyLeavesTheModuleWorking) {
  // A registered session id is what makes the module busy. The -1 at the end is the starting value
  // again and lets the fixture's unload go through.
  ASSERT_EQ(kxRegisterVLEXSessionId(77), 0);
  EXPECT_EQ(kxUnloadInProcess(), E_BUSY);
  EXPECT_EQ(vlexInitState, 3);
  EXPECT_EQ(kxNoOp(0, 0), 0);
  EXPECT_EQ(kxRegisterVLEXSessionId(-1), 0);
}

TEST_F(InProcessModule, SecondTerminationDoesNothing) {
  EXPECT_EQ(vlex(2), E_OK);
  EXPECT_EQ(vlexInitState, 0);
  EXPECT_EQ(vlex(2), E_OK);
  EXPECT_EQ(vlexInitState, 0);
  ASSERT_EQ(vlex(1), E_OK);  // back up for the fixture's unload
}

TEST_F(InProcessModule, OpsWithoutHandlerAnswerMinusOne) {
  DevArgBlock b{};
  // Each number is tried with a block and with a plain argument. Slots 37 and 70 are empty here,
  // and the test of installed handlers fills them.
  for (unsigned op : {0u, 37u, 70u, 114u, 121u, 125u, 200u}) {
    SCOPED_TRACE(op);
    errno = 0;
    EXPECT_EQ(cxiDevCallBlock(op, b), -1);
    EXPECT_EQ(cxiDevCall(op, 0), -1);
  }
}

TEST_F(InProcessModule, BadArgumentBlockAddressGivesTheCopysCode) {
  // A direct call of the dispatcher, as for a block the caller cannot read.
  CxiCaller me;
  me.pid = getpid();
  cxiSetCaller(&me);
  EXPECT_EQ(qk_ioctl(91, 0x10), E_FAULT);
  // Op 85 reads no block at all.
  EXPECT_EQ(qk_ioctl(85, 0x10), 0);
  // The caller record is a local whose address was handed over, so it is withdrawn before the
  // function returns.
  cxiSetCaller(nullptr);
}

TEST_F(InProcessModule, HandlersInstalledByNeighboursAreDispatched) {
  ASSERT_EQ(kxSetCase(37, "probe", [](const DevArgBlock& b) { return static_cast<int>(b.w[1] + 1); }),
            E_OK);
  // A case handler gets the copied block: w[1] is 41, so the answer is 42.
  DevArgBlock b{{0, 41, 0, 0, 0}};
  EXPECT_EQ(cxiDevCallBlock(37, b), 42);
  // A direct handler gets the argument itself and no block, so 21 comes back doubled.
  ASSERT_EQ(kxSetDirect(70, "probe", [](uint64_t a) { return static_cast<int>(a * 2); }), E_OK);
  EXPECT_EQ(cxiDevCall(70, 21), 42);
  EXPECT_EQ(kxSetCase(3, "no case below 4", nullptr), E_INVAL);
  EXPECT_EQ(kxSetDirect(124, "no direct slot 124", nullptr), E_INVAL);
}

TEST_F(InProcessModule, StopOfADeadManTimerAlwaysAnswersZero) {
  // Index 31 and the value 3600000 are the highest accepted. The first two calls each go one past
  // a limit, and the third sits on both.
  EXPECT_EQ(kxStartDMS(32, 10), E_INVAL);
  EXPECT_EQ(kxStartDMS(0, 3600001), E_INVAL);
  EXPECT_EQ(kxStartDMS(31, 3600000), 0);
  EXPECT_TRUE(cxiDMSArmed(31));
  EXPECT_EQ(kxStopDMS(31), 0);
  EXPECT_FALSE(cxiDMSArmed(31));
  EXPECT_EQ(kxStopDMS(40), 0);  // out of range: the dispatcher drops the 22
}

}  // namespace
