// cmdcode CODE PROGRAM [ARGS...]: sends ARGS to the node's daemon under the
// command code CODE, as the program named PROGRAM would, and exits with the
// command's exit status. For the codes whose programs the tests need
// before they exist.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/cmdclient/ClientAttach.h"
#include "cfgmgr/cmdclient/CmdClient.h"
#include "classes/basic/Catalog.h"
#include "platform/cxi/cxiDevice.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cmdcode CODE PROGRAM [ARGS...]\n");
    return 2;
  }
  if (Errno rc = cxiReserveAddressSpace()) {
    fprintf(stderr, "cmdcode: cannot reserve the shared window: %s\n", strerror(rc));
    return 1;
  }
  InitVorleNLS();
  CmdClient client;
  checkDaemon();
  const int result = runCommand(&client, atoi(argv[1]), "", argc - 2, argv + 2, nullptr);
  return cmdExitStatus(result);
}
