// Error-log entries as they reach syslog: a child in a mount namespace of its
// own gets a private /dev/log, receives the datagrams itself and hands them
// to the test.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "logger/ErrorLog.h"
#include "logger/ErrorLogEntry.h"

namespace {

// Lets the parent tell a child that could not set up its namespace from one that finished (0) or
// failed to pass on a datagram (1).
constexpr int ChildSkipped = 77;

// Runs body in a child whose /dev/log is a socket of its own; returns the
// datagrams it received. Sets skip when the namespace cannot be had.
std::vector<std::string> privateSyslog(const std::function<void()>& body, std::string* skip) {
  std::vector<std::string> got;
  // Unsharing the mount namespace and mounting need privilege. Without it the result is empty and
  // skip says why, so callers must look at skip before they judge the lines.
  if (geteuid() != 0) {
    *skip = "needs root for a private /dev/log";
    return got;
  }
  // After the fork the child's memory is its own, so the datagrams come back through this pipe.
  int out[2];
  if (pipe(out) != 0) {
    *skip = "no pipe";
    return got;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // Mounts are made private, recursively, before tmpfs goes over /dev; with shared propagation
    // the new /dev could also appear outside this namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
      _exit(ChildSkipped);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(ChildSkipped);
    // The socket queues only a few datagrams: drain it while the body writes.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      // The 100 ms limit wakes recv now and then to look at done. As recv fails only when nothing
      // is queued, datagrams sent before done was set are still read before the thread ends.
      timeval wait = {0, 100 * 1000};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buf[4096];
      for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n < 0) {
          if (done) return;
          continue;
        }
        // A pipe keeps no message boundaries, so each datagram goes out as a 4-byte length
        // followed by its bytes.
        uint32_t len = static_cast<uint32_t>(n);
        if (write(out[1], &len, sizeof len) != sizeof len || write(out[1], buf, len) != n) _exit(1);
      }
    });
    body();
    done = true;
    reader.join();
    // _exit skips the exit handlers and stdio buffers inherited from the test program, which would
    // otherwise run and be flushed a second time.
    _exit(0);
  }
  // While the parent held its own copy of the write end, the read loop would never see end of file
  // and would hang once the child was gone.
  close(out[1]);
  uint32_t len;
  while (read(out[0], &len, sizeof len) == sizeof len) {
    std::string d(len, '\0');
    if (read(out[0], d.data(), len) != static_cast<ssize_t>(len)) break;
    got.push_back(d);
  }
  close(out[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == ChildSkipped) *skip = "no private mount namespace";
  return got;
}

// "<11>Mmm dd hh:mm:ss vlex: text" -> text; the priority must be user.err and
// the identifier "vlex".
std::vector<std::string> messages(const std::vector<std::string>& datagrams) {
  std::vector<std::string> texts;
  for (const std::string& d : datagrams) {
    // 11 is the facility user (1 * 8) plus the severity err (3).
    EXPECT_EQ(d.compare(0, 4, "<11>"), 0) << d;
    size_t at = d.find(" vlex: ");
    // 4 characters of priority and 15 of time stamp put the identifier at 19; the text starts 7
    // further on, after " vlex: ".
    EXPECT_EQ(at, 4u + 15u) << d;
    texts.push_back(at == std::string::npos ? d : d.substr(at + 7));
  }
  return texts;
}

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests change the process-wide header, so a full copy is kept and written back
    // afterwards.
    saved_ = *ErrLogHdrP;
    savedValid_ = ErrLogSegValidP;
    ErrLogSegValidP = &valid_;
    snprintf(ErrLogHdrP->programName, sizeof ErrLogHdrP->programName, "vlexd");
    ErrLogHdrP->errorLoggingOn = 1;
  }
  void TearDown() override {
    *ErrLogHdrP = saved_;
    // The pointer must not go on pointing at valid_, which is destroyed with the fixture.
    ErrLogSegValidP = savedValid_;
  }

  ErrLogHeader saved_;
  const volatile int* savedValid_;
  const int valid_ = 1;
};

