#pragma once
// A file's size set: a shrink frees the data blocks past the new end from
// the last one down and zeroes the rest of the new last block's space; a
// growth leaves a hole. The operation runs in an FSOperation that holds
// the file's inode lock in xw (FSOperation::truncFile, in Truncate.cpp).

#include <cstdint>

#include "classes/basic/Errno.h"

class FSOperation;
struct OpenFile;
struct OpenInstance;

// The truncation of the operation's locked file through instance oi (may
// be null): 9 without write access in flags (OF_WRITE or OF_APPEND); 22 a
// quota file; 314 a snapshot's file; 681 with check set and a cached size
// other than expected; else truncFile's result. Any result but 310 marks
// the instance as having written and has the kernel side refresh its copy
// of the file's size and times.
Errno QVSTrunc(FSOperation* op, OpenInstance* oi, int flags, int64_t size, int check, int64_t expected,
               int retry);

// The truncation to 0 of a truncating open (dir/FileOpen.h's
// openTruncation): the file locked xw in op.
Errno truncateOnOpen(FSOperation* op, OpenFile* f, int openFlags, unsigned quiet, unsigned retried);

// The kernel's truncation of oi's file: the file locked in xw with its
// inode read, QVSTrunc run, and run again with the retry flag while it
// answers 310 (the data past the new end went to the latest snapshot). 254
// for a file in a data-shipping mode; the use's or the lock's error.
Errno truncThroughInstance(OpenInstance* oi, int flags, int64_t size, int check, int64_t expected);
