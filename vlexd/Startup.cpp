#include "vlexd/Startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfgmgr/cmdconn/CmdConnInit.h"
#include "cfgmgr/zvctl/ZvControl.h"
#include "vlexd/InternalDump.h"
#include "vlexd/ZVDebug.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/RandomInteger.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/TickTime.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/TcpConn.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigFile.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/segment/SharedSegment.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tasking/sync/ThCond.h"
#include "tasking/threads/Thread.h"
#include "tasking/diag/linux/SymbolTable.h"
#include "tasking/diag/linux/Traceback.h"
#include "tasking/linux/kxCalls.h"
#include "vlexd/Cleanup.h"
#include "vlexd/ProcessCheck.h"
#include "vlexd/SegWords.h"
#include "vlexd/Signals.h"
#include "vlexd/StandIns.h"
#include "vlexd/TestHooks.h"

char* vlexd_path = nullptr;
void* InitialSbrk = nullptr;
std::atomic<int> ServerHasStarted{0};
HiResTime launchTime;
const char* ProgramNameP = "vlexd";

namespace {

constexpr uint32_t TRC_STARTUP = 0x3A850001;
constexpr const char* MountHelperProgram = "vlexmount";

// Flags of a start-up step.
enum : uint32_t {
  StepPrintComm = 1,     // print the communication failure and the error text first
  StepPrintError = 2,    // print the error text first
  StepIfMmapKprocs = 4,  // only when "mmapkprocs" is above 0
  StepIfMultiNode = 8,   // only when the cluster type is not "single"
};

struct StartupStep {
  const char* name;
  Errno (*run)();
  int exitCode;  // 0: a failure does not stop the start
  const char* reason;
  uint32_t flags;
};

Errno tickTimeInit() {
  TickTime::classInit();
  return E_OK;
}

Errno timeoutWatcher() {
  StartTimeoutWatcherThread();
  return E_OK;
}

Errno mailboxStartThreads() {
  Mailbox::startThreads();
  return E_OK;
}

Errno acceptRequests() {
  if (Shared* s = SharedSegmentBase) segSet(&s->acceptingRequests, 1);
  return E_OK;
}

// Commands reach the command thread from here on; the handlers' owners
// fill their rows of the command-code table.
Errno commandConnection() {
  cmdConnInit();
  zvctlInit();
  zvDebugInit();
  internalDumpInit();
  return E_OK;
}

Errno tryServerReady() {
  standin::TryServerReady();
  return E_OK;
}

Errno remountFS() {
  standin::RemountFS();
  return E_OK;
}

// The subsystems in the order they come up. A row whose subsystem is not in
// the tree yet runs standin::notBuilt; linking one in is a change of its row.
const StartupStep startupSteps[] = {
    {"TickTime::classInit", tickTimeInit, 0, nullptr, 0},
    {"Mailbox::startThreads", mailboxStartThreads, ExitWorkerThreads,
     "Could not start worker threads", 0},
    {"kxMmapControl", standin::notBuilt, ExitPagerKprocs, "Could not start pager kprocs",
     StepIfMmapKprocs},
    {"zvcInitialize", zvcInitialize, ExitComm, "\n", StepPrintComm},
    {"PaxosDiskFile::pxFileInit", standin::notBuilt, ExitComm, "\n", StepPrintComm},
    {"SecurityImp", standin::notBuilt, ExitSecurity, "Could not create security implementation",
     0},
    {"StartTimeoutWatcherThread", timeoutWatcher, 0, nullptr, 0},
    {"ClusterConfiguration::init", standin::notBuilt, ExitClusterConfig,
     "Could not initialize cluster config", 0},
    {"TMInit", standin::notBuilt, ExitTokenManager, "Could not initialize token manager", 0},
    {"BRL::Initialize", standin::notBuilt, ExitByteRange, "Could not initialize byte range locks",
     0},
    {"RecLockInitialize", standin::notBuilt, ExitFcntl, "Could not initialize fcntl", 0},
    {"SharedHashTab::Initialize", standin::notBuilt, ExitSharedHash,
     "Could not initialize shared hash tables", 0},
    {"Pinger", standin::notBuilt, ExitClusterConfig, "Could not initialize pinger", 0},
    {"StripeGroupCfg::init", standin::notBuilt, ExitStripeGroupCfg,
     "Could not initialize stripe group config", 0},
    {"DataShipBuffer::classInit", standin::notBuilt, 0, nullptr, 0},
    {"PerfMonTable", standin::notBuilt, 0, nullptr, 0},
    {"LogConfig::classInit", standin::notBuilt, 0, nullptr, 0},
    {"QVSInit", standin::notBuilt, 0, nullptr, 0},
    {"StripeGroupDesc::init", standin::notBuilt, ExitStripeGroupCfg,
     "Could not initialize stripe group config", 0},
    {"createQVFSsessionId", standin::notBuilt, 0, nullptr, 0},
    {"dmInitDmapi", standin::notBuilt, ExitDmapi, "Could not initialize DMAPI", 0},
    {"BRLock::brClassInit", standin::notBuilt, ExitBRLock, "Could not initialize byte-range locks",
     0},
    {"volume activation", standin::notBuilt, 0, nullptr, 0},
    {"ClusterConfiguration::diskLeaseInit", standin::notBuilt, ExitDiskLease,
     "Could not get disk lease thread", 0},
    {"nsdInit", standin::notBuilt, ExitNsd, "Could not initialize network shared disks", 0},
    {"pyxInitPyxolon", standin::notBuilt, ExitPyxolon, "Could not initialize PYXOLON", 0},
    {"llc_complete_init", llc_complete_init, ExitComm, "Could not complete llcomm initialization",
     StepPrintError | StepIfMultiNode},
    {"FindNodeNumber", standin::notBuilt, ExitComm, "Could not assign my node number", 0},
    {"ProbeCluster", standin::notBuilt, 0, nullptr, 0},
    {"AllocMsgQueues::init", standin::notBuilt, 0, nullptr, 0},
    {"pfsckInitMH", standin::notBuilt, 0, nullptr, 0},
    {"PIT_init", standin::notBuilt, 0, nullptr, 0},
    {"EventsExporterAnchor::init", standin::notBuilt, 0, nullptr, 0},
    {"cmdConnInit", commandConnection, 0, nullptr, 0},
    {"Mailbox::startMsgQueueThread", standin::MailboxStartMsgQueueThread, 0, nullptr, 0},
    {"accepting requests", acceptRequests, 0, nullptr, 0},
    {"TryServerReady", tryServerReady, 0, nullptr, 0},
    {"StripeGroupCfg::RemountFS", remountFS, 0, nullptr, 0},
};

// A step's result, or a failure when the test names it.
Errno injected(const char* name, Errno rc) {
  if (rc == -1) rc = errno != 0 ? errno : E_IO;
  return testFailStep(name) && rc == E_OK ? E_IO : rc;
}

bool stepApplies(const StartupStep& s) {
  if ((s.flags & StepIfMmapKprocs) && cfgValues.mmapKprocs <= 0) return false;
  if ((s.flags & StepIfMultiNode) && cfgValues.clusterType == CLUSTER_SINGLE) return false;
  return true;
}

void printErrnoText(Errno rc) {
  consprintf(stderr, "%s\n", strerror(rc < 200 ? rc : E_IO));
}

// In the child of a fork: the daemon's blocked signals must not reach the
// program, and a failed exec ends the child alone. Only async-signal-safe
// calls from here on; failText was formatted before the fork.
[[noreturn]] void execChild(const char* path, char* const argv[], const char* failText) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(path, argv);
  const int e = errno;
  if (failText != nullptr) {
    ssize_t r = write(2, failText, strlen(failText));
    const char* desc = strerrordesc_np(e);
    if (desc != nullptr) r = write(2, desc, strlen(desc));
    r = write(2, "\n", 1);
    (void)r;
  }
  _exit(e);
}

