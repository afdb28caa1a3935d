// cmdsend CODE NAME [ARG...]: one command request with any code and name, as
// a program that the daemon serves would send it; prints the result and
// exits with it (0 to 255). For requests no shipped program makes.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/cmdclient/ClientAttach.h"
#include "cfgmgr/cmdclient/CmdClient.h"
#include "classes/basic/Catalog.h"
#include "platform/cxi/cxiDevice.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cmdsend CODE NAME [ARG...]\n");
    return 2;
  }
  if (Errno rc = cxiReserveAddressSpace()) {
    fprintf(stderr, "cmdsend: cannot reserve the shared window: %s\n", strerror(rc));
    return 1;
  }
  InitVorleNLS();
  CmdClient c;
  checkDaemon();
  const char* name = argv[2];
  // The program's own vector: its name, then the arguments after NAME.
  argv[2] = argv[0];
  const int rc = runCommand(&c, atoi(argv[1]), name, argc - 2, argv + 2, nullptr);
  printf("result %d\n", rc);
  return rc & 0xFF;
}
