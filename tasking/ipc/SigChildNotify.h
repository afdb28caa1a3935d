#pragma once
// Children of the daemon: the table through which a daemon thread forks a
// child and later reaps it itself (SIGCHLD stays blocked everywhere, so a
// child is reaped only by an explicit wait of the thread that started it),
// and the pipe helpers built on it. The shell forms run a command line under
// the system shell; the argv forms run one program with its arguments as
// given, so that no data a caller passes is ever parsed by a shell.
//
// Lock order: the class mutex alone; it is released while a thread blocks
// for its child.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

// Slot state bits.
enum : uint32_t {
  SCN_READY = 1,
  SCN_RESERVED = 2,
  SCN_STARTED = 4,
  SCN_CALLBACK = 8,
  SCN_WAITING = 16,
  SCN_REAPED = 64,
  SCN_INVALID = 0xFFFFFF80,
};

constexpr int SCN_MAX_CLIENTS = 8;
// The dump's description of a child; longer commands are cut.
constexpr int SCN_COMMAND_TEXT = 80;

using SCNCallback = void (*)(void* argument);

struct SigChildSlot {
  uint32_t state;
  int32_t owner;    // kernel thread id of the thread that reserved the slot
  int32_t child;    // -1 until started
  int32_t rc;       // mapped return code, -1 when not available
  int32_t status;   // raw wait status, -1 when not available
  // A copy: the caller's text may be gone long before the slot is.
  char command[SCN_COMMAND_TEXT];
  SCNCallback callback;
  void* callbackArg;
};

// A normal exit gives its code (75 reported as 8); death by a signal 4.
int mapChildStatus(int status);

class SigChildNotify {
 public:
  SigChildNotify() = default;
  ~SigChildNotify();
  SigChildNotify(const SigChildNotify&) = delete;
  SigChildNotify& operator=(const SigChildNotify&) = delete;

  void classInit();

  // Returns with the class mutex held; setClientM or cancelClientM releases it.
  int addClient(const char* command);
  void setClientM(int slot, pid_t child, SCNCallback callback = nullptr, void* argument = nullptr);
  void cancelClientM(int slot);

  // 0 in the child (which must exec or _exit), the child's pid in the
  // parent, negative (errno set) when the fork failed.
  pid_t fork(const char* command);

  int waitClient(pid_t pid, int* rc, int* status);
  // The caller holds the class mutex; it is released across the wait.
  void waitClientThreadM(int slot);
  int removeClient(pid_t pid);
  pid_t waitpid(pid_t pid, int* status);

  void badSlot(int slot);
  void dump();

  // Mode "r" reads the child's standard output, "w" writes its input.
  FILE* pipeOpen(const char* command, const char* mode, pid_t* pid);
  // errFd, when not -1, becomes the child's standard error.
  FILE* pipeOpenArgv(char* const argv[], const char* mode, pid_t* pid, int errFd = -1);
  // The mapped return code, or -1.
  int pipeClose(FILE* stream, pid_t pid);
  // env: a block of NUL-terminated entries of envSize bytes, or null for the
  // daemon's own environment; cred: run as that user, or null.
  Errno dualPipeOpen(const char* command, FILE** readStream, FILE** writeStream, pid_t* pid,
                     const char* env, int envSize, const ext_cred_t* cred);
  // errToOut: the child's standard error goes to the read stream too.
  Errno dualPipeOpenArgv(char* const argv[], FILE** readStream, FILE** writeStream, pid_t* pid,
                         const char* env, int envSize, const ext_cred_t* cred,
                         bool errToOut = false);

  // For the tests and the dumps.
  const SigChildSlot* tableP() const { return table_; }
  int waitingForSlot();

  struct Counters {
    int add, cancel, set, wait, signal, remove, callbacks, callbacksDone, wait4slot, wait4sig,
        sig4wait, sigUnknown;
  };
  Counters counters{};

 private:
  int findClientM(pid_t pid);
  void makeReadyM(int slot);
  Errno dualOpen(const char* path, char* const argv[], const char* text, FILE** readStream,
                 FILE** writeStream, pid_t* pid, const char* env, int envSize,
                 const ext_cred_t* cred, bool errToOut = false);

  int maxClients_ = SCN_MAX_CLIENTS;
  ThMutex* mutex_ = nullptr;
  ThCond* clientCond_ = nullptr;
  ThCond* tableCond_ = nullptr;
  SigChildSlot* table_ = nullptr;
};

extern SigChildNotify SCN;

// SIGHUP, SIGINT and SIGQUIT blocked in the calling thread around its waits
// for children, nested; the process's actions stay as they are.
void SigActionSerialize_Init();
void SigActionSerialize_Save();
void SigActionSerialize_Restore();

// Whether an entry ("NAME=value") begins with one of the words that let an
// environment change what a shell or the loader does.
bool isInsecureEnv(const char* entry);
// Whether a child may be handed the entry from a caller's environment: the
// names the system's scripts read, and nothing isInsecureEnv refuses.
bool isPassedEnv(const char* entry);
// The entries of a block that pass, as a null-terminated array pointing into
// the block (free() the array alone); null when memory is short.
char** parseEnviron(const char* block, int size);
// In a child: groups, then group, then user; any failure is returned, and
// the child must then not run the command.
Errno setContextFromCred(const ext_cred_t* cred);

// A temporary file that takes a helper's standard error.
class PipeErrorFile {
 public:
  PipeErrorFile() = default;
  ~PipeErrorFile();
  PipeErrorFile(const PipeErrorFile&) = delete;
  PipeErrorFile& operator=(const PipeErrorFile&) = delete;

  const char* createFile(const char* programName);
  void showErrors(int commandSocket);
  const char* path() const { return fd_ >= 0 ? path_ : nullptr; }

  // Sends one line to a command's connection; the command output sets it.
  static void (*connectionPrinter)(int commandSocket, const char* line);

 private:
  void forget();
  int fd_ = -1;
  char path_[4096] = {};
};

// Without the table: a plain fork; the caller reaps with pipeClose.
FILE* pipeOpen(const char* command, const char* mode, pid_t* pid);
FILE* pipeOpenArgv(char* const argv[], const char* mode, pid_t* pid);
// The raw wait status, or -1.
int pipeClose(FILE* stream, pid_t pid);
int pipeClose_Async(FILE* stream, pid_t pid);
Errno pipeShowErrors(const char* path);
