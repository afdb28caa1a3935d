/*
 * Starts child programs with pipes on their standard streams and reaps them, with or without a
 * table of slots. A table fork reserves a slot, forks with the mutex held, and records the pid
 * before any other thread can look. Only the thread that forked can then find, wait for and free
 * that slot. Both open paths build a ChildPlan before forking, and the child goes straight into
 * runChild. Around these sit the per-thread signal blocking used while waiting, the filter for a
 * caller's environment, and a temporary file for error text. classInit must run before the table
 * is used.
 */
#include "tasking/ipc/SigChildNotify.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"

namespace {

// setContextFromCred reinterprets the group array in place, so the element sizes must agree.
static_assert(sizeof(gid_t) == sizeof(uint32_t), "ext_cred_t groups are handed to setgroups");

int32_t callerId() { return static_cast<int32_t>(::gettid()); }

// A command of 100 characters keeps its first 79. strncpy writes no terminator when it runs out of
// room, so the last byte is set by hand.
void copyCommand(char* dst, const char* text) {
  if (text == nullptr) {
    dst[0] = '\0';
    return;
  }
  strncpy(dst, text, SCN_COMMAND_TEXT - 1);
  dst[SCN_COMMAND_TEXT - 1] = '\0';
}

// What a child does between fork and exec. Everything it needs is built
// before the fork: the child of a threaded process may not allocate.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;  // null: the daemon's environment
  const ext_cred_t* cred;
  int inFd;   // becomes descriptor 0, or -1
  int outFd;  // becomes descriptor 1, or -1
  int errFd = -1;  // becomes descriptor 2, or -1: the daemon's own
};

// Runs between fork and exec, so it makes only plain system calls and leaves through _exit, which
// skips the parent's exit handlers and unflushed stdio buffers. Exit code 127 means the path was
// not found; 1 means any other failure before the program ran.
[[noreturn]] void runChild(const ChildPlan& p) {
  sigset_t none;
  // The signal mask survives exec, so without this the program would start with whatever the
  // forking thread had blocked.
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Both sources move above 2 first, so neither dup2 lands on the other. The
  // pipes are close-on-exec; only the two standard descriptors survive.
  const int in = p.inFd >= 0 ? fcntl(p.inFd, F_DUPFD_CLOEXEC, 3) : -1;
  const int out = p.outFd >= 0 ? fcntl(p.outFd, F_DUPFD_CLOEXEC, 3) : -1;
  const int err = p.errFd >= 0 ? fcntl(p.errFd, F_DUPFD_CLOEXEC, 3) : -1;
  // A result of -1 is an error only where a descriptor was asked for; an unrequested stream keeps
  // the one inherited from the daemon.
  if ((p.inFd >= 0 && in < 0) || (p.outFd >= 0 && out < 0) || (p.errFd >= 0 && err < 0)) _exit(1);
  if (in >= 0 && dup2(in, 0) < 0) _exit(1);
  if (out >= 0 && dup2(out, 1) < 0) _exit(1);
  if (err >= 0 && dup2(err, 2) < 0) _exit(1);
  // Never run the command as root when the switch to the caller failed.
  if (p.cred != nullptr && setContextFromCred(p.cred) != E_OK) _exit(1);
  // Tested after the switch of user, so a path that this user cannot reach also ends in 127.
  if (access(p.path, F_OK) != 0) _exit(127);
  if (p.envp != nullptr)
    execve(p.path, p.argv, p.envp);
  else
    execv(p.path, p.argv);
  _exit(1);
}

