/*
 * Checks the trace command, which reads a string of class and level pairs, sets each level in
 * TraceFlagsP and passes it on to the kernel. Two recording functions stand in for the kernel
 * calls, so a test can compare what was sent with what was set. Pairs take effect one by one from
 * the left, and the first bad one stops the command with a message on standard error.
 */
#include "classes/basic/TraceCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/Trace.h"

namespace {

std::vector<std::pair<int, int>> kernelLevels;
std::vector<int> kernelNfs;

int recordLevel(int cls, int level) {
  kernelLevels.emplace_back(cls, level);
  return 0;
}
int recordNfs(int off) {
  kernelNfs.push_back(off);
  return 0;
}

class TraceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Levels and hooks are global, so each test starts from zeroed levels and empty records. The
    // loops over cases call SetUp themselves for the same reason.
    memset(TraceFlagsP, 0, TRC_NCLASSES);
    kernelLevels.clear();
    kernelNfs.clear();
    traceKxSetTraceLevel = recordLevel;
    traceKxTrace = recordNfs;
  }
  // Runs the command with standard error captured.
  int run(const char* settings) {
    testing::internal::CaptureStderr();
    int rc = traceCommand(settings);
    err = testing::internal::GetCapturedStderr();
    return rc;
  }
  std::string err;
};

TEST_F(TraceCommandTest, ClassTableHasEveryClassInOrder) {
  int n = 0;
  while (TraceNamesP[n].name != nullptr) n++;
  // The table ends with an entry whose name is null, at index TRC_NCLASSES; a class added to only
  // one of the two breaks this count.
  EXPECT_EQ(n, TRC_NCLASSES);
  EXPECT_STREQ(TraceNamesP[TRC_IO].name, "io");
  EXPECT_STREQ(TraceNamesP[TRC_TM].name, "tm");
  EXPECT_STREQ(TraceNamesP[TRC_USER1].name, "user1");
  EXPECT_STREQ(TraceNamesP[TRC_EVENTSEXPORTER].name, "eventsExporter");
  EXPECT_STREQ(TraceNamesP[TRC_QEPMON].name, "qepmon");
  EXPECT_EQ(TraceNamesP[TRC_NCLASSES].description, nullptr);
}

TEST_F(TraceCommandTest, PairsSetLevelsAndTellTheKernel) {
  EXPECT_EQ(run("io 5 tm 9"), 0);
  EXPECT_EQ(TraceFlagsP[TRC_IO], 5);
  EXPECT_EQ(TraceFlagsP[TRC_TM], 9);
  EXPECT_EQ(kernelLevels, (std::vector<std::pair<int, int>>{{TRC_IO, 5}, {TRC_TM, 9}}));
  EXPECT_EQ(err, "");
}

// Levels stop at 127, even for a number too long for an integer. Two classes also answer to a
// second name: cetm sets tm and rtperf sets io.
TEST_F(TraceCommandTest, LevelsAreCappedAndTabsSeparate) {
  struct Case {
    const char* settings;
    int cls;
    int level;
  } cases[] = {
      {"io 200", TRC_IO, 127},
      {"io 99999999999999999999", TRC_IO, 127},
      {"\tdisk\t\t3  ", TRC_DISK, 3},
      {"cetm 4", TRC_TM, 4},
      {"rtperf 6", TRC_IO, 6},
      {"eventsExporter 2", TRC_EVENTSEXPORTER, 2},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(run(c.settings), 0) << c.settings;
    EXPECT_EQ(TraceFlagsP[c.cls], c.level) << c.settings;
  }
}

TEST_F(TraceCommandTest, FailuresPrintTheirMessage) {
  // The message is a std::string because a missing value prints as a NUL character between the
  // quotes, where a C string would end.
  struct Case {
    const char* settings;
    std::string message;
  } cases[] = {
      {"io", std::string("Non-numeric trace value '") + '\0' + "' after class 'io'.\n"},
      {"io x", "Non-numeric trace value 'x' after class 'io'.\n"},
      {"bogus 1", "Unknown trace class 'bogus'.\n"},
      {"IO 1", "Unknown trace class 'IO'.\n"},
      {"", "Unknown trace class ''.\n"},
      {"   ", "Unknown trace class ''.\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(run(c.settings), -1) << c.settings;
    EXPECT_EQ(err, c.message) << c.settings;
  }
}

TEST_F(TraceCommandTest, PairsBeforeAFailureStay) {
  EXPECT_EQ(run("io 5 bogus 1 tm 9"), -1);
  EXPECT_EQ(TraceFlagsP[TRC_IO], 5);
  EXPECT_EQ(TraceFlagsP[TRC_TM], 0);
}

TEST_F(TraceCommandTest, AllLeavesUser1AndUser2) {
  TraceFlagsP[TRC_USER1] = 7;
  EXPECT_EQ(run("all 3"), 0);
  for (int i = 0; i < TRC_NCLASSES; i++) {
    if (i == TRC_USER1 || i == TRC_USER2) continue;
    EXPECT_EQ(TraceFlagsP[i], 3) << TraceNamesP[i].name;
  }
  EXPECT_EQ(TraceFlagsP[TRC_USER1], 7);
  EXPECT_EQ(TraceFlagsP[TRC_USER2], 0);
  // The kernel gets one call per class set, so the two user classes are missing here too.
  EXPECT_EQ(kernelLevels.size(), size_t(TRC_NCLASSES - 2));
}

TEST_F(TraceCommandTest, NfsEndsTheCommand) {
  EXPECT_EQ(run("nfs 1 io 5"), 0);
  EXPECT_EQ(TraceFlagsP[TRC_IO], 0);
  // The hook takes an off flag, the reverse of the typed value: nfs 1 sends 0 and nfs 0 sends 1.
  // The pair after nfs 1 is never read, so io stays at 0.
  EXPECT_EQ(kernelNfs, std::vector<int>{0});
  EXPECT_EQ(run("nfs 0"), 0);
  EXPECT_EQ(kernelNfs, (std::vector<int>{0, 1}));
  EXPECT_TRUE(kernelLevels.empty());
}

}  // namespace
