/*
 * Checks the daemon's error log by calling its entry points and comparing the text lines they
 * produce, which the fixture's ErrorLogOn member collects in a vector. The tests share
 * process-wide state: the header behind ErrLogHdrP, DumpBanner and AssertOnStructureError, so the
 * fixture resets the last two after each of its tests. Calls that end the process run in
 * death-test children, where the parent sees stderr and the exit status. No test resets the tag
 * counter, so fresh tags are parsed out of the header line or checked by range, not against a
 * fixed number.
 */
#include "logger/ErrorLog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernext/KernelSync.h"
#include "logger/ErrorLogEntry.h"
#include "logger/ErrorLogMB.h"
#include "logger/SyslogWriter.h"
#include "tasking/threads/Thread.h"
#include "tests/support/ErrorLogOn.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessWait.h"

namespace {

// A valid segment with logging on, and the writer's lines caught.
class ErrorLogTest : public ::testing::Test {
 protected:
  // A banner that is already set blocks later ones, so text left over from earlier in the process
  // would hide the failure a test expects to see.
  void SetUp() override { DumpBannerClear(); }
  void TearDown() override {
    DumpBannerClear();
    // Left at 1, this global would make a later test that logs ELOG_ID_FSSTRUCT abort the whole
    // test program.
    AssertOnStructureError = 0;
  }

  // Declared ahead of lines because members are initialised in declaration order and lines binds
  // to a member of on_.
  ErrorLogOn on_;
  std::vector<std::string>& lines = on_.lines;
};

// sscanf stores the number only after all the literal text before it has matched, so the header of
// another entry kind, or another ID, yields -1.
int tagOf(const std::string& header) {
  int tag = -1;
  sscanf(header.c_str(), "vlexd: Error=VLEX_GENERIC, ID=0x30D9195E, Tag=%d", &tag);
  return tag;
}

TEST(ErrorLogTags, ConcurrentCallersGetDistinct24BitTags) {
  constexpr int Threads = 4, PerThread = 2000;
  // Each thread appends to its own vector, so no lock is needed; the main thread reads them only
  // after the joins.
  std::vector<uint32_t> tags[Threads];
  std::vector<std::thread> workers;
  for (int t = 0; t < Threads; t++)
    workers.emplace_back([&tags, t] {
      for (int i = 0; i < PerThread; i++) tags[t].push_back(logGetTag());
    });
  for (auto& w : workers) w.join();
  std::set<uint32_t> all;
  for (auto& v : tags)
    for (uint32_t tag : v) {
      EXPECT_LT(tag, 1u << 24);
      all.insert(tag);
    }
  // The set folds duplicates together, so a single tag handed out twice would leave fewer than 4 *
  // 2000 = 8000 members.
  EXPECT_EQ(all.size(), static_cast<size_t>(Threads * PerThread));
}

TEST(ErrorLogTags, AtomicIncrReturnsTheValueBefore) {
  int word = 41;
  EXPECT_EQ(atomicIncr(&word), 41);
  EXPECT_EQ(word, 42);
}

TEST_F(ErrorLogTest, FailureFlagTakesATagAndTheBanner) {
  struct Case {
    uint32_t flags, tag;
    bool freshTag, banner;
  } cases[] = {
      {1, 0, false, false},   // a start-up problem keeps tag 0
      {2, 0, true, true},     // a failure gets a tag and describes itself
      {2, 777, false, true},  // the caller's tag stands
      {0, 0, false, false},
  };
  for (const Case& c : cases) {
    lines.clear();
    // Needed in each round: the two failure rows fill the banner, and the last row expects to find
    // it empty.
    DumpBannerClear();
    EXPECT_EQ(logGenIF(c.flags, "Foo.cpp", 42, 5, 6, nullptr, nullptr, c.tag), 0);
    // With both texts null only the header and the generic line come out; each text would add a
    // line.
    ASSERT_EQ(lines.size(), 2u);
    int tag = tagOf(lines[0]);
    // The value of a fresh tag depends on how many were drawn before it, so the row asks only for
    // more than 0, which also rejects the -1 of tagOf.
    if (c.freshTag)
      EXPECT_GT(tag, 0) << "flags " << c.flags;
    else
      EXPECT_EQ(tag, static_cast<int>(c.tag)) << "flags " << c.flags;
    EXPECT_EQ(DumpBanner[0] != '\0', c.banner) << "flags " << c.flags;
  }
}

TEST_F(ErrorLogTest, BannerDescribesOnlyTheFirstFailure) {
  logGenIF(2, "Foo.cpp", 42, 5, 6, "the data", "a == b", 0);
  // The banner puts the expression before the data, the reverse of the argument order, in which
  // the data text comes first.
  EXPECT_STREQ(DumpBanner,
               "\nFailure at line 42 in file Foo.cpp\n  return code 5, reason code 6\na == b\nthe data\n");
  logGenIF(2, "Bar.cpp", 9, 0, 0, nullptr, "later", 0);
  EXPECT_EQ(strstr(DumpBanner, "Bar.cpp"), nullptr);

  DumpBannerClear();
  logGenIF(2, "Bar.cpp", 9, 0, 0, nullptr, nullptr, 0);
  EXPECT_STREQ(DumpBanner, "\nFailure at line 9 in file Bar.cpp\n") << "no codes line when both are 0";
}

TEST_F(ErrorLogTest, GenericEntryIsFollowedByItsTexts) {
  EXPECT_EQ(logGenIF(2, "Foo.cpp", 42, 5, 6, "the data", "a == b", 0), 0);
  ASSERT_EQ(lines.size(), 4u);
  std::string t = std::to_string(tagOf(lines[0]));
  EXPECT_EQ(lines[1], "Generic error in Foo.cpp line 42  retCode 5, reasonCode 6");
  EXPECT_EQ(lines[2], "Tag=" + t + "   a == b");
  EXPECT_EQ(lines[3], "Tag=" + t + "   the data");
  // Four lines count as three, because the header and the generic line belong to one entry.
  EXPECT_EQ(ErrLogHdrP->entriesWritten, 3) << "the entry and its two texts";
  EXPECT_EQ(ErrLogHdrP->entriesFailed, 0);
}

TEST_F(ErrorLogTest, NothingIsWrittenWhileLoggingIsOff) {
  // Logging has two switches, this flag and the validity of the segment. With either one off the
  // calls write nothing and still return 0, so a caller cannot tell from the result.
  ErrLogHdrP->errorLoggingOn = 0;
  EXPECT_EQ(logGenIF(2, "Foo.cpp", 1, 1, 1, "d", "e", 0), 0);
  EXPECT_EQ(logMoreInfo(5, "text"), 0);
  EXPECT_EQ(logShutdownIF(6, "Foo.cpp", 1, 1, 1, 5), 0);

  // Turned back on so that the missing segment is the only thing left that can hold the entries
  // back.
  ErrLogHdrP->errorLoggingOn = 1;
  on_.segmentGone();
  EXPECT_EQ(logGenIF(2, "Foo.cpp", 1, 1, 1, "d", "e", 0), 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(ErrLogHdrP->entriesWritten, 0);

  // Specific entries do not depend on the segment.
  LOGSPECIFIC(0, ELOG_ID_ENVIRON, 8, "unused", 12, "x");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ErrorLogTest, ShutdownEntrySaysSoOnTheConsole) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(logShutdownIF(6, "Foo.cpp", 3, 116, 0, 99), 0);
  std::string err = testing::internal::GetCapturedStderr();
  // The search starts at the colon, so whatever the console line carries before it is left
  // unchecked.
  EXPECT_NE(err.find(": The vlex daemon is shutting down abnormally.\n"), std::string::npos) << err;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "vlexd: Error=VLEX_ABNORMAL_SHUTDOWN, ID=0x1FB9260D, Tag=99");
}

