/*
 * Runs console lines, either one line joined from the program's arguments or a prompt loop over
 * standard input. runLine splits a line into a word and one argument string, finds the word in
 * commandTable, checks the row's flags against callerUid, attaches to the daemon if the row asks
 * for it, runs the handler and detaches. Some handlers read or write the shared segment directly
 * through seg(); others hand the line to the daemon with command14. The status of a line becomes
 * the program's exit status only in the one-line form. vlexadmMain sets callerUid and progName
 * before any line runs.
 */
#include "cfgmgr/vlexadm/VlexAdm.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cfgmgr/cmdclient/ClientAttach.h"
#include "cfgmgr/cmdclient/CmdClient.h"
#include "cfgmgr/cmdproto/CmdCodes.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/MemoryDump.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "classes/basic/TraceCommand.h"
#include "tasking/linux/VfsStats.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/SharedSegment.h"
#include "vlexd/Cleanup.h"

namespace {

constexpr int LineMax = 1023;
constexpr int WordMax = 267;
constexpr int ShutdownWaits = 60;
constexpr int ExitInterrupted = 2;
// Exit statuses of a line given on the command line.
constexpr int ExitBadLine = 22;      // a word or argument the console does not take
constexpr int ExitNotAuthorized = 1;
constexpr int ExitNoDaemon = 127;

// Row flags.
constexpr unsigned NeedsAttach = 1;
constexpr unsigned RootOnly = 2;

// The real user id, read once at the start; runLine decides by it and help chooses its text by it.
uid_t callerUid = 0;
const char* progName = "vlexadm";

// A handler's result is the line's exit status: 0 when it did its work.
struct Row {
  const char* word;
  int (*run)(const char* word, const char* arg);
  unsigned flags;
};

// Meant for use while attached: rows that reach it through their handler carry NeedsAttach, except
// shutdownCmd, which attaches for itself.
Shared* seg() { return SharedSegmentBase; }

// A fresh dialogue per command; the dialogue reports its failures, and
// the daemon's result (22 for a line it does not take) is the status.
int command14(const char* word, const char* arg) {
  CmdClient client;
  // The argument string travels as one element, blanks included: "dump alloc all" is sent as
  // "dump" and "alloc all".
  char* argv[] = {const_cast<char*>(word), const_cast<char*>(arg)};
  return cmdExitStatus(runCommand(&client, CmdCodeDebug, "", 2, argv, nullptr));
}
int forward(const char* word, const char* arg) { return command14(word, arg); }

// Never returns, so the detach at the end of runLine is not reached.
[[noreturn]] int quit(const char*, const char*) {
  CleanupVorleNLS();
  exit(0);
}

void printHelpLine(const char* syntax, const char* text) { printf("%-20s%s\n", syntax, text); }

// The trace classes, then "or all", wrapped at 80 columns.
void printTraceClasses() {
  // Starting at 80 makes the first item wrap, which puts it on a new line under the help text.
  int column = 80;
  bool first = true;
  auto item = [&](const char* text) {
    const char* sep = first ? "" : ",";
    const int sepLen = static_cast<int>(strlen(sep));
    const int len = static_cast<int>(strlen(text));
    // The separator counts twice, once before the item and once for the comma that may follow it.
    // After a first item of 5 letters column is 27; a second of 4 gives 2 + 27 + 4 + 1 = 34 and
    // stays on the line.
    if (2 * sepLen + column + len + 1 >= 80) {
      printf("%s\n%22s%s", sep, "", text);
      column = 22 + len;
    } else {
      printf("%s %s", sep, text);
      // The extra 1 is the blank printed after the separator.
      column += len + sepLen + 1;
    }
    first = false;
  };
  // The table may end early with a null name, so both limits are tested.
  for (int c = 0; c < TRC_NCLASSES && TraceNamesP[c].name != nullptr; c++) item(TraceNamesP[c].name);
  item("or all\n");
}

int help(const char*, const char*) {
  printf("Commands:\n");
  printHelpLine("dump what", "Dump data structures and statistics, where 'what' can be:");
  printf("%20s%s\n", "",
         "addr, alloc, alloc all, allocmgr, brt, buffers, cfgmgr, condvar, config, DACspy,");
  printf("%20s%s\n", "",
         "dealloc, disk, domains, dmapi, eventsExporter, files, fs, fsck, ialloc, ialloc all,");
  printf("%20s%s\n", "",
         "indblocks, instances, iocounters, kthread, llfile, lock, log, lstat, malloc, mb,");
  printf("%20s%s\n", "",
         "mmap, mutex, perfmon, pg, pgalloc, quorumState, reclock, reclockSleepers, res,");
  printf("%20s%s\n", "",
         "pyxolon, stripe, sxlock, quota, thread, thread all, threadstacks, threadstats,");
  printf("%20s%s\n", "", "zvcomm, tokenmgr, updatelogger, version, vfstats, waiters, or all");
  printHelpLine("saferdump what", "Like the dump command but with safety locks. (Might hang)");
  printHelpLine("eventsExporter", "Control event exporter");
  printHelpLine("showCfgValue parm", "Show the value of the requested parameter");
  printHelpLine("showtrace", "Show current trace levels and trace flag settings");
  printHelpLine("showprocs", "Display the process table");
  printHelpLine("vfsstats [keyword]", "Display vfs statistics.  Keywords are enable, disable,");
  printHelpLine("", "reset, show");
  // This only leaves the text out for other users; the refusal itself is in runLine.
  if (callerUid == 0) {
    printf("\ntrace class n       Set level for given trace class to n, where \"class\" can be:");
    printTraceClasses();
    printHelpLine("shutdown -or- sd", "Shutdown the system");
    printHelpLine("cleanup", "Clean up the shared segment, etc.");
    printHelpLine("quorum reset or n", "Set quorum to value n or reset");
    printHelpLine("tokenmgr", "Token manager command");
    printHelpLine("dumpmem addr [len] [width]",
                  "Dump memory at address addr (hex) for length len (decimal)");
    printHelpLine("", "using given word width");
    printHelpLine("test what", "Invoke test routine in vlexd.  The \"what\" string is");
    printHelpLine("", "interpreted by the daemon");
    printHelpLine("errlog on/off", "Activate or deactivate error logging");
    printHelpLine("errlog query", "Display error logging info");
    printHelpLine("quiesce", "Disable new sessions");
    printHelpLine("resume", "Enable new sessions");
    printHelpLine("nomessages", "Accept no session messages at all");
    printHelpLine("resume thread", "Resume the thread with the given address");
    printHelpLine("signalcond cond", "Signal the condition variable with the given address");
    printHelpLine("ActivateSingleNode",
                  "Activate thread waiting for ACTIVE state. (This works only in SINGLENODE state");
    printHelpLine("sleep n.m", "Sleep for requested number of seconds (floating point");
    printHelpLine("", "number, so fractional seconds are allowed.)  Sleeps the");
    printHelpLine("", "vlexadm command parser, not the daemon.");
  }
  printf("\nexit, quit -or- q   Terminate this program\n");
  return 0;
}

int vfsstats(const char*, const char* arg) {
  unsigned bits = 0;
  bool all = false;
  // strtok_r writes into the text it splits, so it works on a copy.
  std::string text(arg);
  for (char* save = nullptr, *w = strtok_r(text.data(), " \t\n", &save); w != nullptr;
       w = strtok_r(nullptr, " \t\n", &save)) {
    // Keywords add up: "reset show" gives 4 | 8 = 12. An unknown one returns before the kernel
    // call, so nothing of the line takes effect.
    if (strcmp(w, "enable") == 0) bits |= 1;
    else if (strcmp(w, "disable") == 0) bits |= 2;
    else if (strcmp(w, "reset") == 0) bits |= 4;
    else if (strcmp(w, "show") == 0) bits |= 8;
    else if (strcmp(w, "all") == 0) all = true;
    else {
      fprintf(stderr, "unknown keyword \"%s\" for vfsstats command\n", w);
      fprintf(stderr, "valid keywords are: enable disable reset show\n");
      return ExitBadLine;
    }
  }
  // An empty argument, or "all" alone, means show.
  if (bits == 0) bits = 8;
  uint8_t buf[VfsStatRecordBytes] = {};
  if (int rc = kxVFSStatCtl(bits, reinterpret_cast<uint64_t>(buf), VfsStatRecordBytes); rc != 0) {
    fprintf(stderr, "kxVFSStatCtl call returned error %d\n", rc);
    return cmdExitStatus(rc);
  }
  // Without the show bit the call is made for its effect and nothing is printed.
  if (bits & 8) printVfsStats(buf, all, printf);
  return 0;
}

int showtrace(const char*, const char*) {
  printf("Current trace levels:\n");
  // Ends at the first null name, as printTraceClasses does.
  for (int c = 0; c < TRC_NCLASSES && TraceNamesP[c].name != nullptr; c++)
    printf("%12s : %2d   (%s)\n", TraceNamesP[c].name, TraceFlagsP[c], TraceNamesP[c].description);
  return 0;
}

int showprocs(const char*, const char*) {
  const Shared* s = seg();
  printf("Daemon process %s pinned\n\n", s->pinState == -1 ? "is not" : "should be");
  printf("PID  Name              Pin  Stack(KB) Data(KB)\n");
  // Only a positive number is a process to list; shutdownCmd treats the field the same way.
  if (s->daemonPid > 0) {
    char pin[8];
    const int code = s->pinCode;
    if (code == 0) strcpy(pin, "T");
    else if (code == 1) strcpy(pin, "P");
    else if (code == -1) strcpy(pin, "U");
    else snprintf(pin, sizeof pin, "%2d", code);
    // The precision cuts a longer program name to 16 characters, which keeps the columns in line.
    printf("%6d  %-16.16s   %-2s   %6d  %6d\n", s->daemonPid, s->errLog.programName, pin,
           s->pinStackKB, s->pinDataKB);
  }
  if (s->helperPid > 0) printf("%6d  %-16s\n", s->helperPid, "watchdog");
  printf("\nKernel count of shared segment maps %d\n", kxGetMapCount());
  return 0;
}

int showCfgValue(const char* word, const char* arg) {
  const Shared* s = seg();
  // runLine passes an empty string, not a null pointer, when the line has no argument.
  if (arg[0] == '\0') {
    fprintf(stderr, "missing parameter \n");
    return ExitBadLine;
  }
  // These few values are read straight from the segment; any other name goes to the daemon in a
  // dialogue.
  if (strcmp(arg, "maxblocksize") == 0) printf("%d\n", s->maxBlockSize);
  else if (strcmp(arg, "configDir") == 0) printf("%s\n", s->configDirP ? s->configDirP : "");
  else if (strcmp(arg, "pinmaster") == 0) printf("%d %d\n", s->pinDataKB, s->pinStackKB);
  else if (strcmp(arg, "watchdogtimeout") == 0) printf("%d\n", s->watchdogTimeout);
  else if (strcmp(arg, "dmapiEnable") == 0) printf("%d\n", s->EnableDmapi);
  else return command14(word, arg);
  return 0;
}

int trace(const char*, const char* arg) {
  traceCommand(arg);
  return 0;
}

// The word lies in memory shared with the daemon, hence the atomic store. It is relaxed, so it
// orders no other memory. The callers write 2 for quiesce, 0 for nomessages and 1 for resume.
void setAccepting(int value) { __atomic_store_n(&seg()->acceptingRequests, value, __ATOMIC_RELAXED); }
int quiesce(const char*, const char*) {
  setAccepting(2);
  return 0;
}
int nomessages(const char*, const char*) {
  setAccepting(0);
  return 0;
}
int resume(const char*, const char* arg) {
  // With an argument, "resume" is about a thread and goes to the daemon under another word.
  // "resumethread" has no row in commandTable, so it cannot be typed directly.
  if (arg[0] != '\0') return command14("resumethread", arg);
  setAccepting(1);
  return 0;
}

int errlog(const char*, const char* arg) {
  ErrLogHeader& e = seg()->errLog;
  if (arg[0] == '\0') {
    fprintf(stderr, "missing errlog command argument\n");
    return ExitBadLine;
  } else if (strcmp(arg, "on") == 0 || strcmp(arg, "off") == 0) {
    // The second letter tells the two apart: 'n' in "on", 'f' in "off".
    __atomic_store_n(&e.errorLoggingOn, arg[1] == 'n' ? 1 : 0, __ATOMIC_RELAXED);
  } else if (strcmp(arg, "query") == 0) {
    printf("******** Error logging information ********\n");
    printf("  Logging is %s.\n", e.errorLoggingOn ? "active" : "inactive");
    printf("  %d error log records written.\n", e.entriesWritten);
    printf("  %d error log records lost.\n", e.entriesFailed);
  } else {
    fprintf(stderr, "invalid errlog command argument '%s'\n", arg);
    return ExitBadLine;
  }
  return 0;
}

// Memory of this process, read so that a bad address is an error here
// instead of a fault.
int dumpmem(const char*, const char* arg) {
  unsigned long addr = 0;
  // These hold when the line gives only an address.
  int len = 256, width = 1;
  // One converted value is enough; an empty argument gives EOF, which is also below 1. The address
  // is read as hex, the length and width as decimal.
  if (sscanf(arg, "%lx %d %d", &addr, &len, &width) < 1 || len <= 0) {
    fprintf(stderr, "missing or invalid address/length arguments\n");
    return ExitBadLine;
  }
  // A width other than 1, 2, 4 or 8 selects all four forms at once.
  const int flags = width == 1 ? DUMP_BYTES : width == 2 ? DUMP_SHORTS : width == 4 ? DUMP_WORDS
                    : width == 8 ? DUMP_LONGS : DUMP_BYTES | DUMP_SHORTS | DUMP_WORDS | DUMP_LONGS;
  // Rounded up to a multiple of 16: 20 gives 35 & ~15 = 32. The whole rounded range has to be
  // readable, although DumpMemory is told len.
  const size_t whole = (static_cast<size_t>(len) + 15) & ~size_t{15};
  std::string copy(whole, '\0');
  iovec local{copy.data(), whole}, remote{reinterpret_cast<void*>(addr), whole};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(whole)) {
    const int e = errno;
    fprintf(stderr, "cannot read memory at 0x%lX: %s\n", addr, strerror(e));
    return cmdExitStatus(e);
  }
  DumpMemory(nullptr, nullptr, copy.data(), static_cast<uint32_t>(len),
             static_cast<uint32_t>(addr), flags);
  return 0;
}

