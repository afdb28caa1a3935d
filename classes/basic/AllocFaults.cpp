/*
 * Makes a chosen allocation on one armed path fail, or counts how many the path makes.
 * allocFaultsArm or allocStepBegin arms a path; a scope, the start-up calls or a step then opens a
 * run and marks the thread, and allocFaultNow counts while that mark matches. The armed path and
 * the run's counters are shared by the process, but the mark is per thread, so work that moves to
 * another thread must carry it along by a hand-over.
 */
#include "classes/basic/AllocFaults.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct PathName {
  AllocPath path;
  const char* name;
};
constexpr PathName pathNames[] = {
    {AllocPath::Startup, "startup"},
    {AllocPath::Join, "join"},
    {AllocPath::Command, "command"},
    {AllocPath::Revoke, "revoke"},
    {AllocPath::Open, "open"},
    {AllocPath::DescUpdate, "descupdate"},
    {AllocPath::Step, "step"},
};

std::atomic<int> armed{0};          // the AllocPath counted, 0 when off
long firstFail = 0;                 // n of the setting
long countOnly = 0;                 // the commands before the first that fails
std::atomic<long> failAt{0};        // the allocation of this run that fails; 0 none
std::atomic<long> counted{0};       // allocations of the path's current run
std::atomic<bool> failed{false};    // this run's failure happened
std::atomic<bool> startupOpen{false};
std::atomic<long> commandRuns{0};   // runs of a command, open, revoke or descupdate path
std::atomic<const void*> handedOver{nullptr};
thread_local AllocPath threadPath = AllocPath::None;

const char* nameOf(int p) {
  for (const PathName& n : pathNames)
    if (int(n.path) == p) return n.name;
  return "?";
}

// To standard error without allocating: the mode's messages must not
// change what they report.
void say(const char* format, long n) {
  char line[96];
  const int len = snprintf(line, sizeof line, format, n, nameOf(armed.load()));
  if (len > 0) {
    // snprintf returns the length before cutting, so a long line is limited to the 95 characters
    // the buffer really holds.
    ssize_t r = write(2, line, size_t(len) < sizeof line ? size_t(len) : sizeof line - 1);
    (void)r;
  }
}

// A fail of 0 opens a run that only counts. failAt is set last so that the new target cannot meet
// the count of the previous run.
void beginRun(long fail) {
  handedOver.store(nullptr);
  counted.store(0);
  failed.store(false);
  failAt.store(fail);
}

void endRun() {
  // A run without a failure reports its total, which tells how far n can usefully go.
  if (!failed.load()) say("vlexd test: %2$s made %1$ld allocations\n", counted.load());
  failAt.store(0);
}

}  // namespace

void allocFaultsArm(const char* setting) {
  if (setting == nullptr) return;
  char name[16] = "";
  long n = -1;
  long skip = 0;
  const int got = sscanf(setting, "%15s %ld %ld", name, &n, &skip);
  // The path and n are required, the skip count is optional; anything else leaves the mode off.
  if (got < 2 || n < 0 || skip < 0) return;
  for (const PathName& p : pathNames)
    if (p.path != AllocPath::Step && strcmp(p.name, name) == 0) {
      firstFail = n;
      countOnly = skip;
      // Stored after the two numbers, so a thread that sees the path armed also finds them set.
      armed.store(int(p.path));
    }
}

bool allocFaultNow() {
  const int path = armed.load(std::memory_order_relaxed);
  if (path == 0) return false;
  if (int(threadPath) != path) return false;
  if (path == int(AllocPath::Startup) && !startupOpen.load(std::memory_order_relaxed)) return false;
  const long n = counted.fetch_add(1) + 1;
  const long at = failAt.load();
  // The exchange lets a run fail only once: with n of 3 the third allocation fails and the fourth
  // goes through.
  if (at == 0 || n != at || failed.exchange(true)) return false;
  say("vlexd test: allocation %ld of %s fails\n", n);
  return true;
}

bool allocCounting() {
  return armed.load(std::memory_order_relaxed) != 0 && threadPath != AllocPath::None;
}

bool allocCountingFor(AllocPath path) {
  return armed.load(std::memory_order_relaxed) == int(path) && threadPath == path;
}

void allocStartupBegin() {
  if (armed.load() != int(AllocPath::Startup)) return;
  beginRun(firstFail);
  startupOpen.store(true);
  threadPath = AllocPath::Startup;
}

void allocStartupGive() {
  if (threadPath == AllocPath::Startup) threadPath = AllocPath::None;
}

void allocStartupTake() {
  // Works only between allocStartupBegin and allocStartupEnd, so a late thread is not marked.
  if (startupOpen.load()) threadPath = AllocPath::Startup;
}

void allocStartupEnd() {
  // The exchange makes a second call, or one without a begin, do nothing.
  if (!startupOpen.exchange(false)) return;
  threadPath = AllocPath::None;
  endRun();
}

// The key is only compared, never dereferenced; it identifies the work to the thread that takes it
// over.
void allocHandOver(const void* key) {
  if (threadPath == AllocPath::None || key == nullptr) return;
  threadPath = AllocPath::None;
  handedOver.store(key);
}

void allocTakeOver(const void* key) {
  const void* expected = key;
  if (key == nullptr || threadPath != AllocPath::None ||
      !handedOver.compare_exchange_strong(expected, nullptr))
    return;
  threadPath = AllocPath(armed.load());
}

void allocRunEnd() {
  if (threadPath == AllocPath::None) return;
  threadPath = AllocPath::None;
  endRun();
}

bool allocStepBegin(long n) {
  int off = 0;
  // A step gets its turn only when no path is armed, so it cannot disturb a setting.
  if (n < 1 || threadPath != AllocPath::None ||
      !armed.compare_exchange_strong(off, int(AllocPath::Step)))
    return false;
  beginRun(n);
  threadPath = AllocPath::Step;
  return true;
}

bool allocStepEnd() {
  if (threadPath != AllocPath::Step) return false;
  const bool hit = failed.load();
  threadPath = AllocPath::None;
  endRun();
  // Disarmed after endRun, whose message looks up the path's name through armed.
  armed.store(0);
  return hit;
}

AllocPathScope::AllocPathScope(AllocPath path) : counting_(false) {
  const int a = armed.load();
  // The open path counts the commands.
  const bool counts = a == int(path) || (path == AllocPath::Command && a == int(AllocPath::Open));
  // A scope inside a counted one does nothing, leaving the outer run whole.
  if (a == 0 || !counts || threadPath != AllocPath::None) return;
  if (path == AllocPath::Join) {
    // The first run only: a retry after the failure runs unhindered.
    static std::atomic<bool> ran{false};
    if (ran.exchange(true)) return;
    beginRun(firstFail);
  } else {
    // For "command 2 5" the first five runs only count, the sixth fails at allocation 2 and the
    // seventh at 3.
    const long k = commandRuns.fetch_add(1) - countOnly;
    beginRun(firstFail == 0 || k < 0 ? 0 : firstFail + k);
  }
  counting_ = true;
  // Takes the armed path, not the argument: a command counted for open must match armed in
  // allocFaultNow.
  threadPath = AllocPath(a);
}

AllocPathScope::~AllocPathScope() {
  // A run handed over ends where it was taken.
  if (counting_) allocRunEnd();
}
