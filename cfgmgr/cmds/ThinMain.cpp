// The main of every thin command program; the build gives each program its
// name (ORVO_PROGRAM_NAME).

#include <cstdio>
#include <cstring>

#include "cfgmgr/cmds/ThinCommands.h"
#include "classes/basic/Catalog.h"
#include "platform/cxi/cxiDevice.h"

int main(int argc, char** argv) {
  if (Errno rc = cxiReserveAddressSpace()) {
    fprintf(stderr, "%s: cannot reserve the shared window: %s\n", argv[0], strerror(rc));
    return 1;
  }
  InitVorleNLS();
  const ThinCommand* cmd = findThinCommand(ORVO_PROGRAM_NAME);
  if (cmd == nullptr) return 1;
  return runThinCommand(*cmd, argc, argv);
}
