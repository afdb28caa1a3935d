#pragma once
// The open and close entries of the operation table (slots 11 and 22): an
// open of a file by a local process made an OpenInstance at the daemon,
// with the per-open record the operating system keeps for it, and its end
// by the daemon's close of that instance.

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "fs/FileIds.h"

class KernelOperation;
class OpenInstance;
struct VLEXVInfo;
struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// Slot 11 (OrvoOpenFn): 0 with *vinfo the open's record, which slot 22
// closes; else *vinfo null and 116 unless mounted, 30 for a write or a
// truncate on a read-only mount, 21 for a directory so opened, or the
// daemon's answer, mapped to an errno value.
Errno orvoOpen(orvoVfsData_t* vfs, orvoNode_t* node, int flags, int openOptions, void* spare, void** vinfo,
               ext_cred_t* cred);

// The open of oi, an instance the daemon made for node's file, bound to
// its record: the record marked open with the mount's version, the node's
// count of opens raised. On failure the daemon's open is ended.
Errno bindOpen(KernelOperation* op, orvoVfsData_t* vfs, orvoNode_t* node, OpenInstance* oi, int flags,
               VLEXVInfo** vinfo);

// Slot 22 (OrvoCloseFn): vinfo is a record slot 11 or 34 handed out, open. A
// record of an earlier mount, or one the daemon's cleanup detached, is
// discarded with no request (0); else the daemon closes the instance and
// its answer is the result, mapped. The record's open ends either way,
// and node's count of opens (null: none) goes down by one.
Errno orvoClose(orvoVfsData_t* vfs, orvoNode_t* node, int flags, void* vinfo, int dmEvents);

// The daemon's close of oi, an instance whose open the module could not
// complete or opened for one call; vinfo is its record (null: none), open,
// and ends with it. The daemon's answer.
Errno closeInstance(KernelOperation* op, VLEXVInfo* vinfo, OpenInstance* oi, int flags);

// An open of file fid by the daemon for one call of the module (a caller
// with no open of its own), with openFlags, bound to its record with the
// mount's version: 0 with *oi and *vinfo, which closeInstance ends; 116
// when the mount changed meanwhile; else the open's failure. Nothing stays
// open on failure.
Errno openForCall(KernelOperation* op, orvoVfsData_t* vfs, const FileUID& fid, int openFlags,
                  ext_cred_t* cred, OpenInstance** oi, VLEXVInfo** vinfo);

// The record's instance, as the daemon's cleanup may change it.
OpenInstance* vinfoInstance(VLEXVInfo* vinfo);

}  // namespace kext