int debughook(const char*, const char* arg) {
  const int n = atoi(arg);
  // Shifted past the four low bits that vfsstats uses: 3 becomes 48. The shift is done in 32 bits,
  // so the top four bits of n drop out, which is why the message masks them.
  const int rc = kxVFSStatCtl(static_cast<uint64_t>(static_cast<uint32_t>(n) << 4), 0, 0);
  printf("kxDebugHook(%d) returns %d\n", n & 0x0FFFFFFF, rc);
  return 0;
}

int sleepCmd(const char*, const char* arg) {
  // Text that is not a number gives 0, and then there is no sleep.
  const double seconds = atof(arg);
  printf("sleeping for %f seconds\n", seconds);
  // usleep counts microseconds: 1.5 becomes 1500000.
  if (seconds > 0) usleep(static_cast<useconds_t>(seconds * 1e6));
  return 0;
}

[[noreturn]] int cleanup(const char*, const char*) {
  printf("Cleaning up!\n");
  // Pushes the message out before the cleanup starts.
  fflush(stdout);
  CleanupState("vlexadm cleanup command");
  quit(nullptr, nullptr);
}

// 0, or the status of a line that found no daemon.
int attachOrSay() {
  const int rc = attachDaemon();
  if (rc == 0) return 0;
  // E_NOENT is worded as a daemon that is not running; other errors print their own text. Both
  // give status 127.
  if (rc == E_NOENT) fprintf(stderr, "%s: vlex daemon not running\n", progName);
  else fprintf(stderr, "%s: %s\n", progName, strerror(rc));
  return ExitNoDaemon;
}

