#pragma once
// The change-pool command (command 27): with "-s SIZE" the page pool is
// resized while the daemon runs, else its size is shown.

#include "classes/basic/Errno.h"

namespace bufmgr {

// The command's result: 22 for its argument errors (or the size
// conversion's 22 and 34), the page allocator's error for a failed resize.
Errno runZVChangePool(int cmdSocket, int argc, char** argv);
void usageZVChangePool(int cmdSocket, char* name);
// Registers the handler of command 27.
void changePoolCmdInit();

}  // namespace bufmgr