// Forks a registered child that runs path with argv; its pid, or -1.
pid_t startScript(const char* path, char* const argv[], const char* what) {
  char failText[1200];
  snprintf(failText, sizeof failText, CatGets(13, 2, "Initialization file %s could not be run:\n"),
           path);
  const pid_t pid = SCN.fork(what);
  if (pid == 0) execChild(path, argv, failText);
  return pid;
}

void runReadyScript() {
  char path[1024];
  const Shared* s = SharedSegmentBase;
  const char* dir = s != nullptr && s->configDirP != nullptr ? s->configDirP : configDir();
  if (snprintf(path, sizeof path, "%s/orvoready", dir) >= static_cast<int>(sizeof path)) return;
  if (access(path, X_OK) != 0) return;
  char wait4[2] = {cfgValues.wait4RQLD ? '1' : '0', '\0'};
  char type[16];
  snprintf(type, sizeof type, "%s", cluster_typeToString(cfgValues.clusterType));
  char* argv[] = {path, wait4, type, nullptr};
  const pid_t pid = startScript(path, argv, "orvoready");
  if (pid > 0) {
    int rc = 0, status = 0;
    SCN.waitClient(pid, &rc, &status);
  }
}

// A mount helper that waits for the daemon continues. The file lies in a
// folder any user can write, so neither it nor the pid in it is trusted
// until both are shown to be the helper's.
void wakeMountHelper() {
  const int pid = readPidFile(sysPaths().mountHelperPid.c_str());
  if (pid > 0) signalVerified(pid, SIGUSR1, MountHelperProgram, 0);
}