// A child whose streams could not be made: nobody else knows its pid.
void abandonChild(SigChildNotify* table, pid_t child) {
  // SIGKILL cannot be caught or ignored, so the wait that follows is bound to end. With a table,
  // the wait also frees the slot.
  kill(child, SIGKILL);
  int status;
  if (table != nullptr) {
    table->waitpid(child, &status);
    return;
  }
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

bool modeIs(const char* mode, const char* want) { return mode != nullptr && strcmp(mode, want) == 0; }

// Shared by the table and plain forms; a null table means a plain fork. The child gets the
// daemon's environment and user. On failure it returns null with errno set and leaves *pid
// untouched.
FILE* openOne(SigChildNotify* table, const char* path, char* const argv[], const char* text,
              const char* mode, pid_t* pid, int errFd = -1) {
  const bool reading = modeIs(mode, "r");
  if (!reading && !modeIs(mode, "w")) {
    errno = EINVAL;
    return nullptr;
  }
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a child that another thread forks at this moment
  // cannot carry an end through its exec and hold back end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const int parentEnd = reading ? fds[0] : fds[1];
  const int childEnd = reading ? fds[1] : fds[0];
  // For "r" the child's end becomes its descriptor 1, for "w" its descriptor 0; the other stream
  // stays inherited.
  const ChildPlan plan{path, argv, nullptr, nullptr, reading ? -1 : childEnd,
                       reading ? childEnd : -1, errFd};

  const pid_t child = table != nullptr ? table->fork(text) : ::fork();
  if (child == 0) runChild(plan);
  // Kept at once, because the close below may change errno.
  const int forkErr = errno;
  // The parent must drop its copy of the child's end: in "r" mode a write end left open here would
  // keep the reader from ever seeing end of file.
  close(childEnd);
  if (child < 0) {
    close(parentEnd);
    errno = forkErr;
    return nullptr;
  }
  FILE* f = fdopen(parentEnd, mode);
  if (f == nullptr) {
    const int e = errno;
    close(parentEnd);
    abandonChild(table, child);
    errno = e;
    return nullptr;
  }
  *pid = child;
  return f;
}

// The shell form's argument vector; the command is one word for "-c".
struct ShellArgv {
  // argv points into this object's own arrays, so the object must outlive the fork, and a copy
  // would still point into the original.
  explicit ShellArgv(const char* command) : argv{argv0, dashC, const_cast<char*>(command), nullptr} {}
  char argv0[4] = "ksh";
  char dashC[3] = "-c";
  char* argv[4];
};

// Waits for exactly this pid and starts again when a signal interrupts the wait. Returns the raw
// status, or -1 when waitpid fails, for instance because the child has already been reaped.
int waitRetrying(pid_t pid) {
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? status : -1;
}

// Entries of a caller's environment handed to a child. The system's scripts
// read these; the locale variables keep messages in the caller's language.
struct PassedName {
  const char* name;
  bool prefix;  // any name that begins with it
};
constexpr PassedName passedNames[] = {
    {"QEMODE", false}, {"HOME", false}, {"USER", false}, {"LOGNAME", false},
    {"LANG", false},   {"LC_", true},   {"TZ", false},
};

constexpr const char* insecureWords[] = {"IFS",     "PWD",      "ENV",      "PATH", "LIBPATH",
                                         "LD_",     "ELF_LD_",  "AOUT_LD_", "_RLD_"};

// While a thread waits for a child, SIGHUP, SIGINT and SIGQUIT are blocked
// in that thread, not ignored for the process: a stop signal that comes
// meanwhile is taken when the window closes, and children that other
// threads fork meanwhile start with the usual actions.
constexpr int serializedSignals[] = {SIGHUP, SIGINT, SIGQUIT};
// Both are per thread, like the signal mask they describe, so they need no lock.
thread_local int sigActionNesting = 0;
thread_local sigset_t sigActionSaved;

void blockSerialized(sigset_t* saved) {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : serializedSignals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, saved);
}

// Unblocks those of the three that were not blocked before; the rest of the
// thread's mask is left as it is now.
void restoreSerialized(const sigset_t* saved) {
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : serializedSignals)
    if (!sigismember(saved, sig)) sigaddset(&unblock, sig);
  // A signal that became pending meanwhile is delivered here. If SIGINT was already blocked before
  // the window, only SIGHUP and SIGQUIT are unblocked.
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

}  // namespace

SigChildNotify SCN;

// Exit 75 gives 8 and death by SIGKILL gives 4. A program that itself exits with 8 or 4 gives the
// same results, so a caller who must tell them apart needs the raw status.
int mapChildStatus(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 75 ? 8 : code;
  }
  if (WIFSIGNALED(status)) return 4;
  return -1;
}