TEST_F(ErrorLogTest, KernelGenericEntryKeepsItsTagAndIsTrustedWithNoTerminator) {
  MBELogGenParms p = {};
  memset(p.fileName, 'f', sizeof p.fileName);
  p.lineNumber = 7;
  p.returnCode = 22;
  p.reasonCode = 1;
  // The kernel's tag is kept and the header prints it in decimal: 0xABCDEF is 11259375.
  p.tag = 0xABCDEF;
  memset(p.dataText, 'd', sizeof p.dataText);  // no terminator anywhere
  memset(p.exprText, 0, sizeof p.exprText);    // an absent text
  // Preset to a failure value, so that the 0 checked below must have been stored by the handler.
  p.result = -1;
  HandleELogGenMB(&p);
  EXPECT_EQ(p.result, 0);
  // Header, generic line and data text; the expression is all zeros, counts as absent and gets no
  // line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "vlexd: Error=VLEX_GENERIC, ID=0x30D9195E, Tag=11259375");
  EXPECT_EQ(lines[1], "Generic error in " + std::string(35, 'f') + " line 7  retCode 22, reasonCode 1");
  EXPECT_EQ(lines[2], "Tag=11259375   " + std::string(226, 'd'));
  EXPECT_EQ(DumpBanner[0], '\0') << "kernel reports never claim the banner";
}

// A failed assertion logs, prints its traceback and dies by SIGABRT; each part
// of its text keeps only its last 226 characters.
TEST_F(ErrorLogTest, AssertionPrintsTracebackAndAborts) {
  // The cut drops the front of a text: 236 characters lose the 10 X, and the 300 of data lose the
  // 74 A. The pattern wants the first E right after the parenthesis, so a single X left over would
  // fail it.
  std::string expr = std::string(10, 'X') + std::string(226, 'E');
  std::string data = std::string(74, 'A') + std::string(226, 'B');
  EXPECT_EXIT(logAssertFailed(2, "Foo.cpp", 321, 0, 0, 0, data.c_str(), expr.c_str()),
              testing::KilledBySignal(SIGABRT),
              "\\*\\*\\* Assert exp\\(E{226}\nB{226}\n\\) in line 321 of file Foo.cpp\n"
              ".*\\*\\*\\* Traceback:\n"
              ".*        2:0x[0-9A-F]+ .*TestBody.* \\+ 0x[0-9A-F]+\n"
              ".*Assertion .*failed");
}

