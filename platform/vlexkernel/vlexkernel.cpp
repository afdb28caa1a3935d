// vlexkernel: the module's code as a program. It loads as the module does,
// serves the device, and stops only as the module's unload allows.

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BuildStamp.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "kernext/kxErrorLog.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxRequests.h"
#include "kernext/kxTestMounts.h"
#include "kernext/vlexModule.h"
#include "kernext/vlexMount.h"
#include "platform/cxi/cxiDevServer.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiFuse.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/trace/TraceDevice.h"

namespace {

// Another vlexkernel answers on the path: never take its device away.
bool deviceServed(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  bool served = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return served;
}

const char* busyReason() {
  return kext::VLEXSessionId.load() != -1 ? "a daemon session is registered"
                                          : "a file system is mounted";
}

// The flush thread's period in seconds, from "ORVO_FLUSH_SECONDS" (0: no
// flush thread); false when the setting is no number up to a day.
bool flushPeriod(unsigned* seconds) {
  constexpr unsigned long DefaultSeconds = 30, MostSeconds = 24 * 60 * 60;
  const char* set = getenv("ORVO_FLUSH_SECONDS");
  if (set == nullptr) {
    *seconds = DefaultSeconds;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(set, &end, 10);
  if (set[0] < '0' || set[0] > '9' || *end != 0 || errno != 0 || v > MostSeconds) return false;
  *seconds = static_cast<unsigned>(v);
  return true;
}

}  // namespace

// Tries at the call tables before an unload, 10 ms apart.
constexpr int UnloadLockTries = 1000;

int main(int argc, char** argv) {
  if (Errno rc = cxiReserveAddressSpace()) {
    fprintf(stderr, "vlexkernel: cannot reserve the shared window: %s\n", strerror(rc));
    return 1;
  }
  // The daemon's page pool is mapped at its own addresses, here as there.
  if (Errno rc = cxiReservePagePool()) {
    fprintf(stderr, "vlexkernel: cannot reserve the page-pool range: %s\n", strerror(rc));
    return 1;
  }
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("vlexkernel %s (build %s)\n", ORVO_VERSION, ORVO_BUILD_STAMP);
      return 0;
    }
  }
  // Stop requests are taken by this thread alone; every other thread starts
  // with them blocked.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  unsigned flushSeconds = 0;
  if (!flushPeriod(&flushSeconds)) {
    fprintf(stderr, "vlexkernel: ORVO_FLUSH_SECONDS \"%s\" is no number of seconds from 0 to 86400\n",
            getenv("ORVO_FLUSH_SECONDS"));
    return 1;
  }
  const std::string& device = sysPaths().device;
  if (deviceServed(device)) {
    fprintf(stderr, "vlexkernel: %s is already served\n", device.c_str());
    return 1;
  }
  if (Errno rc = traceDevOpen())
    fprintf(stderr, "vlexkernel: no trace device %s: %s\n", sysPaths().traceDevice.c_str(),
            strerror(rc));
  cxiSetKernelThreadId();
  // Assertions of the module's code take the module's path here.
  kext::kxUseModuleAssertions();
  kext::kxLinkFacilities();
  if (kext::init_module() != 0) {
    fprintf(stderr, "vlexkernel: module load failed\n");
    return 1;
  }
  kext::kxUseDaemonSGView();
  kext::kxUseDaemonInstanceView();
  // The test setting: mounts without a session behind them, which a daemon
  // finds in the catalogue as after its restart.
  if (const char* mounts = getenv("ORVO_KX_TEST_MOUNTS")) {
    if (Errno rc = kext::kxTestMountsFromSetting(mounts)) {
      fprintf(stderr, "vlexkernel: test mounts \"%s\": %s\n", mounts, strerror(rc));
      return 1;
    }
    printf("vlexkernel: test mounts %s\n", mounts);
  }
  // The operating system's periodic flusher, over the mounts made from now on.
  if (Errno rc = cxiStartFlusher(flushSeconds)) {
    fprintf(stderr, "vlexkernel: cannot start the flush thread: %s\n", strerror(rc));
    kext::cleanup_module();
    return 1;
  }
  // Serving threads may run until the process ends: the server is never freed.
  DevServer& server = *new DevServer;
  if (Errno rc = server.start(device)) {
    fprintf(stderr, "vlexkernel: cannot serve %s: %s\n", device.c_str(), strerror(rc));
    cxiStopFlusher();
    kext::cleanup_module();
    return 1;
  }
  printf("vlexkernel: serving %s\n", device.c_str());
  fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) continue;
    // A daemon that has just died has let go of its session by now.
    cxiRunEndedCleanups();
    // Calls in progress finish first: the unload empties the tables they
    // dispatch through. A call that does not end in time refuses it; no
    // caller but root can make it wait, as the gate turns the others away
    // and their copy exchanges are cut off.
    cxiUnloading.store(true);
    std::unique_lock<std::shared_timed_mutex> tables(qkTableLock, std::defer_lock);
    for (int i = 0; i < UnloadLockTries; i++) {
      DevServer::cutOffCopiesOfOtherUsers();
      if (tables.try_lock()) break;
      timespec pause{0, 10000000};
      nanosleep(&pause, nullptr);
    }
    if (!tables.owns_lock()) {
      cxiUnloading.store(false);
      fprintf(stderr, "vlexkernel: unload refused (calls in progress); still serving\n");
      continue;
    }
    Errno rc = kext::cleanup_module();
    tables.unlock();
    if (rc == E_OK) {
      // No mount is left for it; a pass that began meanwhile finds the
      // slots empty.
      cxiStopFlusher();
      break;
    }
    cxiUnloading.store(false);
    fprintf(stderr, "vlexkernel: unload refused (%s); still serving\n", busyReason());
  }
  server.stop();
  trc_fsync();
  traceDevClose();
  printf("vlexkernel: unloaded\n");
  fflush(stdout);
  // No exit handlers: serving threads of open connections may still run.
  _exit(0);
}
