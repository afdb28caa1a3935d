// The file-system daemon's entry.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BuildStamp.h"
#include "classes/basic/Trace.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/trace/TraceDevice.h"
#include "tasking/threads/Thread.h"
#include "vlexd/Signals.h"
#include "vlexd/Startup.h"

namespace {

constexpr size_t PathSpare = 32;

char* copyPath(const char* p) {
  const size_t n = strlen(p) + 1 + PathSpare;
  char* copy = static_cast<char*>(malloc(n));
  if (copy != nullptr) snprintf(copy, n, "%s", p);
  return copy;
}

// The descriptors the starting process left open (any file it held, in a
// mounted file system too) are not the daemon's: kept, they would hold
// that file, and the mount, for the daemon's whole life. Only the standard
// three and the trace device stay.
void closeInheritedFiles() {
  const auto keep = [](int fd) { return fd <= 2 || fd == TraceDevHandle; };
  constexpr int Batch = 1024;
  for (int n = Batch; n == Batch;) {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
      const long max = sysconf(_SC_OPEN_MAX);
      for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); fd++)
        if (!keep(fd)) close(fd);
      return;
    }
    // Closed after the listing, a batch at a time: the listing stays whole.
    const int own = dirfd(d);
    int fds[Batch];
    n = 0;
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long fd = strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != 0 || fd == own || keep(int(fd))) continue;
      if (n < Batch) fds[n++] = int(fd);
    }
    closedir(d);
    for (int i = 0; i < n; i++) close(fds[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  closeInheritedFiles();
  BlockStopSignals();
  if (Errno rc = cxiReserveAddressSpace()) {
    fprintf(stderr, "vlexd: cannot reserve the shared window: %s\n", strerror(rc));
    return 1;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("vlexd %s (build %s)\n", ORVO_VERSION, ORVO_BUILD_STAMP);
    return 0;
  }

  // Tracing is off when the trace device cannot be opened.
  if (TraceDevHandle < 0) traceDevOpen();
  if (TraceDevHandle >= 0) fcntl(TraceDevHandle, F_SETFD, FD_CLOEXEC);
  TRACE(TRC_TASKING, 0, TRC_DAEMON_START, static_cast<uint32_t>(getpid()));

  vlexd_path = copyPath(argv[0]);
  const char* underscore = getenv("_");
  if (vlexd_path != nullptr && vlexd_path[0] != '/' && underscore != nullptr) {
    free(vlexd_path);
    vlexd_path = copyPath(underscore);
  }

  char top;
  Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  return mainBody(argc, argv);
}
