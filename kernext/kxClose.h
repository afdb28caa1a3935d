#pragma once
// The close entry of the operation table (slot 22): the end of an open
// the kernel serves, through the daemon's close of the open's instance.

#include "classes/basic/Errno.h"

class KernelOperation;
class OpenInstance;
struct VLEXVInfo;
struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// Slot 22 (OrvoCloseFn): vinfo is a record slot 34 handed out, open. A
// record of an earlier mount, or one the daemon's cleanup detached, is
// discarded with no request (0); else the daemon closes the instance and
// its answer is the result, mapped. The record's open ends either way,
// and node's count of opens (null: none) goes down by one.
Errno orvoClose(orvoVfsData_t* vfs, orvoNode_t* node, int flags, void* vinfo, int dmEvents);

// The daemon's close of oi, an instance whose open the module could not
// complete; vinfo is its record (null: none), open, and ends with it.
void closeInstance(KernelOperation* op, VLEXVInfo* vinfo, OpenInstance* oi, int flags);

}  // namespace kext
