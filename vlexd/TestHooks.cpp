#include "vlexd/TestHooks.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/AllocFaults.h"
#include "classes/basic/Console.h"
#include "classes/zvcomm/RcvPool.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/SyslogWriter.h"
#include "platform/cxi/cxiDiskFaults.h"
#include "fs/QuotaClient.h"
#include "stripe/StripeGroup.h"
#include "stripe/fsobj/SGOpenFS.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/segment/SharedSegment.h"
#include "tasking/threads/Thread.h"
#include "vlexd/SegWords.h"

namespace {

std::string failStep;
std::string holdStep;
std::string buildTime;
int closeDelay = 0;
int failCode = 0;
bool haveBuildTime = false;
std::string clusterDump;
std::string allocStall;
// ORVO_TEST_SYSLOG: the error log's lines appended to this file instead of
// the system log, one a line, so that a test reads what was logged.
int syslogFile = -1;

void toSyslogFile(int, const char* line) {
  char buf[1024];
  const int n = snprintf(buf, sizeof buf, "%s\n", line);
  if (n <= 0) return;
  const ssize_t w = write(syslogFile, buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
  (void)w;
}

std::string teardownHold;
// The teardown test thread's hold: 0 not asked for, 1 asked for by the
// close, 2 held.
std::atomic<int> teardownHoldState{0};

// "KIND OPS FIRST COUNT [MS] [dev=N]"; false, and nothing added, when it
// does not parse.
bool addDiskFault(const char* text) {
  char kind[16] = "", ops[16] = "";
  long long first = 0, count = 0;
  int ms = 0;
  const int got = sscanf(text, "%15s %15s %lld %lld %d", kind, ops, &first, &count, &ms);
  // Sectors whose byte range fits an offset.
  constexpr long long MostSectors = INT64_MAX / 512;
  if (got < 4 || first < 0 || count <= 0 || first > MostSectors - count) return false;
  const int o = strcmp(ops, "read") == 0 ? DiskFaultRead
                : strcmp(ops, "write") == 0 ? DiskFaultWrite
                                            : DiskFaultAny;
  const DiskFault k = strcmp(kind, "drop") == 0      ? DiskFault::DropWrite
                      : strcmp(kind, "latency") == 0 ? DiskFault::Latency
                      : strcmp(kind, "hold") == 0    ? DiskFault::Hold
                                                     : DiskFault::IOError;
  if (k == DiskFault::Latency && (got < 5 || ms <= 0)) return false;
  // "dev=N" anywhere: the disk whose device id is N (a disk file's inode).
  const char* dev = strstr(text, "dev=");
  const uint64_t devId = dev != nullptr ? strtoull(dev + 4, nullptr, 10) : 0;
  DiskFaultRule r = diskFaultSectors(k, devId, o, first, count);
  r.delayMs = ms;
  cxiDiskFaultAdd(r);
  return true;
}

// ---- The quota client double

#ifdef ORVO_TEST_HOOKS
// ORVO_TEST_QUOTA_CLIENT: what the start of a file system's quota client
// answers; 0 starts the double, which applies no quota to anyone.
int quotaStartAnswer = 0;

class QuotaClientDouble : public QuotaClient {
 public:
  Errno GetLocalQuota(uint32_t, int, int64_t, int32_t, const FileUID&) override { return E_NO_QUOTA; }
  Errno FixLocalQuota(uint32_t, int, int64_t, int32_t, int) override { return E_NO_QUOTA; }
  Errno FreeLocalQuota(uint32_t, int, int64_t, int32_t, const FileUID&) override { return E_NO_QUOTA; }
  void lockOnlineCheck() override {}
  void unlockOnlineCheck() override {}
  int32_t onlineCheckState() override { return 0; }
  void FixShadowTable(uint32_t, uint32_t, int64_t, int32_t, int, int, int) override {}
  void FixShadowTableBlockCount(const FileUID&, uint32_t, uint32_t, int64_t) override {}
};

// Each start is told on the console, with its answer: 114 once one runs.
Errno startQuotaClientDouble(StripeGroup* sg) {
  Errno rc = Errno(quotaStartAnswer);
  if (rc == E_OK && sg->quotaClient() != nullptr) rc = E_ALREADY;
  if (rc == E_OK) {
    QuotaClient* qc = new (std::nothrow) QuotaClientDouble;
    sg->setQuotaClient(qc);
    if (qc == nullptr) rc = E_NOMEM;
  }
  consprintf(stdout, "vlexd test: quota client of %s started: err %d\n", sg->getFullName(), int(rc));
  fflush(stdout);
  return rc;
}

void dropQuotaClientDouble(StripeGroup* sg) {
  delete static_cast<QuotaClient*>(sg->quotaClient());
  sg->setQuotaClient(nullptr);
}
#endif

// ---- The allocator test thread

#ifdef ORVO_TEST_HOOKS
// A page that faults on every access: the fault of the "fault" mode.
volatile char* faultPage = nullptr;
// The listener of the "stall" mode's filter: open for as long as the
// daemon lives, so that the stopped mapping never goes on.
int stallListener = -1;

// The allocator's own system call, trapped: the handler runs inside the
// allocator, under whatever it holds, and faults there.
__attribute__((no_sanitize("address", "thread", "undefined"))) void onTrappedMmap(int, siginfo_t*,
                                                                               void*) {
  faultPage[0] = 1;
}

// A filter of the calling thread alone: its next mmap stops until a
// supervisor answers, which none does, or raises SIGSYS.
bool filterMmap(bool trap) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, trap ? SECCOMP_RET_TRAP : SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // Without the right to administer the system (root in a container) a
  // thread may filter itself only once it gives up gaining rights on exec;
  // that mark is this thread's alone.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const long rc = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                          trap ? 0 : SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  if (rc < 0) return false;
  if (!trap) stallListener = static_cast<int>(rc);
  return true;
}

void AllocatorStallBody(void*) {
  const bool trap = allocStall == "fault";
  if (trap) {
    void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    faultPage = static_cast<volatile char*>(p);
    struct sigaction sa {};
    sa.sa_sigaction = onTrappedMmap;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSYS, &sa, nullptr);
  }
  consprintf(stdout, "allocator test thread %d %s inside the allocator\n",
             static_cast<int>(syscall(SYS_gettid)), trap ? "faults" : "stalls");
  fflush(stdout);
  // What the fatal stop must get by: the stream's lock, the thread list's
  // locks, the allocator's.
  flockfile(stderr);
  sigset_t links;
  Thread::lockListLinks(&links);
  TH.threadStateMutex.acquire();
  if (!filterMmap(trap)) {
    const int err = errno;
    TH.threadStateMutex.release();
    Thread::unlockListLinks(links);
    funlockfile(stderr);
    consprintf(stdout, "allocator test thread: no filter: %s\n", strerror(err));
    fflush(stdout);
    return;
  }
  // Blocks the allocator keeps in its pools, then memory mapped for this
  // request alone: both map under the allocator's lock sooner or later.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t Size = 48;
#else
  constexpr size_t Size = 1 << 20;
#endif
  for (;;) {
    void* volatile kept = calloc(1, Size);
    (void)kept;
  }
}
#endif

