#pragma once
// The daemon's allocation-failure test mode (vlexd's test hooks,
// ORVO_TEST_FAIL_ALLOC="<path> <n> [<m>]"): the allocations that can report a
// failure (malloc, calloc, realloc, strdup, nothrow new, the shared pools)
// are counted while a path runs, and the n-th fails, as it could on a node
// short of memory, so that a test can prove that every such failure ends in
// an error and a clean state. n of 0 counts only. The daemon says on its
// standard error which allocation it failed ("vlexd test: allocation 7 of
// startup fails"), or how many a path made without one ("vlexd test:
// startup made 412 allocations"); the test steps n through them.
//
// startup  from the start until "vlexd ready", on the main thread and then
//          on the start-up thread it hands over to, which gives it up after
//          its last step; the threads they start count not, so that the
//          n-th allocation is the same in every run
// join     the join protocol's first run, on its thread
// command  each command, on its thread; the k-th command (from 0) fails
//          allocation n + k, so that running one command again and again
//          steps through all of its allocations; with m, the first m
//          commands count only, and the k-th after them fails n + k, so
//          that the commands a stepped one needs run unhindered first
// open     each command, as command counts, with the disks of a file
//          system it opens opened on its thread one after another
// revoke   each revoke this node receives, as a command is counted (n + k,
//          after m): on the message handler's thread until it queues the
//          revoke, then on the revoke worker that carries it out, and on
//          the next after a worker parks it, until it is answered
// descupdate each descriptor update this node receives (sent again too),
//          counted as a command is, on the message handler's thread
// Off, every query is one relaxed load. No allocation of its own.

enum class AllocPath : int {
  None = 0,
  Startup = 1,
  Join = 2,
  Command = 3,
  Revoke = 4,
  Open = 5,
  DescUpdate = 6,
  Step = 7,
};

// Arms the mode from the variable's setting; a setting that does not
// parse leaves it off. Before any thread starts.
void allocFaultsArm(const char* setting);

// The allocation about to be made must fail.
bool allocFaultNow();

// Whether this thread's allocations are counted now: work it would hand to
// threads of its own then runs on it, one piece after another, so that the
// n-th allocation stays the same in every run.
bool allocCounting();
// The same for one path.
bool allocCountingFor(AllocPath path);

// The start-up path: opened on the main thread, handed over to the
// start-up thread (the giver stops counting, the taker goes on), closed at
// "vlexd ready" by whichever thread gets there.
void allocStartupBegin();
void allocStartupGive();
void allocStartupTake();
void allocStartupEnd();

// A run that goes on on another thread: this thread stops counting, and
// the thread that takes over the same work (key) goes on with the run.
// Nothing when this thread does not count.
void allocHandOver(const void* key);
// The run handed over with key, if any, counts on this thread from now on.
void allocTakeOver(const void* key);
// The run this thread counts ends here.
void allocRunEnd();

// One step of a console command, with the mode not armed from the
// environment: the n-th allocation this thread makes from the begin on
// fails ("vlexd test: allocation N of step fails"), until the end, which
// says whether it came. Begin answers false (and counts nothing) when the
// mode is armed already.
bool allocStepBegin(long n);
bool allocStepEnd();

// A path that runs on one thread, for the scope's life, unless it is
// handed over first.
class AllocPathScope {
 public:
  explicit AllocPathScope(AllocPath path);
  ~AllocPathScope();
  AllocPathScope(const AllocPathScope&) = delete;
  AllocPathScope& operator=(const AllocPathScope&) = delete;

 private:
  bool counting_;
};
