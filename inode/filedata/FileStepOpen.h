#pragma once
// A file opened for a per-file step (a repair, a defragmentation): its
// inode lock taken in xw by the step's operation, the step run, the file
// let go. A file that the step brought into the cache leaves it again.

#include <functional>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"

class FSOperation;
class StripeGroup;
struct OpenFile;

// purpose: what the file is opened for (createLockedFile's). 208 when the
// file system's files are not open here; the lock's error; else step's.
Errno runFileStep(StripeGroup* sg, FileUID uid, int purpose,
                  const std::function<Errno(FSOperation& op, OpenFile* f)>& step);