void SigChildNotify::classInit() {
  // The mutex comes first because both condition variables are built on it.
  mutex_ = new (std::nothrow) ThMutex(MutexNameSigChildNotify);
  LOGASSERT(mutex_ != nullptr);
  table_ = new (std::nothrow) SigChildSlot[SCN_MAX_CLIENTS];
  LOGASSERT(table_ != nullptr);
  // The array new leaves the slots uninitialised; addClient takes only slots whose state is
  // SCN_READY.
  for (int i = 0; i < maxClients_; i++) makeReadyM(i);
  clientCond_ = new (std::nothrow) ThCond(mutex_, CondvarNameSigChildClient);
  LOGASSERT(clientCond_ != nullptr);
  tableCond_ = new (std::nothrow) ThCond(mutex_, CondvarNameSigChildTable);
  LOGASSERT(tableCond_ != nullptr);
}

SigChildNotify::~SigChildNotify() {
  // The table is null when classInit never ran, and then there is nothing to release.
  if (table_ == nullptr) return;
  for (int i = 0; i < maxClients_; i++) badSlot(i);
  delete[] table_;
  table_ = nullptr;
  delete clientCond_;
  delete tableCond_;
  delete mutex_;
}

// Called with the class mutex held, except from classInit. Setting SCN_READY puts the slot up for
// reuse, so the old child's result must have been read by then.
void SigChildNotify::makeReadyM(int slot) {
  SigChildSlot& s = table_[slot];
  s.state = SCN_READY;
  s.owner = -1;
  s.child = -1;
  s.rc = -1;
  s.status = -1;
  s.command[0] = '\0';
  s.callback = nullptr;
  s.callbackArg = nullptr;
}

int SigChildNotify::addClient(const char* command) {
  mutex_->acquire();
  for (;;) {
    for (int i = 0; i < maxClients_; i++) {
      SigChildSlot& s = table_[i];
      if (s.state != SCN_READY) continue;
      // Reserved but not started, so findClientM passes over the slot until setClientM records a
      // pid.
      s.state = SCN_RESERVED;
      s.owner = callerId();
      s.child = -1;
      s.rc = -1;
      s.status = -1;
      copyCommand(s.command, command);
      counters.add++;
      TRACE(TRC_TASKING, 4, TRC_SCN_ADD, static_cast<uint32_t>(i), static_cast<uint32_t>(s.owner));
      // Returns from inside the loop with the mutex still held; every caller must go on to
      // setClientM or cancelClientM.
      return i;
    }
    counters.wait4slot++;
    // With all 8 slots taken, a ninth caller waits here until a slot is freed. It then scans again
    // from slot 0, since another thread may have taken the freed slot first.
    tableCond_->wait(0, "waiting for slot");
  }
}

void SigChildNotify::setClientM(int slot, pid_t child, SCNCallback callback, void* argument) {
  SigChildSlot& s = table_[slot];
  s.child = child;
  // Bits accumulate: reserved 2 plus started 4 gives 6, or 14 with a callback. While waited for, 6
  // becomes 22, and once reaped 70.
  s.state |= SCN_STARTED;
  if (callback != nullptr) {
    s.state |= SCN_CALLBACK;
    s.callback = callback;
    s.callbackArg = argument;
    counters.callbacks++;
  }
  counters.set++;
  mutex_->release();
}

// Undoes addClient after a failed fork: frees the slot, wakes a thread waiting for one, and
// releases the mutex.
void SigChildNotify::cancelClientM(int slot) {
  makeReadyM(slot);
  counters.cancel++;
  tableCond_->signal();
  mutex_->release();
}

pid_t SigChildNotify::fork(const char* command) {
  const int slot = addClient(command);
  // The class mutex stays held across the fork, so forks through the table
  // are serialised; the child's copy of it is never used.
  const pid_t pid = ::fork();
  // The child leaves before any bookkeeping; its copy of the mutex is held, so it must not call
  // into the table.
  if (pid == 0) return 0;
  if (pid < 0) {
    // Saved across the cleanup, since callers read errno to learn why the fork failed.
    const int e = errno;
    cancelClientM(slot);
    errno = e;
    return -1;
  }
  setClientM(slot, pid);
  return pid;
}

