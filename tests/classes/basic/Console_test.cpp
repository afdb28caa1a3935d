#include "classes/basic/Console.h"
#include "classes/basic/ParkDeferral.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "classes/basic/Trace.h"

namespace {

// Tuesday 15 December 2026, 10:17:51 UTC: 05:17:51 five hours west.
time_t pinnedClock() { return 1797329871; }

// Collects what a stream received.
class MemStream {
 public:
  MemStream() : f_(open_memstream(&buf_, &len_)) {}
  ~MemStream() {
    if (f_) fclose(f_);
    free(buf_);
  }
  FILE* file() { return f_; }
  std::string text() {
    fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "EST5", 1);
    tzset();
    setConsoleClock(pinnedClock);
  }
  void TearDown() override {
    setConsoleClock(nullptr);
    TraceFlagsP[TRC_BASIC] = 0;
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(ConsoleTest, TimeIsCtimeFormWithoutNewline) {
  char buf[26];
  memset(buf, 'z', sizeof buf);
  EXPECT_STREQ(consoleTime(buf), "Tue Dec 15 05:17:51 2026");
}

TEST_F(ConsoleTest, LinesCarryTheLocalTime) {
  using Printer = int (*)(FILE*, const char*, ...);
  struct {
    const char* name;
    Printer print;
    int traceLevel;
  } cases[] = {
      {"consprintf", consprintf, 0},
      {"consprintf traced", consprintf, 1},
      {"consprintf_notrace", consprintf_notrace, 1},
  };
  for (auto c : cases) {
    TraceFlagsP[TRC_BASIC] = c.traceLevel;
    MemStream out;
    int rc = c.print(out.file(), "x %d\n", 7);
    EXPECT_EQ(out.text(), "Tue Dec 15 05:17:51 2026: x 7\n") << c.name;
    EXPECT_EQ(rc, 4) << c.name;  // the message's own length
  }
}

TEST_F(ConsoleTest, LongMessageIsWrittenWholeWhenTraced) {
  TraceFlagsP[TRC_BASIC] = 1;
  std::string longText(5000, 'm');
  MemStream out;
  consprintf(out.file(), "%s\n", longText.c_str());
  EXPECT_EQ(out.text(), "Tue Dec 15 05:17:51 2026: " + longText + "\n");
}

// The forms for the fatal stop write what consprintf writes, in one write
// to a descriptor, and know the calendar as ctime does.
TEST_F(ConsoleTest, UnlockedFormsWriteWhatTheStreamFormsWrite) {
  consoleClockRefresh();
  for (time_t t : {pinnedClock(), time_t{1835433000} /* 29 Feb 2028 */, time_t{18000},
                   time_t{951868799} /* 29 Feb 2000, 23:59:59 UTC */}) {
    char unlocked[26], locked[26];
    ctimeUnlocked(t, unlocked);
    ASSERT_NE(ctime_r(&t, locked), nullptr);
    EXPECT_STREQ(unlocked, locked) << t;
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int rc = consprintfUnlocked(p[1], "x %d\n", 7);
  close(p[1]);
  char buf[128] = {};
  const ssize_t n = read(p[0], buf, sizeof buf - 1);
  close(p[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "Tue Dec 15 05:17:51 2026: x 7\n");
  EXPECT_EQ(rc, 4);
}

}  // namespace

// A park asked for while a line is written (as the cleanup's signal does)
// waits for the end of the line: the hook then runs with the stream free,
// and outside a line a park is not deferred at all.
namespace parkcase {
FILE* stream = nullptr;
std::string written;
bool deferredInLine = false;
int parks = 0;
bool streamFreeAtPark = false;

ssize_t writeAndAskPark(void*, const char* buf, size_t n) {
  written.append(buf, n);
  if (!deferredInLine) deferredInLine = ParkDeferral::defer();
  return ssize_t(n);
}

void park() {
  parks++;
  // Another thread's view of the lock: taken by nobody.
  std::thread([] {
    streamFreeAtPark = ftrylockfile(stream) == 0;
    if (streamFreeAtPark) funlockfile(stream);
  }).join();
}
}  // namespace parkcase

TEST_F(ConsoleTest, AParkAskedForInsideALineWaitsForItsEnd) {
  using namespace parkcase;
  cookie_io_functions_t io{};
  io.write = writeAndAskPark;
  stream = fopencookie(nullptr, "w", io);
  ASSERT_NE(stream, nullptr);
  setvbuf(stream, nullptr, _IONBF, 0);
  ParkDeferral::hook = park;
  EXPECT_FALSE(ParkDeferral::defer());
  consprintf(stream, "line %d\n", 1);
  ParkDeferral::hook = nullptr;
  fclose(stream);
  EXPECT_TRUE(deferredInLine);
  EXPECT_EQ(parks, 1);
  EXPECT_TRUE(streamFreeAtPark);
  EXPECT_NE(written.find("line 1\n"), std::string::npos) << written;
}
