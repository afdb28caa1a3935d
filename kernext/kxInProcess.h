#pragma once
// In-process mode: loads the module into the calling process and serves its
// device calls there, with no socket and no second process.

#include "classes/basic/Errno.h"

namespace kext {

// Loads as vlexkernel does (facilities linked, module routine cmd 1) and
// routes this process's device calls into it.
Errno kxLoadInProcess();
// Unloads as cmd 2 allows; a refusal leaves the module loaded and is returned.
Errno kxUnloadInProcess();

}  // namespace kext
