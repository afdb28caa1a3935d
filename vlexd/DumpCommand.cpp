/*
 * Prints the daemon's diagnostic dump, in full or for one word such as "mutex".
 * registerDaemonDumpSections hands the section table to a registry and must run before
 * DoDumpCommand, which walks the registry, picks sections by word or by header and runs their
 * print functions with a DumpRequest. A word that no section takes is looked up among the
 * subsystems absent from this node. A non-null signal context marks a dump from a signal, which
 * runs only the sections flagged for it. The statistics reset time is shared state, written by
 * setStatsResetTime and read by the banner and the version section.
 */
#include "vlexd/DumpCommand.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cmdconn/CmdLinks.h"
#include "cfgmgr/zvctl/ZvControl.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/SysPaths.h"
#include "classes/perfmon/PerfMonTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "disk/DiskList.h"
#include "disk/DiskSched.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/ErrorLog.h"
#include "nsd/NsdDiskConfig.h"
#include "nsd/NsdServer.h"
#include "platform/cxi/cxiBuildStamp.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/SharedSegment.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/sync/ThSXLock.h"
#include "tasking/threads/Thread.h"
#include "vlexd/SegWords.h"
#include "vlexd/Startup.h"
#include "testcmd/TestThreads.h"

namespace {

constexpr int DaemonVersion = 813;
constexpr int MinCompatibleVersion = 806;
constexpr int DiskFormatVersion = 802;
// The last index of DeviceCallNames, which has one element more, and the inclusive bound of the
// loop in dumpIOCounters. Raising it without adding a name leaves a null pointer at the table's
// end, which would reach a %s.
constexpr int HighestDeviceCall = 122;

// Zero stands for "never reset". It is read and written through relaxed atomics, since a reset and
// a dump may run on different threads; no other data is published with it, so no stronger order is
// needed.
time_t statsResetTime = 0;

// Returns the caller's buffer so that the call can stand as a print argument. Callers that put the
// text inside a line cut it at the newline first.
const char* ctimeText(time_t t, char* buf) {
  ctimeUnlocked(t, buf);
  return buf;
}

void printStatsBanner(time_t) {
  // Loaded once, so that the test for zero and the printed time agree even if a reset comes in
  // between.
  const time_t reset = __atomic_load_n(&statsResetTime, __ATOMIC_RELAXED);
  if (reset == 0) {
    dprintf("[statistics never reset]\n");
    return;
  }
  char buf[32];
  ctimeText(reset, buf);
  // Without a newline strcspn gives the string's length, and the write only replaces the
  // terminator with itself.
  buf[strcspn(buf, "\n")] = '\0';
  dprintf("[statistics last reset at %s]\n", buf);
}

void dumpVersion(const DumpRequest&) {
  char buf[32];
  const time_t now = time(nullptr);
  dprintf("Current time %s", ctimeText(now, buf));
  char date[32], tm[64], host[65] = "";
  cxiSplitBuildStamp(date, sizeof date, tm, sizeof tm);
  // The array starts zeroed and the call gets 64 of its 65 bytes, so a name cut short still ends
  // in a zero byte.
  gethostname(host, sizeof host - 1);
  dprintf("Build branch \"%s\".\n", "orvo");
  dprintf("Built on %s at %s by %s.\n", date, tm, host);
  dprintf("Current daemon version %d, minimum compatible version %d\n", DaemonVersion,
          MinCompatibleVersion);
  dprintf("Highest supported disk format version %d\n", DiskFormatVersion);
  long up = static_cast<long>(now) - static_cast<long>(launchTime.seconds);
  // The wall clock may have been set back since launch; a negative uptime is shown as none.
  if (up < 0) up = 0;
  dprintf("Running");
  const struct {
    long unit;
    const char* one;
    const char* many;
  } parts[] = {{86400, "day", "days"}, {3600, "hour", "hours"}, {60, "minute", "minutes"},
               {1, "sec", "secs"}};
  // Each unit takes its whole count and leaves the remainder to the next; units with a zero count
  // are left out. For 93784 seconds: 1 day leaves 7384, 2 hours leave 184, 3 minutes leave 4,
  // which prints "Running 1 day 2 hours 3 minutes 4 secs".
  long left = up;
  for (const auto& p : parts) {
    const long n = left / p.unit;
    left %= p.unit;
    if (n != 0) dprintf(" %ld %s", n, n == 1 ? p.one : p.many);
  }
  dprintf("\n");
  const time_t reset = __atomic_load_n(&statsResetTime, __ATOMIC_RELAXED);
  if (reset != 0) {
    char rb[32];
    ctimeText(reset, rb);
    rb[strcspn(rb, "\n")] = '\0';
    dprintf("Statistics counters reset at %s (%ld seconds ago)\n", rb,
            static_cast<long>(now - reset));
  } else {
    dprintf("Statistics counters not reset since launch (%ld seconds ago)\n", up);
  }
  dprintf("\nCFlags:  %s\n", ORVO_BUILD_CFLAGS);
  if (DumpBanner[0] != '\0') dprintf("\n%s", DumpBanner);
}

// Lists threads that have waited at least a limit given after the word. The number is read from
// the eighth character on, past "waiters" and with blanks skipped: "waiters 2.5" becomes 2 seconds
// and 500000000 nanoseconds. With no number, or in a full dump, the limit stays 0.
void dumpWaiters(const DumpRequest& r) {
  double seconds = 0;
  if (r.word != nullptr && strlen(r.word) > 7) sscanf(r.word + 7, "%lf", &seconds);
  // Converting a negative double to unsigned is undefined, so this has to come before the cast.
  if (seconds < 0) seconds = 0;
  const unsigned whole = static_cast<unsigned>(seconds);
  const HiResTime limit(whole, static_cast<unsigned>((seconds - whole) * 1e9));
  Thread::LongWaiters(limit, r.safer ? 1 : 0);
}

void dumpThreadAll(const DumpRequest& r) {
  Thread::dumpState(1, static_cast<ucontext_t*>(r.signalContext));
  SCN.dump();
}
void dumpThreads(const DumpRequest& r) {
  Thread::dumpState(0, static_cast<ucontext_t*>(r.signalContext));
}
void dumpThreadStacks(const DumpRequest&) { Thread::dumpStackUsage(); }
void dumpThreadStats(const DumpRequest&) { ThreadStats::dumpStats(); }
void dumpMutexAll(const DumpRequest&) { BaseMutexClass::dumpState(2); }
void dumpMutex(const DumpRequest&) { BaseMutexClass::dumpState(1); }
void dumpCondvar(const DumpRequest&) { ThCond::dumpState(); }
void dumpConfigSection(const DumpRequest&) { dumpConfig(); }
// Takes the connections' mutexes: left out of the dump of a fatal signal.
void dumpZvcomm(const DumpRequest&) { zvcDump(); }
void dumpMailboxes(const DumpRequest&) { Mailbox::dumpState(); }
void dumpVfsstats(const DumpRequest&) { DumpVfsstats(); }
// A section that only prints such a line still keeps its word known: DoDumpCommand counts it as
// printed.
void dumpRes(const DumpRequest&) { dprintf("not compiled with TRACK_RESOURCE_USAGE\n"); }
void dumpSxlock(const DumpRequest&) { ThSXLock::dumpState(); }
void dumpPerfmon(const DumpRequest&) { PerfMonTable::display(); }
void dumpLstat(const DumpRequest&) { dprintf("not compiled with INSTRUMENT_LOCKS\n"); }

// The cached-object tables: the class named after "lock", or all of them;
// objects in detail when the section is asked for by itself.
void dumpLock(const DumpRequest& r) {
  dprintf("Token manager configuration:\n");
  const char* selector = nullptr;
  if (r.word != nullptr) {
    // The section is matched by the prefix "lock", so a non-null word has at least these four
    // characters. "lock Abc" selects "Abc"; "lock" alone, or followed by blanks only, leaves an
    // empty rest, which becomes null for all classes.
    selector = r.word + strlen("lock");
    while (*selector == ' ') selector++;
    if (*selector == '\0') selector = nullptr;
  }
  SharedHashTab::shtDump(selector, r.safer, r.word == nullptr ? 1 : 2);
}

// The indirect-block table, which the file-system layer's global object holds.
void dumpIndBlocks(const DumpRequest& r) {
  Shared* s = SharedSegmentBase;
  if (s == nullptr || s->gblFSP == nullptr) {
    dprintf("Global FS ptr is NULL\n");
    return;
  }
  if (SharedHashTab* t = SharedHashTab::ofClass(ocIndBlock))
    t->shtDump(r.safer, 2);
  else
    dprintf("FSP->IndBlockHTP is NULL\n");
}
void dumpDACspy(const DumpRequest&) { dprintf("not compiled with DACSPY\n"); }

// The clusters this node knows, their nodes, group and election state.
void dumpCfgmgr(const DumpRequest&) { ClusterConfiguration::DumpAll(); }

// The quorum state as zvctl quorumState reports it: the node quorum, or
// with disk quorum the group.
void dumpQuorumState(const DumpRequest&) {
  const CmdQuorumReport r = cmdClusterLink().quorumReport();
  dprintf("%s%s\n", r.diskQuorum ? "DiskQuorum: " : "", r.joined ? "Active" : "Initial");
}

// "diskIO" sums the disks' counters per file system; every other word of
// the section, and the full dump, shows each disk of the daemon.
void dumpDisks(const DumpRequest& r) {
  // Nothing is printed for this word, yet DoDumpCommand still counts the section as run. The
  // banner is printed below rather than through the section's banner flag, which would put it out
  // before this test.
  if (r.word != nullptr && strcmp(r.word, "diskIO") == 0) return;
  printStatsBanner(0);
  displayAllDisks();
}

// The NSD configuration and this node's NSD server.
void dumpNsd(const DumpRequest&) {
  NsdDiskConfig::cfgAllDump();
  nsdServerDump();
}

// The kernel's file locks, as a program of the installation lists them; its
// output is copied in pieces of at most 127 bytes.
void dumpFilocks(const DumpRequest&) {
  const std::string path = sysPaths().bin("qedumpfilocks");
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  // Cleared so that the error line below does not show a value left by some earlier call.
  errno = 0;
  FILE* p = SCN.pipeOpenArgv(argv, "r", &pid);
  // Stays -1 when the program could not be started; otherwise it is what closing the pipe returns,
  // and anything but 0 is reported after the output already copied.
  int rc = -1;
  if (p != nullptr) {
    char buf[128];
    // fread adds no terminating zero byte, so the precision in the format is what keeps the print
    // within the bytes just read.
    for (size_t n; (n = fread(buf, 1, sizeof buf - 1, p)) > 0;)
      dprintf("%.*s", static_cast<int>(n), buf);
    rc = SCN.pipeClose(p, pid);
  }
  if (p == nullptr || rc != 0) {
    dprintf("Error dumping kernel filocks, rc %d errno %d\n", rc, errno);
    dprintf("%s\n", path.c_str());
  }
}

// Taken during static initialisation, before main, as the baseline for dumpMalloc. sbrk(0) reports
// the break without moving it.
void* initialBreak = sbrk(0);

// The difference covers only the heap grown through the break: blocks the allocator takes by mmap
// do not show in it.
void dumpMalloc(const DumpRequest&) {
  void* now = sbrk(0);
  dprintf("\nPrivate heap high water mark (sbrk) 0x%lX, initially 0x%lX\n",
          reinterpret_cast<unsigned long>(now), reinterpret_cast<unsigned long>(initialBreak));
  dprintf("Delta sbrk = %ld bytes\n\n",
          static_cast<long>(static_cast<char*>(now) - static_cast<char*>(initialBreak)));
  Shared* s = SharedSegmentBase;
  // The pools lie in the shared segment. CleanupState clears SharedSegmentValid once it has
  // deleted the segment, so the flag is tested along with the pointer; the private heap figures
  // above need neither.
  if (s == nullptr || !SharedSegmentValid.load()) return;
  s->kernelPool.showStats();
  dprintf("\n");
  s->sharedPool.showStats();
  dprintf("\n");
  s->tokenPool.showStats();
}

// The device calls' names, by call number.
const char* const DeviceCallNames[HighestDeviceCall + 1] = {
    "??", "RegisterVLEXDaemon", "WaitCondvar", "ThreadInitOrTerm", "SignalOrBroadcastCondvar",
    "GetCondWaiters", "AllocEventWords", "InitKernelMailboxes", "EnableIO",
    "TerminateMailboxes", "StackAddrToThreadID", "kernelTrace", "GetDiskInfo",
    "RegisterVLEXSessionId ", "kernelRecLockReset", "SetCommState", "AcquireMutex",
    "ReleaseMutex", "RegisterNodeAddr", "InitializeRevokeTab", "RegisterObjType",
    "SetTraceLevel", "kxtraceit", "kPoll", "GetLocalSGIdCounter", "QueueCompletedIO",
    "AwaitIOCompletion", "StartIO", "GetSimpleLock", "MapPrivate", "SetMountInfoByID",
    "FreeMailboxStorage", "RegisterVLEXSeg", "BreakOplock", "GetStructSize", "GetMapCount",
    "DefineShSeg", "SetPrivLevel", "kernelSendFlock", "kernelWaitForFlock",
    "kernelCommonReclock", "kernelDoTraceDump", "SetNPagesAvailable", "CoreDump",
    "PinKernelIOBuffer", "UnpinKernelIOBuffer", "ClearMountInfo", "unused",
    "UnpinAllKernelIOBuffers", "kernelRLRevokeLock", "kernelRLRevokeUnLock", "SetPageoutThread",
    "ClearPageoutThread", "Fattr", "FsAttr", "Attr", "GetACL", "PutACL", "Fstat", "Stat",
    "AtomvarInit", "VFSStatCtl", "kernelMmapControl", "kernelMmapInfo", "CatalogGetMounts",
    "GetMountInfoByID", "uvmount", "saveThreadInfo", "kernelMmapFlush", "InvalidateOSNode",
    "unused", "unused", "AllocVinfo", "CleanupVinfo", "kernelMadvise", "updateOSNode",
    "GetPAG", "SetPAG", "GetUserMap", "SetUserMap", "GetDosAttr", "SetDosAttr",
    "CalcMaxSharedSegment", "AllocSharedMemory", "FreeSharedMemory", "FreeAllSharedMemory",
    "SetTakeOwnership", "InitializeNodeHashTab", "unused", "unused", "CheckNTAccess", "noOp",
    "InvalidateSnapshot", "CleanupStaleNFS", "GetKernelBoundary", "SetMultiNode",
    "BlockingMutexStatsCtl", "FindCloseNFS", "SetMachineSID", "GetPrivLevel",
    "InvalidateVolatileOSNodes", "ThreadPtrToThreadID", "DmApiCall", "DmRemoveSession",
    "DmGetSessions", "DmUpdateSessions", "AttachSharedMemory", "DetachSharedMemory",
    "XmemXfer", "startDMS", "QuiesceOperations", "ResumeOperations", "GetShare",
    "GetDelegation", "unused", "OplockInit", "OplockTerm", "OplockNotify", "PyxApiCall",
    "GetThreadID", "GetTimeOfDay", "??", "CheckBuildTime"};

void dumpIOCounters(const DumpRequest&) {
  DiskSched::displayIOCountDetail();
  dprintf("\n  kx call counters:\n");
  dprintf("  -----------------\n");
  // Starts at 1, as entry 0 of the names is only a filler that keeps position and call number
  // equal.
  for (int call = 1; call <= HighestDeviceCall; call++) {
    // The first argument picks the kind of figure: 0 gives the counter of the call numbered by the
    // second, 2 gives one of the three call page figures printed at the end. Calls with a count
    // below 1 get no line.
    const int count = kxNoOp(0, static_cast<uint64_t>(call));
    if (count >= 1) dprintf("  %3d %8d %s\n", call, count, DeviceCallNames[call]);
  }
  dprintf("\n  call pages of users other than root: requests %d, looks %d, wake-ups %d\n",
          kxNoOp(2, 0), kxNoOp(2, 1), kxNoOp(2, 2));
}

// A null header keeps a section out of the full dump, where a fuller or shorter twin stands for
// it: "thread all" is included but "threads" is not, and plain "mutex" but not "mutex all". The
// two flags after the header turn on the header line and the statistics banner. The last flag
// admits the section to a dump from a signal; a printer that may take locks a stopped thread holds
// must leave it false.
const DumpSection daemonSections[] = {
    {DumpOrderVersion, {"version"}, DumpMatchWhole, "version", true, false, dumpVersion, true},
    {DumpOrderWaiters, {"waiter"}, DumpMatchPrefix, "waiters", true, false, dumpWaiters, true},
    {DumpOrderQuorumState, {"quorumState"}, DumpMatchWhole, "quorumState", true, false,
     dumpQuorumState, false},
    {DumpOrderThreadAll, {"thread all"}, DumpMatchWhole, "thread all", true, false,
     dumpThreadAll, true},
    {DumpOrderThreads, {"thread", "threads"}, DumpMatchWhole, nullptr, true, false, dumpThreads,
     true},
    {DumpOrderThreadStacks, {"threadstack"}, DumpMatchPrefix, "threadstacks", true, false,
     dumpThreadStacks, true},
    {DumpOrderThreadStats, {"threadstats"}, DumpMatchPrefix, "threadstats", true, false,
     dumpThreadStats, true},
    {DumpOrderMutexAll, {"mutex all"}, DumpMatchWhole, nullptr, true, false, dumpMutexAll, true},
    {DumpOrderMutex, {"mutex"}, DumpMatchWhole, "mutex", true, false, dumpMutex, true},
    {DumpOrderCondvar, {"condvar"}, DumpMatchPrefix, "condvar", true, false, dumpCondvar, true},
    {DumpOrderConfig, {"config"}, DumpMatchWhole, "config", true, false, dumpConfigSection, false},
    {DumpOrderZvcomm, {"zvcomm"}, DumpMatchWhole, "zvcomm", true, false, dumpZvcomm, false},
    {DumpOrderDisk, {"disk"}, DumpMatchPrefix, "disk", true, false, dumpDisks, false},
    {DumpOrderNsd, {"nsd"}, DumpMatchWhole, "nsd", true, false, dumpNsd, false},
    {DumpOrderIOCounters, {"iocounters"}, DumpMatchPrefix, "iocounters", true, true,
     dumpIOCounters, true},
    {DumpOrderVfsstats, {"vfsstats"}, DumpMatchWhole, "vfsstats", true, true, dumpVfsstats, false},
    {DumpOrderMailboxes, {"mb"}, DumpMatchWhole, "mb", true, true, dumpMailboxes, true},
    {DumpOrderCfgmgr, {"cfgmgr"}, DumpMatchWhole, "cfgmgr", true, false, dumpCfgmgr, false},
    {DumpOrderRes, {"res"}, DumpMatchWhole, "res", true, false, dumpRes, true},
    {DumpOrderSxlock, {"sxlock"}, DumpMatchWhole, "sxlock", true, false, dumpSxlock, true},
    {DumpOrderMalloc, {"malloc"}, DumpMatchWhole, "malloc", true, true, dumpMalloc, true},
    {DumpOrderPerfmon, {"perfmon"}, DumpMatchWhole, "perfmon", false, false, dumpPerfmon, true},
    {DumpOrderLock, {"lock"}, DumpMatchPrefix, "lock", true, false, dumpLock, false},
    {DumpOrderLstat, {"lstat"}, DumpMatchWhole, "lstat", true, false, dumpLstat, true},
    {DumpOrderIndBlocks, {"indblocks"}, DumpMatchPrefix, "indirect blocks", true, false,
     dumpIndBlocks, false},
    {DumpOrderDACspy, {"DACspy"}, DumpMatchWhole, "DACspy", true, false, dumpDACspy, true},
    {DumpOrderFilocks, {"filocks"}, DumpMatchPrefix, nullptr, true, false, dumpFilocks, false},
};

// Whether the typed word names a section. For a prefix match the table's word is the prefix, not
// the typed one: "disk" takes "diskIO", but "dis" selects nothing.
bool selects(const char* const (&words)[4], DumpMatch match, const char* word) {
  for (const char* w : words) {
    // Unused places in the list are null and end it; a full list of four, as for "allocmgr", ends
    // with the array.
    if (w == nullptr) break;
    if (match == DumpMatchWhole ? strcmp(word, w) == 0 : strncmp(word, w, strlen(w)) == 0)
      return true;
  }
  return false;
}

// Sections whose subsystem this node does not run: a layer registers its
// sections only where it runs (the token manager only on a daemon of
// several nodes), and some subsystems are not part of this system. A word
// of one of them says so instead of going unrecognised.
struct AbsentSection {
  const char* words[4];
  DumpMatch match;
  // Begins the sentence printed by sayAbsent, hence the capital letter, and must suit the singular
  // "does not run".
  const char* subsystem;
};

// The first matching row answers. "tokenmgr " with its blank is a prefix and plain "tokenmgr" a
// whole word, so "tokenmgrx" matches neither. "alloc" has to match whole, as a prefix it would
// also claim "allocmgr" for block allocation.
const AbsentSection absentSections[] = {
    {{"tmstats", "tokenmgr ", "domain"}, DumpMatchPrefix, "The token manager"},
    {{"tokenmgr"}, DumpMatchWhole, "The token manager"},
    {{"reclock"}, DumpMatchPrefix, "Record locking"},
    {{"fsck"}, DumpMatchPrefix, "The file-system check"},
    {{"fs", "mmap", "sizes", "pit"}, DumpMatchWhole, "Mounting"},
    {{"instance", "file", "buffer", "vcm"}, DumpMatchPrefix, "The open-file cache"},
    {{"quota"}, DumpMatchPrefix, "Quota management"},
    {{"dmapi"}, DumpMatchWhole, "The data management API"},
    {{"pyxolon"}, DumpMatchWhole, "The SAN metadata controller"},
    {{"pgalloc", "pgalloc all"}, DumpMatchWhole, "The page pool"},
    {{"updatelogger"}, DumpMatchWhole, "Update logging"},
    {{"alloc", "alloc all", "alloc stats", "alloc hist"}, DumpMatchWhole, "Block allocation"},
    {{"dealloc", "dealloc all"}, DumpMatchWhole, "Block allocation"},
    {{"ialloc", "ialloc all"}, DumpMatchWhole, "Inode allocation"},
    {{"allocmgr", "allocmgr all", "allocmgr stats", "allocmgr hist"}, DumpMatchWhole,
     "The allocation manager"},
    {{"qepmon"}, DumpMatchPrefix, "The performance monitor"},
};

// One line for a word of a section this node does not have; false when
// the word names none.
bool sayAbsent(const char* word) {
  if (strcmp(word, "eventsExporter") == 0) {
    dprintf("  Events exporter initialization not yet complete.\n");
    return true;
  }
  for (const AbsentSection& a : absentSections)
    if (selects(a.words, a.match, word)) {
      dprintf("%s does not run on this node.\n", a.subsystem);
      return true;
    }
  return false;
}

}  // namespace

