// sykernel: the module's request to sync every file system (mailbox type
// 23, no reply) from a process of a running node, on the daemon's segment
// as the module maps it.
//   sykernel SG W0 W1 SYNCARG
// sends one request with SYNCARG as the module's sync argument (0: a
// periodic sync of the kernel, else a full one). Exits 0 once it is sent,
// else with the number of the step that failed.

#include <cstdlib>

#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tests/vlexd/ActAsModule.h"

using namespace kext;

int main(int argc, char** argv) {
  if (argc != 5) return 1;
  if (!actAsModule()) return 2;
  if (kQVSSyncFS(nullptr, atoi(argv[4]), MBSyncAllFileSystems) != E_OK) return 3;
  return 0;
}
