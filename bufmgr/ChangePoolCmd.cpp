// The change-pool command (command 27, "zvchpool"): the page pool's size,
// or a new one while the daemon runs. Its messages are of message set 1.

#include "bufmgr/ChangePoolCmd.h"

#include <climits>
#include <cstring>

#include "bufmgr/PageAllocator.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdconn/CmdTable.h"
#include "cfgmgr/cmdconn/CmdValidate.h"
#include "classes/basic/SegmentBase.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/Shared.h"

namespace bufmgr {

namespace {

// Checks the arguments first and touches the page pool only once they are accepted. A size given
// with -s goes to the allocator's changePoolSize and, on success, into cfgValues; without one, the
// current pool size and the maximum block size are printed. changePoolCmdInit must run before the
// command can reach the handler.
constexpr int CodeChangePool = 27;
constexpr int MsgSet = 1;
constexpr long long MinPoolBytes = 4194304;
// Sizes are passed on in KiB as an int.
constexpr long long MaxPoolBytes = static_cast<long long>(INT_MAX) * 1024;

Errno changePoolHandler(CmdCall& call) { return runZVChangePool(*call.fdP, call.argc, call.argv); }

void usage(int fd, char* name) { usageZVChangePool(fd, name); }

}  // namespace

void usageZVChangePool(int cmdSocket, char* name) {
  eprintf(cmdSocket, MsgSet, 172, "Usage: %s [-s new_pagepool] [-h[elp]]\n",
          name != nullptr ? name : "zvchpool");
}

Errno runZVChangePool(int fd, int argc, char** argv) {
  // Without an argv[0] there is no name to show, so usage gets null and prints its default.
  if (argc <= 0) {
    printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usageZVChangePool(fd, nullptr);
    return E_INVAL;
  }
  unsigned seen = 0;
  long long bytes = 0;
  for (int i = 1; i < argc; i += 2) {
    const char* a = argv[i];
    if (strcmp(a, "-s") == 0) {
      if (Errno rc = dup_opt_chk(fd, &seen, a, usage, argv[0], argc - i)) return rc;
      if (Errno rc = validate_and_cvt_int64(fd, a, argv[i + 1], &bytes, 1, 1, MinPoolBytes,
                                            MaxPoolBytes, 1))
        return rc;
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "-help") == 0) {
      usageZVChangePool(fd, argv[0]);
      // Help ends with the same result as an argument error.
      return E_INVAL;
    } else {
      printCLEM(fd, CLEM_BAD_ARG, a);
      usageZVChangePool(fd, argv[0]);
      return E_INVAL;
    }
  }
  PageAllocator* pa = PagePoolP.load(std::memory_order_acquire);
  if (pa == nullptr) return E_NOMEM;
  if (seen) {
    // MaxPoolBytes keeps the quotient within an int. A partial KiB is dropped: 5000000 bytes
    // become 4882.
    int kB = int(bytes / 1024);
    if (Errno rc = pa->changePoolSize(&kB)) {
      eprintf(fd, MsgSet, 175, "Error changing pool size.\n");
      printErrnoMsg(fd, rc, nullptr);
      return rc;
    }
    // The setting and the message use kB as changePoolSize left it; a failed resize has returned
    // by now, with the setting unchanged.
    cfgValues.pagepool = int64_t(kB) * 1024;
    cprintf(fd, MsgSet, 173, "Pool size changed to %dK = %.2fM\n", kB, kB / 1024.0);
    return E_OK;
  }
  const int kB = pa->totalPages * (PoolPageBytes / 1024);
  const Shared* s = SharedSegmentBase;
  const int maxBlock = s != nullptr ? s->maxBlockSize : 0;
  // Converting to double before multiplying matters: a signed 32-bit product would overflow from
  // 524288 pages (2 GiB) on.
  cprintf(fd, MsgSet, 177, "Current pool size %dK = %.2fM\nmax block size: %dK = %.2fM\n", kB,
          double(pa->totalPages) * PoolPageBytes / 1048576, maxBlock / 1024, maxBlock / 1048576.0);
  return E_OK;
}

void changePoolCmdInit() { registerCmdHandler(CodeChangePool, changePoolHandler); }

}  // namespace bufmgr
