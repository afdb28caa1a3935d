#pragma once
// A live file's data moved into the newest snapshot before it goes: each
// block the live file holds and the snapshot's version names DITTO is
// copied into a block of the snapshot's own (FileMetadata::copyDataToSnapshot).

#include <cstdint>

#include "classes/basic/Errno.h"

struct OpenFile;

// Blocks first to last of f (at most its last block) copied into the
// newest snapshot's version of the file, which keeps blocks it has. 0 also
// without a snapshot or a version there; the first error.
Errno copyFileToLatestSnapshot(OpenFile* f, int64_t first, int64_t last);
