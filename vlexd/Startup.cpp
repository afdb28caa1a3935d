#include "vlexd/Startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "bufmgr/ChangePoolCmd.h"
#include "bufmgr/PageAllocator.h"
#include "cfgmgr/cmdconn/CmdConnInit.h"
#include "cfgmgr/zvctl/ZvControl.h"
#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/aclcmds/RemoteAcl.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/PaxosDisk.h"
#include "vlexd/InternalDump.h"
#include "vlexd/ZVDebug.h"
#include "fs/SGAllocMap.h"
#include "ialloc/SGInodeMap.h"
#include "classes/basic/AllocFaults.h"
#include "fs/allocmgr/AllocManager.h"
#include "fs/allocmgr/AllocMsgQueues.h"
#include "fs/AllocMapClient.h"
#include "fs/AllocStatsRefresh.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/ErrnoText.h"
#include "classes/basic/RandomInteger.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/TickTime.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/SecurityImp.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/TcpConn.h"
#include "disk/DiskSched.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/ErrorLog.h"
#include "nsd/NsdClient.h"
#include "tasking/config/ConfigFile.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/ErrorLogMailbox.h"
#include "tasking/ipc/Mailbox.h"
#include "openfile/BRRevoke.h"
#include "bufcache/InodeScanInstance.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "openfile/handlers/OpenFilesInit.h"
#include "openfile/handlers/VfsMountCalls.h"
#include "openfile/handlers/SyncFileSystems.h"
#include "lockmgr/BRLock.h"
#include "tm/RevokeTab.h"
#include "tm/TokenClass.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/segment/SharedSegment.h"
#include "tasking/ipc/SigChildNotify.h"
#include "tasking/sync/ThCond.h"
#include "tasking/threads/Thread.h"
#include "tasking/diag/linux/SymbolTable.h"
#include "tasking/diag/linux/Traceback.h"
#include "tasking/linux/kxCalls.h"
#include "vlexd/Cleanup.h"
#include "vlexd/CmdClusterBridge.h"
#include "openfile/handlers/QVFSMailboxes.h"
#include "vlexd/UidRemapMailbox.h"
#include "openfile/RecLock.h"
#include "vlexd/CmdFsBridge.h"
#include "cfgmgr/mgrcmds/MgrCommands.h"
#include "log/LogConfig.h"
#include "log/LogWrapHelper.h"
#include "stripe/StripeGroup.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdproto/CmdRecords.h"
#include "stripe/SGPrint.h"
#include "stripe/format/CreateFS.h"
#include "stripe/format/FormatLog.h"
#include "stripe/fsobj/SGDeleteFS.h"
#include "stripe/fsobj/SGMountFS.h"
#include "stripe/fsobj/SGOpenFS.h"
#include "stripe/fsobj/SGUpperHooks.h"
#include "vlexd/ProcessCheck.h"
#include "vlexd/SegWords.h"
#include "vlexd/Signals.h"
#include "vlexd/TestHooks.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/TcpConn.h"
#include "tasking/sync/LockRanks.h"

static_assert(sizeof(ServerReadyArg) == sizeof(ClusterReadyArg) &&
              offsetof(ServerReadyArg, manager) == offsetof(ClusterReadyArg, manager));

char* vlexd_path = nullptr;
void* InitialSbrk = nullptr;
std::atomic<int> ServerHasStarted{0};
const char* ProgramNameP = "vlexd";

