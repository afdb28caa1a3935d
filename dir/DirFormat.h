#pragma once
// The directory choices a new file system is formatted with: its directory
// block size and unit (Direct::dformat), and the first block of its root
// directory.

#include "classes/basic/Errno.h"

class Buffer;
class StripeGroup;
struct LLOpenFile;
struct StripeGroupDesc;

// The root directory's first block, formatted into len bytes at buf (the
// root directory file's block, zeroed first): a block of the descriptor's
// directory block size whose only entry is "..", naming the root (inode 3,
// generation 1, snapshot 0) itself. 22 for less than a directory block.
Errno formatRootDirBlock(const StripeGroupDesc& desc, char* buf, int len);
// The same into buffer, appended as the first block of the root directory
// file rootDir; the append's result.
Errno QVSInitRootDir(StripeGroup* sg, LLOpenFile& rootDir, Buffer* buffer);
