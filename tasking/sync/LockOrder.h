#pragma once
// The order in which a layer's mutexes are taken, checked in debug builds.
//
// Every layer states its order once, as the ranks of its RankedMutex members
// in the daemon's one table (tasking/sync/LockRanks.h): a thread may take a
// ranked mutex while it holds ranked mutexes of lower ranks only. A debug
// build (NDEBUG unset, as in the sanitizer builds) keeps each thread's
// ranked mutexes and fails an assertion naming both mutexes when one is
// taken while one of a higher rank is held. A release build checks nothing:
// a RankedMutex is then exactly a StaticThMutex.
//
// Mutexes of equal rank (the same member of two objects) may be held
// together; their owner orders them. tryAcquire never waits, so it is
// recorded but not checked. A condition wait keeps its mutex counted as
// held: the thread takes nothing while it sleeps. Only the thread that
// holds a ranked mutex releases it. The kernel side's threads are checked
// as the daemon's are, in their own process.

#include <mutex>

#include "tasking/sync/ThMutex.h"

#ifdef NDEBUG
constexpr bool lockOrderChecked = false;
#else
constexpr bool lockOrderChecked = true;
#endif

// The calling thread is about to take a mutex of rank `rank`, named `name`
// in the messages; asserts when it holds a ranked mutex of a higher rank.
void lockOrderTaking(int rank, const char* name);
// The calling thread holds m now.
void lockOrderTaken(int rank, const void* m, const char* name);
// The calling thread gives m up; asserts when it does not hold it (a
// second release, or one for another thread).
void lockOrderGiving(const void* m, const char* name);

template <int Rank>
class RankedMutex : public StaticThMutex {
 public:
  static constexpr int lockRank = Rank;

  // Static storage, named later by init(); a member or an object of the
  // shared segment is named where it is built, as a ThMutex is.
  RankedMutex() = default;
  explicit RankedMutex(MutexName n) { init(n); }

  void acquire() {
    if constexpr (lockOrderChecked) lockOrderTaking(Rank, text());
    StaticThMutex::acquire();
    if constexpr (lockOrderChecked) lockOrderTaken(Rank, this, text());
  }
  // The form of code shared with the module: held only when it returns 0.
  Errno kAcquire() {
    if constexpr (lockOrderChecked) lockOrderTaking(Rank, text());
    const Errno rc = StaticThMutex::kAcquire();
    if constexpr (lockOrderChecked)
      if (rc == E_OK) lockOrderTaken(Rank, this, text());
    return rc;
  }
  int tryAcquire() {
    const int got = StaticThMutex::tryAcquire();
    if constexpr (lockOrderChecked)
      if (got) lockOrderTaken(Rank, this, text());
    return got;
  }
  void release() {
    if constexpr (lockOrderChecked) lockOrderGiving(this, text());
    StaticThMutex::release();
  }

 private:
  const char* text() const { return mutexNameText(name); }
};

// A ranked std::mutex, for the mutexes that must work where the daemon's
// mutex cannot: in static storage used before the shared segment exists,
// in processes without one, or on threads outside the thread system. A
// BasicLockable (std::lock_guard, std::unique_lock, condition_variable_any),
// checked as a RankedMutex is; `name` is what the checker's messages say.
template <int Rank>
class RankedStdMutex {
 public:
  static constexpr int lockRank = Rank;

  explicit constexpr RankedStdMutex(const char* name) : name_(name) {}
  RankedStdMutex(const RankedStdMutex&) = delete;
  RankedStdMutex& operator=(const RankedStdMutex&) = delete;

  void lock() {
    if constexpr (lockOrderChecked) lockOrderTaking(Rank, name_);
    m_.lock();
    if constexpr (lockOrderChecked) lockOrderTaken(Rank, this, name_);
  }
  bool try_lock() {
    const bool got = m_.try_lock();
    if constexpr (lockOrderChecked)
      if (got) lockOrderTaken(Rank, this, name_);
    return got;
  }
  void unlock() {
    if constexpr (lockOrderChecked) lockOrderGiving(this, name_);
    m_.unlock();
  }

 private:
  std::mutex m_;
  const char* name_;
};