bool segmentMagicValid() {
  const Shared* s = seg();
  // Read atomically, since another process can change the word while this one looks at it.
  return s != nullptr && __atomic_load_n(&s->magic, __ATOMIC_RELAXED) == SharedMagic;
}

// Ends the program once the daemon was told to stop; a daemon that is not
// there or may not be signalled ends only the command.
int shutdownCmd(const char*, const char*) {
  printf("Shutting down!\n");
  fflush(stdout);
  // The rows of this command lack NeedsAttach because it attaches here and then again in the wait
  // loop.
  if (int status = attachOrSay()) return status;
  // Removed before the signal goes out, so it is gone by the time the daemon begins to stop. The
  // result is ignored; the file need not exist.
  unlink(sysPaths().gen("rerunvlexFile").c_str());
  // Copied while attached, as the loop below gives the segment up.
  const int pid = seg()->daemonPid;
  // kill with 0 or a negative number would address a group of processes, so only a positive one is
  // signalled.
  if (pid > 0) {
    printf("'shutdown' command about to kill process %d\n", pid);
    fflush(stdout);
    if (kill(pid, SIGINT) != 0) {
      // Saved at once, because perror and printf may change errno.
      const int e = errno;
      perror("sending SIGINT to master process");
      if (e == EPERM) {
        printf("Shutdown not done\n");
        // Back to runLine, which detaches; the prompt loop goes on.
        return ExitNotAuthorized;
      }
      if (e == ESRCH) {
        printf("Master not running; cleaning up and exiting\n");
        CleanupState("vlexadm shutdown command (master not running)");
        quit(nullptr, nullptr);
      }
      printf("Unexpected error killing Master. errno=%d; continuing shutdown \n", e);
    }
  } else if (pid != -3) {
    // Only reported: the wait and the cleanup below still follow. The value -3 skips the message.
    printf("Error in shutdown:  master process ID id %d, which is illegal\n", pid);
  }
  // At most 60 rounds of a second each. Attaching anew each time shows whether the segment is
  // still there; a failed attach or a changed magic ends the wait early.
  for (int i = 0; i < ShutdownWaits; i++) {
    detachDaemon();
    sleep(1);
    if (attachDaemon() != 0) break;
    if (!segmentMagicValid()) break;
  }
  // The message is for a segment that is still valid after the wait; the cleanup runs in either
  // case.
  if (seg() != nullptr && segmentMagicValid()) printf("Master did not clean up; attempting cleanup now\n");
  CleanupState("vlexadm shutdown command timed out");
  quit(nullptr, nullptr);
}

