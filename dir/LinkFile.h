#pragma once
// A hard link: one more name in a directory for an existing file (the
// kernel's link request).

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "fs/FileIds.h"

struct OpenFile;
class StripeGroup;

// The entry name made in dir for file, and file's link count one up, under
// one compound record: the link count (42), then the entry (17 or 46).
// With ofOut and success, *ofOut the file still locked. options bit 4: the
// log forced through the last record. 22 dir or file inode -1, no name or
// no credential; 314 either in a snapshot; 30 on a node without the file
// system's log; 20 dir not a directory; 17 the name exists; 13 no write
// and insert right on dir; 2 file gone or of another generation; 31 file
// has 65535 links; 1 file is a directory; 214 a stored count that cannot
// rise (logged); 666 once logging began. A failed link changes nothing.
Errno QVSLinkFile(StripeGroup* sg, FileUID dir, const char* name, FileUID file, ext_cred_t* cred,
                  OpenFile** ofOut, int options);