pid_t startVlexup() {
  std::string path = sysPaths().bin("qecommon");
  char sub[] = "vlexup";
  char* argv[] = {path.data(), sub, nullptr};
  return startScript(path.c_str(), argv, "qecommon vlexup");
}

}  // namespace

void TraceStartup(const char* text) {
  if (traceOn(TRC_TASKING, 1)) _XTrace(TRC_STARTUP, "startup: %s", text);
}

void daemonExit(int code) {
  fflush(stdout);
  fflush(stderr);
  trc_fsync();
  _exit(code);
}

void startupStop(int code, const char* reason) {
  if (SharedSegmentValid.load()) CleanupState(reason);
  DaemonShuttingDown = 1;
  daemonExit(code);
}

int mainBody(int argc, char** argv) {
  InitialSbrk = sbrk(0);
  const char* slash = strrchr(argv[0], '/');
  ProgramNameP = slash != nullptr ? slash + 1 : argv[0];
  InitVorleNLS();
  testHooksInit();
  logPreCleanHook = PreClean;
  logCleanupStateHook = CleanupState;
  CloseFSP = CloseFS;
  // The node sections of vlex.cfg match this host's interface addresses.
  cfgLocalInterfaces = {llc_known_interfaces, llc_is_my_interface};

  static char noShellStartup[] = "ENV=''";
  putenv(noShellStartup);
  for (int fd = 1; fd <= 2; fd++) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, (fl & O_ACCMODE) | O_APPEND);
  }

  if (getuid() != 0) {
    consprintf(stderr, CatGets(18, 6, "%s must run as root.\n"), ProgramNameP);
    daemonExit(ExitNotRoot);
  }

  if (Errno rc = injected("cxiInitDaemon", cxiInitDaemon())) {
    consprintf(stderr, "%s", CatGets(18, 42, "Error initializing daemon: performing shutdown\n"));
    daemonExit(rc);
  }

  const char* buildTime = testBuildTime() != nullptr ? testBuildTime() : kxBuildTime();
  if (Errno rc = injected("kxCheckBuildTime", kxCheckBuildTime(kxBuildDate(), buildTime))) {
    consprintf(stderr, "%s",
               CatGets(18, 43, "Error: daemon and kernel extension do not match.\n"));
    daemonExit(rc);
  }

  if (CleanOldSharedMemory() == E_OLD_DAEMON_RUNNING) daemonExit(ExitOldServer);

  consprintf(stdout, CatGets(18, 1, "%s initializing. {Version: %s  Built: %s %s} ...\n"),
             ProgramNameP, ORVO_VERSION, kxBuildDate(), kxBuildTime());

  std::string fileName = sysPaths().configFile;
  bool noFile = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-ns") == 0) {
      noFile = true;
    } else if (strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
      setConfigDir(argv[++i]);
    } else if (strcmp(argv[i], "-f") == 0 && i + 1 < argc) {
      fileName = argv[++i];
    }
  }
  const char* cfgFile = noFile ? nullptr : fileName.c_str();

  SigActionSerialize_Init();

  for (int c = 0; c < TRC_NCLASSES; c++) {
    TraceFlagsP[c] = 0;
    kxSetTraceLevel(c, 0);
  }

  if (parse_cfg(cfgFile, 1) != 0 || testFailStep("parse_cfg 1")) {
    DaemonShuttingDown = 1;
    daemonExit(ExitConfig);
  }

  RandomInteger::classInit();

  char* pagePoolStart = nullptr;
  char* pagePoolEnd = nullptr;
  if (Errno rc = InitMainProcess(ProgramNameP, &pagePoolStart, &pagePoolEnd)) {
    // The segment is marked refused or deleted already; nothing to clean.
    DaemonShuttingDown = 1;
    daemonExit(rc);
  }
  kxGetTimeOfDay(&launchTime);
  EstablishSignals();
  // A registered session keeps the module loaded while this daemon lives.
  kxRegisterVLEXSessionId(static_cast<int>(SharedSegmentBase->daemonSessionId));

  // Pinning ("pindaemon") is an empty operation on this platform.

  if (parse_cfg(cfgFile, 2) != 0 || testFailStep("parse_cfg 2"))
    startupStop(ExitConfig, "Error reading or parsing vlex.cfg");
  check_cfg();

  LOGASSERT(standin::CreatePagePool() == E_OK);

  kxRegisterVLEXDaemon(getpid());
  kxSetMultiNode(1, cfgValues.clusterType);

  SCN.classInit();

  MailboxSegmentWords mbWords = mailboxSegmentWords(SharedSegmentBase);
  if (Errno rc = injected("Mailbox::initializePhase1", Mailbox::initializePhase1(&mbWords))) {
    consprintf(stderr, "%s", CatGets(18, 19, "Error initializing internal communications.\n"));
    logGenIF(1, __FILE__, __LINE__, ExitMailboxes, rc, nullptr, nullptr, 0);
    startupStop(ExitMailboxes, "Could not initialize mailbox message system");
  }
  standin::RegisterKernelRequestHandlers();
  DiskUID::DiskUIDInit();
  registerELogMBHandlers();
  if (Errno rc = injected("Mailbox::initializePhase2", Mailbox::initializePhase2())) {
    consprintf(stderr, "%s", CatGets(18, 19, "Error initializing internal communications.\n"));
    logGenIF(1, __FILE__, __LINE__, ExitMailboxes, rc, nullptr, nullptr, 0);
    startupStop(ExitMailboxes, "Could not initialize mailbox message system");
  }

  kxEnableIO(1);

  if (Errno rc = injected("kxOplockInit", kxOplockInit()))
    startupStop(rc, "Error initializing oplocks");

  // The symbol lister runs now, so that a fault never has to start it.
  SymProgramPathP = vlexd_path;
  TracebackInit();

  Thread::classInit(MainThreadBody, -1);
  LOGASSERT(!"Thread::classInit returned");
  return 0;
}