// Only a started child of the calling thread counts: a reserved slot still
// has child -1, which waitpid would read as "any child".
int SigChildNotify::findClientM(pid_t pid) {
  if (pid <= 0) return -1;
  const int32_t me = callerId();
  for (int i = 0; i < maxClients_; i++) {
    const SigChildSlot& s = table_[i];
    if (s.state == SCN_INVALID || (s.state & SCN_STARTED) == 0) continue;
    if (s.owner == me && s.child == pid) return i;
  }
  return -1;
}

// Returns the slot number, not the child's result, or -1 with *rc and *status untouched when the
// calling thread has no such child. The slot stays occupied until removeClient.
int SigChildNotify::waitClient(pid_t pid, int* rc, int* status) {
  mutex_->acquire();
  const int slot = findClientM(pid);
  if (slot < 0) {
    mutex_->release();
    TRACE(TRC_TASKING, 2, TRC_SCN_NOT_FOUND, static_cast<uint32_t>(pid));
    return -1;
  }
  counters.wait++;
  // A child can be reaped only once; a repeated call takes the result stored in the slot instead
  // of waiting again.
  if ((table_[slot].state & SCN_REAPED) == 0) waitClientThreadM(slot);
  *rc = table_[slot].rc;
  *status = table_[slot].status;
  mutex_->release();
  return slot;
}

void SigChildNotify::waitClientThreadM(int slot) {
  SigChildSlot& s = table_[slot];
  const pid_t child = s.child;
  s.state |= SCN_WAITING;
  counters.wait4sig++;
  // Other threads can fork and reap while this one blocks. The slot cannot be reused meanwhile,
  // because removeClient finds it only for its owner, which is the thread waiting here.
  mutex_->release();
  const int status = waitRetrying(child);
  mutex_->acquire();
  s.state = (s.state & ~SCN_WAITING) | SCN_REAPED;
  s.status = status;
  // A failed wait leaves both values at -1 and still marks the slot reaped, so it is not waited
  // for again.
  s.rc = status == -1 ? -1 : mapChildStatus(status);
  TRACE(TRC_TASKING, 4, TRC_SCN_REAPED, static_cast<uint32_t>(child), static_cast<uint32_t>(s.rc));
}

int SigChildNotify::removeClient(pid_t pid) {
  mutex_->acquire();
  const int slot = findClientM(pid);
  if (slot >= 0) {
    makeReadyM(slot);
    counters.remove++;
    tableCond_->signal();
  }
  mutex_->release();
  return slot;
}

// Waits and frees the slot in one call. The return value only says whether the slot was found; if
// the kernel's wait failed, the pid is still returned and *status is -1.
pid_t SigChildNotify::waitpid(pid_t pid, int* status) {
  int rc;
  int raw;
  const int slot = waitClient(pid, &rc, &raw);
  *status = slot < 0 ? -1 : raw;
  const int removed = removeClient(pid);
  return slot < 0 || removed < 0 ? -1 : pid;
}

void SigChildNotify::badSlot(int slot) {
  SigChildSlot& s = table_[slot];
  // Neither addClient nor findClientM accepts this state, so the slot is out of use for good.
  s.state = SCN_INVALID;
  s.owner = s.child = s.rc = s.status = -1;
  s.command[0] = '\0';
  s.callback = nullptr;
  s.callbackArg = nullptr;
}

int SigChildNotify::waitingForSlot() {
  ThMutexHolder h(mutex_);
  return tableCond_->waitCount;
}

void SigChildNotify::dump() {
  dprintf("\n    SigChildNotify: 0x%lX TableP 0x%lX maxClients %d\n",
          reinterpret_cast<unsigned long>(this), reinterpret_cast<unsigned long>(table_),
          maxClients_);
  // Before classInit the mutex is null as well, so this return must come before the lock.
  if (table_ == nullptr) return;
  ThMutexHolder h(mutex_);
  dprintf("      clientCondP 0x%lX waiters %d tableCondP 0x%lX waiters %d\n",
          reinterpret_cast<unsigned long>(clientCond_), clientCond_->waitCount,
          reinterpret_cast<unsigned long>(tableCond_), tableCond_->waitCount);
  const Counters& c = counters;
  dprintf("      add %d cancel %d set %d wait %d signal %d remove %d\n", c.add, c.cancel, c.set,
          c.wait, c.signal, c.remove);
  dprintf("      callbacks (%d/%d) wait4slot %d wait4sig %d sig4wait %d sigUnknown %d\n",
          c.callbacks, c.callbacksDone, c.wait4slot, c.wait4sig, c.sig4wait, c.sigUnknown);
  for (int i = 0; i < maxClients_; i++) {
    const SigChildSlot& s = table_[i];
    if (s.state == SCN_READY) continue;
    dprintf("      [%d]: state 0x%X pid %d child %d rc %d rtnP 0x%lX\n", i, s.state, s.owner,
            s.child, s.rc, reinterpret_cast<unsigned long>(s.callback));
    dprintf("           %s\n", s.command[0] != '\0' ? s.command : "(unknown)");
  }
}

