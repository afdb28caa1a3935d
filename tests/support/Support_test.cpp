// The shared test helpers: a scratch folder takes everything below it and
// nothing a link points at, process waits tell ended, running and foreign
// processes apart, and a log wait sees text written after it began.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/LogWait.h"
#include "tests/support/ProcessWait.h"
#include "tests/support/ScratchDir.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(ScratchDirTest, RemovesItsTreeButNothingALinkPointsAt) {
  ScratchDir outside("support-outside");
  ASSERT_FALSE(outside.path().empty());
  const std::string kept = outside / "kept";
  ASSERT_EQ(makeDirs(kept), E_OK);
  std::string path;
  {
    ScratchDir dir("support");
    path = dir.path();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(makeDirs(dir / "a/b/c"), E_OK);
    EXPECT_EQ(makeDirs(dir / "a/b/c"), E_OK) << "folders that exist are fine";
    close(open((dir / "a/b/c/file").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(symlink(kept.c_str(), (dir / "a/link").c_str()), 0);
  }
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(kept));
  close(open((outside / "plain").c_str(), O_WRONLY | O_CREAT, 0644));
  EXPECT_NE(makeDirs(outside / "plain/below"), E_OK);
}

TEST(ProcessWaitTest, ExitCodesOfEndedRunningAndForeignProcesses) {
  const pid_t exits = fork();
  if (exits == 0) _exit(3);
  EXPECT_EQ(exitCodeWithin(exits, 60000), 3);
  EXPECT_EQ(reapChild(exits, nullptr), ReapResult::NotAChild);

  const pid_t sleeps = fork();
  if (sleeps == 0) {
    pause();
    _exit(0);
  }
  EXPECT_EQ(reapChild(sleeps, nullptr), ReapResult::Running);
  kill(sleeps, SIGKILL);
  int st = 0;
  ASSERT_EQ(reapWithin(sleeps, 60000, &st), ReapResult::Reaped);
  EXPECT_EQ(exitCodeOf(st), 128 + SIGKILL);
  EXPECT_EQ(exitCodeWithin(getpid(), 10), -1);
}

TEST(LogWaitTest, SeesTextAWriterAppendsLater) {
  ScratchDir dir("support-log");
  const std::string log = dir / "program.log";
  EXPECT_EQ(readFile(log), "");
  EXPECT_FALSE(waitForLogText(log, "ready", 0));
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const char text[] = "starting\nready\n";
    _exit(write(fd, text, sizeof text - 1) == sizeof text - 1 ? 0 : 1);
  }
  EXPECT_TRUE(waitForFile(log, 60000));
  EXPECT_TRUE(waitForLogText(log, "ready\n", 60000));
  EXPECT_EQ(exitCodeWithin(writer, 60000), 0);
  EXPECT_EQ(readFile(log), "starting\nready\n");
}

}  // namespace
