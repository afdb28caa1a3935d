#pragma once
// A file's link count changed inside a namespace operation's update: the
// count, the change time and the inode's object version set, and one
// "snap file nlink change" record (42) appended as part of the operation's
// compound record.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "log/LogFormat.h"

class StripeGroup;
struct OpenFile;

// The highest link count a file can have.
constexpr int MaxNlink = 65535;

// Whether file's count may become nlink: within 0 and MaxNlink, and not 1
// for a directory. A stored count that would take it elsewhere is the
// disk's fault: reported with the inode's image (event 112) and 214,
// before anything is logged.
Errno checkNlinkChange(StripeGroup* sg, OpenFile* file, int nlink);

// file's count set to nlink (checked by checkNlinkChange) and logged with
// kind; the caller holds the file locked and its inode update begun.
// *lsnOut the record's LSN. The kernel side's node of the file is told in
// every case. 0, or the log's error.
Errno ChangeNlink(OpenFile* file, int nlink, CompoundLogRecordKind kind, int64_t* lsnOut);