TEST_F(ErrorLogTest, AssertMacrosCarryTheirExpression) {
  int value = 3;
  // The macro passes on the source text of its condition, while the data text is formatted first:
  // with value at 3, "value %d" arrives as "value 3".
  EXPECT_DEATH(LOGASSERT_RC(value == 4, 22, 7), "Assert exp\\(value == 4\\) in line [0-9]+ of file");
  EXPECT_DEATH(LOGASSERT_DATA(value == 4, "value %d", value), "Assert exp\\(value == 4\nvalue 3\n\\)");
}

TEST_F(ErrorLogTest, StructureErrorAssertsWhenConfigured) {
  uint8_t sense[156] = {};
  LOGSPECIFIC(0, ELOG_ID_FSSTRUCT, 1, "unused", 5, "fs1", sense);  // off: only logged

  AssertOnStructureError = 1;
  EXPECT_DEATH(LOGSPECIFIC(0, ELOG_ID_FSSTRUCT, 1, "unused", 5, "fs1", sense),
               "Assert exp\\(!\"Assert on Structure Error\"\\)");
  // The kernel path words its assertion differently, which shows that the handler raised it and
  // not the daemon's own macro.
  MBELogSpecParms p = {};
  p.errorId = ELOG_ID_FSSTRUCT;
  EXPECT_DEATH(HandleELogSpecMB(&p),
               "Assert exp\\(!\"Assert on Structure Error, called from the kernel\"\\)");
  // Runs in the test process itself and not in a death-test child, so an assertion here would end
  // the whole program.
  LOGSPECIFIC(0, ELOG_ID_ENVIRON, 1, "unused", 5, "other identifiers never assert");
}

TEST_F(ErrorLogTest, StructureErrorDoesNotAssertInTheFsckCommand) {
  AssertOnStructureError = 1;
  // Static because a lambda passed as a plain function pointer cannot capture locals, and because
  // the thread may still store to it after the test has given up waiting.
  static std::atomic<bool> returned;
  returned = false;
  // Waits on, as the daemon starts them: the new thread may find the thread
  // list's mutex still held by its creator.
  KernelSynch::kxThreadInitOrTerm(0);
  // The thread's name sets this case apart from the test before, where the same entry with the
  // same setting aborts. There is no child process here: reaching the store after the macro is the
  // proof.
  Thread* t = newThread(ThNameZvfsckCommand, [](void*) {
    uint8_t sense[156] = {};
    LOGSPECIFIC(0, ELOG_ID_FSSTRUCT, 1, "unused", 5, "fs1", sense);
    returned = true;
  }, nullptr, ThPoolNonCritical);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(eventually([] { return returned.load(); }, std::chrono::milliseconds(60000)));
}

// Two callers of logShutdownCalled at once. A second caller that got into
// the shutdown would leave with 1 from the hooks instead of 116. The process
// ends by the daemon's exit path: buffered output is flushed, and no exit
// handler runs while the other threads still do (one would leave with 4).
void twoFatalStops() {
  // A death test matches its pattern against stderr only, so stdout is sent there too.
  dup2(2, 1);
  static char outBuf[1024];
  // With full buffering the printed line stays in memory until something flushes it, so the parent
  // sees it only if the exit path does. The buffer is static because stdio goes on using it until
  // the process ends.
  setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
  printf("buffered before the stop\n");
  atexit([] { _exit(4); });
  static std::atomic<int> preCleans{0}, cleanups{0};
  static std::atomic<pid_t> callers[2];
  logPreCleanHook = [](int flag) {
    if (preCleans.fetch_add(1) != 0 || flag != 0) _exit(1);
  };
  logCleanupStateHook = [](const char* reason) {
    if (cleanups.fetch_add(1) != 0) _exit(1);
    fprintf(stderr, "cleanup: %s\n", reason);
    // The shutdown goes on once the other caller has arrived and parked.
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const pid_t other = callers[0] == self ? callers[1] : callers[0];
    waitUntil([other] { return threadAsleep(other); });
  };
  std::atomic<int> ready{0};
  auto stop = [&ready] {
    callers[ready++] = static_cast<pid_t>(syscall(SYS_gettid));
    // Spins until both threads have arrived, so that they enter logShutdownCalled as close
    // together as possible.
    while (ready < 2) {
    }
    logShutdownCalled(6, "Foo.cpp", 10, 12, 0, 0);
  };
  std::thread a(stop), b(stop);
  // The process should end with 116 while the main thread waits here. Were both joins to return,
  // gtest would report that the child failed to die.
  a.join();
  b.join();
}

TEST_F(ErrorLogTest, FatalStopAdmitsOneCallerAndExits116) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process may start threads
  EXPECT_EXIT(twoFatalStops(), testing::ExitedWithCode(116),
              "The vlex daemon is shutting down abnormally.\n.*cleanup: LOGSHUTDOWN called\n.*"
              "buffered before the stop\n");
}

}  // namespace
