#pragma once
// Slot 19: a file's mode, owner and group changed in the module, in the
// cached inode under the file's inode lock in xw (the daemon writes the
// inode out with the file's next flush), and its times set (kQVSSettime).
// A regular file is opened through the daemon for the call's length.

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "fs/FileIds.h"

class HiResTime;
class KernelOperation;
struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// The times of file fid by command (OrvoSetTimesNow, OrvoSetTimes,
// OrvoSetGivenTimes; the first that the command holds decides): a time
// null is not given. 1 for a file of a snapshot, or explicit times by a
// caller neither root nor owner; 13 for all-now by a caller neither root
// nor owner who may not write; 1 for given times by such a caller; 22 for
// a command of none of the three, or all-now without credentials; the
// lock's failure.
Errno kQVSSettime(KernelOperation* op, orvoVfsData_t* vfs, FileUID fid, long command, const HiResTime* atime,
                  const HiResTime* mtime, const HiResTime* ctime, ext_cred_t* cred);

// Slot 19 (OrvoSetattrFn): 1 for a file of a snapshot; 116 unless mounted;
// 30 on a read-only mount; 38 for a size; 22 for an unknown command;
// chmod: 1 for a caller neither root nor owner without the control right;
// chown: 1 for what the caller may not change, 22 for an ACL that cannot
// be read; else the lock's, the ACL's or the daemon's failure, mapped to
// an errno value.
Errno orvoSetattr(orvoVfsData_t* vfs, orvoNode_t* node, long command, long first, long second, long third,
                  ext_cred_t* cred);

}  // namespace kext
