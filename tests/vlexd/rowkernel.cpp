// rowkernel ROW...: requests of the module that need no file of a file
// system, sent from a process of a running node on the daemon's segment as
// the module maps it. Each row prints "ROW rc N", N the daemon's answer (a
// sync, which has none, the send's):
//   null            Null (type 7)
//   noop            NoOp of inode 9
//   malloc          Malloc of more than a pool gives
//   unmount0        Unmount of mount id 0
//   unmountunknown  Unmount of a mount id no file system has
//   syncunmounted   Sync of that mount id
//   die             DaemonToDie with a report, printed "die sent" first:
//                   the daemon stops before it answers
// Exits 0 once every row is sent, 2 for an unknown row, 3 without the
// module's state.

#include <cstdio>
#include <cstring>

#include "kernext/kxErrorLog.h"
#include "kernext/kxRequests.h"
#include "kernext/kxSharedSegment.h"
#include "tests/vlexd/ActAsModule.h"

using namespace kext;

namespace {

// No file system is mounted under this id: ids are handed out from 1.
constexpr int UnknownMountId = 0x7ffe;

Errno send(const char* row, bool* known) {
  *known = true;
  FileUID f;
  f.inodeNum = 9;
  f.gen = 1;
  if (strcmp(row, "null") == 0) return kQVSNull(nullptr, 1);
  if (strcmp(row, "noop") == 0) return kQVSNoOp(nullptr, f);
  if (strcmp(row, "malloc") == 0) return kQVSMalloc(INT32_MAX, mdTransient);
  if (strcmp(row, "unmount0") == 0) return kQVSUnmount(nullptr, 0, 0);
  if (strcmp(row, "unmountunknown") == 0) return kQVSUnmount(nullptr, UnknownMountId, 0);
  if (strcmp(row, "syncunmounted") == 0) return kQVSSyncFS(nullptr, 1, UnknownMountId);
  if (strcmp(row, "die") == 0) {
    printf("die sent\n");
    fflush(stdout);
    return callDaemonToDie("/src/kernext/kxRows.C", 77, 5, 6, "row data", "rows > 0");
  }
  *known = false;
  return E_INVAL;
}

}  // namespace

int main(int argc, char** argv) {
  if (!actAsModule()) return 3;
  for (int i = 1; i < argc; i++) {
    bool known = false;
    const Errno rc = send(argv[i], &known);
    if (!known) return 2;
    printf("%s rc %d\n", argv[i], int(rc));
    fflush(stdout);
  }
  return 0;
}