// Searched from the top with an exact, case-sensitive match. A handler that uses seg() needs
// NeedsAttach unless it attaches for itself, and a word that changes the daemon's state should
// carry RootOnly.
const Row commandTable[] = {
    {"help", help, 0},
    {"?", help, 0},
    {"q", quit, 0},
    {"quit", quit, 0},
    {"exit", quit, 0},
    {"vfsstats", vfsstats, 0},
    {"dump", forward, NeedsAttach},
    {"saferdump", forward, NeedsAttach},
    {"resetstats", forward, NeedsAttach},
    {"eventsExporter", forward, NeedsAttach},
    {"showtrace", showtrace, NeedsAttach},
    {"showprocs", showprocs, NeedsAttach},
    {"showCfgValue", showCfgValue, NeedsAttach},
    {"trace", trace, NeedsAttach | RootOnly},
    {"shutdown", shutdownCmd, RootOnly},
    {"sd", shutdownCmd, RootOnly},
    {"cleanup", cleanup, NeedsAttach | RootOnly},
    {"quorum", forward, NeedsAttach | RootOnly},
    {"dumpmem", dumpmem, NeedsAttach | RootOnly},
    {"test", forward, NeedsAttach | RootOnly},
    {"errlog", errlog, NeedsAttach | RootOnly},
    {"tokenmgr", forward, NeedsAttach | RootOnly},
    {"quiesce", quiesce, NeedsAttach | RootOnly},
    {"resume", resume, NeedsAttach | RootOnly},
    {"signalcond", forward, NeedsAttach | RootOnly},
    {"nomessages", nomessages, NeedsAttach | RootOnly},
    {"ActivateSingleNode", forward, NeedsAttach | RootOnly},
    {"debughook", debughook, RootOnly},
    {"debug", debughook, RootOnly},
    {"sleep", sleepCmd, 0},
};