TEST_F(SyslogTest, GenericEntryLinesShareOneTag) {
  std::string skip;
  auto got = messages(privateSyslog(
      [] { logGenIF(2, "StripeGroup.cpp", 812, 5, 19, "disk 3 gone", "rc == 0", 0); }, &skip));
  if (!skip.empty()) GTEST_SKIP() << skip;

  ASSERT_EQ(got.size(), 4u);
  // The tag was drawn in the child, so the parent learns it from the first line and expects it
  // again in the texts.
  int tag = -1;
  ASSERT_EQ(sscanf(got[0].c_str(), "vlexd: Error=VLEX_GENERIC, ID=0x30D9195E, Tag=%d", &tag), 1)
      << got[0];
  EXPECT_GT(tag, 0);
  EXPECT_LT(tag, 1 << 24);
  std::string t = std::to_string(tag);
  EXPECT_EQ(got[0], "vlexd: Error=VLEX_GENERIC, ID=0x30D9195E, Tag=" + t);
  EXPECT_EQ(got[1], "Generic error in StripeGroup.cpp line 812  retCode 5, reasonCode 19");
  EXPECT_EQ(got[2], "Tag=" + t + "   rc == 0");
  EXPECT_EQ(got[3], "Tag=" + t + "   disk 3 gone");
}

TEST_F(SyslogTest, ShutdownTracebackAndSpecificEntryLines) {
  std::string skip;
  auto got = messages(privateSyslog(
      [] {
        // Consecutive tags, 0x1234 to 0x1238 or 4660 to 4664 in decimal, tie each line to the call
        // that made it.
        logShutdownIF(6, "Daemon.cpp", 77, 116, 3, 0x1234);
        logTraceback(0x1235);
        LOGSPECIFIC(0, ELOG_ID_TORVEN, 0x1236, "unused", 668, "quorum lost");
        LOGSPECIFIC(0, ELOG_ID_QUOTA, 0x1237, "unused", 28, "fs9", "sense");
        // Only the first byte is given and the rest are zero, hence AB followed by seven 00 in the
        // first dump line.
        uint8_t sense[156] = {0xAB};
        LOGSPECIFIC(0, ELOG_ID_FSSTRUCT, 0x1238, "unused", 5, "fs9", sense);
      },
      &skip));
  if (!skip.empty()) GTEST_SKIP() << skip;

  std::string volume = "fs9" + std::string(61, ' ');
  std::vector<std::string> expected = {
      "vlexd: Error=VLEX_ABNORMAL_SHUTDOWN, ID=0x1FB9260D, Tag=4660",
      "Shutting down abnormally due to error in Daemon.cpp line 77  retCode 116, reasonCode 3",
      "vlexd: Error=VLEX_TRACEBACK, ID=0x144C1DCE, Tag=4661",
      "LogTraceback() called. Not currently implemented in Linux\n",
      "Error=VLEX_TORVEN, ID=0xAB429E38, Tag=4662:   Reason code 668 Failure Reason quorum lost",
      "Error=VLEX_QUOTA, ID=0xB628743B, Tag=4663:   Quota server initialization failed.  Error "
      "code 28.  Volume " + volume + ".  Sense Data sense",
  };
  // Six lines are spelled out; the sense-data entry adds 22: its text, 20 dump lines and an empty
  // last one.
  ASSERT_EQ(got.size(), expected.size() + 22);
  for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(got[i], expected[i]);
  // Every line of a sense-data dump is a datagram of its own with the entry's tag.
  const std::string fsstruct = "Error=VLEX_FSSTRUCT, ID=0x94B1F045, Tag=4664:   ";
  for (size_t i = expected.size(); i < got.size(); i++)
    EXPECT_EQ(got[i].compare(0, fsstruct.size(), fsstruct), 0) << got[i];
  // Index 6 holds the entry's text line, so index 7 is the first line of the dump.
  EXPECT_EQ(got[expected.size() + 1], fsstruct + " AB 00 00 00 00 00 00 00 ");
  EXPECT_EQ(got.back(), fsstruct);
}

}  // namespace
