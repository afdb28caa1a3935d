#pragma once
// Slot 33: a symbolic link's text read in the module, from block 0 of the
// link in the page pool, under the link's inode lock (rf), a shared
// byte-range lock over the text and the block's buffer lock (ro).

#include <cstddef>

#include "classes/basic/Errno.h"

struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// The text of link into buf, at most bufLen bytes of it and no NUL added:
// 0 with *copied the bytes copied (a shorter buffer gets the text's start,
// a link of size 0 nothing); 22 for a node that is not a symbolic link,
// 116 when the mount or the daemon is gone, 214 for a block that does not
// hold the text from its start; a lock's or the fetch's error, mapped.
Errno orvoReadlink(orvoVfsData_t* vfs, orvoNode_t* link, char* buf, size_t bufLen, size_t* copied);

}  // namespace kext
