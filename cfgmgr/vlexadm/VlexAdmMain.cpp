/*
 * Reserves the shared window before starting the console; if that fails, prints the reason and
 * exits with 1.
 */
#include <cstdio>
#include <cstring>

#include "cfgmgr/vlexadm/VlexAdm.h"
#include "classes/basic/Catalog.h"
#include "platform/cxi/cxiDevice.h"

int main(int argc, char** argv) {
  if (Errno rc = cxiReserveAddressSpace()) {
    fprintf(stderr, "%s: cannot reserve the shared window: %s\n", argv[0], strerror(rc));
    return 1;
  }
  InitVorleNLS();
  return vlexadmMain(argc, argv);
}