namespace {

constexpr const char* MountHelperProgram = "vlexmount";

// Flags of a start-up step.
enum : uint32_t {
  StepPrintComm = 1,     // print the communication failure and the error text first
  StepPrintError = 2,    // print the error text first
  StepIfMmapKprocs = 4,  // only when "mmapkprocs" is above 0
  StepIfMultiNode = 8,   // only when the cluster type is not "single"
};

// One step of start-up. A step without a function has nothing to run on
// this node and succeeds; it keeps its name, exit code and reason, and a test
// may still fail it by name.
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

// The file-system layer's messages to a command go through its connection,
// as the console's go to the console.
Errno printSGMessage(int target, int set, int number, const char* format, va_list args) {
  return ceprintf(target == 1 ? CmdRecPrintOut : CmdRecPrintErr, 0, target, set, number, format, args);
}

Errno acceptRequests() {
  if (Shared* s = SharedSegmentBase) segSet(&s->acceptingRequests, 1);
  return E_OK;
}

// A sync that fails on request, for the unmount's tests.
Errno failingSync(StripeGroup*, int) { return testFailCode() > 0 ? testFailCode() : E_IO; }

// A registration with the manager that the manager refuses, for the open's
// tests.
Errno failingRegister(StripeGroup*, int32_t*) { return testFailCode() > 0 ? testFailCode() : E_IO; }

// The kernel's mount and unmount requests and the mount command.
void installMount() {
  vfsMountCalls.mountFS = [](StripeGroup* fs, int mountId, int readOnly, const char* options,
                             int pendingMountId, int socket) {
    return QVSMountFS(fs, static_cast<unsigned>(mountId), static_cast<unsigned>(readOnly), -1, options,
                      pendingMountId, socket);
  };
  vfsMountCalls.unmountFS = [](StripeGroup* fs, int flags) {
    return QVSUnmountFS(fs, flags != 0 ? 1u : 0u);
  };
  vfsMountCalls.helperSocket = PendingVfsMount::getMsgSock;
  vfsMountCalls.helperDone = PendingVfsMount::done;
  installSyncCalls();
  installMountRootLock();
  if (testFailStep("syncFS")) mountSyncFS = failingSync;
  if (testFailStep("SGMount")) openFSRegister = failingRegister;
  mountFSCmdInit();
}

// The mounts the module kept across the daemon's restart.
Errno remountFS() { return RemountFS(0); }

// Commands reach the command thread from here on; the handlers' owners
// fill their rows of the command-code table.
Errno commandConnection() {
  installCmdClusterBridge();
  installCmdFsBridge();
  cmdConnInit();
  setSGMsgPrinter(printSGMessage);
  zvctlInit();
  aclCmdsInit();
  mgrCmdsInit();
  bufmgr::changePoolCmdInit();
  createFSCmdInit();
  deleteFSCmdInit();
  installMount();
  zvDebugInit();
  internalDumpInit();
  return E_OK;
}

// Test hook: the cluster dump, written whole and then renamed into place.
// It runs with the configuration's gpdMutex held.
void writeClusterDump(ClusterConfiguration* cc) {
  const char* path = testClusterDumpPath();
  const std::string tmp = std::string(path) + ".new";
  FILE* f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  FILE* saved = threadDumpStream();
  setThreadDumpStream(f);
  ClusterConfiguration::DumpAll(cc);
  setThreadDumpStream(saved);
  fclose(f);
  rename(tmp.c_str(), path);
}

// The local join may commit before the start-up has reached its last
// row; its record waits here, and that row runs ServerReady with it.
RankedStdMutex<RankReadyGate> readyGate{"Ready gate"};
bool startupAtReadyRow = false;
void* joinedBeforeReadyRow = nullptr;

void serverReadyOnceStarted(void* arg) {
  {
    std::lock_guard hold(readyGate);
    if (!startupAtReadyRow) {
      free(joinedBeforeReadyRow);  // a later join's record stands for it
      joinedBeforeReadyRow = arg;
      return;
    }
  }
  ServerReady(arg);
}

Errno clusterInit() {
  // Set before any cluster thread runs: a join reads it when it commits.
  daemonClusterHooks.serverReady = serverReadyOnceStarted;
  if (testClusterDumpPath() != nullptr) daemonClusterHooks.groupChanged = writeClusterDump;
  StripeGroupCfg::installClusterHooks();
  installClusterFenceHooks();
  return clusterConfigInitStep();
}

// Tokens pass between nodes only on a multi-node cluster. Each file system
// gets its domain when it opens.
Errno tmInitStep() {
  if (!tokensBetweenNodes()) return E_OK;
  return TMInit();
}

Errno brlInitStep() { return BRLInitialize(tokensBetweenNodes()); }

Errno recLockInitStep() { return RecLockInitialize(tokensBetweenNodes()); }

// The shared hash tables' revoke side, then record locks' service.
Errno sharedHashTabInit() {
  if (Errno rc = RevokeTab::Initialize()) return rc;
  return RecLockInit();
}

// The file-system table, and what its objects do in the token manager and
// the log above the table's layer.
Errno fileSystemsInit() {
  if (Errno rc = StripeGroupCfg::init()) return rc;
  installSGUpperHooks();
  installSGOpenClose();
  installLogFileCreation();
  return E_OK;
}

Errno tryServerReady() {
  void* joined = nullptr;
  {
    std::lock_guard hold(readyGate);
    startupAtReadyRow = true;
    std::swap(joined, joinedBeforeReadyRow);
  }
  if (TryServerReady() != E_OK) {
    cfg_error("zvcPrimary", 0);
    free(joined);
    startupStop(ExitDiskLease, "Could not initialize config manager");
  }
  if (joined != nullptr) ServerReady(joined);
  return E_OK;
}

// The subsystems in the order they come up.
const StartupStep startupSteps[] = {
    {"TickTime::classInit", tickTimeInit, 0, nullptr, 0},
    {"Mailbox::startThreads", mailboxStartThreads, ExitWorkerThreads,
     "Could not start worker threads", 0},
    {"kxMmapControl", nullptr, ExitPagerKprocs, "Could not start pager kprocs", StepIfMmapKprocs},
    {"zvcInitialize", zvcInitialize, ExitComm, "\n", StepPrintComm},
    {"PaxosDiskFile::pxFileInit", PaxosDiskFile::pxFileInit, ExitComm, "\n", StepPrintComm},
    {"SecurityImp", createSecurityImp, ExitSecurity, "Could not create security implementation", 0},
    {"StartTimeoutWatcherThread", timeoutWatcher, 0, nullptr, 0},
    {"ClusterConfiguration::init", clusterInit, ExitClusterConfig,
     "Could not initialize cluster config", 0},
    {"TMInit", tmInitStep, ExitTokenManager, "Could not initialize token manager", 0},
    {"BRL::Initialize", brlInitStep, ExitByteRange, "Could not initialize byte range locks", 0},
    {"RecLockInitialize", recLockInitStep, ExitFcntl, "Could not initialize fcntl", 0},
    {"SharedHashTab::Initialize", sharedHashTabInit, ExitSharedHash,
     "Could not initialize shared hash tables", 0},
    {"Pinger", pingerInitStep, ExitClusterConfig, "Could not initialize pinger", 0},
    {"StripeGroupCfg::init", fileSystemsInit, ExitStripeGroupCfg,
     "Could not initialize stripe group config", 0},
    {"DataShipBuffer::classInit", nullptr, 0, nullptr, 0},
    {"PerfMonTable", nullptr, 0, nullptr, 0},
    {"LogConfig::classInit", LogConfig::classInit, 0, nullptr, 0},
    {"QVSInit", QVSInit, 0, nullptr, 0},
    {"StripeGroupDesc::init", StripeGroupDesc::init, ExitStripeGroupCfg,
     "Could not initialize stripe group config", 0},
    // Run in mainBody, right after the segment is made (see there).
    {"createQVFSsessionId", nullptr, 0, nullptr, 0},
    {"dmInitDmapi", nullptr, ExitDmapi, "Could not initialize DMAPI", 0},
    {"BRLock::brClassInit", BRLock::brClassInit, ExitBRLock, "Could not initialize byte-range locks", 0},
    {"volume activation", nullptr, 0, nullptr, 0},
    {"ClusterConfiguration::diskLeaseInit", diskLeaseInitStep, ExitDiskLease,
     "Could not get disk lease thread", 0},
    {"nsdInit", nsdInit, ExitNsd, "Could not initialize network shared disks", 0},
    {"pyxInitPyxolon", nullptr, ExitPyxolon, "Could not initialize PYXOLON", 0},
    {"llc_complete_init", llc_complete_init, ExitComm, "Could not complete llcomm initialization",
     StepPrintError | StepIfMultiNode},
    {"FindNodeNumber", nullptr, ExitComm, "Could not assign my node number", 0},
    {"ProbeCluster", probeClusterStep, 0, nullptr, 0},
    {"AllocMsgQueues::init", registerAllocMsgService, 0, nullptr, 0},
    {"init_alm_comm", AllocMapClient::install, 0, nullptr, 0},
    {"AllocStatsRefresh", startAllocStatsRefresh, ExitWorkerThreads, "Could not start the statistics refresh",
     0},
    {"QVSSyncWatchdog", startSyncWatchdog, ExitWorkerThreads, "Could not start the sync watchdog", 0},
    {"LLOpenFile::Init", LLOpenFile::Init, ExitComm, "Could not register the system files' service",
     StepPrintError},
    {"pfsckInitMH", nullptr, 0, nullptr, 0},
    {"PIT_init", nullptr, 0, nullptr, 0},
    {"EventsExporterAnchor::init", nullptr, 0, nullptr, 0},
    {"cmdConnInit", commandConnection, 0, nullptr, 0},
    {"Mailbox::startMsgQueueThread", Mailbox::startMsgQueueThread, ExitMsgQueueThread,
     "Could not start the message queue thread", 0},
    {"accepting requests", acceptRequests, 0, nullptr, 0},
    {"TryServerReady", tryServerReady, 0, nullptr, 0},
    {"StripeGroupCfg::RemountFS", remountFS, 0, nullptr, 0},
};

// A step's result, or a failure when the test names it.
Errno injected(const char* name, Errno rc) {
  if (rc == -1) rc = errno != 0 ? errno : E_IO;
  if (!testFailStep(name) || rc != E_OK) return rc;
  return testFailCode() > 0 ? testFailCode() : E_IO;
}

bool stepApplies(const StartupStep& s) {
  if ((s.flags & StepIfMmapKprocs) && cfgValues.mmapKprocs <= 0) return false;
  if ((s.flags & StepIfMultiNode) && cfgValues.clusterType == CLUSTER_SINGLE) return false;
  return true;
}

void printErrnoText(Errno rc) {
  char text[512];
  consprintf(stderr, "%s", errnoText(rc, text, sizeof text));
}

// Runs one step; a failure of a step with an exit code stops the daemon.
void runStep(const StartupStep& s) {
  if (!stepApplies(s)) return;
  testHoldStep(s.name);
  Errno rc = s.run != nullptr ? s.run() : E_OK;
  if (s.exitCode == 0) return;
  rc = injected(s.name, rc);
  if (rc == E_OK) return;
  if (s.flags & StepPrintComm) {
    consprintf(stderr, "%s", CatGets(13, 7, "Could not initialize inter-node communication\n"));
    printErrnoText(rc);
  } else if (s.flags & StepPrintError) {
    printErrnoText(rc);
  }
  startupStop(s.exitCode, s.reason);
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
    int status = 0;
    SCN.waitpid(pid, &status);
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

Errno createQVFSsessionId() {
  const int id = static_cast<int>(SharedSegmentBase->daemonSessionId);
  const Errno rc = kxRegisterVLEXSessionId(id);
  if (traceOn(TRC_TASKING, 1)) {
    if (rc != E_OK)
      _XTrace(TRC_STARTUP, "createQVFSsessionId: registration failed, rc %d", rc);
    else
      _XTrace(TRC_STARTUP, "createQVFSsessionId: session id %d registered", id);
  }
  return rc;
}

void TraceStartup(const char* text) {
  if (traceOn(TRC_TASKING, 1)) _XTrace(TRC_STARTUP, "startup: %s", text);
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
  allocStartupBegin();
  logPreCleanHook = PreClean;
  logCleanupStateHook = CleanupState;
  synchTeardownStuckHook = TeardownStuck;
  closeFSHook = CloseFS;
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
  EstablishSignals();
  // A registered session keeps the module loaded while this daemon lives;
  // it is registered once, since each registration holds one use of the
  // module.
  (void)createQVFSsessionId();

  // A pinned daemon asked for: the pin word says so. Pinning itself is an
  // empty operation on this platform.
  if (cfgValues.pindaemon) segSet(&SharedSegmentBase->pinState, 0);

  if (parse_cfg(cfgFile, 2) != 0 || testFailStep("parse_cfg 2"))
    startupStop(ExitConfig, "Error reading or parsing vlex.cfg");
  check_cfg();

  bufmgr::bufShutdownNoRestartHook = ShutdownNoRestart;
  bufmgr::createPagePool(pagePoolStart, pagePoolEnd);

  kxRegisterVLEXDaemon(getpid());
  kxSetMultiNode(1, cfgValues.clusterType);

  SCN.classInit();

  MailboxSegmentWords mbWords = mailboxSegmentWords(SharedSegmentBase);
  if (Errno rc = injected("Mailbox::initializePhase1", Mailbox::initializePhase1(&mbWords))) {
    consprintf(stderr, "%s", CatGets(18, 19, "Error initializing internal communications.\n"));
    logGenIF(1, __FILE__, __LINE__, ExitMailboxes, rc, nullptr, nullptr, 0);
    startupStop(ExitMailboxes, "Could not initialize mailbox message system");
  }
  if (Errno rc = injected("DiskSched::classInit", DiskSched::classInit())) {
    consprintf(stderr, "%s", CatGets(18, 19, "Error initializing internal communications.\n"));
    logGenIF(1, __FILE__, __LINE__, ExitMailboxes, rc, nullptr, nullptr, 0);
    startupStop(ExitMailboxes, "Could not initialize mailbox message system");
  }
  DiskUID::DiskUIDInit();
  registerELogMBHandlers();
  SharedHashTab::registerMBHandlers();
  RegisterQVFSMailboxes(QVFSUpperHandlers{HandleMBRemapCredentials, HandleMBRemapStatIDPair});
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
  allocStartupGive();
  for (int s : {SIGIO, SIGALRM, SIGUSR1}) sigaddset(&previous, s);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  MainThreadWait();
}

void CreateThreads(void*) {
  allocStartupTake();
  for (const StartupStep& s : startupSteps) {
    if (s.run != nullptr) {
      char text[96];
      snprintf(text, sizeof text, "calling %s", s.name);
      TraceStartup(text);
    }
    runStep(s);
  }
  // In a cluster the join gets the daemon ready; this pool thread goes on
  // to other work.
  allocStartupGive();
}

void ServerReady(void* arg) {
  ServerReadyArg* rec = static_cast<ServerReadyArg*>(arg);

  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(rec->clusterConfiguration);
  const uint32_t manager = rec->manager;
  if (injected("changeMgr", clusterChangeMgr(cc, manager)) != E_OK)
    startupStop(ExitDiskLease, "Could not initialize config manager");
  free(rec);

  if (Shared* s = SharedSegmentBase) {
    segSet(&s->serverReady, 1);
    segSet(&s->dmEventBoxAnchorP, static_cast<void*>(nullptr));
  }

  runReadyScript();

  ServerHasStarted = 1;

  wakeMountHelper();

  const pid_t vlexup = startVlexup();

  unlink(sysPaths().gen("runvlex.respawnlog").c_str());
  if (setpriority(PRIO_PGRP, 0, cfgValues.priority - 60) != 0)
    logGenIF(1, __FILE__, __LINE__, errno, 0, "setpriority", nullptr, 0);

  allocStartupEnd();
  nsdNodeReady();
  consprintf(stdout, CatGets(13, 1, "%sd ready\n"), "vlex");
  testAllocatorStall();
  testTeardownHold();

  if (vlexup > 0) {
    int status = 0;
    SCN.waitpid(vlexup, &status);
  }
}
