#include "vlexd/StandIns.h"

#include <cstdlib>

#include "tasking/config/ConfigKeys.h"
#include "vlexd/Startup.h"

namespace standin {

void RegisterKernelRequestHandlers() {}
Errno CreatePagePool() { return E_OK; }

Errno notBuilt() { return E_OK; }

// Without the group protocol the node is its own configuration manager.
void TryServerReady() {
  if (cfgValues.clusterType == CLUSTER_SINGLE) setenv("QEMODE", "single", 1);
  ServerReadyArg* arg = static_cast<ServerReadyArg*>(malloc(sizeof(ServerReadyArg)));
  if (arg == nullptr) return;
  *arg = ServerReadyArg{nullptr, 0};
  ServerReady(arg);
}

void RemountFS() {}
Errno changeMgr() { return E_OK; }

void stopChgThread() {}
void QVSShutdownFS() {}
void LogWrapHelperClassTerm() {}
void nsdTerm() {}

}  // namespace standin
