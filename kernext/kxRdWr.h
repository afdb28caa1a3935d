#pragma once
// The read and write entries of the operation table (slots 28 and 29): the
// frame around the module's buffered read and write (kxReadWrite.h) that
// checks the request, the mount and the open's record, holds the file and
// serialises the open's reads and writes.

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"

struct cxiUio_t;
struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// Slot 28 (OrvoReadFn): uio's bytes read from node's file through the
// open's record vinfo; flags are the open's (as for slot 11). 0 with uio
// advanced (nothing at or past the end); 22 for a negative offset or
// count; 116 unless mounted or for a record of an earlier mount; else the
// error, mapped to an errno value.
Errno orvoRead(orvoVfsData_t* vfs, orvoNode_t* node, int flags, cxiUio_t* uio, void* vinfo, ext_cred_t* cred);
// Slot 29 (OrvoWriteFn): as slot 28, writing; 0x400 in flags appends at
// the file size. 1 for a file of a snapshot, 30 on a read-only mount, 27
// at the largest file size. Bytes written before an error make the call a
// success that moved them.
Errno orvoWrite(orvoVfsData_t* vfs, orvoNode_t* node, int flags, cxiUio_t* uio, void* vinfo, ext_cred_t* cred);

}  // namespace kext