// Only records the time and clears no counter itself. Passing 0 brings back the "never reset"
// texts.
void setStatsResetTime(time_t when) { __atomic_store_n(&statsResetTime, when, __ATOMIC_RELAXED); }

void registerDaemonDumpSections() {
  for (const DumpSection& s : daemonSections) registerDumpSection(s);
}

// Returns 1 when a section ran or the word was answered as absent, and 0 when the word is unknown
// or, in a signal, when its sections are all barred.
int DoDumpCommand(const char* word, void* signalContext, bool safer, bool dmapiDetail) {
  if (signalContext == nullptr) consoleClockRefresh();
  const time_t now = time(nullptr);
  // A null word, an empty one and "all" each mean the full dump.
  const bool full = word == nullptr || word[0] == '\0' || strcmp(word, "all") == 0;
  int count = 0;
  const DumpSection* sections = dumpSections(&count);
  int printed = 0;
  for (int i = 0; i < count; i++) {
    const DumpSection& s = sections[i];
    // The loop does not stop at the first match, so every registered section that takes the word
    // is run, in the registry's order.
    if (full ? s.header == nullptr : !selects(s.words, s.match, word)) continue;
    // The interrupted thread may hold a mutex that the printer would wait for, and the dump would
    // then never end.
    if (signalContext != nullptr && !s.signalSafe) continue;
    if (full && s.printHeader) dprintf("\n===== dump %s =====\n", s.header);
    if (s.banner) printStatsBanner(now);
    // A null word tells the printer that it is part of a full dump; dumpLock then shows all
    // classes at detail 1 instead of 2.
    s.print(DumpRequest{full ? nullptr : word, signalContext, safer, dmapiDetail});
    printed = 1;
    // Gives way between sections, never in the middle of one.
    if (safer) Thread::cede(0, "cede during dump command");
  }
  // Closes a full dump, so a reader can tell a finished one from one that was cut short.
  if (full) dprintf("\n===== dump %s =====\n", "complete");
  // Tried only after the walk, so a section that is registered comes before the absent list. From
  // a signal an unmatched word prints nothing.
  if (!full && printed == 0 && signalContext == nullptr && sayAbsent(word)) printed = 1;
  return printed;
}
