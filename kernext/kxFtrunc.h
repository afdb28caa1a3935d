#pragma once
// Slot 27: a file's size set by the daemon (mailbox request 6), through
// the caller's open of it or, without one, an open made for the call.

#include <cstdint>

#include "classes/basic/Errno.h"

class KernelOperation;
struct VLEXVInfo;
struct ext_cred_t;
struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// The open flag that a truncation adds to the caller's flags.
constexpr int KX_OPEN_WRITE = 0x2;

// The size of node's file set to size within the operation op (the
// mount's file system held). vinfo: the caller's open (null: none, the
// file is opened for writing through the daemon and closed again, whose
// failure is the result when the truncation succeeded). 1 for a file of a
// snapshot, 116 for a record of an earlier mount, 27 for a size above the
// system's largest file; else the daemon's answer, mapped to an errno.
Errno ftruncInternal(KernelOperation* op, orvoVfsData_t* vfs, orvoNode_t* node, int flags, int64_t size,
                     VLEXVInfo* vinfo, ext_cred_t* cred);

// Slot 27 (OrvoFtruncFn): 116 unless mounted, 30 on a read-only mount,
// returned as they are; else ftruncInternal's result.
Errno orvoFtrunc(orvoVfsData_t* vfs, orvoNode_t* node, int flags, int64_t size, void* vinfo, ext_cred_t* cred,
                 int dmEvents);

}  // namespace kext