// The line's exit status.
int runLine(const char* line) {
  while (isspace(static_cast<unsigned char>(*line))) line++;
  char word[WordMax + 1];
  int n = 0;
  // A longer word is cut at 267 characters.
  while (line[n] != '\0' && !isspace(static_cast<unsigned char>(line[n])) && n < WordMax) {
    word[n] = line[n];
    n++;
  }
  word[n] = '\0';
  // A blank line does nothing and counts as success.
  if (n == 0) return 0;
  // The loops below skip what is left of a cut word and the blanks after it, so none of it ends up
  // in the argument.
  const char* rest = line + n;
  while (*rest != '\0' && !isspace(static_cast<unsigned char>(*rest))) rest++;
  while (isspace(static_cast<unsigned char>(*rest))) rest++;
  // Blanks inside the argument stay, those at its end go: "  dump  alloc all " gives "dump" and
  // "alloc all".
  std::string arg(rest);
  while (!arg.empty() && isspace(static_cast<unsigned char>(arg.back()))) arg.pop_back();

  const Row* row = nullptr;
  for (const Row& r : commandTable)
    if (strcmp(r.word, word) == 0) {
      row = &r;
      break;
    }
  if (row == nullptr) {
    fprintf(stderr, "Invalid command \"%s\".\n", word);
    fprintf(stderr, "Type \"help\" or \"?\" for help.\n");
    return ExitBadLine;
  }
  // Tested ahead of NeedsAttach, so a row with both flags gets the shorter message.
  if ((row->flags & RootOnly) && callerUid != 0) {
    fprintf(stderr, "Not authorized to do \"%s\".\n", word);
    return ExitNotAuthorized;
  }
  // The daemon's segment and command queue are open to root alone here.
  if ((row->flags & NeedsAttach) && callerUid != 0) {
    fprintf(stderr,
            "Not authorized to do \"%s\": the daemon's shared segment and command queue "
            "are open to root only.\n",
            word);
    return ExitNotAuthorized;
  }
  // Attaching waits until the word is known and the caller is allowed to use it.
  if (row->flags & NeedsAttach)
    if (int status = attachOrSay()) return status;
  const int status = row->run(row->word, arg.c_str());
  // Reached after any handler that returns, including those that never attached. It also releases
  // what shutdownCmd still holds when it comes back.
  detachDaemon();
  return status;
}

