#pragma once
// The kernel's id-remapping requests (mailbox types 122 and 123): their
// records are those of the kernel's requests (tasking/ipc/KernelRequestParms.h).

#include "tasking/ipc/KernelRequestParms.h"