// ---- The teardown test thread

#ifdef ORVO_TEST_HOOKS
// A holder that runs on through the teardown: never parked, it is waited for
// until it lets go, or until the teardown's time is over.
void TeardownHoldBody(void*) {
  sigset_t park;
  sigemptyset(&park);
  sigaddset(&park, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &park, nullptr);
  while (teardownHoldState.load() == 0) usleep(1000);
  StaticThMutex& m =
      static_cast<MailboxState*>(SharedSegmentBase->mailboxStateP)->queueMutex[MBKernelWorker];
  m.acquire();
  consprintfUnlocked(1, "teardown test thread %d holds '%s'\n",
                     static_cast<int>(syscall(SYS_gettid)), mutexNameText(m.name));
  teardownHoldState = 2;
  const bool forever = teardownHold == "forever";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(teardownHold.c_str()));
  while (forever || std::chrono::steady_clock::now() < end) __builtin_ia32_pause();
  consprintfUnlocked(1, "teardown test thread lets '%s' go\n", mutexNameText(m.name));
  m.release();
  // The park asked for meanwhile.
  pthread_sigmask(SIG_UNBLOCK, &park, nullptr);
  for (;;) pause();
}
#endif

}  // namespace

void testTeardownHold() {
#ifdef ORVO_TEST_HOOKS
  if (teardownHold.empty()) return;
  newThread(ThNameTestThread, TeardownHoldBody, nullptr, ThPoolNonCritical);
#endif
}

void testTeardownHoldBegin() {
#ifdef ORVO_TEST_HOOKS
  if (teardownHold.empty()) return;
  teardownHoldState = 1;
  while (teardownHoldState.load() != 2) usleep(1000);
#endif
}

void testAllocatorStall() {
#ifdef ORVO_TEST_HOOKS
  if (allocStall != "stall" && allocStall != "fault") return;
  newThread(ThNameTestThread, AllocatorStallBody, nullptr, ThPoolNonCritical);
#endif
}

