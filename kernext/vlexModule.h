#pragma once
// Module load and unload, the module routine, and the entry points through
// which the module's facilities join its set-up, tear-down and daemon
// clean-up.

#include "classes/basic/Errno.h"

namespace kext {

int init_module();
// Runs the module routine's termination; the tables are emptied only when it
// succeeds (a refusal leaves the module fully working, and its code is
// returned).
Errno cleanup_module();
Errno vlex(int cmd);
void set_orvo_operations();

// The facilities of the module routine, in the order of its set-up. Each is
// an init/term pair that its owner installs before the load
// (kxLinkFacilities names them all).
enum KxFacility {
  KXF_LOCKS,        // vlex_lock_init / vlex_lock_term
  KXF_VFSSTATS,     // VFSStats_reset
  KXF_NODECACHE,    // orvoNode_t::classInit / classHashTerm and kxCleanupVinfo
  KXF_ATOMICOPS,    // InitAtomicOps, SetSysdepMutexValues
  KXF_DISKSCHED,    // DiskSched::initModule / termModule
  KXF_THREAD,       // Thread::initModule / termModule (kernel synchronisation)
  KXF_MAILBOX,      // Mailbox::initModule / termModule
  KXF_RECLOCK,      // RecLocModuleInit / RecLocModuleTerm
  KXF_MEMPOOL,      // MemPool::Init / Cleanup on the module's pool
  KXF_QUIESCE,      // kxQuiesceInit
  KXF_STAGE2_END,
  KXF_NFSWATCH = KXF_STAGE2_END,  // NFSWatchKprocInit / Term
  KXF_VFS,          // registration with the VFS layer, after cxiInitVFS
  KXF_MMAP,         // mmInitModule / mmTermModule
  KXF_DIO,          // dioInitModule / dioTermModule
  KXF_SWAPD,        // orvoSwapdInit / orvoSwapdTerm
  KXF_COUNT
};
void kxSetFacility(KxFacility f, Errno (*init)(), void (*term)());
// Installs every facility of this module; the one place that names them.
void kxLinkFacilities();

// Steps of the daemon's clean-up that belong to other facilities.
enum KxHook {
  KXH_DISABLE_MUTEX_WAITS,  // deregistration: stop kernel waits on daemon objects
  KXH_MARK_ALL_UNMOUNTED,   // deregistration: detach every mount from the daemon
  KXH_DAEMON_GONE,          // the daemon's process ended: wake sleepers with 307, ...
  KXH_COUNT
};
constexpr int KX_HOOKS_PER_POINT = 6;
Errno kxAddHook(KxHook h, void (*fn)());
void kxRunHooks(KxHook h);
void kxClearHooks();

// The layer runs this when the registered daemon's process ends.
void kxDaemonGone(int pid);

}  // namespace kext