void MainThreadBody(int) {
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (int s : {SIGUSR2, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD, SIGIO, SIGALRM})
    sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  // Every later daemon thread descends from this one and keeps the mask.
  if (newThread(ThNameDaemonStartup, CreateThreads, nullptr, ThPoolDaemonStartup) == nullptr)
    logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, ThNameDaemonStartup, 0);
  for (int s : {SIGIO, SIGALRM, SIGUSR1}) sigaddset(&previous, s);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  MainThreadWait();
}

void CreateThreads(void*) {
  for (const StartupStep& s : startupSteps) {
    char text[96];
    snprintf(text, sizeof text, "calling %s", s.name);
    TraceStartup(text);
    if (!stepApplies(s)) continue;
    Errno rc = s.run();
    if (s.exitCode == 0) continue;
    rc = injected(s.name, rc);
    if (rc == E_OK) continue;
    if (s.flags & StepPrintComm) {
      consprintf(stderr, "%s", CatGets(13, 7, "Could not initialize inter-node communication\n"));
      printErrnoText(rc);
    } else if (s.flags & StepPrintError) {
      printErrnoText(rc);
    }
    startupStop(s.exitCode, s.reason);
  }
}

void ServerReady(void* arg) {
  ServerReadyArg* rec = static_cast<ServerReadyArg*>(arg);
  free(rec);

  if (injected("changeMgr", standin::changeMgr()) != E_OK)
    startupStop(ExitDiskLease, "Could not initialize config manager");

  if (Shared* s = SharedSegmentBase) {
    segSet(&s->serverReady, 1);
    segSet(&s->dmEventBoxAnchorP, static_cast<void*>(nullptr));
  }

  runReadyScript();

  standin::RemountFS();
  ServerHasStarted = 1;

  wakeMountHelper();

  const pid_t vlexup = startVlexup();

  unlink(sysPaths().gen("runvlex.respawnlog").c_str());
  if (setpriority(PRIO_PGRP, 0, cfgValues.priority - 60) != 0)
    logGenIF(1, __FILE__, __LINE__, errno, 0, "setpriority", nullptr, 0);

  consprintf(stdout, CatGets(13, 1, "%sd ready\n"), "vlex");

  if (vlexup > 0) {
    int rc = 0, status = 0;
    SCN.waitClient(vlexup, &rc, &status);
  }
}