void testHooksInit() {
#ifdef ORVO_TEST_HOOKS
  if (const char* v = getenv("ORVO_TEST_FAIL_STEP")) failStep = v;
  if (const char* v = getenv("ORVO_TEST_HOLD_STEP")) holdStep = v;
  if (const char* v = getenv("ORVO_TEST_BUILD_TIME")) {
    buildTime = v;
    haveBuildTime = true;
  }
  if (const char* v = getenv("ORVO_TEST_CLOSE_DELAY")) closeDelay = atoi(v);
  if (const char* v = getenv("ORVO_TEST_FAIL_CODE")) failCode = atoi(v);
  if (const char* v = getenv("ORVO_TEST_CLUSTER_DUMP")) clusterDump = v;
  if (const char* v = getenv("ORVO_TEST_REMOTE_IDLE")) ClusterConfiguration::remoteIdleSeconds = atoi(v);
  if (const char* v = getenv("ORVO_TEST_DISK_FAULT")) {
    // Rules separated by ';'.
    std::string rules = v;
    for (size_t at = 0; at <= rules.size();) {
      const size_t end = std::min(rules.find(';', at), rules.size());
      addDiskFault(rules.substr(at, end - at).c_str());
      at = end + 1;
    }
  }
  if (const char* v = getenv("ORVO_TEST_CONNECT_TIMEOUT"); v != nullptr && atoi(v) > 0)
    connectTimeout = atoi(v);
  if (const char* v = getenv("ORVO_TEST_ACCEPT_HOLD")) llcAcceptHold = atoi(v);
  if (const char* v = getenv("ORVO_TEST_JOIN_COMMIT_WAIT")) {
    IpAddr ip;
    if (ip.parse(v) == E_OK) rcvWatchedNode = uint32_t(ip);
  }
  if (const char* v = getenv("ORVO_TEST_PULL_FAULT"))
    zvcTestPullAnswer = strcmp(v, "unanswered") == 0 ? ZvcPullUnanswered
                        : strcmp(v, "error") == 0    ? ZvcPullFails
                        : strcmp(v, "short") == 0    ? ZvcPullShort
                                                     : ZvcPullAsAsked;
  allocFaultsArm(getenv("ORVO_TEST_FAIL_ALLOC"));
  if (getenv("ORVO_TEST_HOLD_REPLAY") != nullptr) failedLogReplayGate.closed.store(true);
  if (const char* v = getenv("ORVO_TEST_ALLOC_STALL")) allocStall = v;
  if (const char* v = getenv("ORVO_TEST_SYSLOG")) {
    syslogFile = open(v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (syslogFile >= 0) setSyslogSink(toSyslogFile);
  }
  if (const char* v = getenv("ORVO_TEST_QUOTA_CLIENT")) {
    quotaStartAnswer = atoi(v);
    fsLayerCalls.startQuotaClient = startQuotaClientDouble;
    fsLayerCalls.dropQuotaClient = dropQuotaClientDouble;
  }
  if (const char* v = getenv("ORVO_TEST_TEARDOWN_HOLD")) teardownHold = v;
  if (const char* v = getenv("ORVO_TEST_TEARDOWN_SECONDS"); v != nullptr && atoi(v) > 0)
    teardownSeconds = atoi(v);
#endif
}

bool testDiskFaultAdd(const char* rule) {
#ifdef ORVO_TEST_HOOKS
  return addDiskFault(rule);
#else
  (void)rule;
  return false;
#endif
}

bool testFailStep(const char* name) { return !failStep.empty() && failStep == name; }

void testHoldStep(const char* name) {
#ifdef ORVO_TEST_HOOKS
  if (holdStep.empty() || holdStep != name) return;
  // The join commits under gpdMutex: once it is seen, taking the mutex waits
  // for the rest of the commit. A join that never comes lets go after 2 min.
  for (int tick = 0; tick < 12000; tick++) {
    ClusterConfiguration* cc = myClusterCfg;
    if (cc != nullptr && cc->joined) {
      cc->gpdMutex.acquire();
      cc->gpdMutex.release();
      return;
    }
    usleep(10000);
  }
#else
  (void)name;
#endif
}

const char* testBuildTime() { return haveBuildTime ? buildTime.c_str() : nullptr; }

int testCloseDelay() { return closeDelay; }

int testFailCode() { return failCode; }
const char* testClusterDumpPath() { return clusterDump.empty() ? nullptr : clusterDump.c_str(); }
