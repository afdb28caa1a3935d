// The file-system daemon's entry.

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

}  // namespace

int main(int argc, char** argv) {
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
