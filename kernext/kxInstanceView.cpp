// The module's view of the daemon's open instances: the instance's flag
// byte and oplock mode read and written in place in the shared segment.
// Without it the module never tells the daemon that an open has written,
// and a writer's close comes as a reader's: no trim of the last block, no
// flush.

#include "kernext/kxRequests.h"
#include "openfile/OpenInstance.h"

namespace kext {

namespace {

uint8_t* flagsOf(OpenInstance* oi) { return &oi->flags; }

int oplockModeOf(OpenInstance* oi) { return __atomic_load_n(&oi->oplkMode, __ATOMIC_RELAXED); }

static_assert(OIHasWritten == OI_HAS_WRITTEN);
// The module's atime bit is one of the bits that survive an instance's reinit.
static_assert((OI_ATIME_ON_READ & OIKeptFlags) == OI_ATIME_ON_READ);

const KxInstanceView daemonInstanceView = {
    flagsOf, oplockModeOf, nullptr, nullptr, nullptr, uint32_t(sizeof(OpenInstance)),
};

}  // namespace

void kxUseDaemonInstanceView() { kxSetInstanceView(&daemonInstanceView); }

}  // namespace kext