void onInterrupt(int) {
  CleanupVorleNLS();
  // Unlike exit, _exit runs no exit handlers and flushes no stdio buffers, which a signal handler
  // must not do.
  _exit(ExitInterrupted);
}

}  // namespace

int vlexadmMain(int argc, char** argv) {
  callerUid = getuid();
  const char* slash = strrchr(argv[0], '/');
  // Points into argv[0]: "/usr/sbin/vlexadm" becomes "vlexadm".
  progName = slash != nullptr ? slash + 1 : argv[0];

  bool interactive = argc < 2;
  // "-debug" in any place opens the prompt; the other arguments are then not used.
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "-debug") == 0) interactive = true;
  if (!interactive) {
    std::string line;
    for (int i = 1; i < argc; i++) {
      if (i > 1) line += ' ';
      line += argv[i];
    }
    // The same limit as for a line read at the prompt.
    if (line.size() > LineMax) line.resize(LineMax);
    return runLine(line.c_str());
  }
  // Installed for the prompt only; a line from the command line keeps the signal's inherited
  // action.
  signal(SIGINT, onInterrupt);
  printf("\nEnter commands (type \"help\" or \"?\" for help):\n");
  char line[LineMax + 1];
  for (;;) {
    fflush(stderr);
    printf("\n%s> ", progName);
    // The prompt has no newline at its end, so it is flushed by hand.
    fflush(stdout);
    // End of input or a read error ends the loop, and the program exits with 0.
    if (fgets(line, sizeof line, stdin) == nullptr) break;
    // Also right for a last line without a newline, where it overwrites the closing NUL with
    // itself.
    line[strcspn(line, "\n")] = '\0';
    runLine(line);
  }
  return 0;
}