FILE* SigChildNotify::pipeOpen(const char* command, const char* mode, pid_t* pid) {
  ShellArgv a(command);
  return openOne(this, sysPaths().shell.c_str(), a.argv, command, mode, pid);
}

FILE* SigChildNotify::pipeOpenArgv(char* const argv[], const char* mode, pid_t* pid, int errFd) {
  if (argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return openOne(this, argv[0], argv, argv[0], mode, pid, errFd);
}

// Gives the mapped code, unlike the plain pipeClose: a child that exits with 3 yields 3 here and
// the raw status 768 there.
int SigChildNotify::pipeClose(FILE* stream, pid_t pid) {
  // Closed before the wait: a child that reads its input to the end would otherwise never finish,
  // and the wait would hang.
  if (stream != nullptr) fclose(stream);
  if (pid <= 0) return -1;
  SigActionSerialize_Save();
  int rc;
  int status;
  const int slot = waitClient(pid, &rc, &status);
  const int removed = removeClient(pid);
  SigActionSerialize_Restore();
  return slot < 0 || removed < 0 ? -1 : rc;
}

Errno SigChildNotify::dualPipeOpen(const char* command, FILE** readStream, FILE** writeStream,
                                   pid_t* pid, const char* env, int envSize,
                                   const ext_cred_t* cred) {
  ShellArgv a(command);
  return dualOpen(sysPaths().shell.c_str(), a.argv, command, readStream, writeStream, pid, env,
                  envSize, cred);
}

Errno SigChildNotify::dualPipeOpenArgv(char* const argv[], FILE** readStream, FILE** writeStream,
                                       pid_t* pid, const char* env, int envSize,
                                       const ext_cred_t* cred, bool errToOut) {
  if (argv == nullptr || argv[0] == nullptr) return E_INVAL;
  return dualOpen(argv[0], argv, argv[0], readStream, writeStream, pid, env, envSize, cred,
                  errToOut);
}

// On success the caller owns both streams and must reap the pid from this same thread. On failure
// no child is left, and no descriptor or memory made here stays behind.
Errno SigChildNotify::dualOpen(const char* path, char* const argv[], const char* text,
                               FILE** readStream, FILE** writeStream, pid_t* pid, const char* env,
                               int envSize, const ext_cred_t* cred, bool errToOut) {
  ext_cred_t credCopy;
  const ext_cred_t* credP = nullptr;
  if (cred != nullptr) {
    credCopy = *cred;
    credP = &credCopy;
  }
  char* envCopy = nullptr;
  char** envp = nullptr;
  // A null env lets the child inherit the daemon's environment. A block of size 0 is different: it
  // yields an array holding just the final null, so the child starts with an empty environment.
  if (env != nullptr) {
    if (envSize < 0) return E_INVAL;
    envCopy = static_cast<char*>(malloc(static_cast<size_t>(envSize) + 1));
    if (envCopy == nullptr) return E_NOMEM;
    memcpy(envCopy, env, static_cast<size_t>(envSize));
    envCopy[envSize] = '\0';
    // The array points into envCopy, so both must live until the fork and are freed together.
    envp = parseEnviron(envCopy, envSize);
    if (envp == nullptr) {
      free(envCopy);
      return E_NOMEM;
    }
  }

  *readStream = nullptr;
  *writeStream = nullptr;
  int out[2];  // the child's standard output
  int in[2];   // the child's standard input
  Errno rc = E_OK;
  if (pipe2(out, O_CLOEXEC) != 0) {
    rc = errno;
  } else if (pipe2(in, O_CLOEXEC) != 0) {
    rc = errno;
    close(out[0]);
    close(out[1]);
  }
  if (rc != E_OK) {
    free(envp);
    free(envCopy);
    return rc;
  }

  // With errToOut, descriptors 1 and 2 share one pipe, so output and error text arrive in the
  // order written.
  const ChildPlan plan{path, argv, envp, credP, in[0], out[1], errToOut ? out[1] : -1};
  const pid_t child = fork(text);
  if (child == 0) runChild(plan);
  if (child < 0) {
    rc = errno;
    close(out[0]);
    close(in[1]);
  } else {
    FILE* r = fdopen(out[0], "r");
    FILE* w = r != nullptr ? fdopen(in[1], "w") : nullptr;
    if (r == nullptr || w == nullptr) {
      // Taken before the cleanup calls can change errno. The write stream is tried only if the
      // read stream was made, so this is the first failure's error.
      rc = errno;
      if (r != nullptr)
        fclose(r);
      else
        close(out[0]);
      // The write stream is null on either path here, so the bare descriptor is still ours to
      // close.
      close(in[1]);
      abandonChild(this, child);
    } else {
      *readStream = r;
      *writeStream = w;
      *pid = child;
    }
  }
  // Closed on success and failure alike. Keeping out[1] open would stop the read stream from ever
  // reaching end of file.
  close(in[0]);
  close(out[1]);
  free(envp);
  free(envCopy);
  return rc;
}

void SigActionSerialize_Init() { sigActionNesting = 0; }

void SigActionSerialize_Save() {
  // Only the outermost call saves the mask. A nested one would record the three signals as already
  // blocked, and they would then stay blocked after the last restore.
  if (sigActionNesting++ == 0) blockSerialized(&sigActionSaved);
}

void SigActionSerialize_Restore() {
  // A restore without a matching save is ignored, so the count cannot go below zero.
  if (sigActionNesting <= 0) return;
  if (--sigActionNesting == 0) restoreSerialized(&sigActionSaved);
}

// Compares beginnings, not whole names: "LD_PRELOAD=x" matches through "LD_", and "PATHX=1"
// matches through "PATH".
bool isInsecureEnv(const char* entry) {
  for (const char* w : insecureWords)
    if (strncmp(entry, w, strlen(w)) == 0) return true;
  return false;
}

// "LC_ALL=C" passes because its name is longer than the prefix "LC_", while "LC_=C" does not.
// "HOMEDIR=/x" fails because HOME must match in full. An entry with no "=" or an empty name is
// refused.
bool isPassedEnv(const char* entry) {
  const char* eq = strchr(entry, '=');
  if (eq == nullptr || eq == entry || isInsecureEnv(entry)) return false;
  const size_t nameLen = static_cast<size_t>(eq - entry);
  for (const PassedName& p : passedNames) {
    const size_t len = strlen(p.name);
    if (p.prefix ? nameLen > len && strncmp(entry, p.name, len) == 0
                 : nameLen == len && strncmp(entry, p.name, len) == 0)
      return true;
  }
  return false;
}

char** parseEnviron(const char* block, int size) {
  if (block == nullptr || size < 0) return nullptr;
  // The first pass counts refused and empty entries too, so the array may be larger than needed
  // but never too small. For "HOME=/r" and "PATH=/b", each with its NUL, size is 16: two entries,
  // room for three pointers, and the result is HOME, then null.
  int entries = 0;
  for (int off = 0; off < size;) {
    const size_t len = strnlen(block + off, static_cast<size_t>(size - off));
    entries++;
    off += static_cast<int>(len) + 1;
  }
  char** out = static_cast<char**>(malloc((static_cast<size_t>(entries) + 1) * sizeof(char*)));
  if (out == nullptr) return nullptr;
  int n = 0;
  for (int off = 0; off < size;) {
    const char* e = block + off;
    const size_t len = strnlen(e, static_cast<size_t>(size - off));
    // An entry that runs to the end of the block without its NUL is dropped.
    if (static_cast<int>(len) < size - off && len > 0 && isPassedEnv(e))
      out[n++] = const_cast<char*>(e);
    off += static_cast<int>(len) + 1;
  }
  out[n] = nullptr;
  return out;
}

Errno setContextFromCred(const ext_cred_t* cred) {
  // Keeps setgroups from reading past the end of the groups array.
  if (cred->ngroups > EXT_CRED_MAX_GROUPS) return E_INVAL;
  if (setgroups(cred->ngroups, reinterpret_cast<const gid_t*>(cred->groups)) != 0) return errno;
  if (setgid(cred->gid) != 0) return errno;
  // The user goes last: once root is given up, the process may no longer change its groups.
  if (setuid(cred->uid) != 0) return errno;
  return E_OK;
}

void (*PipeErrorFile::connectionPrinter)(int commandSocket, const char* line) = nullptr;

PipeErrorFile::~PipeErrorFile() { forget(); }

// fd_ at 0 or above means that the file exists and path_ names it. Resetting both makes a second
// call harmless.
void PipeErrorFile::forget() {
  if (fd_ < 0) return;
  close(fd_);
  unlink(path_);
  fd_ = -1;
  path_[0] = '\0';
}

// Drops any earlier file first. The returned name points into this object and holds until
// showErrors, another createFile or the destructor removes the file.
const char* PipeErrorFile::createFile(const char* programName) {
  forget();
  const std::string tmpl = sysPaths().tmp("qecommon.XXXXXX");
  if (tmpl.size() >= sizeof(path_)) {
    consprintf(stderr, "%s was unable to create temporary file: %s\n", programName,
               strerror(ENAMETOOLONG));
    return nullptr;
  }
  memcpy(path_, tmpl.c_str(), tmpl.size() + 1);
  // Replaces the X characters in path_ itself, so path_ now holds the real name.
  fd_ = mkostemp(path_, O_CLOEXEC);
  if (fd_ < 0) {
    consprintf(stderr, "%s was unable to create temporary file: %s\n", programName,
               strerror(errno));
    path_[0] = '\0';
    return nullptr;
  }
  return path_;
}

void PipeErrorFile::showErrors(int commandSocket) {
  if (fd_ < 0) return;
  // A fresh open reads from the start with its own file position, whatever the position of fd_.
  const int readFd = open(path_, O_RDONLY | O_CLOEXEC);
  FILE* f = readFd >= 0 ? fdopen(readFd, "r") : nullptr;
  if (f == nullptr && readFd >= 0) close(readFd);
  if (f != nullptr) {
    char line[1024];
    // A line longer than 1023 characters comes out in several pieces.
    while (fgets(line, sizeof(line), f) != nullptr) {
      consprintf(stdout, "%s", line);
      if (connectionPrinter != nullptr) connectionPrinter(commandSocket, line);
    }
    fclose(f);
  }
  // The file is removed even if it could not be opened, so its text can be shown only once.
  forget();
}

// Takes no slot, so the limit of 8 children does not apply and no owner is recorded.
FILE* pipeOpen(const char* command, const char* mode, pid_t* pid) {
  ShellArgv a(command);
  return openOne(nullptr, sysPaths().shell.c_str(), a.argv, command, mode, pid);
}

FILE* pipeOpenArgv(char* const argv[], const char* mode, pid_t* pid) {
  if (argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return openOne(nullptr, argv[0], argv, argv[0], mode, pid);
}

int pipeClose(FILE* stream, pid_t pid) {
  if (stream != nullptr) fclose(stream);
  // waitpid would read 0 or -1 as "any child", another thread's included.
  if (pid <= 0) return -1;
  SigActionSerialize_Save();
  const int status = waitRetrying(pid);
  SigActionSerialize_Restore();
  return status;
}

// Still blocks until the child ends. It keeps the earlier mask in a local variable, so the nesting
// count of SigActionSerialize_Save is not touched.
int pipeClose_Async(FILE* stream, pid_t pid) {
  if (stream != nullptr) fclose(stream);
  if (pid <= 0) return -1;
  sigset_t saved;
  blockSerialized(&saved);
  const int status = waitRetrying(pid);
  restoreSerialized(&saved);
  return status;
}

// Prints to the console only and leaves the file in place.
Errno pipeShowErrors(const char* path) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) return errno;
  char line[1024];
  while (fgets(line, sizeof(line), f) != nullptr) consprintf(stdout, "%s", line);
  fclose(f);
  return E_OK;
}
