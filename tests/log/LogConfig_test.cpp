// The record-type registry: the 49 types with their formats and the
// largest record each takes, a second registration of the same format, and
// the contract checks that stop the daemon.

#include <gtest/gtest.h>

#include "classes/basic/EnumNames.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"

namespace {

// The two routines differ only in what they return. They are never called here: their addresses
// show which registration a descriptor has kept.
Errno routineA(StripeGroup*, LogRecovery*, LogFile*, LogRecordType, int64_t, int, unsigned*) {
  return 0;
}
Errno routineB(StripeGroup*, LogRecovery*, LogFile*, LogRecordType, int64_t, int, unsigned*) {
  return 1;
}

struct TypeRow {
  LogRecordType type;
  const char* name;
  const char* format;
  // The expected sizes follow one sum: 2 bytes, plus each digit as its own size, r 26, d 12, g 4,
  // i 128 and v 2. So r284 gives 2 + 26 + 2 + 8 + 4 = 42, and r2iv gives 2 + 26 + 2 + 128 + 2 =
  // 160. A new row should be worked out the same way.
  int bytes;
  // True exactly for the rows whose format holds a v. The bytes column counts only 2 for that
  // field, not the data it carries.
  bool var;
  // The rows use 0, 1, 2 and 5 only. Compound (4) comes together with reservation required (1),
  // and non-blocking (2) stands alone, as the death test below demands.
  int flags;
};

// The types of the system, as the metadata layers register them.
const TypeRow Types[] = {
    {1, "test", "248dr", 54, false, 0},
    {2, "test var", "24v", 10, true, 1},
    {3, "alloc old", "r28242", 46, false, 2},
    {4, "dealloc old", "r28242", 46, false, 2},
    {5, "alloc seg done", "r", 28, false, 0},
    {6, "ialloc", "r284", 42, false, 2},
    {7, "idealloc", "r284", 42, false, 2},
    {8, "ialloc region done", "r", 28, false, 0},
    {9, "old rep inode write", "r2", 30, false, 2},
    {10, "begin rep LL indblock write", "r2", 30, false, 2},
    {11, "old rep data write", "r2r2", 58, false, 2},
    {12, "update done", "r", 28, false, 0},
    {13, "begin WW inode write", "r24", 34, false, 2},
    {14, "test compound begin", "24", 8, false, 5},
    {15, "test compound continue", "24", 8, false, 5},
    {16, "test compound end", "24", 8, false, 5},
    {17, "dir entry insert inum32", "r24r222ggv", 76, true, 5},
    {18, "dir entry delete", "r24r22", 64, false, 5},
    {19, "file create", "r2iv", 160, true, 5},
    {20, "file nlink change", "r282", 40, false, 5},
    {21, "dir create", "r2iv", 160, true, 5},
    {22, "symlink create", "r2iv", 160, true, 5},
    {23, "imark to-be-deleted", "r284", 42, false, 2},
    {24, "mknod create", "r2iv", 160, true, 5},
    {25, "begin rep inode write", "r24", 34, false, 2},
    {26, "begin rep data write", "r24r2", 62, false, 2},
    {27, "file destroy", "r28g", 42, false, 1},
    {28, "finish inode alloc", "r284", 42, false, 2},
    {29, "extended attr update", "r24r44v2", 72, true, 1},
    {30, "indirect create", "r24rg28", 74, false, 1},
    {31, "indirect ptr change 1", "r24r2842r", 102, false, 5},
    {32, "file ptr change 1", "r2842r", 70, false, 5},
    {33, "indirect ptr change 2", "r24r2842r", 102, false, 1},
    {34, "file ptr change 2", "r2842r", 70, false, 1},
    {35, "file size change", "r28884", 58, false, 5},
    {36, "file ind level change", "r2822r", 68, false, 1},
    {37, "begin rep indblock write", "r24r2", 62, false, 2},
    {38, "dealloc multiple", "r2482v", 46, true, 1},
    {39, "snap indirect create", "r244rg28", 78, false, 1},
    {40, "snap indirect ptr change 1", "r244r2842r", 106, false, 5},
    {41, "snap indirect ptr change 2", "r244r2842r", 106, false, 1},
    {42, "snap file nlink change", "r28244444", 60, false, 5},
    {43, "snap file size change", "r288844", 62, false, 5},
    {44, "alloc new", "r28442", 48, false, 2},
    {45, "dealloc new", "r28442", 48, false, 2},
    {46, "dir entry insert inum64", "r28r222gggv", 84, true, 5},
    {47, "dir init", "r24g4r", 68, false, 5},
    {48, "alloc online fsck", "r284424", 52, false, 2},
    {49, "snap indirect batch ptr change", "r244r2822v", 80, true, 5},
};

class LogConfigTest : public testing::Test {
 protected:
  // Runs once per suite name, before its first test. routineA goes in first for every type, which
  // the second-registration test relies on.
  static void SetUpTestSuite() {
    LogConfig::classInit();
    for (const TypeRow& t : Types)
      EXPECT_EQ(LogConfig::registerLogRecordFormat(t.type, t.format, routineA, t.flags), E_OK);
  }
};

TEST_F(LogConfigTest, EveryTypeHasItsLargestRecordAndFlags) {
  for (const TypeRow& t : Types) {
    SCOPED_TRACE(t.type);
    // The descriptor array is indexed by the type number itself, with no offset.
    const LogRecordTypeDesc& d = LogConfig::typeDesc[t.type];
    EXPECT_STREQ(d.fmtP, t.format);
    EXPECT_EQ(d.maxRecordBytes, t.bytes);
    // The descriptor's flags are compared as exactly 0 or 1, so a raw masked bit such as 2 would
    // fail here.
    EXPECT_EQ(d.hasVarField, t.var ? 1 : 0);
    EXPECT_EQ(d.resRequired, (t.flags & LRF_RES_REQUIRED) ? 1 : 0);
    EXPECT_EQ(d.nonBlocking, (t.flags & LRF_NON_BLOCKING) ? 1 : 0);
    EXPECT_STREQ(LogRecTypeToString(t.type), t.name);
  }
  EXPECT_EQ(LogConfig::typeDesc[0].fmtP, nullptr) << "type 0 is never registered";
}

TEST_F(LogConfigTest, ASecondRegistrationOfTheSameFormatChangesNothing) {
  // Same type, format and flags as in the table, but another routine. The call succeeds and the
  // first routine stays.
  EXPECT_EQ(LogConfig::registerLogRecordFormat(14, "24", routineB, 5), E_OK);
  EXPECT_EQ(LogConfig::typeDesc[14].recoveryRtn, &routineA);
  EXPECT_EQ(LogConfig::typeDesc[14].resRequired, 1);
  EXPECT_TRUE(LogConfig::formatIs(14, "24"));
  // The whole string must match: 24 is a prefix of 248, and that is not enough.
  EXPECT_FALSE(LogConfig::formatIs(14, "248"));
}

using LogConfigDeathTest = LogConfigTest;

// The alias gives this test a suite name of its own, so the registry is set up again for it.
// GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST_F(LogConfigDeathTest, ContractViolationsStopTheDaemon) {
  struct Case {
    LogRecordType type;
    const char* format;
    int flags;
    // A regular expression looked for in the dying process's error output, hence the escaped bars
    // and parentheses in the last two cases.
    const char* text;
  };
  // Type 14 is already registered as 24, so 248 conflicts. Types 0 and 50 lie just outside 1 to
  // 49. The last three repeat type 1's own format so that only the flags are at fault: 8 is an
  // unknown bit, 4 lacks bit 1, and 3 joins bits 1 and 2.
  const Case cases[] = {
      {14, "248", 5, "strcmp"},
      {0, "24", 0, "index >= 1"},
      {50, "24", 0, "index >= 1"},
      {1, "248dr", 8, "flags & ~"},
      {1, "248dr", 4, "\\|\\| !\\(flags & LRF_COMPOUND\\)"},
      {1, "248dr", 3, "\\|\\| !\\(flags & LRF_NON_BLOCKING\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The call runs in a child process, so the parent survives each failed check, its registry is
    // untouched, and the loop can go on.
    EXPECT_DEATH(LogConfig::registerLogRecordFormat(c.type, c.format, routineA, c.flags), c.text);
  }
}

}  // namespace
